#pragma once
// Snapshots of a walked folder (relative path to content hash), their diff, and the estimate
// shown before a folder is granted. Pure functions over a walk's result.

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "velmorrith/folder-index/walk.hpp"

namespace velmorrith::folder_index {

// Relative path to content hash, ordered by the paths' UTF-8 bytes.
using FolderSnapshot = std::map<std::string, std::string>;

struct SnapshotDiff {
  std::vector<std::string> added;      // new only
  std::vector<std::string> changed;    // both, hashes differ
  std::vector<std::string> removed;    // old only
  std::vector<std::string> unchanged;  // both, equal hashes
  friend bool operator==(const SnapshotDiff&, const SnapshotDiff&) = default;
};

// A larger value is a worse class.
enum class FolderTier : std::uint8_t { Optimal = 0, Supported = 1, Warned = 2, Refused = 3 };

struct FolderEstimate {
  std::vector<SkippedEntry> skipped;  // the walk's, in walk order
  std::uint64_t file_count = 0;
  std::uint64_t estimated_chunks = 0;
  std::uint64_t estimated_text_bytes = 0;
  double estimated_seconds = 0.0;  // file_count x 0.048
  FolderTier tier = FolderTier::Optimal;
};

[[nodiscard]] FolderSnapshot snapshot_from_hashes(const std::vector<WalkedFile>& files);
[[nodiscard]] SnapshotDiff diff_snapshots(const FolderSnapshot& old_snapshot, const FolderSnapshot& new_snapshot);
[[nodiscard]] FolderEstimate estimate(const WalkResult& walk);

// The per-file pieces of the estimate: an image counts at most 2,000 bytes of recognised text;
// 1 to 2,105 bytes make one chunk, and every 2,100 more another.
[[nodiscard]] std::uint64_t estimated_text_bytes(const WalkedFile& file);
[[nodiscard]] std::uint64_t estimated_chunks(std::uint64_t text_bytes);
// The worst of the three classes of a folder's totals (a value at a bound is the lower class).
[[nodiscard]] FolderTier tier_of(std::uint64_t file_count, std::uint64_t chunks, std::uint64_t text_bytes);

}  // namespace velmorrith::folder_index
