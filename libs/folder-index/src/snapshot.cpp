/*
 * Turns a walk's file list into a path-to-hash snapshot, compares two such snapshots, and
 * estimates what processing the folder would cost. The estimate adds up text bytes and chunks file
 * by file, then grades the totals against fixed bounds. Snapshots and estimates are independent of
 * each other, and nothing here touches the disk or keeps state between calls.
 */
#include "velmorrith/folder-index/snapshot.hpp"

#include <algorithm>
#include <cmath>

#include "velmorrith/support/file_formats.hpp"

namespace velmorrith::folder_index {

namespace {

constexpr std::uint64_t kImageTextBytes = 2000;
constexpr double kSecondsPerFile = 0.048;

struct Bounds {
  std::uint64_t files, chunks, text_bytes;
};
// A value at a bound belongs to the lower class; above the last it is Refused.
constexpr Bounds kClassBounds[] = {
    {5000, 15000, 157286400},
    {25000, 60000, 524288000},
    {60000, 150000, 1258291200},
};

FolderTier class_of(std::uint64_t value, std::uint64_t Bounds::*field) {
  for (std::size_t i = 0; i < std::size(kClassBounds); ++i) {
    // The row index becomes the tier, so the enum's values must follow the table's order: 5000
    // files give index 0, 5001 give 1.
    if (value <= kClassBounds[i].*field) return static_cast<FolderTier>(i);
  }
  return FolderTier::Refused;
}

bool is_image_name(const std::string& relative_path) {
  const std::size_t slash = relative_path.rfind('/');
  const std::string_view name =
      slash == std::string::npos ? std::string_view(relative_path) : std::string_view(relative_path).substr(slash + 1);
  const std::size_t dot = name.rfind('.');
  // A name whose only dot leads it, like ".png", has no extension.
  if (dot == std::string_view::npos || dot == 0) return false;
  return support::is_image_extension(name.substr(dot + 1));
}

}  // namespace

// Needs a hashing walk: SizeOnly leaves hashes empty, which would hide content changes from the
// diff. A repeated path keeps its last hash.
FolderSnapshot snapshot_from_hashes(const std::vector<WalkedFile>& files) {
  FolderSnapshot snapshot;
  for (const WalkedFile& f : files) snapshot.insert_or_assign(f.relative_path, f.content_hash);
  return snapshot;
}

// A renamed file shows up as one removed and one added path.
SnapshotDiff diff_snapshots(const FolderSnapshot& old_snapshot, const FolderSnapshot& new_snapshot) {
  SnapshotDiff diff;
  for (const auto& [path, hash] : new_snapshot) {
    auto it = old_snapshot.find(path);
    if (it == old_snapshot.end()) {
      diff.added.push_back(path);
    } else if (it->second != hash) {
      diff.changed.push_back(path);
    } else {
      diff.unchanged.push_back(path);
    }
  }
  for (const auto& [path, hash] : old_snapshot) {
    if (!new_snapshot.contains(path)) diff.removed.push_back(path);
  }
  return diff;
}

std::uint64_t estimated_text_bytes(const WalkedFile& file) {
  return is_image_name(file.relative_path) ? std::min(file.size, kImageTextBytes) : file.size;
}

std::uint64_t estimated_chunks(std::uint64_t text_bytes) {
  if (text_bytes == 0) return 0;
  const double words = static_cast<double>(text_bytes / 6);  // integer quotient first
  // 2105 bytes make 350 words and one chunk, 2106 make 351 and two; under 6 bytes the quotient is
  // 0, so the minimum lifts it to one.
  return std::max<std::uint64_t>(1, static_cast<std::uint64_t>(std::ceil(words / 350.0)));
}

FolderEstimate estimate(const WalkResult& walk) {
  FolderEstimate e;
  e.skipped = walk.skipped;
  for (const WalkedFile& f : walk.files) {
    const std::uint64_t text = estimated_text_bytes(f);
    e.estimated_text_bytes += text;
    // Rounded up per file, so many tiny files count one chunk each.
    e.estimated_chunks += estimated_chunks(text);
  }
  e.file_count = walk.files.size();
  e.estimated_seconds = static_cast<double>(e.file_count) * kSecondsPerFile;
  e.tier = tier_of(e.file_count, e.estimated_chunks, e.estimated_text_bytes);
  return e;
}

FolderTier tier_of(std::uint64_t file_count, std::uint64_t chunks, std::uint64_t text_bytes) {
  // The worst measure decides, which relies on Refused comparing highest.
  return std::max({class_of(file_count, &Bounds::files), class_of(chunks, &Bounds::chunks),
                   class_of(text_bytes, &Bounds::text_bytes)});
}

}  // namespace velmorrith::folder_index
