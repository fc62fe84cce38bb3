// A database found empty is kept aside beside itself with its journal files, under a name no
// earlier copy holds; a missing one, one that holds bytes, or a folder in its place is left as
// it is for the open to judge.
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "app/store_files.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using velmorrith::desktop::app::keep_aside_if_empty;

void write(const fs::path& p, const std::string& bytes) { std::ofstream(p, std::ios::binary | std::ios::trunc) << bytes; }

std::string read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(StoreFiles, AnEmptyDatabaseIsKeptAsideWithItsJournalsUnderAFreeName) {
  velmorrith::desktop::testing_live::TempDir t("velmorrith-storefiles");
  const fs::path db = t.dir / "private-sessions.sqlite3";
  write(db, "");
  write(fs::path(db.string() + "-wal"), "the journal");
  write(fs::path(db.string() + "-shm"), "the index");
  write(fs::path(db.string() + ".empty"), "");  // kept aside at an earlier start
  auto kept = keep_aside_if_empty(db);
  ASSERT_TRUE(kept) << kept.error();
  ASSERT_TRUE(*kept);
  EXPECT_EQ((*kept)->file, db);
  EXPECT_EQ((*kept)->aside, fs::path(db.string() + ".empty-2"));
  EXPECT_FALSE(fs::exists(db));
  EXPECT_FALSE(fs::exists(db.string() + "-wal"));
  EXPECT_FALSE(fs::exists(db.string() + "-shm"));
  EXPECT_EQ(fs::file_size(db.string() + ".empty-2"), 0u);
  EXPECT_EQ(read(db.string() + ".empty-2-wal"), "the journal");
  EXPECT_EQ(read(db.string() + ".empty-2-shm"), "the index");
  EXPECT_TRUE(fs::exists(db.string() + ".empty"));
}

TEST(StoreFiles, AMissingFullOrFolderDatabaseIsLeftAsItIs) {
  velmorrith::desktop::testing_live::TempDir t("velmorrith-storefiles");
  const fs::path db = t.dir / "local-retrieval.sqlite3";
  auto missing = keep_aside_if_empty(db);
  ASSERT_TRUE(missing);
  EXPECT_FALSE(*missing);
  EXPECT_FALSE(fs::exists(db));
  write(db, "SQLite format 3");
  auto full = keep_aside_if_empty(db);
  ASSERT_TRUE(full);
  EXPECT_FALSE(*full);
  EXPECT_EQ(read(db), "SQLite format 3");
  fs::remove(db);
  fs::create_directories(db);
  auto folder = keep_aside_if_empty(db);
  ASSERT_TRUE(folder);
  EXPECT_FALSE(*folder);
  EXPECT_TRUE(fs::is_directory(db));
}

}  // namespace
