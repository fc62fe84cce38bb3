#include "velmorrith/local-retrieval/dense_index.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sqlite3.h>

#include <cmath>
#include <random>
#include <set>
#include <tuple>

#include "store_test_util.hpp"
#include "velmorrith/local-retrieval/search.hpp"

namespace {

using namespace velmorrith;
using dense_index::DenseCache;
using dense_index::QuantIndex;
using search::SearchHit;
using store::testing::prose;

std::vector<float> normalized(std::vector<float> v) {
  double s = 0;
  for (float x : v) s += static_cast<double>(x) * x;
  for (float& x : v) x = static_cast<float>(x / std::sqrt(s));
  return v;
}

// A reproducible unit vector near one of a few cluster centres.
std::vector<float> clustered(std::mt19937& rng, const std::vector<std::vector<float>>& centres, std::size_t cluster,
                             float spread) {
  std::normal_distribution<float> noise(0.0f, spread);
  std::vector<float> v = centres[cluster];
  for (float& x : v) x += noise(rng);
  return normalized(std::move(v));
}

std::vector<std::vector<float>> make_centres(std::mt19937& rng, std::size_t n) {
  std::normal_distribution<float> g(0.0f, 1.0f);
  std::vector<std::vector<float>> out(n, std::vector<float>(384));
  for (auto& c : out) {
    for (float& x : c) x = g(rng);
    c = normalized(std::move(c));
  }
  return out;
}

// What an index holds, independent of entry order.
using EntrySet = std::set<std::tuple<std::int64_t, std::string, std::int64_t, std::int64_t>>;
EntrySet entries(const QuantIndex& index) {
  EntrySet out;
  for (std::size_t i = 0; i < index.size(); ++i) {
    out.emplace(index.qids[i], index.sources[index.slots[i]], index.version_added[i], index.version_removed[i]);
  }
  return out;
}

std::vector<std::string> keys(const std::vector<SearchHit>& hits) {
  std::vector<std::string> out;
  for (const auto& h : hits) out.push_back(h.key());
  return out;
}

class DenseIndexTest : public store::testing::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    rng_.seed(7);
    centres_ = make_centres(rng_, 8);
  }
  // Writes one file of n chunks near the given cluster.
  void put_file(const std::string& source, const std::string& path, std::size_t n, std::size_t cluster,
                store::PinnedVersion pin = std::nullopt, const std::string& tag = "") {
    std::vector<store::ChunkRecord> records;
    for (std::size_t i = 0; i < n; ++i) {
      auto r = prose(source, path, path + "#" + std::to_string(i) + tag, "text " + path + " " + std::to_string(i) + tag, i);
      r.embedding = clustered(rng_, centres_, cluster, 0.05f);
      records.push_back(std::move(r));
    }
    ASSERT_OK(s().replace_file_chunks(source, path, records, pin));
  }
  // The index path is taken above 25,000 visible chunks; small fixtures raise the cached count.
  void make_large(std::int64_t total = 30'000) {
    exec("UPDATE sources SET chunk_count = 0");
    exec("UPDATE sources SET chunk_count = " + std::to_string(total) +
         " WHERE rowid = (SELECT MIN(rowid) FROM sources WHERE revoked_at IS NULL)");
  }
  std::shared_ptr<const QuantIndex> refresh() {
    make_large();
    auto r = cache_.refresh(db());
    EXPECT_TRUE(r.has_value()) << r.error().to_string();
    if (!r || !*r) return nullptr;
    return (*r)->index;
  }
  // A full build of the current store, for comparison with incremental refreshes.
  EntrySet full_build_entries() {
    support::ManualClock clock;
    DenseCache fresh(clock);
    make_large();
    auto r = fresh.refresh(db());
    EXPECT_TRUE(r.has_value() && *r);
    return r && *r ? entries(*(*r)->index) : EntrySet{};
  }
  void synced_base(const std::string& id, std::size_t n, std::size_t cluster) {
    ASSERT_OK(s().begin_bundle_staging(id, "{}"));
    std::vector<store::ChunkRecord> records;
    for (std::size_t i = 0; i < n; ++i) {
      auto r = prose(id, "kb/doc.md", "kb" + std::to_string(i), "base text " + std::to_string(i), i);
      r.origin = "synced_bundle";
      r.embedding = clustered(rng_, centres_, cluster, 0.05f);
      records.push_back(std::move(r));
    }
    auto staged = s().stage_bundle_part(id, 0, records);
    ASSERT_TRUE(staged.has_value() && *staged);
    auto swapped = s().swap_in_staged_bundle(id, id, static_cast<std::int64_t>(n));
    ASSERT_TRUE(swapped.has_value() && *swapped);
  }

  std::mt19937 rng_;
  std::vector<std::vector<float>> centres_;
  support::ManualClock clock_;
  DenseCache cache_{clock_};
};

TEST(DenseBudgets, FollowTheCollectionSize) {
  const std::tuple<std::int64_t, std::size_t, std::size_t> cases[] = {
      {30'000, 2'000, 200}, {450'000, 3'000, 300}, {1'000'000, 6'000, 600}, {299'999, 2'000, 200}};
  for (const auto& [n, n1, n2] : cases) EXPECT_EQ(dense_index::budgets(n), std::pair(n1, n2)) << n;
}

TEST_F(DenseIndexTest, BuildsAboveTheLimitAndReusesAnUnchangedIndex) {
  add_folder("s1");
  put_file("s1", "a.md", 20, 0);
  make_large(25'000);
  auto small = cache_.refresh(db());
  ASSERT_TRUE(small.has_value());
  EXPECT_FALSE(small->has_value());
  make_large(25'001);
  auto big = cache_.refresh(db());
  ASSERT_TRUE(big.has_value() && *big);
  EXPECT_EQ((*big)->index->size(), 20u);
  EXPECT_EQ((*big)->candidate_budget, 2'000u);
  EXPECT_EQ((*big)->index->codes.size(), 20u * 48);
  auto again = cache_.refresh(db());
  ASSERT_TRUE(again.has_value() && *again);
  EXPECT_EQ((*again)->index, (*big)->index);  // nothing changed: the same index
  // Falling back to the limit drops the index.
  make_large(25'000);
  ASSERT_TRUE(cache_.refresh(db()).has_value());
  EXPECT_EQ(cache_.resident(), nullptr);
}

// Every kind of change, refreshed incrementally, gives what a full build gives: with each old
// index released before the next refresh (its arrays reused), or still held by a search (the
// new index made from a copy, soft removals moved to their new positions).
class IncrementalRefresh : public DenseIndexTest, public ::testing::WithParamInterface<bool> {};

TEST_P(IncrementalRefresh, FollowsEveryKindOfChange) {
  const bool hold_old_indexes = GetParam();
  std::vector<std::shared_ptr<const QuantIndex>> held;
  add_folder("s1");
  add_folder("s2");
  put_file("s1", "a.md", 10, 0);
  put_file("s1", "b.md", 10, 1);
  put_file("s2", "c.md", 10, 2);
  synced_base("kb1", 12, 3);
  auto first = refresh();
  ASSERT_NE(first, nullptr);
  const EntrySet before = entries(*first);
  EXPECT_EQ(before.size(), 42u);

  struct Step {
    const char* what;
    std::function<void()> change;
  };
  const Step steps[] = {
      {"edit", [&] { put_file("s2", "c.md", 8, 4, std::nullopt, "-v2"); }},
      // The first file's entries go and the second file's entries, behind them, are marked.
      {"edit and soft removal", [&] {
         put_file("s1", "a.md", 8, 4, std::nullopt, "-v2");
         ASSERT_OK(s().remove_file("s1", "b.md", std::int64_t{0}));
       }},
      {"purge", [&] { ASSERT_OK(s().purge_all_removed_chunks()); }},
      {"revoke", [&] { ASSERT_OK(s().revoke_source("s2")); }},
      {"swap", [&] { synced_base("kb1", 9, 5); }},
      {"forget then resync", [&] {
         ASSERT_OK(s().forget_synced_base("kb1"));
         synced_base("kb1", 7, 6);
       }},
  };
  for (const Step& step : steps) {
    step.change();
    auto index = refresh();
    ASSERT_NE(index, nullptr) << step.what;
    if (hold_old_indexes) held.push_back(index);
    EntrySet got = entries(*index);
    // Forgotten bases leave stale entries until a full build; every other change matches it.
    EXPECT_EQ(got, full_build_entries()) << step.what;
  }
  // The soft removal was seen with its version; the revoked folder kept its slot.
  auto last = cache_.resident();
  ASSERT_NE(last, nullptr);
  EXPECT_THAT(last->sources, ::testing::Contains("s2"));
  for (std::size_t i = 1; i < held.size(); ++i) EXPECT_NE(held[i], held[i - 1]);  // nothing written in place
}

INSTANTIATE_TEST_SUITE_P(OldIndexReleasedOrHeld, IncrementalRefresh, ::testing::Bool());

TEST_F(DenseIndexTest, ABaseForgottenAndSyncedAgainIsSeenAtTheSameVersion) {
  add_folder("s1");
  put_file("s1", "a.md", 5, 0);
  synced_base("kb", 6, 1);
  ASSERT_NE(refresh(), nullptr);
  const std::int64_t version = q("SELECT current_version FROM sources WHERE id = 'kb'");
  ASSERT_OK(s().forget_synced_base("kb"));
  synced_base("kb", 4, 2);
  // The new row starts its versions over: the version map alone looks unchanged.
  ASSERT_EQ(q("SELECT current_version FROM sources WHERE id = 'kb'"), version);
  auto index = refresh();
  ASSERT_NE(index, nullptr);
  EXPECT_EQ(entries(*index), full_build_entries());
  auto hits = index->search(db(), centres_[2], 40, std::nullopt, 2'000, 200);
  ASSERT_TRUE(hits.has_value());
  EXPECT_EQ(hits->size(), 9u);
  EXPECT_EQ(hits->front().source_id, "kb");
}

TEST_F(DenseIndexTest, ASoftRemovalSetsItsVersionAndPinsStillFindIt) {
  add_folder("s1");
  put_file("s1", "a.md", 5, 0);
  put_file("s1", "b.md", 5, 1);
  auto index = refresh();
  ASSERT_NE(index, nullptr);
  const std::int64_t pin = q("SELECT current_version FROM sources WHERE id = 's1'");
  ASSERT_OK(s().remove_file("s1", "b.md", pin));
  const std::int64_t removed_at = q("SELECT current_version FROM sources WHERE id = 's1'");
  put_file("s1", "late.md", 3, 1, pin);  // added after the pin
  index = refresh();
  ASSERT_NE(index, nullptr);
  std::size_t marked = 0;
  for (std::size_t i = 0; i < index->size(); ++i) marked += index->version_removed[i] == removed_at ? 1 : 0;
  EXPECT_EQ(marked, 5u);

  const auto query = centres_[1];
  auto search = [&](const search::Pins& pins) {
    auto r = index->search(db(), query, 40, pins, 2'000, 200);
    EXPECT_TRUE(r.has_value());
    std::set<std::string> files;
    for (const auto& h : *r) files.insert(h.relative_path);
    return files;
  };
  using Files = std::set<std::string>;
  EXPECT_EQ(search(std::nullopt), (Files{"a.md", "late.md"}));
  EXPECT_EQ(search(std::map<std::string, std::int64_t, std::less<>>{{"s1", pin}}), (Files{"a.md", "b.md"}));
  EXPECT_EQ(search(std::map<std::string, std::int64_t, std::less<>>{{"s1", removed_at}}), (Files{"a.md"}));
  EXPECT_EQ(search(std::map<std::string, std::int64_t, std::less<>>{{"other", 1}}), (Files{"a.md", "late.md"}));
}

TEST_F(DenseIndexTest, ASearchKeepsItsOwnIndexWhileARefreshPublishes) {
  add_folder("s1");
  put_file("s1", "a.md", 30, 0);
  auto old_index = refresh();
  ASSERT_NE(old_index, nullptr);
  const auto query = centres_[0];
  auto before = old_index->search(db(), query, 10, std::nullopt, 2'000, 200);
  ASSERT_TRUE(before.has_value());
  const auto old_qids = old_index->qids;
  put_file("s1", "b.md", 30, 0);
  auto new_index = refresh();
  ASSERT_NE(new_index, old_index);
  EXPECT_EQ(old_index->qids, old_qids);  // copied, not reused, while held
  EXPECT_EQ(new_index->size(), 60u);
  auto after = old_index->search(db(), query, 10, std::nullopt, 2'000, 200);
  EXPECT_EQ(keys(*after), keys(*before));
}

TEST_F(DenseIndexTest, AFailedRefreshEmptiesTheCacheAndTheNextBuildsInFull) {
  add_folder("s1");
  put_file("s1", "a.md", 10, 0);
  ASSERT_NE(refresh(), nullptr);
  put_file("s1", "b.md", 10, 0);
  exec("CREATE TEMP TABLE chunk_quant (unrelated INTEGER)");  // hides the real table
  make_large();
  EXPECT_FALSE(cache_.refresh(db()).has_value());
  EXPECT_EQ(cache_.resident(), nullptr);
  exec("DROP TABLE temp.chunk_quant");
  // Vectors written before the codes existed are backfilled by the full build.
  exec("DELETE FROM chunk_quant WHERE chunk_id LIKE 'b.md#%'");
  auto rebuilt = refresh();
  ASSERT_NE(rebuilt, nullptr);
  EXPECT_EQ(rebuilt->size(), 20u);
  EXPECT_EQ(q("SELECT COUNT(*) FROM chunk_quant"), 20);
}

TEST_F(DenseIndexTest, ForgottenBaseEntriesNeverSurfaceAndIdleUnloads) {
  add_folder("s1");
  put_file("s1", "a.md", 10, 0);
  synced_base("kb1", 10, 0);
  ASSERT_NE(refresh(), nullptr);
  ASSERT_OK(s().forget_synced_base("kb1"));
  auto index = refresh();
  ASSERT_NE(index, nullptr);
  auto hits = index->search(db(), centres_[0], 40, std::nullopt, 2'000, 200);
  ASSERT_TRUE(hits.has_value());
  EXPECT_EQ(hits->size(), 10u);
  for (const auto& h : *hits) EXPECT_EQ(h.source_id, "s1");

  cache_.unload_if_idle(std::chrono::seconds(60));
  EXPECT_NE(cache_.resident(), nullptr);
  clock_.advance(std::chrono::seconds(60));
  cache_.unload_if_idle(std::chrono::seconds(60));
  EXPECT_EQ(cache_.resident(), nullptr);
}

TEST_F(DenseIndexTest, AnEqualScoreDoesNotEnterAFullCandidateHeap) {
  // Three copies of one vector score the same; a fourth, different one scores lower. With two
  // candidate places, the two copies met first hold them: a later copy with the same score
  // does not push out the held minimum.
  add_folder("s1");
  const std::vector<float> same = centres_[0];
  const std::vector<float> other = centres_[1];
  std::vector<store::ChunkRecord> records;
  for (int i = 0; i < 4; ++i) {
    auto r = prose("s1", "a.md", "c" + std::to_string(i), "text " + std::to_string(i), i);
    r.embedding = i == 2 ? other : same;
    records.push_back(std::move(r));
  }
  ASSERT_OK(s().replace_file_chunks("s1", "a.md", records, std::nullopt));
  auto index = refresh();
  ASSERT_NE(index, nullptr);
  ASSERT_EQ(index->size(), 4u);
  std::vector<std::string> copies_in_scan_order;
  for (std::size_t i = 0; i < index->size(); ++i) {
    const std::int64_t ordinal = q("SELECT c.ordinal FROM chunk_quant q JOIN chunks c ON c.source_id = q.source_id "
                                   "AND c.id = q.chunk_id WHERE q.rowid = ?1",
                                   index->qids[i]);
    if (ordinal != 2) copies_in_scan_order.push_back("s1:c" + std::to_string(ordinal));
  }
  ASSERT_EQ(copies_in_scan_order.size(), 3u);
  auto hits = index->search(db(), same, 4, std::nullopt, 2, 4);
  ASSERT_TRUE(hits.has_value()) << hits.error().to_string();
  EXPECT_THAT(keys(*hits), ::testing::UnorderedElementsAre(copies_in_scan_order[0], copies_in_scan_order[1]));
}

// Counts the statements that begin with a prefix, through the engine's trace hook.
struct StatementCounter {
  std::string prefix;
  int count = 0;
  std::vector<int> parameters{};
  static int on_trace(unsigned, void* self, void* stmt, void*) {
    auto* c = static_cast<StatementCounter*>(self);
    const char* sql = sqlite3_sql(static_cast<sqlite3_stmt*>(stmt));
    if (sql != nullptr && std::string_view(sql).starts_with(c->prefix)) {
      ++c->count;
      c->parameters.push_back(sqlite3_bind_parameter_count(static_cast<sqlite3_stmt*>(stmt)));
    }
    return 0;
  }
};

TEST_F(DenseIndexTest, IdListsAreBoundFiveHundredAtATime) {
  add_folder("s1");
  put_file("s1", "a.md", 10, 0);
  ASSERT_NE(refresh(), nullptr);
  put_file("s1", "b.md", 1'200, 0);
  StatementCounter reads{"SELECT q.rowid, q.binary"};
  sqlite3_trace_v2(db().raw(), SQLITE_TRACE_STMT, &StatementCounter::on_trace, &reads);
  auto index = refresh();
  ASSERT_NE(index, nullptr);
  EXPECT_EQ(reads.parameters, (std::vector<int>{500, 500, 200}));

  StatementCounter rescoring{"SELECT rowid, int8, scale"};
  sqlite3_trace_v2(db().raw(), SQLITE_TRACE_STMT, &StatementCounter::on_trace, &rescoring);
  auto hits = index->search(db(), centres_[0], 40, std::nullopt, 1'200, 120);
  sqlite3_trace_v2(db().raw(), 0, nullptr, nullptr);
  ASSERT_TRUE(hits.has_value());
  EXPECT_EQ(hits->size(), 40u);
  EXPECT_EQ(rescoring.parameters, (std::vector<int>{500, 500, 200}));
}

TEST_F(DenseIndexTest, HybridSearchTakesTheQuantisedPathAboveTheLimit) {
  add_folder("s1");
  put_file("s1", "a.md", 10, 0);
  put_file("s1", "b.md", 10, 1);
  make_large();
  auto hits = search::hybrid_search(db(), cache_, "?", centres_[1], 5, std::nullopt);
  ASSERT_TRUE(hits.has_value()) << hits.error().to_string();
  EXPECT_NE(cache_.resident(), nullptr);
  ASSERT_EQ(hits->size(), 5u);
  for (const auto& h : *hits) EXPECT_EQ(h.relative_path, "b.md");
}

// A row whose vector holds a NaN or an infinity (a damaged row) is refused by every dense search,
// small store or large, and the others keep their order: the exact scan, the float table and the
// quantised index agree on what is left. So is a row whose 8-bit scale became an infinity.
TEST_F(DenseIndexTest, AVectorThatIsNotFiniteIsRefusedByEverySearch) {
  add_folder("s1");
  put_file("s1", "a.md", 12, 0);
  put_file("s1", "b.md", 12, 1);
  const auto query = centres_[0];
  auto best = search::brute_force_dense(db(), query, 4, std::nullopt);
  ASSERT_TRUE(best.has_value());
  ASSERT_EQ(best->size(), 4u);
  const std::vector<std::string> expected_rest = {(*best)[3].key()};
  // The best row's first float becomes a NaN, the second's last an infinity, the third's scale.
  exec("UPDATE chunk_vectors SET embedding = CAST(x'0000c07f' || substr(embedding, 5) AS BLOB) WHERE chunk_id = '" +
       (*best)[0].id + "'");
  exec("UPDATE chunk_vectors SET embedding = CAST(substr(embedding, 1, 1532) || x'0000807f' AS BLOB) WHERE chunk_id = '" +
       (*best)[1].id + "'");
  exec("UPDATE chunk_quant SET scale = 9e999 WHERE chunk_id = '" + (*best)[2].id + "'");
  const std::set<std::string> damaged = {(*best)[0].key(), (*best)[1].key()};

  for (std::size_t k : {1u, 5u, 40u}) {
    SCOPED_TRACE(k);
    auto plain = search::brute_force_dense(db(), query, k, std::nullopt);
    ASSERT_TRUE(plain.has_value());
    EXPECT_EQ(plain->size(), std::min<std::size_t>(k, 22));
    for (const auto& h : *plain) EXPECT_FALSE(damaged.contains(h.key())) << h.key();
    // The third row's float vector is sound: the exact scan ranks it first now.
    EXPECT_EQ(plain->front().key(), (*best)[2].key());
    auto table = cache_.exact_search(db(), query, k, std::nullopt);
    ASSERT_TRUE(table.has_value());
    EXPECT_EQ(keys(*table), keys(*plain));
  }
  // The NaN row lost its codes too: the build's backfill must pass it by, not fail on it (its
  // scale could not be stored) and with it every dense search.
  exec("DELETE FROM chunk_quant WHERE chunk_id = '" + (*best)[0].id + "'");
  const auto index = refresh();
  ASSERT_NE(index, nullptr);
  EXPECT_EQ(q("SELECT COUNT(*) FROM chunk_quant"), 23);
  auto approx = index->search(db(), query, 40, std::nullopt, 2'000, 200);
  ASSERT_TRUE(approx.has_value()) << approx.error().to_string();
  EXPECT_EQ(approx->size(), 21u);
  for (const auto& h : *approx) {
    EXPECT_FALSE(damaged.contains(h.key())) << h.key();
    EXPECT_NE(h.key(), (*best)[2].key());
  }
  EXPECT_EQ(approx->front().key(), expected_rest.front());
}

TEST_F(DenseIndexTest, QuantisedRecallAgainstExactSearch) {
  // 30,000 chunks in 24 clusters; queries near the cluster centres.
  add_folder("s1");
  centres_ = make_centres(rng_, 24);
  for (int f = 0; f < 30; ++f) {
    std::vector<store::ChunkRecord> records;
    for (int i = 0; i < 1'000; ++i) {
      auto r = prose("s1", "f" + std::to_string(f) + ".md", std::to_string(f) + "-" + std::to_string(i), "t", i);
      r.embedding = clustered(rng_, centres_, static_cast<std::size_t>((f * 1'000 + i) % 24), 0.06f);
      records.push_back(std::move(r));
    }
    ASSERT_OK(s().replace_file_chunks("s1", "f" + std::to_string(f) + ".md", records, std::nullopt));
  }
  EXPECT_EQ(q("SELECT chunk_count FROM sources WHERE id = 's1'"), 30'000);
  auto refreshed = cache_.refresh(db());
  ASSERT_TRUE(refreshed.has_value() && *refreshed);
  double recall = 0;
  const int queries = 12;
  for (int qi = 0; qi < queries; ++qi) {
    const auto query = clustered(rng_, centres_, static_cast<std::size_t>(qi * 2), 0.06f);
    auto exact = search::brute_force_dense(db(), query, 40, std::nullopt);
    auto approx = (*refreshed)->index->search(db(), query, 40, std::nullopt, (*refreshed)->candidate_budget,
                                              (*refreshed)->rescore_budget);
    ASSERT_TRUE(exact && approx);
    std::set<std::string> truth;
    for (const auto& h : *exact) truth.insert(h.key());
    int found = 0;
    for (const auto& h : *approx) found += truth.contains(h.key()) ? 1 : 0;
    recall += found / 40.0;
  }
  recall /= queries;
  EXPECT_GE(recall, 0.95);
  RecordProperty("recall_at_40", std::to_string(recall));
  std::printf("quantised recall@40 against exact search, 30,000 chunks: %.4f\n", recall);
}

}  // namespace

// The float table of a small store answers exactly what the plain exact scan answers, for
// every query, k and pin, through every kind of change; an unchanged store reuses the table,
// and a changed one reads it again before it answers.
TEST_F(DenseIndexTest, TheFloatTableGivesThePlainExactScanThroughEveryChange) {
  add_folder("s1");
  add_folder("s2");
  put_file("s1", "a.md", 12, 0);
  put_file("s2", "c.md", 12, 1);
  synced_base("kb1", 8, 2);
  // Ties: one vector in two files and twice in a third, so the read order decides among them.
  // Rows that score 0: a vector of 383 floats and one of zeros.
  {
    std::vector<store::ChunkRecord> records;
    for (int i = 0; i < 6; ++i) {
      auto r = prose("s1", "same.md", "same" + std::to_string(i), "same text " + std::to_string(i), i);
      r.embedding = i < 4 ? centres_[3] : (i == 4 ? std::vector<float>(383, 0.05f) : std::vector<float>(384, 0.0f));
      records.push_back(std::move(r));
    }
    ASSERT_OK(s().replace_file_chunks("s1", "same.md", records, std::nullopt));
    for (auto& r : records) r.relative_path = "twin.md", r.id = "twin-" + r.id;
    ASSERT_OK(s().replace_file_chunks("s2", "twin.md", records, std::nullopt));
  }

  using PinMap = std::map<std::string, std::int64_t, std::less<>>;
  std::vector<std::vector<float>> queries(centres_.begin(), centres_.begin() + 5);
  queries.push_back(std::vector<float>(384, 0.0f));
  queries.push_back(std::vector<float>(17, 0.3f));
  auto same_as_plain = [&](const char* what, const search::Pins& pins) {
    for (std::size_t qi = 0; qi < queries.size(); ++qi) {
      for (std::size_t k : {0u, 1u, 3u, 5u, 40u, 500u}) {
        auto cached = cache_.exact_search(db(), queries[qi], k, pins);
        auto plain = search::brute_force_dense(db(), queries[qi], k, pins);
        ASSERT_TRUE(cached.has_value() && plain.has_value()) << what;
        ASSERT_EQ(keys(*cached), keys(*plain)) << what << ", query " << qi << ", k " << k;
        for (std::size_t i = 0; i < cached->size(); ++i) {
          EXPECT_EQ((*cached)[i].text, (*plain)[i].text);
          EXPECT_EQ((*cached)[i].relative_path, (*plain)[i].relative_path);
          EXPECT_EQ((*cached)[i].code.has_value(), (*plain)[i].code.has_value());
        }
      }
    }
  };
  auto version_of = [&](const char* id) { return q(std::string("SELECT current_version FROM sources WHERE id = '") + id + "'"); };

  same_as_plain("first read", std::nullopt);
  const auto first = cache_.resident_exact();
  ASSERT_NE(first, nullptr);
  same_as_plain("again", PinMap{});
  EXPECT_EQ(cache_.resident_exact(), first);  // nothing changed: the same table
  const std::int64_t pin = version_of("s1");

  struct Step {
    const char* what;
    std::function<void()> change;
  };
  const Step steps[] = {
      {"added", [&] { put_file("s2", "d.md", 7, 0); }},
      {"edited", [&] { put_file("s1", "a.md", 9, 3, std::nullopt, "-v2"); }},
      // Hidden from a search without pins, still found by one pinned before the removal.
      {"hidden", [&] { ASSERT_OK(s().remove_file("s1", "same.md", pin)); }},
      {"purged", [&] { ASSERT_OK(s().purge_all_removed_chunks()); }},
      {"revoked", [&] { ASSERT_OK(s().revoke_source("s2")); }},
      {"forgotten and synced again at the same version", [&] {
         const std::int64_t before = version_of("kb1");
         ASSERT_OK(s().forget_synced_base("kb1"));
         synced_base("kb1", 5, 4);
         ASSERT_EQ(version_of("kb1"), before);
       }},
  };
  std::shared_ptr<const dense_index::ExactTable> last = first;
  for (const Step& step : steps) {
    step.change();
    same_as_plain(step.what, std::nullopt);
    const auto now = cache_.resident_exact();
    EXPECT_NE(now, last) << step.what << ": a changed store is read again";
    last = now;
    same_as_plain(step.what, PinMap{{"s1", pin}});
    same_as_plain(step.what, PinMap{{"s1", pin + 1}, {"kb1", 1}});
    same_as_plain(step.what, PinMap{{"other", 3}});
    same_as_plain(step.what, PinMap{{"s1", version_of("s1")}});  // removed exactly at the pin: hidden
    EXPECT_EQ(cache_.resident_exact(), last) << step.what;
  }

  // A row changed behind the store's back, so the table cannot know: the plain scan answers,
  // and the table is read again next time.
  auto top = search::brute_force_dense(db(), centres_[3], 1, std::nullopt);
  ASSERT_TRUE(top.has_value() && !top->empty());
  exec("UPDATE chunks SET page = -1 WHERE id = '" + top->front().id + "'");
  same_as_plain("unreadable row", std::nullopt);
  EXPECT_NE(cache_.resident_exact(), last);

  // Above the limit the quantised index serves and the table goes; clear drops both.
  make_large();
  ASSERT_TRUE(cache_.refresh(db()).has_value());
  EXPECT_EQ(cache_.resident_exact(), nullptr);
  exec("UPDATE sources SET chunk_count = 0");
  ASSERT_TRUE(cache_.refresh(db()).has_value());
  same_as_plain("small again", std::nullopt);
  EXPECT_NE(cache_.resident_exact(), nullptr);
  cache_.clear();
  EXPECT_EQ(cache_.resident_exact(), nullptr);
}

TEST_F(DenseIndexTest, TheFloatTableIsDroppedWhenIdle) {
  add_folder("s1");
  put_file("s1", "a.md", 10, 0);
  ASSERT_TRUE(cache_.exact_search(db(), centres_[0], 5, std::nullopt).has_value());
  cache_.unload_if_idle(std::chrono::seconds(60));
  EXPECT_NE(cache_.resident_exact(), nullptr);
  clock_.advance(std::chrono::seconds(60));
  cache_.unload_if_idle(std::chrono::seconds(60));
  EXPECT_EQ(cache_.resident_exact(), nullptr);
}
