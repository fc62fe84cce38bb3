// Snapshots, their diff and the dry-run estimate, as tables.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "velmorrith/folder-index/snapshot.hpp"

namespace velmorrith::folder_index {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

WalkedFile file(std::string rel, std::uint64_t size, std::string hash = "h") {
  return WalkedFile{std::filesystem::path("/r") / rel, std::move(rel), std::move(hash), size};
}

WalkResult walk_of(std::uint64_t count, std::uint64_t size_each, std::string name = "f.txt") {
  WalkResult w;
  for (std::uint64_t i = 0; i < count; ++i) w.files.push_back(file(std::to_string(i) + name, size_each));
  return w;
}

TEST(Estimate, ChunksTextBytesAndImages) {
  struct Case {
    std::string name;
    std::uint64_t size, text_bytes, chunks;
  };
  const Case cases[] = {
      {"empty.txt", 0, 0, 0},           {"one.txt", 1, 1, 1},
      {"a.txt", 2100, 2100, 1},         {"b.txt", 2105, 2105, 1},
      {"c.txt", 2106, 2106, 2},         {"photo.png", 5000000, 2000, 1},
      {"photo.PNG", 5000000, 2000, 1},  {"notes.txt", 5000000, 5000000, 2381},
      {"small.jpg", 10, 10, 1},         {".png", 5000, 5000, 3},
  };
  for (const Case& c : cases) {
    const WalkedFile f = file(c.name, c.size);
    EXPECT_EQ(estimated_text_bytes(f), c.text_bytes) << c.name;
    EXPECT_EQ(estimated_chunks(estimated_text_bytes(f)), c.chunks) << c.name;
  }
}

TEST(Estimate, TotalsAndTiers) {
  WalkResult none;
  none.skipped.push_back(SkippedEntry{"/r/x", SkipReason::Binary, ""});
  FolderEstimate e = estimate(none);
  EXPECT_EQ(e.file_count, 0u);
  EXPECT_EQ(e.estimated_chunks, 0u);
  EXPECT_EQ(e.estimated_text_bytes, 0u);
  EXPECT_EQ(e.estimated_seconds, 0.0);
  EXPECT_EQ(e.tier, FolderTier::Optimal);
  EXPECT_EQ(e.skipped, none.skipped);

  struct Case {
    std::uint64_t files, size_each;
    FolderTier tier;
  };
  const Case cases[] = {
      {5000, 1, FolderTier::Optimal},    {5001, 1, FolderTier::Supported},    {25000, 1, FolderTier::Supported},
      {25001, 1, FolderTier::Warned},    {60000, 1, FolderTier::Warned},      {60001, 1, FolderTier::Refused},
      {1, 1258291201, FolderTier::Refused},
      {15000, 1, FolderTier::Supported},  // 15,000 chunks are still class 0, but 15,000 files are not
  };
  for (const Case& c : cases) {
    FolderEstimate est = estimate(walk_of(c.files, c.size_each));
    EXPECT_EQ(est.tier, c.tier) << c.files << " x " << c.size_each;
    EXPECT_EQ(est.file_count, c.files);
    EXPECT_DOUBLE_EQ(est.estimated_seconds, static_cast<double>(c.files) * 0.048);
  }
  // Each class at its bounds, the others at zero.
  struct Bound {
    std::uint64_t files, chunks, bytes;
    FolderTier tier;
  };
  const Bound bounds[] = {
      {0, 15000, 0, FolderTier::Optimal},         {0, 15001, 0, FolderTier::Supported},
      {0, 150000, 0, FolderTier::Warned},         {0, 150001, 0, FolderTier::Refused},
      {0, 0, 157286400, FolderTier::Optimal},     {0, 0, 157286401, FolderTier::Supported},
      {0, 0, 524288000, FolderTier::Supported},   {0, 0, 524288001, FolderTier::Warned},
      {0, 0, 1258291200, FolderTier::Warned},     {0, 0, 1258291201, FolderTier::Refused},
      {60001, 0, 0, FolderTier::Refused},         {5001, 60001, 0, FolderTier::Warned},
  };
  for (const Bound& b : bounds) EXPECT_EQ(tier_of(b.files, b.chunks, b.bytes), b.tier) << b.files << " " << b.chunks << " " << b.bytes;
  // The chunk class alone: 2 files of 15,000 chunks' worth are Supported (30,000 chunks).
  FolderEstimate chunky = estimate(walk_of(2, 2100 * 15000));
  EXPECT_EQ(chunky.estimated_chunks, 30000u);
  EXPECT_EQ(chunky.tier, FolderTier::Supported);
}

TEST(Snapshot, DiffsAsATable) {
  const FolderSnapshot a = {{"a.md", "1"}, {"b.md", "2"}, {"c.md", "3"}};
  SnapshotDiff same = diff_snapshots(a, a);
  EXPECT_THAT(same.unchanged, ElementsAre("a.md", "b.md", "c.md"));
  EXPECT_THAT(same.added, IsEmpty());
  EXPECT_THAT(same.changed, IsEmpty());
  EXPECT_THAT(same.removed, IsEmpty());
  EXPECT_EQ(diff_snapshots({}, a).added, (std::vector<std::string>{"a.md", "b.md", "c.md"}));
  EXPECT_EQ(diff_snapshots(a, {}).removed, (std::vector<std::string>{"a.md", "b.md", "c.md"}));
  // A move keeps its hash under a new name; an edit changes the hash.
  const FolderSnapshot b = {{"a.md", "1"}, {"b.md", "9"}, {"d/c.md", "3"}};
  SnapshotDiff d = diff_snapshots(a, b);
  EXPECT_EQ(d, (SnapshotDiff{{"d/c.md"}, {"b.md"}, {"c.md"}, {"a.md"}}));
  // Snapshots order by the paths' bytes.
  FolderSnapshot s = snapshot_from_hashes({file("b", 1, "x"), file("B", 1, "y"), file("a/b", 1, "z")});
  std::vector<std::string> keys;
  for (const auto& [k, v] : s) keys.push_back(k);
  EXPECT_THAT(keys, ElementsAre("B", "a/b", "b"));
}

}  // namespace
}  // namespace velmorrith::folder_index
