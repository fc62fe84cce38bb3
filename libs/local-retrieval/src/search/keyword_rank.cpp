// FTS5's default rank is bm25, and computing it for a match reads that row's size in tokens
// from the table's size records: one lookup per match, most of the cost of ranking a query
// whose words are common. Only the best few dozen matches are ever read, so the ranking here
// reads, for every match, only what the index already holds (how often each query phrase occurs
// and where), from which a least possible rank follows: the row holds at least as many tokens
// as the furthest occurrence reaches, and bm25 only falls as a row grows. Matches are then
// ranked exactly, row size and all, in the order of those bounds, and a match is handed out
// once no unranked match could come before it.
//
// The exact rank repeats FTS5's bm25 step by step (k1 = 1.2, b = 0.75, every instance weighing
// 1, the same inverse document frequencies and average row size, summed phrase by phrase), so
// it is the same double FTS5 gives. Each step is monotonic in the row size, so the same steps
// with a smaller row size never give a greater rank than the exact one. The file is compiled
// without fusing multiplications into additions, so each step rounds as FTS5's does. Row sizes
// come from the table's own size records (`<table>_docsize`, one varint per column), which both
// keyword tables keep (FTS5's default); the randomized comparison in the search tests holds the
// whole order against FTS5's `ORDER BY rank`.

#include "search/keyword_rank.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <new>

#include "velmorrith/local-retrieval/store/sqlite.hpp"
#include "velmorrith/support/try.hpp"

namespace velmorrith::search::detail {

namespace {

constexpr double kK1 = 1.2;
constexpr double kB = 0.75;
constexpr const char* kFunction = "velmorrith_bm25_parts";

// Per query (FTS5 keeps it with the cursor): the statistics bm25 uses, and scratch space.
struct QueryStats {
  double avgdl = 0.0;
  std::vector<double> idf;
  bool reported = false;
  std::vector<double> out;
  std::vector<int> furthest;  // per column
};

int count_rows(const Fts5ExtensionApi*, Fts5Context*, void* user) {
  ++*static_cast<sqlite3_int64*>(user);
  return SQLITE_OK;
}

void delete_stats(void* p) { delete static_cast<QueryStats*>(p); }

// For each match: [least row size, count of each phrase]; the first match's value is preceded
// by [average row size, inverse document frequency of each phrase].
void bm25_parts(const Fts5ExtensionApi* api, Fts5Context* fts, sqlite3_context* ctx, int, sqlite3_value**) {
  try {
    const int phrases = api->xPhraseCount(fts);
    auto* stats = static_cast<QueryStats*>(api->xGetAuxdata(fts, 0));
    if (stats == nullptr) {
      auto made = std::make_unique<QueryStats>();
      sqlite3_int64 rows = 0, tokens = 0;
      int rc = api->xRowCount(fts, &rows);
      if (rc == SQLITE_OK) rc = api->xColumnTotalSize(fts, -1, &tokens);
      if (rc != SQLITE_OK) return sqlite3_result_error_code(ctx, rc);
      made->avgdl = static_cast<double>(tokens) / static_cast<double>(rows);
      made->idf.resize(static_cast<std::size_t>(phrases));
      for (int i = 0; i < phrases; ++i) {
        sqlite3_int64 hits = 0;
        rc = api->xQueryPhrase(fts, i, &hits, count_rows);
        if (rc != SQLITE_OK) return sqlite3_result_error_code(ctx, rc);
        double idf = std::log((rows - hits + 0.5) / (hits + 0.5));
        if (idf <= 0.0) idf = 1e-6;
        made->idf[static_cast<std::size_t>(i)] = idf;
      }
      made->furthest.resize(static_cast<std::size_t>(std::max(0, api->xColumnCount(fts))));
      stats = made.get();
      rc = api->xSetAuxdata(fts, made.release(), delete_stats);  // deleted by SQLite even on failure
      if (rc != SQLITE_OK) return sqlite3_result_error_code(ctx, rc);
    }
    std::vector<double>& out = stats->out;
    out.clear();
    if (!stats->reported) {
      out.push_back(stats->avgdl);
      out.insert(out.end(), stats->idf.begin(), stats->idf.end());
      stats->reported = true;
    }
    const std::size_t base = out.size();
    out.resize(base + 1 + static_cast<std::size_t>(phrases), 0.0);
    std::fill(stats->furthest.begin(), stats->furthest.end(), -1);
    int instances = 0;
    int rc = api->xInstCount(fts, &instances);
    for (int i = 0; rc == SQLITE_OK && i < instances; ++i) {
      int phrase = 0, column = 0, offset = 0;
      rc = api->xInst(fts, i, &phrase, &column, &offset);
      if (rc != SQLITE_OK) break;
      if (phrase < 0 || phrase >= phrases || column < 0 || static_cast<std::size_t>(column) >= stats->furthest.size()) {
        rc = SQLITE_CORRUPT_VTAB;
        break;
      }
      out[base + 1 + static_cast<std::size_t>(phrase)] += 1.0;
      int& far = stats->furthest[static_cast<std::size_t>(column)];
      far = std::max(far, offset);
    }
    if (rc != SQLITE_OK) return sqlite3_result_error_code(ctx, rc);
    // An occurrence at token offset o means its column holds at least o + 1 tokens.
    double least = 0.0;
    for (int far : stats->furthest) least += far < 0 ? 0.0 : static_cast<double>(far) + 1.0;
    out[base] = least;
    sqlite3_result_blob(ctx, out.data(), static_cast<int>(out.size() * sizeof(double)), SQLITE_TRANSIENT);
  } catch (const std::bad_alloc&) {
    sqlite3_result_error_nomem(ctx);
  } catch (...) {
    // Nothing may unwind through the engine's frames.
    sqlite3_result_error_code(ctx, SQLITE_ERROR);
  }
}

// The sum of the varints of a size record: the row's tokens over all its columns.
std::optional<double> row_size(store::ByteView record) {
  const unsigned char* p = record.data();
  const std::size_t n = record.size();
  std::uint64_t total = 0;
  for (std::size_t i = 0; i < n;) {
    std::uint64_t v = 0;
    std::size_t used = 0;
    bool complete = false;
    while (!complete && used < 9 && i + used < n) {
      const unsigned char byte = p[i + used++];
      if (used == 9) {
        v = (v << 8) | byte;
        complete = true;
      } else {
        v = (v << 7) | (byte & 0x7f);
        complete = (byte & 0x80) == 0;
      }
    }
    if (!complete) return std::nullopt;
    // A token count held as a signed 32-bit value, as FTS5 reads it.
    total += static_cast<std::uint32_t>(v);
    i += used;
  }
  return static_cast<double>(total);
}

}  // namespace

int register_keyword_rank(sqlite3* db) {
  fts5_api* api = nullptr;
  sqlite3_stmt* st = nullptr;
  int rc = sqlite3_prepare_v2(db, "SELECT fts5(?1)", -1, &st, nullptr);
  if (rc != SQLITE_OK) return rc;
  sqlite3_bind_pointer(st, 1, static_cast<void*>(&api), "fts5_api_ptr", nullptr);
  sqlite3_step(st);
  rc = sqlite3_finalize(st);
  if (rc != SQLITE_OK) return rc;
  if (api == nullptr || api->iVersion < 2) return SQLITE_ERROR;
  return api->xCreateFunction(api, kFunction, nullptr, bm25_parts, nullptr);
}

double KeywordRanking::rank_of(std::size_t match, double row_size) const {
  // bm25 as FTS5 computes it, operation for operation.
  const double* f = freqs_.data() + match * idf_.size();
  const double D = row_size;
  double score = 0.0;
  for (std::size_t i = 0; i < idf_.size(); ++i) {
    score += idf_[i] * ((f[i] * (kK1 + 1.0)) / (f[i] + kK1 * (1 - kB + kB * D / avgdl_)));
  }
  return -1.0 * score;
}

DbResult<KeywordRanking> KeywordRanking::start(store::Connection& connection, FtsTable table, std::string_view match) {
  // The table name is one of two constants, never input.
  const char* sql = table == FtsTable::Chunks
                        ? "SELECT rowid, velmorrith_bm25_parts(chunks_fts) FROM chunks_fts WHERE chunks_fts MATCH ?1"
                        : "SELECT rowid, velmorrith_bm25_parts(code_terms_fts) FROM code_terms_fts\n"
                          "WHERE code_terms_fts MATCH ?1";
  VEL_ASSIGN_OR_RETURN(auto st, connection.cached(sql));
  VEL_TRY(st.bind(1, match));
  KeywordRanking out(connection, table);
  std::vector<double> least;
  bool first = true;
  std::size_t phrases = 0;
  const auto malformed = [] { return std::unexpected(store::DbError::out_of_range("malformed full-text match counts")); };
  for (;;) {
    VEL_ASSIGN_OR_RETURN(auto row, st.step());
    if (!row) break;
    VEL_ASSIGN_OR_RETURN(auto rowid, st.int64(0));
    VEL_ASSIGN_OR_RETURN(auto parts, st.blob_view(1));
    if (parts.size() % sizeof(double) != 0) return malformed();
    const std::size_t count = parts.size() / sizeof(double);
    const unsigned char* bytes = parts.data();
    auto value = [&](std::size_t i) {
      double v;
      std::memcpy(&v, bytes + i * sizeof(double), sizeof(double));
      return v;
    };
    std::size_t at = 0;
    if (first) {
      // [avgdl, idf x n, least, freq x n]
      if (count < 2 || count % 2 != 0) return malformed();
      phrases = count / 2 - 1;
      out.avgdl_ = value(0);
      for (std::size_t i = 0; i < phrases; ++i) out.idf_.push_back(value(1 + i));
      at = 1 + phrases;
      first = false;
    }
    if (count - at != 1 + phrases) return malformed();
    out.rowids_.push_back(rowid);
    least.push_back(value(at));
    for (std::size_t i = 0; i < phrases; ++i) out.freqs_.push_back(value(at + 1 + i));
  }
  out.bounds_.reserve(out.rowids_.size());
  for (std::size_t m = 0; m < out.rowids_.size(); ++m) out.bounds_.emplace_back(out.rank_of(m, least[m]), m);
  std::sort(out.bounds_.begin(), out.bounds_.end());
  return out;
}

DbResult<std::optional<std::int64_t>> KeywordRanking::next() {
  // The heap's comparison: its front is the least rank, then the least rowid.
  const auto later = [](const Scored& a, const Scored& b) {
    return a.rank > b.rank || (a.rank == b.rank && a.rowid > b.rowid);
  };
  // Rank exactly every match that could come before the best ranked one: a bound equal to its
  // rank may still hide an equal rank with a smaller rowid.
  while (next_bound_ < bounds_.size() && (scored_.empty() || !(scored_.front().rank < bounds_[next_bound_].first))) {
    const std::size_t m = bounds_[next_bound_++].second;
    VEL_ASSIGN_OR_RETURN(auto st, connection_->cached(table_ == FtsTable::Chunks ? "SELECT sz FROM chunks_fts_docsize WHERE id = ?1"
                                                             : "SELECT sz FROM code_terms_fts_docsize WHERE id = ?1"));
    VEL_TRY(st.bind(1, rowids_[m]));
    VEL_ASSIGN_OR_RETURN(auto row, st.step());
    // FTS5 itself fails a query whose match has no size record.
    if (!row) return std::unexpected(store::DbError::out_of_range("a full-text match without its size record"));
    VEL_ASSIGN_OR_RETURN(auto record, st.blob_view(0));
    const std::optional<double> size = row_size(record);
    if (!size) return std::unexpected(store::DbError::out_of_range("a malformed full-text size record"));
    scored_.push_back(Scored{rank_of(m, *size), rowids_[m]});
    std::push_heap(scored_.begin(), scored_.end(), later);
  }
  if (scored_.empty()) return std::optional<std::int64_t>{};
  std::pop_heap(scored_.begin(), scored_.end(), later);
  const std::int64_t rowid = scored_.back().rowid;
  scored_.pop_back();
  return std::optional<std::int64_t>(rowid);
}

}  // namespace velmorrith::search::detail
