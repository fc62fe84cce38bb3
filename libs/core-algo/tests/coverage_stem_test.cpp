/*
 * Checks suffix removal on single words, where at most one ending is taken off each word, so
 * "meetings" loses its "s" but keeps "ing".
 */
#include <gtest/gtest.h>

#include <string_view>

#include "velmorrith/core-algo/quiz/coverage.hpp"

namespace velmorrith::coverage {
namespace {

TEST(CoverageStem, FirstMatchingRuleOnly) {
  // A doubled consonant stays, so "running" gives "runn", and words such as "bed" and "doing" are
  // left whole.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"meetings", "meeting"}, {"started", "start"}, {"used", "used"},    {"class", "class"},
      {"bus", "bus"},          {"running", "runn"},  {"passed", "pass"},  {"cookies", "cookie"},
      {"glass", "glass"},      {"doing", "doing"},   {"things", "thing"}, {"speed", "speed"},
      {"failed", "fail"},      {"seeds", "seed"},    {"cafés", "café"},   {"", ""},
      {"caress", "caress"},    {"ringing", "ring"},  {"sings", "sing"},   {"bed", "bed"},
  };
  for (const auto& [word, stemmed] : cases) EXPECT_EQ(stem(word), stemmed) << word;
}

}  // namespace
}  // namespace velmorrith::coverage
