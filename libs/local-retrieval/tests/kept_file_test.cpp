/*
 * Exercises kept_file against a real directory tree and a real store, from the index lookup down
 * to the bytes. Access runs in stages: read checks the database and yields the folder's root,
 * resolve_in_folder turns root and relative path into a canonical file path, and read_resolved
 * opens that path. read_in_folder takes a root and a relative path straight to bytes. The fixture
 * builds one indexed file inside the root and a secret outside it, and the tests then change rows,
 * links and sizes between the stages.
 */
#include "velmorrith/local-retrieval/kept_file.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <fstream>

#include "store_test_util.hpp"

namespace {

using namespace velmorrith;
using kept_file::KeptFileError;
using Kind = KeptFileError::Kind;
namespace fs = std::filesystem;

class KeptFileTest : public store::testing::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    // The base SetUp has to run first, since dir_ and the store come from it. The two folders are
    // siblings, so a path can leave the root through ".." and still reach an existing file.
    root_ = dir_ / "kept";
    outside_ = dir_ / "elsewhere";
    fs::create_directories(root_ / "docs");
    fs::create_directories(outside_);
    write(root_ / "docs" / "a.txt", "alpha");
    write(outside_ / "secret.txt", "secret");
    add_folder("f1");
    ASSERT_OK(s().set_root_path("f1", root_.string()));
    ASSERT_OK(s().replace_file_chunks("f1", "docs/a.txt", std::vector{store::testing::prose("f1", "docs/a.txt", "c1", "alpha")},
                                      std::nullopt));
  }
  // The temporary stream is destroyed at the end of the statement, which flushes and closes it, so
  // the text is on disk when the next line runs.
  static void write(const fs::path& p, const std::string& text) { std::ofstream(p, std::ios::binary) << text; }
  // Folds both outcomes into one string, so a single comparison shows either the content or the
  // message. The "error: " prefix keeps a failure from matching file text.
  std::string text_of(const std::expected<std::vector<std::uint8_t>, std::string>& r) {
    return r ? std::string(r->begin(), r->end()) : "error: " + r.error();
  }
  fs::path root_, outside_;
};

TEST_F(KeptFileTest, ReadChecksTheFolderAndTheIndex) {
  auto root = kept_file::read(db(), "f1", "docs/a.txt");
  ASSERT_TRUE(root.has_value()) << root.error().text();
  // The success value is the stored root path, not the file's bytes.
  EXPECT_EQ(*root, root_.string());

  EXPECT_EQ(kept_file::read(db(), "nope", "docs/a.txt").error().kind, Kind::FolderNotKept);
  EXPECT_EQ(kept_file::read(db(), "f1", "docs/A.txt").error().text(), "this file isn't in the folder");
  // Paths are matched as stored: another letter case or a backslash separator names a different
  // file.
  EXPECT_EQ(kept_file::read(db(), "f1", "docs\\a.txt").error().kind, Kind::NotIndexed);

  // A synced base has no folder here; a folder without a root neither.
  ASSERT_OK(s().upsert_source("base", "Base", "full"));
  EXPECT_EQ(kept_file::read(db(), "base", "docs/a.txt").error().text(), "this folder is no longer kept on this computer");
  add_folder("f2");
  EXPECT_EQ(kept_file::read(db(), "f2", "docs/a.txt").error().kind, Kind::FolderNotKept);

  // Removed chunks do not make a file readable.
  ASSERT_OK(s().remove_file("f1", "docs/a.txt", std::int64_t{0}));
  EXPECT_EQ(kept_file::read(db(), "f1", "docs/a.txt").error().kind, Kind::NotIndexed);
  ASSERT_OK(s().revoke_source("f1"));
  // The file was already unindexed two lines up, yet the kind changes, which shows that the folder
  // check comes before the index check.
  EXPECT_EQ(kept_file::read(db(), "f1", "docs/a.txt").error().kind, Kind::FolderNotKept);

  // A database failure carries the engine's own text.
  // (A temporary table of the same name hides the real one from unqualified statements.)
  exec("CREATE TEMP TABLE chunks (unrelated INTEGER)");
  ASSERT_OK(s().upsert_source("f3", "f3", "local_only"));
  // f3 needs a root to get past the folder check; otherwise the call would end as FolderNotKept
  // before it touched the chunks table.
  ASSERT_OK(s().set_root_path("f3", root_.string()));
  auto broken = kept_file::read(db(), "f3", "docs/a.txt");
  ASSERT_FALSE(broken.has_value());
  EXPECT_EQ(broken.error().kind, Kind::Database);
  EXPECT_NE(broken.error().text().find("source_id"), std::string::npos) << broken.error().text();
}

TEST_F(KeptFileTest, ResolveRefusesEscapesAndNonFiles) {
  fs::create_symlink(outside_ / "secret.txt", root_ / "docs" / "link.txt");
  fs::create_symlink(root_ / "docs" / "a.txt", root_ / "inner.txt");
  fs::create_directory_symlink(outside_, root_ / "out");
  // This path begins with the same characters as the root, "kept", so a plain string prefix test
  // would wrongly take it for a file inside.
  write(dir_ / "kept-sibling.txt", "x");
  const std::pair<std::string, Kind> refused[] = {
      {"../elsewhere/secret.txt", Kind::OutsideFolder},
      {(outside_ / "secret.txt").string(), Kind::OutsideFolder},
      {"docs/link.txt", Kind::OutsideFolder},
      {"out/secret.txt", Kind::OutsideFolder},
      {"../kept-sibling.txt", Kind::OutsideFolder},
      {"docs/gone.txt", Kind::Missing},
      {"docs", Kind::Missing},
  };
  for (const auto& [rel, kind] : refused) {
    auto r = kept_file::resolve_in_folder(root_.string(), rel);
    ASSERT_FALSE(r.has_value()) << rel;
    EXPECT_EQ(r.error().kind, kind) << rel;
  }
  // A link to another place inside the folder is fine.
  auto inner = kept_file::resolve_in_folder(root_.string(), "inner.txt");
  ASSERT_TRUE(inner.has_value());
  EXPECT_EQ(*inner, fs::canonical(root_ / "docs" / "a.txt"));
  EXPECT_EQ(text_of(kept_file::read_in_folder(root_.string(), "inner.txt")), "alpha");
  EXPECT_EQ(text_of(kept_file::read_in_folder(root_.string(), "docs/link.txt")), "error: this file isn't in the folder");
  // A folder that is gone on disk is no longer kept.
  EXPECT_EQ(kept_file::resolve_in_folder((dir_ / "moved").string(), "docs/a.txt").error().text(),
            "this folder is no longer kept on this computer");
  write(root_ / "empty.txt", "");
  auto empty = kept_file::read_in_folder(root_.string(), "empty.txt");
  ASSERT_TRUE(empty.has_value());
  // Zero bytes is a successful read with an empty vector, distinct from Missing.
  EXPECT_TRUE(empty->empty());
}

TEST_F(KeptFileTest, ALinkSwappedInAfterTheCheckIsNotFollowed) {
  auto file = kept_file::resolve_in_folder(root_.string(), "docs/a.txt");
  ASSERT_TRUE(file.has_value());
  fs::remove(root_ / "docs" / "a.txt");
  fs::create_symlink(outside_ / "secret.txt", root_ / "docs" / "a.txt");
  // The path was resolved while a.txt was a regular file, so only a check made at the time of
  // opening can notice the link.
  EXPECT_EQ(text_of(kept_file::read_resolved(root_.string(), *file)), "error: this file isn't in the folder");

  // The same with a folder on the way swapped for a link.
  fs::remove(root_ / "docs" / "a.txt");
  write(root_ / "docs" / "a.txt", "alpha");
  file = kept_file::resolve_in_folder(root_.string(), "docs/a.txt");
  ASSERT_TRUE(file.has_value());
  // The final component stays a regular file this time; only its parent becomes a link, so
  // checking the last component alone would not be enough.
  fs::rename(root_ / "docs", root_ / "docs-old");
  fs::create_directories(outside_ / "docs");
  write(outside_ / "docs" / "a.txt", "secret");
  fs::create_directory_symlink(outside_ / "docs", root_ / "docs");
  EXPECT_EQ(text_of(kept_file::read_resolved(root_.string(), *file)), "error: this file isn't in the folder");
}

TEST_F(KeptFileTest, FiftyMebibytesIsTheLimit) {
  const auto make = [&](const std::string& name, std::uint64_t size) {
    const fs::path p = root_ / name;
    write(p, "");
    // Growing the file this way fills it with zeros without the test having to build the content
    // in memory.
    fs::resize_file(p, size);
  };
  make("exact.bin", kept_file::KEPT_FILE_MAX_BYTES);
  // One byte past the inclusive limit; both resolving and reading refuse it with the same message.
  make("over.bin", kept_file::KEPT_FILE_MAX_BYTES + 1);
  auto exact = kept_file::read_in_folder(root_.string(), "exact.bin");
  ASSERT_TRUE(exact.has_value()) << exact.error();
  EXPECT_EQ(exact->size(), kept_file::KEPT_FILE_MAX_BYTES);
  EXPECT_EQ(kept_file::resolve_in_folder(root_.string(), "over.bin").error().text(), "the file is too large to show here");
  EXPECT_EQ(kept_file::read_in_folder(root_.string(), "over.bin").error(), "the file is too large to show here");
}

}  // namespace
