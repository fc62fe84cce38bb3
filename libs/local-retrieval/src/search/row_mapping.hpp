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

}  // namespace velmorrith::search::detail
