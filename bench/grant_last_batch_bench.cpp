// The steps of a grant's last batch and of the pass's end, each beside its floor, on a folder of
// real documents (a copy of the first VELMORRITH_BENCH_FILES files, default 3000, of
// /usr/share/doc, compressed change logs and all):
//   - the pass itself, through indexer::index_folder, timed from its own progress events: the
//     last batch (read, embed, write), the walk's records and the log's checkpoint;
//   - the last batch's steps again on their own over the same files: the embedding (through the
//     indexer's cache step) beside the bare model run per text, and the store's writes of its
//     rows (the keyword index and the vectors in one transaction) beside plain SQLite writing the
//     same texts into an FTS5 table and the same vectors into a table of blobs;
//   - the walk's records beside plain SQLite inserting as many rows in one transaction, and the
//     checkpoint beside writing and syncing as many bytes as the log held.
// Run it on a busy core to see the load's share: `taskset -c N` with busy loops on core N.
// VELMORRITH_BENCH_EMBEDDER names a model of the shipped embedder's size
// (scripts/gen_bench_embedder.py, with its vocabulary in VELMORRITH_BENCH_VOCAB's place); the
// generated test embedder otherwise.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "folder_setup.hpp"
#include "velmorrith/local-retrieval/folder_passes.hpp"
#include "velmorrith/local-retrieval/indexer.hpp"
#include "velmorrith/local-retrieval/store/sqlite.hpp"

namespace {

using namespace velmorrith;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

double ms_between(Clock::time_point a, Clock::time_point b) { return std::chrono::duration<double, std::milli>(b - a).count(); }

std::size_t env_count(const char* name, std::size_t fallback) {
  const char* v = std::getenv(name);
  return v && *v ? static_cast<std::size_t>(std::strtoull(v, nullptr, 10)) : fallback;
}

// The first `limit` regular files of /usr/share/doc in path order, copied below `root`.
std::size_t copy_doc_slice(const fs::path& root, std::size_t limit) {
  std::vector<fs::path> files;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator("/usr/share/doc", fs::directory_options::skip_permission_denied, ec);
       it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (ec) break;
    if (it->is_regular_file(ec) && !it->is_symlink(ec)) files.push_back(it->path());
  }
  std::sort(files.begin(), files.end());
  if (files.size() > limit) files.resize(limit);
  for (const auto& f : files) {
    const fs::path to = root / f.lexically_relative("/usr/share/doc");
    fs::create_directories(to.parent_path());
    fs::copy_file(f, to, fs::copy_options::overwrite_existing, ec);
  }
  return files.size();
}

std::shared_ptr<embedding::Embedder> load_embedder(const fs::path& dir) {
  if (const char* model = std::getenv("VELMORRITH_BENCH_EMBEDDER")) {
    auto loaded = embedding::Embedder::load(model, VELMORRITH_BENCH_VOCAB);
    if (!loaded) std::fprintf(stderr, "embedder: %s\n", loaded.error().text().c_str());
    return loaded ? *loaded : nullptr;
  }
  return bench::load_test_embedder(bench::write_vocabulary(dir, bench::doc_vocabulary()));
}

std::unique_ptr<store::StoreLock> open_store(const fs::path& path, const fs::path& root) {
  auto opened = store::Store::open(path);
  if (!opened) {
    std::fprintf(stderr, "store: %s\n", opened.error().to_string().c_str());
    return nullptr;
  }
  auto lock = std::make_unique<store::StoreLock>("local index lock", std::move(*opened));
  auto g = lock->lock();
  (void)(*g)->upsert_source("bench", "bench", "local_only");
  (void)(*g)->set_root_path("bench", root.string());
  return lock;
}

// ---- the pass, timed by its own events

struct PassTimes {
  Clock::time_point start, last_batch_start, files_end, records_end, end;
  std::uint64_t files = 0, last_batch_files = 0, log_bytes = 0;
  std::size_t records = 0;
};

class TimingSink final : public indexer::IndexProgressSink {
 public:
  TimingSink(PassTimes& t, fs::path log) : t_(t), log_(std::move(log)) {}
  void progress(const indexer::IndexProgressUpdate& u) override {
    const auto now = Clock::now();
    t_.files = u.files_total;
    if (u.finish_done == 0 && u.files_done < u.files_total) {
      // A batch's end before the last: where the last batch may start.
      if (u.files_done + indexer::kDefaultBatchFiles >= u.files_total && u.files_done % indexer::kDefaultBatchFiles == 0) {
        t_.last_batch_start = now;
        t_.last_batch_files = u.files_total - u.files_done;
      }
      return;
    }
    if (u.finish_total == 0) return;
    if (u.finish_done == u.finish_total / 3) t_.files_end = now;
    if (u.finish_done == u.finish_total * 2 / 3) {
      t_.records_end = now;
      std::error_code ec;
      t_.log_bytes = fs::file_size(log_, ec);
    }
  }

 private:
  PassTimes& t_;
  fs::path log_;
};

// ---- the last batch's steps on their own

struct Chunked {
  std::vector<indexer::IndexChunk> chunks;
  std::vector<std::string> paths;  // per chunk
};

// The chunks of the files the pass's last batch held (the last ones in path order).
Chunked last_batch_chunks(const fs::path& root, std::size_t files) {
  const auto walk = folder_index::walk_folder(root, {}, folder_index::WalkContent::SizeOnly);
  std::vector<std::string> paths;
  for (const auto& f : walk.files) paths.push_back(f.relative_path);
  std::sort(paths.begin(), paths.end());
  Chunked out;
  for (std::size_t i = paths.size() - std::min(files, paths.size()); i < paths.size(); ++i) {
    auto extracted = indexer::extract_for_index(root / paths[i]);
    if (!extracted || extracted->kind != indexer::ExtractOutcome::Kind::Text) continue;
    auto chunked = indexer::chunk_for_index(paths[i], extracted->blocks);
    for (auto& c : chunked.chunks) {
      out.paths.push_back(paths[i]);
      out.chunks.push_back(std::move(c));
    }
  }
  return out;
}

struct Steps {
  double embed_ms = 0, bare_embed_ms = 0, writes_ms = 0, fts_ms = 0, blobs_ms = 0, records_floor_ms = 0,
         sync_floor_ms = 0;
};

Steps time_steps(const fs::path& dir, const fs::path& root, const embedding::Embedder& embedder, const Chunked& batch,
                 std::size_t records, std::uint64_t log_bytes) {
  Steps s;
  // The embedding through the indexer's cache step, then bare: one model run per text.
  indexer::EmbeddingMap map;
  std::vector<indexer::EmbeddingCacheRow> rows;
  indexer::EmbedCounts counts;
  auto t0 = Clock::now();
  (void)indexer::embed_chunks_cached(embedder, batch.chunks, map, rows, counts);
  s.embed_ms = ms_between(t0, Clock::now());
  std::vector<embedding::Vector> vectors;
  t0 = Clock::now();
  for (const auto& c : batch.chunks) vectors.push_back(embedder.embed(c.text).value_or(embedding::Vector{}));
  s.bare_embed_ms = ms_between(t0, Clock::now());

  // The store's writes of the batch's rows, one transaction, as a batch writes them.
  const fs::path ours = dir / "steps.sqlite3";
  fs::remove(ours);
  if (auto lock = open_store(ours, root)) {
    auto g = lock->lock();
    store::Store& db = **g;
    t0 = Clock::now();
    auto tx = store::Transaction::begin(db.connection());
    db.begin_write_batch();
    for (std::size_t i = 0; i < batch.chunks.size();) {
      std::size_t j = i;
      while (j < batch.chunks.size() && batch.paths[j] == batch.paths[i]) ++j;
      const auto file = std::span(batch.chunks).subspan(i, j - i);
      const auto file_rows = indexer::chunk_rows("bench", batch.paths[i], file, std::span(vectors).subspan(i, j - i));
      (void)db.replace_file_chunks("bench", batch.paths[i], file_rows, std::nullopt);
      i = j;
    }
    (void)db.finish_write_batch();
    if (tx) (void)tx->commit();
    s.writes_ms = ms_between(t0, Clock::now());
  }

  // Plain SQLite: the texts into an FTS5 table, the vectors into a table of blobs, as many rows as
  // the walk recorded; each in one transaction of its own.
  const fs::path plain = dir / "plain.sqlite3";
  fs::remove(plain);
  auto c = store::Connection::open(plain);
  if (c) {
    (void)c->execute_batch("PRAGMA journal_mode = WAL; PRAGMA page_size = 16384");
    (void)c->execute_batch("CREATE VIRTUAL TABLE t USING fts5(text); CREATE TABLE v(id INTEGER PRIMARY KEY, e BLOB);"
                           "CREATE TABLE r(path TEXT PRIMARY KEY, reason TEXT)");
    t0 = Clock::now();
    (void)c->execute_batch("BEGIN");
    for (const auto& ch : batch.chunks) {
      auto st = c->cached("INSERT INTO t(text) VALUES (?1)");
      if (st && st->bind(1, ch.text)) (void)st->run();
    }
    (void)c->execute_batch("COMMIT");
    s.fts_ms = ms_between(t0, Clock::now());
    t0 = Clock::now();
    (void)c->execute_batch("BEGIN");
    for (const auto& v : vectors) {
      auto st = c->cached("INSERT INTO v(e) VALUES (?1)");
      const store::ByteView bytes(reinterpret_cast<const std::uint8_t*>(v.data()), v.size() * sizeof(float));
      if (st && st->bind(1, bytes)) (void)st->run();
    }
    (void)c->execute_batch("COMMIT");
    s.blobs_ms = ms_between(t0, Clock::now());
    t0 = Clock::now();
    (void)c->execute_batch("BEGIN");
    for (std::size_t i = 0; i < records; ++i) {
      auto st = c->cached("INSERT OR REPLACE INTO r(path, reason) VALUES (?1, 'detected as binary content')");
      if (st && st->bind(1, "some/package/changelog.Debian." + std::to_string(i) + ".gz")) (void)st->run();
    }
    (void)c->execute_batch("COMMIT");
    s.records_floor_ms = ms_between(t0, Clock::now());
  }
  // As many bytes as the log held before the checkpoint, written and synced.
  const fs::path bytes_file = dir / "sync.bin";
  const int fd = ::open(bytes_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd >= 0) {
    const std::string block(1 << 16, 'x');
    t0 = Clock::now();
    for (std::uint64_t done = 0; done < log_bytes; done += block.size()) {
      if (::write(fd, block.data(), block.size()) < 0) break;
    }
    (void)::fdatasync(fd);
    s.sync_floor_ms = ms_between(t0, Clock::now());
    ::close(fd);
  }
  return s;
}

void print_line(const char* step, double ours, double floor, const char* floor_name) {
  std::printf("  %-24s %9.1f ms   %-34s %9.1f ms   ratio %6.2f\n", step, ours, floor_name, floor, floor > 0 ? ours / floor : 0.0);
}

}  // namespace

int main() {
  const fs::path dir = fs::temp_directory_path() / ("velmorrith-last-batch-" + std::to_string(::getpid()));
  const fs::path root = dir / "doc";
  fs::create_directories(root);
  auto runtime = bench::start_folder_runtime();
  auto embedder = load_embedder(dir);
  if (!runtime || !embedder) return 1;
  const std::size_t copied = copy_doc_slice(root, env_count("VELMORRITH_BENCH_FILES", 3000));

  // The pass, with its events' times.
  const fs::path store_path = dir / "pass.sqlite3";
  auto lock = open_store(store_path, root);
  if (!lock) return 1;
  PassTimes t;
  TimingSink sink(t, store_path.string() + "-wal");
  t.start = Clock::now();
  auto report = indexer::index_folder(*lock, *embedder, "bench", root, sink, {});
  t.end = Clock::now();
  if (!report) {
    std::fprintf(stderr, "pass: %s\n", report.error().to_string().c_str());
    return 1;
  }
  t.records = report->skipped.size() + report->failed.size();
  std::printf("%zu files copied from /usr/share/doc: %llu indexed, %zu left out or failed, %llu chunks\n", copied,
              static_cast<unsigned long long>(report->files_indexed), t.records,
              static_cast<unsigned long long>(report->chunks_written));
  std::printf("the pass: %.1f ms; its last batch of %llu files %.1f ms, the walk's %zu records %.1f ms, the checkpoint of "
              "%.1f MB %.1f ms\n",
              ms_between(t.start, t.end), static_cast<unsigned long long>(t.last_batch_files),
              ms_between(t.last_batch_start, t.files_end), t.records, ms_between(t.files_end, t.records_end),
              static_cast<double>(t.log_bytes) / 1e6, ms_between(t.records_end, t.end));

  // The last batch's steps on their own, beside their floors.
  const Chunked batch = last_batch_chunks(root, t.last_batch_files);
  const Steps s = time_steps(dir, root, *embedder, batch, t.records, t.log_bytes);
  std::printf("the last batch's %zu chunks, step by step (ours, then the floor beside it):\n", batch.chunks.size());
  print_line("embedding", s.embed_ms, s.bare_embed_ms, "bare model run per text");
  print_line("keyword and dense write", s.writes_ms, s.fts_ms + s.blobs_ms, "plain FTS5 rows + blob rows");
  std::printf("  %-24s %9s      %-34s %9.1f ms\n", "", "", "  of which plain FTS5 rows", s.fts_ms);
  std::printf("  %-24s %9s      %-34s %9.1f ms\n", "", "", "  of which plain blob rows", s.blobs_ms);
  print_line("walk records", ms_between(t.files_end, t.records_end), s.records_floor_ms, "plain rows, one transaction");
  print_line("checkpoint", ms_between(t.records_end, t.end), s.sync_floor_ms, "the log's bytes written, synced");
  std::error_code ec;
  fs::remove_all(dir, ec);
  return 0;
}
