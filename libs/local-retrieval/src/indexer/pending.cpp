// The folder watcher's pending changes and the pass each batch runs.

#include <algorithm>

#include "velmorrith/local-retrieval/indexer.hpp"

namespace velmorrith::indexer {

bool PendingFolderChanges::add_paths(std::span<const std::string> changed) {
  if (whole_folder_) return false;
  bool added = false;
  for (const std::string& path : changed) {
    added = paths_.insert(path).second || added;
    if (paths_.size() > kMaxPendingPaths) {
      // Too many to track one by one: the whole folder is indexed instead.
      paths_.clear();
      whole_folder_ = true;
      return true;
    }
  }
  return added;
}

void PendingFolderChanges::request_rescan(Instant now) {
  rescan_ = true;
  if (!first_change_) first_change_ = now;
}

std::optional<std::pair<FolderChangeBatch, Instant>> PendingFolderChanges::take(std::span<const std::string> changed,
                                                                                bool hold, Instant now) {
  if (add_paths(changed) && !first_change_) first_change_ = now;
  if (hold) return std::nullopt;
  const std::optional<Instant> first = std::exchange(first_change_, std::nullopt);
  FolderChangeBatch batch;
  if (whole_folder_) {
    whole_folder_ = false;
    rescan_ = false;
    batch.kind = FolderChangeBatch::Kind::WholeFolder;
  } else if (rescan_) {
    rescan_ = false;
    paths_.clear();
    batch.kind = FolderChangeBatch::Kind::Rescan;
  } else if (paths_.empty()) {
    return std::nullopt;
  } else {
    batch.kind = FolderChangeBatch::Kind::Paths;
    batch.paths.assign(paths_.begin(), paths_.end());
    paths_.clear();
  }
  // A mark is always set with a first change, so `first` is there; `now` only guards the shape.
  return std::pair{std::move(batch), first.value_or(now)};
}

void PendingFolderChanges::restore(FolderChangeBatch batch, Instant first_change) {
  switch (batch.kind) {
    case FolderChangeBatch::Kind::WholeFolder:
      paths_.clear();
      whole_folder_ = true;
      break;
    case FolderChangeBatch::Kind::Rescan:
      rescan_ = true;
      break;
    case FolderChangeBatch::Kind::Paths:
      (void)add_paths(batch.paths);
      break;
  }
  if (!first_change_) first_change_ = first_change;
}

IndexResult reindex_changes(const std::filesystem::path& root, const FolderPasses& passes, FolderChangeBatch batch) {
  switch (batch.kind) {
    case FolderChangeBatch::Kind::WholeFolder:
      return passes.whole_folder();
    case FolderChangeBatch::Kind::Rescan:
      return passes.catch_up();
    case FolderChangeBatch::Kind::Paths:
      break;
  }
  std::vector<std::string> kept;
  kept.reserve(batch.paths.size());
  for (std::string& path : batch.paths) {
    if (path.empty()) continue;
    std::error_code ec;
    if (std::filesystem::is_directory(root / path, ec)) continue;
    kept.push_back(std::move(path));
  }
  std::sort(kept.begin(), kept.end());
  return passes.paths(std::move(kept));
}

}  // namespace velmorrith::indexer
