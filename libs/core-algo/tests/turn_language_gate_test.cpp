/*
 * Pins the language gate's decisions with fixed texts and their expected results. The checks go
 * from whole texts down to single sentences and letter counts: non_english_script judges a text of
 * several sentences, non_english_sentence judges one, and mostly_non_latin compares scripts.
 * Japanese has its own verdict, which exists only for text with kana, and the last tests cover how
 * a question opens and which band its score falls in. The tests share no state, so their order
 * does not matter.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <optional>
#include <string>
#include <string_view>

#include "policy/turn/language_gate_lists.hpp"
#include "turn_list_checks.hpp"
#include "velmorrith/core-algo/policy/turn/language_gate.hpp"

namespace velmorrith::language_gate {
namespace {

using turn_policy::QuestionTier;

TEST(LanguageGate, WordLists) {
  using turn_policy::testing::expect_word_list;
  // The count is exact, so adding or removing a list entry also needs a new number here.
  expect_word_list(lists::kEnglishStopWords, 72, "English stop words");
  expect_word_list(lists::kFrenchStopWords, 49, "French stop words");
  expect_word_list(lists::kSpanishStopWords, 46, "Spanish stop words");
  expect_word_list(lists::kPortugueseItalianStopWords, 42, "Portuguese and Italian stop words");
  expect_word_list(lists::kGermanStopWords, 55, "German stop words");
  expect_word_list(lists::kHindiStopWords, 42, "romanised Hindi stop words");
  expect_word_list(lists::kJapanesePleasantries, 11, "Japanese pleasantries");
  expect_word_list(lists::kJapaneseCourtesyRequests, 8, "Japanese courtesy requests");
  expect_word_list(lists::kJapaneseAcknowledgements, 4, "Japanese acknowledgements");
  expect_word_list(lists::kJapaneseRequestEndings, 21, "Japanese request endings");
  expect_word_list(lists::kJapaneseQuestionWords, 17, "Japanese question words");
  expect_word_list(lists::kJapaneseStatementEndings, 10, "Japanese statement endings");
  expect_word_list(lists::kJapanesePlainEndings, 4, "Japanese plain endings");
}

TEST(LanguageGate, NonEnglishScript) {
  EXPECT_FALSE(non_english_script(""));
  EXPECT_FALSE(non_english_script("Le chat noir. La maison grande. Der Hund ist."));
  // Two French sentences out of four are not enough; three out of four, in the next check, are.
  EXPECT_FALSE(non_english_script("Le chat est noir. La maison est grande. The dog is black. The cat is white."));
  EXPECT_TRUE(non_english_script("Le chat est noir. La maison est grande. Le ciel est bleu. The cat is white."));
  EXPECT_TRUE(non_english_script("Это предложение написано по-русски и только."));
  EXPECT_FALSE(non_english_script("How do we deploy the service?\nWe use the pipeline in the repo!"));
}

TEST(LanguageGate, OnlyTheFirst4000CharactersCount) {
  std::string text;
  while (text.size() < 4000) text += "The cat is on the mat. ";
  // The sentence has 23 characters, so the loop stops at 174 copies, or 4002, and the cut brings
  // it to exactly 4000. The text is ASCII, so bytes and characters agree.
  text.resize(4000);
  const std::string cyrillic_tail = [] {
    std::string s;
    for (int i = 0; i < 3000; ++i) s += "Ж";
    return s;
  }();
  // Behind the English text all 3000 Cyrillic letters lie past character 4000 and are not seen. In
  // front, they fill the first 3000 places and leave room for only 1000 English characters.
  EXPECT_FALSE(non_english_script(text + cyrillic_tail));
  EXPECT_TRUE(non_english_script(cyrillic_tail + text));
}

TEST(LanguageGate, NonEnglishSentence) {
  EXPECT_FALSE(non_english_sentence("le chat is dans la maison"));
  EXPECT_TRUE(non_english_sentence("le chat est noir"));
  EXPECT_TRUE(non_english_sentence("l'homme est là"));
  EXPECT_TRUE(non_english_sentence("Это кот"));
  EXPECT_TRUE(non_english_sentence("यह एक बिल्ली है"));
  EXPECT_TRUE(non_english_sentence("Kya yeh kaam karta hai"));
  EXPECT_TRUE(non_english_sentence("WIE VIELE SIND ES"));
  // One French article and a noun are too little evidence.
  EXPECT_FALSE(non_english_sentence("le chat"));
  // Equal Latin and non-Latin counts do not decide; the stop words then do.
  EXPECT_FALSE(mostly_non_latin("ab вг"));
  EXPECT_FALSE(non_english_sentence("ab вг"));
  // Six Cyrillic letters against four Latin ones: no tie this time.
  EXPECT_TRUE(non_english_sentence("de la вгдежз"));
}

TEST(LanguageGate, ScriptCountAndKana) {
  EXPECT_TRUE(mostly_non_latin("東京へ行く plan"));
  // Accented and special Latin letters count as Latin, and digits and full stops do not count
  // against them.
  EXPECT_FALSE(mostly_non_latin("Ærøskøbing ŁÓDŹ 123 ..."));
  EXPECT_FALSE(mostly_non_latin(""));
  EXPECT_TRUE(text_has_kana("これ"));
  EXPECT_TRUE(text_has_kana("ABC カタカナ"));
  EXPECT_FALSE(text_has_kana("東京"));
  // The middle dot and the long-vowel mark sit in the Katakana block, but alone they do not make a
  // text Japanese.
  EXPECT_FALSE(text_has_kana("\u30FB\u30FC"));
}

TEST(LanguageGate, JapaneseVerdict) {
  // No value means the text has no kana and is not judged at all; Uncertain means it was judged
  // without a clear result. A final "？" turns an acknowledgement or thanks into a likely question,
  // but "？。" does not end in the mark and stays Uncertain.
  const std::pair<std::string_view, std::optional<QuestionTier>> cases[] = {
      {"hello？", std::nullopt},
      {"東京", std::nullopt},
      {"これは何ですか", QuestionTier::LikelyQuestion},
      {"そうですか", QuestionTier::LikelyNotQuestion},
      {"そうですか？", QuestionTier::LikelyQuestion},
      {"か", QuestionTier::Uncertain},
      {"かな", QuestionTier::Uncertain},
      {"そうかな", QuestionTier::LikelyQuestion},
      {"ありがとうございます", QuestionTier::LikelyNotQuestion},
      {"ありがとうございます？", QuestionTier::LikelyQuestion},
      {"お待ちください", QuestionTier::LikelyNotQuestion},
      {"ペンを下さい", QuestionTier::LikelyQuestion},
      {"何がいいです", QuestionTier::Uncertain},
      {"会議は三時です", QuestionTier::LikelyNotQuestion},
      {"会議は三時です。。 ", QuestionTier::LikelyNotQuestion},
      {"これは？。", QuestionTier::Uncertain},
      {"行く", QuestionTier::Uncertain},
      {"映画とか", QuestionTier::Uncertain},
      {"明日とかな", QuestionTier::Uncertain},
      {"説明して…", QuestionTier::LikelyQuestion},
      {"行きました", QuestionTier::LikelyNotQuestion},
      {"雨だ", QuestionTier::LikelyNotQuestion},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(japanese_verdict(text), expected) << text;
}

TEST(LanguageGate, OpensWithPremiseOrWhy) {
  const std::pair<std::string_view, bool> cases[] = {
      {"Why, does it fail?", true},   {"Why not?", false},         {"Now", false},
      {"Now that it ships, what?", true}, {"Given the logs, what failed?", true}, {"since when", true},
      {"What failed?", false},        {"", false},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(opens_with_premise_or_why(text), expected) << text;
  // Words come back lower-cased and without outer punctuation. The "..." becomes an empty string
  // yet still uses one of the three places, so "vez" is not reached.
  EXPECT_EQ(first_words("  ¿Qué?  ...  TAL vez", 3), (std::vector<std::string>{"qué", "", "tal"}));
}

TEST(LanguageGate, ConfidenceBand) {
  const struct {
    std::string_view question;
    double score;
    ConfidenceBand band;
  } cases[] = {
      {"what is the capital", 0.66, ConfidenceBand::High},
      {"what is the capital", 0.5, ConfidenceBand::Medium},
      {"what is the capital", 0.35, ConfidenceBand::Medium},
      {"what is the capital", 0.2, ConfidenceBand::Low},
      {"why does our build fail", 0.2, ConfidenceBand::Medium},
      {"why does our build fail", 0.0, ConfidenceBand::LowOwnCode},
      {"where is our config", 0.2, ConfidenceBand::LowOwnCode},
      {"what is the capital", std::nan(""), ConfidenceBand::Low},
      {"why does our build fail", std::nan(""), ConfidenceBand::LowOwnCode},
  };
  for (const auto& c : cases) {
    // Both limits are inclusive: 0.66 is High and 0.35 is Medium. At 0.2 the "why" question is
    // lifted to Medium while "where is our config" is not, and NaN falls into the low bands
    // instead of passing a limit.
    EXPECT_EQ(confidence_band(c.question, c.score, 0.66, 0.35), c.band) << c.question << " " << c.score;
  }
}

}  // namespace
}  // namespace velmorrith::language_gate
