#pragma once
// Grading a practice answer against the user's own material, and the questions made from the
// indexed notes. practice_feedback finds the reference (a heading's section body, or the
// practice answer step over a local search), picks its key points, embeds them with the answer
// and note sentences and scores coverage; the attempt goes into "practice_attempts".
//
// Given the program, grading never waits for the embedder's download: the search runs on the
// keyword side while it is not on this computer, and grading that needs it answers at once
// with the download's state in plain words (and records no attempt). So does a search that the
// keyword side alone finds nothing for meanwhile: that is no sign the notes hold no answer.
//
// Locks: the local index lock only while a heading's file rows are read (and inside the
// search, which takes and releases it itself), the embedder slot once per batch, the private
// sessions lock only around the insert or the statistics. Never two of them at once.
//
// Thread safety: every function may be called from any thread.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "practice/practice.hpp"
#include "velmorrith/core-algo/policy/turn/heard_match.hpp"
#include "velmorrith/local-retrieval/search_hit.hpp"
#include "velmorrith/support/clock.hpp"
#include "wire/wire_practice.hpp"

namespace velmorrith::desktop::retrieval {
struct LocalHit;
struct RetrievalState;
}  // namespace velmorrith::desktop::retrieval

namespace velmorrith::platform::shell {
class App;
}  // namespace velmorrith::platform::shell

namespace velmorrith::desktop::practice {

class PrivateSessions;

using wire::PracticeSource;
using wire::PracticeFeedback;
using wire::NoteQuestionPage;

inline constexpr std::size_t kEmbedBatch = 8;            // texts per embedder call
inline constexpr std::uint32_t kHeadingRowLimit = 200;   // rows of one file on the heading road
inline constexpr std::size_t kSearchWithSource = 50;     // passages searched when a source is given
inline constexpr std::size_t kSearchWithoutSource = 6;   // passages searched otherwise
inline constexpr std::size_t kKeptPassages = 6;          // passages kept after the search
inline constexpr std::size_t kFurtherReferences = 3;     // reference texts beside the chosen passage
inline constexpr std::uint32_t kNotePageLimit = 200;     // default and largest chunk page

// The diagnostics timings of one call, whole milliseconds summed over each step's runs.
struct FeedbackTimings {
  std::uint64_t t1_ms = 0;  // reference lookup
  std::uint64_t t2_ms = 0;  // the answer step's first reranker pass
  std::uint64_t t3_ms = 0;  // its second reranker pass
  std::uint64_t t4_ms = 0;  // embedding of the grading sentences
  std::uint64_t t5_ms = 0;  // recording the attempt
  std::size_t n = 0;        // texts sent to the embedder
  std::size_t hits = 0;     // passages kept after the search (0 on the heading road)
  // t1, t4 and t5 again in whole microseconds, for measuring steps shorter than a millisecond.
  std::uint64_t t1_us = 0;
  std::uint64_t t4_us = 0;
  std::uint64_t t5_us = 0;
};

// Elapsed whole milliseconds on a clock since construction.
class Stopwatch {
 public:
  explicit Stopwatch(const support::Clock& clock) : clock_(clock), start_(clock.monotonic_now()) {}
  [[nodiscard]] std::uint64_t elapsed_ms() const {
    const auto d = clock_.monotonic_now() - start_;
    return static_cast<std::uint64_t>(std::max<std::int64_t>(
        0, std::chrono::duration_cast<std::chrono::milliseconds>(d).count()));
  }
  [[nodiscard]] std::uint64_t elapsed_us() const {
    const auto d = clock_.monotonic_now() - start_;
    return static_cast<std::uint64_t>(std::max<std::int64_t>(
        0, std::chrono::duration_cast<std::chrono::microseconds>(d).count()));
  }

 private:
  const support::Clock& clock_;
  support::Clock::MonoTime start_;
};

// The answer trimmed holds 1 to 8000 characters, else "an answer is 1 to 8000 characters".
[[nodiscard]] std::expected<void, std::string> check_answer(std::string_view answer);

// The answer that is graded: repaired by heard match against the passages and `heard` when it
// was spoken, `heard` is loaded and not empty and the answer is not judged non-English;
// otherwise the answer as given. The program passes its retrieval state's embedder vocabulary
// (never loading it).
[[nodiscard]] std::string prepare_answer(std::string_view answer, bool spoken,
                                         std::span<const std::string_view> passage_texts,
                                         const heard_match::KnownWords* heard);

// Grades the prepared answer against fixed reference texts (the first one holds the key
// points, anchored at `anchor`); no key points is the no-answer feedback. Embeds on the
// state's embedder slot: with `app`, only when the embedder is on this computer now (else the
// text of embedder_missing_text, at once); without, loading it as needed.
[[nodiscard]] std::expected<PracticeFeedback, std::string> grade_reference(
    retrieval::RetrievalState& state, FeedbackTimings& timings, std::string_view question,
    std::span<const std::string> reference_texts, std::string_view anchor, PracticeSource source,
    std::string_view answer, platform::shell::App* app = nullptr);

// What grading says when the embedder is not on this computer now: that it needs the model,
// and how far its download is (under way with its progress, begun, failed with the failure's
// text, or not available in this build).
[[nodiscard]] std::string embedder_missing_text(platform::shell::App& app);

// The search road: the practice answer step over the kept passages, then grade_reference with
// the chosen passage and up to three further distinct ones. No passages, or an answer step
// that found no sufficient local answer, is the no-answer feedback. `app` as grade_reference's.
[[nodiscard]] std::expected<PracticeFeedback, std::string> grade_answer(const std::shared_ptr<retrieval::RetrievalState>& state,
                                                                        FeedbackTimings& timings,
                                                                        std::span<const retrieval::LocalHit> kept,
                                                                        std::string_view question,
                                                                        std::string_view answer,
                                                                        platform::shell::App* app = nullptr);

// Records the attempt (coverage NULL with no_answer) under the private sessions lock and hands
// the feedback back; its time goes to t5.
[[nodiscard]] std::expected<PracticeFeedback, std::string> insert_attempt(FeedbackTimings& timings,
                                                                          PrivateSessions& sessions,
                                                                          const PracticeQuestionDto& question,
                                                                          PracticeFeedback feedback);

// "[PR-01] <label> t1=.. t2=.. t3=.. t4=.. t5=.. total_ms=.. hits=.. n=.. outcome=.." on
// standard error when diagnostics are on.
[[nodiscard]] std::string diagnostics_line(std::string_view label, const FeedbackTimings& timings,
                                           std::uint64_t total_ms, std::string_view outcome);
void print_diagnostics(std::string_view label, const FeedbackTimings& timings, std::uint64_t total_ms,
                       std::string_view outcome);

struct FeedbackRequest {
  PracticeQuestionDto question;
  std::string answer;
  std::optional<std::string> source_id;  // keeps the searched passages to this source
  bool spoken = false;
  // The program: its embedder is used only when on this computer now, never waiting for its
  // download. Null: the slot's embedder, loaded as needed.
  std::shared_ptr<platform::shell::App> app = nullptr;
};

// The whole command: checks, reference lookup, preparation, grading, recording, diagnostics.
// `timings`, when given, receives the call's timings (the bench reads them).
[[nodiscard]] std::expected<PracticeFeedback, std::string> feedback(const std::shared_ptr<retrieval::RetrievalState>& state,
                                                                    PrivateSessions& sessions,
                                                                    const FeedbackRequest& request,
                                                                    FeedbackTimings* timings = nullptr);

// One page of questions from the indexed notes, with their attempt statistics. `chunk_limit`
// outside 1 to 200 fails with "a page is 1 to 200" before anything is locked.
[[nodiscard]] std::expected<NoteQuestionPage, std::string> note_questions(retrieval::RetrievalState& state,
                                                                          PrivateSessions& sessions,
                                                                          const std::optional<std::string>& source_id,
                                                                          const std::optional<PracticeCursorDto>& after,
                                                                          std::optional<std::uint64_t> chunk_limit);

}  // namespace velmorrith::desktop::practice
