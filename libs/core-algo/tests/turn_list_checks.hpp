#pragma once
// Helpers shared by the turn-policy tests: a word list has its stated number of entries, each
// one non-empty, lower-case, without surrounding white space, and none repeated; and a plain
// split of a test phrase at its spaces.

#include <gtest/gtest.h>

#include <cstddef>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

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

using Strings = std::vector<std::string>;

inline Strings split(std::string_view text) {
  Strings out;
  std::size_t from = 0;
  while (from < text.size()) {
    std::size_t sp = text.find(' ', from);
    if (sp == std::string_view::npos) sp = text.size();
    if (sp > from) out.emplace_back(text.substr(from, sp - from));
    from = sp + 1;
  }
  return out;
}

}  // namespace velmorrith::turn_policy::testing
