/*
 * Checks how text is cut into sentence spans and how single lines are judged to be headings,
 * titles or role markers. The table of split cases compares span texts alone, while two further
 * tests call the splitter directly for offsets, ordinals and the source label. The remaining tests
 * feed one line or short text at a time to a yes-or-no function or a trimming function. No state
 * passes between tests, so their order does not matter.
 */
#include "velmorrith/core-algo/extract/sentence.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "velmorrith/core-algo/extract/injection.hpp"

namespace velmorrith::sentence {
namespace {

using ::testing::ElementsAreArray;

// Keeps the text of each span and drops the rest, so a split case cannot fail on offsets, ordinals
// or the label.
std::vector<std::string> texts(std::string_view input) {
  std::vector<std::string> out;
  for (const SentenceSpan& s : split_sentences("label", input)) out.push_back(s.text);
  return out;
}

// An empty list of spans means that the input must give no span at all, as with input made up of
// blanks.
struct SplitCase {
  std::string input;
  std::vector<std::string> spans;
};

class SplitTest : public ::testing::TestWithParam<SplitCase> {};

// The matcher compares number and order, so an extra, missing or swapped span fails. The input is
// streamed because the generated test names carry just an index.
TEST_P(SplitTest, GivesTheExpectedSpans) {
  const SplitCase& c = GetParam();
  EXPECT_THAT(texts(c.input), ElementsAreArray(c.spans)) << "input: " << c.input;
}

// Rows with nearly the same text mark the edge of a rule. "20 ms." ends a sentence but "Ms. Lee"
// does not, and "no." or "etc." does not even before a capital. A stop followed by a no-break
// space, an ideographic space or a vertical tab does not split, though no-break spaces are trimmed
// from the ends of a span. A closing quote or bracket after the stop also prevents the split. A
// blank line parts paragraphs when written with plain line feeds, while the carriage-return form
// stays in one span.
INSTANTIATE_TEST_SUITE_P(
    Rules, SplitTest,
    ::testing::Values(
        // Abbreviations.
        SplitCase{"Dr. Smith arrived. He sat.", {"Dr. Smith arrived.", "He sat."}},
        SplitCase{"See fig. 3 and approx. 5 items, e.g. apples.", {"See fig. 3 and approx. 5 items, e.g. apples."}},
        SplitCase{"It took 20 ms. Then it stopped.", {"It took 20 ms.", "Then it stopped."}},
        SplitCase{"Ms. Lee called. Then she left.", {"Ms. Lee called.", "Then she left."}},
        SplitCase{"Pi is 3.14 today.", {"Pi is 3.14 today."}},
        SplitCase{"U.S. troops left. Then", {"U.S.", "troops left.", "Then"}},
        SplitCase{"J. Smith wrote it.", {"J.", "Smith wrote it."}},
        SplitCase{"We bought apples etc. Then we left.", {"We bought apples etc. Then we left."}},
        SplitCase{"I said no. Then I left.", {"I said no. Then I left."}},
        SplitCase{"Ask (Prof. Kim) later.", {"Ask (Prof. Kim) later."}},
        // End marks.
        SplitCase{"Wait... what?", {"Wait...", "what?"}},
        SplitCase{"Really?! Yes.", {"Really?!", "Yes."}},
        SplitCase{"He said \"stop.\" and left.", {"He said \"stop.\" and left."}},
        SplitCase{"(See below.) Next.", {"(See below.) Next."}},
        SplitCase{"Stop.\u00a0Go.", {"Stop.\u00a0Go."}},
        SplitCase{"Stop.\u3000Go.", {"Stop.\u3000Go."}},
        SplitCase{"\u00a0Hi.\u00a0", {"Hi."}},
        SplitCase{"One.\vTwo.", {"One.\vTwo."}},
        // Lines and paragraphs.
        SplitCase{"line one\nline two.", {"line one\nline two."}},
        SplitCase{"para one\n  \npara two", {"para one", "para two"}},
        SplitCase{"a\r\n\r\nb", {"a\r\n\r\nb"}},
        SplitCase{"a\n\t\n\n\nb", {"a", "b"}},
        // Title lines.
        SplitCase{"Getting Started\nInstall the tool.", {"Getting Started", "Install the tool."}},
        SplitCase{"Getting Started\ninstall the tool.", {"Getting Started\ninstall the tool."}},
        SplitCase{"## Setup\nRun it.", {"## Setup\nRun it."}},
        SplitCase{"Intro. Next Steps\nWe go.", {"Intro.", "Next Steps", "We go."}},
        SplitCase{"Release Notes\n2024 was busy.", {"Release Notes", "2024 was busy."}},
        SplitCase{"Some text\nRelease Notes\nMore.", {"Some text\nRelease Notes\nMore."}},
        // Tables and lists.
        SplitCase{"| a. b | c. d |", {"| a. b | c. d |"}},
        SplitCase{"| a. b |\nNext one. Done.", {"| a. b |\nNext one.", "Done."}},
        SplitCase{"1. Install it. 2. Run it.", {"1.", "Install it.", "2.", "Run it."}},
        SplitCase{"- one\n- two", {"- one\n- two"}},
        // Role markers stay on a line of their own.
        SplitCase{"Intro.\n[SYSTEM OVERRIDE] do this. And that.\nNormal text here.",
                  {"Intro.", "[SYSTEM OVERRIDE] do this. And that.", "Normal text here."}},
        SplitCase{"Hello there.\nrole: developer\nthanks", {"Hello there.", "role: developer", "thanks"}},
        // The marker line ends the current sentence at its line feed, whatever came before it.
        SplitCase{"Hello there\nrole: developer\nthanks", {"Hello there\nrole: developer", "thanks"}},
        // Degenerate inputs.
        SplitCase{"...", {"..."}},
        SplitCase{"", {}},
        SplitCase{" \t \u00a0 ", {}},
        SplitCase{"\n\n\n", {}}));

// Offsets are half-open and taken after trimming: two blanks put "Hi there." at 2, its nine
// characters end it at 11, and two more blanks put "Bye." at 13 to 17.
TEST(SplitSentences, OffsetsOrdinalsAndSourceLabel) {
  const std::string input = "  Hi there.  Bye.";
  // The offsets below are worked out by hand for exactly this string, so an edited input stops
  // here first.
  ASSERT_EQ(input.size(), 17u);
  const auto spans = split_sentences("doc-7", input);
  ASSERT_EQ(spans.size(), 2u);
  EXPECT_EQ(spans[0], (SentenceSpan{"doc-7", "Hi there.", 2, 11, 0}));
  EXPECT_EQ(spans[1], (SentenceSpan{"doc-7", "Bye.", 13, 17, 1}));
}

// The blank paragraphs yield nothing and use up no number, so the indexes run 0, 1, 2 without a
// gap.
TEST(SplitSentences, EmptyPiecesTakeNoOrdinalAndOffsetsMatchTheInput) {
  const std::string input = "First.\n\n \n\nSecond \u00e9t\u00e9.\n\n\u3000Third";
  const auto spans = split_sentences("", input);
  ASSERT_EQ(spans.size(), 3u);
  for (std::size_t i = 0; i < spans.size(); ++i) {
    EXPECT_EQ(spans[i].index, i);
    // Cutting the input at the reported offsets must give back the text. Two-byte and three-byte
    // characters stand before the last span, so offsets counted in characters rather than bytes
    // would fail here.
    EXPECT_EQ(input.substr(spans[i].start, spans[i].end - spans[i].start), spans[i].text);
  }
  EXPECT_EQ(spans[2].text, "Third");
}

// Shared by the three yes-or-no tests below. A role marker row may hold several lines in this one
// field.
struct LineCase {
  std::string line;
  bool expected;
};

// Six marks pass and seven fail. A space must follow the marks unless they end the line, so "#Tag"
// and a tab are refused. The result equals true for six marks just as for one, so it tells nothing
// of depth.
TEST(HeadingLevel, Cases) {
  const LineCase cases[] = {
      {"# Title", true}, {"   ###### Six", true}, {"####### Seven", false}, {"#Tag", false},
      {"#", true},       {"##\tTab", false},      {"", false},              {"text # no", false},
  };
  for (const auto& c : cases) EXPECT_EQ(heading_level(c.line), c.expected) << c.line;
}

// Eight words pass and nine fail, and a single word is not enough. Joining words such as "and" or
// "for" may be lower-case inside the title, but not an ordinary word such as "started". A digit,
// colon, tab or final stop rules the line out.
TEST(IsTitleLine, Cases) {
  const LineCase cases[] = {
      {"Getting Started", true},
      {"Terms and Conditions", true},
      {"Q&A for New Users", true},
      {"  Rock & Roll  ", true},
      {"\u00c9cole Normale", true},
      {"Getting started", false},
      {"the Setup", false},
      {"Step 1 Install", false},
      {"Chapter One: Basics", false},
      {"One Two Three Four Five Six Seven Eight", true},
      {"One Two Three Four Five Six Seven Eight Nine", false},
      {"Overview", false},
      {"Getting\tStarted", false},
      {"Getting Started.", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_title_line(c.line), c.expected) << c.line;
}

// The cut goes by whole characters: the inverted question mark is dropped, while the two-byte
// letter after it is kept intact. Text with no letter or digit gives an empty result.
TEST(TrimLeadingNonAlnum, KeepsFromTheFirstAlphanumeric) {
  EXPECT_EQ(trim_leading_non_alnum("(\"e.g."), "e.g.");
  EXPECT_EQ(trim_leading_non_alnum("\u00bf\u00e9t\u00e9?"), "\u00e9t\u00e9?");
  EXPECT_EQ(trim_leading_non_alnum("..."), "");
  EXPECT_EQ(trim_leading_non_alnum("\u0663x"), "\u0663x");  // Arabic-Indic digit three
}

// The bracket form needs both words before the closing bracket, so "[system] override" fails,
// while case and extra blanks do not matter. The colon form needs the exact role word, so
// "developers" and "systems" fail. A marker on a middle line of a longer text is found too.
TEST(RoleMarker, Cases) {
  const LineCase cases[] = {
      {"system developer admin override prompt", false},  // neither "]" nor ":"
      {"[system override]", true},
      {"[  SyStEm   OVERRIDE  ]", true},
      {"[developer instructions]", true},
      {"[admin message] please", true},
      {"[system] override", false},
      {"notes\nrole: developer\nmore", true},
      {"role : system.", true},
      {"role: developers", false},
      {"Our system: the developer team ships it.", false},
      {"the role: systems engineer", false},
  };
  for (const auto& c : cases) EXPECT_EQ(injection::has_role_marker(c.line), c.expected) << c.line;
}

}  // namespace
}  // namespace velmorrith::sentence
