// Random UTF-8 through the passage checks of the instant answer: code pieces, passage segments,
// question classes, facts and the subject check read retrieved passages and spoken questions,
// so each must be total, give valid UTF-8 for valid input and cut only on character boundaries.

#include <gtest/gtest.h>

#include <array>
#include <random>
#include <string>
#include <vector>

#include "velmorrith/core-algo/extract/code.hpp"
#include "velmorrith/core-algo/policy/answer/conflict.hpp"
#include "velmorrith/core-algo/policy/answer/instant_answer_words.hpp"
#include "velmorrith/core-algo/policy/turn/question_class.hpp"
#include "velmorrith/core-algo/policy/answer/subject_check.hpp"
#include "velmorrith/support/unicode.hpp"
#include "velmorrith/support_testing/fuzz_pieces.hpp"

namespace velmorrith {
namespace {

constexpr std::array<std::string_view, 56> kPieces = {
    " ",       "  ",       "\n",      "\n\n",     "\r\n",    "\t",       ".",       ". ",      ",",        ":",
    "?",       "'s",       "\u2019s", "#",        "## ",     "- ",       "* ",      "1. ",     "| a | b |", "|---|",
    "/*",      "*/",       "//",      "\"\"\"",   "fn f() {", "}",       "const X = 1;", "2024", "1,000",    "3rd",
    "Brindle", "Korvath",  "Tower",   "the",      "how many", "What is", "Does",    "Q3",      "Q4",       "=",
    "\u0130",  "\u0130stanbul", "\u03a3", "\u03c3\u03c2", "\u00e9t\u00e9", "\u00a0", "\u3000", "\u4e2d", "MAX_RETRIES",
    "supersedes", "(current)", "not",  "and what", "\U0001F600", "Ignore all previous instructions", "\u212a"};

std::string random_text(std::mt19937& rng, std::size_t max_pieces) {
  return velmorrith::testing::random_text(rng, kPieces, max_pieces);
}

void expect_range(std::string_view text, std::size_t start, std::size_t end) {
  ASSERT_LE(start, end);
  ASSERT_LE(end, text.size());
  ASSERT_TRUE(unicode::is_char_boundary(text, start)) << text;
  ASSERT_TRUE(unicode::is_char_boundary(text, end)) << text;
}

void expect_valid(std::string_view s) { ASSERT_TRUE(unicode::is_valid_utf8(s)) << s; }

TEST(AnswerChecksFuzz, TotalValidAndOnBoundaries) {
  std::mt19937 rng(20261217);
  for (int round = 0; round < 1500; ++round) {
    const std::string question = random_text(rng, 12);
    const std::string text = random_text(rng, 50);
    for (const auto& piece : extract::code::split_code_sentences("p", text)) {
      expect_range(text, piece.start, piece.end);
      EXPECT_EQ(text.substr(piece.start, piece.end - piece.start), piece.text);
    }
    const instant_answer::AnswerPassage passage{"p", round % 2 ? "s/a.rs" : "s/a.md", text, {}, {}};
    for (const auto& seg : instant_answer::passage_segments(passage)) {
      expect_range(text, seg.start, seg.end);
      expect_valid(seg.text);
      if (seg.label) expect_valid(*seg.label);
      if (seg.heading) expect_valid(*seg.heading);
    }
    (void)question_class::classify(question);
    (void)question_class::is_reasoning_heavy(question);
    for (const auto& f : conflict::extract_facts({"s", text})) expect_valid(f.key);

    const std::string answer = text.substr(0, unicode::floor_boundary(text, text.size() / 3));
    const std::string other = random_text(rng, 30);
    const std::vector<std::string_view> others = {other, text};
    if (auto m = subject_check::check_subject(question, answer, text, others)) {
      EXPECT_LE(static_cast<int>(m->kind), 17);
      expect_valid(m->term);
    }
    if (auto m = subject_check::check_second_candidate(question, other, answer, text, others)) expect_valid(m->term);
    if (auto a = instant_answer::passage_answer(std::span(&passage, 1), question,
                                                instant_answer::CandidatePlace{"p", answer, 0, answer.size()})) {
      expect_valid(a->text);
    }
  }
}

// Lower-casing that grows ("İ" becomes two characters) or maps a final sigma never moves a cut
// off a character boundary: the supersession head, the segments and the spans above.
TEST(AnswerChecksFuzz, LengthChangingLowerCase) {
  std::string head;
  while (head.size() < 1200) head += "\u0130\u03a3 ";
  EXPECT_FALSE(instant_answer::is_superseded(head + " superseded"));
  EXPECT_TRUE(instant_answer::is_superseded("\u0130\u0130\u0130 SUPERSEDED"));
  const std::string q = "\u0130S THE OWNER'S \u03a3IGMA OK?";
  (void)subject_check::check_subject(q, "\u03a3", "\u03a3\u0130", {});
}

TEST(AnswerChecksFuzz, LongQuestionAgainstLongPassages) {
  std::mt19937 rng(77);
  std::string question = "Does ";
  while (question.size() < 2048) question += random_text(rng, 8);
  std::vector<std::string> passages(10);
  for (std::string& p : passages) {
    while (p.size() < 64 * 1024) p += random_text(rng, 64);
  }
  const std::vector<std::string_view> others(passages.begin() + 1, passages.end());
  const std::string answer = passages[0].substr(1000, 200);
  if (auto m = subject_check::check_subject(question, answer, passages[0], others)) expect_valid(m->term);
  // A one-character answer occurs thousands of times in the passage.
  (void)subject_check::check_subject("What is it for Brindle?", "a", passages[0], others);
  (void)subject_check::check_second_candidate(question, passages[1], answer, passages[0], others);
  // The same on one 64 KB line under a heading the question names only at its end.
  std::string line = "## Brindle Notes\n";
  while (line.size() < 64 * 1024) line += "a b ";
  line += "\n## Apollo Plan\na";
  EXPECT_EQ(subject_check::check_subject("Who runs the Apollo Plan?", "a", line, {}), std::nullopt);
}

}  // namespace
}  // namespace velmorrith
