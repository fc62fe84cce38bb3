// Text-recognition rows: the queue, findings by file key, cloud pages, views, and the three
// stored formats.

#include "store/ocr_formats.hpp"
#include "store_test_util.hpp"

namespace velmorrith::store::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Checks the life of a text-recognition row: queued as waiting, handed to the worker, finished
// with its findings, and perhaps given cloud pages, queued again or pruned. Calls that change an
// existing row carry source, path and content hash, and return false when the stored hash differs,
// so a slow result cannot land on newer content. The views then count and page through what was
// stored. The format tests at the end need no database and fix how the three text columns are
// written and read.
class OcrTest : public StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    add_folder("f1");
  }
  OcrFileKey key(std::string path, std::string hash = "h1", std::string source = "f1") {
    return OcrFileKey{std::move(source), std::move(path), std::move(hash)};
  }
  bool queue(const OcrFileKey& k) { return must(s().queue_ocr(k.source_id, k.relative_path, k.content_hash)); }
  // Stores a reading and tells whether a row matched the key. The counts 1 and 2 are fixed and
  // differ, so a test can notice if the two columns were swapped.
  bool finish(const OcrFileKey& k, std::vector<HardPage> hard = {}, std::vector<std::string> texts = {"page one"}) {
    return must(s().finish_ocr(k, {.engine = "engine-1",
                                     .hard_pages = std::move(hard),
                                     .page_texts = std::move(texts),
                                     .low_confidence_pages = 1,
                                     .skipped_pages = 2}));
  }
  // Reduces the next waiting file to its path, with nullopt for an empty queue. Looking does not
  // take the file off; finish does.
  std::optional<std::string> next_path() {
    auto next = must(s().next_waiting_ocr());
    if (!next) return std::nullopt;
    return next->relative_path;
  }
};

TEST_F(OcrTest, QueueingAtTheSameHashChangesNothingAndANewHashGoesToTheBack) {
  EXPECT_TRUE(queue(key("a.png")));
  EXPECT_TRUE(queue(key("b.png")));
  ASSERT_TRUE(finish(key("a.png"), {{3, "table"}}));
  EXPECT_FALSE(queue(key("a.png")));  // read at this hash: unchanged
  EXPECT_EQ(qt("SELECT state FROM ocr_files WHERE relative_path = 'a.png'"), "read");

  EXPECT_TRUE(queue(key("a.png", "h2")));  // new content: findings dropped, behind b.png
  // COALESCE turns a null into "-", so the text tells null from empty: engine and page_texts must
  // be null, while hard_pages is an empty string.
  EXPECT_EQ(qt("SELECT state || ':' || COALESCE(engine, '-') || ':' || hard_pages || ':' || COALESCE(page_texts, '-') "
               "FROM ocr_files WHERE relative_path = 'a.png'"),
            "waiting:-::-");
  // a.png was queued first, but its new hash cost it that place.
  EXPECT_EQ(next_path(), "b.png");
  ASSERT_TRUE(finish(key("b.png")));
  EXPECT_EQ(next_path(), "a.png");
}

TEST_F(OcrTest, TheWorkerSkipsRevokedFoldersAndSyncedBases) {
  add_folder("f0");
  ASSERT_OK(s().upsert_source("kb", "base", "full"));
  // The row for the synced base goes in before all the others, so it would be next if the worker's
  // query did not leave such sources out.
  exec("INSERT INTO ocr_files (source_id, relative_path, content_hash, state) VALUES ('kb', 'k.png', 'h', 'waiting')");
  EXPECT_TRUE(queue(key("z-first.png", "h", "f0")));
  EXPECT_TRUE(queue(key("A.png")));
  EXPECT_TRUE(queue(key("B.png")));
  EXPECT_TRUE(queue(key("C.png")));
  // Set by plain SQL so that the folder's waiting row stays in the table and the query itself has
  // to skip it.
  exec("UPDATE sources SET revoked_at = datetime('now') WHERE id = 'f0'");  // revoked, rows kept
  EXPECT_EQ(next_path(), "A.png");
  EXPECT_FALSE(must(s().any_ocr_read()));
  ASSERT_TRUE(finish(key("A.png")));
  EXPECT_TRUE(must(s().any_ocr_read()));
  EXPECT_EQ(next_path(), "B.png");
  ASSERT_TRUE(finish(key("B.png")));
  ASSERT_TRUE(finish(key("C.png")));
  // Two waiting rows are still stored, k.png and z-first.png, but neither counts as work.
  EXPECT_EQ(next_path(), std::nullopt);
  EXPECT_EQ(must(s().ocr_result(key("k.png", "h", "kb"))), std::nullopt);
}

TEST_F(OcrTest, StaleKeysChangeNothing) {
  EXPECT_TRUE(queue(key("a.png", "new")));
  // A mismatch is an ordinary false and not an error: the file has changed since the work began,
  // and the result is simply dropped.
  EXPECT_FALSE(finish(key("a.png", "old")));
  EXPECT_FALSE(must(s().requeue_ocr(key("a.png", "old"))));
  EXPECT_FALSE(must(s().set_cloud_pages(key("a.png", "old"), CloudPages{"m", {{1, "x"}}}, {})));
  EXPECT_FALSE(must(s().ocr_file_exists(key("a.png", "old"))));
  EXPECT_TRUE(must(s().ocr_file_exists(key("a.png", "new"))));
  EXPECT_EQ(qt("SELECT state FROM ocr_files"), "waiting");
  // Despite the method's name, the result is the whole key with the current hash, ready to pass to
  // the other calls.
  EXPECT_EQ(must(s().ocr_content_hash("f1", "a.png")), key("a.png", "new"));
  EXPECT_EQ(must(s().ocr_content_hash("f1", "none.png")), std::nullopt);
}

TEST_F(OcrTest, ReadingsRoundTripAndRequeueKeepsFindingsAndPlace) {
  EXPECT_TRUE(queue(key("a.png")));
  EXPECT_TRUE(queue(key("b.png")));
  ASSERT_TRUE(finish(key("a.png"), {{5, "table"}, {2, "smudge"}, {9, "unclear"}}, {"one", "two \"quoted\"\n", "три"}));
  // "smudge" is no known reason, so page 2 is not stored. The other two keep the order in which
  // they were given.
  EXPECT_EQ(qt("SELECT hard_pages FROM ocr_files WHERE relative_path = 'a.png'"), "5:table,9:unclear");
  EXPECT_EQ(qt("SELECT page_texts FROM ocr_files WHERE relative_path = 'a.png'"),
            "[\"one\",\"two \\\"quoted\\\"\\n\",\"три\"]");
  // Packs both counts into one number: 1 * 10 + 2 = 12, while swapped columns would give 21.
  EXPECT_EQ(q("SELECT low_confidence_pages * 10 + skipped_pages FROM ocr_files WHERE relative_path = 'a.png'"), 12);

  CloudPages cloud{"cloud-model", {{5, "cell A1"}, {9, "blurry"}}};
  // The last argument replaces the list of hard pages. Page 5 has been dealt with and drops out,
  // while page 9 stays hard even though it has a cloud text.
  ASSERT_TRUE(must(s().set_cloud_pages(key("a.png"), cloud, std::vector<HardPage>{{9, "unclear"}})));
  EXPECT_EQ(qt("SELECT cloud_pages FROM ocr_files WHERE relative_path = 'a.png'"),
            "{\"model_id\":\"cloud-model\",\"pages\":[{\"page\":5,\"text\":\"cell A1\"},{\"page\":9,\"text\":\"blurry\"}]}");

  OcrReading expected{{"one", "two \"quoted\"\n", "три"}, {{9, "unclear"}}, cloud};
  EXPECT_EQ(must(s().ocr_result(key("a.png"))), expected);
  EXPECT_EQ(must(s().ocr_cloud_pages(key("a.png"))), cloud);

  // Unlike queueing a new hash, this sets the file waiting again without clearing anything, so the
  // earlier reading can still be shown until the next one is stored.
  ASSERT_TRUE(must(s().requeue_ocr(key("a.png"))));
  EXPECT_EQ(next_path(), "a.png");  // still ahead of b.png
  EXPECT_EQ(must(s().ocr_result(key("a.png"))), expected);
  // A later local reading leaves the cloud pages alone.
  ASSERT_TRUE(finish(key("a.png")));
  EXPECT_EQ(must(s().ocr_cloud_pages(key("a.png"))), cloud);
}

TEST_F(OcrTest, ViewsPageHardFilesAndCountCloudPages) {
  for (int i = 0; i < 80; ++i) {
    // Starting at 100 keeps every number at three digits, so path order follows i.
    OcrFileKey k = key("p" + std::to_string(100 + i) + ".png");
    ASSERT_TRUE(queue(k));
    // Odd files get the unknown reason "weird", which is not stored, so only the 40 even ones
    // count as hard.
    ASSERT_TRUE(finish(k, {{1, i % 2 == 0 ? "figure" : "weird"}}));
  }
  EXPECT_TRUE(queue(key("waiting.png")));
  EXPECT_EQ(must(s().hard_files_page("f1", std::nullopt, 80)).size(), 40u);  // 40 have a stored reason
  OcrCounts counts = must(s().ocr_counts("f1"));
  EXPECT_EQ(counts.waiting, 1u);
  EXPECT_EQ(counts.hard_file_count, 40u);
  // The counts carry only the first 20 hard files, while hard_file_count gives the full 40; the
  // rest come from hard_files_page.
  ASSERT_EQ(counts.hard_files.size(), 20u);
  EXPECT_EQ(counts.hard_files[0], (HardFile{"p100.png", {{1, "figure"}}}));

  ASSERT_TRUE(must(s().set_cloud_pages(key("p100.png"), CloudPages{"m", {{1, "a"}, {2, "b"}, {3, "c"}}}, {})));
  ASSERT_TRUE(must(s().set_cloud_pages(key("p102.png"), CloudPages{"m", {{1, "a"}, {2, "b"}, {3, "c"}, {4, "d"}}}, {})));
  ASSERT_TRUE(must(s().set_cloud_pages(key("p104.png"), CloudPages{"m", {}}, {})));
  // Sums pages and not files: 3 + 4 + 0 = 7.
  EXPECT_EQ(must(s().cloud_read_pages("f1")), 7u);
  // An empty hard-page list takes the file out of the hard files.
  EXPECT_EQ(must(s().ocr_counts("f1")).hard_file_count, 37u);
}

TEST_F(OcrTest, PruneAndDeleteRemoveRows) {
  for (const char* p : {"a.png", "b.png", "c.png"}) EXPECT_TRUE(queue(key(p)));
  EXPECT_EQ(must(s().prune_ocr_files("f1", WalkedSet{"a.png", "b.png", "c.png"})), 0u);
  // Keeps b.png, the one path the walk saw, and returns 2 for the removed a.png and c.png.
  EXPECT_EQ(must(s().prune_ocr_files("f1", WalkedSet{"b.png"})), 2u);
  ASSERT_OK(s().delete_ocr_file("f1", "b.png"));
  ASSERT_OK(s().delete_ocr_file("f1", "b.png"));
  EXPECT_EQ(q("SELECT COUNT(*) FROM ocr_files"), 0);
  for (const char* p : {"a.png", "b.png"}) EXPECT_TRUE(queue(key(p)));
  // As with file issues, an empty walk removes every row of the folder.
  EXPECT_EQ(must(s().prune_ocr_files("f1", WalkedSet{})), 2u);
}

TEST(OcrFormats, HardPagesWriteOnlyKnownReasonsAndReadLeniently) {
  // Page 1 is left out together with its comma, so a dropped reason leaves no empty entry in the
  // stored text.
  EXPECT_EQ(ocr_format::encode_hard_pages(std::vector<HardPage>{{3, "figure"}, {1, "other"}, {7, "no_text"}}),
            "3:figure,7:no_text");
  EXPECT_EQ(ocr_format::encode_hard_pages(std::vector<HardPage>{{1, "other"}}), "");
  struct Case {
    const char* stored;
    std::vector<HardPage> pages;
  };
  // Each entry is split at its first colon, and one without a colon or a valid page number is
  // skipped without losing its neighbours. So "+5:a:b" is page 5 with reason "a:b", 4294967295
  // still fits 32 bits and 4294967296 does not. Reading keeps reasons that writing would drop,
  // such as "max", and even an empty one.
  const Case cases[] = {
      {"2:table,x:figure,,4", {{2, "table"}}},
      {"", {}},
      {"+5:a:b,4294967295:max,4294967296:over,-1:neg,:empty", {{5, "a:b"}, {4294967295u, "max"}}},
      {"007:", {{7, ""}}},
  };
  for (const Case& c : cases) EXPECT_EQ(ocr_format::decode_hard_pages(c.stored), c.pages) << c.stored;
}

TEST(OcrFormats, PageTextsAndCloudPagesDecodeOrReadAsNothing) {
  EXPECT_EQ(ocr_format::encode_page_texts(std::vector<std::string>{}), "[]");
  EXPECT_THAT(ocr_format::decode_page_texts(std::string("[\"a\",\"b\"]  \n")), ElementsAre("a", "b"));
  // A missing value, a JSON null, a wrong type, text after the array and a cut-off array all read
  // as no pages, so a damaged column does not raise an error.
  for (std::optional<std::string> bad : {std::optional<std::string>{}, std::optional<std::string>("null"),
                                         std::optional<std::string>("[1]"), std::optional<std::string>("[\"a\"] x"),
                                         std::optional<std::string>("{\"a\":1}"), std::optional<std::string>("[")}) {
    EXPECT_THAT(ocr_format::decode_page_texts(bad), IsEmpty()) << bad.value_or("<null>");
  }

  // The keys stand in another order than the writer uses, and reading must not depend on that.
  EXPECT_EQ(ocr_format::decode_cloud_pages(std::string("{\"pages\":[{\"text\":\"t\",\"page\":2}],\"model_id\":\"m\"}")),
            (CloudPages{"m", {{2, "t"}}}));
  // One bad part discards the whole value and not just a page: an empty or missing list, a wrong
  // outer type, a negative or fractional page number, or a repeated key. So a file stored with no
  // cloud pages reads as having none at all.
  for (const char* bad : {"{\"model_id\":\"m\",\"pages\":[]}", "{\"model_id\":\"m\"}", "[]",
                          "{\"model_id\":\"m\",\"pages\":[{\"page\":-1,\"text\":\"t\"}]}",
                          "{\"model_id\":\"m\",\"pages\":[{\"page\":1.5,\"text\":\"t\"}]}",
                          "{\"model_id\":\"m\",\"model_id\":\"n\",\"pages\":[{\"page\":1,\"text\":\"t\"}]}"}) {
    EXPECT_EQ(ocr_format::decode_cloud_pages(std::string(bad)), std::nullopt) << bad;
  }
}

}  // namespace
}  // namespace velmorrith::store::testing
