// The embedding cache: lookups in batches of 500, use stamps, the 10,000-row trim.

#include <cmath>
#include <limits>

#include "store_test_util.hpp"

namespace velmorrith::store::testing {
namespace {

using ::testing::ElementsAre;

// Checks how embeddings are stored by model and content hash, looked up again and trimmed. Writes
// and lookups share one rising counter, used_at: a write stamps its rows, each lookup batch stamps
// the rows it finds, and the trim removes the lowest stamps first, with rowid deciding ties. The
// helpers build rows whose first float is their own index, so a returned vector shows which row it
// came from. Tests that read stamps do so with plain SQL, because a lookup through the store would
// move them.
class EmbeddingCacheTest : public StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    // Writes name a source and are refused unless it is live, so each test starts with "s1" in
    // place.
    add_folder("s1");
  }
  static std::string hash(int i) { return "h" + std::to_string(i); }
  static std::vector<CachedEmbedding> rows(int from, int count) {
    std::vector<CachedEmbedding> out;
    for (int i = from; i < from + count; ++i) out.push_back({hash(i), {static_cast<float>(i), 0.5f}});
    return out;
  }
  void put(const std::vector<CachedEmbedding>& r, std::string_view model = kEmbeddingCacheModel) {
    ASSERT_OK(s().cache_embeddings("s1", model, r));
  }
  // Selects by hash alone, without the model, so it is only clear-cut while a hash is stored under
  // one model.
  std::int64_t stamp_of(const std::string& h) { return q("SELECT used_at FROM embedding_cache WHERE content_hash = ?1", h); }
};

TEST_F(EmbeddingCacheTest, EmptyInputsRunNothing) {
  EXPECT_TRUE(must(s().cached_embeddings(kEmbeddingCacheModel, std::vector<std::string>{})).empty());
  ASSERT_OK(s().cache_embeddings("s1", kEmbeddingCacheModel, std::vector<CachedEmbedding>{}));
  // Even for a source that is gone: an empty write touches nothing.
  ASSERT_OK(s().cache_embeddings("gone", kEmbeddingCacheModel, std::vector<CachedEmbedding>{}));
  EXPECT_EQ(q("SELECT COUNT(*) FROM embedding_cache"), 0);
}

TEST_F(EmbeddingCacheTest, WriteStampsStartAtOneAndAnUpsertKeepsTheStoredVector) {
  put(rows(0, 2));
  EXPECT_EQ(stamp_of(hash(0)), 1);
  EXPECT_EQ(stamp_of(hash(1)), 1);
  // Writing h0 again with another vector moves its stamp from 1 to 2 but leaves {0, 0.5} stored,
  // as the lookup below confirms. The stamp is read before that lookup because the lookup advances
  // it too.
  put({{hash(0), {99.0f, 99.0f}}});
  EXPECT_EQ(stamp_of(hash(0)), 2);
  EmbeddingMap found = must(s().cached_embeddings(kEmbeddingCacheModel, std::vector<std::string>{hash(0)}));
  EXPECT_THAT(found.at(hash(0)), ElementsAre(0.0f, 0.5f));
}

TEST_F(EmbeddingCacheTest, LookupOf1201HashesRunsThreeBatchesWithRisingStamps) {
  // One write gives all its rows the same stamp, 1, however many there are, so every later change
  // in this test comes from the lookup.
  put(rows(0, 1201));
  ASSERT_EQ(stamp_of(hash(0)), 1);
  std::vector<std::string> wanted;
  for (int i = 0; i < 1201; ++i) wanted.push_back(hash(i));
  // Placed last, the unknown hash falls into the third batch. It takes up a slot there but yields
  // no entry and no error.
  wanted.push_back("missing");

  EmbeddingMap found = must(s().cached_embeddings(kEmbeddingCacheModel, wanted));
  EXPECT_EQ(found.size(), 1201u);
  EXPECT_FALSE(found.contains("missing"));
  EXPECT_THAT(found.at(hash(700)), ElementsAre(700.0f, 0.5f));
  // Batches of 500, 500 and 202 (201 found + the miss): stamps 2, 3 and 4.
  EXPECT_EQ(stamp_of(hash(0)), 2);
  // The indexes 499 and 500, then 999 and 1000, lie on either side of a batch edge, so a batch
  // size off by one would change one of these stamps.
  EXPECT_EQ(stamp_of(hash(499)), 2);
  EXPECT_EQ(stamp_of(hash(500)), 3);
  EXPECT_EQ(stamp_of(hash(999)), 3);
  EXPECT_EQ(stamp_of(hash(1000)), 4);
  EXPECT_EQ(stamp_of(hash(1200)), 4);
}

// Finite to the last float: the largest finite values are kept and found again; a NaN or an
// infinity, which every lookup would refuse, is never written.
TEST_F(EmbeddingCacheTest, OnlyFiniteVectorsAreCachedTheLargestFiniteIncluded) {
  constexpr float kMax = std::numeric_limits<float>::max();
  constexpr float kInf = std::numeric_limits<float>::infinity();
  const float nan = std::numeric_limits<float>::quiet_NaN();
  struct Case {
    std::vector<float> vector;
    bool finite;
  };
  // The finite cases sit at the edges: both signs of the largest value, the smallest subnormal
  // with negative zero, and the value just below the largest. The others put the bad float first
  // or last and use both signs, so a test of one position or one sign would not be enough.
  const Case cases[] = {
      {{kMax, -kMax}, true},
      {{std::numeric_limits<float>::denorm_min(), -0.0f}, true},
      {{std::nextafter(kMax, 0.0f), 1.0f}, true},
      {{0.5f, kInf}, false},
      {{-kInf, 0.5f}, false},
      {{nan, 0.5f}, false},
      {{0.5f, -nan}, false},
  };
  std::vector<CachedEmbedding> all;
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    // The same rule exists twice, once on the encoded bytes and once on the floats. Both must
    // agree, or a vector could pass on writing and then be refused on lookup.
    EXPECT_EQ(embedding_blob_is_finite(encode_embedding(cases[i].vector)), cases[i].finite) << i;
    EXPECT_EQ(all_finite(cases[i].vector), cases[i].finite) << i;
    all.push_back({hash(static_cast<int>(i)), cases[i].vector});
  }
  put(all);
  // The write succeeds as a whole and leaves out the four bad rows, so 3 of 7 are stored. One bad
  // vector does not cost the others their place.
  EXPECT_EQ(q("SELECT COUNT(*) FROM embedding_cache"), 3);
  std::vector<std::string> wanted;
  for (const auto& row : all) wanted.push_back(row.content_hash);
  EmbeddingMap found = must(s().cached_embeddings(kEmbeddingCacheModel, wanted));
  ASSERT_EQ(found.size(), 3u);
  EXPECT_THAT(found.at(hash(0)), ElementsAre(kMax, -kMax));
}

TEST_F(EmbeddingCacheTest, TrimKeepsTheNewestTenThousandRows) {
  // Fills the cache exactly to the cap with a single stamp, so nothing is trimmed yet.
  put(rows(0, 10'000));
  // Use the first three: they become newer than the rest.
  EmbeddingMap used = must(s().cached_embeddings(kEmbeddingCacheModel, std::vector<std::string>{hash(0), hash(1), hash(2)}));
  ASSERT_EQ(used.size(), 3u);
  // The count would reach 10,003, so three rows must go. h0 to h2 carry a later stamp from the
  // lookup, which leaves h3, h4 and h5 as the oldest.
  put(rows(10'000, 3));
  EXPECT_EQ(q("SELECT COUNT(*) FROM embedding_cache"), 10'000);
  // Gone: the three rows with the lowest (stamp, rowid) that were not looked up.
  for (int i : {3, 4, 5}) EXPECT_EQ(q("SELECT COUNT(*) FROM embedding_cache WHERE content_hash = ?1", hash(i)), 0) << i;
  // h6 is the next in line after the trimmed rows, so its survival shows that the trim stops at
  // the cap.
  for (int i : {0, 1, 2, 6, 10'000, 10'002}) {
    EXPECT_EQ(q("SELECT COUNT(*) FROM embedding_cache WHERE content_hash = ?1", hash(i)), 1) << i;
  }
}

TEST_F(EmbeddingCacheTest, OneWriteAboveTheCapKeepsItsLatestInsertions) {
  // All 10,005 rows share one stamp, so only the insertion order can decide: the first five, h0 to
  // h4, are dropped and h5 is the oldest one left.
  put(rows(0, 10'005));
  EXPECT_EQ(q("SELECT COUNT(*) FROM embedding_cache"), 10'000);
  EXPECT_EQ(q("SELECT COUNT(DISTINCT used_at) FROM embedding_cache"), 1);
  EXPECT_EQ(q("SELECT COUNT(*) FROM embedding_cache WHERE content_hash IN ('h0','h1','h2','h3','h4')"), 0);
  EXPECT_EQ(q("SELECT COUNT(*) FROM embedding_cache WHERE content_hash = 'h5'"), 1);
}

TEST_F(EmbeddingCacheTest, OtherModelsShareTheCapButAreNeverReturned) {
  put(rows(0, 3), "other-model");
  // This has to run before the next write, which stores h0 under the default model as well.
  EXPECT_TRUE(must(s().cached_embeddings(kEmbeddingCacheModel, std::vector<std::string>{hash(0)})).empty());
  // 3 + 9,999 rows are two over the cap. The trim takes the oldest whatever their model, so two of
  // the three earlier rows go and one stays.
  put(rows(0, 9'999));
  EXPECT_EQ(q("SELECT COUNT(*) FROM embedding_cache"), 10'000);
  EXPECT_EQ(q("SELECT COUNT(*) FROM embedding_cache WHERE model = 'other-model'"), 1);
}

TEST_F(EmbeddingCacheTest, OddBlobLengthsDecodeWholeFloatsOnly) {
  Bytes blob = encode_embedding(std::vector<float>(384, 1.0f));
  blob.push_back(7);
  // Plain SQL is needed because the store's own write takes floats and so cannot produce a blob
  // with a stray byte. The model text must equal kEmbeddingCacheModel, or the lookup below finds
  // nothing.
  auto st = db().prepare("INSERT INTO embedding_cache VALUES ('all-MiniLM-L6-v2-int8', 'odd', ?1, 1)");
  ASSERT_TRUE(st.has_value());
  ASSERT_OK(st->bind_all(blob));
  ASSERT_OK(st->run());
  EmbeddingMap found = must(s().cached_embeddings(kEmbeddingCacheModel, std::vector<std::string>{"odd"}));
  EXPECT_EQ(found.at("odd").size(), 384u);
}

// A stored vector that holds a NaN or an infinity is no hit: the text is embedded again rather
// than a damaged vector reaching the index.
TEST_F(EmbeddingCacheTest, AVectorThatIsNotFiniteIsNoHit) {
  // The bad value sits in the last slot of one vector and in the first of the other, so the whole
  // length has to be examined. "fine" in the same call must still be found.
  std::vector<float> nan_at_end(384, 1.0f), infinite(384, 1.0f);
  nan_at_end[383] = std::numeric_limits<float>::quiet_NaN();
  infinite[0] = -std::numeric_limits<float>::infinity();
  put({{"nan", nan_at_end}, {"inf", infinite}, {"fine", std::vector<float>(384, 1.0f)}});
  EmbeddingMap found = must(s().cached_embeddings(kEmbeddingCacheModel, std::vector<std::string>{"nan", "inf", "fine"}));
  EXPECT_EQ(found.size(), 1u);
  EXPECT_TRUE(found.contains("fine"));
}

TEST_F(EmbeddingCacheTest, WritesForAWipedOrRevokedSourceAreRefusedAndWriteNothing) {
  ASSERT_OK(s().revoke_source("s1"));
  // The rows must not be empty here, since an empty write succeeds even for a source that is gone.
  auto revoked = s().cache_embeddings("s1", kEmbeddingCacheModel, rows(0, 2));
  ASSERT_FALSE(revoked.has_value());
  EXPECT_EQ(revoked.error().kind(), DbError::Kind::SourceNotLive);

  ASSERT_OK(s().wipe_all(std::vector<std::string>{}));
  auto wiped = s().cache_embeddings("s1", kEmbeddingCacheModel, rows(0, 2));
  ASSERT_FALSE(wiped.has_value());
  EXPECT_EQ(wiped.error().kind(), DbError::Kind::SourceNotLive);
  EXPECT_EQ(q("SELECT COUNT(*) FROM embedding_cache"), 0);
  // A refused write must also close its transaction. If one stayed open, the next one begun on
  // this connection would be a mere savepoint inside it.
  EXPECT_FALSE(db().in_transaction());
}

}  // namespace
}  // namespace velmorrith::store::testing
