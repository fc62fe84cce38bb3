/*
 * Builds the JSON of the folder events and folder replies, with the small calculations their
 * figures need. Event functions take plain values and return finished text. Records have two
 * layers: the overloads that take a writer append one value to it, and the overloads that return
 * text create the writer, call the first layer or write_array, and take the result. This lets one
 * grant be written the same way alone or inside a list.
 */
#include "wire/wire_folders.hpp"

#include <cmath>
#include <limits>

#include "velmorrith/support/json.hpp"

namespace velmorrith::desktop::wire {

std::uint8_t percent_done(std::uint64_t done, std::uint64_t total) {
  // The zero test guards the division below, and done >= total covers a count that overshoots.
  // Otherwise the division rounds down: 199 of 200 gives 19900 / 200 = 99, so 100 appears only
  // once the work is complete.
  if (total == 0 || done >= total) return 100;
  // Below the total, done x 100 / total is below 100; 128 bits keep done x 100 exact.
  return static_cast<std::uint8_t>(static_cast<unsigned __int128>(done) * 100 / total);
}

std::uint64_t whole_seconds_left(double seconds) {
  // NaN needs its own test: it compares false with everything, so it would pass `<= 0` and reach
  // the integer cast, where its result is undefined.
  if (std::isnan(seconds) || seconds <= 0) return 0;
  // 0.4 becomes 0, 0.5 becomes 1 and 2.5 becomes 3.
  const double rounded = std::round(seconds);
  // 2^64 as a double; anything at or beyond it saturates.
  constexpr double kLimit = 18446744073709551616.0;
  // This must come before the cast, since converting a double outside the target's range is
  // undefined. Positive infinity ends here too.
  if (rounded >= kLimit) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(rounded);
}

std::uint64_t elapsed_ms(std::chrono::steady_clock::time_point since, std::chrono::steady_clock::time_point now) {
  // Keeps the difference from going negative, which the unsigned casts below would turn into a
  // huge number.
  if (since > now) return 0;
  const auto d = now - since;
  // The span is split into whole seconds and a remainder under one second, and each part is
  // converted separately. For 2.3459 s that is 2 x 1000 plus 345,900,000 / 1,000,000 = 345, so
  // 2345; the rest of a millisecond is dropped.
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(d);
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(d - secs);
  return static_cast<std::uint64_t>(secs.count()) * 1000 + static_cast<std::uint64_t>(nanos.count()) / 1'000'000;
}

std::string folder_index_progress(std::string_view source_id, std::uint64_t files_done, std::uint64_t files_total,
                                  std::uint64_t work_done, std::uint64_t work_total, double seconds_left) {
  json::Writer w;
  w.begin_object();
  w.key("sourceId").value(source_id);
  w.key("filesDone").value(files_done);
  w.key("filesTotal").value(files_total);
  // The percentage comes from the work counts, not from the file counts above. With 10 of 10 files
  // but 10 of 12 steps done it is 1000 / 12 = 83.
  w.key("percent").value(static_cast<std::uint64_t>(percent_done(work_done, work_total)));
  w.key("secondsLeft").value(whole_seconds_left(seconds_left));
  w.end_object();
  return w.take();
}

std::string folder_index_stopped(std::string_view source_id, std::string_view reason, std::string_view message) {
  json::Writer w;
  w.begin_object();
  w.key("sourceId").value(source_id);
  w.key("reason").value(reason);
  w.key("message").value(message);
  w.end_object();
  return w.take();
}

std::string folder_index_paused(std::string_view source_id, bool paused, std::string_view reason) {
  json::Writer w;
  w.begin_object();
  w.key("sourceId").value(source_id);
  w.key("paused").value(paused);
  // The key is written before the branch so that the member exists in both cases. On a resume the
  // `reason` argument is ignored, which matters because its default is a pause reason.
  w.key("reason");
  if (paused) {
    w.value(reason);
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

std::string folder_searchable(std::string_view source_id, std::string_view display_path, std::string_view waited_for) {
  json::Writer w;
  w.begin_object();
  w.key("sourceId").value(source_id);
  w.key("displayPath").value(display_path);
  w.key("waitedFor").value(waited_for);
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

// ---- records

std::string utc_stamp(std::string_view stored) {
  std::string out(stored);
  // Only the first space is replaced and the format is not checked: a text without a space just
  // gains the "Z", and an empty one becomes "Z" alone.
  if (auto space = out.find(' '); space != std::string::npos) out[space] = 'T';
  out.push_back('Z');
  return out;
}

namespace {

// The item type is named at the call, as in write_array<SkippedGroup>, because it can't be deduced
// from a vector passed for a span. Each item type needs a write overload that takes a writer; an
// empty span gives [].
template <class T>
void write_array(json::Writer& w, std::span<const T> items) {
  w.begin_array();
  for (const auto& item : items) write(w, item);
  w.end_array();
}

void write_texts(json::Writer& w, std::span<const std::string> texts) {
  w.begin_array();
  for (const auto& t : texts) w.value(t);
  w.end_array();
}

}  // namespace

void write(json::Writer& w, const SkippedGroup& g) {
  w.begin_object();
  w.key("reason").value(g.reason);
  w.key("description").value(g.description);
  w.key("files");
  write_texts(w, g.files);
  w.key("count").value(g.count);
  w.end_object();
}

// A file's pages are nested objects, so each one is opened and closed inside the array before the
// file's own object ends.
void write(json::Writer& w, const store::HardFile& f) {
  w.begin_object();
  w.key("relative_path").value(f.relative_path);
  w.key("pages").begin_array();
  for (const auto& p : f.pages) {
    w.begin_object();
    w.key("page").value(p.page);
    w.key("reason").value(p.reason);
    w.end_object();
  }
  w.end_array();
  w.end_object();
}

void write(json::Writer& w, const store::MaskedFile& f) {
  w.begin_object();
  w.key("relative_path").value(f.relative_path);
  w.key("kinds");
  write_texts(w, f.kinds);
  w.end_object();
}

// Appends one grant as a complete value, so the caller may place it at the top level or in an
// array. The statement order is the wire order; moving a line changes the reply.
void write(json::Writer& w, const FolderGrant& g) {
  w.begin_object();
  w.key("source_id").value(g.source_id);
  w.key("display_path").value(g.display_path);
  w.key("file_count").value(g.file_count);
  w.key("chunk_count").value(g.chunk_count);
  w.key("failed_file_count").value(g.failed_file_count);
  w.key("scan_duration_ms").value(g.scan_duration_ms);
  w.key("cloud_read_grant_id").value(g.cloud_read_grant_id);
  w.key("skipped_files");
  write_array<SkippedGroup>(w, g.skipped_files);
  w.key("failed_files");
  write_texts(w, g.failed_files);
  w.key("last_indexed_at").value(g.last_indexed_at);
  w.key("waiting");
  // An unset record is written as null rather than left out, so a reader finds the key either way.
  // `reading` below does the same.
  if (g.waiting) {
    w.begin_object();
    w.key("files").value(g.waiting->files);
    w.key("whole_folder").value(g.waiting->whole_folder);
    w.key("held_for").value(g.waiting->held_for);
    // The one member here that disappears when unset; the other optionals are handed to value()
    // under a key that is already written.
    if (g.waiting->after_session) w.key("after_session").value(*g.waiting->after_session);
    w.end_object();
  } else {
    w.null();
  }
  w.key("reading");
  if (g.reading) {
    w.begin_object();
    w.key("files").value(g.reading->files);
    w.key("held_for").value(g.reading->held_for);
    w.end_object();
  } else {
    w.null();
  }
  w.key("hard_pages");
  write_array<store::HardFile>(w, g.hard_pages);
  w.key("hard_file_count").value(g.hard_file_count);
  w.key("cloud_reading").value(g.cloud_reading);
  w.key("cloud_read_pages").value(g.cloud_read_pages);
  w.key("masked_files");
  write_array<store::MaskedFile>(w, g.masked_files);
  w.key("masked_file_count").value(g.masked_file_count);
  w.end_object();
}

std::string write(const FolderGrant& g) {
  json::Writer w;
  write(w, g);
  return w.take();
}

std::string write(std::span<const FolderGrant> grants) {
  json::Writer w;
  write_array<FolderGrant>(w, grants);
  return w.take();
}

std::string write(const DryRunEstimate& e) {
  json::Writer w;
  w.begin_object();
  w.key("file_count").value(e.file_count);
  w.key("estimated_chunks").value(e.estimated_chunks);
  w.key("estimated_text_bytes").value(e.estimated_text_bytes);
  w.key("estimated_seconds").value(e.estimated_seconds);
  w.key("tier").value(e.tier);
  w.key("skipped_count").value(e.skipped_count);
  // The pairs become the members of one object, with the reason as key. Nothing merges them, so
  // the reasons in the list have to be distinct.
  w.key("skipped_by_reason").begin_object();
  for (const auto& [reason, count] : e.skipped_by_reason) w.key(reason).value(count);
  w.end_object();
  w.key("skipped_files");
  write_array<SkippedGroup>(w, e.skipped_files);
  w.end_object();
  return w.take();
}

// The reply is the bare array, without an object around it.
std::string write(std::span<const store::HardFile> files) {
  json::Writer w;
  write_array<store::HardFile>(w, files);
  return w.take();
}

std::string write(std::span<const store::MaskedFile> files) {
  json::Writer w;
  write_array<store::MaskedFile>(w, files);
  return w.take();
}

}  // namespace velmorrith::desktop::wire
