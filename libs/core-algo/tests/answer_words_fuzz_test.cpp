// Random UTF-8 through the subject check's word tools, its sub-steps and the instant answer's
// word tests: they read passages and questions from outside, so each must be total, return
// valid UTF-8 for valid input, and cut only on character boundaries of its input.

#include <gtest/gtest.h>

#include <array>
#include <random>
#include <string>
#include <vector>

#include "policy/subject_text.hpp"
#include "velmorrith/core-algo/policy/instant_answer.hpp"
#include "velmorrith/core-algo/policy/subject_check.hpp"
#include "velmorrith/core-algo/extract/text.hpp"
#include "velmorrith/support/unicode.hpp"

namespace velmorrith {
namespace {

constexpr std::array<std::string_view, 44> kPieces = {
    " ",       "  ",       "\n",      "\r\n",     "\t",      ".",        ". ",      ",",     ":",      "?",
    "'s",      "\u2019s",  "#",       "## ",      "- ",      "* ",       "1. ",     "4) ",   "2024",   "3rd",
    "Brindle", "brindle",  "Korvath", "Tower",    "the",     "than",     "not",     "of",    "Who",    "Why is",
    "\u0130",  "\u0130stanbul", "\u03a3", "\u03c3\u03c2", "\u00e9t\u00e9", "\u00a0", "\u3000", "\u4e2d", "x-ray",
    "r2.1",    "Q3",       "=",       "|",        "\U0001F600"};

std::string random_text(std::mt19937& rng, std::size_t max_pieces) {
  std::uniform_int_distribution<std::size_t> count(0, max_pieces);
  std::uniform_int_distribution<std::size_t> pick(0, kPieces.size() - 1);
  std::string out;
  for (std::size_t n = count(rng); n > 0; --n) out += kPieces[pick(rng)];
  return out;
}

// Every slice lies inside `text` and starts and ends on its character boundaries.
void expect_slices(std::string_view text, const std::vector<std::string_view>& slices) {
  for (std::string_view s : slices) {
    if (s.empty()) continue;
    ASSERT_GE(s.data(), text.data());
    const auto start = static_cast<std::size_t>(s.data() - text.data());
    ASSERT_LE(start + s.size(), text.size());
    ASSERT_TRUE(unicode::is_char_boundary(text, start)) << text;
    ASSERT_TRUE(unicode::is_char_boundary(text, start + s.size())) << text;
  }
}

void expect_valid(const std::optional<std::string>& s) {
  if (s) ASSERT_TRUE(unicode::is_valid_utf8(*s)) << *s;
}

TEST(AnswerWordsFuzz, TotalValidAndOnBoundaries) {
  std::mt19937 rng(2612);
  for (int round = 0; round < 1500; ++round) {
    const std::string question = random_text(rng, 12);
    const std::string answer = random_text(rng, 10);
    const std::string passage = random_text(rng, 40) + answer + random_text(rng, 20);
    const std::vector<std::string> other_texts = {random_text(rng, 30), random_text(rng, 30)};
    const std::vector<std::string_view> others(other_texts.begin(), other_texts.end());
    const std::size_t position = passage.size() - answer.size() - 0;  // may be off: positions are clamped
    std::uniform_int_distribution<std::size_t> any_pos(0, passage.size() + 3);

    expect_slices(question, subject_check::tokens(question));
    expect_slices(question, subject_check::plain_tokens(question));
    expect_slices(question, subject_check::alnum_words(question));
    expect_slices(question, subject_check::identifier_words(question));
    expect_slices(question, subject_check::name_words(question));
    expect_slices(passage, subject_check::content_lines(passage));
    expect_slices(passage, subject_check::heading_lines(passage));
    expect_slices(answer, instant_answer::lowercase_initial_words(answer));
    ASSERT_TRUE(unicode::is_valid_utf8(subject_check::number_shape(question)));
    for (std::string_view t : subject_check::tokens(question)) {
      expect_valid(subject_check::ordinal_shape(t));
      (void)subject_check::contains_word_form(passage, t);
      (void)subject_check::contains_word(passage, t);
      (void)subject_check::names_match(t, answer);
      (void)subject_check::used_as_name(passage, t);
    }
    (void)subject_check::is_title_case(question);
    (void)subject_check::asks_other_section(question, passage, answer);

    const subject_check::SubjectTexts texts(passage, others);
    expect_valid(subject_check::substituted_name(question, answer, texts));
    const auto unmatched = subject_check::unmatched_name(question, texts);
    expect_valid(unmatched);
    expect_valid(subject_check::heading_name_instead(question, texts, unmatched.value_or("Brindle")));
    (void)subject_check::sibling_bullet_mentions(answer, passage, any_pos(rng), "Brindle");
    (void)subject_check::number_elsewhere(answer, passage, position, "2024");
    (void)subject_check::number_elsewhere(answer, passage, any_pos(rng), question);
    for (std::string_view w : subject_check::alnum_words(question)) (void)subject_check::is_topic_word(w, texts);

    const instant_answer::WordSet set = instant_answer::content_words(question);
    for (const std::string& w : set) ASSERT_TRUE(unicode::is_valid_utf8(w));
    (void)instant_answer::shared_word_count(set, passage);
    for (const std::string& w : instant_answer::shared_words(set, answer)) ASSERT_TRUE(unicode::is_valid_utf8(w));
    std::vector<std::string> words;
    for (std::string_view w : subject_check::alnum_words(passage)) words.emplace_back(w);
    for (std::string_view t : subject_check::alnum_words(answer)) (void)instant_answer::term_matches_any(words, t);
  }
}

// The word tools' own lower-casing maps word by word; it must equal the full mapping of the
// whole text, final sigma included, and their white-space words and trims those of the kit.
TEST(AnswerWordsFuzz, LowerCasingAndCutsMatchTheUnicodeKit) {
  std::mt19937 rng(9);
  for (int round = 0; round < 3000; ++round) {
    std::string text = random_text(rng, 16);
    if (round % 3 == 0) text += "ÿÃ";  // malformed bytes map like the kit maps them
    ASSERT_EQ(subject_check::detail::lower(text), unicode::to_lower(text)) << text;
    ASSERT_EQ(subject_check::detail::white_space_words(text), unicode::split_white_space(text)) << text;
    for (std::string_view w : unicode::split_white_space(text)) {
      ASSERT_EQ(subject_check::detail::trim_alnum(w), text::trim_non_alnum(w)) << w;
    }
  }
  EXPECT_EQ(subject_check::detail::lower("ΟΔΥΣΣΕΥΣ ΣA"),
            "οδυσσευς σa");
}

// The sub-steps over a long question and ten long passages run to the end (their time is
// measured by the answer-words benchmark).
TEST(AnswerWordsFuzz, LongQuestionAgainstLongPassages) {
  std::mt19937 rng(77);
  std::string question;
  while (question.size() < 2048) question += random_text(rng, 8);
  std::vector<std::string> passages(10);
  for (std::string& p : passages) {
    while (p.size() < 64 * 1024) p += random_text(rng, 64);
  }
  std::vector<std::string_view> others(passages.begin() + 1, passages.end());
  const subject_check::SubjectTexts texts(passages[0], others);
  const std::string answer = passages[0].substr(1000, 200);
  expect_valid(subject_check::substituted_name(question, answer, texts));
  const auto name = subject_check::unmatched_name(question, texts);
  expect_valid(subject_check::heading_name_instead(question, texts, name.value_or("Brindle")));
  (void)subject_check::sibling_bullet_mentions(answer, passages[0], 1000, "Brindle");
  (void)subject_check::number_elsewhere(answer, passages[0], 1000, "2024");
  for (std::string_view w : subject_check::alnum_words(question)) (void)subject_check::is_topic_word(w, texts);
}

}  // namespace
}  // namespace velmorrith
