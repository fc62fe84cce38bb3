// The evaluation harness kept working: its metrics on worked examples, the generator's
// repository shapes, and one small run end to end (indexer, hybrid search, instant answer
// under the lexical scorer) with its two controls.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cmath>
#include <fstream>
#include <set>

#include "answer_eval.hpp"
#include "velmorrith/platform/ai_engine.hpp"
#include "velmorrith/platform/onnx_runtime.hpp"

namespace velmorrith::answer_eval {
namespace {

namespace fs = std::filesystem;

// Checks the metric functions against values worked out by hand, including inputs for which a
// metric has no value.
TEST(AnswerEval, MetricsOnWorkedExamples) {
  const std::vector<double> p = {0.9, 0.2, 0.6, 0.6};
  const std::vector<bool> y = {true, false, false, true};
  // (0.01 + 0.04 + 0.36 + 0.16) / 4
  EXPECT_NEAR(brier_score(p, y), 0.1425, 1e-12);
  // With no samples there is nothing to average, and the result must be NaN rather than a
  // perfect-looking 0.
  EXPECT_TRUE(std::isnan(brier_score({}, {})));

  struct Case {
    std::vector<double> scores;
    std::vector<bool> positive;
    double want;
  };
  // The expected value is the share of positive and negative pairs in which the positive scores
  // higher, a tie counting one half. In the first case 0.35 beats 0.1 but not 0.4, and 0.8 beats
  // both, which makes 3 of 4. In the last, one tie and one win give 1.5 of 2.
  const Case cases[] = {
      {{0.1, 0.4, 0.35, 0.8}, {false, false, true, true}, 0.75},  // the textbook example
      {{1, 1, 0, 0}, {true, true, false, false}, 1.0},
      {{0, 0, 1, 1}, {true, true, false, false}, 0.0},
      {{1, 1, 1, 1}, {true, false, true, false}, 0.5},  // all tied: one half
      {{1, 0, 1, 0}, {true, true, false, false}, 0.5},
      {{1, 1, 0}, {true, false, false}, 0.75},  // one tie of a positive and a negative at the top
  };
  for (const auto& c : cases) EXPECT_DOUBLE_EQ(auroc(c.scores, c.positive), c.want);
  // Without a negative there is no pair to compare, so the result is NaN.
  EXPECT_TRUE(std::isnan(auroc(std::vector<double>{0.3, 0.4}, std::vector<bool>{true, true})));

  const auto bins = reliability_bins(std::vector<double>{0.0, 0.05, 0.1, 0.95, 1.0, 1.2},
                                     std::vector<bool>{false, true, true, true, false, true}, 10);
  // A fatal check, because the lines below index up to bins[9].
  ASSERT_EQ(bins.size(), 10u);
  EXPECT_EQ(bins[0].count, 2u);  // 0.0 and 0.05
  EXPECT_DOUBLE_EQ(bins[0].observed_rate, 0.5);
  EXPECT_EQ(bins[1].count, 1u);  // 0.1 opens the second bin
  EXPECT_EQ(bins[9].count, 3u);  // 0.95, 1.0 and a clamped 1.2
  // The clamp affects only the choice of bin: the mean still uses the raw 1.2 and comes to 1.05.
  EXPECT_NEAR(bins[9].mean_probability, (0.95 + 1.0 + 1.2) / 3, 1e-12);

  // The lower bound belongs to the better band: 0.7 is still band 0 and 0.4 still band 1.
  EXPECT_EQ(match_band(0.7), 0);
  EXPECT_EQ(match_band(0.6999), 1);
  EXPECT_EQ(match_band(0.4), 1);
  EXPECT_EQ(match_band(0.3999), 2);
}

TEST(AnswerEval, LexicalScorerIsCoverage) {
  EXPECT_LT(lexical_score("Who owns the Harbor service?", "Nothing here."), 0.01);
  EXPECT_DOUBLE_EQ(lexical_score("the of?", "The Harbor service."), 0.0);  // no content words
  const double full = lexical_score("Who owns the Harbor service?", "The Falcon team owns the Harbor service.");
  // Shares "Harbor" with the question but neither "owns" nor "service", so the score must fall
  // strictly between nothing and full coverage.
  const double half = lexical_score("Who owns the Harbor service?", "The Harbor office.");
  EXPECT_GT(full, 0.99);
  EXPECT_LT(half, 0.66);
  EXPECT_GT(half, 0.0);
  LexicalScorer s;
  const std::vector<std::string_view> texts = {"The Harbor service.", "Nothing."};
  auto a = s.rerank("Harbor service?", texts);
  auto b = s.answer_check("Harbor service?", texts);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(*a, *b);  // the same in both roles
  EXPECT_EQ(a->size(), 2u);
}

// Checks the promises the evaluation relies on: equal options give equal questions, ids are
// unique, and each gold marker and key really occurs in its gold file.
TEST(AnswerEval, GeneratorShapes) {
  const Repository repo = generate({.seed = 11, .topics = 2, .wordings = 3});
  const Repository again = generate({.seed = 11, .topics = 2, .wordings = 3});
  ASSERT_EQ(repo.questions.size(), again.questions.size());
  for (std::size_t i = 0; i < repo.questions.size(); ++i) EXPECT_EQ(repo.questions[i].text, again.questions[i].text);

  std::set<Kind> kinds;
  std::set<std::string> ids;
  std::size_t left_out = 0, current = 0;
  for (const auto& q : repo.questions) {
    kinds.insert(q.kind);
    EXPECT_TRUE(ids.insert(q.id).second) << q.id;
    // Left-out questions have no gold file, so they must skip the lookup below, which would fail
    // for them.
    if (q.control == Control::LeftOut) {
      ++left_out;
      EXPECT_TRUE(q.gold_path.empty());
      continue;
    }
    current += q.control == Control::Current ? 1 : 0;
    const RepoFile* gold = nullptr;
    for (const auto& f : repo.files) gold = f.path == q.gold_path ? &f : gold;
    // Fatal, since the next lines read through the pointer.
    ASSERT_NE(gold, nullptr) << q.id;
    EXPECT_NE(gold->text.find(q.gold_marker), std::string::npos) << q.id;
    ASSERT_FALSE(q.key_tokens.empty());
    for (const auto& k : q.key_tokens) EXPECT_NE(gold->text.find(k), std::string::npos) << q.id << " " << k;
  }
  EXPECT_EQ(kinds.size(), 6u);
  // One per topic: the left-out fact has a single text, so three wordings do not multiply it.
  EXPECT_EQ(left_out, 2u);
  EXPECT_GT(current, 0u);

  bool long_table = false, list = false, code = false, stale = false;
  for (const auto& f : repo.files) {
    std::size_t rows = 0;
    // Counts lines that start with a bar. The office table has a header, a rule and 14 rows, which
    // makes 16 and passes the limit below.
    for (std::size_t at = f.text.find("\n|"); at != std::string::npos; at = f.text.find("\n|", at + 1)) ++rows;
    long_table = long_table || rows > 14;  // header, rule and more than 12 rows
    list = list || f.text.find("\n- ") != std::string::npos;
    code = code || f.path.ends_with(".py");
    stale = stale || f.text.find("(outdated)") != std::string::npos;
  }
  EXPECT_TRUE(long_table && list && code && stale);

  const auto d = distractor_texts(repo.questions.front(), 50, 3);
  EXPECT_EQ(d.size(), 50u);
  EXPECT_EQ(std::set<std::string>(d.begin(), d.end()).size(), 50u);
}

// Gives each test a loaded ONNX runtime and its own scratch folder. The runtime is committed here,
// before the test body loads an embedder.
class AnswerEvalRun : public ::testing::Test {
 protected:
  void SetUp() override {
    auto runtime = platform::ort::Runtime::load(VELMORRITH_ORT_LIBRARY_PATH);
    ASSERT_TRUE(runtime.has_value()) << runtime.error().message;
    ai_engine::commit(*runtime);
    fs::create_directories(VELMORRITH_TEST_TMP);
    // mkdtemp replaces the X characters in place, so the template has to be a writable string, and
    // the real folder name is known only after the call.
    std::string t = (fs::path(VELMORRITH_TEST_TMP) / "answer-eval-XXXXXX").string();
    ASSERT_NE(::mkdtemp(t.data()), nullptr);
    dir_ = t;
  }
  void TearDown() override {
    std::error_code ec;
    // GoogleTest runs this even after a failed SetUp. The error_code overload does not throw, so a
    // cleanup problem cannot fail the test.
    fs::remove_all(dir_, ec);
  }
  fs::path dir_;
};

// One topic with one wording gives 7 files and 19 questions, of which one is left out and two
// expect the current policy to win.
TEST_F(AnswerEvalRun, SmallRunEndToEnd) {
  const Repository repo = generate({.seed = 5, .topics = 1, .wordings = 1});
  // The temporary stream closes at the end of this statement, so the file is complete before the
  // embedder reads it.
  std::ofstream(dir_ / "vocab.txt") << vocabulary_for(repo, 256);
  auto embedder = embedding::Embedder::load(fs::path(VELMORRITH_TEST_MODEL_DIR) / "embedder.onnx", dir_ / "vocab.txt");
  ASSERT_TRUE(embedder.has_value()) << embedder.error().text();
  auto corpus = index_repository(repo, dir_, *embedder);
  ASSERT_TRUE(corpus.has_value()) << corpus.error();
  EXPECT_GE(corpus->chunks, repo.files.size());
  ASSERT_TRUE(add_distractors(*corpus, repo, 20, 1).has_value());

  LexicalScorer scorer;
  auto report = evaluate(*corpus, repo, scorer);
  ASSERT_TRUE(report.has_value()) << report.error();
  EXPECT_EQ(report->results.size(), repo.questions.size());
  EXPECT_EQ(report->graded + report->left_out, repo.questions.size());
  EXPECT_EQ(report->errors, 0u);
  for (const auto& r : report->results) {
    EXPECT_LE(r.passage_probabilities.size(), 6u);
    // A NaN fails this check too, as both comparisons are then false.
    for (double p : r.passage_probabilities) EXPECT_TRUE(p >= 0.0 && p <= 1.0) << r.question->id;
  }
  // Retrieval and answers are the instant answer's own figures; the run must at least find and
  // answer most of what the small repository asks.
  EXPECT_GT(report->gold_retrieved, report->graded / 2) << format_report(*report, "small run");
  // With 18 graded questions, integer division asks for at least 10 gold passages found above and
  // at least 7 correct answers here.
  EXPECT_GT(report->correct, report->graded / 3) << format_report(*report, "small run");
  EXPECT_GE(report->sufficiency_brier, 0.0);
  EXPECT_LE(report->sufficiency_brier, 1.0);
  // The two controls: a question without its section asks for refinement, and the current
  // copy of the policy answers over the old one.
  EXPECT_GT(report->left_out, 0u);
  EXPECT_EQ(report->left_out_refined, report->left_out);
  // Without this check the equality below would also hold for zero out of zero.
  EXPECT_GT(report->current, 0u) << format_report(*report, "small run");
  EXPECT_EQ(report->current_won, report->current) << format_report(*report, "small run");
  const std::string text = format_report(*report, "small run");
  EXPECT_NE(text.find("accuracy@1"), std::string::npos);
  EXPECT_NE(text.find("AUROC"), std::string::npos);
}

}  // namespace
}  // namespace velmorrith::answer_eval
