#pragma once
// The shared row mapping of search hits: which column holds which field.

#include "velmorrith/local-retrieval/search.hpp"

namespace velmorrith::search::detail {

struct HitColumns {
  int id, source_id, relative_path, text, context_header, origin, page, code_language, code_line_start, code_line_end,
      read_with_cloud;
};

// Text columns must hold text; page and line numbers must lie in 0..4,294,967,295.
DbResult<SearchHit> map_hit(const store::Statement& st, const HitColumns& columns);

// The exact dense scan's statement, shared by the plain scan and the float table read from it,
// so that both see the rows in the same order; and its columns.
inline constexpr std::string_view kExactScanSql =
    "SELECT c.id, c.source_id, c.relative_path, c.text, c.context_header, c.origin,\n"
    "c.version_added, c.version_removed, v.embedding, c.page,\n"
    "c.code_language, c.code_line_start, c.code_line_end, c.read_with_cloud\n"
    "FROM chunk_vectors v\n"
    "JOIN chunks c ON c.source_id = v.source_id AND c.id = v.chunk_id";
inline constexpr int kExactSourceColumn = 1, kExactAddedColumn = 6, kExactRemovedColumn = 7, kExactVectorColumn = 8;
inline constexpr HitColumns kExactHitColumns{0, 1, 2, 3, 4, 5, 9, 10, 11, 12, 13};

// One chunk row by its key, with the keyword list's columns.
inline constexpr std::string_view kChunkByKeySql =
    "SELECT c.id, c.source_id, c.relative_path, c.text, c.context_header, c.origin,\n"
    "c.version_added, c.version_removed, c.page,\n"
    "c.code_language, c.code_line_start, c.code_line_end, c.read_with_cloud\n"
    "FROM chunks c WHERE c.source_id = ?1 AND c.id = ?2";
inline constexpr HitColumns kChunkByKeyColumns{0, 1, 2, 3, 4, 5, 8, 9, 10, 11, 12};

DbResult<std::pair<std::int64_t, std::optional<std::int64_t>>> versions(const store::Statement& st, int added,
                                                                        int removed);

}  // namespace velmorrith::search::detail
