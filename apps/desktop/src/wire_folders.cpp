/*
 * Builds the payload texts of the folder indexing events and does the arithmetic behind their
 * numbers. folder_index_progress passes its byte counts through percent_done and its estimate
 * through whole_seconds_left; the other writers put their arguments in as given. No state is kept
 * between calls.
 */
#include "wire_folders.hpp"

#include <cmath>
#include <limits>

#include "velmorrith/support/json.hpp"

namespace velmorrith::desktop::wire {

std::uint8_t percent_done(std::uint64_t bytes_done, std::uint64_t bytes_total) {
  // Also keeps a zero total away from the division. 199 of 200 bytes gives 19900 / 200, cut to 99,
  // so 100 appears only once the bytes are done.
  if (bytes_total == 0 || bytes_done >= bytes_total) return 100;
  // Below the total, done x 100 / total is below 100; 128 bits keep done x 100 exact.
  return static_cast<std::uint8_t>(static_cast<unsigned __int128>(bytes_done) * 100 / bytes_total);
}

std::uint64_t whole_seconds_left(double seconds) {
  // Not-a-number fails every comparison, so without its own test it would reach the cast below,
  // which is undefined for it.
  if (std::isnan(seconds) || seconds <= 0) return 0;
  const double rounded = std::round(seconds);
  // 2^64 as a double; anything at or beyond it saturates.
  constexpr double kLimit = 18446744073709551616.0;
  // Must come before the cast, which is undefined outside the 64-bit range; positive infinity ends
  // here too.
  if (rounded >= kLimit) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(rounded);
}

std::uint64_t elapsed_ms(std::chrono::steady_clock::time_point since, std::chrono::steady_clock::time_point now) {
  // A negative difference would wrap to a huge count once cast to unsigned.
  if (since > now) return 0;
  const auto d = now - since;
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(d);
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(d - secs);
  // 1,500,900,000 ns splits into 1 s and 500,900,000 ns, giving 1000 + 500 = 1500.
  return static_cast<std::uint64_t>(secs.count()) * 1000 + static_cast<std::uint64_t>(nanos.count()) / 1'000'000;
}

std::string folder_index_progress(std::string_view source_id, std::uint64_t files_done, std::uint64_t files_total,
                                  std::uint64_t bytes_done, std::uint64_t bytes_total, double seconds_left) {
  json::Writer w;
  w.begin_object();
  w.key("sourceId").value(source_id);
  w.key("filesDone").value(files_done);
  w.key("filesTotal").value(files_total);
  // Based on bytes, not files: 1 file of 10 with 900 of 1000 bytes shows 90.
  w.key("percent").value(static_cast<std::uint64_t>(percent_done(bytes_done, bytes_total)));
  w.key("secondsLeft").value(whole_seconds_left(seconds_left));
  w.end_object();
  return w.take();
}

std::string folder_index_paused(std::string_view source_id, bool paused) {
  json::Writer w;
  w.begin_object();
  w.key("sourceId").value(source_id);
  w.key("paused").value(paused);
  w.key("reason");
  if (paused) {
    w.value("live_session");
  } else {
    w.null();
  }
  w.end_object();
  return w.take();
}

std::string folder_catch_up(std::string_view reason) {
  json::Writer w;
  w.begin_object();
  w.key("reason").value(reason);
  w.end_object();
  return w.take();
}

std::string folder_reindex_batch(std::uint64_t latency_ms, std::uint64_t sync_lag_ms) {
  json::Writer w;
  w.begin_object();
  w.key("latencyMs").value(latency_ms);
  w.key("syncLagMs").value(sync_lag_ms);
  w.end_object();
  return w.take();
}

}  // namespace velmorrith::desktop::wire
