// The kept items store on real files: ids, caps and eviction, pins, retention, listing, the
// index file (reading, writing, a damaged one kept aside, its copy) and unreadable items kept aside.
#include "velmorrith/kept-conversations/kept_store.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <map>

#include "test_support.hpp"
#include "velmorrith/support_testing/faulty_file_system.hpp"
#include "velmorrith/support_testing/fuzz_rng.hpp"

namespace {

namespace kc = velmorrith::kept_conversations;
using namespace kept_test;
using kc::ItemKind;

constexpr std::uint64_t kDay = 86'400'000;

struct Store {
  TempDir t;
  std::filesystem::path dir = t.dir / "ws";
  std::optional<kc::KeptStore> s;
  Store() { reopen(); }
  void reopen() {
    s.reset();
    auto opened = kc::KeptStore::open(dir, kKey);
    ASSERT_TRUE(opened) << opened.error().text();
    s.emplace(std::move(*opened));
  }
  kc::KeptStore* operator->() { return &*s; }
  std::string index_text() const { return slurp(dir / "index.json"); }
};

TEST(KeptStore, IdsAreCheckedBeforeAnythingIsTouched) {
  Store st;
  struct Case {
    std::string id;
    bool ok;
  } cases[] = {{std::string(64, 'a'), true}, {"A-z_09", true},         {std::string(65, 'a'), false},
               {"", false},                 {"a.b", false},           {"a b", false},
               {"caf\xc3\xa9", false},      {"../x", false},          {"a\\b", false}};
  for (const auto& c : cases) {
    auto put = st->put(ItemKind::Note, c.id, 0, 1, "x");
    EXPECT_EQ(put.has_value(), c.ok) << c.id;
    if (!c.ok) {
      EXPECT_EQ(put.error().text(), "not a valid id");
      EXPECT_EQ(st->get(ItemKind::Note, c.id, 1).error().kind, kc::KeptError::Kind::InvalidId);
      EXPECT_EQ(st->remove(ItemKind::Note, c.id).error().kind, kc::KeptError::Kind::InvalidId);
    }
  }
  EXPECT_EQ(count_ext(st.dir, "vkc"), 2u);
}

TEST(KeptStore, TheCapCountsSealedBytes) {
  Store st;
  ASSERT_TRUE(st->put(ItemKind::Note, "fits", 0, 1, std::string(16'777'184, 'n')));
  auto over = st->put(ItemKind::Note, "over", 0, 2, std::string(16'777'185, 'n'));
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().text(), "the item (16777217 bytes) is larger than the store (16777216 bytes)");
  EXPECT_EQ(count_ext(st.dir, "vkc"), 1u);
  EXPECT_EQ(st->index().entries.size(), 1u);
  EXPECT_EQ(std::filesystem::file_size(st->item_path(ItemKind::Note, "fits")), 16'777'216u);
}

TEST(KeptStore, EvictionTakesTheOldestUnpinnedOfTheKindOnly) {
  Store st;
  const std::string mib30(30u << 20, 'c');
  ASSERT_TRUE(st->put(ItemKind::Note, "note", 0, 1, "other kind"));
  EXPECT_TRUE(st->put(ItemKind::Conversation, "c1", 3, 1, mib30)->empty());
  EXPECT_TRUE(st->put(ItemKind::Conversation, "c2", 3, 2, mib30)->empty());
  EXPECT_EQ(*st->put(ItemKind::Conversation, "c3", 3, 3, mib30), std::vector<std::string>{"c1"});
  EXPECT_FALSE(std::filesystem::exists(st->item_path(ItemKind::Conversation, "c1")));
  EXPECT_TRUE(*st->get(ItemKind::Conversation, "c2", 4));
  EXPECT_TRUE(*st->get(ItemKind::Note, "note", 4));
  // A pinned older item outlives an unpinned newer one.
  ASSERT_TRUE(*st->set_pinned(ItemKind::Conversation, "c2", true, 4));
  EXPECT_EQ(*st->put(ItemKind::Conversation, "c4", 3, 5, mib30), std::vector<std::string>{"c3"});
  // A re-put of a pinned id keeps its pin, takes the new time and is not counted twice.
  EXPECT_TRUE(st->put(ItemKind::Conversation, "c2", 9, 6, mib30)->empty());
  const auto& c2 = st->index().entries.at("conversation:c2");
  EXPECT_TRUE(c2.pinned);
  EXPECT_EQ(c2.kept_at_ms, 6u);
  EXPECT_EQ(c2.turns, 9u);
  // Only pinned items left besides the new one: the oldest pinned goes.
  ASSERT_TRUE(*st->set_pinned(ItemKind::Conversation, "c4", true, 7));
  EXPECT_EQ(*st->put(ItemKind::Conversation, "c5", 3, 8, mib30), std::vector<std::string>{"c4"});
}

TEST(KeptStore, RetentionIsToTheMillisecondAndAClockSetBackExpiresNothing) {
  Store st;
  const std::uint64_t t0 = 100 * kDay;
  ASSERT_TRUE(st->put(ItemKind::Screenshot, "s1", 0, t0, "png"));
  ASSERT_TRUE(st->put(ItemKind::Screenshot, "s2", 0, t0, "png"));
  ASSERT_TRUE(st->put(ItemKind::Note, "n1", 0, t0, "note"));
  EXPECT_TRUE(*st->get(ItemKind::Screenshot, "s1", t0 + 30 * kDay));
  EXPECT_FALSE(*st->get(ItemKind::Screenshot, "s1", t0 + 30 * kDay + 1));
  EXPECT_FALSE(std::filesystem::exists(st->item_path(ItemKind::Screenshot, "s1")));
  EXPECT_TRUE(*st->get(ItemKind::Screenshot, "s2", 0));  // clock set back
  EXPECT_TRUE(*st->get(ItemKind::Note, "n1", t0 + 90 * kDay));
  // Unpinning a note past its retention expires it at the next list.
  ASSERT_TRUE(*st->set_pinned(ItemKind::Note, "n1", true, t0 + 90 * kDay));
  EXPECT_EQ(st->list(ItemKind::Note, t0 + 200 * kDay, 10)->size(), 1u);
  EXPECT_TRUE(*st->set_pinned(ItemKind::Note, "n1", false, t0 + 200 * kDay));
  EXPECT_TRUE(st->list(ItemKind::Note, t0 + 200 * kDay, 10)->empty());
  EXPECT_FALSE(std::filesystem::exists(st->item_path(ItemKind::Note, "n1")));
  EXPECT_FALSE(*st->set_pinned(ItemKind::Note, "n1", true, t0 + 200 * kDay));
}

TEST(KeptStore, ListIsNewestFirstWithTiesByIdAndLimited) {
  Store st;
  for (int i = 0; i < 12; ++i) ASSERT_TRUE(st->put(ItemKind::Conversation, "c" + std::to_string(i), i, 1000 + i, "x"));
  ASSERT_TRUE(st->put(ItemKind::Conversation, "b", 0, 1011, "x"));
  ASSERT_TRUE(st->put(ItemKind::Note, "n", 0, 5000, "x"));
  auto l = *st->list(ItemKind::Conversation, 2000, 10);
  ASSERT_EQ(l.size(), 10u);
  EXPECT_EQ(l[0].id, "b");
  EXPECT_EQ(l[1].id, "c11");
  EXPECT_EQ(l[2].id, "c10");
  EXPECT_EQ(l[9].id, "c3");
  EXPECT_TRUE(st->list(ItemKind::Conversation, 2000, 0)->empty());
}

TEST(KeptStore, WritesTheIndexOnlyWhenSomethingChanged) {
  Store st;
  ASSERT_TRUE(st->put(ItemKind::Note, "n1", 2, 7, "x"));
  EXPECT_EQ(st.index_text(),
            R"({"entries":{"note:n1":{"kind":"note","id":"n1","kept_at_ms":7,"turns":2,"stored_bytes":33,"pinned":false}}})");
  std::filesystem::remove(st.dir / "index.json");
  EXPECT_FALSE(*st->set_pinned(ItemKind::Note, "zz", true, 8));
  EXPECT_TRUE(*st->set_pinned(ItemKind::Note, "n1", false, 8));
  ASSERT_TRUE(st->remove(ItemKind::Note, "never"));
  EXPECT_TRUE(st->list(ItemKind::Conversation, 8, 10)->empty());
  EXPECT_FALSE(std::filesystem::exists(st.dir / "index.json"));
}

TEST(KeptStore, IndexReadingRules) {
  struct Case {
    const char* text;
    bool valid;
  } cases[] = {
      {R"({"entries":{}})", true},
      {R"({"entries":{"x":{"kind":"note","id":"n","kept_at_ms":1,"turns":0,"stored_bytes":33,"extra":1}},"more":2})", true},
      {R"({"entries":{"x":{"kind":"film","id":"n","kept_at_ms":1,"turns":0,"stored_bytes":33}}})", false},
      {R"({"entries":{"x":{"kind":"note","id":"n","kept_at_ms":1,"turns":4294967296,"stored_bytes":33}}})", false},
      {R"({"entries":{"x":{"kind":"note","id":"n","kept_at_ms":-1,"turns":0,"stored_bytes":33}}})", false},
      {R"({"entries":{"x":{"kind":"note","id":"n","kept_at_ms":1.5,"turns":0,"stored_bytes":33}}})", false},
      {R"({"entries":{"x":{"kind":"note","id":"n","turns":0,"stored_bytes":33}}})", false},
      {R"({"entries":{"x":{"kind":"note","id":"n","kept_at_ms":1,"turns":0,"stored_bytes":33,"pinned":1}}})", false},
      {R"({"entries":{"x":{"kind":"note","kind":"note","id":"n","kept_at_ms":1,"turns":0,"stored_bytes":33}}})", false},
      {R"({"entries":{}} x)", false},
      {R"({})", false},
      {"not json", false},
  };
  for (const auto& c : cases) EXPECT_EQ(kc::parse_kept_index(c.text).has_value(), c.valid) << c.text;
  auto idx = kc::parse_kept_index(cases[1].text);
  EXPECT_FALSE(idx->entries.at("note:n").pinned);  // absent "pinned" reads as false; key rebuilt
}

// A missing file drops its entry; a file that does not open (cut short, another item's file
// under its name) drops its entry too, but the file is kept aside beside the store, never deleted,
// and handed out once to be told.
TEST(KeptStore, UnreadableFilesAreKeptAsideAndMissingOnesDropped) {
  Store st;
  ASSERT_TRUE(st->put(ItemKind::Conversation, "gone", 0, 1, "a"));
  ASSERT_TRUE(st->put(ItemKind::Conversation, "short", 0, 1, "b"));
  ASSERT_TRUE(st->put(ItemKind::Conversation, "swapped", 0, 1, "c"));
  std::filesystem::remove(st->item_path(ItemKind::Conversation, "gone"));
  std::filesystem::resize_file(st->item_path(ItemKind::Conversation, "short"), 20);
  const std::string cut = slurp(st->item_path(ItemKind::Conversation, "short"));
  ASSERT_TRUE(st->put(ItemKind::Note, "n", 0, 1, "note"));
  // Another item's file under this item's name.
  std::filesystem::copy_file(st->item_path(ItemKind::Note, "n"), st->item_path(ItemKind::Conversation, "swapped"),
                             std::filesystem::copy_options::overwrite_existing);
  for (const char* id : {"gone", "short", "swapped"}) {
    EXPECT_FALSE(*st->get(ItemKind::Conversation, id, 2)) << id;
    EXPECT_FALSE(st->index().entries.contains(std::string("conversation:") + id));
    EXPECT_EQ(st.index_text().find(std::string("\"") + id + "\""), std::string::npos);
    EXPECT_FALSE(std::filesystem::exists(st->item_path(ItemKind::Conversation, id))) << id;
  }
  const auto aside = [&](const char* id) {
    return std::filesystem::path(st->item_path(ItemKind::Conversation, id).string() + ".unreadable");
  };
  EXPECT_EQ(slurp(aside("short")), cut);
  EXPECT_EQ(slurp(aside("swapped")), slurp(st->item_path(ItemKind::Note, "n")));
  EXPECT_EQ(st->take_unreadable(), (std::vector<kc::UnreadableItem>{{ItemKind::Conversation, "short", 1, aside("short")},
                                                                    {ItemKind::Conversation, "swapped", 1, aside("swapped")}}));
  EXPECT_TRUE(st->take_unreadable().empty());
  // A later open keeps them (they are no sealed file of the store's), and a new version of the
  // item, found damaged again, takes the next name.
  st.reopen();
  EXPECT_TRUE(std::filesystem::exists(aside("short")));
  ASSERT_TRUE(st->put(ItemKind::Conversation, "short", 0, 3, "b again"));
  std::filesystem::resize_file(st->item_path(ItemKind::Conversation, "short"), 20);
  EXPECT_FALSE(*st->get(ItemKind::Conversation, "short", 4));
  EXPECT_TRUE(std::filesystem::exists(aside("short").string() + "-2"));
  EXPECT_EQ(slurp(aside("short")), cut);
}

TEST(KeptStore, RemoveAllEmptiesEverything) {
  Store st;
  for (const char* id : {"c1", "c2", "c3"}) ASSERT_TRUE(st->put(ItemKind::Conversation, id, 0, 1, "x"));
  for (const char* id : {"n1", "n2"}) ASSERT_TRUE(st->put(ItemKind::Note, id, 0, 1, "x"));
  spit(st.dir / "stray.partial", "x");
  EXPECT_EQ(*st->remove_all(), 5u);
  EXPECT_EQ(st.index_text(), R"({"entries":{}})");
  EXPECT_EQ(names_in(st.dir), std::set<std::string>{"index.json"});
}

TEST(KeptStore, OpenSweepsLeftoversAndAMissingIndexComesBackFromItsCopy) {
  Store st;
  ASSERT_TRUE(st->put(ItemKind::Note, "n1", 0, 1, "x"));
  spit(st.dir / "index.json.partial", "half");
  spit(st.dir / "index.json.backup.partial", "half");
  spit(st.dir / (std::string(64, 'f') + ".vkc"), "orphan");
  st.reopen();
  EXPECT_EQ(names_in(st.dir), (std::set<std::string>{"index.json", "index.json.backup",
                                                     st->item_path(ItemKind::Note, "n1").filename()}));
  EXPECT_EQ(slurp(st.dir / "index.json.backup"), st.index_text());
  std::filesystem::remove(st.dir / "index.json");
  st.reopen();
  EXPECT_EQ(**st->get(ItemKind::Note, "n1", 2), "x");
  EXPECT_EQ(count_ext(st.dir, "vkc"), 1u);
}

// A missing "index.json" beside sealed files is a lost list, never an empty one: the list comes
// back from its copy as a damaged one does, every sealed file it then does not name is kept aside
// as "<name>.vkc.unlisted", nothing is deleted, and it is told once. No sealed file: a first
// start, silent.
TEST(KeptStore, AMissingIndexIsRebuiltOrItsFilesKeptAsideNeverSwept) {
  enum class Copy { there, absent, damaged, nothing_kept };
  for (Copy copy : {Copy::there, Copy::absent, Copy::damaged, Copy::nothing_kept}) {
    SCOPED_TRACE(static_cast<int>(copy));
    Store st;
    ASSERT_TRUE(st->put(ItemKind::Note, "n1", 0, 1, "one"));
    ASSERT_TRUE(st->put(ItemKind::Conversation, "c1", 5, 2, "two"));
    const auto n1 = st->item_path(ItemKind::Note, "n1");
    const auto c1 = st->item_path(ItemKind::Conversation, "c1");
    const kc::Index before = st->index();
    const std::string n1_sealed = slurp(n1), c1_sealed = slurp(c1);
    // A file the copy does not name (a put cut short before its list was written).
    const auto stray = st.dir / (std::string(64, 'e') + ".vkc");
    spit(stray, "stray");
    std::filesystem::remove(st.dir / "index.json");
    if (copy == Copy::absent) std::filesystem::remove(st.dir / "index.json.backup");
    if (copy == Copy::damaged) spit(st.dir / "index.json.backup", "{\"entries\":");
    if (copy == Copy::nothing_kept) {
      for (const auto& p : {n1, c1, stray}) std::filesystem::remove(p);
    }
    st.reopen();
    const auto& rebuilt = st->index_rebuilt_at_open();
    if (copy == Copy::nothing_kept) {
      EXPECT_FALSE(rebuilt);
      EXPECT_TRUE(st->index().entries.empty());
      continue;
    }
    ASSERT_TRUE(rebuilt);
    EXPECT_TRUE(rebuilt->list_missing);
    EXPECT_EQ(rebuilt->copy_read, copy == Copy::there);
    EXPECT_EQ(rebuilt->unreadable, 0u);
    EXPECT_TRUE(rebuilt->damaged_list.empty());
    EXPECT_TRUE(st->take_unreadable().empty());
    const std::filesystem::path stray_aside(stray.string() + ".unlisted");
    EXPECT_EQ(slurp(stray_aside), "stray");
    if (copy == Copy::there) {
      EXPECT_EQ(rebuilt->restored, 2u);
      EXPECT_EQ(rebuilt->unlisted, 1u);
      EXPECT_EQ(st->index().entries, before.entries);
      EXPECT_EQ(**st->get(ItemKind::Note, "n1", 3), "one");
      EXPECT_EQ(names_in(st.dir), (std::set<std::string>{"index.json", "index.json.backup", n1.filename(),
                                                         c1.filename(), stray_aside.filename()}));
    } else {
      EXPECT_EQ(rebuilt->restored, 0u);
      EXPECT_EQ(rebuilt->unlisted, 3u);
      EXPECT_TRUE(st->index().entries.empty());
      EXPECT_EQ(slurp(n1.string() + ".unlisted"), n1_sealed);
      EXPECT_EQ(slurp(c1.string() + ".unlisted"), c1_sealed);
      EXPECT_EQ(count_ext(st.dir, "vkc"), 0u);
    }
    // Told once: the next open finds the list again, or no sealed file beside the missing one.
    st.reopen();
    EXPECT_FALSE(st->index_rebuilt_at_open());
    EXPECT_EQ(slurp(stray_aside), "stray");
    // remove_all takes what was kept aside too.
    ASSERT_TRUE(st->remove_all());
    EXPECT_EQ(count_ext(st.dir, "unlisted"), 0u);
  }
}

// A file of a missing list that cannot be moved aside is left where it is and counted, not
// swept; the next open, with the disk well again, keeps it aside.
TEST(KeptStore, AMissingIndexsFileThatCannotBeMovedAsideStays) {
  Store st;
  ASSERT_TRUE(st->put(ItemKind::Note, "n1", 0, 1, "one"));
  const auto n1 = st->item_path(ItemKind::Note, "n1");
  st.s.reset();
  std::filesystem::remove(st.dir / "index.json");
  std::filesystem::remove(st.dir / "index.json.backup");
  {
    velmorrith::support::FaultyFileSystem faulty;
    faulty.fail_renames();
    auto opened = kc::KeptStore::open(st.dir, kKey, nullptr, faulty);
    ASSERT_TRUE(opened) << opened.error().text();
    ASSERT_TRUE(opened->index_rebuilt_at_open());
    EXPECT_EQ(opened->index_rebuilt_at_open()->unlisted, 0u);
    EXPECT_EQ(opened->index_rebuilt_at_open()->unreadable, 1u);
    EXPECT_TRUE(std::filesystem::is_regular_file(n1));
  }
  st.reopen();
  ASSERT_TRUE(st->index_rebuilt_at_open());
  EXPECT_EQ(st->index_rebuilt_at_open()->unlisted, 1u);
  EXPECT_TRUE(std::filesystem::is_regular_file(n1.string() + ".unlisted"));
}

// A damaged index must not cost any item: it is kept aside as "index.json.bad" (a folder in
// its place too), the index is rebuilt from its copy with every item whose file still opens,
// the items that do not are counted and their files kept, and nothing is deleted.
TEST(KeptStore, ADamagedIndexIsRebuiltFromItsCopyAndNothingIsDeleted) {
  enum class Damage { cut, emptied, zeros, random, folder };
  for (Damage how : {Damage::cut, Damage::emptied, Damage::zeros, Damage::random, Damage::folder}) {
    SCOPED_TRACE(static_cast<int>(how));
    Store st;
    ASSERT_TRUE(st->put(ItemKind::Note, "n1", 0, 1, "one"));
    ASSERT_TRUE(st->put(ItemKind::Conversation, "c1", 5, 2, "two"));
    ASSERT_TRUE(st->set_pinned(ItemKind::Note, "n1", true, 3));
    EXPECT_FALSE(st->index_rebuilt_at_open());
    const kc::Index before = st->index();
    const std::string good = st.index_text();
    const std::filesystem::path index = st.dir / "index.json";
    std::string bad;
    switch (how) {
      case Damage::cut: bad = good.substr(0, good.size() / 2); break;
      case Damage::emptied: break;
      case Damage::zeros: bad.assign(good.size(), '\0'); break;
      case Damage::random:
        for (std::size_t i = 0; i < good.size(); ++i) bad.push_back(static_cast<char>(i * 151 + 7));
        break;
      case Damage::folder: break;
    }
    if (how == Damage::folder) {
      std::filesystem::remove(index);
      std::filesystem::create_directories(index);
      spit(index / "x", "x");
    } else {
      spit(index, bad);
    }
    st.reopen();
    ASSERT_TRUE(st->index_rebuilt_at_open());
    EXPECT_EQ(st->index_rebuilt_at_open()->restored, 2u);
    EXPECT_EQ(st->index_rebuilt_at_open()->unreadable, 0u);
    EXPECT_EQ(st->index().entries, before.entries);
    EXPECT_EQ(**st->get(ItemKind::Note, "n1", 4), "one");
    EXPECT_EQ(**st->get(ItemKind::Conversation, "c1", 4), "two");
    EXPECT_EQ(st.index_text(), good);
    if (how == Damage::folder) {
      EXPECT_EQ(slurp(st.dir / "index.json.bad" / "x"), "x");
    } else {
      EXPECT_EQ(slurp(st.dir / "index.json.bad"), bad);
    }
    // A later open finds the rebuilt index sound.
    st.reopen();
    EXPECT_FALSE(st->index_rebuilt_at_open());
    EXPECT_EQ(count_ext(st.dir, "vkc"), 2u);
  }
}

// The rebuild of a damaged index meets a file that does not open as a get would: the item is
// left out, its file kept aside under the same name, and handed out once to be told; both roads
// leave the same files and the same findings.
TEST(KeptStore, TheRebuildAndAGetSetAnUnreadableFileAsideAlike) {
  for (bool rebuild : {false, true}) {
    SCOPED_TRACE(rebuild ? "rebuilt from the copy" : "a get");
    Store st;
    ASSERT_TRUE(st->put(ItemKind::Note, "n1", 0, 1, "one"));
    ASSERT_TRUE(st->put(ItemKind::Conversation, "c1", 0, 2, "two"));
    const auto c1 = st->item_path(ItemKind::Conversation, "c1");
    std::string sealed = slurp(c1);
    sealed[20] = static_cast<char>(sealed[20] ^ 1);
    spit(c1, sealed);
    if (rebuild) {
      spit(st.dir / "index.json", "{");
      st.reopen();
      ASSERT_TRUE(st->index_rebuilt_at_open());
      EXPECT_EQ(st->index_rebuilt_at_open()->restored, 1u);
      EXPECT_EQ(st->index_rebuilt_at_open()->unreadable, 0u);
      EXPECT_EQ(st->index_rebuilt_at_open()->damaged_list, st.dir / "index.json.bad");
    } else {
      st.reopen();
    }
    EXPECT_FALSE(*st->get(ItemKind::Conversation, "c1", 3));
    EXPECT_EQ(**st->get(ItemKind::Note, "n1", 3), "one");
    const std::filesystem::path aside(c1.string() + ".unreadable");
    EXPECT_EQ(st->take_unreadable(), (std::vector<kc::UnreadableItem>{{ItemKind::Conversation, "c1", 2, aside}}));
    EXPECT_EQ(slurp(aside), sealed);
    EXPECT_FALSE(std::filesystem::exists(c1));
    EXPECT_EQ(st->list(ItemKind::Conversation, 3, 10)->size(), 0u);
  }
}

// A store whose index has no copy (written before copies were kept) starts empty with every file
// kept while the damaged index is kept aside; restoring the old index then brings its items back.
// remove_all still removes everything, what was kept aside included.
TEST(KeptStore, WithoutACopyEveryFileIsKeptUntilTheIndexIsBack) {
  Store st;
  ASSERT_TRUE(st->put(ItemKind::Note, "n1", 0, 1, "one"));
  ASSERT_TRUE(st->put(ItemKind::Conversation, "c1", 0, 2, "two"));
  const std::string good = st.index_text();
  std::filesystem::remove(st.dir / "index.json.backup");
  spit(st.dir / "index.json", "");
  st.reopen();
  ASSERT_TRUE(st->index_rebuilt_at_open());
  EXPECT_EQ(st->index_rebuilt_at_open()->restored, 0u);
  EXPECT_EQ(st->index_rebuilt_at_open()->unreadable, 2u);
  EXPECT_TRUE(st->list(ItemKind::Note, 3, 10)->empty());
  ASSERT_TRUE(st->put(ItemKind::Note, "n2", 0, 4, "three"));
  st.reopen();  // a later open keeps them too
  EXPECT_EQ(count_ext(st.dir, "vkc"), 3u);
  spit(st.dir / "index.json", good);
  st.reopen();
  EXPECT_EQ(**st->get(ItemKind::Note, "n1", 5), "one");
  spit(st.dir / (st->item_path(ItemKind::Note, "n1").filename().string() + ".unreadable-2"), "kept aside");
  EXPECT_EQ(*st->remove_all(), 2u);
  EXPECT_EQ(names_in(st.dir), std::set<std::string>{"index.json"});
}

// A folder where the index belongs is set aside beside the damaged index kept there before,
// under the next name, and the index rebuilt; one that cannot be moved fails the open in words
// that say what stands in the way, and touches nothing.
TEST(KeptStore, AFolderInTheIndexsPlaceGoesBesideTheEarlierCopy) {
  TempDir t;
  const std::filesystem::path dir = t.dir / "ws";
  std::filesystem::create_directories(dir / "index.json");
  spit(dir / "index.json" / "x", "x");
  spit(dir / "index.json.bad", "kept aside before");
  spit(dir / (std::string(64, 'a') + ".vkc"), "x");
  velmorrith::support::FaultyFileSystem faulty;
  faulty.fail_renames(EACCES);
  auto refused = kc::KeptStore::open(dir, kKey, nullptr, faulty);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, kc::KeptError::Kind::Io);
  EXPECT_EQ(refused.error().text(), "the store could not be read or written: " + (dir / "index.json").string() +
                                        " is a folder, where Velmorrith keeps a file of its own. Move that folder out of " +
                                        dir.string() + " and try again");
  EXPECT_EQ(count_ext(dir, "vkc"), 1u);
  auto opened = kc::KeptStore::open(dir, kKey);
  ASSERT_TRUE(opened) << opened.error().text();
  ASSERT_TRUE(opened->index_rebuilt_at_open());
  EXPECT_EQ(opened->index_rebuilt_at_open()->damaged_list, dir / "index.json.bad-2");
  EXPECT_EQ(slurp(dir / "index.json.bad"), "kept aside before");
  EXPECT_EQ(slurp(dir / "index.json.bad-2" / "x"), "x");
  EXPECT_EQ(count_ext(dir, "vkc"), 1u);
}

// The index's copy that cannot be written is told once, until it is written again: a folder or a
// link in its place is set aside (and told) and the copy written; a write the disk refuses stays
// refused.
TEST(KeptStore, ACopyThatCannotBeWrittenIsToldAndItsPlaceMended) {
  Store st;
  const std::filesystem::path copy = st.dir / "index.json.backup";
  ASSERT_TRUE(st->put(ItemKind::Note, "n1", 0, 1, "one"));
  EXPECT_FALSE(st->take_copy_trouble());
  std::filesystem::remove(copy);
  std::filesystem::create_directories(copy / "inside");
  ASSERT_TRUE(st->put(ItemKind::Note, "n2", 0, 2, "two"));
  auto told = st->take_copy_trouble();
  ASSERT_TRUE(told);
  EXPECT_EQ(told->copy, copy);
  EXPECT_EQ(told->in_the_way, std::filesystem::path(copy.string() + ".bad"));
  EXPECT_FALSE(told->error);
  EXPECT_TRUE(std::filesystem::is_directory(copy.string() + ".bad/inside"));
  EXPECT_EQ(slurp(copy), st.index_text());
  // A link where the copy belongs is not followed, and goes aside as well.
  std::filesystem::remove(copy);
  spit(st.dir / "elsewhere", "not the store's");
  std::filesystem::create_symlink(st.dir / "elsewhere", copy);
  ASSERT_TRUE(st->set_pinned(ItemKind::Note, "n1", true, 3));
  told = st->take_copy_trouble();
  ASSERT_TRUE(told);
  EXPECT_EQ(told->in_the_way, std::filesystem::path(copy.string() + ".bad-2"));
  EXPECT_EQ(slurp(st.dir / "elsewhere"), "not the store's");
  EXPECT_EQ(slurp(copy), st.index_text());
  // A folder that cannot be moved: the write's failure is told once, until the copy is written
  // again (here every rename is refused, the index's own too).
  st.s.reset();
  velmorrith::support::FaultyFileSystem faulty;
  auto opened = kc::KeptStore::open(st.dir, kKey, nullptr, faulty);
  ASSERT_TRUE(opened);
  std::filesystem::remove(copy);
  std::filesystem::create_directories(copy / "inside");
  faulty.fail_renames();
  EXPECT_FALSE(opened->set_pinned(ItemKind::Note, "n1", false, 4));
  told = opened->take_copy_trouble();
  ASSERT_TRUE(told);
  EXPECT_FALSE(told->in_the_way);
  EXPECT_EQ(told->error, std::errc::is_a_directory);
  EXPECT_FALSE(opened->set_pinned(ItemKind::Note, "n2", true, 4));
  EXPECT_FALSE(opened->take_copy_trouble());
  faulty.heal();
  ASSERT_TRUE(opened->set_pinned(ItemKind::Note, "n2", false, 4));
  told = opened->take_copy_trouble();
  ASSERT_TRUE(told);
  EXPECT_EQ(told->in_the_way, std::filesystem::path(copy.string() + ".bad-3"));
  EXPECT_FALSE(told->error);
}

// A set kept aside under another key whose list no longer parses cannot come back by its key:
// the list is set aside in the set's folder like any damaged list, its files stay, and the open
// reports it once (the next open finds no list there).
TEST(KeptStore, ADamagedListOfASetAsideIsKeptAsideAndReportedOnce) {
  Store st;
  ASSERT_TRUE(st->put(ItemKind::Note, "n1", 0, 10, "under the first key"));
  st.s.reset();
  ASSERT_TRUE(kc::KeptStore::open(st.dir, kOtherKey)->set_aside_at_open());
  const std::filesystem::path set = st.dir / "aside-1";
  spit(set / "index.json", "{\"entries\":");
  const auto files = count_ext(set, "vkc");
  ASSERT_EQ(files, 1u);
  auto opened = kc::KeptStore::open(st.dir, kKey);
  ASSERT_TRUE(opened) << opened.error().text();
  EXPECT_EQ(opened->damaged_set_lists_at_open(), std::vector<std::filesystem::path>{set / "index.json.bad"});
  EXPECT_EQ(slurp(set / "index.json.bad"), "{\"entries\":");
  EXPECT_EQ(count_ext(set, "vkc"), files);
  EXPECT_TRUE(opened->list(ItemKind::Note, 11, 10)->empty());
  opened = kc::KeptStore::open(st.dir, kKey);
  ASSERT_TRUE(opened);
  EXPECT_TRUE(opened->damaged_set_lists_at_open().empty());
  EXPECT_EQ(count_ext(set, "vkc"), files);
}

// Random puts near the cap, with pins: after every put the index file holds exactly what the
// plain save of the index in memory writes (the put stages it before it knows the eviction's
// outcome), and the eviction took what planning it without files said it would.
TEST(KeptStore, EveryPutLeavesTheIndexItHoldsOnDisk) {
  Store st;
  velmorrith::testing::FuzzRng rng(29);
  const char* ids[] = {"a", "b", "c", "d", "e", "f", "g"};
  for (std::uint64_t now = 1; now <= 40; ++now) {
    const std::string id = ids[rng.below(std::size(ids))];
    if (rng.chance(4)) {
      ASSERT_TRUE(st->set_pinned(ItemKind::Note, id, rng.chance(2), now));
    }
    const std::string content(1 + rng.below(5u << 20), 'n');
    kc::Index planned = st->index();
    const std::string key = kc::index_key(ItemKind::Note, id);
    const auto old = planned.entries.find(key);
    planned.entries.insert_or_assign(key, kc::Meta{ItemKind::Note, id, now, 0, content.size() + 32,
                                                   old != planned.entries.end() && old->second.pinned});
    kc::KeptStore::plan_evictions(planned, ItemKind::Note, kc::cap_of(ItemKind::Note), id);
    ASSERT_TRUE(st->put(ItemKind::Note, id, 0, now, content)) << now;
    EXPECT_EQ(st->index().entries, planned.entries) << now;
    ASSERT_EQ(st.index_text(), kc::write_kept_index(st->index())) << now;
  }
  EXPECT_EQ(count_ext(st.dir, "partial"), 0u);
}

// A keyring that hands back another well-formed key (replaced, emptied and made anew, or one of
// another length replaced by a new one): the open sets every file aside untouched and the store
// starts empty, so the first call of every kind answers as any later one does; the first key
// brings everything back.
TEST(KeptStore, AWrongKeyKeepsEverythingAsideAndTheRightKeyBringsItBack) {
  enum class First { list_notes, get, put };
  for (First first : {First::list_notes, First::get, First::put}) {
    SCOPED_TRACE(static_cast<int>(first));
    Store st;
    ASSERT_TRUE(st->put(ItemKind::Note, "n1", 0, 10, "first note"));
    ASSERT_TRUE(st->put(ItemKind::Note, "n2", 0, 11, "second note"));
    ASSERT_TRUE(st->put(ItemKind::Conversation, "c1", 4, 12, "a conversation"));
    ASSERT_TRUE(st->set_pinned(ItemKind::Note, "n2", true, 13));
    EXPECT_FALSE(st->set_aside_at_open());
    st.s.reset();
    auto before = contents_of(st.dir);
    // The index's copy does not go into the set: the set's own index is that copy.
    EXPECT_EQ(before.at("index.json.backup"), before.at("index.json"));
    before.erase("index.json.backup");
    const std::string index = slurp(st.dir / "index.json");

    std::optional<kc::KeptStore> wrong;
    if (auto w = kc::KeptStore::open(st.dir, kOtherKey)) wrong.emplace(std::move(*w));
    ASSERT_TRUE(wrong);
    EXPECT_TRUE(wrong->set_aside_at_open());
    // Nothing deleted: every file is there, with the index, in a set of its own, before any call.
    EXPECT_EQ(names_in(st.dir), std::set<std::string>{"aside-1"});
    const auto aside = contents_of(st.dir / "aside-1");
    EXPECT_EQ(aside, before);
    if (first == First::list_notes) {
      auto listed = wrong->list(ItemKind::Note, 20, 200);
      ASSERT_TRUE(listed) << listed.error().text();
      EXPECT_TRUE(listed->empty());
      EXPECT_TRUE(wrong->list(ItemKind::Conversation, 20, 10)->empty());
    } else if (first == First::get) {
      auto got = wrong->get(ItemKind::Conversation, "c1", 20);
      ASSERT_TRUE(got) << got.error().text();
      EXPECT_FALSE(*got);
    } else {
      auto put = wrong->put(ItemKind::Note, "n3", 0, 20, "under the other key");
      ASSERT_TRUE(put) << put.error().text();
      EXPECT_EQ(**wrong->get(ItemKind::Note, "n3", 21), "under the other key");
    }
    EXPECT_EQ(contents_of(st.dir / "aside-1"), aside);
    wrong.reset();
    {
      // Reopened under the same other key: nothing more is set aside.
      auto again = kc::KeptStore::open(st.dir, kOtherKey);
      ASSERT_TRUE(again);
      EXPECT_FALSE(again->set_aside_at_open());
      EXPECT_EQ(again->list(ItemKind::Note, 21, 200)->size(), first == First::put ? 1u : 0u);
    }
    EXPECT_EQ(contents_of(st.dir / "aside-1"), aside);

    // The right key again: everything is where it was (what the other key wrote is aside now).
    st.reopen();
    EXPECT_EQ(st->set_aside_at_open(), first == First::put);
    auto now = contents_of(st.dir);
    EXPECT_EQ(now.erase("aside-2"), first == First::put ? 1u : 0u);  // the other key's note
    // The index's copy is written again with the index that came back.
    EXPECT_EQ(now.at("index.json.backup"), index);
    now.erase("index.json.backup");
    EXPECT_EQ(now, before);
    EXPECT_EQ(slurp(st.dir / "index.json"), index);
    EXPECT_EQ(**st->get(ItemKind::Note, "n1", 30), "first note");
    EXPECT_EQ(**st->get(ItemKind::Note, "n2", 30), "second note");
    EXPECT_EQ(**st->get(ItemKind::Conversation, "c1", 30), "a conversation");
    EXPECT_TRUE(st->index().entries.at("note:n2").pinned);
  }
}

const std::uint8_t kThirdKey[32] = {7, 7, 7};

// The listing as the note command makes it: list, then open each; the ids of the notes that
// open, or none when a call answers an error.
std::optional<std::set<std::string>> open_notes(kc::KeptStore& s, std::uint64_t now) {
  auto listed = s.list(ItemKind::Note, now, 200);
  if (!listed) return std::nullopt;
  std::set<std::string> out;
  for (const auto& m : *listed) {
    auto got = s.get(ItemKind::Note, m.id, now);
    if (!got) return std::nullopt;
    if (*got) out.insert(m.id);
  }
  return out;
}

// Each key keeps its own notes however the keyring changes: notes under A; B, the A notes met
// and one note written under B; C and a note under it; then each key again, in another order.
// Whatever was written meanwhile, every key finds its notes, and only its own. The same id
// written under two keys stays two notes.
TEST(KeptStore, EachKeysNotesComeBackWithItsKey) {
  TempDir t;
  const std::filesystem::path dir = t.dir / "ws";
  const std::uint8_t* keys[] = {kKey, kOtherKey, kThirdKey};
  const auto opened = [&](int k) {
    auto s = kc::KeptStore::open(dir, std::span<const std::uint8_t>(keys[k], 32));
    EXPECT_TRUE(s) << s.error().text();
    return std::move(*s);
  };
  {
    auto a = opened(0);
    ASSERT_TRUE(a.put(ItemKind::Note, "a1", 0, 1, "first under A"));
    ASSERT_TRUE(a.put(ItemKind::Note, "a2", 0, 2, "second under A"));
    ASSERT_TRUE(a.put(ItemKind::Note, "same", 0, 3, "A's own"));
  }
  for (int k : {1, 2}) {
    auto s = opened(k);
    EXPECT_TRUE(s.set_aside_at_open());
    EXPECT_EQ(open_notes(s, 10), std::set<std::string>{});
    const std::string id = k == 1 ? "b1" : "c1";
    ASSERT_TRUE(s.put(ItemKind::Note, id, 0, 10 + k, "under key " + std::to_string(k)));
    ASSERT_TRUE(s.put(ItemKind::Note, "same", 0, 10 + k, "key " + std::to_string(k) + "'s own"));
    EXPECT_EQ(open_notes(s, 20), (std::set<std::string>{id, "same"}));
  }
  const std::map<int, std::set<std::string>> own = {
      {0, {"a1", "a2", "same"}}, {1, {"b1", "same"}}, {2, {"c1", "same"}}};
  for (int k : {0, 1, 0, 2, 2, 1}) {
    SCOPED_TRACE(k);
    auto s = opened(k);
    EXPECT_EQ(open_notes(s, 30), own.at(k));
    const std::string want = k == 0 ? "A's own" : "key " + std::to_string(k) + "'s own";
    EXPECT_EQ(**s.get(ItemKind::Note, "same", 30), want);
  }
  // Emptying the store takes every key's notes.
  auto s = opened(1);
  EXPECT_EQ(*s.remove_all(), 2u);
  EXPECT_EQ(names_in(dir), std::set<std::string>{"index.json"});
}

// Files kept aside before each key had a set of its own ("index.json.bad" naming "<name>.bad"
// files beside it) still come back with their key, though the store holds another key's note.
TEST(KeptStore, FilesKeptAsideTheOldWayComeBackWithTheirKey) {
  TempDir t;
  const std::filesystem::path dir = t.dir / "ws";
  {
    auto a = kc::KeptStore::open(dir, kKey);
    ASSERT_TRUE(a->put(ItemKind::Note, "a1", 0, 1, "kept under A"));
    ASSERT_TRUE(a->put(ItemKind::Conversation, "c1", 3, 2, "a conversation"));
  }
  for (const auto& name : names_in(dir)) {
    const std::string moved = name == "index.json" ? "index.json.bad" : name + ".bad";
    std::filesystem::rename(dir / name, dir / moved);
  }
  {
    auto b = kc::KeptStore::open(dir, kOtherKey);
    ASSERT_TRUE(b);
    ASSERT_TRUE(b->put(ItemKind::Note, "b1", 0, 5, "written under B"));
  }
  {
    auto a = kc::KeptStore::open(dir, kKey);
    ASSERT_TRUE(a);
    EXPECT_EQ(open_notes(*a, 10), std::set<std::string>{"a1"});
    EXPECT_EQ(**a->get(ItemKind::Conversation, "c1", 10), "a conversation");
    EXPECT_EQ(a->index().entries.at("conversation:c1").turns, 3u);
  }
  EXPECT_EQ(names_in(dir).count("index.json.bad"), 0u);
  auto b = kc::KeptStore::open(dir, kOtherKey);
  EXPECT_EQ(open_notes(*b, 10), std::set<std::string>{"b1"});
}

using Call = velmorrith::support::FaultyFileSystem::Call;

// Where `c` stands in `calls`, or the end.
std::size_t position(const std::vector<Call>& calls, const Call& c) {
  return static_cast<std::size_t>(std::find(calls.begin(), calls.end(), c) - calls.begin());
}

// A put is durable when it answers: both files are flushed before their renames, and the
// folder that holds the new names after them. The store's own folder, made by the open, is
// flushed into its parent; so is a set folder made for another key's files.
TEST(KeptStore, NewNamesAreFlushedIntoTheirFolders) {
  TempDir t;
  const std::filesystem::path dir = t.dir / "ws";
  velmorrith::support::FaultyFileSystem faulty;
  std::optional<kc::KeptStore> s;
  if (auto opened = kc::KeptStore::open(dir, kKey, nullptr, faulty)) s.emplace(std::move(*opened));
  ASSERT_TRUE(s);
  EXPECT_EQ(faulty.calls(), (std::vector<Call>{{"make_folder", dir}, {"sync_folder", t.dir}}));

  faulty.forget_calls();
  ASSERT_TRUE(s->put(ItemKind::Note, "n1", 0, 1, "durable"));
  const auto calls = faulty.calls();
  const std::filesystem::path item = s->item_path(ItemKind::Note, "n1");
  const std::filesystem::path item_temp = std::filesystem::path(item).replace_extension("partial");
  const std::filesystem::path index_temp = dir / "index.json.partial";
  const std::size_t item_sync = position(calls, {"sync", item_temp});
  const std::size_t index_sync = position(calls, {"sync", index_temp});
  const std::size_t item_rename = position(calls, {"rename", item});
  const std::size_t index_rename = position(calls, {"rename", dir / "index.json"});
  ASSERT_LT(index_rename, calls.size());
  EXPECT_LT(position(calls, {"write", item_temp}), item_sync);
  EXPECT_LT(item_sync, item_rename);
  EXPECT_LT(index_sync, index_rename);
  EXPECT_LT(item_rename, index_rename);
  EXPECT_EQ(calls.back(), (Call{"sync_folder", dir}));

  // The index written alone.
  faulty.forget_calls();
  ASSERT_TRUE(s->set_pinned(ItemKind::Note, "n1", true, 2));
  EXPECT_EQ(faulty.calls(), (std::vector<Call>{{"open", index_temp},
                                               {"write", index_temp},
                                               {"sync", index_temp},
                                               {"close", index_temp},
                                               {"rename", dir / "index.json"},
                                               {"sync_folder", dir}}));
  // A refused flush of the folder is a failed put, not a success.
  faulty.fail_folder_syncs(EIO);
  auto refused = s->put(ItemKind::Note, "n2", 0, 3, "not yet durable");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "the store could not be read or written: Input/output error");
  faulty.heal();

  // Another key's files go to a set folder of their own at the open, flushed into the store's
  // folder.
  s.reset();
  faulty.forget_calls();
  auto other = kc::KeptStore::open(dir, kOtherKey, nullptr, faulty);
  ASSERT_TRUE(other && other->set_aside_at_open());
  const auto aside = faulty.calls();
  const std::size_t made = position(aside, {"make_folder", dir / "aside-1"});
  ASSERT_LT(made, aside.size());
  EXPECT_EQ(aside[made + 1], (Call{"sync_folder", dir}));
  const std::size_t moved = position(aside, {"rename", dir / "aside-1" / item.filename()});
  ASSERT_LT(moved, aside.size());
  EXPECT_NE(std::find(aside.begin() + static_cast<std::ptrdiff_t>(moved), aside.end(), Call{"sync_folder", dir / "aside-1"}),
            aside.end());
  EXPECT_EQ(aside.back(), (Call{"sync_folder", dir}));
}

// Fails the moves out of a set folder once `allowed` of them have gone through (-1: none fails).
struct SetMovesFailPartWay : velmorrith::support::FaultyFileSystem {
  int allowed = -1;
  std::expected<void, int> rename(const std::filesystem::path& from, const std::filesystem::path& to) override {
    const bool out_of_a_set = from.parent_path().filename().string().starts_with("aside-") &&
                              to.parent_path() != from.parent_path();
    if (out_of_a_set && allowed >= 0) {
      if (allowed == 0) return std::unexpected(EIO);
      --allowed;
    }
    return FaultyFileSystem::rename(from, to);
  }
};

// A bring-back cut short at any step (the index not written, some files moved home and the rest
// not, the folder not flushed) fails that open and loses nothing: the next open under the key
// brings every item back, whole, and the other key's note stays its own.
TEST(KeptStore, ABringBackCutShortIsFinishedByTheNextOpen) {
  enum class Cut { index_write, folder_flush, moves };
  struct Case {
    Cut cut;
    int moves_allowed;
    bool other_key_wrote;
  } cases[] = {{Cut::index_write, 0, false}, {Cut::folder_flush, 0, false}, {Cut::moves, 0, false},
               {Cut::moves, 1, false},       {Cut::moves, 3, false},        {Cut::moves, 0, true},
               {Cut::moves, 2, true}};
  const std::map<std::string, std::string> notes = {
      {"n1", "first note"}, {"n2", "second note"}, {"n3", "third note"}, {"n4", "fourth note"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.cut) * 10 + c.moves_allowed + (c.other_key_wrote ? 100 : 0));
    TempDir t;
    const std::filesystem::path dir = t.dir / "ws";
    {
      auto a = kc::KeptStore::open(dir, kKey);
      std::uint64_t now = 1;
      for (const auto& [id, text] : notes) ASSERT_TRUE(a->put(ItemKind::Note, id, 0, now++, text));
    }
    {
      auto b = kc::KeptStore::open(dir, kOtherKey);
      ASSERT_TRUE(b && b->set_aside_at_open());
      if (c.other_key_wrote) {
        ASSERT_TRUE(b->put(ItemKind::Note, "b1", 0, 9, "the other key's"));
      }
    }
    SetMovesFailPartWay faulty;
    if (c.cut == Cut::index_write) faulty.fail_writes_after(0);
    if (c.cut == Cut::folder_flush) faulty.fail_folder_syncs();
    if (c.cut == Cut::moves) faulty.allowed = c.moves_allowed;
    auto cut_short = kc::KeptStore::open(dir, kKey, nullptr, faulty);
    ASSERT_FALSE(cut_short) << "the fault was never met";
    EXPECT_EQ(cut_short.error().kind, kc::KeptError::Kind::Io);

    std::map<std::string, std::string> back;
    {
      auto healed = kc::KeptStore::open(dir, kKey);
      ASSERT_TRUE(healed) << healed.error().text();
      auto listed = healed->list(ItemKind::Note, 20, 200);
      ASSERT_TRUE(listed);
      for (const auto& m : *listed) {
        auto got = healed->get(ItemKind::Note, m.id, 20);
        ASSERT_TRUE(got) << got.error().text();
        if (*got) back[m.id] = **got;
      }
    }
    EXPECT_EQ(back, notes);
    auto b = kc::KeptStore::open(dir, kOtherKey);
    ASSERT_TRUE(b);
    EXPECT_EQ(open_notes(*b, 30), c.other_key_wrote ? std::set<std::string>{"b1"} : std::set<std::string>{});
  }
}

// A damaged index moved aside stays aside across a power cut: the rename is flushed into the
// store's folder before the open goes on, and a refused flush fails the open.
TEST(KeptStore, ADamagedIndexMovedAsideIsFlushed) {
  TempDir t;
  const std::filesystem::path dir = t.dir / "ws";
  std::filesystem::create_directories(dir);
  spit(dir / "index.json", "not an index");
  velmorrith::support::FaultyFileSystem faulty;
  faulty.fail_folder_syncs();
  auto refused = kc::KeptStore::open(dir, kKey, nullptr, faulty);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, kc::KeptError::Kind::Io);
  faulty.heal();
  std::filesystem::rename(dir / "index.json.bad", dir / "index.json");
  faulty.forget_calls();
  ASSERT_TRUE(kc::KeptStore::open(dir, kKey, nullptr, faulty));
  EXPECT_EQ(faulty.calls(), (std::vector<Call>{{"rename", dir / "index.json.bad"}, {"sync_folder", dir}}));
  EXPECT_EQ(slurp(dir / "index.json.bad"), "not an index");
}

// One file that fails among files that open is damage: it goes aside, the others stay.
TEST(KeptStore, OneBadFileAmongGoodOnesIsDamage) {
  Store st;
  ASSERT_TRUE(st->put(ItemKind::Note, "good", 0, 1, "fine"));
  ASSERT_TRUE(st->put(ItemKind::Note, "bad", 0, 1, "flipped"));
  std::string file = slurp(st->item_path(ItemKind::Note, "bad"));
  file[20] = static_cast<char>(file[20] ^ 1);
  spit(st->item_path(ItemKind::Note, "bad"), file);
  st.reopen();
  EXPECT_FALSE(*st->get(ItemKind::Note, "bad", 2));
  EXPECT_FALSE(std::filesystem::exists(st->item_path(ItemKind::Note, "bad")));
  EXPECT_EQ(slurp(st->item_path(ItemKind::Note, "bad").string() + ".unreadable"), file);
  EXPECT_EQ(**st->get(ItemKind::Note, "good", 2), "fine");
  EXPECT_EQ(names_in(st.dir).count("index.json.bad"), 0u);
  // Files kept aside go with everything else when the store is emptied.
  Store other;
  ASSERT_TRUE(other->put(ItemKind::Note, "x", 0, 1, "x"));
  other.s.reset();
  auto wrong = kc::KeptStore::open(other.dir, kOtherKey);
  ASSERT_TRUE(wrong->set_aside_at_open());
  EXPECT_EQ(*wrong->remove_all(), 0u);
  EXPECT_EQ(names_in(other.dir), std::set<std::string>{"index.json"});
}

// Sealed files and the index are the user's alone: 0600, whatever the process's umask.
TEST(KeptStore, SealedFilesAndTheIndexAreOwnerOnly) {
  const mode_t saved = ::umask(0);
  Store st;
  ASSERT_TRUE(st->put(ItemKind::Conversation, "c", 0, 1, "kept"));
  ASSERT_TRUE(st->put(ItemKind::Note, "n", 0, 1, "note"));
  ASSERT_TRUE(st->set_pinned(ItemKind::Note, "n", true, 2));  // the index written alone
  ::umask(saved);
  for (const auto& p : {st->item_path(ItemKind::Conversation, "c"), st->item_path(ItemKind::Note, "n"),
                        st.dir / "index.json"}) {
    struct stat sb {};
    ASSERT_EQ(::stat(p.c_str(), &sb), 0) << p;
    EXPECT_EQ(sb.st_mode & 07777, 0600u) << p;
  }
}

}  // namespace
