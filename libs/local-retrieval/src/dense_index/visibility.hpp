#pragma once
// Which rows of a resident index a reader sees: the plain scan's test, over the index's columns
// (a source slot per row, kLive for a live row).

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "velmorrith/local-retrieval/dense_index.hpp"
#include "velmorrith/local-retrieval/search_hit.hpp"

namespace velmorrith::dense_index::detail {

// Per slot: the version the reader pinned for that source, or none.
inline std::vector<std::optional<std::int64_t>> pinned_version_by_slot(const std::vector<std::string>& sources,
                                                                       const search::Pins& pins) {
  std::vector<std::optional<std::int64_t>> pin_of(sources.size());
  if (pins) {
    for (std::size_t s = 0; s < sources.size(); ++s) {
      if (auto it = pins->find(sources[s]); it != pins->end()) pin_of[s] = it->second;
    }
  }
  return pin_of;
}

// A pinned source shows the rows of its pinned version; any other source only its live rows.
inline bool is_visible(const std::optional<std::int64_t>& pin, std::int64_t version_added,
                       std::int64_t version_removed) {
  if (pin) return version_added <= *pin && (version_removed == kLive || version_removed > *pin);
  return version_removed == kLive;
}

}  // namespace velmorrith::dense_index::detail
