#include "velmorrith/support/hex.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>

namespace {

using velmorrith::support::hex_digit;
using velmorrith::support::percent_decode;

TEST(HexDigit, EveryByteValue) {
  // The characters next to each digit range ('/', ':', '@', 'G', '`', 'g') are where an off-by-one
  // bound would show; the whole byte range is cheap, so every value is checked.
  for (int b = 0; b < 256; ++b) {
    const char c = static_cast<char>(b);
    int want = -1;
    if (b >= '0' && b <= '9') want = b - '0';
    if (b >= 'a' && b <= 'f') want = b - 'a' + 10;
    if (b >= 'A' && b <= 'F') want = b - 'A' + 10;
    EXPECT_EQ(hex_digit(c), want) << b;
  }
  static_assert(hex_digit('f') == 15 && hex_digit('G') == -1);
}

TEST(PercentDecode, Table) {
  struct Case {
    std::string_view text;
    bool plus_is_space;
    std::optional<std::string> want;  // nullopt: refused
  };
  const Case cases[] = {
      {"", false, ""},
      {"plain/path", false, "plain/path"},
      {"My%20Notes", false, "My Notes"},
      {"%2f%2F", false, "//"},
      {"caf%C3%A9", false, "caf\xC3\xA9"},
      {"a%00b", false, std::string("a\0b", 3)},  // a NUL is the caller's to refuse
      {"%41", false, "A"},                       // an escape that ends the text
      {"100%25", false, "100%"},                 // a decoded "%" is not read again
      {"%2541", false, "%41"},
      {"a+b", false, "a+b"},
      {"a+b%2B", true, "a b+"},
      {"%", false, std::nullopt},
      {"a%4", false, std::nullopt},
      {std::string_view("a%41", 3), false, std::nullopt},  // the digit after the view's end is not read
      {"%zz", false, std::nullopt},
      {"%4g", false, std::nullopt},
      {"%g4", false, std::nullopt},
      {"% 41", false, std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(percent_decode(c.text, c.plus_is_space), c.want) << c.text;
}

}  // namespace
