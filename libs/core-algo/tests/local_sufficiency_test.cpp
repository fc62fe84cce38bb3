/*
 * Checks how a question, an answer and its search scores become a feature record, how that record
 * becomes a verdict with ordered reasons, and how a raw probability is bent by a calibration
 * curve. Most tests either build a record through one helper and read single fields, or call the
 * shape, coverage and calibration functions directly with tables of cases. The last test follows
 * the same path for passages: scores and an optional answer outcome become one record per passage,
 * and each record can be turned into a probability.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "velmorrith/core-algo/policy/answer/local_sufficiency.hpp"

namespace velmorrith::local_sufficiency {
namespace {

using R = SufficiencyReason;

// Two of the three sources equal the answer's own source, so every record built here has the same
// source share of 2/3. The list is static: it is built once and outlives each call. The scores and
// the conflict flag are what the callers vary.
SufficiencyFeatures for_answer(std::string_view question, std::string_view answer, double top, double second = 0.0,
                               bool no_conflict = true) {
  static const std::vector<std::string> sources = {"s/a.md", "s/a.md", "s/b.md"};
  return features({question, answer, sources, "s/a.md", top, second, no_conflict});
}

TEST(LocalSufficiency, ScoreFeaturesAndTheirReasons) {
  // A top score of 0.5 has even odds, so its logit is 0. The margin is relative to the top score:
  // 0.25 / 0.5 gives 0.5, where a plain difference would give 0.25.
  const SufficiencyFeatures half = for_answer("what is the port", "The port is 8080.", 0.5, 0.25);
  EXPECT_DOUBLE_EQ(half.score_logit, 0.0);
  EXPECT_DOUBLE_EQ(half.margin, 0.5);
  EXPECT_NEAR(half.source_share, 2.0 / 3.0, 1e-12);
  // A middling top score must list neither of the two score reasons.
  for (R r : verdict(half).reasons) EXPECT_TRUE(r != R::StrongTopScore && r != R::WeakTopScore);

  const SufficiencyVerdict strong = verdict(for_answer("what is the port", "The port is 8080.", 0.95));
  EXPECT_EQ(strong.reasons.front(), R::StrongTopScore);

  // A top score of 0 would divide by zero in the relative margin and has a logit of minus
  // infinity. Both must come out finite: the margin as 0 and the logit as -1.
  const SufficiencyFeatures zero = for_answer("what is the port", "8080", 0.0, 0.0);
  EXPECT_DOUBLE_EQ(zero.margin, 0.0);
  EXPECT_DOUBLE_EQ(zero.score_logit, -1.0);
  EXPECT_EQ(verdict(zero).reasons.front(), R::WeakTopScore);

  // A conflict lists reason 6 and never 5, even with the answer's source dominant.
  const SufficiencyVerdict conflict = verdict(for_answer("what is the port", "The port is 8080.", 0.9, 0.1, false));
  EXPECT_NE(std::find(conflict.reasons.begin(), conflict.reasons.end(), R::FactConflict), conflict.reasons.end());
  EXPECT_EQ(std::find(conflict.reasons.begin(), conflict.reasons.end(), R::DominantSource), conflict.reasons.end());
  // Same scores as in the conflict case and only the flag differs, so it is the flag that decides
  // between the two reasons.
  const SufficiencyVerdict agreed = verdict(for_answer("what is the port", "The port is 8080.", 0.9, 0.1, true));
  EXPECT_NE(std::find(agreed.reasons.begin(), agreed.reasons.end(), R::DominantSource), agreed.reasons.end());
}

TEST(LocalSufficiency, QuestionShapes) {
  // The first question holds both "where" and "how many", and the quantity wins although "where"
  // comes first. The third has no separate word "where", only the one inside "somewhere", and
  // still asks for a location.
  const std::pair<std::string_view, AnswerShape> cases[] = {
      {"where do I set how many retries", AnswerShape::Quantity},
      {"which function parses dates", AnswerShape::CodeSymbol},
      {"is it somewhere in the docs?", AnswerShape::Location},
      {"list the steps", AnswerShape::Steps},
      {"what is it", AnswerShape::Other},
  };
  for (const auto& [q, shape] : cases) EXPECT_EQ(question_shape(q), shape) << q;
}

TEST(LocalSufficiency, AnswerShapes) {
  struct Case {
    AnswerShape shape;
    std::string_view question, answer;
    bool met;
  };
  // A symbol the question already names does not count as an answer, so repeating parse_date fails
  // while date_utils passes. Three characters (a_b) are too few for a symbol and four (a_bc) are
  // enough. Steps need two commas, arrows, or lines led by numbers or bullets; one comma or
  // lettered lines fail. A location needs a name before the dot, so .env fails, and a quantity
  // needs a digit, so "three" fails.
  const Case cases[] = {
      {AnswerShape::CodeSymbol, "which function calls parse_date", "parse_date does it", false},
      {AnswerShape::CodeSymbol, "which function calls parse_date", "use parseIsoDate", true},
      {AnswerShape::CodeSymbol, "which function calls parse_date", "see date_utils", true},
      {AnswerShape::CodeSymbol, "which function", "a_b", false},
      {AnswerShape::CodeSymbol, "which function", "a_bc", true},
      {AnswerShape::Steps, "", "install, configure, run", true},
      {AnswerShape::Steps, "", "install, then run", false},
      {AnswerShape::Steps, "", "a -> b -> c", true},
      {AnswerShape::Steps, "", "1. install\n2. run", true},
      {AnswerShape::Steps, "", "- install\n* run", true},
      {AnswerShape::Steps, "", "a. install\nb. run", false},
      {AnswerShape::Location, "", "see (config.yaml)", true},
      {AnswerShape::Location, "", "see .env", false},
      {AnswerShape::Location, "", "in src/main", true},
      {AnswerShape::Location, "", "the file archive.backup1", false},  // six characters after the dot
      {AnswerShape::Quantity, "", "three", false},
      {AnswerShape::Quantity, "", "3 of them", true},
      {AnswerShape::Other, "", "", true},
  };
  for (const Case& c : cases) EXPECT_EQ(answer_has_shape(c.shape, c.question, c.answer), c.met) << c.answer;
}

TEST(LocalSufficiency, TermCoverage) {
  // No word of this question counts as a term, so coverage is full instead of 0 / 0.
  EXPECT_DOUBLE_EQ(term_coverage("what is it", "anything"), 1.0);
  EXPECT_DOUBLE_EQ(term_coverage("deploy config", "the deployment configuration"), 1.0);
  // The repeated "deploy" counts once: of deploy, config and staging only the first is covered,
  // which gives 1/3 and not 2/4.
  EXPECT_DOUBLE_EQ(term_coverage("deploy config deploy staging", "deployment only"), 1.0 / 3.0);
  // The result is four characters in five bytes; the two-byte ï stays whole.
  EXPECT_EQ(term_prefix("naïveté"), "naïv");
  EXPECT_EQ(term_prefix("ab"), "ab");
}

TEST(LocalSufficiency, FeaturesOfTheQuestion) {
  // The only negation in the pair is "doesn't" in the question; the answer has none.
  const SufficiencyFeatures f = for_answer("Why doesn't our build work?", "It fails on step two.", 0.7);
  EXPECT_DOUBLE_EQ(f.negated, 1.0);
  EXPECT_DOUBLE_EQ(f.own_codebase, 1.0);
  EXPECT_DOUBLE_EQ(f.lookup_class, 0.0);
  EXPECT_DOUBLE_EQ(f.sentence_like, 1.0);
  // The answer names something the question lacks while covering only part of it.
  const SufficiencyFeatures partial = for_answer("who owns billing and payroll", "Ana Ruiz owns billing.", 0.7);
  EXPECT_DOUBLE_EQ(partial.partial_answer, 1.0);
  // The same answer now covers the whole question, so naming Ana Ruiz alone does not make it
  // partial.
  EXPECT_DOUBLE_EQ(for_answer("who owns billing", "Ana Ruiz owns billing.", 0.7).partial_answer, 0.0);
}

TEST(LocalSufficiency, CalibrationCurves) {
  const SufficiencyModel& m = answer_model();
  EXPECT_NEAR(calibrate(0.5, m.calibration_x, m.calibration_y), 0.3592, 1e-4);
  // At a knot the curve must give exactly that knot's y, with no drift from the interpolation on
  // either side.
  for (std::size_t i = 0; i < m.calibration_x.size(); ++i) {
    EXPECT_DOUBLE_EQ(calibrate(m.calibration_x[i], m.calibration_x, m.calibration_y), m.calibration_y[i]) << i;
  }
  EXPECT_DOUBLE_EQ(calibrate(0.01, m.calibration_x, m.calibration_y), 0.0);
  EXPECT_DOUBLE_EQ(calibrate(0.99, m.calibration_x, m.calibration_y), 1.0);
  // NaN compares false with every knot, so a search among them cannot place it; it has to end at
  // 0, the low end, not at a high probability.
  EXPECT_DOUBLE_EQ(calibrate(std::numeric_limits<double>::quiet_NaN(), m.calibration_x, m.calibration_y), 0.0);
  // Without knots the input passes through unchanged.
  EXPECT_DOUBLE_EQ(calibrate(0.3, {}, {}), 0.3);
  // Equal x values take the later y.
  const double xs[] = {0.0, 0.5, 0.5, 1.0}, ys[] = {0.0, 0.2, 0.8, 1.0};
  EXPECT_DOUBLE_EQ(calibrate(0.5, xs, ys), 0.8);
  // Halfway between 0.0 and 0.5 the line runs to the first y at 0.5, so the result is 0.2 / 2 =
  // 0.1; the later y of 0.8 only counts from 0.5 on.
  EXPECT_DOUBLE_EQ(calibrate(0.25, xs, ys), 0.1);
  // The passage curve at its knots: a feature record whose logistic lands on each listed x.
  const double passage_knots[][2] = {{0.036127149175, 0.0},          {0.114710312519, 0.063432835821},
                                     {0.320434283989, 0.25},         {0.52161476835, 0.658333333333},
                                     {0.788706841977, 0.971774193548}, {0.818021416153, 1.0}};
  for (const auto& [x, y] : passage_knots) {
    PassageRelevanceFeatures k;
    // Solves the logistic backwards: the log odds of x, plus the intercept, divided by the weight
    // of this one feature, with the others left at their defaults. The last knot needs a value of
    // about 6.91, which no real reciprocal rank reaches, so the input must not be clamped to 1.
    k.reciprocal_rank = (std::log(x / (1.0 - x)) + 3.435242311365) / 0.714210316881;
    EXPECT_NEAR(passage_probability(k), y, 1e-9) << x;
  }
  // The passage curve maps 0.5 to about 0.6278.
  PassageRelevanceFeatures f;
  f.reciprocal_rank = 3.435242311365 / 0.714210316881;  // z = 0, so the logistic gives 0.5
  EXPECT_NEAR(passage_probability(f), 0.6278, 1e-4);
}

TEST(LocalSufficiency, PassageFeatures) {
  const std::vector<instant_answer::AnswerPassage> passages = {
      {"c0", "s/a.md", "The deploy port is 8080.", {}, {}},
      {"c1", "s/b.md", "Staging deploys nightly.", {}, {}},
      {"c2", "s/c.md", "Nothing here.", {}, {}},
  };
  // The third passage has no score of its own and must get a ratio of 0 instead of a read past the
  // end.
  const double scores[] = {0.8, 0.4};  // fewer scores than passages
  // Candidates are matched to passages by id, not by position: c1 is listed first here but is the
  // second passage. The two indexes name the answer's passage and its companion.
  AnswerOutcomeView outcome{{{"c1", 1.7}, {"c0", 0.6}}, 0, 1, 0.42};
  const auto f = passage_features("what deploy port", passages, scores, outcome);
  ASSERT_EQ(f.size(), 3u);
  EXPECT_DOUBLE_EQ(f[0].reciprocal_rank, 1.0);
  EXPECT_DOUBLE_EQ(f[2].reciprocal_rank, 1.0 / 3.0);
  EXPECT_DOUBLE_EQ(f[1].score_ratio, 0.5);
  EXPECT_DOUBLE_EQ(f[2].score_ratio, 0.0);
  EXPECT_DOUBLE_EQ(f[1].candidate_score, 1.0);  // clamped
  EXPECT_DOUBLE_EQ(f[0].candidate_score, 0.6);
  EXPECT_DOUBLE_EQ(f[2].has_candidate, 0.0);
  // The companion's passage counts as an answer passage.
  EXPECT_DOUBLE_EQ(f[1].is_answer_passage, 1.0);
  EXPECT_DOUBLE_EQ(f[1].answer_sufficiency, 0.42);
  // The third passage is neither the answer's nor the companion's, so the 0.42 is not passed on to
  // it.
  EXPECT_DOUBLE_EQ(f[2].answer_sufficiency, 0.0);
  EXPECT_DOUBLE_EQ(f[0].term_overlap, 1.0);
  const auto none = passage_features("what deploy port", passages, scores, std::nullopt);
  // Without an outcome the features that depend on it fall to 0, and the call still works.
  EXPECT_DOUBLE_EQ(none[0].is_answer_passage + none[0].has_candidate + none[0].candidate_score, 0.0);
  EXPECT_GT(passage_probability(f[0]), passage_probability(f[2]));
}

}  // namespace
}  // namespace velmorrith::local_sufficiency
