// The kept item and note commands, the shared key rules (denied, failed, switching workspaces,
// a lost or damaged key beside sealed files set aside, one key for both families), the poisoned slots,
// and the wipe of both stores.
#include <fstream>
#include <set>
#include <thread>

#include "base/notices.hpp"
#include "support/originals_fixture.hpp"
#include "velmorrith/platform/secret_service_fixture.hpp"
#include "velmorrith/support/hash.hpp"
#include "velmorrith/support_testing/faulty_file_system.hpp"

namespace {

using namespace originals_test;
namespace kc = velmorrith::kept_conversations;
using credentials::KeySourceError;

std::string put_args(const std::string& ws, const std::string& id, const std::string& text, int turns = 1) {
  return R"({"workspaceId":")" + ws + R"(","id":")" + id + R"(","turns":)" + std::to_string(turns) +
         R"(,"conversation":)" + json_text(text) + "}";
}
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}
std::string note_args(const std::string& ws, const std::string& id, const std::string& text) {
  return R"({"workspaceId":")" + ws + R"(","id":")" + id + R"(","note":)" + json_text(text) + "}";
}

TEST(KeptCommands, AnUnusedWorkspaceAnswersEmptyAndCreatesNothing) {
  Running r;
  EXPECT_EQ(r.call("kept_list", R"({"workspaceId":"ws"})").body, "[]");
  EXPECT_EQ(r.call("kept_get", R"({"workspaceId":"ws","id":"c"})").body, R"("")");
  EXPECT_EQ(r.call("note_list", R"({"workspaceId":"ws"})").body, "[]");
  EXPECT_EQ(r.call("note_pin", R"({"workspaceId":"ws","id":"n","pinned":true})").body, "false");
  EXPECT_EQ(r.call("kept_remove", R"({"workspaceId":"ws","id":"c"})").body, "null");
  EXPECT_EQ(r.call("kept_remove_all", R"({"workspaceId":"ws"})").body, "0");
  EXPECT_FALSE(fs::exists(r.data() / "kept-conversations"));
  EXPECT_EQ(r.secrets->reads(), 0);
  for (const std::string& ws : {std::string(65, 'a'), std::string(), std::string("a.b"), std::string("caf\xc3\xa9")}) {
    EXPECT_TRUE(is_error(r.call("kept_put", put_args(ws, "c", "x")), "not an id")) << ws;
    EXPECT_TRUE(is_error(r.call("kept_put", put_args("ws", ws, "x")), "not an id")) << ws;
  }
  EXPECT_FALSE(fs::exists(r.data() / "kept-conversations"));
  EXPECT_EQ(r.call("kept_put", put_args("ws", std::string(64, 'c'), "x")).body, "true");
  EXPECT_TRUE(fs::is_directory(r.data() / "kept-conversations" / "ws"));
  auto missing = r.call("kept_put", R"({"workspaceId":"ws","id":"c","conversation":"x"})");
  EXPECT_NE(missing.body.find("missing required key turns"), std::string::npos) << missing.body;
}

TEST(KeptCommands, ConversationsListGetRemoveAndTheCap) {
  Running r;
  for (int i = 0; i < 12; ++i) ASSERT_EQ(r.call("kept_put", put_args("ws", "c" + std::to_string(i), "text", i)).body, "true");
  auto list = json::parse(r.call("kept_list", R"({"workspaceId":"ws"})").body);
  ASSERT_TRUE(list);
  const auto& rows = *list->if_array();
  ASSERT_EQ(rows.size(), 10u);
  auto idx = [&] {
    auto g = r.state()->kept_slot.lock();
    return (**g)->store.index();
  }();
  std::vector<std::pair<std::uint64_t, std::string>> all;
  for (const auto& [k, m] : idx.entries) all.emplace_back(m.kept_at_ms, m.id);
  std::sort(all.begin(), all.end(), [](auto& a, auto& b) { return a.first != b.first ? a.first > b.first : a.second < b.second; });
  for (std::size_t i = 0; i < rows.size(); ++i) {
    EXPECT_EQ(*rows[i].find("id")->if_string(), all[i].second);
    EXPECT_EQ(*rows[i].find("kept_at_ms")->as_uint64(), all[i].first);
  }
  EXPECT_EQ(json::dump(*rows[0].find("turns")), std::to_string(idx.entries.at("conversation:" + all[0].second).turns));
  EXPECT_EQ(r.call("kept_get", R"({"workspaceId":"ws","id":"c3"})").body, R"("text")");
  EXPECT_EQ(r.call("kept_remove", R"({"workspaceId":"ws","id":"c3"})").body, "null");
  EXPECT_EQ(r.call("kept_remove", R"({"workspaceId":"ws","id":"never"})").body, "null");
  EXPECT_EQ(r.call("kept_get", R"({"workspaceId":"ws","id":"c3"})").body, R"("")");
  // 67,108,832 bytes seal to exactly the cap; one more is refused.
  // (Built as a value: the text form is larger than the JSON reader's own limit.)
  auto big = [](const char* id, std::size_t n) {
    return json::Value(json::Object{{"workspaceId", "ws"}, {"id", id}, {"turns", 1}, {"conversation", std::string(n, 'b')}});
  };
  EXPECT_EQ(r.call_value("kept_put", big("big", 67'108'832)).body, "true");
  EXPECT_TRUE(is_error(r.call_value("kept_put", big("big2", 67'108'833)),
                       "the item (67108865 bytes) is larger than the store (67108864 bytes)"));
}

TEST(KeptCommands, NotesListPinAndRemove) {
  Running r;
  for (int i = 0; i < 250; ++i) ASSERT_EQ(r.call("note_put", note_args("ws", "n" + std::to_string(i), "note " + std::to_string(i))).body, "true");
  {
    // A note whose stored bytes are not text.
    auto g = r.state()->kept_slot.lock();
    ASSERT_TRUE((**g)->store.put(kc::ItemKind::Note, "binary", 0, velmorrith::desktop::kept::now_ms() + 1000, "\xff\xfe"));
  }
  auto list = json::parse(r.call("note_list", R"({"workspaceId":"ws"})").body);
  ASSERT_TRUE(list);
  const auto& rows = *list->if_array();
  EXPECT_EQ(rows.size(), 199u);  // the 200 newest, less the one that is not text
  for (const auto& row : rows) EXPECT_NE(*row.find("id")->if_string(), "binary");
  EXPECT_EQ(rows[0].if_object()->size(), 4u);
  {
    auto g = r.state()->kept_slot.lock();
    EXPECT_TRUE((**g)->store.index().entries.contains("note:binary"));
  }
  EXPECT_EQ(r.call("note_pin", R"({"workspaceId":"ws","id":"n1","pinned":true})").body, "true");
  EXPECT_EQ(r.call("note_pin", R"({"workspaceId":"ws","id":"n1","pinned":true})").body, "true");
  EXPECT_EQ(r.call("note_pin", R"({"workspaceId":"ws","id":"nope","pinned":true})").body, "false");
  EXPECT_EQ(r.call("note_remove", R"({"workspaceId":"ws","id":"n1"})").body, "null");
  EXPECT_EQ(r.call("note_pin", R"({"workspaceId":"ws","id":"n1","pinned":false})").body, "false");
}

TEST(KeptCommands, RemoveAllCountsEveryKind) {
  Running r;
  for (const char* id : {"c1", "c2", "c3"}) ASSERT_EQ(r.call("kept_put", put_args("ws", id, "x")).body, "true");
  for (const char* id : {"n1", "n2"}) ASSERT_EQ(r.call("note_put", note_args("ws", id, "x")).body, "true");
  {
    auto g = r.state()->kept_slot.lock();
    ASSERT_TRUE((**g)->store.put(kc::ItemKind::Screenshot, "s1", 0, velmorrith::desktop::kept::now_ms(), "png"));
  }
  EXPECT_EQ(r.call("kept_remove_all", R"({"workspaceId":"ws"})").body, "6");
  const auto dir = r.data() / "kept-conversations" / "ws";
  EXPECT_TRUE(fs::is_directory(dir));
  std::ifstream in(dir / "index.json");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), R"({"entries":{}})");
}

TEST(KeptCommands, WithoutASecureStoreEveryCommandGivesItsEmptyReply) {
  Running r;
  fs::create_directories(r.data() / "kept-conversations" / "ws");
  r.secrets->fail_reads(KeySourceError::unavailable());
  std::vector<std::pair<std::string, std::string>> told;
  r.state()->tell_user = [&](std::string title, std::string text) { told.emplace_back(title, text); };
  // An item that cannot be kept says why, to the front end and, once, to the user.
  namespace kept = velmorrith::desktop::kept;
  EXPECT_TRUE(is_error(r.call("kept_put", put_args("ws", "c", "x")), std::string(kept::kConversationNotKeptText)));
  EXPECT_TRUE(is_error(r.call("note_put", note_args("ws", "n", "x")), std::string(kept::kNoteNotKeptText)));
  ASSERT_EQ(told.size(), 1u);
  EXPECT_EQ(told[0], (std::pair<std::string, std::string>(kept::kNotKeptTitle, kept::kConversationNotKeptText)));
  EXPECT_EQ(r.call("kept_get", R"({"workspaceId":"ws","id":"c"})").body, R"("")");
  EXPECT_EQ(r.call("kept_list", R"({"workspaceId":"ws"})").body, "[]");
  EXPECT_EQ(r.call("note_list", R"({"workspaceId":"ws"})").body, "[]");
  EXPECT_EQ(r.call("kept_remove", R"({"workspaceId":"ws","id":"c"})").body, "null");
  EXPECT_EQ(r.call("note_remove", R"({"workspaceId":"ws","id":"c"})").body, "null");
  EXPECT_EQ(r.call("kept_remove_all", R"({"workspaceId":"ws"})").body, "0");
  EXPECT_EQ(r.call("note_pin", R"({"workspaceId":"ws","id":"n","pinned":true})").body, "false");
  EXPECT_TRUE(is_error(r.call("kept_put", put_args("other", "c", "x")), std::string(kept::kConversationNotKeptText)));
  EXPECT_EQ(told.size(), 1u);
  EXPECT_TRUE(fs::is_empty(r.data() / "kept-conversations" / "ws"));
  EXPECT_FALSE(fs::exists(r.data() / "kept-conversations" / "other"));
}

// ---- damaged files: kept aside, never deleted, each told once (base/notices.hpp)

using Told = std::vector<std::pair<std::string, std::string>>;
std::pair<std::string, std::string> as_told(const base::Notice& n) { return {n.title, n.text}; }

// A note whose file no longer opens is left out of the list, its file kept aside, and the user
// told once what it was, that it could not be read and where the file is; so is a cached
// original. The next calls tell nothing more.
TEST(KeptDamage, ItemsThatDoNotOpenAreKeptAsideAndToldOnce) {
  Running r;
  ASSERT_EQ(r.call("note_put", note_args("ws", "n1", "kept")).body, "true");
  ASSERT_EQ(r.call("note_put", note_args("ws", "n2", "cut")).body, "true");
  ASSERT_EQ(r.put_original("ws", "d1", "kb", "original bytes").body, R"({"kept":"kept","evicted":0})");
  ASSERT_EQ(r.put_original("ws", "d2", "kb", "other bytes").body, R"({"kept":"kept","evicted":0})");
  const fs::path folder = r.data() / "kept-conversations" / "ws";
  std::uint64_t kept_at = 0;
  fs::path note, original;
  {
    auto g = r.state()->kept_slot.lock();
    kept_at = (**g)->store.index().entries.at("note:n2").kept_at_ms;
    note = (**g)->store.item_path(kc::ItemKind::Note, "n2");
  }
  {
    auto g = r.state()->originals_slot.lock();
    original = (**g)->cache.file_path("d2");
  }
  r.restart();
  for (const fs::path& f : {note, original}) fs::resize_file(f, fs::file_size(f) / 3);
  Told told;
  r.state()->tell_user = [&](std::string title, std::string text) { told.emplace_back(title, text); };
  for (int i = 0; i < 2; ++i) {
    const std::string listed = r.call("note_list", R"({"workspaceId":"ws"})").body;
    EXPECT_EQ(listed.rfind(R"([{"id":"n1",)", 0), 0u) << listed;
    EXPECT_EQ(listed.find("n2"), std::string::npos) << listed;
    EXPECT_EQ(r.call("originals_get", R"({"workspaceId":"ws","documentId":"d2"})").body, "");
  }
  const fs::path note_aside(note.string() + ".unreadable"), original_aside(original.string() + ".unreadable");
  EXPECT_TRUE(fs::is_regular_file(note_aside));
  EXPECT_TRUE(fs::is_regular_file(original_aside));
  const base::UnreadableKept item{"note", kept_at, note_aside};
  EXPECT_EQ(told, (Told{as_told(base::kept_items_unreadable({&item, 1}, folder)),
                        as_told(base::originals_unreadable({&original_aside, 1}))}));
  EXPECT_EQ(told[0].first, "A kept note could not be read");
}

// A damaged list whose copy brings nothing back says what the user sees (no kept items), that
// nothing is deleted and what to do, not that it was repaired.
TEST(KeptDamage, ADamagedListWithNothingBackSaysSo) {
  Running r;
  ASSERT_EQ(r.call("note_put", note_args("ws", "n1", "kept")).body, "true");
  const fs::path folder = r.data() / "kept-conversations" / "ws";
  r.restart();
  fs::remove(folder / "index.json.backup");
  std::ofstream(folder / "index.json", std::ios::trunc) << "{";
  Told told;
  r.state()->tell_user = [&](std::string title, std::string text) { told.emplace_back(title, text); };
  EXPECT_EQ(r.call("note_list", R"({"workspaceId":"ws"})").body, "[]");
  EXPECT_EQ(r.call("note_list", R"({"workspaceId":"ws"})").body, "[]");
  ASSERT_EQ(told.size(), 1u);
  EXPECT_EQ(told[0], as_told(base::kept_list_damaged(0, 1, folder, folder / "index.json.bad")));
  EXPECT_EQ(told[0].first, "Kept items could not be listed");
  EXPECT_NE(told[0].second.find("shows no kept items for now"), std::string::npos) << told[0].second;
  EXPECT_EQ(told[0].second.find("0 items"), std::string::npos) << told[0].second;
}

// A missing list beside kept files is told once, as a damaged one: rebuilt from its copy with
// every item back, or, with no copy, its files kept aside and what the user sees said. Nothing
// kept is deleted either way.
TEST(KeptDamage, AMissingListIsRebuiltOrItsFilesKeptAsideAndToldOnce) {
  for (bool copy : {true, false}) {
    SCOPED_TRACE(copy ? "copy there" : "no copy");
    Running r;
    ASSERT_EQ(r.call("note_put", note_args("ws", "n1", "kept")).body, "true");
    const fs::path folder = r.data() / "kept-conversations" / "ws";
    fs::path sealed;
    {
      auto g = r.state()->kept_slot.lock();
      sealed = (**g)->store.item_path(kc::ItemKind::Note, "n1");
    }
    r.restart();
    fs::remove(folder / "index.json");
    if (!copy) fs::remove(folder / "index.json.backup");
    Told told;
    r.state()->tell_user = [&](std::string title, std::string text) { told.emplace_back(title, text); };
    for (int i = 0; i < 2; ++i) {
      const std::string listed = r.call("note_list", R"({"workspaceId":"ws"})").body;
      if (copy) {
        EXPECT_EQ(listed.rfind(R"([{"id":"n1",)", 0), 0u) << listed;
      } else {
        EXPECT_EQ(listed, "[]");
      }
      r.restart();
      r.state()->tell_user = [&](std::string title, std::string text) { told.emplace_back(title, text); };
    }
    ASSERT_EQ(told.size(), 1u);
    if (copy) {
      EXPECT_EQ(told[0], as_told(base::kept_list_missing(1, 0, 0, true, folder)));
      EXPECT_EQ(told[0].first, "Kept items list rebuilt");
      EXPECT_EQ(told[0].second.find("could not"), std::string::npos) << told[0].second;
      EXPECT_TRUE(fs::is_regular_file(sealed));
    } else {
      EXPECT_EQ(told[0], as_told(base::kept_list_missing(0, 1, 0, false, folder)));
      EXPECT_EQ(told[0].first, "Kept items could not be listed");
      EXPECT_NE(told[0].second.find("was missing"), std::string::npos) << told[0].second;
      EXPECT_NE(told[0].second.find(folder.string()), std::string::npos) << told[0].second;
      EXPECT_TRUE(fs::is_regular_file(sealed.string() + ".unlisted"));
    }
  }
}

// The list of a set kept aside under an earlier keyring, found damaged when that keyring is
// back, is kept aside in the set's folder and told once; the set's files stay.
TEST(KeptDamage, ADamagedListOfItemsSetAsideIsToldOnce) {
  Running r;
  ASSERT_EQ(r.call("note_put", note_args("ws", "n1", "kept")).body, "true");
  const std::string key = *r.key_of("ws");
  (void)r.secrets->remove(kTarget, "ws");
  r.restart();
  EXPECT_EQ(r.call("note_list", R"({"workspaceId":"ws"})").body, "[]");  // set aside: another key
  const fs::path set = r.data() / "kept-conversations" / "ws" / "aside-1";
  ASSERT_TRUE(fs::is_regular_file(set / "index.json"));
  std::ofstream(set / "index.json", std::ios::trunc) << "{";
  r.secrets->put_raw(kTarget, "ws", key);
  r.restart();
  Told told;
  r.state()->tell_user = [&](std::string title, std::string text) { told.emplace_back(title, text); };
  EXPECT_EQ(r.call("note_list", R"({"workspaceId":"ws"})").body, "[]");
  r.restart();
  r.state()->tell_user = [&](std::string title, std::string text) { told.emplace_back(title, text); };
  EXPECT_EQ(r.call("note_list", R"({"workspaceId":"ws"})").body, "[]");
  EXPECT_EQ(told, (Told{as_told(base::aside_set_list_damaged(set / "index.json.bad"))}));
  EXPECT_EQ(slurp(set / "index.json.bad"), "{");
}

// The copy of the list that cannot be saved is told once, not at every change; a folder in its
// place is moved aside and the copy saved, which is told too.
TEST(KeptDamage, TheListsCopyThatCannotBeSavedIsToldOnce) {
  Running r;
  velmorrith::support::FaultyFileSystem faulty;
  r.state()->fs = &faulty;
  ASSERT_EQ(r.call("note_put", note_args("ws", "n1", "kept")).body, "true");
  const fs::path copy = r.data() / "kept-conversations" / "ws" / "index.json.backup";
  fs::remove(copy);
  fs::create_directories(copy / "inside");
  Told told;
  r.state()->tell_user = [&](std::string title, std::string text) { told.emplace_back(title, text); };
  faulty.fail_renames(EACCES);
  for (bool pin : {true, false}) {
    EXPECT_EQ(r.call("note_pin", R"({"workspaceId":"ws","id":"n1","pinned":)" + std::string(pin ? "true" : "false") + "}")
                  .kind,
              shell::Reply::Kind::error);
  }
  ASSERT_EQ(told.size(), 1u);
  EXPECT_EQ(told[0], as_told(base::kept_copy_trouble(copy, std::nullopt, std::make_error_code(std::errc::is_a_directory))));
  faulty.heal();
  ASSERT_EQ(r.call("note_pin", R"({"workspaceId":"ws","id":"n1","pinned":true})").body, "true");
  ASSERT_EQ(told.size(), 2u);
  EXPECT_EQ(told[1], as_told(base::kept_copy_trouble(copy, fs::path(copy.string() + ".bad"), {})));
  EXPECT_TRUE(fs::is_directory(copy.string() + ".bad/inside"));
  EXPECT_TRUE(fs::is_regular_file(copy));
}

TEST(KeyRequests, DeniedAndFailedTextsAndWorkspaceSwitches) {
  Running r;
  r.secrets->fail_reads(KeySourceError::denied("the keyring stayed locked"));
  EXPECT_TRUE(is_error(r.call("kept_put", put_args("ws", "c", "x")), "key_denied: the keyring stayed locked"));
  EXPECT_TRUE(is_error(r.put_original("ws", "d", "kb", "x"), "key_denied: the keyring stayed locked"));
  r.secrets->fail_reads(KeySourceError::failed("secret_service_lookup_sync failed: boom"));
  EXPECT_TRUE(is_error(r.call("kept_put", put_args("ws", "c", "x")), "secret_service_lookup_sync failed: boom"));
  r.secrets->fail_reads(std::nullopt);
  const int before = r.secrets->reads();
  ASSERT_EQ(r.call("kept_put", put_args("A", "c", "x")).body, "true");
  ASSERT_EQ(r.call("kept_put", put_args("A", "d", "x")).body, "true");
  EXPECT_EQ(r.secrets->reads(), before + 1);  // the same workspace reuses its open store
  ASSERT_EQ(r.call("kept_put", put_args("B", "c", "x")).body, "true");
  ASSERT_EQ(r.call("kept_get", R"({"workspaceId":"A","id":"c"})").body, R"("x")");
  EXPECT_EQ(r.secrets->reads(), before + 3);
  // A failed request for B closes A's store all the same.
  r.secrets->fail_reads(KeySourceError::failed("gone"));
  EXPECT_TRUE(is_error(r.call("kept_list", R"({"workspaceId":"B"})"), "gone"));
  {
    auto g = r.state()->kept_slot.lock();
    EXPECT_FALSE(**g);
  }
  EXPECT_TRUE(is_error(r.call("kept_list", R"({"workspaceId":"A"})"), "gone"));
}

TEST(KeyRequests, APoisonedSlotStaysPoisonedWhileTheOtherWorks) {
  Running r;
  fs::create_directories(r.data() / "kept-conversations" / "ws");
  try {
    auto g = r.state()->kept_slot.lock();
    throw std::runtime_error("abandoned half-way");
  } catch (const std::runtime_error&) {
  }
  EXPECT_TRUE(is_error(r.call("kept_list", R"({"workspaceId":"ws"})"), "kept conversations lock poisoned"));
  EXPECT_TRUE(is_error(r.call("kept_put", put_args("ws", "c", "x")), "kept conversations lock poisoned"));
  EXPECT_EQ(r.put_original("ws", "d", "kb", "x").body, R"({"kept":"kept","evicted":0})");
  auto wipe = velmorrith::desktop::kept::wipe_kept_and_originals(*r.state());
  EXPECT_EQ(wipe.error(), "kept conversations lock poisoned");
  try {
    auto g = r.state()->originals_slot.lock();
    throw std::runtime_error("abandoned");
  } catch (const std::runtime_error&) {
  }
  EXPECT_TRUE(is_error(r.call("originals_pinned", R"({"workspaceId":"ws"})"), "originals lock poisoned"));
  EXPECT_EQ(r.call("originals_cached_bytes", R"({"workspaceId":"ws"})").kind, shell::Reply::Kind::json);
}

// A keyring emptied or made anew, or a key of another length: the workspace gets a new key, what
// was kept under the earlier one is set aside untouched (nothing deleted), the first call of each
// command answers as a later one does, new items can be kept at once, and the user is told once.
// The earlier key back: everything kept under it is there again.
TEST(KeyRequests, ALostOrDamagedKeySetsTheFilesAsideAndANewKeyGoesOn) {
  Running r;
  ASSERT_EQ(r.call("kept_put", put_args("ws", "c", "secret text")).body, "true");
  ASSERT_EQ(r.call("note_put", note_args("ws", "n", "a note")).body, "true");
  ASSERT_EQ(r.put_original("ws", "d", "kb", "doc").body, R"({"kept":"kept","evicted":0})");
  const std::string key = *r.key_of("ws");
  // Every sealed file and index, by name and bytes, wherever it lies below the two stores (not
  // the kept index's copy, which a set of files kept aside has no need of: its own index is it).
  auto sealed = [&] {
    std::multiset<std::string> out;
    for (const char* store : {"kept-conversations", "originals"}) {
      for (const auto& e : fs::recursive_directory_iterator(r.data() / store)) {
        if (e.path().filename() == velmorrith::kept_conversations::kBackupIndexName) continue;
        if (e.is_regular_file()) out.insert(e.path().filename().string() + "=" + velmorrith::hash::sha256_hex(slurp(e.path())));
      }
    }
    return out;
  };
  const auto before = sealed();
  for (const std::optional<std::string>& damaged : {std::optional<std::string>(), std::optional<std::string>(std::string(16, 'k'))}) {
    SCOPED_TRACE(damaged ? "a key of 16 bytes" : "no key");
    if (damaged) r.secrets->put_raw(kTarget, "ws", *damaged);
    else (void)r.secrets->remove(kTarget, "ws");
    r.restart();
    std::vector<std::pair<std::string, std::string>> told;
    r.state()->tell_user = [&](std::string title, std::string text) { told.emplace_back(title, text); };
    // The front end's first calls: notes first, as it loads them.
    EXPECT_EQ(r.call("note_list", R"({"workspaceId":"ws"})").body, "[]");
    EXPECT_EQ(r.call("kept_list", R"({"workspaceId":"ws"})").body, "[]");
    EXPECT_EQ(r.call("kept_get", R"({"workspaceId":"ws","id":"c"})").body, R"("")");
    EXPECT_EQ(r.call("originals_get", R"({"workspaceId":"ws","documentId":"d"})").body, "");
    EXPECT_EQ(r.call("kept_put", put_args("ws", "c2", "kept under the new key")).body, "true");
    EXPECT_EQ(r.call("kept_get", R"({"workspaceId":"ws","id":"c2"})").body, R"("kept under the new key")");
    EXPECT_EQ(r.put_original("ws", "d2", "kb", "new doc").body, R"({"kept":"kept","evicted":0})");
    ASSERT_EQ(told.size(), 1u);
    EXPECT_EQ(told[0].first, velmorrith::desktop::base::kKeptSetAsideTitle);
    EXPECT_EQ(told[0].second, velmorrith::desktop::base::kept_set_aside_by_key().text);
    EXPECT_EQ(r.key_of("ws")->size(), 32u);
    EXPECT_NE(r.key_of("ws"), key);
    // Nothing deleted: every file of the first key is still there, set aside.
    const auto now = sealed();
    for (const auto& f : before) EXPECT_EQ(now.count(f), before.count(f)) << f;
    EXPECT_TRUE(fs::is_directory(r.data() / "kept-conversations" / "ws" / "aside-1"));
    EXPECT_TRUE(fs::is_directory(r.data() / "originals" / "ws" / "aside-1"));
  }
  // The first key restored: everything kept under it is there again, and only that.
  r.secrets->put_raw(kTarget, "ws", key);
  r.restart();
  std::vector<std::pair<std::string, std::string>> told_back;
  r.state()->tell_user = [&](std::string title, std::string text) { told_back.emplace_back(title, text); };
  EXPECT_EQ(r.call("kept_get", R"({"workspaceId":"ws","id":"c"})").body, R"("secret text")");
  // Told once that they are back, not that they were set aside.
  EXPECT_EQ(r.call("originals_get", R"({"workspaceId":"ws","documentId":"d"})").body, "doc");
  ASSERT_EQ(told_back.size(), 1u);
  EXPECT_EQ(told_back[0].first, velmorrith::desktop::base::kKeptBackTitle);
  EXPECT_EQ(told_back[0].second, velmorrith::desktop::base::kept_back_by_key(true).text);
  auto notes = json::parse(r.call("note_list", R"({"workspaceId":"ws"})").body);
  ASSERT_TRUE(notes && notes->if_array() && notes->if_array()->size() == 1u);
  EXPECT_EQ(*json::get_string(notes->if_array()->front(), "note"), "a note");
  EXPECT_EQ(r.call("kept_get", R"({"workspaceId":"ws","id":"c2"})").body, R"("")");
  EXPECT_EQ(r.call("originals_get", R"({"workspaceId":"ws","documentId":"d"})").body, "doc");
  // A workspace without sealed files gets a key.
  fs::create_directories(r.data() / "kept-conversations" / "fresh");
  EXPECT_EQ(r.call("kept_put", put_args("fresh", "c", "x")).body, "true");
  EXPECT_EQ(r.key_of("fresh")->size(), 32u);
}

TEST(KeyRequests, BothFamiliesOpeningANewWorkspaceAtOnceShareOneKey) {
  for (int round = 0; round < 5; ++round) {
    Running r;
    const std::string ws = "ws" + std::to_string(round);
    std::string kept, orig;
    {
      std::jthread a([&] { kept = r.call("kept_put", put_args(ws, "c", "conversation")).body; });
      std::jthread b([&] { orig = r.put_original(ws, "d", "kb", "document").body; });
    }
    ASSERT_EQ(kept, "true");
    ASSERT_EQ(orig, R"({"kept":"kept","evicted":0})");
    EXPECT_EQ(r.secrets->writes(), 1);
    // Reopened under the stored key, both stores read back.
    r.restart();
    EXPECT_EQ(r.call("kept_get", R"({"workspaceId":")" + ws + R"(","id":"c"})").body, R"("conversation")");
    EXPECT_EQ(r.call("originals_get", R"({"workspaceId":")" + ws + R"(","documentId":"d"})").body, "document");
  }
}

TEST(Wipe, NothingThereSucceedsAndCreatesNothing) {
  Running r;
  r.secrets->put_raw(kTarget, "ws", std::string(32, 'k'));
  ASSERT_TRUE(velmorrith::desktop::kept::wipe_kept_and_originals(*r.state()));
  EXPECT_FALSE(fs::exists(r.data() / "kept-conversations"));
  EXPECT_FALSE(fs::exists(r.data() / "originals"));
  EXPECT_TRUE(r.key_of("ws"));
}

TEST(Wipe, RemovesStoresAndForgetsTheKeysOfValidIdsOnly) {
  Running r;
  ASSERT_EQ(r.call("kept_put", put_args("w1", "c", "x")).body, "true");
  ASSERT_EQ(r.call("kept_put", put_args("w2", "c", "x")).body, "true");
  ASSERT_EQ(r.put_original("w3", "d", "kb", "x").body, R"({"kept":"kept","evicted":0})");
  const std::string long_name(65, 'l');
  for (const std::string& n : {std::string("a.b"), long_name}) r.secrets->put_raw(kTarget, n, std::string(32, 'k'));
  std::ofstream(r.data() / "kept-conversations" / "a.b") << "x";
  fs::create_directories(r.data() / "originals" / long_name);
  std::ofstream(r.data() / "originals" / "plain-file") << "x";
  // A kept command has just opened w1's store.
  ASSERT_NE(r.call("kept_list", R"({"workspaceId":"w1"})").body, "[]");
  ASSERT_TRUE(velmorrith::desktop::kept::wipe_kept_and_originals(*r.state()));
  EXPECT_FALSE(fs::exists(r.data() / "kept-conversations"));
  EXPECT_EQ(std::distance(fs::directory_iterator(r.data() / "originals"), fs::directory_iterator()), 1);
  EXPECT_TRUE(fs::exists(r.data() / "originals" / "plain-file"));
  for (const char* ws : {"w1", "w2", "w3"}) EXPECT_FALSE(r.key_of(ws)) << ws;
  EXPECT_TRUE(r.key_of("a.b"));
  EXPECT_TRUE(r.key_of(long_name));
  {
    auto g = r.state()->kept_slot.lock();
    EXPECT_FALSE(**g);
  }
  EXPECT_EQ(r.call("kept_list", R"({"workspaceId":"w1"})").body, "[]");
  EXPECT_FALSE(fs::exists(r.data() / "kept-conversations"));
}

// What the wipe removes stays removed across a power cut: each store's parent folder is flushed
// after its removal, and a refused flush fails the wipe instead of answering success.
TEST(Wipe, TheRemovalsAreFlushedIntoTheirFolders) {
  Running r;
  velmorrith::support::FaultyFileSystem faulty;
  r.state()->fs = &faulty;
  ASSERT_EQ(r.call("kept_put", put_args("ws", "c", "x")).body, "true");
  ASSERT_EQ(r.put_original("ws", "d", "kb", "x").body, R"({"kept":"kept","evicted":0})");
  faulty.forget_calls();
  ASSERT_TRUE(velmorrith::desktop::kept::wipe_kept_and_originals(*r.state()));
  using Call = velmorrith::support::FaultyFileSystem::Call;
  EXPECT_EQ(faulty.calls(), (std::vector<Call>{{"sync_folder", r.data()}, {"sync_folder", r.data() / "originals"}}));

  ASSERT_EQ(r.call("kept_put", put_args("ws", "c", "x")).body, "true");
  faulty.fail_folder_syncs(EIO);
  auto refused = velmorrith::desktop::kept::wipe_kept_and_originals(*r.state());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "could not remove the kept conversations: Input/output error");
}

TEST(Wipe, ForgetsTheKeyringKeysOfTheWorkspacesItFinds) {
  auto bus = credentials::testing::SecretSession::start(true);
  ASSERT_TRUE(bus) << bus.error().message;
  Running r(true);
  auto keyring = credentials::secret_service_store();
  ASSERT_EQ(r.call("kept_put", put_args("w1", "c", "x")).body, "true");
  ASSERT_EQ(r.put_original("w2", "d", "kb", "x").body, R"({"kept":"kept","evicted":0})");
  ASSERT_TRUE(keyring->write(kTarget, "untouched", "l", std::string(32, 'k')));
  ASSERT_TRUE(keyring->write(kTarget, "a.b", "l", std::string(32, 'k')));
  std::ofstream(r.data() / "kept-conversations" / "a.b") << "x";
  for (const char* ws : {"w1", "w2"}) ASSERT_TRUE(keyring->read(kTarget, ws).value()) << ws;
  ASSERT_TRUE(velmorrith::desktop::kept::wipe_kept_and_originals(*r.state()));
  for (const char* ws : {"w1", "w2"}) EXPECT_FALSE(keyring->read(kTarget, ws).value()) << ws;
  EXPECT_TRUE(keyring->read(kTarget, "untouched").value());
  EXPECT_TRUE(keyring->read(kTarget, "a.b").value());
  // The next use makes a new key.
  ASSERT_EQ(r.call("kept_put", put_args("w1", "c", "x")).body, "true");
  EXPECT_EQ(keyring->read(kTarget, "w1").value()->size(), 32u);
}

}  // namespace
