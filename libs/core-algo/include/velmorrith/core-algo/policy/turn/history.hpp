#pragma once
// The question history of one live transcript session: the questions admitted so far, the
// utterances the dispatch handled, and the questions of the latest multi-question utterance;
// and the two decisions made against it, the trigger decision (evaluate) and the clarification
// check (check_clarification).
//
// Thread safety: every member may be called from any thread. The three parts sit behind their
// own locks, each held only for a short section. Where two are held together the asked lock
// comes before the split lock; the turn lock is never held with another. A poisoned lock is a
// broken invariant: the call prints the lock's error and aborts. Nothing here reads a clock,
// draws random numbers or runs a model: instants, ids, embeddings and the pair score come in.

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "velmorrith/core-algo/extract/text.hpp"
#include "velmorrith/core-algo/policy/turn/records.hpp"
#include "velmorrith/support/mutex.hpp"

namespace velmorrith::repeat_contrast {
struct Analysis;
}

namespace velmorrith::turn_policy {

// Scores (earlier question text, question text) for asking the same thing, 0..1; nothing when
// the pair model is not available.
using PairScore = std::function<std::optional<double>(std::string_view, std::string_view)>;
// A fresh correlation id.
using NewId = std::function<std::string()>;

// Where a recorded question stands: the thread it continues (none: it opens none), and whether it
// is a merged or completed question (AskedQuestion::merged).
struct RecordedQuestion {
  std::optional<std::string> thread_id = std::nullopt;
  bool merged = false;
};

class QuestionHistory {
 public:
  static constexpr std::size_t kMaxQuestions = 256;
  static constexpr std::size_t kMaxTurns = 128;

  using Asked = std::deque<AskedQuestion>;
  using Turns = std::deque<TurnRecord>;

  struct Membership {
    bool member = false;
    std::uint64_t group = 0;  // meaningful only when member
  };
  struct Match {
    double similarity = 0.0;
    std::optional<std::string> id;
  };
  struct Candidate {
    double similarity = 0.0;
    const AskedQuestion* entry = nullptr;
    std::size_t index = 0;  // position of the entry in the asked questions
  };

  // Private to the implementation: what the decisions keep of each asked question, and what
  // a decision reads of the asked questions.
  struct Reading;
  struct Snapshot;

  QuestionHistory();
  ~QuestionHistory();
  QuestionHistory(const QuestionHistory&) = delete;
  QuestionHistory& operator=(const QuestionHistory&) = delete;

  // The questions of one utterance, before the first is dispatched.
  void note_utterance(std::span<const std::string> parts);
  // Whether `text` is byte for byte one of the current split parts, and the group number.
  Membership split_group_of(std::string_view text);
  void record_question(AudioSource source, std::vector<float> embedding, std::string text, std::string id,
                       Instant asked_at, RecordedQuestion as = {});
  // Every dispatched utterance, question or not, after its decision.
  void record_turn(std::string_view text, std::string turn_id, AudioSource source);

  // Cosine similarity (32-bit sums in index order over the shorter length, full norms; 0 when a
  // norm is 0), widened to 64 bits.
  static double similarity(std::span<const float> a, std::span<const float> b);
  // The most similar asked question (contrasted entries count 0; the first wins ties).
  static Match best_match(const Asked& asked, std::string_view text, std::span<const float> embedding);
  // Every asked question with similarity above 0, in history order.
  static std::vector<Candidate> relation_candidates(const Asked& asked, std::span<const float> embedding,
                                                    std::string_view text);
  // Highest similarity first by IEEE 754 totalOrder, history order kept among equals.
  static void similarity_order(std::vector<Candidate>& candidates);
  static bool similarity_before(const Candidate& a, const Candidate& b) {
    return text::ieee_total_order_less(b.similarity, a.similarity);
  }
  // The turns recorded since the question `id` (its own turn left out), in log order.
  static std::vector<const TurnRecord*> turns_since_newest(const Turns& turns, std::string_view id);

  bool why_links_other_turn(std::string_view text, AudioSource source);
  bool demonstrative_links_other_turn(std::string_view text, AudioSource source);
  // After the newest moving-on turn since the newest question: the newest turn of the other source.
  std::optional<std::string> turn_after_moving_on(AudioSource source);

  // The trigger decision for a likely question: always Suppressed or Triggered.
  TriggerDecision evaluate(AudioSource source, bool live_shape, MicQuestions mic_questions, std::string_view text,
                           std::vector<float> embedding, const std::optional<std::vector<float>>& cue_embedding,
                           Instant now, const PairScore& pair_score, const NewId& new_id);

  // A clarification, correction or restatement of the same speaker's newest question; nothing
  // when the utterance is none of these. A backchannel, greeting or goodbye is never one, a
  // merged question is restated but never merged into again, and an utterance the lexical check
  // reads as a statement is not merged as a clarification.
  std::optional<TriggerDecision> check_clarification(AudioSource source, bool live_shape, MicQuestions mic_questions,
                                                     std::string_view text, Instant now, const NewId& new_id);

  // Copies for inspection.
  std::vector<AskedQuestion> asked_questions();
  std::vector<TurnRecord> turn_log();
  SplitGroup split_group();

 private:
  bool links_other_turn(std::string_view text, AudioSource source, bool (*test)(std::string_view, std::string_view));
  std::optional<std::string> newest_id();

  // The steps of evaluate.
  Snapshot snapshot(std::string_view text, const std::optional<std::string>& remainder, std::span<const float> embedding,
                    const std::optional<std::vector<float>>& cue_embedding, Instant now);
  // The text, or all the parts of the split utterance it is one of.
  std::string utterance_context(std::string_view text);
  struct LinkAge {
    bool mic_link = false;  // a microphone question repeating a recent loopback one
    bool stale = false;     // a live repeat of an old question, asked again
  };
  LinkAge link_age(std::string_view link, AudioSource source, bool live_shape, Instant now);
  // Whether a turn since the newest question moved on to another one.
  bool moving_on_since_newest();
  // The relation of a triggered question to the earlier ones.
  void relate(Triggered& t, std::string_view text, AudioSource source, const std::optional<std::string>& link,
              const Snapshot& snap, bool moving_on);

  support::PoisonableMutex<Asked> asked_{"question history: asked questions"};
  // What the decisions read of each asked question, made when first needed; one slot per entry
  // of asked_, touched only while asked_ is held.
  std::deque<std::unique_ptr<Reading>> analyses_;
  support::PoisonableMutex<Turns> turns_{"question history: turn log"};
  support::PoisonableMutex<SplitGroup> split_{"question history: split group"};
};

}  // namespace velmorrith::turn_policy
