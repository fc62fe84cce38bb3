#pragma once
// The wire form of the folder indexing events: compact JSON objects, members in the order
// written here. The payloads are sent to every window and never read back.

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

namespace velmorrith::desktop::wire {

// Share of the pass's bytes handled, rounded down: 100 for a pass without bytes, and never
// above 100 (a count of bytes done beyond the total, which a file grown during the pass can
// give, is shown as done rather than wrapped around in eight bits).
[[nodiscard]] std::uint8_t percent_done(std::uint64_t bytes_done, std::uint64_t bytes_total);
// The estimate in whole seconds: negative and not-a-number give 0, halves round away from
// zero, values beyond the range saturate.
[[nodiscard]] std::uint64_t whole_seconds_left(double seconds);
// Whole milliseconds from `since` to `now`; 0 when `since` lies after `now`.
[[nodiscard]] std::uint64_t elapsed_ms(std::chrono::steady_clock::time_point since,
                                       std::chrono::steady_clock::time_point now);

// "folder-index-progress-event": sourceId, filesDone, filesTotal, percent, secondsLeft.
[[nodiscard]] std::string folder_index_progress(std::string_view source_id, std::uint64_t files_done,
                                                std::uint64_t files_total, std::uint64_t bytes_done,
                                                std::uint64_t bytes_total, double seconds_left);
// "folder-index-paused-event": sourceId, paused, reason ("live_session" when paused, else null).
[[nodiscard]] std::string folder_index_paused(std::string_view source_id, bool paused);
// "folder-catch-up-event": reason.
[[nodiscard]] std::string folder_catch_up(std::string_view reason);
// "folder-reindex-batch-event": latencyMs, syncLagMs.
[[nodiscard]] std::string folder_reindex_batch(std::uint64_t latency_ms, std::uint64_t sync_lag_ms);

}  // namespace velmorrith::desktop::wire
