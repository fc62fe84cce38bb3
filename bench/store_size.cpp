// The store's size on disk beside Recoll's index of the same folder, measured in one run:
//   - a code tree (the .py files of a Python installation) and a documents folder (the PDF and
//     HTML pages under /usr/share/doc), each copied into a folder of its own;
//   - each indexed by index_folder into a fresh store with the generated embedder, then the
//     database file, its write-ahead log and its shared-memory file measured as they stand
//     after the pass (the store still open, as the program keeps it), with what each table
//     and index holds per chunk (dbstat);
//   - the same folder indexed by recollindex with its own filters, its index directory
//     measured (goals: store with its log at most 3x Recoll's index on the code tree and 2x on
//     the documents folder);
//   - the floor the schema sets: what its rows hold (dbstat's payload, every tree), as if packed
//     without a byte of page space, with the float vectors, their codes and the cache's vectors
//     (each of them required) named apart, beside the goal.

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "bench_programs.hpp"
#include "velmorrith/folder-index/walk.hpp"
#include "velmorrith/local-retrieval/folder_passes.hpp"
#include "velmorrith/local-retrieval/indexer.hpp"
#include "velmorrith/local-retrieval/store/store.hpp"
#include "store_size.hpp"

namespace velmorrith::bench {

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

struct Copied {
  std::size_t files = 0;
  std::uint64_t bytes = 0;
};

// Copies the regular files below `from` whose extension is one of `extensions` into `to`,
// keeping their paths; files that cannot be read are left out.
Copied copy_matching(const fs::path& from, const fs::path& to, const std::vector<std::string>& extensions) {
  Copied out;
  std::error_code ec;
  fs::recursive_directory_iterator it(from, fs::directory_options::skip_permission_denied, ec);
  for (; !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    const fs::directory_entry& e = *it;
    if (e.is_symlink(ec) || !e.is_regular_file(ec)) continue;
    const std::string ext = e.path().extension().string();
    if (std::find(extensions.begin(), extensions.end(), ext) == extensions.end()) continue;
    const fs::path target = to / e.path().lexically_relative(from);
    fs::create_directories(target.parent_path(), ec);
    if (!fs::copy_file(e.path(), target, fs::copy_options::overwrite_existing, ec)) continue;
    ++out.files;
    out.bytes += fs::file_size(target, ec);
  }
  return out;
}

std::uint64_t file_bytes(const fs::path& p) {
  std::error_code ec;
  const auto n = fs::file_size(p, ec);
  return ec ? 0 : n;
}

// Bytes the files below `dir` take on disk (allocated blocks, as du counts them).
std::uint64_t disk_bytes(const fs::path& dir) {
  std::uint64_t total = 0;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(dir, ec); !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    struct stat st {};
    if (::lstat(it->path().c_str(), &st) == 0 && S_ISREG(st.st_mode)) total += static_cast<std::uint64_t>(st.st_blocks) * 512;
  }
  return total;
}

std::int64_t query_int(store::Connection& c, const char* sql) {
  auto st = c.prepare(sql);
  if (!st || !st->step().value_or(false)) return -1;
  return st->int64(0).value_or(-1);
}

struct TreeBytes {
  std::int64_t pages = 0;    // pages times the page size
  std::int64_t payload = 0;  // what the rows themselves hold (leaf and overflow pages)
};

// Bytes per b-tree (table or index), from dbstat.
std::map<std::string, TreeBytes> tree_bytes(store::Connection& c) {
  std::map<std::string, TreeBytes> out;
  auto st = c.prepare(
      "SELECT name, SUM(pgsize), SUM(CASE WHEN pagetype = 'internal' THEN 0 ELSE payload END) FROM dbstat GROUP BY name");
  if (!st) return out;
  while (st->step().value_or(false)) {
    out[st->text(0).value_or("?")] = TreeBytes{st->int64(1).value_or(0), st->int64(2).value_or(0)};
  }
  return out;
}

// The table a b-tree belongs to: an index or a full-text shadow table counts with its table.
std::string owner_of(store::Connection& c, const std::string& tree) {
  for (const char* fts : {"chunks_fts", "code_terms_fts"}) {
    if (tree.starts_with(std::string(fts) + "_")) return fts;
  }
  auto st = c.prepare("SELECT tbl_name FROM sqlite_master WHERE name = ?1");
  if (st && st->bind(1, tree) && st->step().value_or(false)) return st->text(0).value_or(tree);
  return tree;
}

struct Measured {
  double store_mb = 0, recoll_mb = 0, floor_mb = 0;
};

// One folder's case: where it is copied to and from, and the embedder its pass uses.
struct FolderCase {
  const fs::path& dir;
  const embedding::Embedder& embedder;
  const char* label;
  const fs::path& folder;
  const Copied& copied;
};

// The pass as the store's figures need it: its time, what it indexed and the store's files.
struct PassFigures {
  double pass_s = 0;
  std::size_t files_indexed = 0;
  double main_mb = 0, wal_mb = 0, shm_mb = 0;
};

// Per table, its indexes and shadow tables with it, then each tree; the rows' payload in all
// trees.
std::int64_t print_trees(store::Connection& c, std::int64_t chunks) {
  const auto trees = tree_bytes(c);
  std::map<std::string, TreeBytes> tables;
  for (const auto& [tree, b] : trees) {
    TreeBytes& t = tables[owner_of(c, tree)];
    t.pages += b.pages;
    t.payload += b.payload;
  }
  auto row = [&](const char* indent, int width, const std::string& name, const TreeBytes& b) {
    std::printf("  %s%-*s %10.2f %12.0f %14.0f\n", indent, width, name.c_str(), b.pages / 1e6,
                static_cast<double>(b.pages) / chunks, static_cast<double>(b.payload) / chunks);
  };
  std::printf("  %-34s %10s %12s %14s\n", "table (with its indexes)", "MB", "bytes/chunk", "payload/chunk");
  for (const auto& [table, bytes] : tables) {
    if (bytes.pages < 64 * 1024) continue;
    row("", 34, table, bytes);
    for (const auto& [tree, b] : trees) {
      if (tree != table && owner_of(c, tree) == table && b.pages >= 64 * 1024) row("  ", 32, tree, b);
    }
  }
  const std::int64_t free_pages = query_int(c, "PRAGMA freelist_count");
  const std::int64_t page = query_int(c, "PRAGMA page_size");
  std::printf("  %-34s %10.2f\n", "free pages", free_pages * page / 1e6);
  std::int64_t payload = 0;
  for (const auto& [tree, b] : trees) payload += b.payload;
  return payload;
}

// What the store holds after the pass: its rows per chunk, its tables and the schema's floor.
void print_store(store::Connection& c, const FolderCase& fc, const PassFigures& pass, Measured& m) {
  const std::int64_t chunks = std::max<std::int64_t>(1, query_int(c, "SELECT COUNT(*) FROM chunks"));
  const std::int64_t cached = query_int(c, "SELECT COUNT(*) FROM embedding_cache");
  const std::int64_t text = query_int(c, "SELECT SUM(LENGTH(CAST(text AS BLOB))) FROM chunks");
  const std::int64_t vector_bytes = query_int(c, "SELECT SUM(LENGTH(embedding)) FROM chunk_vectors");
  const std::int64_t code_bytes = query_int(c, "SELECT SUM(LENGTH(binary) + LENGTH(int8) + 8) FROM chunk_quant");
  const std::int64_t cache_bytes = query_int(c, "SELECT SUM(LENGTH(embedding)) FROM embedding_cache");
  std::printf("  pass %.1f s: %zu files indexed, %lld chunks (%.0f bytes of text each), %lld cached vectors\n", pass.pass_s,
              pass.files_indexed, static_cast<long long>(chunks), static_cast<double>(text) / chunks,
              static_cast<long long>(cached));
  std::printf("  on disk after the pass: file %.1f MB + log %.1f MB + shm %.2f MB = %.1f MB (%.1fx the sources)\n",
              pass.main_mb, pass.wal_mb, pass.shm_mb, m.store_mb, m.store_mb / (fc.copied.bytes / 1e6));
  std::printf("  bytes per chunk row:");
  for (const char* column : {"id", "source_id", "relative_path", "text", "context_header", "origin", "code_terms"}) {
    const std::string q = std::string("SELECT COALESCE(SUM(LENGTH(CAST(") + column + " AS BLOB))), 0) FROM chunks";
    std::printf(" %s %.0f", column, static_cast<double>(query_int(c, q.c_str())) / chunks);
  }
  std::printf("; page size %lld\n", static_cast<long long>(query_int(c, "PRAGMA page_size")));
  m.floor_mb = static_cast<double>(print_trees(c, chunks)) / 1e6;
  std::printf("  floor: the rows the schema keeps, packed without a byte of page space, %.1f MB; of them float vectors\n"
              "  %.1f MB + codes %.1f MB + cached vectors %.1f MB = %.1f MB\n",
              m.floor_mb, vector_bytes / 1e6, code_bytes / 1e6, cache_bytes / 1e6,
              static_cast<double>(vector_bytes + code_bytes + cache_bytes) / 1e6);
}

// The folder indexed into a fresh store, measured as the pass left it (the store still open);
// false, said in a line, when the store does not open or the pass fails.
bool measure_store(const FolderCase& fc, Measured& m) {
  const fs::path store_dir = fc.dir / (std::string(fc.label) + "-store");
  fs::create_directories(store_dir);
  const fs::path db = store_dir / "local-retrieval.sqlite3";
  auto opened = store::Store::open(db);
  if (!opened) {
    std::printf("  store: %s\n", opened.error().to_string().c_str());
    return false;
  }
  indexer::StoreLock lock("store", std::move(*opened));
  // The id a grant gives the folder: the hash of its root, as hex.
  const std::string id = folder_index::sha256_hex(fc.folder.string());
  {
    auto g = lock.lock();
    (void)(*g)->upsert_source(id, fc.label, "local_only");
    (void)(*g)->set_root_path(id, fc.folder.string());
  }
  indexer::IndexProgressSink quiet;
  const auto t0 = Clock::now();
  auto report = indexer::index_folder(lock, fc.embedder, id, fc.folder, quiet);
  PassFigures pass{.pass_s = seconds_since(t0)};
  if (!report) {
    std::printf("  index: %s\n", report.error().to_string().c_str());
    return false;
  }
  pass.files_indexed = static_cast<std::size_t>(report->files_indexed);
  pass.main_mb = file_bytes(db) / 1e6;
  pass.wal_mb = file_bytes(fs::path(db.string() + "-wal")) / 1e6;
  pass.shm_mb = file_bytes(fs::path(db.string() + "-shm")) / 1e6;
  m.store_mb = pass.main_mb + pass.wal_mb + pass.shm_mb;
  auto g = lock.lock();
  print_store((*g)->connection(), fc, pass, m);
  return true;
}

// The same folder indexed by recollindex with its own filters, its index directory measured.
void measure_recoll(const FolderCase& fc, Measured& m) {
  if (!on_path("recollindex")) {
    std::printf("  recollindex: not installed (scripts/install-deps.sh installs recollcmd)\n");
    return;
  }
  const fs::path conf = fc.dir / (std::string(fc.label) + "-recoll");
  const auto r0 = Clock::now();
  const int rc = run_recollindex(fc.folder, conf);
  const double recoll_s = seconds_since(r0);
  if (rc != 0) {
    std::printf("  recollindex exited with %d (see %s)\n", rc, (conf / "index.log").c_str());
    return;
  }
  m.recoll_mb = disk_bytes(conf / "xapiandb") / 1e6;
  std::printf("  recollindex %.1f s: index %.1f MB\n", recoll_s, m.recoll_mb);
}

Measured measure_folder(const fs::path& dir, const embedding::Embedder& embedder, const char* label, const fs::path& from,
                        const std::vector<std::string>& extensions) {
  Measured m;
  const fs::path folder = dir / label;
  const Copied copied = copy_matching(from, folder, extensions);
  std::printf("%s: %zu files from %s, %.1f MB\n", label, copied.files, from.c_str(), copied.bytes / 1e6);
  if (copied.files == 0) return m;
  const FolderCase fc{.dir = dir, .embedder = embedder, .label = label, .folder = folder, .copied = copied};
  if (!measure_store(fc, m)) return m;
  measure_recoll(fc, m);
  return m;
}

}  // namespace

int bench_store_size(const fs::path& dir, const embedding::Embedder& embedder, const fs::path& code_from,
                     const fs::path& docs_from) {
  struct Case {
    const char* label;
    fs::path from;
    std::vector<std::string> extensions;
    double goal;
  };
  const Case cases[] = {{"code", code_from, {".py"}, 3.0}, {"docs", docs_from, {".pdf", ".html"}, 2.0}};
  std::printf("store size beside Recoll's index of the same folder\n");
  for (const Case& c : cases) {
    const Measured m = measure_folder(dir, embedder, c.label, c.from, c.extensions);
    if (m.recoll_mb > 0) {
      std::printf("  %s: store with its log / Recoll's index %.2fx (goal <= %.1fx); the floor / Recoll's index %.2fx\n",
                  c.label, m.store_mb / m.recoll_mb, c.goal, m.floor_mb / m.recoll_mb);
    }
  }
  return 0;
}

}  // namespace velmorrith::bench
