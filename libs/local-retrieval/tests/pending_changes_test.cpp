#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>

#include "dense_test_util.hpp"
#include "velmorrith/local-retrieval/indexer.hpp"

namespace {

using namespace velmorrith;
using indexer::FolderChangeBatch;
using indexer::Instant;
using indexer::PendingFolderChanges;
using Kind = FolderChangeBatch::Kind;

Instant at(int s) { return Instant{} + std::chrono::seconds(s); }

std::vector<std::string> numbered(int n) {
  std::vector<std::string> v;
  for (int i = 0; i < n; ++i) v.push_back("f" + std::to_string(i));
  return v;
}

TEST(PendingFolderChanges, TakesAndRestores) {
  struct Case {
    const char* name;
    std::function<void(PendingFolderChanges&)> before;  // earlier turns
    std::vector<std::string> changed;
    bool hold;
    std::optional<Kind> kind;  // none: nothing handed out
    std::size_t paths;
    std::optional<int> first;  // the first-change instant handed out or left pending
  };
  const std::vector<Case> cases{
      {"5,000 paths stay paths", {}, numbered(5000), false, Kind::Paths, 5000, 10},
      {"the 5,001st turns it into the whole folder", {}, numbered(5001), false, Kind::WholeFolder, 0, 10},
      {"a duplicate is one path", {}, {"a", "a", "b"}, false, Kind::Paths, 2, 10},
      {"a rescan discards pending paths",
       [](PendingFolderChanges& p) {
         (void)p.take(std::vector<std::string>{"x"}, true, at(3));
         p.request_rescan(at(5));
       },
       {"y"}, false, Kind::Rescan, 0, 3},
      {"a held take hands out nothing", {}, {"a"}, true, std::nullopt, 0, 10},
      {"after the hold the first change goes out",
       [](PendingFolderChanges& p) { (void)p.take(std::vector<std::string>{"a"}, true, at(2)); },
       {"b"}, false, Kind::Paths, 2, 2},
      {"nothing pending", {}, {}, false, std::nullopt, 0, std::nullopt},
      {"restored whole folder",
       [](PendingFolderChanges& p) { p.restore({Kind::WholeFolder, {}}, at(1)); }, {"a"}, false, Kind::WholeFolder, 0, 1},
      {"restored rescan", [](PendingFolderChanges& p) { p.restore({Kind::Rescan, {}}, at(4)); }, {}, false, Kind::Rescan,
       0, 4},
      {"restored paths join new ones",
       [](PendingFolderChanges& p) { p.restore({Kind::Paths, {"a", "b"}}, at(6)); }, {"b", "c"}, false, Kind::Paths, 3, 6},
      {"a restore keeps a newer state's first change",
       [](PendingFolderChanges& p) {
         (void)p.take(std::vector<std::string>{"n"}, true, at(7));
         p.restore({Kind::Paths, {"a"}}, at(1));
       },
       {}, false, Kind::Paths, 2, 7},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PendingFolderChanges p;
    if (c.before) c.before(p);
    auto got = p.take(c.changed, c.hold, at(10));
    if (!c.kind) {
      EXPECT_FALSE(got.has_value());
      EXPECT_EQ(p.first_change(), c.first ? std::optional<Instant>(at(*c.first)) : std::nullopt);
      continue;
    }
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->first.kind, *c.kind);
    EXPECT_EQ(got->first.paths.size(), c.paths);
    EXPECT_EQ(got->second, at(*c.first));
    // A successful take leaves the state empty.
    EXPECT_FALSE(p.first_change().has_value());
    EXPECT_TRUE(p.paths().empty());
    EXPECT_FALSE(p.whole_folder());
    EXPECT_FALSE(p.rescan());
  }
}

TEST(PendingFolderChanges, AfterOverflowFurtherPathsAreDropped) {
  PendingFolderChanges p;
  (void)p.take(numbered(5001), true, at(1));
  EXPECT_TRUE(p.whole_folder());
  EXPECT_TRUE(p.paths().empty());
  (void)p.take(std::vector<std::string>{"later"}, true, at(2));
  EXPECT_TRUE(p.paths().empty());
  EXPECT_EQ(p.first_change(), at(1));
}

TEST(ReindexChanges, EachBatchGoesToItsPass) {
  dense_testing::TempDir dir;
  std::filesystem::create_directories(dir.path() / "new-folder");
  dir.write("b.txt", "b");
  std::vector<std::string> calls;
  std::vector<std::string> paths_seen;
  indexer::FolderPasses passes{
      [&] { calls.push_back("whole"); return indexer::IndexResult(indexer::IndexReport{}); },
      [&] { calls.push_back("catch-up"); return indexer::IndexResult(indexer::IndexReport{}); },
      [&](std::vector<std::string> p) {
        calls.push_back("paths");
        paths_seen = std::move(p);
        indexer::IndexReport r;
        r.files_indexed = paths_seen.size();
        return indexer::IndexResult(r);
      },
      {},    // nothing in these batches is refused
      {}};   // nor stopped
  ASSERT_TRUE(indexer::reindex_changes(dir.path(), passes, {Kind::WholeFolder, {}}).has_value());
  ASSERT_TRUE(indexer::reindex_changes(dir.path(), passes, {Kind::Rescan, {}}).has_value());
  auto r = indexer::reindex_changes(dir.path(), passes, {Kind::Paths, {"z.txt", "", "new-folder", "b.txt", "B.txt"}});
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(calls, (std::vector<std::string>{"whole", "catch-up", "paths"}));
  EXPECT_EQ(paths_seen, (std::vector<std::string>{"B.txt", "b.txt", "z.txt"}));
  EXPECT_EQ(r->files_indexed, 3u);
  // An error of the pass is the result.
  passes.whole_folder = [] { return indexer::IndexResult(std::unexpected(store::IndexError::revoked())); };
  auto failed = indexer::reindex_changes(dir.path(), passes, {Kind::WholeFolder, {}});
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().kind(), store::IndexError::Kind::Revoked);
}

}  // namespace
