// Plain reads of live chunk texts for practice: a stable keyset page over every chunk, and the
// chunks of one file in reading order.

#include "store/internal.hpp"
#include "store/sql.hpp"
#include "velmorrith/support/try.hpp"

namespace velmorrith::store {

// Pages by position, not by offset: the caller hands back the source, path and ordinal of the last
// row it got, and kChunksPage returns the rows that sort strictly after that triple. Chunks added
// or removed before the cursor therefore shift nothing. A null source_id covers all sources that
// are not revoked.
DbResult<std::vector<PageChunk>> Store::chunks_page(std::optional<std::string_view> source_id,
                                                    const std::optional<ChunkCursor>& after, std::uint32_t limit) {
  // The three are set together or stay null together. The query tests the source alone for null,
  // so a cursor with a source but a null path would make the comparison NULL for that source's
  // rows and drop them. After ("s1", "a.md", 4) comes ("s1", "a.md", 5), then ("s1", "b.md", 0).
  std::optional<std::string_view> cursor_source;
  std::optional<std::string_view> cursor_path;
  std::optional<std::int64_t> cursor_ordinal;
  if (after) {
    cursor_source = after->source_id;
    cursor_path = after->relative_path;
    cursor_ordinal = after->ordinal;
  }
  VEL_ASSIGN_OR_RETURN(Statement statement, detail::prepare_bound(connection_, sql::kChunksPage, source_id, cursor_source,
                                                          cursor_path, cursor_ordinal, limit));
  std::vector<PageChunk> out;
  for (;;) {
    VEL_ASSIGN_OR_RETURN(bool row, statement.step());
    if (!row) break;
    PageChunk c;
    VEL_ASSIGN_OR_RETURN(c.source_id, statement.text(0));
    VEL_ASSIGN_OR_RETURN(c.relative_path, statement.text(1));
    VEL_ASSIGN_OR_RETURN(c.ordinal, statement.int64(2));
    VEL_ASSIGN_OR_RETURN(c.text, statement.text(3));
    VEL_ASSIGN_OR_RETURN(c.context_header, statement.text(4));
    VEL_ASSIGN_OR_RETURN(c.is_code, statement.boolean(5));
    out.push_back(std::move(c));
  }
  return out;
}

// An unknown path and a revoked source both give an empty list, not an error. The origin in column
// 6 is what this query returns beyond the columns of chunks_page.
DbResult<std::vector<FileChunk>> Store::file_chunks(std::string_view source_id, std::string_view relative_path,
                                                    std::uint32_t limit) {
  VEL_ASSIGN_OR_RETURN(Statement statement,
               detail::prepare_bound(connection_, sql::kFileChunks, source_id, relative_path, limit));
  std::vector<FileChunk> out;
  for (;;) {
    VEL_ASSIGN_OR_RETURN(bool row, statement.step());
    if (!row) break;
    FileChunk c;
    VEL_ASSIGN_OR_RETURN(c.source_id, statement.text(0));
    VEL_ASSIGN_OR_RETURN(c.relative_path, statement.text(1));
    VEL_ASSIGN_OR_RETURN(c.ordinal, statement.int64(2));
    VEL_ASSIGN_OR_RETURN(c.text, statement.text(3));
    VEL_ASSIGN_OR_RETURN(c.context_header, statement.text(4));
    VEL_ASSIGN_OR_RETURN(c.is_code, statement.boolean(5));
    VEL_ASSIGN_OR_RETURN(c.origin, statement.text(6));
    out.push_back(std::move(c));
  }
  return out;
}

}  // namespace velmorrith::store
