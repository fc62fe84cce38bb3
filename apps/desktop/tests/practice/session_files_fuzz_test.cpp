// Mutated session-file texts through the heading marker: it never crashes, keeps every line
// (each either as it was or behind "## "), marks only lines that look like headings, and stays
// linear on a text of the largest allowed size made of nothing but short lines.

#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "practice/session_files.hpp"
#include "velmorrith/support_testing/fuzz_rng.hpp"

namespace {

namespace practice = velmorrith::desktop::practice;

using Rng = velmorrith::testing::FuzzRng;

const std::vector<std::string> kSeeds = {
    "Jane Doe\nSearch Engineer\nAcme Corp\nBuilt the ranking stack.\n\nEducation\nBSc, 2019.\n",
    "Skills :\r\nC++, Rust\r\n\r\n## Already\nbody\n",
    "\xC3\xA9t\xC3\xA9\n\n\xE2\x80\x83" "Caf\xC3\xA9 Menu\nsoup\n",
    "one two three four five six seven eight nine\nx\n\n\n",
};

std::string mutate(Rng& rng, std::string s) {
  static const std::vector<std::string> kTokens = {"\n", "\r\n", "\r", "## ", "#", ".", ":", " ", "\t", "\xC2\xA0",
                                                   "\xFF", "\xE2\x80", "Title", "\n\n"};
  const int edits = 1 + static_cast<int>(rng.below(6));
  for (int e = 0; e < edits; ++e) {
    const std::size_t at = s.empty() ? 0 : rng.below(s.size());
    switch (rng.below(3)) {
      case 0:
        if (!s.empty()) s[at] = static_cast<char>(rng.below(256));
        break;
      case 1:
        if (!s.empty()) s.erase(at, 1 + rng.below(3));
        break;
      default: s.insert(at, kTokens[rng.below(kTokens.size())]); break;
    }
  }
  return s;
}

// The input's lines as the marker cuts them (`strip_cr`), or the output's as written.
std::vector<std::string> lines_of(const std::string& text, bool strip_cr = true) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) {
      out.push_back(text.substr(start));
      break;
    }
    std::string line = text.substr(start, end - start);
    if (strip_cr && !line.empty() && line.back() == '\r') line.pop_back();
    out.push_back(line);
    start = end + 1;
  }
  return out;
}

TEST(SessionFilesFuzz, MarkedLinesKeepTheirText) {
  Rng rng(0x5E55'10F1'1E5ull);
  for (int round = 0; round < 3000; ++round) {
    const std::string text = mutate(rng, kSeeds[rng.below(kSeeds.size())]);
    const std::string out = practice::mark_section_headings(text);
    const auto in_lines = lines_of(text);
    const auto out_lines = lines_of(out, false);
    ASSERT_EQ(out_lines.size(), in_lines.size()) << text;
    ASSERT_TRUE(out.empty() || out.back() == '\n');
    for (std::size_t i = 0; i < in_lines.size(); ++i) {
      if (out_lines[i] == in_lines[i]) continue;
      ASSERT_EQ(out_lines[i], "## " + in_lines[i]) << text;
      ASSERT_TRUE(practice::looks_like_heading(in_lines[i])) << in_lines[i];
      ASSERT_LT(i + 1, in_lines.size());
    }
  }
}

TEST(SessionFilesFuzz, LargestTextOfShortLines) {
  // 120,000 characters of one-word lines: every line but the last is a heading.
  std::string text;
  while (text.size() + 3 <= 120'000) text += "Ab\n";
  const std::string out = practice::mark_section_headings(text);
  const std::size_t lines = text.size() / 3;
  EXPECT_EQ(out.size(), text.size() + 3 * (lines - 1));
  EXPECT_TRUE(out.ends_with("\nAb\n"));
}

}  // namespace
