// Keyword and exact dense lists, neighbour texts and the row mapping of search hits.

#include <algorithm>
#include <unordered_set>

#include "search/best_k.hpp"
#include "search/keyword_rank.hpp"
#include "search/row_mapping.hpp"
#include "velmorrith/local-retrieval/quant_score.hpp"
#include "velmorrith/local-retrieval/search.hpp"
#include "velmorrith/local-retrieval/store/store.hpp"
#include "velmorrith/support/try.hpp"
#include "velmorrith/support/unicode.hpp"

namespace velmorrith::search {

// With a pin, a source is seen as it stood at the pinned version: a row added at 3 and removed at
// 5 is visible at pins 3 and 4, but not at 2 or 5.
bool visible(const Pins& pins, std::string_view source_id, std::int64_t version_added,
             std::optional<std::int64_t> version_removed) {
  if (pins) {
    auto it = pins->find(source_id);
    if (it != pins->end()) {
      const std::int64_t p = it->second;
      return version_added <= p && (!version_removed || *version_removed > p);
    }
  }
  // Without a pin for this source, the current state counts: any row with a removal version is
  // hidden.
  return !version_removed.has_value();
}

namespace detail {

DbResult<std::optional<std::uint32_t>> optional_u32(const store::Statement& st, int column) {
  if (st.is_null(column)) return std::optional<std::uint32_t>{};
  VEL_ASSIGN_OR_RETURN(auto v, st.int64(column));
  // The range is checked before the cast, which would otherwise wrap a negative or larger value
  // into a plausible number.
  if (v < 0 || v > 0xFFFFFFFFll) return std::unexpected(store::DbError::out_of_range("column value out of the 32-bit range"));
  return std::optional<std::uint32_t>(static_cast<std::uint32_t>(v));
}

// Takes the column positions from the caller, so statements with different column orders share one
// mapping. The first column that fails to read fails the whole hit.
DbResult<SearchHit> map_hit(const store::Statement& st, const HitColumns& c) {
  SearchHit h;
  auto text = [&](int col, std::string& out) -> DbResult<void> {
    VEL_ASSIGN_OR_RETURN(out, st.text(col));
    return {};
  };
  VEL_TRY(text(c.id, h.id));
  VEL_TRY(text(c.source_id, h.source_id));
  VEL_TRY(text(c.relative_path, h.relative_path));
  VEL_TRY(text(c.text, h.text));
  VEL_TRY(text(c.context_header, h.context_header));
  VEL_TRY(text(c.origin, h.origin));
  VEL_ASSIGN_OR_RETURN(h.page, optional_u32(st, c.page));
  std::optional<std::string> language;
  if (!st.is_null(c.code_language)) {
    VEL_ASSIGN_OR_RETURN(language, st.text(c.code_language));
  }
  auto start = optional_u32(st, c.code_line_start);
  VEL_TRY(start);
  auto end = optional_u32(st, c.code_line_end);
  VEL_TRY(end);
  // A code span needs language, first line and last line together; if one is null the hit counts
  // as not code. The line columns are read even without a language, so an out-of-range line still
  // fails the row.
  if (language && *start && *end) h.code = CodeSpan{std::move(*language), **start, **end};
  VEL_ASSIGN_OR_RETURN(auto cloud, st.int64(c.read_with_cloud));
  h.read_with_cloud = cloud != 0;
  return h;
}

// The pair goes straight into visible(), where an empty second value means the row was not
// removed.
DbResult<std::pair<std::int64_t, std::optional<std::int64_t>>> versions(const store::Statement& st, int added,
                                                                        int removed) {
  VEL_ASSIGN_OR_RETURN(auto a, st.int64(added));
  VEL_ASSIGN_OR_RETURN(auto r, st.optional_int64(removed));
  return std::pair{a, r};
}

}  // namespace detail

// Turns a question into quoted words joined by OR: "Parse the parse-tree" becomes "parse" OR "the"
// OR "tree". Repeats are dropped after lowercasing, and the first occurrence sets the order.
std::optional<std::string> fts_match_query(std::string_view question) {
  std::vector<std::string> terms;
  std::unordered_set<std::string> seen;
  std::string piece;
  auto flush = [&] {
    if (piece.empty()) return;
    std::string term = unicode::to_lower(piece);
    piece.clear();
    if (seen.insert(term).second) terms.push_back(std::move(term));
  };
  for (std::size_t pos = 0; pos < question.size();) {
    const std::size_t start = pos;
    const char32_t c = unicode::decode_next(question, pos);
    if (unicode::is_alphabetic(c) || unicode::is_numeric(c)) {
      // The character's original bytes are appended, so multi-byte letters stay whole.
      piece.append(question.substr(start, pos - start));
    } else {
      flush();
    }
  }
  // A question that ends in a word has no separator after it, so the last word is flushed here.
  flush();
  if (terms.empty()) return std::nullopt;
  std::string out;
  for (std::size_t i = 0; i < terms.size(); ++i) {
    if (i > 0) out += " OR ";
    // The quotes make FTS5 read each term as a string, so a word such as "not" or "near" cannot
    // act as an operator. Quote characters in the question are separators and do not reach a term.
    out += '"' + terms[i] + '"';
  }
  return out;
}

DbResult<std::vector<SearchHit>> lexical_hits(store::Connection& connection, FtsTable table, std::string_view match,
                                              const Pins& pins) {
  // The matches come in FTS5's rank order (see KeywordRanking), and each chunk row is read
  // only when its turn comes: joining the chunk rows inside the ranked statement would read the
  // columns of every match when at most 40 are wanted.
  VEL_ASSIGN_OR_RETURN(auto ranking, detail::KeywordRanking::start(connection, table, match));
  VEL_ASSIGN_OR_RETURN(auto row_of, connection.cached(
      "SELECT c.id, c.source_id, c.relative_path, c.text, c.context_header, c.origin,\n"
      "c.version_added, c.version_removed, c.page,\n"
      "c.code_language, c.code_line_start, c.code_line_end, c.read_with_cloud\n"
      "FROM chunks c WHERE c.rowid = ?1"));
  // Positions follow the SELECT above; 6 and 7 are skipped because they hold the version columns,
  // read separately below.
  static constexpr detail::HitColumns kColumns{0, 1, 2, 3, 4, 5, 8, 9, 10, 11, 12};
  std::vector<SearchHit> out;
  // The limit counts hits that were kept. Matches without a chunk row or hidden by the pins use up
  // no place, and the ranking is asked for another.
  while (out.size() < LEXICAL_HIT_LIMIT) {
    auto rowid = ranking.next();
    VEL_TRY(rowid);
    if (!*rowid) break;
    // SQLite refuses to bind to a statement that has been stepped and not reset, so the previous
    // row is let go first.
    row_of.reset();
    VEL_TRY(row_of.bind(1, **rowid));
    VEL_ASSIGN_OR_RETURN(auto found, row_of.step());
    if (!found) continue;  // an index entry without its chunk row, as the join would drop it
    VEL_ASSIGN_OR_RETURN(auto hit, detail::map_hit(row_of, kColumns));
    VEL_ASSIGN_OR_RETURN(auto v, detail::versions(row_of, 6, 7));
    if (!visible(pins, hit.source_id, v.first, v.second)) continue;
    out.push_back(std::move(hit));
  }
  // Ends the last read, so the cached statement is not left open on a row.
  row_of.reset();
  return out;
}

// Scans every stored row and keeps the k best by cosine score. Unlike lexical_hits, it skips a row
// it cannot read instead of failing the search; only preparing the statement and the parameter
// check return an error.
DbResult<std::vector<SearchHit>> brute_force_dense(store::Connection& connection, std::span<const float> query,
                                                   std::size_t k, const Pins& pins) {
  if (query.empty()) return std::vector<SearchHit>{};
  VEL_ASSIGN_OR_RETURN(auto st, connection.prepare(detail::kExactScanSql));
  VEL_TRY(st.check_parameter_count(0));
  // Only the rows that enter the best k are mapped into hits, and each vector is scored in
  // place; the order equals a stable sort of every row by score.
  detail::BestK<SearchHit> best(k);
  // Without pins visibility comes down to having no removal version, so the source column need not
  // be read for each row.
  const bool any_pins = pins && !pins->empty();
  // The counter also advances for skipped rows. The gaps do no harm, since BestK only compares
  // these numbers to put the earlier of two equal scores first.
  for (std::size_t order = 0;; ++order) {
    auto row = st.step();
    if (!row || !*row) break;  // a failing step ends the scan; what was read is ranked
    auto v = detail::versions(st, detail::kExactAddedColumn, detail::kExactRemovedColumn);
    if (!v) continue;
    if (any_pins) {
      auto source = st.text_view(detail::kExactSourceColumn);
      if (!source) continue;
      if (!visible(pins, *source, v->first, v->second)) continue;
    } else if (v->second) {
      continue;
    }
    auto blob = st.blob_view(detail::kExactVectorColumn);
    if (!blob || !store::embedding_blob_is_finite(*blob)) continue;  // a damaged vector is refused
    const double score = quant::exact_cosine_stored(query, *blob);
    // Asked before map_hit, so the text columns are not copied for a row that cannot enter. With k
    // = 0 no row enters.
    if (!best.would_enter(score)) continue;
    auto hit = detail::map_hit(st, detail::kExactHitColumns);
    // A row whose mapping fails is dropped before push, so it displaces no held hit.
    if (!hit) continue;
    best.push(score, order, std::move(*hit));
  }
  return std::move(best).take();
}

// Finds the chunks directly before and after the given one in the same source and file. At the
// start or end of a file one side has no row and keeps its initial value.
DbResult<Neighbours> neighbours(store::Connection& connection, std::string_view source_id, std::string_view chunk_id,
                                const Pins& pins) {
  VEL_ASSIGN_OR_RETURN(auto st, connection.cached(
      "SELECT n.ordinal - c.ordinal, n.text, n.version_added, n.version_removed\n"
      "FROM chunks c\n"
      "JOIN chunks n ON n.source_id = c.source_id AND n.relative_path = c.relative_path\n"
      "AND n.ordinal IN (c.ordinal - 1, c.ordinal + 1)\n"
      "WHERE c.source_id = ?1 AND c.id = ?2"));
  VEL_TRY(st.bind_all(source_id, chunk_id));
  Neighbours out;
  for (;;) {
    VEL_ASSIGN_OR_RETURN(auto row, st.step());
    if (!row) break;
    // The join admits only ordinals one below or one above, so the difference is -1 or 1, and
    // whatever is not -1 is the chunk after.
    VEL_ASSIGN_OR_RETURN(auto diff, st.int64(0));
    VEL_ASSIGN_OR_RETURN(auto text, st.text(1));
    VEL_ASSIGN_OR_RETURN(auto v, detail::versions(st, 2, 3));
    // Rows of different versions can share an ordinal, so each is checked against the pins before
    // its text is used.
    if (!visible(pins, source_id, v.first, v.second)) continue;
    (diff == -1 ? out.before : out.after) = std::move(text);
  }
  return out;
}

}  // namespace velmorrith::search
