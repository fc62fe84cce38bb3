#pragma once
// Reading a practice question aloud with the system's speech synthesizer (espeak-ng, which reads
// all of its standard input as UTF-8 and ends when it has spoken it). At most one speaking
// process exists: a new text replaces the one being read, and stop silences it.
//
// Thread safety: every member may be called from any thread. The slot lock is held to stop,
// start and store a process in one go, and to test whether it ended; never while waiting.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "velmorrith/platform/process.hpp"
#include "velmorrith/support/clock.hpp"
#include "velmorrith/support/mutex.hpp"

namespace velmorrith::platform::speech {

inline constexpr std::string_view kNoVoice = "This computer has no voice to read questions aloud.";
inline constexpr std::string_view kVoiceBusy = "voice busy";

// Trimmed; at most 1,000 characters (Unicode scalar values), the cut's end trimmed again.
[[nodiscard]] std::string clip(std::string_view text);

class Speaker {
 public:
  // `program` is the synthesizer's argument list; `clock` paces the 50 ms polls of `speak`.
  explicit Speaker(support::Clock& clock,
                   std::vector<std::string> program = {"espeak-ng", "-b", "1", "--stdin"});
  ~Speaker();  // silences what still speaks

  // Whether the synthesizer runs here ("<program> --version" exits 0).
  [[nodiscard]] bool available() const;
  // Speaks the clipped text and returns once it has been spoken, stopped or replaced. A blank
  // text returns at once and leaves the current speech alone. Fails with kNoVoice when the
  // synthesizer cannot be started, kVoiceBusy when a lock is poisoned.
  [[nodiscard]] std::expected<void, std::string> speak(std::string_view text);
  // Stops and forgets the speaking process, if any.
  void stop();
  // The speaking process's id, if one runs (for tests).
  [[nodiscard]] std::optional<int> speaking_pid();

 private:
  struct Slot {
    std::optional<process::Child> child;
    std::uint64_t generation = 0;
  };
  support::Clock& clock_;
  const std::vector<std::string> program_;
  support::PoisonableMutex<std::uint64_t> counter_{"voice counter lock"};
  support::PoisonableMutex<Slot> slot_{"voice slot lock"};
};

}  // namespace velmorrith::platform::speech
