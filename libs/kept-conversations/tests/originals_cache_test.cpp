// The originals cache on real files: the put checks in their order (with the bytes' digest
// worked out by put or handed in), the budget and eviction
// with pins, gets that renew or drop, the index file, forgetting a base, and the folder
// routines.
#include "velmorrith/kept-conversations/originals_cache.hpp"

#include <sys/stat.h>

#include <map>

#include <gtest/gtest.h>

#include "test_support.hpp"
#include "velmorrith/support/hash.hpp"
#include "velmorrith/support_testing/fuzz_rng.hpp"

namespace {

namespace kc = velmorrith::kept_conversations;
using namespace kept_test;
using Cache = kc::OriginalsCache;
using Kind = kc::OriginalsError::Kind;

// Holds one cache in a temporary folder and stands in for it: `f->` reaches the Cache, `f.` the
// helpers here. Members are destroyed in reverse order, so the cache goes before the folder it
// works in.
struct Fixture {
  TempDir t;
  std::filesystem::path dir = t.dir / "ws";
  std::optional<Cache> c;
  Fixture() { reopen(); }
  // Closes the current cache before opening the folder again with the same key, so what the new
  // one knows comes from disk. It returns void because a gtest ASSERT can only return from a void
  // function.
  void reopen() {
    c.reset();
    auto opened = Cache::open(dir, kKey);
    ASSERT_TRUE(opened) << opened.error().text();
    c.emplace(std::move(*opened));
  }
  // Dereferences `c` unchecked, so a test that resets `c` has to call reopen before using `->`
  // again.
  Cache* operator->() { return &*c; }
  // Stores n copies of 'd' and declares that same n, so the size check passes and a refusal comes
  // from the digest or the budget. Success carries the ids that were evicted, in order.
  auto put(const std::string& id, const std::string& kb, std::size_t n, std::uint64_t now, std::uint64_t budget,
           std::optional<std::string> sha = std::nullopt) {
    return c->put({id, kb, std::move(sha), n, now, budget}, std::string(n, 'd'));
  }
  std::string index_text() const { return slurp(dir / "index.json"); }
};

// Every case puts the same id into one cache, so later ones run with "d" already stored. The first
// case is wrong in both size and digest, and the size message it expects fixes which check answers
// first. The trailing space shows the digest is not trimmed, the upper-case one that letter case
// does not matter.
TEST(OriginalsCache, PutChecksRunInOrder) {
  Fixture f;
  const std::string body = "hello";
  const std::string digest = velmorrith::hash::sha256_hex(body);
  std::string upper = digest;
  // The cast to unsigned char is needed because toupper is undefined for negative char values.
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  struct Case {
    std::uint64_t declared;
    std::optional<std::string> sha;
    std::uint64_t budget;
    std::string error;  // empty: stored
  } cases[] = {
      {6, "00", 1000, "the file is 5 bytes, not the 6 uploaded"},  // size before digest
      {5, digest + " ", 1000, "the file does not match the one uploaded"},
      {5, "00", 1000, "the file does not match the one uploaded"},
      {5, upper, 1000, ""},
      {5, std::nullopt, 36, "the file (5 bytes) is larger than the cache (36 bytes)"},
      {5, std::nullopt, 37, ""},
      {5, digest, 0, "the file (5 bytes) is larger than the cache (0 bytes)"},
  };
  // The same answers whether put hashes the bytes itself or is handed the digest their
  // receiver worked out while they arrived.
  for (bool handed : {false, true}) {
    for (const auto& k : cases) {
      Cache::PutRequest req{"d", "kb", k.sha, k.declared, 1, k.budget};
      // Only the way the digest of the bytes arrives changes here; k.sha is still what the caller
      // claims, and must still be compared with it.
      if (handed) req.bytes_sha256 = velmorrith::hash::sha256(body);
      auto r = f->put(req, body);
      EXPECT_EQ(r.has_value(), k.error.empty()) << k.error << (handed ? " (digest handed in)" : "");
      if (!r) {
        EXPECT_EQ(r.error().text(), k.error);
      }
    }
  }
}

// A stored file takes 32 bytes more than its content, and the budget counts the stored size: 968 +
// 32 = 1000 just fits, 969 + 32 = 1001 does not. An empty document therefore still needs 32 bytes.
TEST(OriginalsCache, BudgetBoundaryAndZeroBytes) {
  Fixture f;
  EXPECT_TRUE(f.put("a", "kb", 968, 1, 1000));
  auto r = f.put("b", "kb", 969, 1, 1000);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "the file (969 bytes) is larger than the cache (1000 bytes)");
  EXPECT_TRUE(f.put("z", "kb", 0, 1, 32));
  EXPECT_EQ(std::filesystem::file_size(f->file_path("z")), 32u);
}

TEST(OriginalsCache, EvictsLeastRecentlyOpenedFirstTiesById) {
  Fixture f;
  // Room for exactly three documents of 100 bytes, each stored as 132.
  const std::uint64_t budget = 3 * 132;
  ASSERT_TRUE(f.put("b", "kb", 100, 10, budget));
  ASSERT_TRUE(f.put("a", "kb", 100, 10, budget));
  ASSERT_TRUE(f.put("c", "kb", 100, 5, budget));
  ASSERT_TRUE(std::holds_alternative<Cache::Found>(*f->get("c", 20)));  // c is now the newest
  // The cache is full at 396 bytes, so one entry must go. After the get, "a" and "b" share the
  // oldest time, 10, and the smaller id is taken although "b" was put first.
  auto ev = f.put("d", "kb", 100, 30, budget);
  EXPECT_EQ(*ev, std::vector<std::string>{"a"});
  // Stored as 264, this leaves 132 bytes for the rest, so two of the three must go: "b" (10), then
  // "c" (20). "d" (30) stays.
  ev = f.put("e", "kb", 232, 31, budget);
  EXPECT_EQ(*ev, (std::vector<std::string>{"b", "c"}));
  EXPECT_FALSE(std::filesystem::exists(f->file_path("a")));
  // Re-putting a document replaces it in place and never evicts it.
  EXPECT_TRUE(f.put("e", "kb", 300, 40, budget)->size() == 1);
  EXPECT_EQ(f->index().entries.at("e").last_opened_ms, 40u);
}

// Pinned documents are passed over by eviction however old they are, and their bytes reduce what
// the others can use.
TEST(OriginalsCache, PinnedBasesSurviveAndLeaveNoRoom) {
  Fixture f;
  ASSERT_TRUE(f->set_pinned("kept", true));
  ASSERT_TRUE(f.put("p1", "kept", 100, 1, 400));
  ASSERT_TRUE(f.put("p2", "kept", 100, 2, 400));
  ASSERT_TRUE(f.put("u1", "other", 100, 3, 400));
  // With p1, p2 and u1 the cache holds 396 bytes. u1 is evicted although it was opened last, since
  // the two older entries are pinned.
  EXPECT_EQ(*f.put("u2", "other", 100, 4, 400), std::vector<std::string>{"u1"});
  // Needs 232 bytes beside 264 pinned ones, 496 in all, so even evicting u2 would not make it fit.
  // The put is refused before anything is evicted, which is why u2 is still there afterwards.
  auto full = f.put("u3", "other", 200, 5, 400);
  ASSERT_FALSE(full);
  EXPECT_EQ(full.error().text(), "files kept for offline use (264 bytes) leave no room in the cache (400 bytes)");
  EXPECT_TRUE(f->contains("u2"));
  // Its own older entry does not count as pinned bytes.
  EXPECT_EQ(*f.put("p1", "kept", 200, 6, 400), std::vector<std::string>{"u2"});
  ASSERT_TRUE(f->set_pinned("kept", false));
  // Unpinned, the same documents can be evicted again. The new file takes 332 bytes, leaving 68,
  // so both go, oldest first: p2 (2), then p1 (6).
  EXPECT_EQ(*f.put("u4", "other", 300, 7, 400), (std::vector<std::string>{"p2", "p1"}));
}

// A missing file drops its entry; one that does not open drops it too, its file kept aside beside
// the cache (never deleted) and handed out once to be told.
TEST(OriginalsCache, GetDropsMissingFilesAndKeepsUnreadableOnesAside) {
  Fixture f;
  for (const char* id : {"gone", "short", "magic", "other"}) ASSERT_TRUE(f.put(id, "kb", 10, 1, 1000));
  std::filesystem::remove(f->file_path("gone"));
  // 20 bytes is less than the 32 that even an empty document takes when stored.
  std::filesystem::resize_file(f->file_path("short"), 20);
  {
    std::string m = slurp(f->file_path("magic"));
    m[0] = 'X';
    spit(f->file_path("magic"), m);
  }
  ASSERT_TRUE(f.put("src", "kb", 10, 1, 1000));
  // A file that is intact, but belongs to another document of the same base and size. It must not
  // open under this id, or one document's bytes could be returned as another's.
  std::filesystem::copy_file(f->file_path("src"), f->file_path("other"), std::filesystem::copy_options::overwrite_existing);
  for (const char* id : {"gone", "short", "magic", "other"}) {
    // The first get reports the drop; the second finds no entry at all, so a loss is reported only
    // once.
    EXPECT_TRUE(std::holds_alternative<Cache::Dropped>(*f->get(id, 2))) << id;
    EXPECT_TRUE(std::holds_alternative<Cache::NotCached>(*f->get(id, 2))) << id;
    EXPECT_FALSE(std::filesystem::exists(f->file_path(id))) << id;
  }
  EXPECT_EQ(f.index_text().find("\"gone\""), std::string::npos);
  std::vector<kc::UnreadableOriginal> expected;
  for (const char* id : {"short", "magic", "other"}) {
    const std::filesystem::path aside(f->file_path(id).string() + ".unreadable");
    EXPECT_TRUE(std::filesystem::is_regular_file(aside)) << id;
    expected.push_back({id, "kb", aside});
  }
  // The list follows the order of the gets. "gone" is not in it because there was no file to keep.
  // Taking the list empties it, as the next line checks.
  EXPECT_EQ(f->take_unreadable(), expected);
  EXPECT_TRUE(f->take_unreadable().empty());
  f.reopen();  // kept by the next open's sweep too
  for (const auto& e : expected) EXPECT_TRUE(std::filesystem::exists(e.aside)) << e.document_id;
}

TEST(OriginalsCache, IndexFileRulesAndWrites) {
  struct Case {
    const char* text;
    bool valid;
  } cases[] = {
      {R"({"entries":{"d":{"knowledge_base_id":"k","bytes":1,"stored_bytes":33,"last_opened_ms":1,"x":0}},"y":1})", true},
      {R"({"entries":{"d":{"knowledge_base_id":"k","bytes":1,"stored_bytes":33,"last_opened_ms":1},"d":{"knowledge_base_id":"k2","bytes":1,"stored_bytes":33,"last_opened_ms":1}},"pinned":["b","a","b"]})", true},
      {R"({"entries":{"d":{"knowledge_base_id":"k","bytes":1,"last_opened_ms":1}}})", false},
      {R"({"entries":{"d":{"knowledge_base_id":"k","bytes":1,"bytes":1,"stored_bytes":33,"last_opened_ms":1}}})", false},
      {R"({"entries":{},"entries":{}})", false},
      {R"({"entries":{"d":{"knowledge_base_id":"k","bytes":-1,"stored_bytes":33,"last_opened_ms":1}}})", false},
      {R"({"entries":{"d":{"knowledge_base_id":"k","bytes":18446744073709551616,"stored_bytes":33,"last_opened_ms":1}}})", false},
      {R"({"entries":{"d":{"knowledge_base_id":1,"bytes":1,"stored_bytes":33,"last_opened_ms":1}}})", false},
      {R"({"entries":{},"pinned":[1]})", false},
      {R"({"entries":{}}x)", false},
      {R"({"pinned":[]})", false},
  };
  // Unknown members are ignored and "pinned" may be absent, but "entries" and the four fields of
  // an entry are required. A repeated document id is accepted, while a repeated field or a
  // repeated "entries" is not. Numbers must fit an unsigned 64-bit integer: 18446744073709551616
  // is one too large. Text after the closing brace also makes the index invalid.
  for (const auto& c : cases) EXPECT_EQ(kc::parse_originals_index(c.text).has_value(), c.valid) << c.text;
  auto dup = kc::parse_originals_index(cases[1].text);
  EXPECT_EQ(dup->entries.at("d").knowledge_base_id, "k2");  // the last member wins
  EXPECT_EQ(dup->pinned, (std::set<std::string>{"a", "b"}));

  Fixture f;
  ASSERT_TRUE(f->set_pinned("zz", true));
  ASSERT_TRUE(f->set_pinned("aa", true));
  ASSERT_TRUE(f.put("d1", "aa", 3, 9, 1000));
  // Pins the exact text: no spaces, a fixed field order, and pins sorted although "zz" was added
  // first.
  EXPECT_EQ(f.index_text(),
            R"({"entries":{"d1":{"knowledge_base_id":"aa","bytes":3,"stored_bytes":35,"last_opened_ms":9}},"pinned":["aa","zz"]})");
  // With the file gone, any write would bring it back. The four calls below change nothing, so its
  // absence at the end shows that they succeed without writing.
  std::filesystem::remove(f.dir / "index.json");
  ASSERT_TRUE(f->set_pinned("aa", true));
  ASSERT_TRUE(f->set_pinned("nope", false));
  EXPECT_EQ(*f->forget_base("unknown"), 0u);
  ASSERT_TRUE(f->remove("never"));
  EXPECT_FALSE(std::filesystem::exists(f.dir / "index.json"));
}

TEST(OriginalsCache, ForgetBaseRemovesItsDocumentsAndPin) {
  Fixture f;
  ASSERT_TRUE(f->set_pinned("kb1", true));
  ASSERT_TRUE(f.put("a", "kb1", 1, 1, 1000));
  ASSERT_TRUE(f.put("b", "kb1", 1, 1, 1000));
  ASSERT_TRUE(f.put("c", "kb2", 1, 1, 1000));
  // The count covers documents, not the pin; a base that is pinned but has no documents returns 0
  // below and still loses its pin.
  EXPECT_EQ(*f->forget_base("kb1"), 2u);
  EXPECT_TRUE(f->pinned().empty());
  EXPECT_FALSE(f->contains("a"));
  EXPECT_TRUE(f->contains("c"));
  ASSERT_TRUE(f->set_pinned("empty", true));
  EXPECT_EQ(*f->forget_base("empty"), 0u);
  EXPECT_TRUE(f->pinned().empty());
}

TEST(OriginalsCache, OpenSweepsLeftoversAndKeepsADamagedIndexAside) {
  Fixture f;
  ASSERT_TRUE(f.put("a", "kb", 5, 1, 1000));
  // What an interrupted index write could leave behind; open removes it without touching the
  // stored documents.
  spit(f.dir / "index.partial", "half");
  f.reopen();
  EXPECT_FALSE(std::filesystem::exists(f.dir / "index.partial"));
  EXPECT_TRUE(f->contains("a"));
  const std::string good = f.index_text();
  // Well-formed JSON, but the entry lacks its required fields, so the whole index counts as
  // damaged. Open then starts with no entries yet leaves the document files alone, so that a
  // restored index can find them again.
  spit(f.dir / "index.json", R"({"entries":{"a":{}}})");
  f.reopen();
  EXPECT_FALSE(f->contains("a"));
  EXPECT_TRUE(std::filesystem::exists(f->file_path("a")));
  EXPECT_EQ(f->index_set_aside_at_open(), f.dir / "index.json.bad");
  // A second damaged index goes beside the first, which stays.
  spit(f.dir / "index.json", "{");
  f.reopen();
  EXPECT_EQ(f->index_set_aside_at_open(), f.dir / "index.json.bad-2");
  EXPECT_EQ(slurp(f.dir / "index.json.bad"), R"({"entries":{"a":{}}})");
  std::filesystem::remove(f.dir / "index.json.bad");
  EXPECT_TRUE(std::filesystem::exists(f->file_path("a")));
  std::filesystem::remove(f.dir / "index.json.bad-2");
  // With the saved index back in place, "a" opens again, which shows that its file came through
  // both damaged opens intact.
  spit(f.dir / "index.json", good);
  f.reopen();
  EXPECT_TRUE(std::holds_alternative<Cache::Found>(*f->get("a", 2)));
  std::filesystem::remove(f.dir / "index.json");
  f.reopen();  // a missing index: the sweep deletes every document file
  EXPECT_EQ(count_ext(f.dir, "voc"), 0u);
}

// The budget is a tenth of the argument, rounded down and capped at 2 GiB (2,147,483,648).
// 25,000,000,000 would give 2,500,000,000 and is cut to the cap, 21,474,836,480 reaches it
// exactly, and 9 rounds down to 0.
TEST(OriginalsCache, CacheBudget) {
  EXPECT_EQ(kc::cache_budget(25'000'000'000ull), 2'147'483'648ull);
  EXPECT_EQ(kc::cache_budget(10'000), 1'000u);
  EXPECT_EQ(kc::cache_budget(9), 0u);
  EXPECT_EQ(kc::cache_budget(21'474'836'480ull), 2'147'483'648ull);
}

TEST(OriginalsCache, DirSizeAndRemoveFolder) {
  TempDir t;
  // A missing folder counts as 0 bytes for both routines, not as an error.
  EXPECT_EQ(*kc::dir_size(t.dir / "missing"), 0u);
  EXPECT_EQ(*Cache::remove_folder(t.dir / "missing"), 0u);
  const auto ws = t.dir / "ws";
  std::filesystem::create_directories(ws / "sub");
  spit(ws / "a", std::string(10, 'a'));
  spit(ws / "sub" / "b", std::string(5, 'b'));
  spit(t.dir / "big", std::string(100000, 'x'));
  std::filesystem::create_symlink(t.dir / "big", ws / "link");
  // This link points at the parent of the folder being measured, so following it would lead back
  // into `ws`, and on removal would delete files outside it.
  std::filesystem::create_directory_symlink(t.dir, ws / "dirlink");
  // Just the two regular files count, 10 + 5; neither the links nor the 100000 bytes behind one of
  // them add anything.
  EXPECT_EQ(*kc::dir_size(ws), 15u);
  EXPECT_EQ(*Cache::remove_folder(ws), 15u);
  EXPECT_FALSE(std::filesystem::exists(ws));
  EXPECT_TRUE(std::filesystem::exists(t.dir / "big"));  // the link's target stays
}

// Random puts and gets under a small budget, with pinned bases: after every put the index file
// holds exactly what the plain save writes, and the eviction took what planning it said.
TEST(OriginalsCache, EveryPutLeavesTheIndexItHoldsOnDisk) {
  Fixture f;
  // The fixed seed repeats the same sequence on each run, so a failure can be reproduced from the
  // `now` it prints.
  velmorrith::testing::FuzzRng rng(29);
  const char* ids[] = {"a", "b", "c", "d", "e", "f", "g", "h"};
  const char* bases[] = {"kb1", "kb2", "kb3"};
  const std::uint64_t budget = 2000;
  for (std::uint64_t now = 1; now <= 200; ++now) {
    const std::string id = ids[rng.below(std::size(ids))];
    const std::string kb = bases[rng.below(std::size(bases))];
    if (rng.chance(8)) {
      ASSERT_TRUE(f->set_pinned(kb, rng.chance(2)));
    }
    if (rng.chance(3)) {
      ASSERT_TRUE(f->get(id, now));
    }
    // At most 899 bytes, 931 stored, so a single file always fits in 2000. That leaves pinned
    // files as the one reason for a refusal, while eight ids are enough to overflow the budget and
    // force evictions.
    const std::size_t n = rng.below(900);
    // Copied after the pin change and the get, since both can alter what the eviction depends on.
    // The new entry goes in before planning, and its id is passed so that it is not chosen itself.
    Cache::Index planned = f->index();
    planned.entries.insert_or_assign(id, Cache::Entry{kb, n, n + 32, now});
    Cache::plan_evictions(planned, budget, id);
    auto put = f.put(id, kb, n, now, budget);
    if (!put) {
      // A refused put has no plan to compare with, so the round ends here.
      ASSERT_EQ(put.error().kind, Kind::NoRoom) << now;
      continue;
    }
    EXPECT_EQ(f->index().entries, planned.entries) << now;
    ASSERT_EQ(f.index_text(), kc::write_originals_index(f->index())) << now;
  }
  EXPECT_EQ(count_ext(f.dir, "partial"), 0u);
}

// A cache written under one key and opened under another loses nothing: the open sets every
// document aside and the first call answers as any later one does; the first key brings every
// document back.
TEST(OriginalsCache, AWrongKeyKeepsEverythingAsideAndTheRightKeyBringsItBack) {
  // Runs once with a get and once with a put as the first call after the wrong-key open, because
  // neither may disturb what was set aside.
  for (bool get_first : {true, false}) {
    Fixture f;
    ASSERT_TRUE(f.put("d1", "kb", 10, 1, 1000));
    ASSERT_TRUE(f.put("d2", "kb", 20, 2, 1000));
    ASSERT_TRUE(f->set_pinned("kb", true));
    EXPECT_FALSE(f->set_aside_at_open());
    f.c.reset();
    // Taken after the cache is closed and with the pin already saved, so the index is part of the
    // comparison too.
    const auto before = contents_of(f.dir);
    std::optional<Cache> wrong;
    if (auto w = Cache::open(f.dir, kOtherKey)) wrong.emplace(std::move(*w));
    ASSERT_TRUE(wrong);
    EXPECT_TRUE(wrong->set_aside_at_open());
    // Everything moved, index included: nothing but the new folder is left at the top level.
    EXPECT_EQ(names_in(f.dir), std::set<std::string>{"aside-1"});
    EXPECT_EQ(contents_of(f.dir / "aside-1"), before);
    if (get_first) {
      auto got = wrong->get("d2", 5);
      ASSERT_TRUE(got) << got.error().text();
      // NotCached and not Dropped: under this key the document was never there, so no loss is
      // reported.
      EXPECT_TRUE(std::holds_alternative<Cache::NotCached>(*got));
    } else {
      auto put = wrong->put({"d4", "kb", std::nullopt, 5, 5, 1000}, "bytes");
      ASSERT_TRUE(put) << put.error().text();
      // Removes the extra document so that both rounds continue from the same state.
      ASSERT_TRUE(wrong->remove("d4"));
    }
    EXPECT_EQ(contents_of(f.dir / "aside-1"), before);
    EXPECT_FALSE(wrong->contains("d1"));
    EXPECT_TRUE(wrong->pinned().empty());
    // The other key goes on with a document of its own.
    ASSERT_TRUE(wrong->put({"d3", "kb2", std::nullopt, 3, 5, 1000}, "new"));
    wrong.reset();
    f.reopen();
    auto back = contents_of(f.dir);
    EXPECT_EQ(back.erase("aside-2"), 1u);  // the other key's document, kept aside in turn
    // Equality also requires that "aside-1" is gone: its files were moved back, not copied.
    EXPECT_EQ(back, before);
    auto d1 = f->get("d1", 6);
    ASSERT_TRUE(d1 && std::holds_alternative<Cache::Found>(*d1));
    EXPECT_EQ(std::get<Cache::Found>(*d1).bytes, std::string(10, 'd'));
    EXPECT_TRUE(std::holds_alternative<Cache::Found>(*f->get("d2", 6)));
    EXPECT_EQ(f->pinned(), std::vector<std::string>{"kb"});
    EXPECT_FALSE(f->contains("d3"));
    // And that key finds its own again.
    f.c.reset();
    auto other = Cache::open(f.dir, kOtherKey);
    ASSERT_TRUE(other);
    auto d3 = other->get("d3", 7);
    ASSERT_TRUE(d3 && std::holds_alternative<Cache::Found>(*d3));
    EXPECT_EQ(std::get<Cache::Found>(*d3).bytes, "new");
    EXPECT_FALSE(other->contains("d1"));
  }
}

// One damaged document must not be taken for a wrong key. Open leaves both entries in place, and
// the damage only shows when that document is read.
TEST(OriginalsCache, OneBadFileAmongGoodOnesIsDamage) {
  Fixture f;
  ASSERT_TRUE(f.put("good", "kb", 10, 1, 1000));
  ASSERT_TRUE(f.put("bad", "kb", 10, 1, 1000));
  std::string file = slurp(f->file_path("bad"));
  // Flips a single bit and keeps the length, so the size alone cannot give the damage away.
  file[20] = static_cast<char>(file[20] ^ 1);
  spit(f->file_path("bad"), file);
  f.reopen();
  EXPECT_TRUE(std::holds_alternative<Cache::Dropped>(*f->get("bad", 2)));
  EXPECT_FALSE(std::filesystem::exists(f->file_path("bad")));
  // The file kept aside holds exactly the damaged bytes, with nothing repaired or rewritten.
  EXPECT_EQ(slurp(f->file_path("bad").string() + ".unreadable"), file);
  EXPECT_TRUE(std::holds_alternative<Cache::Found>(*f->get("good", 2)));
}

TEST(OriginalsCache, SealedFilesAndTheIndexAreOwnerOnly) {
  // With an empty umask the system removes no permission bits, so the 0600 below must come from
  // the cache's own file creation. The mask belongs to the whole process and is put back before
  // the checks.
  const mode_t saved = ::umask(0);
  Fixture f;
  ASSERT_TRUE(f.put("d", "kb", 10, 1, 1000));
  ASSERT_TRUE(f->set_pinned("kb", true));  // the index written alone
  ::umask(saved);
  for (const auto& p : {f->file_path("d"), f.dir / "index.json"}) {
    struct stat sb {};
    ASSERT_EQ(::stat(p.c_str(), &sb), 0) << p;
    // 07777 drops the file type bits and keeps the permission bits along with setuid, setgid and
    // sticky, so none of those may be set either.
    EXPECT_EQ(sb.st_mode & 07777, 0600u) << p;
  }
}

}  // namespace
