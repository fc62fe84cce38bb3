#pragma once
// The keyword lists' ranking: the matches of a full-text query in FTS5's `ORDER BY rank` order
// (bm25 ascending, then rowid), without reading every match's row size.

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "velmorrith/local-retrieval/search.hpp"

struct sqlite3;

namespace velmorrith::search::detail {

// Adds the full-text helper function the ranking reads to a new connection; an SQLite code.
int register_keyword_rank(sqlite3* db);

class KeywordRanking {
 public:
  // Runs the query once, reading each match's query-term counts (no row sizes).
  static DbResult<KeywordRanking> start(store::Connection& connection, FtsTable table, std::string_view match);
  // The rowid of the next match in rank order; none after the last.
  DbResult<std::optional<std::int64_t>> next();

 private:
  struct Scored {
    double rank;
    std::int64_t rowid;
  };
  explicit KeywordRanking(store::Connection& connection, FtsTable table) : connection_(&connection), table_(table) {}
  double rank_of(std::size_t match, double row_size) const;

  store::Connection* connection_;
  FtsTable table_;
  double avgdl_ = 0.0;
  std::vector<double> idf_;                 // per phrase
  std::vector<std::int64_t> rowids_;        // per match
  std::vector<double> freqs_;               // per match, one per phrase
  std::vector<std::pair<double, std::size_t>> bounds_;  // (least possible rank, match), ascending
  std::size_t next_bound_ = 0;
  std::vector<Scored> scored_;              // a heap, the first in rank order at its front
};

}  // namespace velmorrith::search::detail
