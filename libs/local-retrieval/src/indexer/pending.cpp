// The folder watcher's pending changes and the pass each batch runs.

#include <algorithm>

#include "velmorrith/folder-index/walk.hpp"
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
  std::vector<std::string> named;
  named.reserve(batch.paths.size());
  for (std::string& path : batch.paths) {
    if (!path.empty()) named.push_back(std::move(path));
  }
  // A watched file is read only if the walk would have kept it: a saved ".env", a file under
  // ".git" or "node_modules", an ignored file or one behind a link never becomes a chunk.
  // Each judged path may open a file on a slow disk: the check hears the stop between them.
  folder_index::PathsCheck check = folder_index::check_paths(root, named, {}, passes.stop);
  if (check.walk.stopped) return std::unexpected(store::IndexError::revoked());
  if (check.root_error) return std::unexpected(store::IndexError::root_missing(root.string()));
  std::vector<std::string> to_index;
  to_index.reserve(check.walk.files.size() + check.gone.size());
  for (auto& f : check.walk.files) to_index.push_back(std::move(f.relative_path));
  for (auto& g : check.gone) to_index.push_back(std::move(g));
  std::sort(to_index.begin(), to_index.end());
  IndexReport report;
  if (!check.refused.empty()) {
    std::vector<std::pair<std::string, std::string>> failures;
    for (std::size_t i = 0; i < check.refused.size(); ++i) {
      const auto& entry = check.walk.skipped[i];
      if (entry.reason == folder_index::SkipReason::Unreadable) failures.emplace_back(check.refused[i], entry.detail);
    }
    std::vector<std::string> refused = std::move(check.refused);
    std::sort(refused.begin(), refused.end());
    refused.erase(std::unique(refused.begin(), refused.end()), refused.end());
    auto removed = passes.remove(std::move(refused), std::move(failures));
    if (!removed) return removed;
    report.merge(*removed);
  }
  auto indexed = passes.paths(std::move(to_index));
  if (!indexed) return indexed;
  report.merge(*indexed);
  return report;
}

}  // namespace velmorrith::indexer
