/*
 * Exercises keyword, dense and hybrid retrieval against a real store, then the pure steps that
 * fold, order and demote hits. The store-backed tests write chunks through put(), some bend rows
 * with raw SQL, and then compare the hits' keys in order, so a wrong tie-break fails just as a
 * wrong score does. For the larger stores the expected list is worked out a second way inside the
 * test, by a stable sort or by FTS5's own ranking. Versions matter throughout: a test that pins a
 * source reads its current_version around a removal, and the order of those two steps decides what
 * the pin sees.
 */
#include "velmorrith/local-retrieval/search.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>

#include <sqlite3.h>

#include "search/best_k.hpp"
#include "store_test_util.hpp"
#include "velmorrith/local-retrieval/dense_index.hpp"
#include "velmorrith/local-retrieval/quant_score.hpp"
#include "velmorrith/local-retrieval/store/store.hpp"

namespace {

using namespace velmorrith;
using search::SearchHit;
using store::testing::code;
using store::testing::prose;
using ::testing::ElementsAre;

// Reduces hits to their source-qualified keys, so one comparison checks content, length and order
// together.
std::vector<std::string> keys(const std::vector<SearchHit>& hits) {
  std::vector<std::string> out;
  for (const auto& h : hits) out.push_back(h.key());
  return out;
}

// The result is not normalised: unit(0, 1.0f) has length sqrt(2), so its cosine with unit(0) is
// 1/sqrt(2), about 0.707, and a tilt of 0.5 gives 1/sqrt(1.25), about 0.894. The tilt is added
// rather than assigned, so tilting the main axis itself would change its value from 1. Both axes
// must stay below 384, since neither index is checked.
std::vector<float> unit(std::size_t axis, float tilt = 0.0f, std::size_t tilt_axis = 383) {
  std::vector<float> v(384, 0.0f);
  v[axis] = 1.0f;
  v[tilt_axis] += tilt;
  return v;
}

class SearchTest : public store::testing::StoreTest {
 protected:
  void put(const std::string& source, const std::string& path, std::vector<store::ChunkRecord> records,
           store::PinnedVersion pin = std::nullopt) {
    ASSERT_OK(s().replace_file_chunks(source, path, records, pin));
  }
  // Declared ahead of cache_ because members are built in declaration order and cache_ takes the
  // clock in its initialiser.
  support::ManualClock clock_;
  dense_index::DenseCache cache_{clock_};
};

TEST(FtsMatchQuery, QuotesDistinctLowerCasedTerms) {
  // Terms keep the order of their first appearance, and repeats are dropped after lower-casing,
  // which covers Cyrillic and Greek as well as ASCII. Apostrophe, underscore and hyphen all split,
  // while letters and digits side by side stay one term. The quotes turn a user's "or" into a
  // plain term instead of the FTS5 operator. Text with no term at all gives nullopt, not an empty
  // match string.
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {"What's the API key? The key!", R"("what" OR "s" OR "the" OR "api" OR "key")"},
      {"Paris, paris and PARIS", R"("paris" OR "and")"},
      {"foo_bar-baz", R"("foo" OR "bar" OR "baz")"},
      {"don't", R"("don" OR "t")"},
      {"ПРИВЕТ Мир ΟΔΟΣ 東京2024", R"("привет" OR "мир" OR "οδος" OR "東京2024")"},
      {"this or that", R"("this" OR "or" OR "that")"},
      {"?!… --", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [q, want] : cases) EXPECT_EQ(search::fts_match_query(q), want) << q;
}

TEST_F(SearchTest, ExactDenseKeepsTheStableOrderOfEveryRowForAnyK) {
  // 300 chunks over 6 distinct vectors, so most scores tie. Whatever k, the list is the first k
  // of every visible row sorted by score with ties in the order the scan reads them.
  add_folder("s1");
  std::vector<store::ChunkRecord> records;
  for (int i = 0; i < 300; ++i) {
    auto r = prose("s1", "a.md", "c" + std::to_string(i), "text " + std::to_string(i), i);
    // The axis repeats every 3 chunks and the tilt every 2, so the vector repeats every 6: i = 0
    // and i = 6 share unit(0, 0), and i = 4 gets unit(1, 0).
    r.embedding = unit(static_cast<std::size_t>(i % 3), static_cast<float>(i % 2));
    records.push_back(std::move(r));
  }
  put("s1", "a.md", records);
  // Hides ordinals 0, 7, ..., 294, which is 43 of the 300 chunks and leaves 257 visible. That is
  // where the 257 among the k values below comes from.
  exec("UPDATE chunks SET version_removed = version_added WHERE ordinal % 7 = 0");
  // Against this query the six vectors give just four cosines: about 0.949 for axis 0 with tilt,
  // 0.894 for axis 0 without, 0.316 for axes 1 and 2 with tilt, and 0 for those without.
  const std::vector<float> query = unit(0, 0.5f);

  // The reference: the scan's own read order, then a stable sort by the same cosine.
  std::vector<std::pair<double, std::string>> rows;
  {
    // There is no ORDER BY on purpose for the comparison: the order in which this join yields rows
    // is the expected tie order, so changing the statement can change the reference even though it
    // selects the same rows.
    auto st = db().prepare(
        "SELECT c.source_id || ':' || c.id, v.embedding, c.version_removed FROM chunk_vectors v\n"
        "JOIN chunks c ON c.source_id = v.source_id AND c.id = v.chunk_id");
    ASSERT_TRUE(st.has_value());
    while (*st->step()) {
      // Removed rows are dropped here rather than in the SQL, so that a filter cannot alter the
      // order in which the join is read.
      if (!st->is_null(2)) continue;
      rows.emplace_back(quant::exact_cosine(query, store::decode_embedding_blob(*st->blob(1))), *st->text(0));
    }
  }
  // The comparator looks at the score alone and relies on stability for ties; std::sort would be
  // free to shuffle equal rows.
  std::stable_sort(rows.begin(), rows.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
  // The values cover an empty list, cuts inside a run of ties, exactly the number of visible rows,
  // and a k beyond the 300 stored rows, which must return the 257 visible ones.
  for (std::size_t k : {0u, 1u, 7u, 40u, 100u, 257u, 400u}) {
    auto hits = search::brute_force_dense(db(), query, k, std::nullopt);
    ASSERT_TRUE(hits.has_value());
    std::vector<std::string> want;
    for (std::size_t i = 0; i < rows.size() && i < k; ++i) want.push_back(rows[i].second);
    EXPECT_EQ(keys(*hits), want) << "k = " << k;
  }
}

TEST_F(SearchTest, LexicalHitsFollowVisibilityAndTheLimit) {
  add_folder("s1");
  std::vector<store::ChunkRecord> many;
  // 45 live matches are five more than the list may hold, so the size of 40 checked below comes
  // from the limit and not from a lack of matches.
  for (int i = 0; i < 45; ++i) many.push_back(prose("s1", "many.md", "m" + std::to_string(i), "apple pie " + std::to_string(i), i));
  put("s1", "many.md", many);
  // Four occurrences in a four-word text make this the strongest match for "apple", so it would
  // lead the list if visibility were ignored.
  put("s1", "gone.md", {prose("s1", "gone.md", "g1", "apple apple apple apple")});
  ASSERT_OK(s().remove_file("s1", "gone.md", std::int64_t{0}));  // soft-removed, kept for a pin
  auto hits = search::lexical_hits(db(), search::FtsTable::Chunks, *search::fts_match_query("apple"), std::nullopt);
  ASSERT_TRUE(hits.has_value()) << hits.error().to_string();
  EXPECT_EQ(hits->size(), 40u);
  for (const auto& h : *hits) EXPECT_NE(h.id, "g1");
  // A pin at the version before the removal still sees the removed chunk, first by bm25.
  const std::int64_t before = q("SELECT current_version FROM sources WHERE id = 's1'") - 1;
  // The removal was the last write to s1, so one less than the current version is the state in
  // which gone.md was still present.
  search::Pins pins = std::map<std::string, std::int64_t, std::less<>>{{"s1", before}};
  auto pinned = search::lexical_hits(db(), search::FtsTable::Chunks, "\"apple\"", pins);
  ASSERT_TRUE(pinned.has_value());
  EXPECT_EQ(pinned->front().id, "g1");
  // Pins naming another source behave as none.
  search::Pins other = std::map<std::string, std::int64_t, std::less<>>{{"zz", 1}};
  EXPECT_EQ(search::lexical_hits(db(), search::FtsTable::Chunks, "\"apple\"", other)->front().id != "g1", true);
  // A match string FTS5 cannot parse fails.
  EXPECT_FALSE(search::lexical_hits(db(), search::FtsTable::Chunks, "\"unbalanced", std::nullopt).has_value());
}

// The plain form of a keyword list: FTS5's own ranked statement, every match read in its order
// until 40 visible chunks are found.
std::vector<SearchHit> ranked_by_fts5(store::Connection& db, search::FtsTable table, const std::string& match,
                                      const search::Pins& pins) {
  // FTS5 lets the table name stand on the left of MATCH, so the name is spliced into the statement
  // twice, while the match text is bound as a parameter.
  const std::string fts = table == search::FtsTable::Chunks ? "chunks_fts" : "code_terms_fts";
  auto st = db.prepare("SELECT rowid FROM " + fts + " WHERE " + fts + " MATCH ?1 ORDER BY rank");
  auto row = db.prepare(
      "SELECT id, source_id, relative_path, text, version_added, version_removed FROM chunks WHERE rowid = ?1");
  EXPECT_TRUE(st.has_value() && row.has_value());
  std::vector<SearchHit> out;
  // EXPECT lets the function run on, and the fatal ASSERT form cannot be used in a function that
  // returns a value, so a failed prepare has to leave here before either statement is
  // dereferenced.
  if (!st || !row) return out;
  EXPECT_TRUE(st->bind(1, match).has_value());
  // The size is tested before the step, so no further match is read once the list is full. Hidden
  // matches use up a step but no place in the list.
  while (out.size() < search::LEXICAL_HIT_LIMIT && *st->step()) {
    // One prepared statement serves all the rowids; SQLite refuses a new binding on a statement
    // that has been stepped and not reset.
    row->reset();
    EXPECT_TRUE(row->bind(1, *st->int64(0)).has_value());
    if (!*row->step()) continue;
    SearchHit h;
    h.id = *row->text(0);
    h.source_id = *row->text(1);
    h.relative_path = *row->text(2);
    h.text = *row->text(3);
    // Visibility is judged by the same function the Visibility test pins down, so this reference
    // checks ranking and cutting, not the visibility rule itself.
    if (!search::visible(pins, h.source_id, *row->int64(4), *row->optional_int64(5))) continue;
    out.push_back(std::move(h));
  }
  return out;
}

TEST_F(SearchTest, KeywordListsMatchFtsRankedOrderOnRandomStores) {
  // A six-word vocabulary and short texts, so bm25 ties are everywhere; the strongest matches
  // of "alpha" are soft-removed, so an unpinned list walks past them, beyond the first
  // stretch of ordered matches. Both full-text tables, with and without pins.
  std::mt19937 rng(20261217);
  const std::vector<std::string> words{"alpha", "beta", "gamma", "delta", "eps", "zeta"};
  add_folder("s1");
  add_folder("s2");
  // Both bounds of uniform_int_distribution are inclusive, hence size() - 1. The seed is fixed,
  // but the standard leaves the distributions' algorithms open, so another library may draw other
  // texts; the checks below compare two rankings of the same store and do not name drawn words.
  std::uniform_int_distribution<std::size_t> word(0, words.size() - 1), length(1, 6);
  std::bernoulli_distribution coin(0.5);
  for (int f = 0; f < 30; ++f) {
    // Every third file goes to s2. Of the nine files removed later, 0, 3 and 6 are in s2 and the
    // other six in s1.
    const std::string source = f % 3 == 0 ? "s2" : "s1";
    const std::string path = "f" + std::to_string(f) + ".py";
    std::vector<store::ChunkRecord> records;
    for (int i = 0; i < 20; ++i) {
      std::string text;
      if (f < 9) {
        text = "alpha alpha";  // the files removed below
      } else {
        for (std::size_t n = length(rng); n > 0; --n) text += (text.empty() ? "" : " ") + words[word(rng)];
      }
      const std::string id = path + "#" + std::to_string(i);
      records.push_back(coin(rng) ? code(source, path, id, text, static_cast<std::uint64_t>(i))
                                  : prose(source, path, id, text, static_cast<std::uint64_t>(i)));
    }
    put(source, path, records);
  }
  // Read after all the writes and before the removals, so a pin at this version brings back the 6
  // * 20 = 120 removed chunks of s1. The 60 removed chunks of s2 stay hidden, because that source
  // has no pin in the set.
  const std::int64_t s1_before = q("SELECT current_version FROM sources WHERE id = 's1'");
  for (int f = 0; f < 9; ++f) {
    ASSERT_OK(s().remove_file(f % 3 == 0 ? "s2" : "s1", "f" + std::to_string(f) + ".py", std::int64_t{0}));
  }
  const search::Pins pin_sets[] = {std::nullopt,
                                   std::map<std::string, std::int64_t, std::less<>>{{"s1", s1_before}},
                                   std::map<std::string, std::int64_t, std::less<>>{{"zz", 1}}};
  // Keeps the comparison from passing on short lists alone: the check after the loops demands that
  // at least one list reached the limit.
  std::size_t longest = 0;
  for (int round = 0; round < 60; ++round) {
    std::string match;
    // Builds one to four quoted terms joined by OR; round 6, for example, gives 1 + 6 % 4 = 3. The
    // draws are independent, so a term may occur twice in one match string.
    for (std::size_t n = 1 + round % 4; n > 0; --n) match += (match.empty() ? "\"" : " OR \"") + words[word(rng)] + "\"";
    // Every fifth round adds a term found in no text, which must neither fail the query nor
    // disturb the ranking.
    if (round % 5 == 0) match += " OR \"absent\"";
    for (const auto table : {search::FtsTable::Chunks, search::FtsTable::CodeTerms}) {
      for (const auto& pins : pin_sets) {
        auto got = search::lexical_hits(db(), table, match, pins);
        ASSERT_TRUE(got.has_value()) << got.error().to_string();
        const auto want = ranked_by_fts5(db(), table, match, pins);
        // Has to be fatal: equal key lists also mean equal lengths, which the loop below needs
        // when it indexes got by want's size.
        ASSERT_EQ(keys(*got), keys(want)) << match;
        for (std::size_t i = 0; i < want.size(); ++i) EXPECT_EQ((*got)[i].text, want[i].text);
        longest = std::max(longest, got->size());
      }
    }
  }
  EXPECT_EQ(longest, search::LEXICAL_HIT_LIMIT);
  // The unpinned "alpha" list starts after the 180 removed chunks that outrank every live one.
  const auto alpha = search::lexical_hits(db(), search::FtsTable::Chunks, "\"alpha\"", std::nullopt);
  ASSERT_TRUE(alpha.has_value());
  EXPECT_EQ(keys(*alpha), keys(ranked_by_fts5(db(), search::FtsTable::Chunks, "\"alpha\"", std::nullopt)));
  // 9 files of 20 chunks each. The count shows that the removals kept their rows, without which
  // the pinned lists above would have had nothing extra to find.
  EXPECT_EQ(q("SELECT COUNT(*) FROM chunks WHERE version_removed IS NOT NULL"), 180);
  // Without its row sizes a table cannot be ranked: an error, as FTS5's own ranking gives.
  exec("DELETE FROM chunks_fts_docsize");
  // The deleted docsize table belongs to chunks_fts alone, so ranking fails for that table while
  // the code_terms_fts query two lines down still works. This damage comes last because no chunk
  // ranking can follow it.
  EXPECT_FALSE(search::lexical_hits(db(), search::FtsTable::Chunks, "\"alpha\"", std::nullopt).has_value());
  EXPECT_FALSE(db().execute_batch("SELECT rowid FROM chunks_fts WHERE chunks_fts MATCH 'alpha' ORDER BY rank").has_value());
  EXPECT_TRUE(search::lexical_hits(db(), search::FtsTable::CodeTerms, "\"alpha\"", std::nullopt).has_value());
}

TEST(Visibility, PinsTable) {
  search::Pins pins = std::map<std::string, std::int64_t, std::less<>>{{"s", 5}};
  struct Case {
    std::int64_t added;
    std::optional<std::int64_t> removed;
    bool pinned, unpinned;
  };
  // With the pin at 5, a chunk shows when it was added at 5 or earlier and was not yet removed at
  // 5. So {6, none} is too new, {3, 6} was still there, and {3, 5} is gone because the removing
  // version itself no longer sees the chunk. Without a pin, any removal hides it.
  const Case cases[] = {{6, std::nullopt, false, true}, {5, std::nullopt, true, true}, {3, 6, true, false}, {3, 5, false, false}};
  for (const auto& c : cases) {
    EXPECT_EQ(search::visible(pins, "s", c.added, c.removed), c.pinned) << c.added;
    EXPECT_EQ(search::visible(std::nullopt, "s", c.added, c.removed), c.unpinned) << c.added;
    // An empty pin map must act like no pins at all, not like a map that hides the sources it
    // lacks.
    EXPECT_EQ(search::visible(search::Pins(std::map<std::string, std::int64_t, std::less<>>{}), "s", c.added, c.removed),
              c.unpinned);
  }
}

TEST_F(SearchTest, ExactDenseRanksByCosineAndToleratesOddRows) {
  add_folder("s1");
  auto a = prose("s1", "a.md", "a", "alpha", 0);
  a.embedding = unit(0);
  auto b = prose("s1", "a.md", "b", "beta", 1);
  b.embedding = unit(0, 1.0f);  // cosine 1/sqrt(2)
  auto neg = prose("s1", "a.md", "n", "negative", 2);
  neg.embedding = unit(0);
  // Points straight away from the query, giving a cosine of -1, the lowest possible: a negative
  // score still earns a place in the list.
  neg.embedding[0] = -1.0f;
  auto shortv = prose("s1", "a.md", "s", "short", 3);
  // One float fewer than the query has. The row must still be listed, with a score somewhere
  // between b's 0.707 and n's -1.
  shortv.embedding = std::vector<float>(383, 0.1f);
  put("s1", "a.md", {a, b, neg, shortv});
  auto hits = search::brute_force_dense(db(), unit(0), 10, std::nullopt);
  ASSERT_TRUE(hits.has_value());
  EXPECT_THAT(keys(*hits), ElementsAre("s1:a", "s1:b", "s1:s", "s1:n"));
  // An empty query vector and k = 0 both give an empty list, not an error.
  EXPECT_TRUE(search::brute_force_dense(db(), {}, 10, std::nullopt)->empty());
  EXPECT_TRUE(search::brute_force_dense(db(), unit(0), 0, std::nullopt)->empty());
  EXPECT_EQ(search::brute_force_dense(db(), unit(0), 2, std::nullopt)->size(), 2u);

  // A blob of 1,537 bytes decodes to 384 floats; a negative page is skipped by the dense list
  // but fails the keyword list.
  exec("UPDATE chunk_vectors SET embedding = CAST(embedding || x'00' AS BLOB) WHERE chunk_id = 'a'");
  // 384 floats of 4 bytes fill 1,536 bytes, so the appended byte is an incomplete float that
  // decoding drops. The vector is unchanged and the chunk keeps first place.
  EXPECT_EQ(search::brute_force_dense(db(), unit(0), 10, std::nullopt)->front().id, "a");
  exec("UPDATE chunks SET page = -1 WHERE id = 'b'");
  EXPECT_THAT(keys(*search::brute_force_dense(db(), unit(0), 10, std::nullopt)), ElementsAre("s1:a", "s1:s", "s1:n"));
  // "beta" occurs in chunk b alone, so the row with the bad page is the one this query has to map.
  EXPECT_FALSE(search::lexical_hits(db(), search::FtsTable::Chunks, "\"beta\"", std::nullopt).has_value());
}

TEST_F(SearchTest, RowMappingAndNeighbours) {
  add_folder("s1");
  auto c1 = code("s1", "src/a.py", "c1", "def first(): pass", 0);
  auto c2 = code("s1", "src/a.py", "c2", "def second(): pass", 1);
  auto c3 = code("s1", "src/a.py", "c3", "def third(): pass", 2);
  // Zero is a legal page and must come back as 0, distinct from a chunk that has no page.
  c2.page = 0;
  put("s1", "src/a.py", {c1, c2, c3});
  exec("UPDATE chunks SET code_line_end = NULL WHERE id = 'c3'");
  auto hits = search::lexical_hits(db(), search::FtsTable::Chunks, "\"second\" OR \"third\"", std::nullopt);
  ASSERT_TRUE(hits.has_value());
  // Fixes the count before the loop, which tells the hits apart by id because their order is not
  // part of this test; the else branch can then only be c3.
  ASSERT_EQ(hits->size(), 2u);
  for (const auto& h : *hits) {
    if (h.id == "c2") {
      EXPECT_EQ(h.page, 0u);
      EXPECT_EQ(h.code, (store::CodeSpan{"python", 1, 3}));
    } else {
      EXPECT_FALSE(h.code.has_value());  // a NULL line end drops the whole span
    }
    // The keyword list expresses its ranking through order alone and leaves the score at 0; fused
    // scores appear in the hybrid tests below.
    EXPECT_EQ(h.score, 0.0);
    EXPECT_TRUE(h.duplicate_paths.empty());
  }
  // The chunks were written with ordinals 0, 1 and 2, so c2 has a neighbour on each side. The
  // result carries their texts, not hits, and a side with no chunk is left empty.
  auto n = search::neighbours(db(), "s1", "c2", std::nullopt);
  ASSERT_TRUE(n.has_value());
  EXPECT_EQ(n->before, "def first(): pass");
  EXPECT_EQ(n->after, "def third(): pass");
  auto first = search::neighbours(db(), "s1", "c1", std::nullopt);
  EXPECT_FALSE(first->before.has_value());
  EXPECT_EQ(first->after, "def second(): pass");
  // An unknown chunk id is not an error: the call succeeds with both sides empty.
  auto none = search::neighbours(db(), "s1", "nope", std::nullopt);
  EXPECT_FALSE(none->before || none->after);
  // Two hits of different sources with one chunk id have different keys.
  SearchHit x, y;
  x.id = y.id = "ab12";
  x.source_id = "s1";
  y.source_id = "s2";
  EXPECT_EQ(x.key(), "s1:ab12");
  EXPECT_NE(x.key(), y.key());
}

TEST_F(SearchTest, HybridFusesListsAndCutsCandidates) {
  add_folder("s1");
  add_folder("s2");
  auto both = prose("s1", "both.md", "both", "zebra stripes", 0);
  both.embedding = unit(0);
  // Matches the word but has cosine 0 with the query, while the chunk named dense is the reverse,
  // with cosine 0.894 and no matching word. Only the first chunk is strong in both lists.
  auto lex = prose("s1", "lex.md", "lex", "zebra crossing", 0);
  lex.embedding = unit(5);
  auto dense = prose("s2", "dense.md", "dense", "unrelated words", 0);
  dense.embedding = unit(0, 0.5f);
  put("s1", "both.md", {both});
  put("s1", "lex.md", {lex});
  put("s2", "dense.md", {dense});
  auto hits = search::hybrid_search(db(), cache_, "zebra", unit(0), 6, std::nullopt);
  ASSERT_TRUE(hits.has_value()) << hits.error().to_string();
  ASSERT_GE(hits->size(), 2u);
  EXPECT_EQ((*hits)[0].key(), "s1:both");
  // Rank r in a list adds 1 / (60 + r) to the score. First place in both the keyword and the dense
  // list makes 1/61 + 1/61; in the dense-only search below a single 1/61 remains.
  EXPECT_DOUBLE_EQ((*hits)[0].score, 2.0 / 61.0);
  // Punctuation only: no keyword list, dense hits still come.
  auto dense_only = search::hybrid_search(db(), cache_, "?!", unit(0), 6, std::nullopt);
  ASSERT_TRUE(dense_only.has_value());
  EXPECT_EQ(dense_only->front().key(), "s1:both");
  EXPECT_DOUBLE_EQ(dense_only->front().score, 1.0 / 61.0);
  EXPECT_TRUE(search::hybrid_search(db(), cache_, "zebra", unit(0), 0, std::nullopt)->empty());
  EXPECT_EQ(search::hybrid_search(db(), cache_, "zebra", unit(0), 1, std::nullopt)->size(), 1u);
}

TEST_F(SearchTest, OnlyThreeTimesTopKFusedEntriesBecomeCandidates) {
  add_folder("s1");
  // Twenty copies of one text in twenty files: all fold into the first kept hit, but only the
  // first 15 fused entries are candidates for top_k = 5.
  for (int i = 0; i < 20; ++i) {
    // Each copy needs a path of its own, because copies within one file are not folded together.
    const std::string path = "copy" + std::to_string(i) + ".md";
    auto r = prose("s1", path, "c" + std::to_string(i), "the same quarterly report", 0);
    r.embedding = unit(static_cast<std::size_t>(i));
    put("s1", path, {r});
  }
  auto hits = search::hybrid_search(db(), cache_, "quarterly report", unit(0), 5, std::nullopt);
  ASSERT_TRUE(hits.has_value());
  ASSERT_EQ(hits->size(), 1u);
  // 3 * 5 = 15 candidates, of which one is kept and the other 14 leave their paths on it.
  EXPECT_EQ((*hits)[0].duplicate_paths.size(), 14u);
  // Cuts of one fused ranking are independent of each other and of their order: each folds
  // its own candidates, and the ranking is left as it was for the next.
  auto fused = search::fused_list(db(), cache_, "quarterly report", unit(0), std::nullopt);
  ASSERT_TRUE(fused.has_value());
  // Expected duplicates are min(3k, 20) - 1: 19 for k = 20 and k = 400, 14 for k = 5, and 2 for k
  // = 1. The second 5 comes after both smaller and larger cuts, so anything an earlier cut changed
  // in the shared ranking would show up there.
  for (std::size_t k : {20u, 5u, 1u, 400u, 5u}) {
    const auto cut = search::cut_fused(*fused, k);
    ASSERT_EQ(cut.size(), 1u) << k;
    EXPECT_EQ(cut[0].key(), (*hits)[0].key());
    EXPECT_EQ(cut[0].duplicate_paths.size(), std::min<std::size_t>(3 * k, 20) - 1) << k;
  }
  EXPECT_TRUE(search::cut_fused(*fused, 0).empty());
}

TEST_F(SearchTest, ExactDenseAppliesThePins) {
  add_folder("s1");
  auto kept = prose("s1", "keep.md", "k", "kept", 0);
  kept.embedding = unit(0, 0.5f);
  auto removed = prose("s1", "gone.md", "g", "gone", 0);
  // Cosine 1 against 0.894 for the kept chunk, so this one must lead as soon as a pin makes it
  // visible.
  removed.embedding = unit(0);
  put("s1", "keep.md", {kept});
  put("s1", "gone.md", {removed});
  // Must be read before remove_file, which moves the source past the version at which gone.md can
  // be seen.
  const std::int64_t pin = q("SELECT current_version FROM sources WHERE id = 's1'");
  ASSERT_OK(s().remove_file("s1", "gone.md", pin));
  EXPECT_THAT(keys(*search::brute_force_dense(db(), unit(0), 5, std::nullopt)), ElementsAre("s1:k"));
  search::Pins pins = std::map<std::string, std::int64_t, std::less<>>{{"s1", pin}};
  EXPECT_THAT(keys(*search::brute_force_dense(db(), unit(0), 5, pins)), ElementsAre("s1:g", "s1:k"));
}

// Counts the statements that begin with a prefix, through the engine's trace hook.
struct StatementCounter {
  std::string prefix;
  int count = 0;
  // The trace hook takes a plain function pointer, so this is static and gets its counter back
  // through the context pointer given at registration. For SQLITE_TRACE_STMT events the third
  // argument is the prepared statement.
  static int on_trace(unsigned, void* self, void* stmt, void*) {
    auto* c = static_cast<StatementCounter*>(self);
    const char* sql = sqlite3_sql(static_cast<sqlite3_stmt*>(stmt));
    // The null test comes first because building a string_view from a null pointer is undefined.
    // The text is the SQL as it was prepared, with its placeholders, so bound values cannot affect
    // the prefix.
    if (sql != nullptr && std::string_view(sql).starts_with(c->prefix)) ++c->count;
    return 0;
  }
};

TEST_F(SearchTest, EqualScoresOrderByKeyAndCodeListsJoinTheFusion) {
  add_folder("s1");
  add_folder("s2");
  auto b = prose("s1", "b.md", "b", "walrus", 0);
  b.embedding = unit(7);
  // The same word in a longer text ranks below b in the keyword list, while the vector equals the
  // query's and ranks first in the dense list. The two chunks thus swap places between the lists.
  auto a = prose("s2", "a.md", "a", "walrus among many other longer words here", 0);
  a.embedding = unit(0);
  put("s1", "b.md", {b});
  put("s2", "a.md", {a});
  auto hits = search::hybrid_search(db(), cache_, "walrus", unit(0), 5, std::nullopt);
  ASSERT_TRUE(hits.has_value());
  ASSERT_GE(hits->size(), 2u);
  // Each is first in one list and second in the other (1/61 + 1/62): ascending key order decides.
  EXPECT_EQ((*hits)[0].key(), "s1:b");
  EXPECT_EQ((*hits)[1].key(), "s2:a");
  EXPECT_DOUBLE_EQ((*hits)[0].score, (*hits)[1].score);

  // A code chunk whose terms cover the question gains the "code_terms" list.
  auto c = store::testing::code("s1", "src/config.py", "cfg", "def load_settings_file(path):\n    return read(path)", 0);
  c.embedding = unit(9);
  put("s1", "src/config.py", {c});
  StatementCounter lookups{"SELECT code_terms FROM chunks"};
  sqlite3_trace_v2(db().raw(), SQLITE_TRACE_STMT, &StatementCounter::on_trace, &lookups);
  auto code_hits = search::hybrid_search(db(), cache_, "load_settings_file", unit(1), 5, std::nullopt);
  ASSERT_TRUE(code_hits.has_value()) << code_hits.error().to_string();
  EXPECT_GT(lookups.count, 0);
  ASSERT_FALSE(code_hits->empty());
  EXPECT_EQ(code_hits->front().key(), "s1:cfg");
  // The query vector has cosine 0 with all three chunks, so the dense list gives cfg no advantage.
  // First in one list and second in another would reach 1/61 + 1/62; a higher score shows the code
  // list adding its share.
  EXPECT_GT(code_hits->front().score, 1.0 / 61.0 + 1.0 / 62.0);
  // Stop words only: no code terms, no lookup statement.
  lookups.count = 0;
  ASSERT_TRUE(search::hybrid_search(db(), cache_, "what is it", unit(1), 5, std::nullopt).has_value());
  EXPECT_EQ(lookups.count, 0);
  // Unhooks the trace while lookups still exists, since the connection holds a raw pointer to that
  // local and would use it for later statements.
  sqlite3_trace_v2(db().raw(), 0, nullptr, nullptr);
}

SearchHit hit(std::string source, std::string path, std::string id, std::string text) {
  SearchHit h;
  h.source_id = std::move(source);
  h.relative_path = std::move(path);
  h.id = std::move(id);
  h.text = std::move(text);
  return h;
}

TEST(NearDuplicates, FoldingTable) {
  // Case and white space only: folded, path recorded once.
  auto out = search::dedupe_near_duplicates(
      {hit("s1", "a.md", "1", "Hello   World"), hit("s1", "b.md", "2", "hello world"), hit("s2", "b.md", "3", "HELLO\nWORLD"),
       hit("s1", "a.md", "4", "hello world")},
      5, 0.9);
  ASSERT_EQ(out.size(), 2u);  // the same-file copy is kept
  // Hits 2 and 3 both fold into hit 1, and although they come from different sources they share
  // the path b.md, which is listed once.
  EXPECT_THAT(out[0].duplicate_paths, ElementsAre("b.md"));
  EXPECT_EQ(out[1].id, "4");

  // Ten distinct shingles (14 tokens); nine shared gives 0.9 and folds, eight does not.
  const std::string base = "t0 t1 t2 t3 t4 t5 t6 t7 t8 t9 t10 t11 t12 t13";
  const std::string nine = "t0 t1 t2 t3 t4 t5 t6 t7 t8 t9 t10 t11 t12";      // 9 shingles, all shared
  const std::string eight = "t0 t1 t2 t3 t4 t5 t6 t7 t8 t9 t10 t11";        // 8 shingles
  // Windows of five tokens give n - 4 shingles: 10 for base, 9 for nine, 8 for eight. Shared over
  // total is then 9/10, which meets the threshold exactly and folds, against 8/10, which does not.
  // The 5 in the call is top_k, not the window length.
  EXPECT_EQ(search::dedupe_near_duplicates({hit("s", "a", "1", base), hit("s", "b", "2", nine)}, 5, 0.9).size(), 1u);
  EXPECT_EQ(search::dedupe_near_duplicates({hit("s", "a", "1", base), hit("s", "b", "2", eight)}, 5, 0.9).size(), 2u);
  // Short texts fold only when identical; "café" splits into "caf" and "é".
  EXPECT_EQ(search::dedupe_near_duplicates({hit("s", "a", "1", "a.b c"), hit("s", "b", "2", "a . b c")}, 5, 0.9).size(), 1u);
  EXPECT_EQ(search::dedupe_near_duplicates({hit("s", "a", "1", "café"), hit("s", "b", "2", "caf é")}, 5, 0.9).size(), 1u);
  EXPECT_EQ(search::dedupe_near_duplicates({hit("s", "a", "1", "one two"), hit("s", "b", "2", "one three")}, 5, 0.9).size(), 2u);

  // After top_k kept hits, a further duplicate still adds its path; the next distinct one ends it.
  auto cut = search::dedupe_near_duplicates(
      {hit("s", "a", "1", "same text"), hit("s", "b", "2", "same text"), hit("s", "c", "3", "other"),
       hit("s", "d", "4", "same text")},
      1, 0.9);
  ASSERT_EQ(cut.size(), 1u);
  // Hit 3 is distinct and arrives when the one allowed place is taken, which ends the pass. Hit 4
  // is therefore not looked at, and its path d is missing although its text matches.
  EXPECT_THAT(cut[0].duplicate_paths, ElementsAre("b"));
}

// ------------------------------------------------------------------ hit ordering

SearchHit at(std::string path, bool is_code = false, std::string source = "s1") {
  // The path doubles as the id, so hits with different paths also have different keys.
  SearchHit h = hit(std::move(source), path, path, "");
  if (is_code) h.code = store::CodeSpan{"rust", 1, 2};
  return h;
}

std::vector<std::string> paths(const std::vector<SearchHit>& hits) {
  std::vector<std::string> out;
  for (const auto& h : hits) out.push_back(h.relative_path);
  return out;
}

TEST(HitOrdering, QuorumScoresAndTestDemotion) {
  // The quorum is three code hits among the first five. In the second case the third code hit
  // stands sixth and comes too late; two code hits are too few even when there is nothing else.
  EXPECT_TRUE(search::hits_quorum(std::vector{at("1", true), at("2"), at("3", true), at("4"), at("5", true)}));
  EXPECT_FALSE(search::hits_quorum(std::vector{at("1", true), at("2", true), at("3"), at("4"), at("5"), at("6", true)}));
  EXPECT_TRUE(search::hits_quorum(std::vector{at("1", true), at("2", true), at("3", true)}));
  EXPECT_FALSE(search::hits_quorum(std::vector{at("1", true), at("2", true)}));

  const std::vector<SearchHit> abcd{at("A"), at("B"), at("C"), at("D")};
  const double scores[] = {0.2, 0.9, 0.2, 0.5};
  // 0.9 and 0.5 lead, then A and C tie at 0.2 and the earlier one takes the last of the three
  // places.
  EXPECT_THAT(paths(search::order_hits_by_scores(abcd, scores, 3)), ElementsAre("B", "D", "A"));
  EXPECT_THAT(paths(search::order_hits_by_scores(abcd, {}, 2)), ElementsAre("A", "B"));
  // One score for four hits cannot be matched up, so the scores are ignored as if absent and the
  // given order is just cut to size.
  EXPECT_THAT(paths(search::order_hits_by_scores(abcd, std::vector<double>{1.0}, 2)), ElementsAre("A", "B"));
  // A score that is not a number (a model's broken output) goes last, the rest keep their order.
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double broken[] = {0.2, nan, 0.9, nan};
  EXPECT_THAT(paths(search::order_hits_by_scores(abcd, broken, 4)), ElementsAre("C", "A", "B", "D"));
  const double infinite[] = {-std::numeric_limits<double>::infinity(), 0.1, std::numeric_limits<double>::infinity(), -5.0};
  // Infinities count as unusable too, even the positive one: the finite 0.1 and -5.0 come first,
  // then A and C in their given order.
  EXPECT_THAT(paths(search::order_hits_by_scores(abcd, infinite, 4)), ElementsAre("B", "D", "A", "C"));

  // Matching ignores case, accepts backslashes as separators, and looks at directory names as well
  // as markers in the file name.
  for (const char* p : {"src/Foo.test.ts", "pkg/bar_test.go", "tests/util.py", "Test_Utils.py", "app/__tests__/x.js",
                        "C:\\Repo\\Spec\\models.rb", "e2e/login.cy.js"}) {
    EXPECT_TRUE(search::is_test_path(p)) << p;
  }
  // "test" inside a longer word does not count, and neither does a last component that is merely
  // called test, since that is the file and not a folder.
  for (const char* p : {"src/latest.rs", "docs/testing.md", "contest/a.py", "src/test", "/x.rs"}) {
    EXPECT_FALSE(search::is_test_path(p)) << p;
  }
  for (const char* q : {"which unit tests cover login", "is this tested?", "Automated checks for the API"}) {
    EXPECT_TRUE(search::query_mentions_tests(q)) << q;
  }
  for (const char* q : {"latest results", "contest entries", "run the testsuite", "automated chec"}) {
    EXPECT_FALSE(search::query_mentions_tests(q)) << q;
  }
  const std::vector<SearchHit> mixed{at("t/T1.test.js"), at("O1.js"), at("t/T2.test.js"), at("O2.js")};
  // With no mention of tests in the question, test files move behind the others and each group
  // keeps its own order.
  EXPECT_THAT(paths(search::demote_test_hits(mixed, "where is login")),
              ElementsAre("O1.js", "O2.js", "t/T1.test.js", "t/T2.test.js"));
  EXPECT_THAT(paths(search::demote_test_hits(mixed, "which tests")),
              ElementsAre("t/T1.test.js", "O1.js", "t/T2.test.js", "O2.js"));
  const std::vector<SearchHit> three_tests{at("a.test.js"), at("b.test.js"), at("c.test.js"), at("o.js")};
  // Even when the question is about tests, they may not fill the top: o.js rises from fourth to
  // second place, and the tests keep their order around it.
  EXPECT_THAT(paths(search::demote_test_hits(three_tests, "tests")),
              ElementsAre("a.test.js", "o.js", "b.test.js", "c.test.js"));
}

// The best k of scores with NaNs and infinities among them: finite scores first, highest first,
// then the non-finite ones in the order they came; any k keeps a prefix of that order.
TEST(BestK, NonFiniteScoresRankLastInTheirOrder) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  const std::vector<double> scores = {nan, 0.5, inf, 0.9, -inf, 0.5, nan, -0.2};
  // Indices into scores: 0.9, the two 0.5s in arrival order, -0.2, and then the NaNs and
  // infinities as they came, at 0, 2, 4 and 6.
  const std::vector<std::size_t> ranked = {3, 1, 5, 7, 0, 2, 4, 6};
  // Runs from an empty selection to one more than the eight scores, which is why the expected
  // prefix below is capped with min.
  for (std::size_t k = 0; k <= scores.size() + 1; ++k) {
    search::detail::BestK<std::size_t> best(k);
    for (std::size_t i = 0; i < scores.size(); ++i) {
      if (best.would_enter(scores[i])) best.push(scores[i], i, i);
    }
    const std::vector<std::size_t> want(ranked.begin(), ranked.begin() + static_cast<std::ptrdiff_t>(std::min(k, ranked.size())));
    // take() is called on an rvalue and uses the selection up, so each k builds a fresh one.
    EXPECT_EQ(std::move(best).take(), want) << "k " << k;
  }
}

TEST(HitOrdering, SessionFolders) {
  std::vector<search::SessionFolder> folders;
  for (const char* p : {"a/x.rs", "b/y.rs", "c/z.rs", "a/w.rs"}) search::remember_session_folder(folders, std::vector{at(p)});
  // Latest folder first, without repeats: after three calls the list is c, b, a, and the second
  // visit to a moves it to the front instead of adding it again.
  EXPECT_EQ(folders, (std::vector<search::SessionFolder>{{"s1", "a"}, {"s1", "c"}, {"s1", "b"}}));
  // A file at the root has no folder to remember, with or without a leading slash, and an empty
  // hit list has no file at all; none of the three calls may change the list.
  search::remember_session_folder(folders, std::vector{at("readme.md")});
  search::remember_session_folder(folders, std::vector{at("/root.md")});
  search::remember_session_folder(folders, {});
  EXPECT_EQ(folders.size(), 3u);
  EXPECT_EQ(folders.front().dir, "a");

  const std::vector<search::SessionFolder> net{{"s1", "src/net"}};
  // Three of these must not be added: tls/x.rs lies in a subfolder, udp.rs belongs to another
  // source, and already.rs is among the hits passed in.
  std::vector<SearchHit> wide{at("src/net/tcp.rs"), at("src/net/tls/x.rs"), at("src/net/udp.rs", false, "s2"),
                              at("src/net/already.rs")};
  for (int i = 0; i < 6; ++i) wide.push_back(at("src/net/f" + std::to_string(i) + ".rs"));
  auto out = search::session_folder_hits(std::vector{at("src/net/already.rs")}, wide, net);
  // The hit passed in stays first, and the folder's files follow in the order of the wide list.
  // The result stops at six hits, so f4 and f5 are left out although they qualify.
  EXPECT_THAT(paths(out), ElementsAre("src/net/already.rs", "src/net/tcp.rs", "src/net/f0.rs", "src/net/f1.rs",
                                      "src/net/f2.rs", "src/net/f3.rs"));
}

}  // namespace
