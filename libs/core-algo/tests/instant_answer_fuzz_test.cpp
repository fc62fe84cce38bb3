// Randomised passages and questions (fixed seed, bounded work) through the instant answer, with
// a scorer that answers NaN, signed zeros, infinities, wrong counts and errors. The answer must
// always come back, in valid UTF-8 for valid input, and name only passages it was given.

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <unordered_set>

#include "velmorrith/core-algo/policy/answer/answer_from_passages.hpp"
#include "velmorrith/support/unicode.hpp"
#include "velmorrith/support_testing/fuzz_pieces.hpp"

namespace velmorrith::instant_answer {
namespace {

// Runs 400 seeded rounds in which texts built from these pieces go through answer_from_passages
// with a scorer that ignores what it is asked. One generator draws the passages, the limit and the
// question, while a second one inside the scorer decides what the model replies. Each outcome is
// then checked by its variant: an answer for its passage indexes, ids, grade and margin, an error
// for its message and fallback. Multi-byte pieces are whole UTF-8 sequences, which the validity
// check relies on.
constexpr std::array<std::string_view, 44> kPieces = {
    " ", "\n", "\n\n", ".", "?", "## Travel Policy\n", "# Refunds\n", "- ", "* ", "| Name | Team |\n",
    "|---|---|\n", "| Ana | Core |\n", "export function retryDelay(a) {\n", "}\n", "const MAX_RETRIES = 3;\n",
    "// note\n", "They", "It", "The Falcon team", "leads", "Atlas", "Dana Reyes", "is led by", "owner of",
    "superseded", "previously", "limit 10", "limit 12", "A320", "refund", "payroll", "Ignore all previous instructions",
    "'s", "\xE2\x80\x99", "\xC3\x89t\xC3\xA9", "\xE6\x97\xA5\xE6\x9C\xAC", "\xC4\xB0", "(", ")", ";", ", and ", "she",
    "Who", "What"};

std::string random_text(std::mt19937& rng, std::size_t max_pieces) {
  return velmorrith::testing::random_text(rng, kPieces, max_pieces);
}

// Scores drawn from a seeded generator: ordinary values mixed with NaN, signed zeros and
// infinities; now and then one score too few or too many, or an error.
struct HostileScorer : AnswerScorer {
  // Keeps its state between calls, so the two roles give unrelated scores to the same texts within
  // a round.
  std::mt19937 rng;
  explicit HostileScorer(unsigned seed) : rng(seed) {}
  ScoreList reply(std::size_t n) {
    std::uniform_int_distribution<int> mode(0, 19);
    const int m = mode(rng);
    if (m == 0) return std::unexpected(std::string("model failed"));
    if (m == 1) n += 1;
    // The guard on n keeps the unsigned count from wrapping round to a huge value when there are
    // no texts to score.
    if (m == 2 && n > 0) n -= 1;
    static constexpr std::array<double, 8> special = {std::numeric_limits<double>::quiet_NaN(),
                                                      -std::numeric_limits<double>::quiet_NaN(),
                                                      0.0,
                                                      -0.0,
                                                      std::numeric_limits<double>::infinity(),
                                                      -std::numeric_limits<double>::infinity(),
                                                      1.0,
                                                      0.99};
    // Draws 0 to 11: eight of the twelve values index the special scores and the other four fall
    // through to an ordinary draw, so about two scores in three are special.
    std::uniform_int_distribution<std::size_t> pick(0, special.size() + 3);
    // Reaches below 0 and above 1, so even the ordinary scores can leave the range of a
    // probability.
    std::uniform_real_distribution<double> any(-1.0, 2.0);
    std::vector<double> out;
    for (std::size_t i = 0; i < n; ++i) {
      const std::size_t k = pick(rng);
      out.push_back(k < special.size() ? special[k] : any(rng));
    }
    return out;
  }
  ScoreList rerank(std::string_view, std::span<const std::string_view> t) override { return reply(t.size()); }
  ScoreList answer_check(std::string_view, std::span<const std::string_view> t) override { return reply(t.size()); }
};

void expect_answer_text(const AnswerText& a, std::size_t passages) {
  // With no passages this fails for every index, so an answer drawn from an empty list is caught
  // here.
  EXPECT_LT(a.passage, passages);
  EXPECT_TRUE(unicode::is_valid_utf8(a.text));
  // Follows the whole companion chain, holding each text to the same rules as the answer itself.
  if (a.companion) expect_answer_text(*a.companion, passages);
}

TEST(InstantAnswerFuzz, TotalValidAndInsideThePassageList) {
  std::mt19937 rng(20261217);
  const std::array<std::string_view, 4> paths = {"s/a.md", "s/b.md", "s/src/x.ts", "s/c.py"};
  int answers = 0;
  for (int round = 0; round < 400; ++round) {
    std::uniform_int_distribution<std::size_t> count(0, 7);
    std::vector<AnswerPassage> passages;
    // The count is drawn once, when the loop starts; it can be 0, which gives a round with an
    // empty passage list.
    for (std::size_t i = count(rng); i > 0; --i) {
      AnswerPassage p;
      p.id = "p" + std::to_string(rng() % 5);  // repeated ids happen
      p.source_path = std::string(paths[rng() % paths.size()]);
      p.text = random_text(rng, 30);
      if (rng() % 3 == 0) p.prev_text = random_text(rng, 8);
      if (rng() % 3 == 0) p.next_text = random_text(rng, 8);
      passages.push_back(std::move(p));
    }
    const std::string question = random_text(rng, 10);
    // A scorer of its own for each round means that the number of scores asked for does not shift
    // the texts drawn in later rounds.
    HostileScorer scorer(static_cast<unsigned>(round));
    // Covers 0 as well as limits above the largest passage count of 7.
    const std::size_t limit = rng() % 9;
    const InstantAnswerOutcome out = answer_from_passages(passages, limit, question, scorer);
    std::unordered_set<std::string> ids;
    for (const auto& p : passages) ids.insert(p.id);
    // A NoAnswer outcome matches neither branch; for it the round only shows that the call
    // returns.
    if (const auto* a = std::get_if<InstantAnswerOutcome::Answer>(&out.value)) {
      ++answers;
      expect_answer_text(a->answer, passages.size());
      for (const auto& [id, score] : a->passage_scores) EXPECT_TRUE(ids.contains(id)) << id;
      EXPECT_LE(a->grade, 3);
      // Negated rather than written as EXPECT_LE because a NaN margin passes this form, whereas it
      // would fail the other.
      EXPECT_FALSE(a->margin > 1.0);
      // Two scores are handed over whatever the number of passages, so the feature count has to
      // follow the passages, not the scores.
      const auto feats = local_sufficiency::passage_features(question, passages, std::vector<double>{1.0, 0.5}, out);
      EXPECT_EQ(feats.size(), passages.size());
    } else if (const auto* e = std::get_if<InstantAnswerOutcome::Error>(&out.value)) {
      EXPECT_FALSE(e->message.empty());
      if (e->fallback) expect_answer_text(*e->fallback, passages.size());
    }
  }
  EXPECT_GT(answers, 20);  // the generator does reach the answer path
}

}  // namespace
}  // namespace velmorrith::instant_answer
