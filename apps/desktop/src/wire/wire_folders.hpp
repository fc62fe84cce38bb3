#pragma once
// The wire form of the folder-grant replies and the folder indexing events: compact JSON
// objects, members in the order written here, every member present (null for an absent value).
// The records are written only as replies and payloads; they are never read back.

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "velmorrith/local-retrieval/store/records.hpp"
#include "velmorrith/support/json.hpp"

namespace velmorrith::desktop::wire {

// Share of the pass's work done, rounded down: 100 for a pass without work, and never above 100
// (a count done beyond the total is shown as done rather than wrapped around in eight bits).
[[nodiscard]] std::uint8_t percent_done(std::uint64_t done, std::uint64_t total);
// The estimate in whole seconds: negative and not-a-number give 0, halves round away from
// zero, values beyond the range saturate.
[[nodiscard]] std::uint64_t whole_seconds_left(double seconds);
// Whole milliseconds from `since` to `now`; 0 when `since` lies after `now`.
[[nodiscard]] std::uint64_t elapsed_ms(std::chrono::steady_clock::time_point since,
                                       std::chrono::steady_clock::time_point now);

// "folder-index-progress-event": sourceId, filesDone, filesTotal, percent, secondsLeft. The
// percentage is the share of the pass's work done: each file is one step of the work, whatever
// its size on disk, so the figure moves as steadily as the count beside it; the steps after the
// files (`work_done` and `work_total` count them too) keep it below 100 until they are done.
[[nodiscard]] std::string folder_index_progress(std::string_view source_id, std::uint64_t files_done,
                                                std::uint64_t files_total, std::uint64_t work_done,
                                                std::uint64_t work_total, double seconds_left);
// The same for a pass of files alone.
[[nodiscard]] inline std::string folder_index_progress(std::string_view source_id, std::uint64_t files_done,
                                                       std::uint64_t files_total, double seconds_left) {
  return folder_index_progress(source_id, files_done, files_total, files_done, files_total, seconds_left);
}
// "folder-index-stopped-event": sourceId, reason ("disk_full"), message (the user's text).
[[nodiscard]] std::string folder_index_stopped(std::string_view source_id, std::string_view reason,
                                               std::string_view message);
// "folder-index-paused-event": sourceId, paused, reason ("live_session" when paused, else null).
// `reason` is said of a pause ("live_session", or "catch_up" for a folder whose unfinished
// first pass waits for the catch-up after the start); a resume's is null.
[[nodiscard]] std::string folder_index_paused(std::string_view source_id, bool paused,
                                              std::string_view reason = "live_session");
// "folder-catch-up-event": reason.
[[nodiscard]] std::string folder_catch_up(std::string_view reason);
// "folder-searchable-event": sourceId, displayPath, waitedFor ("model_download" or "launch").
[[nodiscard]] std::string folder_searchable(std::string_view source_id, std::string_view display_path,
                                            std::string_view waited_for);
// "folder-reindex-batch-event": latencyMs, syncLagMs.
[[nodiscard]] std::string folder_reindex_batch(std::uint64_t latency_ms, std::uint64_t sync_lag_ms);

// ---- records

// One group of files left out: reason, description, files (at most 20, byte order), count.
struct SkippedGroup {
  std::string reason;
  std::string description;
  std::vector<std::string> files;
  std::uint64_t count = 0;
  friend bool operator==(const SkippedGroup&, const SkippedGroup&) = default;
};
// The dry run's name of the same record.
using SkipReasonGroup = SkippedGroup;

// files, whole_folder, held_for, then "after_session" only when set.
struct FolderWaiting {
  std::uint64_t files = 0;
  bool whole_folder = false;
  std::optional<std::string> held_for;
  // While a live session holds the folder ("held_for" "live_session"): what it waits for once
  // the session has ended ("turn", "model_download", "catch_up"), if anything.
  std::optional<std::string> after_session = std::nullopt;
};

// files, held_for.
struct FolderReading {
  std::uint64_t files = 0;
  std::optional<std::string> held_for;
};

// One kept folder (or, from a bundle finish, one synced knowledge base).
struct FolderGrant {
  std::string source_id;
  std::string display_path;
  std::uint64_t file_count = 0;
  std::uint64_t chunk_count = 0;
  std::uint64_t failed_file_count = 0;
  std::optional<std::uint64_t> scan_duration_ms;
  std::optional<std::string> cloud_read_grant_id;
  std::vector<SkippedGroup> skipped_files;
  std::vector<std::string> failed_files;
  std::optional<std::string> last_indexed_at;
  std::optional<FolderWaiting> waiting;
  std::optional<FolderReading> reading;
  std::vector<store::HardFile> hard_pages;
  std::uint64_t hard_file_count = 0;
  bool cloud_reading = false;
  std::uint64_t cloud_read_pages = 0;
  std::vector<store::MaskedFile> masked_files;
  std::uint64_t masked_file_count = 0;
};

// The reply of a dry run. `skipped_by_reason` holds (reason, count) pairs, written in their
// order.
struct DryRunEstimate {
  std::uint64_t file_count = 0;
  std::uint64_t estimated_chunks = 0;
  std::uint64_t estimated_text_bytes = 0;
  double estimated_seconds = 0.0;  // null when not finite
  std::string tier;                // "Optimal", "Supported", "Warned" or "Refused"
  std::uint64_t skipped_count = 0;
  std::vector<std::pair<std::string, std::uint64_t>> skipped_by_reason;
  std::vector<SkippedGroup> skipped_files;
};

// The store's scan time "YYYY-MM-DD HH:MM:SS" as "YYYY-MM-DDTHH:MM:SSZ": the first space becomes
// "T" and "Z" is appended.
[[nodiscard]] std::string utc_stamp(std::string_view stored);

void write(json::Writer& w, const SkippedGroup& g);
void write(json::Writer& w, const store::HardFile& f);    // relative_path, pages [{page, reason}]
void write(json::Writer& w, const store::MaskedFile& f);  // relative_path, kinds
void write(json::Writer& w, const FolderGrant& g);
[[nodiscard]] std::string write(const FolderGrant& g);
[[nodiscard]] std::string write(std::span<const FolderGrant> grants);
[[nodiscard]] std::string write(const DryRunEstimate& e);
[[nodiscard]] std::string write(std::span<const store::HardFile> files);
[[nodiscard]] std::string write(std::span<const store::MaskedFile> files);

}  // namespace velmorrith::desktop::wire
