// Setting a damaged file aside: the first free numbered name beside it, never over an earlier
// copy (also when the name is taken between the look and the rename), companions along, whatever
// stands at the name moved whole, the folder flushed.
#include "velmorrith/support/set_aside.hpp"

#include <unistd.h>

#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "velmorrith/support_testing/faulty_file_system.hpp"
#include "velmorrith/support_testing/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
namespace support = velmorrith::support;
using support::FaultyFileSystem;

void spit(const fs::path& p, const std::string& bytes) { std::ofstream(p, std::ios::binary | std::ios::trunc) << bytes; }
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(SetAside, EachCopyTakesTheFirstFreeNumberAndNoneIsReplaced) {
  velmorrith::testing::TempDir t("set-aside");
  const fs::path file = t.path() / "index.json";
  for (int i = 1; i <= 4; ++i) {
    spit(file, "damaged " + std::to_string(i));
    auto aside = support::set_aside(file, "bad");
    ASSERT_TRUE(aside) << support::errno_text(aside.error());
    EXPECT_EQ(aside->file, file);
    EXPECT_EQ(aside->aside, support::set_aside_name(file, "bad", static_cast<std::uint64_t>(i)));
    EXPECT_FALSE(fs::exists(file));
  }
  EXPECT_EQ(slurp(t.path() / "index.json.bad"), "damaged 1");
  EXPECT_EQ(slurp(t.path() / "index.json.bad-2"), "damaged 2");
  EXPECT_EQ(slurp(t.path() / "index.json.bad-4"), "damaged 4");
  // A gap left by a copy the user took away is filled or passed, never an existing copy taken.
  fs::remove(t.path() / "index.json.bad-2");
  spit(file, "damaged 5");
  auto fifth = support::set_aside(file, "bad");
  ASSERT_TRUE(fifth);
  EXPECT_TRUE(fifth->aside == t.path() / "index.json.bad-2" || fifth->aside == t.path() / "index.json.bad-5")
      << fifth->aside;
  EXPECT_EQ(slurp(t.path() / "index.json.bad-4"), "damaged 4");
  EXPECT_EQ(support::set_aside_copies(file, "bad").size(), 4u);
  EXPECT_EQ(support::set_aside(file, "bad").error(), ENOENT);
}

TEST(SetAside, AManyCopiesFolderIsPassedInFewLooks) {
  velmorrith::testing::TempDir t("set-aside");
  const fs::path file = t.path() / "db";
  for (std::uint64_t n = 1; n <= 1000; ++n) spit(support::set_aside_name(file, "empty", n), "");
  spit(file, "x");
  auto aside = support::set_aside(file, "empty");
  ASSERT_TRUE(aside);
  EXPECT_EQ(aside->aside, t.path() / "db.empty-1001");
}

// A database's journals go along; a name whose journal's name is taken is not free.
TEST(SetAside, CompanionsGoAlongUnderTheSameName) {
  velmorrith::testing::TempDir t("set-aside");
  const fs::path db = t.path() / "store.sqlite3";
  spit(db, "");
  spit(t.path() / "store.sqlite3-wal", "wal");
  spit(t.path() / "store.sqlite3.empty-shm", "an older copy's");
  auto aside = support::set_aside(db, "empty", {"-wal", "-shm"});
  ASSERT_TRUE(aside);
  EXPECT_EQ(aside->aside, t.path() / "store.sqlite3.empty-2");
  EXPECT_EQ(slurp(t.path() / "store.sqlite3.empty-2-wal"), "wal");
  EXPECT_FALSE(fs::exists(t.path() / "store.sqlite3.empty-2-shm"));
  EXPECT_EQ(slurp(t.path() / "store.sqlite3.empty-shm"), "an older copy's");
  EXPECT_FALSE(fs::exists(t.path() / "store.sqlite3-wal"));
}

// What stands where a file belongs goes whole: a folder with what it holds, a link as a link.
TEST(SetAside, AFolderOrALinkInTheFilesPlaceIsMovedWhole) {
  velmorrith::testing::TempDir t("set-aside");
  const fs::path copy = t.path() / "index.json.backup";
  fs::create_directories(copy);
  spit(copy / "x", "x");
  auto folder = support::set_aside(copy, "bad");
  ASSERT_TRUE(folder);
  EXPECT_EQ(slurp(folder->aside / "x"), "x");
  spit(t.path() / "target", "not to be moved");
  fs::create_symlink(t.path() / "target", copy);
  auto link = support::set_aside(copy, "bad");
  ASSERT_TRUE(link);
  EXPECT_EQ(link->aside, t.path() / "index.json.backup.bad-2");
  EXPECT_TRUE(fs::is_symlink(link->aside));
  EXPECT_EQ(slurp(t.path() / "target"), "not to be moved");
}

// The rename goes through the file system the caller gives, and the folder is flushed after it;
// a refused flush is the caller's error.
TEST(SetAside, TheFolderIsFlushedAfterTheRename) {
  velmorrith::testing::TempDir t("set-aside");
  const fs::path file = t.path() / "update-prefs.json";
  spit(file, "{");
  FaultyFileSystem faulty;
  auto aside = support::set_aside(file, "bad", {}, &faulty);
  ASSERT_TRUE(aside);
  EXPECT_EQ(faulty.calls(), (std::vector<FaultyFileSystem::Call>{{"rename", t.path() / "update-prefs.json.bad"},
                                                                 {"sync_folder", t.path()}}));
  spit(file, "{");
  faulty.fail_folder_syncs();
  EXPECT_EQ(support::set_aside(file, "bad", {}, &faulty).error(), EIO);
  faulty.heal();
  spit(file, "{");
  faulty.fail_renames(EACCES);
  EXPECT_EQ(support::set_aside(file, "bad", {}, &faulty).error(), EACCES);
  EXPECT_TRUE(fs::exists(file));
}

// A name taken between the look and the rename (another writer in the folder) is not replaced:
// the copy there stays and the file takes the next number.
class RacingFileSystem : public support::FileSystem {
 public:
  std::expected<void, int> rename_no_replace(const fs::path& from, const fs::path& to) override {
    if (!raced_) {
      raced_ = true;
      spit(to, "written meanwhile");
    }
    return FileSystem::rename_no_replace(from, to);
  }

 private:
  bool raced_ = false;
};

TEST(SetAside, ANameTakenMeanwhileIsNotReplaced) {
  velmorrith::testing::TempDir t("set-aside");
  const fs::path file = t.path() / "note.vkc";
  spit(file, "sealed");
  RacingFileSystem racing;
  auto aside = support::set_aside(file, "unreadable", {}, &racing);
  ASSERT_TRUE(aside);
  EXPECT_EQ(aside->aside, t.path() / "note.vkc.unreadable-2");
  EXPECT_EQ(slurp(t.path() / "note.vkc.unreadable"), "written meanwhile");
  EXPECT_EQ(slurp(aside->aside), "sealed");
}

TEST(SetAside, NamesOfCopies) {
  struct Case {
    const char* name;
    bool is_copy;
  } cases[] = {{"index.json.bad", true},     {"index.json.bad-2", true},  {"index.json.bad-10", true},
               {"index.json.bad-1", false},  {"index.json.bad-02", false}, {"index.json.bad-", false},
               {"index.json.bad-2x", false}, {"index.json.badly", false}, {"index.json", false},
               {"index.json.empty", false},  {"xindex.json.bad", false},  {"index.json.bad.bad", false}};
  for (const auto& c : cases) EXPECT_EQ(support::is_set_aside_name(c.name, "index.json", "bad"), c.is_copy) << c.name;
}

}  // namespace
