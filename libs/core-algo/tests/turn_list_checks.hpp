#pragma once
// Checks shared by the turn-policy tests: a word list has its stated number of entries, each
// one non-empty, lower-case, without surrounding white space, and none repeated.

#include <gtest/gtest.h>

#include <cstddef>
#include <set>
#include <span>
#include <string>
#include <string_view>

#include "velmorrith/support/unicode.hpp"

namespace velmorrith::turn_policy::testing {

inline void expect_word_list(std::span<const std::string_view> list, std::size_t expected, std::string_view name) {
  SCOPED_TRACE(std::string(name));
  EXPECT_EQ(list.size(), expected);
  std::set<std::string_view> seen;
  for (std::string_view entry : list) {
    EXPECT_FALSE(entry.empty());
    EXPECT_EQ(unicode::to_lower(entry), entry) << entry;
    EXPECT_EQ(unicode::trim(entry), entry) << entry;
    EXPECT_TRUE(seen.insert(entry).second) << "repeated entry " << entry;
  }
}

}  // namespace velmorrith::turn_policy::testing
