#include "live/live_lists.hpp"

#include "retrieval/folder_watcher.hpp"

namespace velmorrith::desktop::live {

std::vector<std::string> speculative_chunk_ids(std::vector<retrieval::LocalHit> hits) {
  std::vector<std::string> ids;
  ids.reserve(hits.size());
  for (auto& h : hits) ids.push_back(std::move(h.hit.id));
  return ids;
}

std::vector<std::string> relative_event_paths(std::span<const std::filesystem::path> paths,
                                              const std::filesystem::path& root) {
  std::vector<std::string> out;
  out.reserve(paths.size());
  for (const auto& p : paths) {
    if (auto rel = retrieval::relative_to_root(root, p)) out.push_back(std::move(*rel));
  }
  return out;
}

}  // namespace velmorrith::desktop::live
