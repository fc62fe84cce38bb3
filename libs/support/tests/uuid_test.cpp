/*
 * Generates a thousand UUIDs and checks each for the version 4 text form and against repeats
 * within the run.
 */
#include "velmorrith/support/uuid.hpp"

#include <gtest/gtest.h>

#include <set>

namespace {

using velmorrith::support::uuid_v4;

bool is_lower_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

TEST(Uuid, VersionFourLowercaseTextAndNoRepeats) {
  std::set<std::string> seen;
  for (int i = 0; i < 1000; ++i) {
    const std::string u = uuid_v4();
    // Fatal on mismatch, because the fixed indexes 14 and 19 below rely on this length.
    ASSERT_EQ(u.size(), 36u) << u;
    for (std::size_t k = 0; k < u.size(); ++k) {
      if (k == 8 || k == 13 || k == 18 || k == 23) {
        ASSERT_EQ(u[k], '-') << u;
      } else {
        ASSERT_TRUE(is_lower_hex(u[k])) << u;
      }
    }
    EXPECT_EQ(u[14], '4') << u;
    // The variant's top bits are binary 10, leaving 8 to b.
    EXPECT_NE(std::string("89ab").find(u[19]), std::string::npos) << u;
    EXPECT_TRUE(seen.insert(u).second) << "repeated " << u;
  }
}

}  // namespace
