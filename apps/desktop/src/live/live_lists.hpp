#pragma once
// The chunk ids of a speculative search, as the live session passes them on. Pure; any thread;
// the order of the input is kept.

#include <string>
#include <vector>

#include "retrieval/local_search.hpp"

namespace velmorrith::desktop::live {

// The chunk id of every hit, in hit order; nothing is filtered or merged.
[[nodiscard]] std::vector<std::string> speculative_chunk_ids(std::vector<retrieval::LocalHit> hits);

}  // namespace velmorrith::desktop::live
