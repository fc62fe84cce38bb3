#pragma once
// The two scores the instant answer ranks candidate texts by: a rerank role that scores every
// text against the question and an answer-check role that scores the best few again. Each role
// returns one 64-bit score per text, in the texts' order, or an error text.
//
// The live, best-passage and practice callers bind the roles to the on-device models through
// their retrieval state (`RoleScorer`); a question in another language may be scored by one
// multilingual model in both roles (`MultilingualScorer`). The practice grader times every role
// call into its own totals (`TimedScorer`). A scorer is used by one answer run at a time; the
// scorers here keep no state apart from the practice totals they are handed.

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "velmorrith/support/clock.hpp"

namespace velmorrith::instant_answer {

using ScoreList = std::expected<std::vector<double>, std::string>;
using TextScoring = std::function<ScoreList(std::string_view question, std::span<const std::string_view> texts)>;

class AnswerScorer {
 public:
  virtual ~AnswerScorer() = default;
  virtual ScoreList rerank(std::string_view question, std::span<const std::string_view> texts) = 0;
  virtual ScoreList answer_check(std::string_view question, std::span<const std::string_view> texts) = 0;
  // Whether one caller-supplied multilingual model serves both roles.
  virtual bool multilingual() const { return false; }
};

// The two roles as callables (the on-device reranker and answer-check model of a caller).
class RoleScorer final : public AnswerScorer {
 public:
  RoleScorer(TextScoring rerank, TextScoring answer_check)
      : rerank_(std::move(rerank)), check_(std::move(answer_check)) {}
  ScoreList rerank(std::string_view question, std::span<const std::string_view> texts) override {
    return rerank_(question, texts);
  }
  ScoreList answer_check(std::string_view question, std::span<const std::string_view> texts) override {
    return check_(question, texts);
  }

 private:
  TextScoring rerank_;
  TextScoring check_;
};

// One shared scoring model; the caller keeps it alive as long as it likes. Both roles call the
// same operation, so a blended score is the mean of two runs of that model.
class MultilingualModel {
 public:
  virtual ~MultilingualModel() = default;
  virtual ScoreList score(std::string_view question, std::span<const std::string_view> texts) = 0;
};

class MultilingualScorer final : public AnswerScorer {
 public:
  explicit MultilingualScorer(std::shared_ptr<MultilingualModel> model) : model_(std::move(model)) {}
  ScoreList rerank(std::string_view question, std::span<const std::string_view> texts) override {
    return model_->score(question, texts);
  }
  ScoreList answer_check(std::string_view question, std::span<const std::string_view> texts) override {
    return model_->score(question, texts);
  }
  bool multilingual() const override { return true; }

 private:
  std::shared_ptr<MultilingualModel> model_;
};

// Running totals of the practice grader, in milliseconds. Owned by the one grading run that
// hands them to its scorer, so nothing guards them.
struct ScoringTime {
  unsigned __int128 rerank_ms = 0;
  unsigned __int128 answer_check_ms = 0;
};

// Whole milliseconds of a period: seconds times 1000 plus the nanoseconds' whole milliseconds.
// A negative period (a clock that stepped back) counts as none.
std::uint64_t whole_milliseconds(support::Clock::Duration elapsed);

// Times each role call of `inner` on the monotonic clock and adds it to the matching total,
// whether the call succeeded or not. `inner`, `clock` and `totals` outlive the scorer.
class TimedScorer final : public AnswerScorer {
 public:
  TimedScorer(AnswerScorer& inner, const support::Clock& clock, ScoringTime& totals)
      : inner_(inner), clock_(clock), totals_(totals) {}
  ScoreList rerank(std::string_view question, std::span<const std::string_view> texts) override;
  ScoreList answer_check(std::string_view question, std::span<const std::string_view> texts) override;
  bool multilingual() const override { return inner_.multilingual(); }

 private:
  AnswerScorer& inner_;
  const support::Clock& clock_;
  ScoringTime& totals_;
};

// Rerank every text, answer-check the best four (answer_check::top_candidates) and blend.
// A role's error text comes back unchanged; a rerank count that differs from the texts' comes
// back as the rerank scores themselves, without an answer check.
ScoreList score_candidates(std::string_view question, std::span<const std::string_view> texts, AnswerScorer& scorer);

// Which of the two models gave the scores of a run.
enum class ScoredBy : std::uint8_t {
  Both,          // the reranker and the answer check, blended
  RerankerOnly,  // the answer check could not run: half the reranker's score, its half missing
  Nothing,       // the reranker could not run: no model scored, so none vouches for an answer
};

// The scores a run can still have when a model is missing (not in this build, not downloaded,
// failed to load, shed, or broke its contract).
struct AvailableScores {
  std::vector<double> scores;  // empty with ScoredBy::Nothing
  ScoredBy by = ScoredBy::Both;
  std::optional<std::string> gap;  // the failing role's text, when one failed
};

// score_candidates that falls back instead of failing: an answer-check error (or a check count
// that does not fit) leaves every candidate unchecked (half its rerank score, as the blend gives
// a candidate outside the best four); a rerank error leaves no scores. A
// rerank count that differs from the texts' comes back as it is, for the caller to report.
AvailableScores score_available(std::string_view question, std::span<const std::string_view> texts,
                                AnswerScorer& scorer);

}  // namespace velmorrith::instant_answer
