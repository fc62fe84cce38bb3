#pragma once
// Searching the retrieval database: keyword and exact dense lists, neighbour texts, hybrid
// search with reciprocal-rank fusion and near-duplicate folding, and the hit ordering of the
// second pass for code questions.
//
// Every function that takes the connection runs under the store lock its caller holds; none
// takes a lock or opens a transaction of its own.

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "velmorrith/local-retrieval/search_hit.hpp"
#include "velmorrith/local-retrieval/store/errors.hpp"
#include "velmorrith/local-retrieval/store/sqlite.hpp"

namespace velmorrith::dense_index {
class DenseCache;
}

namespace velmorrith::search {

template <class T>
using DbResult = std::expected<T, store::DbError>;

inline constexpr std::size_t LEXICAL_HIT_LIMIT = 40;
inline constexpr std::size_t DENSE_LIST_SIZE = 40;
inline constexpr double RRF_K = 60.0;
inline constexpr std::size_t FUSION_CANDIDATE_FACTOR = 3;
inline constexpr double NEAR_DUPLICATE_JACCARD = 0.9;
inline constexpr std::size_t SHINGLE_TOKENS = 5;

// ---------------------------------------------------------------- keyword and exact dense lists

// The question's distinct lower-cased terms, each quoted, joined by " OR "; none without terms.
[[nodiscard]] std::optional<std::string> fts_match_query(std::string_view question);

enum class FtsTable { Chunks, CodeTerms };  // "chunks_fts", "code_terms_fts"

// At most 40 visible hits in bm25 order.
[[nodiscard]] DbResult<std::vector<SearchHit>> lexical_hits(store::Connection& connection, FtsTable table,
                                                            std::string_view match, const Pins& pins);

// The k visible hits of highest exact cosine against every stored vector.
[[nodiscard]] DbResult<std::vector<SearchHit>> brute_force_dense(store::Connection& connection,
                                                                 std::span<const float> query, std::size_t k,
                                                                 const Pins& pins);

struct Neighbours {
  std::optional<std::string> before;
  std::optional<std::string> after;
};
[[nodiscard]] DbResult<Neighbours> neighbours(store::Connection& connection, std::string_view source_id,
                                              std::string_view chunk_id, const Pins& pins);

// ---------------------------------------------------------------- hybrid search

[[nodiscard]] DbResult<std::vector<SearchHit>> hybrid_search(store::Connection& connection,
                                                             dense_index::DenseCache& cache, std::string_view question,
                                                             std::span<const float> query_vector, std::size_t top_k,
                                                             const Pins& pins);

// The fused ranking of one question before it is cut to a size: the keyword, dense, symbol
// and code-term lists do not depend on the number of hits asked for, so searches of several
// sizes over one store state can share it. cut_fused(fused_list(...), k) is hybrid_search(..., k).
// An empty `query_vector` leaves the dense list out: the keyword, symbol and code-term lists
// alone.
struct FusedList {
  std::vector<std::optional<SearchHit>> entries;  // in fused order, each with its fused score
};
[[nodiscard]] DbResult<FusedList> fused_list(store::Connection& connection, dense_index::DenseCache& cache,
                                             std::string_view question, std::span<const float> query_vector,
                                             const Pins& pins);
[[nodiscard]] std::vector<SearchHit> cut_fused(const FusedList& fused, std::size_t top_k);

[[nodiscard]] std::vector<SearchHit> dedupe_near_duplicates(std::vector<SearchHit> candidates, std::size_t top_k,
                                                            double threshold);

// ---------------------------------------------------------------- hit ordering

inline constexpr std::size_t SESSION_FOLDER_LIMIT = 3;
inline constexpr std::size_t SESSION_FOLDER_HIT_LIMIT = 5;

struct SessionFolder {
  std::string source_id;
  std::string dir;
  friend bool operator==(const SessionFolder&, const SessionFolder&) = default;
};

[[nodiscard]] bool hits_quorum(std::span<const SearchHit> hits);
[[nodiscard]] std::vector<SearchHit> order_hits_by_scores(std::vector<SearchHit> hits, std::span<const double> scores,
                                                          std::size_t n);
[[nodiscard]] std::vector<SearchHit> demote_test_hits(std::vector<SearchHit> hits, std::string_view question);
[[nodiscard]] bool is_test_path(std::string_view path);
[[nodiscard]] bool query_mentions_tests(std::string_view question);
[[nodiscard]] std::vector<SearchHit> session_folder_hits(std::vector<SearchHit> hits, std::span<const SearchHit> wide,
                                                         std::span<const SessionFolder> folders);
void remember_session_folder(std::vector<SessionFolder>& folders, std::span<const SearchHit> hits);

}  // namespace velmorrith::search
