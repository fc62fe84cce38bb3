/*
 * Compares Soundex codes for a table of words, and checks that text without an ASCII letter gives
 * an empty code.
 */
#include <gtest/gtest.h>

#include <string_view>

#include "velmorrith/core-algo/repair/soundex.hpp"

namespace velmorrith::repair {
namespace {

TEST(Soundex, AmericanSoundex) {
  // "42nd-street" starts at its first letter: N, then d, s and t give 3, 2 and 3. "Müller" skips
  // the non-ASCII letter, and short codes are padded with zeros.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"Robert", "R163"},  {"Rupert", "R163"},     {"Ashcraft", "A261"},   {"Tymczak", "T522"},
      {"Pfister", "P236"}, {"kubernetis", "K165"}, {"Kubernetes", "K165"}, {"docka", "D200"},
      {"docker", "D260"},  {"Honeyman", "H555"},   {"Lee", "L000"},        {"a", "A000"},
      {"O'Brien", "O165"}, {"Müller", "M460"},     {"42nd-street", "N323"}, {"Jackson", "J250"},
  };
  for (const auto& [word, code] : cases) EXPECT_EQ(soundex(word), code) << word;
}

TEST(Soundex, NoAsciiLetterGivesEmptyCode) {
  EXPECT_EQ(soundex(""), "");
  EXPECT_EQ(soundex("123-456"), "");
  EXPECT_EQ(soundex("東京"), "");
}

}  // namespace
}  // namespace velmorrith::repair
