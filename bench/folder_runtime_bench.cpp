// The folder runtime beside the bare work it is made of, measured in one run with the real
// store, the real extraction helper, the generated embedder and (for edits) real inotify:
//   - write-to-searchable: 50 single-file edits in a watched folder, from the write until a
//     search finds the edit's new word (p50, p95), against the watch's 2 s debounce plus a bare
//     index_batch of the same file (goal: at most 1.2x);
//   - a full pass of a mixed folder (DOCX, PDF, Markdown, code, plain text) through
//     index_folder, files/s and MB/s, against bare extraction of the same files (extract_file
//     for documents, a plain read for the rest; goal: at most 1.5x);
//   - the 5,001-path overflow: one watcher turn that gets more changed paths than it lists and
//     so re-walks the whole folder, against index_batch over the same 5,001 files in batches of
//     250 (for reference).

#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "bare_extraction.hpp"
#include "folder_setup.hpp"
#include "percentiles.hpp"
#include "report_folder.hpp"
#include "retrieval/folder_watcher.hpp"
#include "retrieval/folder_watchers.hpp"
#include "retrieval/retrieval.hpp"
#include "retrieval/retrieval_state.hpp"
#include "velmorrith/doc-extract/extract.hpp"
#include "velmorrith/local-retrieval/embedding.hpp"
#include "velmorrith/local-retrieval/folder_passes.hpp"
#include "velmorrith/local-retrieval/indexer.hpp"
#include "velmorrith/local-retrieval/search.hpp"
#include "velmorrith/platform/ai_engine.hpp"
#include "velmorrith/platform/onnx_runtime.hpp"
#include "velmorrith/platform/shell_testing.hpp"

namespace {

using namespace velmorrith;
namespace fs = std::filesystem;
namespace shell = platform::shell;
namespace retrieval = desktop::retrieval;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using Folder = velmorrith::bench::ReportFolder;
using velmorrith::bench::paragraph;
using velmorrith::bench::percentile;
using velmorrith::bench::text_of;

// Elapsed time in seconds on the steady clock, so a change of the system time during a run cannot
// bend a figure.
double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

// Opens the store at `db`, registers `root` as source "s1" and records its root path; the first
// step to fail ends the process, so callers use the returned state unchecked.
std::shared_ptr<desktop::retrieval::RetrievalState> retrieval_state(const fs::path& db, const fs::path& root,
                                                                    std::shared_ptr<embedding::Embedder> model) {
  auto opened = store::Store::open(db);
  if (!opened || !opened->upsert_source("s1", root.string(), "local_only") || !opened->set_root_path("s1", root.string())) {
    std::fprintf(stderr, "cannot open the store %s\n", db.c_str());
    std::exit(1);
  }
  // The loader hands back the model the caller has already loaded, so no measured latency includes
  // reading a model from disk.
  return std::make_shared<desktop::retrieval::RetrievalState>(
      std::move(*opened), std::make_shared<support::SystemClock>(),
      [model]() -> std::expected<retrieval::EmbedderHandle, std::string> { return model; });
}

// The store for the baselines: a database of its own with the source "bare", so indexing into it
// never touches the rows of the runtime being measured. A failure ends the process.
indexer::StoreLock bare_store(const fs::path& db, const fs::path& root) {
  auto opened = store::Store::open(db);
  if (!opened || !opened->upsert_source("bare", root.string(), "local_only")) std::exit(1);
  return indexer::StoreLock("bare index lock", std::move(*opened));
}

// One search as a poll step: true when `path` is among the first 10 hits for `word`. A failure at
// any step counts as "not yet", which leaves the retry and the time limit to the caller.
bool finds(desktop::retrieval::RetrievalState& state, const std::string& word, const std::string& path) {
  auto model = state.embedder_slot.get_or_load();
  if (!model) return false;
  auto vector = (*model)->embed(word);
  if (!vector) return false;
  // Locked only after the embedding is done, so the store is held for the search alone and not
  // while the model runs.
  auto guard = state.store.lock();
  if (!guard) return false;
  auto hits = search::hybrid_search((*guard)->connection(), state.dense_cache, word, *vector, 10, std::nullopt);
  if (!hits) return false;
  for (const auto& h : *hits) {
    if (h.relative_path == path) return true;
  }
  return false;
}

// Counts over the shell's whole event list on each call; callers compare with an earlier count, or
// with zero, to see that something new has happened.
std::size_t event_count(const shell::TestShell& s, const std::string& name) {
  std::size_t n = 0;
  for (const auto& e : s.events()) n += e.name == name ? 1 : 0;
  return n;
}

// Overrides nothing: index_folder needs a sink, and the full pass has no use for its updates.
class QuietSink final : public indexer::IndexProgressSink {};

// ---- write-to-searchable ---------------------------------------------------------------------

int edits(const fs::path& dir, const std::shared_ptr<embedding::Embedder>& model) {
  const fs::path root = dir / "watched";
  fs::create_directories(root);
  // The store lies beside the watched folder, not inside it, so the indexer's own database writes
  // do not show up as changes to index.
  auto state = retrieval_state(dir / "watch.sqlite3", root, model);
  shell::TestShell app(shell::Builder{}, shell::Context{});
  app.app().manage(state);
  // The watch has to be in place before the seed files are written below, since their first
  // indexing is meant to come through the watcher.
  auto watch = retrieval::watch_kept_folder(root);
  if (!watch) {
    std::fprintf(stderr, "watch: %s\n", watch.error().c_str());
    return 1;
  }
  if (auto ok = retrieval::start_folder_watcher(*state, app.handle(), "s1", root, retrieval::change_source(std::move(*watch)),
                                                [] { return false; });
      !ok) {
    std::fprintf(stderr, "watcher: %s\n", ok.error().c_str());
    return 1;
  }
  constexpr int kFiles = 5, kEdits = 50;
  // Each text carries a word no other edit has: edit 7 ends in "Marker word zq7x." The closing x
  // keeps one word from being the start of another, as zq1 would be of zq12.
  auto content = [](int edit) { return text_of(edit, 3) + "Marker word zq" + std::to_string(edit) + "x.\n"; };
  // Seeds are numbered from 1000, so their words zq1000x to zq1004x never match those of edits 0
  // to 49.
  for (int f = 0; f < kFiles; ++f) std::ofstream(root / ("edit" + std::to_string(f) + ".txt")) << content(1000 + f);
  // Waits at most 100 times 100 ms, 10 s in all, for the seeding's first batch, and goes on either
  // way.
  for (int i = 0; i < 100 && event_count(app, "folder-reindex-batch-event") == 0; ++i) std::this_thread::sleep_for(100ms);
  std::this_thread::sleep_for(2500ms);  // let any second batch of the seeding go by

  std::vector<double> latencies;
  for (int e = 0; e < kEdits; ++e) {
    const std::string name = "edit" + std::to_string(e % kFiles) + ".txt";
    const std::string word = "zq" + std::to_string(e) + "x";
    // Taken before the write, so a batch reported for this edit is sure to raise the count above
    // it.
    const std::size_t before = event_count(app, "folder-reindex-batch-event");
    const auto t = Clock::now();
    // The temporary stream is closed at the end of this statement, so the whole text has been
    // handed to the system before polling starts. The clock is already running, so the write is
    // part of the latency.
    std::ofstream(root / name) << content(e);
    bool found = false;
    while (seconds_since(t) < 30.0) {
      // The cheap event count comes first: until a new batch is reported, no query is embedded and
      // the store lock is not taken, so polling does not compete with the indexing it is timing.
      if (event_count(app, "folder-reindex-batch-event") > before && finds(*state, word, name)) {
        found = true;
        break;
      }
      // The pause between polls also limits the resolution: a latency can come out about 2 ms too
      // long, little beside a debounce of seconds.
      std::this_thread::sleep_for(2ms);
    }
    // A single edit not found within 30 s ends the part with an error, so the percentiles never
    // leave out a lost edit.
    if (!found) {
      std::fprintf(stderr, "edit %d never became searchable\n", e);
      return 1;
    }
    latencies.push_back(seconds_since(t));
  }

  // The same file indexed bare, best of five.
  Folder one{dir / "one", {}, 0};
  one.put("edit.txt", content(7));
  indexer::StoreLock lock = bare_store(dir / "bare-edit.sqlite3", one.root);
  // Larger than any real run, so the first round replaces it.
  double bare = 1e9;
  for (int r = 0; r < 5; ++r) {
    const auto t = Clock::now();
    if (!indexer::index_batch(lock, *model, "bare", one.root, one.files, {.env = bench::build_environment()})) return 1;
    bare = std::min(bare, seconds_since(t));
  }
  const double debounce = std::chrono::duration<double>(retrieval::kKeptFolderDebounce).count();
  // An edit cannot be searchable before the debounce has passed, so the floor is the wait plus the
  // bare indexing. With a 2 s debounce and 50 ms of indexing it is 2.05 s, and a ratio of 1.2
  // allows 2.46 s.
  const double baseline = debounce + bare;
  const double p50 = percentile(latencies, 0.5), p95 = percentile(latencies, 0.95);
  std::printf("write-to-searchable over %d edits: p50 %.0f ms, p95 %.0f ms; debounce %.0f ms + bare index_batch %.1f ms\n",
              kEdits, p50 * 1e3, p95 * 1e3, debounce * 1e3, bare * 1e3);
  std::printf("  ratio p50 %.2f, p95 %.2f (goal <= 1.2)\n", p50 / baseline, p95 / baseline);
  return 0;
}

// ---- full pass -------------------------------------------------------------------------------

int full_pass(const fs::path& dir, const std::shared_ptr<embedding::Embedder>& model) {
  const Folder folder = bench::report_folder(dir / "mixed", {.per_kind = 40, .in_parts = true});
  auto extract_all = [&] { return bench::bare_extraction_seconds(folder.root, folder.files, bench::build_helper()); };
  // Three rounds of the bare extraction then a pass into a store of its own, so a loaded
  // machine's drift falls on both; the medians are compared.
  std::vector<double> extract_runs, pass_runs;
  indexer::IndexReport report;
  for (int round = 0; round < 3; ++round) {
    extract_runs.push_back(extract_all());
    // A new database file for each round, so every pass starts with nothing indexed and does the
    // full work.
    auto opened = store::Store::open(dir / ("pass" + std::to_string(round) + ".sqlite3"));
    if (!opened || !opened->upsert_source("p", folder.root.string(), "local_only")) return 1;
    indexer::StoreLock lock("local index lock", std::move(*opened));
    QuietSink sink;
    // Started after the store is open, so creating the database is not charged to the pass.
    const auto i0 = Clock::now();
    auto r = indexer::index_folder(lock, *model, "p", folder.root, sink, {.env = bench::build_environment()});
    pass_runs.push_back(seconds_since(i0));
    if (!r) {
      std::fprintf(stderr, "pass: %s\n", r.error().to_string().c_str());
      return 1;
    }
    // Each round overwrites the report, so the counts printed below are the last round's while the
    // times are medians.
    report = std::move(*r);
  }
  const double extract_s = percentile(extract_runs, 0.5), pass_s = percentile(pass_runs, 0.5);
  std::printf("full pass of %zu files (%.2f MB): %.3f s, %.1f files/s, %.2f MB/s; indexed %llu, failed %zu\n",
              folder.files.size(), folder.bytes / 1e6, pass_s, folder.files.size() / pass_s, folder.bytes / 1e6 / pass_s,
              static_cast<unsigned long long>(report.files_indexed), report.failed.size());
  std::printf("  bare extraction: %.3f s (%.1f files/s); ratio %.2f (goal <= 1.5); rounds:", extract_s,
              folder.files.size() / extract_s, pass_s / extract_s);
  for (std::size_t i = 0; i < pass_runs.size(); ++i) std::printf(" %.2f/%.2f s", pass_runs[i], extract_runs[i]);
  std::printf("\n");
  // What the pass adds to indexing itself: index_batch over the same list into another store.
  indexer::StoreLock bare = bare_store(dir / "pass-bare.sqlite3", folder.root);
  const auto b0 = Clock::now();
  // Timed once, unlike the pass, whose median of three rounds it is set against.
  if (!indexer::index_batch(bare, *model, "bare", folder.root, folder.files, {.env = bench::build_environment()})) return 1;
  const double bare_s = seconds_since(b0);
  std::printf("  index_batch over the same files: %.3f s; the pass over it %.2f\n", bare_s, pass_s / bare_s);
  return 0;
}

// ---- overflow --------------------------------------------------------------------------------

int overflow(const fs::path& dir, const std::shared_ptr<embedding::Embedder>& model) {
  Folder folder{dir / "overflow", {}, 0};
  for (int i = 0; i < 5001; ++i) {
    // Spreads the files over 50 directories by remainder: file 5000 becomes d0/n5000.txt, which
    // gives d0 101 files and the others 100. The text is cut to 200 bytes of paragraph to keep the
    // files small.
    folder.put("d" + std::to_string(i % 50) + "/n" + std::to_string(i) + ".txt",
               "Note " + std::to_string(i) + ": " + paragraph(i, 0).substr(0, 200) + "\n");
  }
  // In the walk's order (sorted), as the pass sees them.
  std::vector<std::string> sorted = folder.files;
  // Plain byte order, so d1/ is followed by d10/ and not by d2/.
  std::sort(sorted.begin(), sorted.end());
  indexer::StoreLock lock = bare_store(dir / "overflow-bare.sqlite3", folder.root);
  const auto b0 = Clock::now();
  for (std::size_t at = 0; at < sorted.size(); at += 250) {
    // The end is capped at the list's size: 5,001 files make 20 batches of 250 and a last one
    // holding a single file, where at + 250 would run past the end.
    const std::vector<std::string> batch(sorted.begin() + static_cast<std::ptrdiff_t>(at),
                                         sorted.begin() + static_cast<std::ptrdiff_t>(std::min(sorted.size(), at + 250)));
    if (!indexer::index_batch(lock, *model, "bare", folder.root, batch, {.env = bench::build_environment()})) return 1;
  }
  const double bare = seconds_since(b0);
  auto state = retrieval_state(dir / "overflow.sqlite3", folder.root, model);
  shell::TestShell app(shell::Builder{}, shell::Context{});
  app.app().manage(state);
  std::vector<fs::path> paths;
  for (const auto& f : folder.files) paths.push_back(folder.root / f);
  auto steps = std::make_shared<std::deque<folder_index::FolderChange>>();
  // All 5,001 paths go in as one change, so a single turn meets the overflow.
  steps->push_back(folder_index::FolderChange{paths, false});
  // Stands in for the real watch: it ignores the timeout and delivers the queued change at once,
  // so no debounce is in the measured turn; after that it reports a disconnect. The queue is
  // behind a shared pointer so that copies of the callable draw from the same one.
  retrieval::ChangeSource source = [steps](std::chrono::nanoseconds)
      -> std::expected<folder_index::FolderChange, support::RecvTimeoutError> {
    if (steps->empty()) return std::unexpected(support::RecvTimeoutError::Disconnected);
    // Moved out before pop_front, which destroys the front element.
    auto c = std::move(steps->front());
    steps->pop_front();
    return c;
  };
  // Declared before the loop, as is the clock, so both outlive it.
  desktop::retrieval::WatcherEntry entry;
  retrieval::WatcherContext ctx{app.handle(), "s1", fs::canonical(folder.root), entry.stop, entry.status,
                                [] { return false; }, [](std::string_view, const std::string&) {}};
  support::SystemClock clock;
  retrieval::FolderWatcherLoop loop(std::move(ctx), std::move(source), clock);
  const auto t0 = Clock::now();
  // Called directly on this thread, with no watcher thread started, so the time covers just this
  // one turn.
  if (!loop.turn()) return 1;
  const double ours = seconds_since(t0);
  // Progress events are the sign that the turn ran a whole-folder pass; without them the printed
  // line says so, but the part still succeeds.
  const bool whole = event_count(app, "folder-index-progress-event") > 0;
  // Stays -1 when the count cannot be read, which keeps that case apart from a store with no
  // files.
  std::int64_t indexed = -1;
  if (auto guard = state->store.lock()) {
    // Counts files, not chunks: one with three current chunks counts once, and rows marked as
    // removed are left out.
    auto st = (*guard)->connection().prepare(
        "SELECT COUNT(DISTINCT relative_path) FROM chunks WHERE source_id = 's1' AND version_removed IS NULL");
    if (st && st->step()) indexed = st->int64(0).value_or(-1);
  }

  std::printf("overflow turn, 5,001 changed paths -> whole-folder pass%s: %.3f s (%.0f files/s), %lld files indexed\n",
              whole ? "" : " (no progress seen!)", ours, 5001 / ours, static_cast<long long>(indexed));
  std::printf("  index_batch over the same files in batches of 250: %.3f s; ratio %.2f\n", bare, ours / bare);
  return 0;
}

}  // namespace

// With arguments, only the named parts run ("pass", "overflow", "edits").
int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);  // each figure shows as soon as it is measured
  // Comes before the embedder is loaded, which needs the inference runtime committed for the
  // process.
  if (!bench::start_folder_runtime()) return 1;

  std::string tmpl = (fs::temp_directory_path() / "folder-runtime-bench-XXXXXX").string();
  // mkdtemp writes the chosen name over the X's in place, hence the mutable buffer; the path can
  // only be made canonical afterwards, once the directory exists.
  if (::mkdtemp(tmpl.data()) == nullptr) return 1;
  const fs::path dir = fs::canonical(tmpl);
  // Adds words that the benches' own texts use, such as "marker" and "note", one a line as
  // vocabulary() writes them. The total has to stay within the generated embedder's 256 rows.
  const std::string vocab = bench::vocabulary(bench::kReportWords) + "def\nreturn\nmarker\nword\nnote\n";
  const std::shared_ptr<embedding::Embedder> model = bench::load_test_embedder(bench::write_vocabulary(dir, vocab));
  if (!model) return 1;
  // Without arguments every part is wanted; "pass edits" leaves out overflow. A name that matches
  // no part is ignored.
  auto wanted = [&](std::string_view part) {
    if (argc < 2) return true;
    for (int i = 1; i < argc; ++i) {
      if (part == argv[i]) return true;
    }
    return false;
  };
  int rc = 0;
  // The parts run in this fixed order whatever the order of the arguments, and the first failure
  // skips the rest and becomes the exit code.
  if (rc == 0 && wanted("pass")) rc = full_pass(dir, model);
  if (rc == 0 && wanted("overflow")) rc = overflow(dir, model);
  if (rc == 0 && wanted("edits")) rc = edits(dir, model);
  std::error_code ec;
  // Also reached after a part has returned an error; the error_code overload keeps a failed
  // removal from throwing or changing the result.
  fs::remove_all(dir, ec);
  return rc;
}
