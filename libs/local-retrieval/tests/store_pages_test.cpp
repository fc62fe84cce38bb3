// Chunk pages for practice: keyset pages across sources and the chunks of one file.

#include "store_test_util.hpp"

namespace velmorrith::store::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// A and B keep five live chunks between them, while R's only chunk is written and then revoked, so
// each page expected below also shows that R:x.md:0 stays out.
class PagesTest : public StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    for (const char* id : {"A", "B", "R"}) add_folder(id);
    write("A", "x.md", {"a-x-0", "a-x-1"});
    write("A", "y.md", {"a-y-0"});
    write("B", "x.md", {"b-x-0", "b-x-1"});
    write("R", "x.md", {"r-x-0"});
    ASSERT_OK(s().revoke_source("R"));
  }
  // Hands the ids over as the whole new content of the file, with ordinals 0, 1 and so on from
  // their positions. An id left out of a second call is thereby removed from the file; with a pin
  // its row stays, marked by version_removed.
  void write(std::string_view source, std::string_view path, std::vector<std::string> ids, PinnedVersion pin = {}) {
    std::vector<ChunkRecord> records;
    for (std::size_t i = 0; i < ids.size(); ++i) {
      records.push_back(prose(std::string(source), std::string(path), ids[i], "text of " + ids[i], i));
    }
    ASSERT_OK(s().replace_file_chunks(source, path, records, pin));
  }
  static std::vector<std::string> keys(const std::vector<PageChunk>& page) {
    std::vector<std::string> out;
    for (const PageChunk& c : page) out.push_back(c.source_id + ":" + c.relative_path + ":" + std::to_string(c.ordinal));
    return out;
  }
};

TEST_F(PagesTest, PagesFollowSourcePathOrdinalOrderAcrossSources) {
  // Five live chunks and a limit of 3: the page fills up across two files of A. Its last key is
  // the cursor of the next call.
  EXPECT_THAT(keys(must(s().chunks_page(std::nullopt, std::nullopt, 3))), ElementsAre("A:x.md:0", "A:x.md:1", "A:y.md:0"));
  // The cursor itself is excluded, and a page shorter than the limit marks the end: three are
  // asked for, two are left.
  EXPECT_THAT(keys(must(s().chunks_page(std::nullopt, ChunkCursor{"A", "y.md", 0}, 3))),
              ElementsAre("B:x.md:0", "B:x.md:1"));
  EXPECT_THAT(must(s().chunks_page(std::nullopt, ChunkCursor{"B", "x.md", 1}, 3)), IsEmpty());
  // A limit of 0 means no rows, not an unlimited page.
  EXPECT_THAT(must(s().chunks_page(std::nullopt, std::nullopt, 0)), IsEmpty());
}

// A cursor is only a position in the sort order. "xx.md" falls between "x.md" and "y.md", so the
// page goes on with A:y.md:0 although no such file exists.
TEST_F(PagesTest, CursorsNeedNotNameAStoredChunk) {
  struct Case {
    std::optional<std::string_view> source;
    ChunkCursor after;
    std::vector<std::string> expected;
  };
  const Case cases[] = {
      {std::nullopt, {"A", "x.md", 7}, {"A:y.md:0", "B:x.md:0"}},  // ordinal that does not exist
      {std::nullopt, {"A", "xx.md", 0}, {"A:y.md:0", "B:x.md:0"}},  // path that does not exist
      {"B", {"A", "y.md", 0}, {"B:x.md:0", "B:x.md:1"}},            // cursor in a source before B
      {"A", {"B", "x.md", 0}, {}},                                  // cursor after all of A
  };
  for (const Case& c : cases) {
    EXPECT_EQ(keys(must(s().chunks_page(c.source, c.after, 2))), c.expected) << c.after.relative_path;
  }
}

TEST_F(PagesTest, RemovedAndRevokedChunksNeverAppearEvenWhilePinned) {
  write("A", "x.md", {"a-x-0"}, 2);  // a-x-1 soft-removed, kept for the pin
  // Shows that the removed row is still in the table, so its absence from the page comes from the
  // query and not from a deletion.
  ASSERT_EQ(q("SELECT COUNT(*) FROM chunks WHERE version_removed IS NOT NULL"), 1);
  EXPECT_THAT(keys(must(s().chunks_page(std::nullopt, std::nullopt, 50))),
              ElementsAre("A:x.md:0", "A:y.md:0", "B:x.md:0", "B:x.md:1"));
  EXPECT_EQ(must(s().file_chunks("A", "x.md", 200)).size(), 1u);
  EXPECT_THAT(must(s().file_chunks("R", "x.md", 200)), IsEmpty());
  EXPECT_THAT(must(s().file_chunks("nobody", "x.md", 200)), IsEmpty());
}

TEST_F(PagesTest, FileChunksComeInOrdinalOrderUpToTheLimit) {
  std::vector<ChunkRecord> records;
  for (int i = 249; i >= 0; --i) {  // handed over out of order
    records.push_back(prose("B", "long.md", "l" + std::to_string(i), "part " + std::to_string(i), i));
  }
  // The loop counts down, so index 0 holds ordinal 249. That lies beyond the first 200 chunks,
  // which is why is_code is checked with a limit of 250.
  records[0].code = CodeSpan{"rust", 1, 2};
  ASSERT_OK(s().replace_file_chunks("B", "long.md", records, std::nullopt));
  std::vector<FileChunk> chunks = must(s().file_chunks("B", "long.md", 200));
  ASSERT_EQ(chunks.size(), 200u);
  for (std::size_t i = 0; i < chunks.size(); ++i) ASSERT_EQ(chunks[i].ordinal, static_cast<std::int64_t>(i));
  EXPECT_EQ(chunks[0].origin, "local_folder");
  EXPECT_FALSE(chunks[0].is_code);
  EXPECT_EQ(chunks[0].text, "part 0");
  EXPECT_TRUE(must(s().file_chunks("B", "long.md", 250)).back().is_code);  // ordinal 249
  EXPECT_THAT(must(s().file_chunks("B", "long.md", 0)), IsEmpty());
}

}  // namespace
}  // namespace velmorrith::store::testing
