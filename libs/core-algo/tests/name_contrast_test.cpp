// Name parts and contrast phrases: the word tests, the stemmer, the partial-name flags, the
// contrast targets and since anchors, and the searches that must end on empty needles.
#include <gtest/gtest.h>

#include "velmorrith/core-algo/extract/contrast.hpp"
#include "velmorrith/core-algo/extract/name_parts.hpp"

using namespace velmorrith;

namespace {

TEST(NameParts, NameWordsAndStems) {
  for (auto w : {"Jane", "McAllister", "\xC3\x89lo\xC3\xAFse", "Mayfair"}) EXPECT_TRUE(name_parts::is_name_word(w)) << w;
  // Refused are a lower-case word, a single letter, all capitals, a word with digits, a month, a
  // weekday and a script without capitals. "Mayfair" above shows that a month only counts as a
  // whole word.
  for (auto w : {"jane", "J", "UNESCO", "R2D2", "May", "Monday", "\xE4\xB8\xAD\xE6\x96\x87"}) {
    EXPECT_FALSE(name_parts::is_name_word(w)) << w;
  }
  // Endings are cut and nothing is restored, so "running" gives "runn". Cutting "ing", "ed" or
  // "es" may leave three letters, but a lone "s" or "e" stays when only three would be left:
  // "cats" and "name" are unchanged while "reports" and "house" are cut.
  const std::pair<const char*, const char*> stems[] = {
      {"naming", "nam"}, {"named", "nam"},   {"names", "nam"},   {"name", "name"},       {"houses", "hous"},
      {"house", "hous"}, {"running", "runn"}, {"cats", "cats"},  {"reports", "report"}, {"released", "releas"},
      {"", ""},          {"eses", "eses"}};
  for (auto [w, s] : stems) EXPECT_EQ(name_parts::light_stem(w), s) << w;
}

TEST(NameParts, MentionsNamePart) {
  auto one = [](std::string text, std::string_view part) {
    std::vector<std::string> v{std::move(text)};
    return name_parts::mentions_name_part(v, part);
  };
  // The part is lowered before the search and the text is not, so callers pass text that is
  // already in lower case. Brackets and a possessive end a word; a hyphen does not.
  EXPECT_TRUE(one("(doe)", "Doe"));
  EXPECT_TRUE(one("doe's", "Doe"));
  EXPECT_TRUE(one("doe", "Doe"));
  EXPECT_FALSE(one("doe-corp", "Doe"));
  EXPECT_FALSE(one("mcdoe", "Doe"));
  EXPECT_FALSE(one("Doe", "Doe"));  // searched as written: the capital does not match
  EXPECT_FALSE(one("abc", ""));     // an empty part in a non-empty text ends
}

TEST(NameParts, PartialNameFlags) {
  std::vector<std::string> s{"ask jane first.", "Jane Smith joined.", "Doe-Corp hired her."};
  EXPECT_EQ(name_parts::partial_name_flags("Who hired Jane Doe?", s), (std::vector<bool>{true, true, false}));
  // Only the first sentence changes, yet the second loses its flag too: the flags depend on the
  // whole list and not on each sentence alone.
  s[0] = "Ask Jane first.";
  EXPECT_EQ(name_parts::partial_name_flags("Who hired Jane Doe?", s), (std::vector<bool>{false, false, false}));
  std::vector<std::string> t{"ask jane first.", "Doe-Corp hired her."};
  EXPECT_EQ(name_parts::partial_name_flags("Jane Doe started when?", t), (std::vector<bool>{false, false}));
  EXPECT_EQ(name_parts::partial_name_flags("Jane Doe", t), (std::vector<bool>{false, false}));
  // The possessive ending is dropped from "Doe's". The result holds string views, and the question
  // here is a literal that lives as long as the program.
  auto words = name_parts::name_words("Who is Jane Doe's manager?");
  EXPECT_EQ(words, (std::vector<std::string_view>{"Who", "is", "Jane", "Doe", "manager"}));
}

TEST(Contrast, Targets) {
  using contrast::ContrastTarget;
  struct Case {
    std::string_view q;
    std::vector<ContrastTarget> want;
  };
  // The name has to end its phrase: a following "platform", "tools" or "for", or a possessive,
  // gives no target, while punctuation, the end of the question or the word "ones" lets it
  // through. The article is left out of the phrase, and the cue is stored in lower case, so "After
  // Acme" gives "after".
  const Case cases[] = {
      {"What did we use before Orbitly?", {{"Orbitly", "before"}}},
      {"Which system replaced the Acme Cloud platform?", {}},
      {"Which system replaced the Acme Cloud, exactly?", {{"Acme Cloud", "replaced"}}},
      {"Who did we look after Jane for?", {}},
      {"What was it named after?", {}},
      {"After Acme, what came?", {{"Acme", "after"}}},
      {"before May", {}},
      {"before Orbitly's launch", {}},
      {"before the Acme ones", {{"Acme", "before"}}},
      {"before Acme tools", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(contrast::contrast_targets(c.q), c.want) << c.q;
}

TEST(Contrast, PhrasesAnchorsAndContrastWords) {
  std::vector<contrast::ContrastTarget> t{{"Orbitly", "before"}};
  EXPECT_TRUE(contrast::matches_any_phrase(t, "We moved to Orbitly in 2020."));
  // The phrase stands right behind its own cue word here, so the sentence repeats the contrast and
  // does not count as a match.
  EXPECT_FALSE(contrast::matches_any_phrase(t, "Before Orbitly we used sheets."));
  EXPECT_FALSE(contrast::matches_any_phrase(t, "We used sheets."));
  EXPECT_FALSE(contrast::matches_any_phrase({}, "Orbitly"));
  // Case is ignored and a hyphen ends the phrase, unlike in the name part search, where "doe-corp"
  // does not hold "Doe".
  EXPECT_TRUE(contrast::contains_whole_phrase("Re: Acme-Cloud", "acme"));
  EXPECT_FALSE(contrast::contains_whole_phrase("Acmes", "acme"));
  EXPECT_TRUE(contrast::contains_whole_phrase("", ""));
  EXPECT_FALSE(contrast::contains_whole_phrase("abc", ""));  // ends on an empty phrase

  using V = std::vector<std::string>;
  EXPECT_EQ(contrast::since_anchors("Since 2019, how many tickets?"), V{"2019"});
  // A number and its unit stay one anchor without "ago", while a quarter and a year become two.
  EXPECT_EQ(contrast::since_anchors("since 3 years ago, what changed?"), V{"3 years"});
  EXPECT_EQ(contrast::since_anchors("Since Q3 2021, who joined?"), (V{"Q3", "2021"}));
  EXPECT_EQ(contrast::since_anchors("SINCE 2019, x"), V{"2019"});
  // The comma closes the since phrase; without it nothing is taken. "Since" must also be a whole
  // word followed by a space, so "Sincere" and a tab give nothing.
  EXPECT_EQ(contrast::since_anchors("Since 2019 how many?"), V{});
  EXPECT_EQ(contrast::since_anchors("Sincere thanks, all"), V{});
  EXPECT_EQ(contrast::since_anchors("since\t2019, x"), V{});

  EXPECT_TRUE(contrast::preceded_by_contrast_word("we chose acme instead of"));
  // The contrast word must be the last one before the end of the text; "not" further back does not
  // count.
  EXPECT_FALSE(contrast::preceded_by_contrast_word("it is not what we chose"));
  EXPECT_TRUE(contrast::preceded_by_contrast_word("cheaper than"));
  EXPECT_TRUE(contrast::preceded_by_contrast_word("(not"));
  EXPECT_FALSE(contrast::preceded_by_contrast_word(""));
}

}  // namespace
