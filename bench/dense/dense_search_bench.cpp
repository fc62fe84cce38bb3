// Dense index and keyword search on synthetic corpora in a real store, each measured against
// a plain baseline in the same run:
//   keyword search      vs plain FTS5 "MATCH ... ORDER BY rank LIMIT 40"
//   exact dense search  vs a flat in-memory float scan, both the plain scan of the store and
//                       the dense cache's float table that hybrid search uses up to 25,000 chunks
//   quantised index     vs exact dense search (time ratio and recall@40)
//   quantised index     vs FAISS at the same recall@40, when built with FAISS: a binary flat
//                       index over the sign codes with float rescoring of a candidate pool, an
//                       8-bit scalar quantiser and HNSW, each tuned up to that recall
//   quantised index     vs a bare popcount scan over the same sign codes (Hamming distance of
//                       the query's sign code, best candidate_budget kept)
//   hybrid search       vs plain FTS5, end to end without the embedding of the question
// plus resident bytes per vector, the cold build and the refresh after a one-file edit.
// Goals (ratios, lower is better): keyword <= 1.3, hybrid <= 2, exact over the table <= 2, quantised/FAISS
// binary flat <= 1.0 and quantised/popcount <= 3 at equal recall, refresh/cold build <= 0.05.
//
// Usage: dense_search_bench [--queries N] [--skip-faiss] [--skip-hnsw] [SIZE ...]
//        (default size 100000, which `make bench` runs; 25001 is the smallest with an index,
//        1000000 is on demand)
// The corpus is clustered unit vectors with texts drawn from a fixed word list, written to the
// store one file at a time, so a run of 1000000 holds only the float copy of the vectors (and
// one FAISS index at a time) in memory besides the store: about 4 GB at its peak, with a 3 GB
// store under the temporary directory. That size is for on-demand runs: writing the store takes
// some ten minutes and the FAISS HNSW build (Debian's generic build, four threads) far longer.

#include <sqlite3.h>
#include <stdlib.h>

#include <algorithm>
#include <bit>
#include <cstring>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <set>
#include <span>
#include <string>
#include <vector>

#ifdef VELMORRITH_HAVE_FAISS
#include <faiss/IndexBinaryFlat.h>
#include <faiss/IndexFlat.h>
#include <faiss/IndexHNSW.h>
#include <faiss/IndexScalarQuantizer.h>
#include <omp.h>
#endif

#include "velmorrith/local-retrieval/dense_index.hpp"
#include "velmorrith/local-retrieval/quant.hpp"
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

// Peak resident set of this process so far, in MiB (VmHWM), or -1 when /proc is unreadable.
double peak_rss_mib() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::strtod(line.c_str() + 6, nullptr) / 1024.0;
  }
  return -1;
}

// The stored vectors in memory, row by row: the float vector, its sign code and the hit key.
struct Vectors {
  std::vector<float> flat;          // kDim floats per row
  std::vector<std::uint8_t> signs;  // dense_index::kCodeBytes per row
  std::vector<std::string> keys;    // "<source_id>:<id>", as SearchHit::key()
  [[nodiscard]] std::size_t rows() const { return keys.size(); }
  [[nodiscard]] const float* row(std::size_t r) const { return flat.data() + r * kDim; }
};

bool load_vectors(store::Connection& db, std::size_t expected, Vectors& out) {
  out.flat.reserve(expected * kDim);
  out.signs.reserve(expected * dense_index::kCodeBytes);
  out.keys.reserve(expected);
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(db.raw(),
                         "SELECT q.source_id || ':' || q.chunk_id, q.binary, v.embedding FROM chunk_quant q\n"
                         "JOIN chunk_vectors v ON v.source_id = q.source_id AND v.chunk_id = q.chunk_id",
                         -1, &st, nullptr) != SQLITE_OK) {
    std::printf("could not read the vectors: %s\n", sqlite3_errmsg(db.raw()));
    sqlite3_finalize(st);
    return false;
  }
  while (sqlite3_step(st) == SQLITE_ROW) {
    const auto* code = static_cast<const std::uint8_t*>(sqlite3_column_blob(st, 1));
    const auto code_bytes = static_cast<std::size_t>(sqlite3_column_bytes(st, 1));
    const auto* p = static_cast<const std::uint8_t*>(sqlite3_column_blob(st, 2));
    const auto v = store::decode_embedding_blob(store::ByteView(p, static_cast<std::size_t>(sqlite3_column_bytes(st, 2))));
    if (v.size() != kDim || code_bytes != dense_index::kCodeBytes) continue;
    out.keys.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(st, 0)));
    out.flat.insert(out.flat.end(), v.begin(), v.end());
    out.signs.insert(out.signs.end(), code, code + code_bytes);
  }
  sqlite3_finalize(st);
  return true;
}

bool g_skip_hnsw = false;

#ifdef VELMORRITH_HAVE_FAISS

constexpr std::size_t kTopK = 40;

// What FAISS is measured against: the product's dense search at this size.
struct Reference {
  const char* name;
  double ms;
  double recall;
  double bytes_per_vector;
  double build_ms;
};

struct Trial {
  double recall = 0;
  double ms = 0;
};

// The k best rows of `pool` by exact dot product (the vectors are unit length, so this is the
// cosine), accumulated in double as the exact search does, best first.
std::vector<std::size_t> rescore(const Vectors& v, const float* q, std::span<const faiss::Index::idx_t> pool) {
  std::vector<std::pair<double, std::size_t>> scored;
  scored.reserve(pool.size());
  for (const auto label : pool) {
    if (label < 0) continue;
    const float* x = v.row(static_cast<std::size_t>(label));
    double dot = 0;
    for (std::size_t d = 0; d < kDim; ++d) dot += static_cast<double>(x[d]) * q[d];
    scored.emplace_back(dot, static_cast<std::size_t>(label));
  }
  const std::size_t k = std::min(kTopK, scored.size());
  std::partial_sort(scored.begin(), scored.begin() + static_cast<std::ptrdiff_t>(k), scored.end(),
                    [](const auto& a, const auto& b) { return a.first > b.first; });
  std::vector<std::size_t> out;
  for (std::size_t i = 0; i < k; ++i) out.push_back(scored[i].second);
  return out;
}

// Runs `search` (query index -> top rows) over every query: mean time per query and recall@40.
template <class Search>
Trial trial(const Vectors& v, const std::vector<std::set<std::string>>& truth, Search&& search) {
  std::vector<std::vector<std::size_t>> got(truth.size());
  const auto t = Clock::now();
  for (std::size_t i = 0; i < truth.size(); ++i) got[i] = search(i);
  Trial out;
  out.ms = ms_since(t) / static_cast<double>(truth.size());
  for (std::size_t i = 0; i < truth.size(); ++i) {
    std::size_t found = 0;
    for (std::size_t r : got[i]) found += truth[i].contains(v.keys[r]) ? 1 : 0;
    out.recall += static_cast<double>(found) / static_cast<double>(kTopK);
  }
  out.recall /= static_cast<double>(truth.size());
  return out;
}

// Tries the settings in order (each costlier and at least as accurate as the one before) and
// keeps the first that reaches the target recall, timed again on warm memory; or the last one.
struct Tuned {
  std::size_t setting = 0;
  Trial trial;
  bool reached = false;
  std::string path;  // "setting recall" of every try, for the trade-off curve
};

template <class Search>
Tuned tune(const Vectors& v, const std::vector<std::set<std::string>>& truth, double target,
           const std::vector<std::size_t>& settings, Search&& search) {
  Tuned out;
  for (std::size_t s : settings) {
    auto one = [&](std::size_t i) { return search(s, i); };
    out.setting = s;
    out.trial = trial(v, truth, one);
    char step[64];
    std::snprintf(step, sizeof step, "%s%zu %.3f (%.2f ms)", out.path.empty() ? "" : ", ", s, out.trial.recall,
                  out.trial.ms);
    out.path += step;
    if (out.trial.recall + 1e-9 >= target) {
      out.reached = true;
      const Trial again = trial(v, truth, one);
      out.trial.ms = std::min(out.trial.ms, again.ms);
      break;
    }
  }
  return out;
}

std::vector<std::size_t> doubling(std::size_t from, std::size_t cap) {
  std::vector<std::size_t> out;
  for (std::size_t s = from; s < cap; s *= 2) out.push_back(s);
  out.push_back(cap);
  return out;
}

std::string fmt_bytes_note(double a, const char* a_name, double b, const char* b_name) {
  char buf[96];
  std::snprintf(buf, sizeof buf, "(%.0f %s + %.0f %s)", a, a_name, b, b_name);
  return buf;
}

std::string fmt_build(double ms) {
  char buf[48];
  std::snprintf(buf, sizeof buf, ", build %.1f ms", ms);
  return buf;
}

void print_tuned(const char* name, const char* knob, const Tuned& t, const Reference& ref, double bytes,
                 const std::string& bytes_note, double build_ms) {
  std::printf("  %-22s %-8s %6zu  %9.3f ms   recall@40 %.4f%s   %s/FAISS %7.3f   bytes/vector %7.1f %s   build %9.1f ms\n",
              name, knob, t.setting, t.trial.ms, t.trial.recall, t.reached ? "" : " (target not reached)",
              ref.name, ref.ms / t.trial.ms, bytes, bytes_note.c_str(), build_ms);
  std::printf("    %s tried: %s\n", knob, t.path.c_str());
}

// What every FAISS index is built from, searched with and set against.
struct FaissInputs {
  const Vectors& v;
  const std::vector<std::vector<float>>& queries;
  const std::vector<std::set<std::string>>& truth;
  const Reference& ref;
  int build_threads = 1;
};

// The rows a FAISS search found, in its order, without its empty slots.
std::vector<std::size_t> found_rows(const std::vector<faiss::Index::idx_t>& labels) {
  std::vector<std::size_t> out;
  for (auto l : labels) {
    if (l >= 0) out.push_back(static_cast<std::size_t>(l));
  }
  return out;
}

constexpr double kFloatBytes = kDim * sizeof(float);

// Binary flat index over the sign codes, then exact rescoring of the Hamming pool.
void binary_flat_figures(const FaissInputs& in) {
  const std::size_t n = in.v.rows();
  omp_set_num_threads(in.build_threads);
  const auto t_build = Clock::now();
  faiss::IndexBinaryFlat index(static_cast<int>(kDim));
  index.add(static_cast<faiss::Index::idx_t>(n), in.v.signs.data());
  const double build_ms = ms_since(t_build);
  omp_set_num_threads(1);
  std::vector<std::vector<std::uint8_t>> codes;
  for (const auto& q : in.queries) codes.push_back(quant::sign_code(q));
  std::vector<std::int32_t> distances;
  std::vector<faiss::Index::idx_t> labels;
  const Tuned t = tune(in.v, in.truth, in.ref.recall, doubling(kTopK, n), [&](std::size_t pool, std::size_t i) {
    distances.resize(pool);
    labels.resize(pool);
    index.search(1, codes[i].data(), static_cast<faiss::Index::idx_t>(pool), distances.data(), labels.data());
    return rescore(in.v, in.queries[i].data(), labels);
  });
  const double codes_bytes = static_cast<double>(index.xb.size()) / static_cast<double>(n);
  print_tuned("binary flat + rescore", "pool", t, in.ref, codes_bytes + kFloatBytes,
              fmt_bytes_note(codes_bytes, "codes", kFloatBytes, "floats"), build_ms);
}

// 8-bit scalar quantiser, inner product; past k = 40 its pool is rescored on the floats.
void scalar_quantiser_figures(const FaissInputs& in) {
  const std::size_t n = in.v.rows();
  const auto rows = static_cast<faiss::Index::idx_t>(n);
  omp_set_num_threads(in.build_threads);
  const auto t_build = Clock::now();
  faiss::IndexScalarQuantizer index(static_cast<int>(kDim), faiss::ScalarQuantizer::QT_8bit, faiss::METRIC_INNER_PRODUCT);
  index.train(std::min<faiss::Index::idx_t>(rows, 100'000), in.v.flat.data());
  index.add(rows, in.v.flat.data());
  const double build_ms = ms_since(t_build);
  omp_set_num_threads(1);
  std::vector<float> distances;
  std::vector<faiss::Index::idx_t> labels;
  const Tuned t = tune(in.v, in.truth, in.ref.recall, doubling(kTopK, n), [&](std::size_t pool, std::size_t i) {
    distances.resize(pool);
    labels.resize(pool);
    index.search(1, in.queries[i].data(), static_cast<faiss::Index::idx_t>(pool), distances.data(), labels.data());
    if (pool == kTopK) return found_rows(labels);
    return rescore(in.v, in.queries[i].data(), labels);
  });
  const double codes_bytes = static_cast<double>(index.codes.size()) / static_cast<double>(n);
  const bool rescored = t.setting > kTopK;
  print_tuned("scalar quantiser 8-bit", rescored ? "pool" : "k", t, in.ref, codes_bytes + (rescored ? kFloatBytes : 0.0),
              rescored ? fmt_bytes_note(codes_bytes, "codes", kFloatBytes, "floats") : std::string("(codes)"), build_ms);
}

// HNSW over the floats, inner product; efSearch raised until the recall is reached.
void hnsw_figures(const FaissInputs& in) {
  const std::size_t n = in.v.rows();
  if (n >= 500'000) {
    std::printf("  (building HNSW over %zu vectors; this takes minutes)\n", n);
    std::fflush(stdout);
  }
  omp_set_num_threads(in.build_threads);
  const auto t_build = Clock::now();
  faiss::IndexHNSWFlat index(static_cast<int>(kDim), 32, faiss::METRIC_INNER_PRODUCT);
  index.add(static_cast<faiss::Index::idx_t>(n), in.v.flat.data());
  const double build_ms = ms_since(t_build);
  omp_set_num_threads(1);
  std::vector<float> distances(kTopK);
  std::vector<faiss::Index::idx_t> labels(kTopK);
  const std::vector<std::size_t> ef = {40, 64, 96, 128, 192, 256, 384, 512, 768, 1024, 1536, 2048, 3072, 4096, 8192, 16384};
  const Tuned t = tune(in.v, in.truth, in.ref.recall, ef, [&](std::size_t ef_search, std::size_t i) {
    index.hnsw.efSearch = static_cast<int>(ef_search);
    index.search(1, in.queries[i].data(), static_cast<faiss::Index::idx_t>(kTopK), distances.data(), labels.data());
    return found_rows(labels);
  });
  const auto* storage = dynamic_cast<const faiss::IndexFlat*>(index.storage);
  const double storage_bytes = storage ? static_cast<double>(storage->codes.size()) / static_cast<double>(n) : kFloatBytes;
  const double graph_bytes = static_cast<double>(index.hnsw.neighbors.size() * sizeof(faiss::HNSW::storage_idx_t) +
                                                 index.hnsw.offsets.size() * sizeof(std::size_t) +
                                                 index.hnsw.levels.size() * sizeof(int)) /
                             static_cast<double>(n);
  print_tuned("HNSW flat, M 32", "efSearch", t, in.ref, storage_bytes + graph_bytes,
              fmt_bytes_note(storage_bytes, "floats", graph_bytes, "graph"), build_ms);
}

void faiss_comparison(const Vectors& v, const std::vector<std::vector<float>>& queries,
                      const std::vector<std::set<std::string>>& truth, const Reference& ref) {
  // Searches run on one thread below; the build thread count is read once, before that.
  static const int build_threads = std::max(1, std::min(4, omp_get_max_threads()));
  std::printf("FAISS %d.%d.%d at the %s's recall@40 %.4f (%s: %.3f ms, %.1f bytes/vector%s);\n"
              "  searches one query at a time on one thread, builds on %d threads; floats for rescoring held in memory\n",
              FAISS_VERSION_MAJOR, FAISS_VERSION_MINOR, FAISS_VERSION_PATCH, ref.name, ref.recall, ref.name, ref.ms,
              ref.bytes_per_vector, ref.build_ms > 0 ? fmt_build(ref.build_ms).c_str() : ", no index to build",
              build_threads);
  const FaissInputs in{v, queries, truth, ref, build_threads};
  binary_flat_figures(in);
  scalar_quantiser_figures(in);
  if (!g_skip_hnsw) hnsw_figures(in);
}

#endif  // VELMORRITH_HAVE_FAISS

bool g_skip_faiss = false;

// Writes `size` chunks to the store one file at a time; false (and why, printed) when a write fails.
bool write_corpus(store::Store& s, Corpus& corpus, std::size_t size) {
  const auto t_write = Clock::now();
  for (std::size_t f = 0, left = size; left > 0; ++f) {
    const std::size_t n = std::min(left, kFileChunks);
    auto records = corpus.file("f" + std::to_string(f) + ".md", n, "");
    if (auto r = s.replace_file_chunks("bench", "f" + std::to_string(f) + ".md", records, std::nullopt); !r) {
      std::printf("write failed: %s\n", r.error().to_string().c_str());
      return false;
    }
    left -= n;
  }
  std::printf("store write            %10.1f ms\n", ms_since(t_write));
  return true;
}

// The dense cache's first refresh: the resident index when the store is large enough for one.
struct ColdBuild {
  std::optional<dense_index::Refreshed> resident;
  double build_ms = 0;
  double bytes_per_vector = 0;
};

ColdBuild cold_build(store::Connection& db, dense_index::DenseCache& cache) {
  ColdBuild out;
  const auto t_build = Clock::now();
  auto refreshed = cache.refresh(db);
  out.build_ms = ms_since(t_build);
  if (!refreshed || !*refreshed) {
    std::printf("no resident index at this size (exact scan serves dense search)\n");
    return out;
  }
  out.resident = **refreshed;
  const auto& idx = *out.resident->index;
  const double bytes = static_cast<double>(idx.codes.size() + idx.qids.size() * 8 + idx.slots.size() * 2 +
                                           idx.version_added.size() * 8 + idx.version_removed.size() * 8);
  out.bytes_per_vector = bytes / static_cast<double>(idx.size());
  std::printf("cold index build       %10.1f ms\n", out.build_ms);
  std::printf("resident bytes/vector  %10.1f (float vector: %zu)\n", out.bytes_per_vector, kDim * 4);
  return out;
}

// The questions of one size, as texts for the keyword side and as vectors for the dense side.
// `truth` holds the exact search's top 40 for the first `dense_reps`, which the later steps are
// scored against.
struct Questions {
  std::vector<std::string> texts;
  std::vector<std::vector<float>> vectors;
  int dense_reps = 0;
  std::vector<std::set<std::string>> truth;
};

Questions make_questions(Corpus& corpus, std::size_t size, int queries) {
  Questions q;
  for (int i = 0; i < queries; ++i) q.texts.push_back(corpus.text(2));
  for (int i = 0; i < queries; ++i) q.vectors.push_back(corpus.near(static_cast<std::size_t>(i)));
  q.dense_reps = std::max(1, std::min(queries, size > 200'000 ? 3 : 10));
  q.truth.resize(static_cast<std::size_t>(q.dense_reps));
  return q;
}

// Keyword search against plain FTS5; returns the plain FTS5 time, which hybrid search is set against.
double keyword_figures(store::Connection& db, const Questions& q) {
  const int queries = static_cast<int>(q.texts.size());
  sqlite3_stmt* plain = nullptr;
  sqlite3_prepare_v2(db.raw(), "SELECT rowid FROM chunks_fts WHERE chunks_fts MATCH ?1 ORDER BY rank LIMIT 40", -1, &plain,
                     nullptr);
  const double ours_kw = mean_ms(queries, [&](int i) {
    (void)search::lexical_hits(db, search::FtsTable::Chunks, *search::fts_match_query(q.texts[i]), std::nullopt);
  });
  const double plain_kw = mean_ms(queries, [&](int i) {
    const std::string m = *search::fts_match_query(q.texts[i]);
    sqlite3_reset(plain);
    sqlite3_bind_text(plain, 1, m.c_str(), static_cast<int>(m.size()), SQLITE_TRANSIENT);
    while (sqlite3_step(plain) == SQLITE_ROW) {
    }
  });
  sqlite3_finalize(plain);
  std::printf("keyword search         %10.3f ms   plain FTS5 %8.3f ms   ratio %.2f\n", ours_kw, plain_kw, ours_kw / plain_kw);
  return plain_kw;
}

struct ExactFigures {
  double ours_ms = 0;
  double flat_ms = 0;
};

// Exact dense search against a flat float scan over vectors held in memory; fills `q.truth`.
ExactFigures exact_figures(store::Connection& db, const Vectors& vectors, Questions& q) {
  const std::vector<float>& flat = vectors.flat;
  ExactFigures out;
  out.ours_ms = mean_ms(q.dense_reps, [&](int i) {
    auto hits = search::brute_force_dense(db, q.vectors[i], 40, std::nullopt);
    for (const auto& h : *hits) q.truth[i].insert(h.key());
  });
  out.flat_ms = mean_ms(q.dense_reps, [&](int i) {
    std::vector<std::pair<float, std::size_t>> scores(flat.size() / kDim);
    for (std::size_t r = 0; r < scores.size(); ++r) {
      float dot = 0;
      const float* v = flat.data() + r * kDim;
      for (std::size_t d = 0; d < kDim; ++d) dot += v[d] * q.vectors[i][d];
      scores[r] = {dot, r};
    }
    std::partial_sort(scores.begin(), scores.begin() + std::min<std::size_t>(40, scores.size()), scores.end(),
                      [](const auto& a, const auto& b) { return a.first > b.first; });
  });
  std::printf("exact dense search     %10.3f ms   flat scan  %8.3f ms   ratio %.2f\n", out.ours_ms, out.flat_ms,
              out.ours_ms / out.flat_ms);
  return out;
}

// The exact dense list as hybrid search takes it at this size: over the float table the dense
// cache keeps, read on first use and again after a change, with the same hits as the plain scan.
void exact_table_figures(store::Connection& db, const support::Clock& clock, const Questions& q, double flat_ms) {
  dense_index::DenseCache exact_cache(clock);
  const auto t_read = Clock::now();
  auto first = exact_cache.exact_search(db, q.vectors[0], 40, std::nullopt);
  const double read_ms = ms_since(t_read);
  bool same = first.has_value();
  const double table_ms = mean_ms(q.dense_reps, [&](int i) {
    auto hits = exact_cache.exact_search(db, q.vectors[i], 40, std::nullopt);
    std::set<std::string> got;
    if (hits) {
      for (const auto& h : *hits) got.insert(h.key());
    }
    same = same && hits && got == q.truth[i];
  });
  std::printf("exact dense (table)    %10.3f ms   flat scan  %8.3f ms   ratio %.2f (goal <= 2)   first use %.1f ms%s\n",
              table_ms, flat_ms, table_ms / flat_ms, read_ms, same ? "" : "   HITS DIFFER FROM THE PLAIN SCAN");
}

// Hybrid search end to end (keyword, dense and fusion; the question's embedding is given).
void hybrid_figures(store::Connection& db, dense_index::DenseCache& cache, const Questions& q, double plain_kw) {
  const double hybrid_ms = mean_ms(static_cast<int>(q.texts.size()), [&](int i) {
    (void)search::hybrid_search(db, cache, q.texts[i], q.vectors[i], 40, std::nullopt);
  });
  std::printf("hybrid search          %10.3f ms   plain FTS5 %8.3f ms   ratio %.2f\n", hybrid_ms, plain_kw,
              hybrid_ms / plain_kw);
}

struct QuantFigures {
  double ms = 0;
  double recall = 0;
};

// The quantised index against exact search (time and recall@40), then against a bare scan of the
// same codes: popcount of the XOR with the query's sign code, the best candidate_budget kept by
// partial selection.
QuantFigures quantised_figures(store::Connection& db, const dense_index::Refreshed& r, const Vectors& vectors,
                               const Questions& q, double exact_ms) {
  QuantFigures out;
  out.ms = mean_ms(q.dense_reps, [&](int i) {
    auto hits = r.index->search(db, q.vectors[i], 40, std::nullopt, r.candidate_budget, r.rescore_budget);
    int found = 0;
    for (const auto& h : *hits) found += q.truth[i].contains(h.key()) ? 1 : 0;
    out.recall += found / 40.0;
  });
  out.recall /= q.dense_reps;
  std::printf("quantised index search %10.3f ms   exact      %8.3f ms   ratio %.3f   recall@40 %.4f\n", out.ms, exact_ms,
              out.ms / exact_ms, out.recall);
  const double popcount_ms = mean_ms(q.dense_reps, [&](int i) {
    const std::vector<std::uint8_t> code = quant::sign_code(q.vectors[i]);
    const std::size_t rows = vectors.rows();
    std::vector<std::pair<std::uint32_t, std::uint32_t>> dist(rows);
    const std::uint8_t* codes = vectors.signs.data();
    for (std::size_t row = 0; row < rows; ++row) {
      std::uint32_t d = 0;
      for (std::size_t w = 0; w < dense_index::kCodeBytes; w += 8) {
        std::uint64_t a = 0, b = 0;
        std::memcpy(&a, codes + row * dense_index::kCodeBytes + w, 8);
        std::memcpy(&b, code.data() + w, 8);
        d += static_cast<std::uint32_t>(std::popcount(a ^ b));
      }
      dist[row] = {d, static_cast<std::uint32_t>(row)};
    }
    const std::size_t keep = std::min(r.candidate_budget, rows);
    std::nth_element(dist.begin(), dist.begin() + static_cast<std::ptrdiff_t>(keep) - 1, dist.end());
  });
  std::printf("quantised index search %10.3f ms   popcount   %8.3f ms   ratio %.2f\n", out.ms, popcount_ms,
              out.ms / popcount_ms);
  return out;
}

// Incremental refresh after a one-file edit, against the cold build.
void refresh_figures(store::Store& s, dense_index::DenseCache& cache, Corpus& corpus, std::size_t size, double build_ms) {
  auto edited = corpus.file("f0.md", std::min(size, kFileChunks), "-edit");
  (void)s.replace_file_chunks("bench", "f0.md", edited, std::nullopt);
  const auto t_inc = Clock::now();
  auto again = cache.refresh(s.connection());
  const double inc_ms = ms_since(t_inc);
  std::printf("refresh after an edit  %10.1f ms   cold build %8.1f ms   ratio %.3f%s\n", inc_ms, build_ms, inc_ms / build_ms,
              again && *again ? "" : "  (refresh failed)");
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
  if (!write_corpus(s, corpus, size)) return;

  store::Connection& db = s.connection();
  support::SystemClock clock;
  dense_index::DenseCache cache(clock);
  const ColdBuild cold = cold_build(db, cache);
  Questions q = make_questions(corpus, size, queries);
  const double plain_kw = keyword_figures(db, q);
  Vectors vectors;
  if (!load_vectors(db, size, vectors)) return;
  const ExactFigures exact = exact_figures(db, vectors, q);
  if (!cold.resident) exact_table_figures(db, clock, q, exact.flat_ms);
  hybrid_figures(db, cache, q, plain_kw);

#ifdef VELMORRITH_HAVE_FAISS
  // Without a resident index the product's dense search is the exact one, at recall 1.
  Reference reference{"exact search", exact.ours_ms, 1.0, static_cast<double>(kDim * sizeof(float)), 0.0};
#endif
  if (cold.resident) {
    const QuantFigures quant = quantised_figures(db, *cold.resident, vectors, q, exact.ours_ms);
#ifdef VELMORRITH_HAVE_FAISS
    reference = {"quantised index", quant.ms, quant.recall, cold.bytes_per_vector, cold.build_ms};
#else
    (void)quant;
#endif
  }

#ifdef VELMORRITH_HAVE_FAISS
  {
    const std::vector<std::vector<float>> measured(q.vectors.begin(), q.vectors.begin() + q.dense_reps);
    try {
      if (!g_skip_faiss) faiss_comparison(vectors, measured, q.truth, reference);
    } catch (const std::exception& e) {
      std::printf("FAISS comparison failed: %s\n", e.what());
    }
  }
#else
  std::printf("FAISS comparison skipped: this build did not find FAISS (libfaiss-dev)\n");
#endif
  // The in-memory copy is only for the baselines; drop it before the refresh.
  vectors = Vectors{};

  if (cold.resident) refresh_figures(s, cache, corpus, size, cold.build_ms);
  std::printf("peak resident set so far %8.0f MiB\n", peak_rss_mib());
  std::error_code ec;
  fs::remove_all(dir, ec);
}

}  // namespace

int main(int argc, char** argv) {
  int queries = 50;
  std::vector<std::size_t> sizes;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--skip-faiss") {
      g_skip_faiss = true;
    } else if (a == "--skip-hnsw") {
      g_skip_hnsw = true;
    } else if (a == "--queries" && i + 1 < argc) {
      queries = std::max(1, std::atoi(argv[++i]));
    } else {
      sizes.push_back(static_cast<std::size_t>(std::strtoull(a.c_str(), nullptr, 10)));
    }
  }
  if (sizes.empty()) sizes = {100'000};
  for (std::size_t n : sizes) {
    if (n > 0) run(n, queries);
  }
  return 0;
}
