// Line, phrase and token operations shared by chunking, the turn policy and practice coverage.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "policy/turn/clarify_lists.hpp"
#include "velmorrith/core-algo/chunking/chunker.hpp"
#include "velmorrith/core-algo/extract/sentence.hpp"
#include "velmorrith/core-algo/policy/answer/sentence_support.hpp"
#include "velmorrith/core-algo/extract/words.hpp"
#include "velmorrith/core-algo/policy/turn/clarify.hpp"
#include "velmorrith/core-algo/quiz/coverage.hpp"

namespace velmorrith {
namespace {

using ::testing::ElementsAre;
using Words = std::vector<std::string>;

TEST(ChunkerLines, JoinCellsNonblank) {
  // An empty block still yields an empty line, so the result has one entry per block and positions
  // stay aligned.
  EXPECT_THAT(chunker::join_block_lines({{"a", "b"}, {}, {"c"}}), ElementsAre("a\nb", "", "c"));
  EXPECT_THAT(chunker::table_cells(" a | b "), ElementsAre("a", "b"));
  EXPECT_THAT(chunker::table_cells("a||b"), ElementsAre("a", "", "b"));
  // The no-break space is trimmed like ordinary whitespace, but the cell it stood in remains as an
  // empty one.
  EXPECT_THAT(chunker::table_cells("a |\u00a0"), ElementsAre("a", ""));
  // The carriage return is removed with the line end, while the spaces around "y" survive: lines
  // are tested for being blank, not trimmed.
  EXPECT_THAT(chunker::nonblank_lines("x\r\n   \r\n y \r\n"), ElementsAre("x", " y "));
  EXPECT_THAT(chunker::nonblank_lines("\n\u3000\nz"), ElementsAre("z"));
  EXPECT_THAT(chunker::nonblank_lines(""), ElementsAre());
}

TEST(SentenceFilters, RarePhrasesAndKeyedTexts) {
  const std::vector<std::string_view> four = {"the build server failed", "Build Server ok", "no", "build server again"};
  // "build server" occurs in three of the four texts, ignoring case, and is dropped. The others
  // occur in one each and stay.
  EXPECT_THAT(sentence::rare_phrases({"build server", "failed", "no", "ok"}, std::span(four).first(4)),
              ElementsAre("failed", "no", "ok"));
  const std::vector<std::string_view> two_of_four = {"x alpha", "alpha y", "z", "w"};
  // Two of four is still rare enough, so the cut lies above half here.
  EXPECT_THAT(sentence::rare_phrases({"alpha"}, two_of_four), ElementsAre("alpha"));
  // With no texts to count in, nothing can be called common and each phrase is kept.
  EXPECT_THAT(sentence::rare_phrases({"anything"}, {}), ElementsAre("anything"));

  const std::vector<sentence::KeyedText> texts = {
      {"one", "docs/api-guide.md"}, {"two", "docs/API.md"}, {"three", "apis"}, {"four", "x api"}};
  // The word is looked up in the second member and the first is returned. The match needs the same
  // case and a whole word: "api-guide" qualifies, "API" and "apis" do not.
  EXPECT_THAT(sentence::texts_with_word(texts, "api"), ElementsAre("one", "four"));
}

TEST(ClarifyTokens, ContentTokensAndPossessives) {
  // "class" loses its whole final run of s and becomes "cla", whereas "ss" and "sss" are left as
  // they are instead of shrinking to nothing.
  EXPECT_THAT(clarify::content_tokens(Words{"sorry", "server's", "class", "api", "ss", "sss's"}),
              ElementsAre("server", "cla", "api", "ss", "sss"));
  EXPECT_EQ(clarify::strip_possessive("server's's"), "server");
  EXPECT_EQ(clarify::strip_possessive("'s"), "");
  EXPECT_EQ(std::size(clarify::lists::kContentStopWords), 74u);
}

TEST(WordsOfTexts, EveryWordOnce) {
  // The set starts with an entry of its own to show that words are added to it and that earlier
  // content survives.
  std::set<std::string> set = {"kept"};
  const std::vector<std::string> texts = {"Deploy the API", "the api, deploy again", ""};
  words::words_of_texts(texts, set, words::alnum_words_lower);
  EXPECT_EQ(set, (std::set<std::string>{"kept", "deploy", "the", "api", "again"}));
}

TEST(Coverage, UnitsLinesItemsInitials) {
  // Unit names are matched by exact case, so "mins" becomes "minute" while "MINS" passes through
  // unchanged.
  EXPECT_THAT(coverage::unit_words({"5", "mins", "MINS", "ms", "kb"}), ElementsAre("5", "minute", "MINS", "millisecond", "kilobyte"));
  EXPECT_EQ(coverage::kUnitNames.size(), 10u);
  // Headings, title-like lines in capitals and lines under three words are left out.
  EXPECT_THAT(coverage::body_lines({"# Three words here", "Getting Started Guide", "two words", "three words here",
                                    "co-op is fine"}),
              ElementsAre("three words here", "co-op is fine"));
  // An entry that is just a list number, such as "12." or "7.).", carries no text and is dropped,
  // as is bare punctuation. "1 2" is kept.
  EXPECT_THAT(coverage::item_texts({{"1", "12."}, {"2", "4)"}, {"3", "4) Restart"}, {"4", "3a"}, {"5", "v 2"},
                                    {"6", "1 2"}, {"7", "--"}, {"8", "7.)."}}),
              ElementsAre("4) Restart", "3a", "v 2", "1 2"));
  EXPECT_THAT(coverage::word_initials("Hello, w\u00f6rld 42x \u00e9t\u00e9"), ElementsAre(U'H', U'w', U'4', U'\u00e9'));
}

TEST(DropDigitCommas, OnlyBetweenDigits) {
  // Any comma between two ASCII digits goes, whatever the group size, so "3,5" becomes "35". The
  // Arabic-Indic digits keep theirs.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"a, b", "a, b"}, {"1, 2", "1, 2"}, {"3,5", "35"}, {"1,250,000", "1250000"}, {",1", ",1"}, {"1,", "1,"},
      {"\u0661,\u0662", "\u0661,\u0662"}, {"", ""},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(sentence_support::drop_digit_commas(in), out) << in;
}

}  // namespace
}  // namespace velmorrith
