/*
 * Checks the text matching used to tell whether a text names a given phrase, word, name or
 * section. The tests go from phrase and word search through tokens, name detection, light stems
 * and number shapes to headings, and end with letters outside ASCII and the shared word lists.
 * Many are tables in which two nearly equal rows mark both sides of a rule, so editing one row can
 * remove the edge it pins down. The functions are called directly with literal text, and no state
 * passes between tests.
 */
#include "velmorrith/core-algo/policy/answer/subject_check.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "extract/answer_word_lists.hpp"
#include "velmorrith/support/unicode.hpp"

namespace velmorrith::subject_check {
namespace {

using ::testing::ElementsAre;

// Shared by three tests whose matching rules differ, so a row cannot be moved from one table to
// another without checking its expected value again.
struct MatchCase {
  std::string text;
  std::string needle;
  bool expected;
};

// A match must not touch a letter or digit on either side: a hyphen may follow "brindle", "ville"
// may not. An empty needle matches nothing. In "ba a a" the first hit, at byte 1, follows a "b"
// and is rejected; the search goes on at byte 4, where too little text is left.
TEST(ContainsPhrase, Cases) {
  const MatchCase cases[] = {
      {"The Brindle-Corp team", "brindle", true},
      {"Brindleville", "brindle", false},
      {"anything", "", false},
      {"aaa aa", "aa", true},      // the first occurrence is rejected, the search resumes after it
      {"ba a a", "a a", false},    // the overlapping occurrence at byte 3 is never tried
      {"Meet the RELEASE TEAM today", "release team", true},
      {"\u00c9COLE", "\u00e9cole", true},
      {"x\u00e9cole", "\u00e9cole", false},
  };
  for (const auto& c : cases) EXPECT_EQ(contains_phrase(c.text, c.needle), c.expected) << c.text << " / " << c.needle;
}

// A mention is refused when a contrast word is one of the two words before it. "not really
// Brindle" fails, but in "not in the Brindle lobby" the "not" is three words back and no longer
// counts. One accepted mention is enough, so the second "brindle" in "not Brindle, but brindle
// again" decides the row. Brackets around the contrast word do not hide it.
TEST(ContainsWord, ContrastWindow) {
  const MatchCase cases[] = {
      {"We moved away from Brindle.", "brindle", true},
      {"They chose Korvath instead of Brindle", "brindle", false},
      {"not really Brindle", "brindle", false},
      {"not in the Brindle lobby", "brindle", true},
      {"not Brindle, but brindle again", "brindle", true},
      {"cheaper than Brindle", "brindle", false},
      {"(not) Brindle", "brindle", false},
      {"Brindle", "brindle", true},
      {"Brindles", "brindle", false},
  };
  for (const auto& c : cases) EXPECT_EQ(contains_word(c.text, c.needle), c.expected) << c.text;
}

// Two words match when they differ by a final "s", in either direction, or share their first five
// characters, as "deploy" and "deployment" do. "price" and "prize" part at the fourth. List
// entries are compared as written, so "Cat" does not match "cat".
TEST(ListHasWord, Cases) {
  const std::vector<std::string> servers = {"servers"};
  const std::vector<std::string> cat = {"cat"};
  const std::vector<std::string> deploy = {"deploy"};
  const std::vector<std::string> capital_cat = {"Cat"};
  const std::vector<std::string> price = {"price"};
  EXPECT_TRUE(list_has_word(servers, "server"));
  EXPECT_TRUE(list_has_word(cat, "cats"));
  EXPECT_TRUE(list_has_word(deploy, "deployment"));
  EXPECT_FALSE(list_has_word(capital_cat, "cat"));
  EXPECT_FALSE(list_has_word(price, "prize"));
  EXPECT_FALSE(list_has_word(std::vector<std::string>{}, "cat"));
  // Five characters, not bytes: "naïve" and "naïvety" share five characters.
  const std::vector<std::string> naive = {"na\u00efve"};
  EXPECT_TRUE(list_has_word(naive, "na\u00efvety"));
  // The entry has four characters, too few for the prefix rule, and the extra letter is not an
  // "s".
  EXPECT_FALSE(list_has_word(std::vector<std::string>{"abcd"}, "abcde"));
}

// Text is cut at blanks, then each piece loses its outer punctuation and a possessive ending with
// a straight or curly apostrophe. A piece made of punctuation alone stays in the list as an empty
// token, so callers must expect empty ones.
TEST(Tokens, TrimAndPossessives) {
  EXPECT_THAT(tokens("Brindle's  \u201cnew\u201d \u2014"), ElementsAre("Brindle", "new", ""));
  EXPECT_THAT(tokens("Orla\u2019s 's x's"), ElementsAre("Orla", "s", "x"));  // "'s" trims to "s" first
  EXPECT_THAT(tokens("   "), ElementsAre());
}

TEST(NameWords, CapitalisedRunsOutsideContrast) {
  // "In" and the month name are left out, and so is "ZQX", which is all capitals.
  EXPECT_THAT(name_words("In May we met Orla Venn and ZQX"), ElementsAre("Orla", "Venn"));
  EXPECT_THAT(name_words("It is taller than the Brindle Tower"), ElementsAre());
  // "instead of" before the name blocks the whole run, while the plain "of" in the next check does
  // not.
  EXPECT_THAT(name_words("We went instead of the Brindle Tower"), ElementsAre());
  EXPECT_THAT(name_words("Look at the height of Brindle Tower"), ElementsAre("Brindle", "Tower"));
  // "Ask" opens the sentence and is not taken as a name; "Jane" loses its possessive ending, and
  // "R2D2" and "I" are refused.
  EXPECT_THAT(name_words("Ask Jane's R2D2 about I and Bo"), ElementsAre("Jane", "Bo"));
  // A guard that reaches the first token accepts the run.
  EXPECT_THAT(name_words("The Brindle Tower"), ElementsAre("Brindle", "Tower"));
  EXPECT_THAT(name_words("Of Brindle"), ElementsAre("Brindle"));
  // A contrast word blocks the run even as the very first token, unlike "Of" above.
  EXPECT_THAT(name_words("Than Brindle"), ElementsAre());
}

// The function takes the whole list and an index because position matters: "Jane" fails at index 0
// and passes at 1. Month and day names are compared as whole words, so "Mayfair" passes. The
// Chinese token fails because its characters have no capital form.
TEST(IsNameWord, Cases) {
  const std::vector<std::string_view> toks = {"Jane", "Jane", "jane", "J", "UNESCO", "R2D2", "Monday", "Mayfair", "I",
                                               "\u00c9lo\u00efse", "\u4e2d\u6587"};
  const bool expected[] = {false, true, false, false, false, false, false, true, false, true, false};
  for (std::size_t i = 0; i < toks.size(); ++i) EXPECT_EQ(is_name_word(toks, i), expected[i]) << toks[i];
}

// Eleven words fall to eight stems. "houses" and "house" meet in "hous", "running" keeps its
// double letter as "runn", and the short "cats" is not cut. The empty string passes through as it
// is.
TEST(StemWordSet, LightStems) {
  const std::unordered_set<std::string> words = {"naming", "named", "names", "name", "houses", "house",
                                                  "running", "cats", "reports", "released", ""};
  EXPECT_EQ(stem_word_set(words),
            (std::unordered_set<std::string>{"nam", "name", "hous", "runn", "cats", "report", "releas", ""}));
  // Ends in "es" but is left whole, as a word this short is not cut.
  EXPECT_EQ(stem_word_set({"eses"}), (std::unordered_set<std::string>{"eses"}));
}


// "configuration" has 13 characters, so its first six, "config", are looked for at the start of a
// word. "configured" begins with them and "reconfigured" does not. "deploy" has six characters, so
// it gets no prefix step and misses "deployment".
TEST(ContainsWordForm, Steps) {
  const MatchCase cases[] = {
      {"Two servers run", "server", true},           // the word with an "s"
      {"One server runs", "servers", true},          // the word without its "s"
      {"The SERVER", "server", true},
      {"We configured it", "configuration", true},   // 8+ characters: same first 6 as written
      {"We CONFIGURED it", "configuration", true},   // the text's words are lower-cased
      {"We configured it", "Configuration", false},  // the prefix is taken as passed in
      {"deployment done", "deploy", false},          // under 8 characters: no prefix step
      {"reconfigured", "configuration", false},      // a word must begin with the prefix
      {"", "x", false},
  };
  for (const auto& c : cases) EXPECT_EQ(contains_word_form(c.text, c.needle), c.expected) << c.text << " / " << c.needle;
}

// Names match when they are equal apart from ASCII case, or when their first four characters agree
// in lower case: "Globe" and "Global" share "glob". "Ann" has three characters, so it needs full
// equality and does not match "Anna".
TEST(NamesMatch, Cases) {
  EXPECT_TRUE(names_match("BRINDLE", "brindle"));
  EXPECT_TRUE(names_match("Globe", "Global"));
  EXPECT_FALSE(names_match("Ann", "Anna"));
  EXPECT_TRUE(names_match("Ann", "aNN"));
  EXPECT_FALSE(names_match("Korvath", "Brindle"));
  // Four characters, not bytes: "Élan" and "élancé" share "élan"; ASCII folding does not cover É.
  EXPECT_TRUE(names_match("\u00c9lan", "\u00e9lanc\u00e9"));
  // Three characters are too few for the prefix, and the equality test does not treat the two
  // accented letters as one.
  EXPECT_FALSE(names_match("\u00c9la", "\u00e9la"));
}

// plain_tokens keeps the possessive ending that tokens removes. alnum_words cuts at hyphens and
// apostrophes and accepts the one-half sign. identifier_words starts at an ASCII letter, so
// "3D-printing" loses its digit; it keeps an inner hyphen, as in "X-ray", and stops at an accented
// letter, which leaves "caf".
TEST(WordCuts, PlainAlnumAndIdentifiers) {
  EXPECT_THAT(plain_tokens("Brindle's  \u201cnew\u201d \u2014"), ElementsAre("Brindle's", "new", ""));
  EXPECT_THAT(alnum_words("Q3-ready, caf\u00e9's \u00bd"), ElementsAre("Q3", "ready", "caf\u00e9", "s", "\u00bd"));
  EXPECT_THAT(identifier_words("3D-printing r2.1 X-ray"), ElementsAre("D-printing", "r2", "X-ray"));
  EXPECT_THAT(identifier_words("caf\u00e9-bar _x9 --"), ElementsAre("caf", "bar", "x9"));
}

// At least two words are needed, and each must begin with a capital. Leading marks such as a
// bracket or dash are passed over, but a leading digit fails, and so do characters without case.
TEST(IsTitleCase, Cases) {
  const std::pair<std::string_view, bool> cases[] = {
      {"Release Notes", true}, {"Q3 (Revised)", true},  {"Release notes", false}, {"Overview", false},
      {"\u00dcber Alles", true}, {"3 Pigs", false},     {"\u4e2d\u6587 Title", false}, {"", false},
      {"- Item List", true},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(is_title_case(text), expected) << text;
}

// "ZQX" is refused at index 0 and accepted at 1, so the rule about the first token holds for
// acronyms too. "R2" with its digit and the month "May" stay out.
TEST(IsNameOrAcronym, AcronymsCount) {
  const std::vector<std::string_view> toks = {"ZQX", "ZQX", "Orla", "I", "R2", "May", "x"};
  const bool expected[] = {false, true, true, false, false, false, false};
  for (std::size_t i = 0; i < toks.size(); ++i) EXPECT_EQ(is_name_or_acronym(toks, i), expected[i]) << i;
  // The same token at the same index fails the stricter test, which takes no word in all capitals.
  EXPECT_FALSE(is_name_word(toks, 1));
}

// Each run of digits becomes one mark, so texts that differ just in their numbers get the same
// shape. A mark already in front of the digits merges with it: "#3" gives "#", not two marks.
TEST(Shapes, NumberAndOrdinal) {
  EXPECT_EQ(number_shape("Room 12B"), "room #b");
  EXPECT_EQ(number_shape("1.5GB"), "#.#gb");
  EXPECT_EQ(number_shape("r1.10"), "r#.#");
  EXPECT_EQ(number_shape("#3"), "#");
  EXPECT_EQ(number_shape("\u0130x7"), "i\u0307x#");  // full lower-case mapping, longer in bytes
  // The endings "st", "nd" and "rd" all turn into "th", so "21st" and "4th" share one shape. The
  // ending must be complete, hence "3rds" keeps its letters. A token without digits, or with
  // nothing but digits, has no shape here.
  const std::pair<std::string_view, std::optional<std::string>> ordinals[] = {
      {"21st", "#th"}, {"4th", "#th"}, {"3rd", "#th"}, {"#3rd", "#th"}, {"2nd", "#th"}, {"R2", "r#"},
      {"1.5GB", "#.#gb"}, {"2024", std::nullopt}, {"abc", std::nullopt}, {"3rds", "#rds"},
  };
  for (const auto& [token, expected] : ordinals) EXPECT_EQ(ordinal_shape(token), expected) << token;
}

// Every line goes to one of the two results. Blank lines count as content, a mark later in the
// line makes no heading, and heading lines keep their leading spaces. A final line feed adds no
// extra line, so "a" with two line feeds gives two entries, not three.
TEST(Lines, ContentAndHeadings) {
  const std::string text = "# Title\r\nbody\n  ## Sub\n\nmore #1\n";
  EXPECT_THAT(content_lines(text), ElementsAre("body", "", "more #1"));
  EXPECT_THAT(heading_lines(text), ElementsAre("# Title", "  ## Sub"));
  EXPECT_THAT(content_lines(""), ElementsAre());
  EXPECT_THAT(content_lines("a\n\n"), ElementsAre("a", ""));
}

TEST(OtherSection, AsksAndMentions) {
  const std::string passage =
      "## Pricing Plans\nBasic costs 5.\n## Support Hours\nWe answer 9-5.\n# Billing Cycle\n## lower case title\n";
  // "Support" comes from another second-level title, and no longer word of "Pricing Plans" is in
  // the question.
  EXPECT_TRUE(asks_other_section("When are Support staff around?", passage, "Pricing Plans"));
  // A heading word of 4 or more characters in the question: the question asks this section.
  EXPECT_FALSE(asks_other_section("Which Plans include Support?", passage, "Pricing Plans"));
  // The phrase itself must be in title case, or the answer is false whatever the question holds.
  EXPECT_FALSE(asks_other_section("When are Support staff around?", passage, "Pricing plans"));  // not title case
  // Level-one headings and titles that are not title case name no section.
  EXPECT_FALSE(asks_other_section("Does the Billing Cycle matter?", passage, "Pricing Plans"));
  EXPECT_FALSE(asks_other_section("Is the lower case fine?", passage, "Pricing Plans"));
  // Whole, case-sensitive words of the question only.
  EXPECT_FALSE(asks_other_section("When is support open?", passage, "Pricing Plans"));
  EXPECT_FALSE(asks_other_section("Is SupportDesk open?", passage, "Pricing Plans"));

  // A title equal to the phrase, and title words that are words of the phrase in any case.
  EXPECT_FALSE(mentions_other_heading("Pricing Plans", "## Pricing Plans\n", "Pricing Plans"));
  // "Pricing" is also a word of the phrase, so it cannot point to another section. In the next
  // check "Details" is left over from the same heading and does.
  EXPECT_FALSE(mentions_other_heading("Pricing", "## Pricing Details\n", "PRICING plans"));
  EXPECT_TRUE(mentions_other_heading("Details", "## Pricing Details\n", "Pricing Plans"));
  // A third-level heading with leading spaces still names a section, and a word that begins with a
  // letter outside ASCII is matched.
  EXPECT_TRUE(mentions_other_heading("about \u0130stanbul", "  ### \u0130stanbul Office\n", "Pricing Plans"));
}

// Lower-casing can change the byte length, as with the dotted capital I, so positions in the
// lower-cased text do not always fit the original. The Greek row needs the last sigma of the word
// in its final form.
TEST(Unicode, CaseMappingsKeepMatchesAndBoundaries) {
  EXPECT_TRUE(contains_phrase("Visit \u0130stanbul soon", "\u0130STANBUL"));
  EXPECT_TRUE(contains_phrase("ODYSSEUS: \u039f\u0394\u03a5\u03a3\u03a3\u0395\u03a5\u03a3.", "\u03bf\u03b4\u03c5\u03c3\u03c3\u03b5\u03c5\u03c2"));
  EXPECT_TRUE(contains_word("met \u0130stanbul", "\u0130stanbul"));
  EXPECT_THAT(name_words("We met \u0130stanbul Group and Orla\u2019s team"), ElementsAre("\u0130stanbul", "Group", "Orla"));
  // The last piece is a lone lead byte. No token may come out as broken UTF-8, neither from that
  // byte nor from trimming next to a multi-byte letter.
  for (std::string_view t : tokens("\u0130\u0130 \u03a3\u03a3\u2019s \xc3")) EXPECT_TRUE(unicode::is_valid_utf8(t)) << t;
  EXPECT_TRUE(list_has_word(std::vector<std::string>{"cr\u00e8mes"}, "cr\u00e8me"));
}

TEST(WordLists, ExactCounts) {
  EXPECT_EQ(answer_words::kContrastWords.size(), 10u);
  EXPECT_EQ(answer_words::kMonthAndDayNames.size(), 19u);
  EXPECT_EQ(answer_words::kDeterminerWords.size(), 41u);
  EXPECT_EQ(answer_words::kQuestionStopWords.size(), 70u);
  EXPECT_EQ(answer_words::kRelationWords.size(), 29u);
  EXPECT_EQ(answer_words::kSufficiencyStopWords.size(), 76u);
  EXPECT_EQ(answer_words::kContentStopWords.size(), 55u);
  EXPECT_EQ(answer_words::kCodeExtensions.size(), 20u);
  // No list holds a word twice, and every entry is lower-case.
  auto distinct_lower = [](auto list) {
    // A set drops repeats, so equal sizes prove that no word occurs twice.
    std::set<std::string_view> seen(list.begin(), list.end());
    return seen.size() == list.size() &&
           std::all_of(list.begin(), list.end(), [](std::string_view w) { return unicode::to_lower(w) == w; });
  };
  EXPECT_TRUE(distinct_lower(answer_words::kContrastWords));
  EXPECT_TRUE(distinct_lower(answer_words::kMonthAndDayNames));
  EXPECT_TRUE(distinct_lower(answer_words::kDeterminerWords));
  EXPECT_TRUE(distinct_lower(answer_words::kQuestionStopWords));
  EXPECT_TRUE(distinct_lower(answer_words::kRelationWords));
  EXPECT_TRUE(distinct_lower(answer_words::kSufficiencyStopWords));
  EXPECT_TRUE(distinct_lower(answer_words::kContentStopWords));
  EXPECT_TRUE(distinct_lower(answer_words::kCodeExtensions));
  // The topic-word test and the rare-word filter read one list: the filter's own alphabetical
  // listing of it holds the same 70 words.
  const std::set<std::string_view> alphabetical = {
      "about", "all", "and", "any", "are", "been", "being", "but", "can", "could", "did", "do", "does", "doing",
      "for", "from", "get", "had", "has", "have", "how", "into", "is", "its", "just", "kind", "know", "like",
      "many", "may", "mean", "much", "not", "often", "okay", "our", "out", "per", "please", "should", "so",
      "sort", "tell", "than", "that", "the", "their", "them", "then", "there", "they", "this", "uh", "um",
      "was", "were", "what", "when", "where", "which", "who", "whom", "whose", "why", "will", "with", "would",
      "yeah", "you", "your"};
  // Comparing as sets ignores the order of the list. Together with the count of 70 and the check
  // for repeats above, equality here fixes the exact content, so a new word must be entered in
  // both places.
  EXPECT_EQ(std::set<std::string_view>(answer_words::kQuestionStopWords.begin(), answer_words::kQuestionStopWords.end()),
            alphabetical);
}

}  // namespace
}  // namespace velmorrith::subject_check
