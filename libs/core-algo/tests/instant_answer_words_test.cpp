// The instant answer's records, code-path test and word tests.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "velmorrith/core-algo/policy/answer/instant_answer_words.hpp"

namespace velmorrith::instant_answer {
namespace {

using ::testing::ElementsAre;
using ::testing::UnorderedElementsAre;
using Words = std::vector<std::string>;

// Pins down the small word and text rules behind the instant answer, mostly as tables of inputs
// with their expected results. The early tests cover code paths, the joining of an answer with its
// companion, and fuzzy matching of single words. The later ones build on words taken from whole
// texts: sets of content words, their overlap with a question, and the terms a candidate covers.
// The last two share a fixture of passages and segments to test headings and table rows.
TEST(IsCodePath, ExtensionAfterTheLastDot) {
  // Upper-case extensions count as code. In v1.2/Makefile the last dot sits in the folder name, so
  // what follows it is no extension, and x.tsx.bak is judged by bak alone.
  const std::pair<std::string_view, bool> cases[] = {
      {"src/main.RS", true},   {"kb/include/x.hpp", true}, {"lib/Y.H", true},       {"app/Main.scala", true},
      {"a/b.CPP", true},       {"Makefile", false},        {"v1.2/Makefile", false}, {"notes.", false},
      {"readme.md", false},    {"x.tsx.bak", false},       {"", false},
  };
  for (const auto& [path, expected] : cases) EXPECT_EQ(is_code_path(path), expected) << path;
}

TEST(AnswerFullText, CompanionFirst) {
  AnswerText plain{"Answer", 0, nullptr};
  EXPECT_EQ(answer_full_text(plain), "Answer");
  // A companion with empty text still adds its line break, so the result starts with a newline.
  AnswerText with{"Answer", 1, std::make_unique<AnswerText>(AnswerText{"", 0, nullptr})};
  EXPECT_EQ(answer_full_text(with), "\nAnswer");
  // Only one level of companion is shown.
  with.companion->text = "Owner: Orla";
  with.companion->companion = std::make_unique<AnswerText>(AnswerText{"hidden", 0, nullptr});
  EXPECT_EQ(answer_full_text(with), "Owner: Orla\nAnswer");
}

TEST(TermMatchesAny, PrefixOrOneEdit) {
  struct Case {
    std::string entry, word;
    bool expected;
  };
  // Short words must be equal: plan and plans differ by one letter and fail, while color and
  // colour, with five and six, pass. Longer words match when one begins with the other, as deploy
  // does deployment, or when one edit separates them. Swapped letters count as two edits, so
  // strait does not match strati.
  const Case cases[] = {
      {"colour", "color", true},       {"apple", "apply", true},      {"deployment", "deploy", true},
      {"plans", "plan", false},        {"plan", "plans", false},      {"cut", "cat", false},         {"cat", "cat", true},
      {"Deploy", "deploy", true},      {"abcdefg", "abcdxyz", false}, {"kubernetes", "kubernets", true},
      {"kubernetes", "kubrnets", false}, {"crème", "crèmes", true},    {"résumé", "resume", false},
      {"résumé", "résume", true},      {"strait", "strati", false},    {"abcdefgh", "xbcdefgi", false},
      {"", "", true},
      // One side ASCII, the other not: compared by characters, not bytes.
      {"cafes", "caf\u00e9s", true},  {"caf\u00e9s", "cafes", true}, {"resume", "r\u00e9sume", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(term_matches_any(Words{c.entry}, c.word), c.expected) << c.entry << " / " << c.word;
    // Both functions are held to the same table, so a change to the matching rule in one must be
    // made in the other.
    EXPECT_EQ(has_similar_word(Words{c.entry}, c.word), c.expected);
  }
  EXPECT_FALSE(term_matches_any(Words{}, "deploy"));
  // One matching entry is enough, wherever it stands in the list; here only the last one matches.
  EXPECT_TRUE(term_matches_any(Words{"cut", "xx", "cats"}, "cats"));
  EXPECT_FALSE(term_matches_any(Words{"Cat"}, "cat"));  // short words: equal or nothing
}

TEST(ContentWords, StopWordsAndOneFinalS) {
  // Only one final s comes off, with no real stemming, so classes becomes classe.
  EXPECT_THAT(content_words("The classes uses APIs, us"), UnorderedElementsAre("classe", "use", "api"));
  // Single characters are dropped, and words as short as bus keep their s. Lower-casing reaches
  // beyond ASCII, as the accented word shows.
  EXPECT_THAT(content_words("x 7 42 ss bus \u00c9T\u00c9S"), UnorderedElementsAre("42", "ss", "bus", "\u00e9t\u00e9"));
  // This overload adds to the set it is given and leaves the words already there.
  WordSet held = {"kept"};
  content_words("Servers", held);
  EXPECT_THAT(held, UnorderedElementsAre("kept", "server"));
}

TEST(Overlap, DistinctWordsAndLowerCaseInitials) {
  const WordSet question = content_words("how do we deploy the server");
  // Five words count as two, because case and the final s are removed before distinct words are
  // counted.
  EXPECT_EQ(shared_word_count(question, "Servers servers SERVERS deploy deploys"), 2u);
  EXPECT_EQ(overlap_count(question, "nothing shared"), 0u);
  EXPECT_EQ(shared_word_count({}, "server"), 0u);

  // Stop words stay in this list, and a word starting with a digit counts as lower-case; only the
  // two capitalised words go.
  EXPECT_THAT(lowercase_initial_words("Restart the \u00c9cole server 2x \u00e9t\u00e9"), ElementsAre("the", "server", "2x", "\u00e9t\u00e9"));
  // A capitalised verb never counts, even when the question holds it in lower case.
  const WordSet asked = content_words("restart the server");
  // The plural in the text meets the singular in the question, so the shared word is reported
  // without its s.
  EXPECT_THAT(shared_words(asked, "Restart the servers"), UnorderedElementsAre("server"));
  EXPECT_THAT(shared_words(asked, "Nothing Here"), UnorderedElementsAre());
}

TEST(CoveredWords, FuzzyCoverageKeepsOrderAndRepeats) {
  const Words terms = {"deploy", "colour", "plan", "deploy"};
  const Words words = {"deployment", "color", "plans"};
  // The result lists the terms, not the words that matched them: deploy appears twice because it
  // is there twice, and plan is missing because it is too short to match plans.
  EXPECT_THAT(covered_words(terms, words), ElementsAre("deploy", "colour", "deploy"));
  EXPECT_THAT(terms_matching(terms, {}), ElementsAre());
}

TEST(MatchedTerms, CandidateTermsAgainstCoverage) {
  std::vector<AnswerCandidate> candidates(2);
  candidates[0].text = "Deployments use node.js v2";
  candidates[1].text = "a b c";
  const Words coverage = {"deploy", "node.js", "v2", "plan", "deploy"};
  // The candidate's text is matched without regard to case, and node.js holds together as one term
  // despite its dot.
  EXPECT_THAT(matched_terms(candidates, 0, coverage), ElementsAre("deploy", "node.js", "v2", "deploy"));
  EXPECT_THAT(matched_terms(candidates, 1, coverage), ElementsAre());
  EXPECT_THAT(matched_terms(candidates, 0, {}), ElementsAre());
}

// Start and end are offsets into the passage text: the first heading line takes 17 characters, so
// the sentence under it runs from 17 to 31. The second segment has no heading of its own although
// the text shows one above it, and p2 has a segment but no passage.
class SegmentTests : public ::testing::Test {
 protected:
  std::vector<AnswerPassage> passages = {
      {"p1", "s/a.md", "## Pricing Plans\nBasic costs 5.\n## Support Hours\nWe answer 9-5.", std::nullopt, std::nullopt}};
  std::vector<PassageSegment> segments = {
      {"p1", "Basic costs 5.", 17, 31, 0, std::nullopt, std::string("Pricing Plans")},
      {"p1", "We answer 9-5.", 49, 63, 1, std::nullopt, std::nullopt},
      {"p1", "Tier: Gold | Price: 40", 70, 90, 2, std::string("Tier: Gold"), std::nullopt},
      {"p2", "Tier: Silver", 0, 12, 0, std::string("Tier: Silver"), std::nullopt},
  };
};

TEST_F(SegmentTests, OffTopicHeading) {
  AnswerCandidate c;
  c.source_id = "p1";
  c.start = 17;
  // The question names Support, a word of the passage's other heading, and no word of Pricing
  // Plans, the heading this candidate stands under.
  EXPECT_TRUE(is_off_topic_heading(passages, segments, "When are Support staff around?", c, std::nullopt));
  // A heading word of four or more characters in the question, byte for byte: never off-topic.
  EXPECT_FALSE(is_off_topic_heading(passages, segments, "Which Plans fit Support?", c, std::nullopt));
  EXPECT_TRUE(is_off_topic_heading(passages, segments, "Which plans fit Support?", c, std::nullopt));
  // A given heading replaces the segment's; a segment without one, or no segment, gives false.
  EXPECT_FALSE(is_off_topic_heading(passages, segments, "When are Support staff around?", c, "Support Hours"));
  c.start = 49;
  EXPECT_FALSE(is_off_topic_heading(passages, segments, "When are Support staff around?", c, std::nullopt));
  // Offset 18 lies inside the first segment but is not its start, so no segment is found: the
  // start must match exactly.
  c.start = 18;
  EXPECT_FALSE(is_off_topic_heading(passages, segments, "When are Support staff around?", c, std::nullopt));
  // Unknown passage id.
  const PassageSegment other{"p9", "x", 17, 18, 0, std::nullopt, std::string("Pricing Plans")};
  std::vector<PassageSegment> with_other = segments;
  // With the segment in the list, the missing passage is what is left to make the result false,
  // even when a heading is given.
  with_other.push_back(other);
  EXPECT_FALSE(is_off_topic_heading(passages, with_other, "When are Support staff around?", other, std::nullopt));
  EXPECT_FALSE(is_off_topic_heading(passages, with_other, "When are Support staff around?", other, "Pricing Plans"));
}

TEST_F(SegmentTests, RowMentionsTerm) {
  // The label says Gold, so it is the row that is lower-cased before the comparison.
  EXPECT_TRUE(row_mentions_term(segments, Words{"gold"}, "p1"));
  EXPECT_FALSE(row_mentions_term(segments, Words{"Gold"}, "p1"));    // terms are not lower-cased
  EXPECT_FALSE(row_mentions_term(segments, Words{"answer"}, "p1"));  // a prose sentence, no label
  EXPECT_FALSE(row_mentions_term(segments, Words{"silver"}, "p1"));  // another passage's row
  // The same term as above is found once the row's own passage id is given.
  EXPECT_TRUE(row_mentions_term(segments, Words{"silver"}, "p2"));
  EXPECT_FALSE(row_mentions_term(segments, Words{}, "p1"));
}

}  // namespace
}  // namespace velmorrith::instant_answer
