// Dense index and keyword search on synthetic corpora in a real store, each measured against
// a plain baseline in the same run:
//   keyword search      vs plain FTS5 "MATCH ... ORDER BY rank LIMIT 40"
//   exact dense search  vs a flat in-memory float scan
//   quantised index     vs exact dense search (time ratio and recall@40)
// plus resident bytes per vector, the cold build and the refresh after a one-file edit.
//
// Usage: dense_search_bench [--queries N] [SIZE ...]   (default sizes: 10000 25001 100000)
// The corpus is clustered unit vectors with texts drawn from a fixed word list.

#include <sqlite3.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "velmorrith/local-retrieval/dense_index.hpp"
#include "velmorrith/local-retrieval/quant_score.hpp"
#include "velmorrith/local-retrieval/search.hpp"
#include "velmorrith/local-retrieval/store/store.hpp"
#include "velmorrith/support/clock.hpp"

namespace {

using namespace velmorrith;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kDim = 384;
constexpr std::size_t kFileChunks = 1'000;
constexpr std::size_t kClusters = 64;

const char* const kWords[] = {
    "account", "address", "agenda",  "answer",  "archive", "budget",   "buffer",   "cache",    "client",  "cluster",
    "config",  "contract", "customer", "deadline", "deploy", "design",  "device",   "driver",   "engine",  "error",
    "event",   "export",  "feature", "filter",  "folder",  "format",   "gateway",  "handler",  "header",  "import",
    "index",   "invoice", "kernel",  "ledger",  "license", "limit",    "listener", "meeting",  "memory",  "message",
    "metric",  "module",  "network", "notice",  "offset",  "order",    "owner",    "packet",   "parser",  "payment",
    "policy",  "process", "profile", "project", "protocol", "query",   "queue",    "record",   "region",  "release",
    "report",  "request", "result",  "review",  "router",  "schedule", "schema",   "search",   "server",  "session",
    "signal",  "socket",  "source",  "status",  "storage", "stream",   "summary",  "support",  "system",  "table",
    "target",  "task",    "thread",  "ticket",  "timer",   "token",    "update",   "upload",   "user",    "value",
    "vendor",  "version", "window",  "worker",  "zone",    "quarter",  "revenue",  "forecast", "margin",  "audit"};
constexpr std::size_t kWordCount = sizeof(kWords) / sizeof(kWords[0]);

double ms_since(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }

std::vector<float> unit(std::vector<float> v) {
  double s = 0;
  for (float x : v) s += static_cast<double>(x) * x;
  const double n = std::sqrt(s);
  for (float& x : v) x = static_cast<float>(x / n);
  return v;
}

struct Corpus {
  std::mt19937 rng{42};
  std::vector<std::vector<float>> centres;
  Corpus() {
    std::normal_distribution<float> g(0.0f, 1.0f);
    centres.assign(kClusters, std::vector<float>(kDim));
    for (auto& c : centres) {
      for (float& x : c) x = g(rng);
      c = unit(std::move(c));
    }
  }
  std::vector<float> near(std::size_t cluster) {
    std::normal_distribution<float> g(0.0f, 0.06f);
    std::vector<float> v = centres[cluster % kClusters];
    for (float& x : v) x += g(rng);
    return unit(std::move(v));
  }
  std::string text(std::size_t words) {
    std::uniform_int_distribution<std::size_t> pick(0, kWordCount - 1);
    std::string s;
    for (std::size_t i = 0; i < words; ++i) {
      if (i > 0) s.push_back(' ');
      s += kWords[pick(rng)];
    }
    return s;
  }
  std::vector<store::ChunkRecord> file(const std::string& path, std::size_t n, const std::string& tag) {
    std::vector<store::ChunkRecord> out;
    out.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
      store::ChunkRecord r;
      r.id = path + "#" + std::to_string(i) + tag;
      r.source_id = "bench";
      r.relative_path = path;
      r.text = text(40);
      r.origin = "local_folder";
      r.embedding = near(rng() % kClusters);
      r.ordinal = i;
      out.push_back(std::move(r));
    }
    return out;
  }
};

template <class F>
double mean_ms(int reps, F&& f) {
  const auto t = Clock::now();
  for (int i = 0; i < reps; ++i) f(i);
  return ms_since(t) / reps;
}

void run(std::size_t size, int queries) {
  const fs::path dir = fs::temp_directory_path() / ("velmorrith-dense-bench-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  auto opened = store::Store::open(dir / "local-retrieval.sqlite3");
  if (!opened) {
    std::printf("could not open the store: %s\n", opened.error().to_string().c_str());
    return;
  }
  store::Store s = std::move(*opened);
  (void)s.upsert_source("bench", "bench", "local_only");
  Corpus corpus;
  std::printf("\n== %zu chunks ==\n", size);

  const auto t_write = Clock::now();
  for (std::size_t f = 0, left = size; left > 0; ++f) {
    const std::size_t n = std::min(left, kFileChunks);
    auto records = corpus.file("f" + std::to_string(f) + ".md", n, "");
    if (auto r = s.replace_file_chunks("bench", "f" + std::to_string(f) + ".md", records, std::nullopt); !r) {
      std::printf("write failed: %s\n", r.error().to_string().c_str());
      return;
    }
    left -= n;
  }
  std::printf("store write            %10.1f ms\n", ms_since(t_write));

  store::Connection& db = s.connection();
  support::SystemClock clock;
  dense_index::DenseCache cache(clock);
  const auto t_build = Clock::now();
  auto refreshed = cache.refresh(db);
  const double build_ms = ms_since(t_build);
  const bool indexed = refreshed && *refreshed;
  if (indexed) {
    const auto& idx = *(*refreshed)->index;
    const double bytes = static_cast<double>(idx.codes.size() + idx.qids.size() * 8 + idx.slots.size() * 2 +
                                             idx.version_added.size() * 8 + idx.version_removed.size() * 8);
    std::printf("cold index build       %10.1f ms\n", build_ms);
    std::printf("resident bytes/vector  %10.1f (float vector: %zu)\n", bytes / idx.size(), kDim * 4);
  } else {
    std::printf("no resident index at this size (exact scan serves dense search)\n");
  }

  // Keyword search against plain FTS5.
  std::vector<std::string> questions;
  for (int i = 0; i < queries; ++i) questions.push_back(corpus.text(2));
  sqlite3_stmt* plain = nullptr;
  sqlite3_prepare_v2(db.raw(), "SELECT rowid FROM chunks_fts WHERE chunks_fts MATCH ?1 ORDER BY rank LIMIT 40", -1, &plain,
                     nullptr);
  const double ours_kw = mean_ms(queries, [&](int i) {
    (void)search::lexical_hits(db, search::FtsTable::Chunks, *search::fts_match_query(questions[i]), std::nullopt);
  });
  const double plain_kw = mean_ms(queries, [&](int i) {
    const std::string m = *search::fts_match_query(questions[i]);
    sqlite3_reset(plain);
    sqlite3_bind_text(plain, 1, m.c_str(), static_cast<int>(m.size()), SQLITE_TRANSIENT);
    while (sqlite3_step(plain) == SQLITE_ROW) {
    }
  });
  sqlite3_finalize(plain);
  std::printf("keyword search         %10.3f ms   plain FTS5 %8.3f ms   ratio %.2f\n", ours_kw, plain_kw, ours_kw / plain_kw);

  // Exact dense search against a flat float scan over vectors held in memory.
  std::vector<std::vector<float>> query_vectors;
  for (int i = 0; i < queries; ++i) query_vectors.push_back(corpus.near(static_cast<std::size_t>(i)));
  std::vector<float> flat;
  flat.reserve(size * kDim);
  {
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(db.raw(), "SELECT embedding FROM chunk_vectors", -1, &st, nullptr);
    while (sqlite3_step(st) == SQLITE_ROW) {
      const auto* p = static_cast<const std::uint8_t*>(sqlite3_column_blob(st, 0));
      const auto v = store::decode_embedding_blob(store::ByteView(p, static_cast<std::size_t>(sqlite3_column_bytes(st, 0))));
      flat.insert(flat.end(), v.begin(), v.end());
    }
    sqlite3_finalize(st);
  }
  const int dense_reps = std::max(1, std::min(queries, size > 200'000 ? 3 : 10));
  std::vector<std::set<std::string>> truth(dense_reps);
  const double ours_exact = mean_ms(dense_reps, [&](int i) {
    auto hits = search::brute_force_dense(db, query_vectors[i], 40, std::nullopt);
    for (const auto& h : *hits) truth[i].insert(h.key());
  });
  const double flat_ms = mean_ms(dense_reps, [&](int i) {
    std::vector<std::pair<float, std::size_t>> scores(flat.size() / kDim);
    for (std::size_t r = 0; r < scores.size(); ++r) {
      float dot = 0;
      const float* v = flat.data() + r * kDim;
      for (std::size_t d = 0; d < kDim; ++d) dot += v[d] * query_vectors[i][d];
      scores[r] = {dot, r};
    }
    std::partial_sort(scores.begin(), scores.begin() + std::min<std::size_t>(40, scores.size()), scores.end(),
                      [](const auto& a, const auto& b) { return a.first > b.first; });
  });
  std::printf("exact dense search     %10.3f ms   flat scan  %8.3f ms   ratio %.2f\n", ours_exact, flat_ms, ours_exact / flat_ms);

  if (indexed) {
    const auto& r = **refreshed;
    double recall = 0;
    const double quant_ms = mean_ms(dense_reps, [&](int i) {
      auto hits = r.index->search(db, query_vectors[i], 40, std::nullopt, r.candidate_budget, r.rescore_budget);
      int found = 0;
      for (const auto& h : *hits) found += truth[i].contains(h.key()) ? 1 : 0;
      recall += found / 40.0;
    });
    recall /= dense_reps;
    std::printf("quantised index search %10.3f ms   exact      %8.3f ms   ratio %.3f   recall@40 %.4f\n", quant_ms, ours_exact,
                quant_ms / ours_exact, recall);
    std::printf("FAISS comparison skipped: libfaiss-dev is not installed in this environment\n");

    // Incremental refresh after a one-file edit.
    auto edited = corpus.file("f0.md", std::min(size, kFileChunks), "-edit");
    (void)s.replace_file_chunks("bench", "f0.md", edited, std::nullopt);
    const auto t_inc = Clock::now();
    auto again = cache.refresh(db);
    const double inc_ms = ms_since(t_inc);
    std::printf("refresh after an edit  %10.1f ms   cold build %8.1f ms   ratio %.3f%s\n", inc_ms, build_ms, inc_ms / build_ms,
                again && *again ? "" : "  (refresh failed)");
  }
  std::error_code ec;
  fs::remove_all(dir, ec);
}

}  // namespace

int main(int argc, char** argv) {
  int queries = 50;
  std::vector<std::size_t> sizes;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--queries" && i + 1 < argc) {
      queries = std::max(1, std::atoi(argv[++i]));
    } else {
      sizes.push_back(static_cast<std::size_t>(std::strtoull(a.c_str(), nullptr, 10)));
    }
  }
  if (sizes.empty()) sizes = {10'000, 25'001, 100'000};
  for (std::size_t n : sizes) {
    if (n > 0) run(n, queries);
  }
  return 0;
}
