#pragma once
// FailoverTranscriptionProvider: an ordered list of tiers (cloud providers first, optionally the
// on-device recognizer last) run as one session. It starts the first tier that starts, moves on
// to the next tier when the serving one fails or cloud transcription is switched off, and moves
// back up when cloud transcription is allowed again while an on-device tier serves.
//
// All tier work happens on one worker thread. The FailoverSession the owner holds only queues
// TranscriptionCommand values and reads the event channel the worker feeds, plus two counters
// (pushed and billed seconds), each behind its own lock.
//
// Lifetime: close() queues Close and joins the worker. Dropping the session without close()
// disconnects the command channel; the worker then closes its serving tier and ends, and the
// destructor joins it. Either way no thread outlives the session.

#include <chrono>
#include <cstddef>
#include <memory>
#include <utility>
#include <vector>

#include "velmorrith/support/clock.hpp"
#include "velmorrith/transcription/transcription.hpp"

namespace velmorrith::transcription::failover {

// Commands handled between two event waits of the worker.
inline constexpr std::size_t kCommandsPerTurn = 512;

// What the last Error event says when no tier is left: plain words for the user. What failed
// ("all transcription tiers exhausted (<reason>); last error: <error>") goes to the "[TR-02]"
// diagnostics line, since it names the audio source and the vendors' own errors.
inline constexpr std::string_view kTiersExhausted =
    "Live transcription stopped: the speech-to-text service couldn't be reached or stopped answering, and there "
    "was no other way left to turn speech into text.";
// The same when the last tier left was the device's and its speech model's files are here but
// cannot be used: what mends it is said.
inline constexpr std::string_view kTiersExhaustedModelUnusable =
    "Live transcription stopped: the speech-to-text service couldn't be reached or stopped answering, and the "
    "on-device speech model on this computer could not be loaded; download it again, then start the session again.";
inline constexpr std::string_view kTiersExhaustedCloudOff =
    "Live transcription stopped: cloud transcription was switched off, and there was no other way left to turn "
    "speech into text.";

// A cloud tier that has not heard from its service this long into its attempts is told to the
// user as a Tier event naming the cloud tier (the session stays there while the tier goes on
// trying), and once it answers that is told the same way: a silent service is never only the
// error its last attempt gives half a minute later.
inline constexpr std::chrono::seconds kServiceSilentNoticeAfter{3};
inline constexpr std::string_view kServiceNotAnswering =
    "The speech-to-text service hasn't answered yet. Still trying to reach it; nothing is sent or billed until it "
    "answers.";
inline constexpr std::string_view kServiceAnswered = "The speech-to-text service answered; live transcription is running.";

// Starts tier i for i in [from, to), skipping cloud tiers while cloud is not allowed; each start
// gets its own copy of `settings`. Answers the first session that starts with its index, else
// the last start error, or Connection "no transcription providers configured" when no tier was
// tried.
[[nodiscard]] Result<std::pair<SessionPtr, std::size_t>> start_first_available(
    const std::vector<ProviderPtr>& tiers, std::size_t from, std::size_t to, bool cloud_allowed,
    const SessionSettings& settings);

class FailoverTranscriptionProvider : public std::enable_shared_from_this<FailoverTranscriptionProvider> {
 public:
  // REQUIRES: !tiers.empty() (stops the program otherwise). `clock` times the worker's 50 ms
  // event wait.
  [[nodiscard]] static std::shared_ptr<FailoverTranscriptionProvider> create(
      std::vector<ProviderPtr> tiers, std::shared_ptr<support::Clock> clock = support::system_clock());

  // Starts the first tier that starts and the worker over it; a session that starts on a later
  // tier than the first reports that as its first event. Fails with the last tier's error, or
  // with Refused ("could not start the transcription failover worker: " and the system's reason)
  // when the system refuses the worker's thread, the tier that started closed first.
  [[nodiscard]] Result<SessionPtr> start(SessionSettings settings);

  [[nodiscard]] const std::vector<ProviderPtr>& tiers() const { return tiers_; }

 private:
  FailoverTranscriptionProvider(std::vector<ProviderPtr> tiers, std::shared_ptr<support::Clock> clock)
      : tiers_(std::move(tiers)), clock_(std::move(clock)) {}

  // Constant after construction.
  const std::vector<ProviderPtr> tiers_;
  const std::shared_ptr<support::Clock> clock_;
};

}  // namespace velmorrith::transcription::failover
