#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "velmorrith/core-algo/policy/answer/subject_check.hpp"

namespace velmorrith::subject_check {
namespace {

using ::testing::Optional;

struct Texts {
  std::string passage;
  std::vector<std::string_view> others;
  SubjectTexts view() const { return SubjectTexts(passage, others); }
};

TEST(SubstitutedName, MissingNameReplacedInTheAnswer) {
  const std::string answer = "The Korvath Tower is 300 m tall.";
  Texts t{answer, {"Brindle Tower is 200 m.", "Unrelated text about parks.", "Another note."}};
  EXPECT_THAT(substituted_name("How big is the Brindle Tower?", answer, t.view()), Optional(std::string("Brindle")));
  // "who's" is not "who": the test runs.
  EXPECT_THAT(substituted_name("Who's building the Brindle Tower?", answer, t.view()), Optional(std::string("Brindle")));
  // Exactly half of the texts (2 x 1 <= 2) still counts as missing from most.
  Texts half{answer, {"Brindle Tower is 200 m."}};
  EXPECT_THAT(substituted_name("How big is the Brindle Tower?", answer, half.view()), Optional(std::string("Brindle")));
  EXPECT_EQ(substituted_name("Who founded Brindle Labs?", answer, t.view()), std::nullopt);
  EXPECT_EQ(substituted_name("Whose idea was the Brindle Tower?", answer, t.view()), std::nullopt);
  // A missing name must stand in another passage.
  EXPECT_EQ(substituted_name("How big is the Brindle Tower?", answer, SubjectTexts(answer, {})), std::nullopt);
  // The answer's other name shares a passage with the missing one: no substitution.
  Texts shared{answer, {"Brindle Tower is 200 m.", "Korvath and Brindle compete.", "x", "y"}};
  EXPECT_EQ(substituted_name("How big is the Brindle Tower?", answer, shared.view()), std::nullopt);
  // A missing name in more than half of the texts is common, not missing.
  Texts common{answer, {"Brindle Tower is 200 m.", "Brindle again."}};
  EXPECT_EQ(substituted_name("How big is the Brindle Tower?", answer, common.view()), std::nullopt);
}

TEST(UnmatchedName, OtherPassagesAndCapitalisedNoun) {
  Texts korvath{"The Korvath building is 300 m tall", {}};
  EXPECT_THAT(unmatched_name("How tall is the Brindle building?", korvath.view()), Optional(std::string("Brindle")));
  // A comma after the capitalised word separates the pair.
  Texts comma{"Built by Korvath, Tower tall", {}};
  EXPECT_EQ(unmatched_name("How tall is the Brindle tower?", comma.view()), std::nullopt);
  Texts no_comma{"Built by Korvath Tower tall", {}};
  EXPECT_THAT(unmatched_name("How tall is the Brindle tower?", no_comma.view()), Optional(std::string("Brindle")));
  // A determiner before the noun is no name.
  Texts determiner{"Our building is tall", {}};
  EXPECT_EQ(unmatched_name("How tall is the Brindle building?", determiner.view()), std::nullopt);

  // Some but not all other passages hold the name; the contrast guard passes over it after "than".
  Texts others{"Korvath is tall", {"Brindle is tall", "nothing here"}};
  EXPECT_THAT(unmatched_name("Is Korvath taller or Brindle?", others.view()), Optional(std::string("Brindle")));
  EXPECT_EQ(unmatched_name("Is Korvath taller than Brindle?", others.view()), std::nullopt);
  // Every other passage holds it, or the passage holds it in any case.
  Texts all_others{"Korvath is tall", {"Brindle is tall", "BRINDLE too"}};
  EXPECT_EQ(unmatched_name("Is Korvath taller or Brindle?", all_others.view()), std::nullopt);
  Texts in_passage{"korvath and brindle", {"Brindle is tall", "nothing"}};
  EXPECT_EQ(unmatched_name("Is Korvath taller or Brindle?", in_passage.view()), std::nullopt);
}

TEST(HeadingNameInstead, OpeningHeadingNamesAnotherEntity) {
  const std::string passage = "# Korvath Tower\nThe Korvath building is 300 m tall.";
  Texts t{passage, {"We met Brindle staff there.", "Other text here."}};
  const std::string_view q = "How tall is the Brindle building?";
  EXPECT_THAT(heading_name_instead(q, t.view(), "Brindle"), Optional(std::string("Korvath")));
  EXPECT_EQ(heading_name_instead("Why is the Brindle building tall?", t.view(), "Brindle"), std::nullopt);
  EXPECT_EQ(heading_name_instead("Since Brindle opened, how tall is it?", t.view(), "Brindle"), std::nullopt);
  Texts no_heading{"\n  \nThe Korvath building is tall.\n# Korvath Tower", {"We met Brindle staff there.", "x"}};
  EXPECT_EQ(heading_name_instead(q, no_heading.view(), "Brindle"), std::nullopt);
  // The other passages only open a line with the name: never used as a name there.
  Texts opener{passage, {"Brindle staff met us.", "x"}};
  EXPECT_EQ(heading_name_instead(q, opener.view(), "Brindle"), std::nullopt);
  // A sentence that names both, not in parallel, ties them: no mismatch. In parallel it does not.
  Texts tied{passage, {"We met Brindle staff there.", "Other text here.", "So Korvath bought Brindle last year."}};
  EXPECT_EQ(heading_name_instead(q, tied.view(), "Brindle"), std::nullopt);
  Texts parallel{passage, {"We met Brindle staff there.", "Other text here.", "So Korvath revenue rose while Brindle revenues fell."}};
  EXPECT_THAT(heading_name_instead(q, parallel.view(), "Brindle"), Optional(std::string("Korvath")));
}

TEST(NameTests, ParallelUsedAsNameCommonWord) {
  EXPECT_TRUE(names_in_parallel("Korvath revenue rose while Brindle revenues fell", "Korvath", "Brindle"));
  EXPECT_FALSE(names_in_parallel("Korvath revenue rose while Brindle Profits fell", "Korvath", "Brindle"));

  const std::pair<std::string_view, bool> used[] = {
      {"We met Orla\u2019s team", true}, {"We met (Orla) today", true},  {"Orla runs it", false},
      {"He said. Orla runs", false},     {"#tag Orla runs", false},      {"## About Orla", false},
      {"Why? Orla", false},              {"See: Orla", false},           {"We met Orlando", false},
  };
  for (const auto& [text, expected] : used) EXPECT_EQ(used_as_name(text, "Orla"), expected) << text;

  const std::vector<std::string_view> words = {"korvath"};
  const std::vector<std::string_view> two_of_three = {"Korvath", "KORVATH x", "none"};
  const std::vector<std::string_view> two_of_four = {"Korvath", "korvath", "none", "none"};
  EXPECT_TRUE(any_common_word(words, two_of_three));
  EXPECT_FALSE(any_common_word(words, two_of_four));
  EXPECT_FALSE(any_common_word(words, {}));
}

TEST(SiblingBulletMentions, SameSectionOnly) {
  const std::string passage = "## Team\n- Orla leads design\n- Venn runs ops\n## Other\n- Korvath too\n";
  const std::string answer = "- Venn runs ops";
  const std::size_t at = passage.find(answer);
  EXPECT_TRUE(sibling_bullet_mentions(answer, passage, at, "orla"));
  EXPECT_FALSE(sibling_bullet_mentions(answer, passage, at, "Korvath"));  // past the heading below
  EXPECT_FALSE(sibling_bullet_mentions("- Venn runs ops\n- Orla", passage, at, "Orla"));
  EXPECT_FALSE(sibling_bullet_mentions("Venn runs ops", passage, at + 2, "Orla"));
  EXPECT_FALSE(sibling_bullet_mentions("", passage, at, "Orla"));
  const std::string above = "- Orla x\n## Team\n- Venn runs ops";
  EXPECT_FALSE(sibling_bullet_mentions(answer, above, above.find(answer), "Orla"));
  // Mid-line: the part of the answer's line before it is the first line above.
  const std::string inline_passage = "- Orla: - Venn runs ops";
  EXPECT_TRUE(sibling_bullet_mentions(answer, inline_passage, inline_passage.find(answer), "Orla"));
  // A position past the end is held to the text: everything is above, up to the last heading.
  EXPECT_TRUE(sibling_bullet_mentions(answer, passage, 10'000, "Korvath"));
  EXPECT_FALSE(sibling_bullet_mentions(answer, passage, 10'000, "Orla"));
}

TEST(NumberElsewhere, ProseLinesOutsideTheAnswer) {
  const std::string answer = "Revenue rose";
  const std::string skipped = "Intro.\n1. Revenue in 2024\n- list 2024\n## 2024\n" + answer + "\n12) 2024\n";
  EXPECT_FALSE(number_elsewhere(answer, skipped, skipped.find(answer), "2024"));
  const std::string prose = "Intro.\n2024. Revenue\n" + answer;
  EXPECT_TRUE(number_elsewhere(answer, prose, prose.find(answer), "2024"));
  const std::string after = answer + "\nIn 2024 it grew";
  EXPECT_TRUE(number_elsewhere(answer, after, 0, "2024"));
  const std::string negated = answer + "\nnot 2024 though";
  EXPECT_FALSE(number_elsewhere(answer, negated, 0, "2024"));
  // The answer holds a competing value of the same shape.
  const std::string competing = "Revenue was 2023";
  const std::string with_competing = competing + "\nIn 2024 it grew";
  EXPECT_FALSE(number_elsewhere(competing, with_competing, 0, "2024"));
  EXPECT_TRUE(number_elsewhere("Room 12b", "Room 12b\nsee room 12B", 0, "12B"));
  // Inside the answer itself the token does not count.
  EXPECT_FALSE(number_elsewhere("In 2024 it grew", "In 2024 it grew", 0, "2024"));
}

TEST(IsTopicWord, Cases) {
  const std::vector<std::string_view> one_named = {"We use Data Lake here", "plain data", "more"};
  const std::vector<std::string_view> two_named = {"We use Data Lake here", "plain data", "more"};
  // Text 0 is the passage; others follow.
  SubjectTexts one("data is plain", one_named);  // 1 of 4 texts use it as a name
  SubjectTexts two("Then the Data Lake", two_named);  // 2 of 4: not more than half
  SubjectTexts three("Then the Data Lake", std::vector<std::string_view>{"We use Data Lake", "x"});  // 2 of 3
  EXPECT_TRUE(is_topic_word("data", one));
  EXPECT_TRUE(is_topic_word("data", two));
  EXPECT_FALSE(is_topic_word("data", three));
  // The last texts decide: 2 of 3, though the passage does not use it as a name.
  SubjectTexts late("plain data", std::vector<std::string_view>{"We use Data Lake", "Then the Data Lake"});
  EXPECT_FALSE(is_topic_word("data", late));
  EXPECT_FALSE(is_topic_word("Harbor", one));
  EXPECT_FALSE(is_topic_word("around", one));
  EXPECT_FALSE(is_topic_word("which", one));
  EXPECT_FALSE(is_topic_word("api", one));
  EXPECT_FALSE(is_topic_word("k8ss", one));
  EXPECT_TRUE(is_topic_word("caf\u00e9", one));  // four characters, five bytes
}


// has_name_word skips texts that cannot hold the word as a name; it must still agree with
// name_words on every word, wherever the word sits and however it is spelt.
TEST(SubjectTexts, NameWordLookupAgreesWithNameWords) {
  const std::vector<std::string_view> others = {
      "Then the Harbor team met the harbor crew; HARBOR is loud.", "We met MacHarbor and Data-Lake, then \u00c9mile.",
      "plain data and harbor", "", "Unlike Apollo the Zephyr runs."};
  const SubjectTexts texts("Notes on the Harbor", others);
  const std::string_view words[] = {"harbor", "HARBOR", "Harbor", "macharbor", "data", "lake", "\u00c9mile",
                                    "\u00c9MILE", "\u00e9mile", "apollo", "zephyr", "notes", "", "h"};
  for (std::size_t i = 0; i < texts.texts().size(); ++i) {
    std::set<std::string> names;
    for (std::string_view n : name_words(texts.texts()[i])) {
      std::string f(n);
      for (char& c : f) c = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
      names.insert(f);
    }
    // Twice over: a text answers its first lookups where the word stands and later ones from
    // its name list, and both must agree.
    for (int pass = 0; pass < 2; ++pass) {
      for (std::string_view w : words) {
        std::string f(w);
        for (char& c : f) c = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
        EXPECT_EQ(texts.has_name_word(i, w), names.contains(f)) << "text " << i << ", word " << w << ", pass " << pass;
      }
    }
  }
  EXPECT_TRUE(texts.has_name_word(0, "harbor"));
  EXPECT_TRUE(texts.has_name_word(2, "\u00c9MILE"));  // only ASCII letters fold
  EXPECT_FALSE(texts.has_name_word(2, "macharbor") && texts.has_name_word(2, "harbor"));
  EXPECT_FALSE(texts.has_name_word(3, "harbor"));  // lower case only
}

}  // namespace
}  // namespace velmorrith::subject_check
