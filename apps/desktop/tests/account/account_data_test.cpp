// The account-data commands on the program's real stores (SQLite files, the kept and originals
// folders, the cached bundles folder, an in-memory credential store): what each keeps and what
// it removes, and a failing step that ends the command before any later step runs.
#include <gtest/gtest.h>

#include "account/account_data.hpp"
#include "practice/private_sessions.hpp"
#include "support/originals_fixture.hpp"
#include "velmorrith/kept-conversations/originals_cache.hpp"
#include "velmorrith/local_retrieval_testing/full_disk_vfs.hpp"
#include "velmorrith/support_testing/namespace_root.hpp"

#include <sys/mount.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <optional>

namespace {

using namespace originals_test;
using credentials::KeySourceError;

struct Account : Running {
  Account() { fill(); }

  void fill() {
    // History: one session, and attempts drawn from a synced base, a local folder, a session
    // file and from no source at all.
    velmorrith::desktop::practice::NewPrivateSession ns;
    ns.ended_at_ms = 1'700'000'000'000;
    ns.items.push_back({"answered", "what is a crane?", std::nullopt});
    ns.questions = ns.answered = 1;
    ASSERT_TRUE(practice::save(*s->app().state<velmorrith::desktop::practice::PrivateSessions>(), ns));
    for (const char* source : {"kb-1", "local-1", "session-file:1", "kb-2"}) attempt(source);
    attempt(std::nullopt);
    {
      auto store = s->app().state<velmorrith::desktop::retrieval::RetrievalState>()->store.lock();
      ASSERT_TRUE(store);
      ASSERT_TRUE((*store)->upsert_source("kb-1", "Base one", "full"));
      ASSERT_TRUE((*store)->upsert_source("kb-2", "Base two", "full"));
      ASSERT_TRUE((*store)->upsert_source("local-1", "/home/me/notes", "local_only"));
      ASSERT_TRUE((*store)->record_egress("api.example", "outbound", 120, "transcription", "content"));
      ASSERT_TRUE((*store)->record_egress("api.example", "inbound", 80, "transcription", "content"));
    }
    // Kept items and a cached original, and the synced bases' cached bundles.
    ASSERT_EQ(call("kept_put", R"({"workspaceId":"ws","id":"c1","turns":2,"conversation":"hello"})").body, "true");
    ASSERT_EQ(put_original("ws", "d1", "kb-1", std::string(1000, 'p')).kind, shell::Reply::Kind::json);
    fs::create_directories(data() / "index-bundles" / "kb-1");
    std::ofstream(data() / "index-bundles" / "kb-1" / "part-0") << std::string(300, 'b');
    // What the windows' web engine keeps: site data and its cache.
    fs::create_directories(data() / "webkit" / "storage");
    std::ofstream(data() / "webkit" / "hsts-storage.sqlite") << "hsts";
    fs::create_directories(data() / "cache" / "webkit" / "WebKitCache");
    ASSERT_EQ(call("session_token_store", R"({"token":"refresh-1"})").body, "null");
  }

  void attempt(std::optional<std::string> source) {
    auto g = s->app().state<velmorrith::desktop::practice::PrivateSessions>()->lock();
    ASSERT_TRUE(g);
    auto st = (*g)->prepare(
        "INSERT INTO practice_attempts (question_id, question, origin, source_id, coverage, no_answer, practised_at_ms) "
        "VALUES ('q', 'q', 'heading', ?1, 0.5, 0, 1)");
    ASSERT_TRUE(st);
    ASSERT_TRUE(st->bind_all(source));
    ASSERT_TRUE(st->run());
  }

  // What is left, in one look.
  // Reads through a lock that may have been poisoned on purpose.
  std::vector<std::string> column(std::string_view sql) {
    auto g = s->app().state<velmorrith::desktop::practice::PrivateSessions>()->lock();
    std::vector<std::string> out;
    if (!g) {
      ADD_FAILURE() << g.error();
      return out;
    }
    auto st = (*g)->prepare(sql);
    if (!st) {
      ADD_FAILURE() << st.error().message();
      return out;
    }
    for (auto row = st->step(); row && *row; row = st->step()) out.push_back(st->text(0).value_or("?"));
    return out;
  }
  std::int64_t count(std::string_view sql) {
    auto c = column(sql);
    return c.size() == 1 ? std::stoll(c[0]) : -1;
  }
  std::vector<std::string> attempt_sources() {
    return column("SELECT coalesce(source_id, '-') FROM practice_attempts ORDER BY 1");
  }
  std::vector<std::string> sources() {
    auto retrieval = s->app().state<velmorrith::desktop::retrieval::RetrievalState>();
    auto store = retrieval->store.lock_ignoring_poison();
    std::vector<std::string> out;
    auto summaries = store->source_summaries();
    EXPECT_TRUE(summaries);
    for (const auto& summary : summaries.value_or(std::vector<velmorrith::store::SourceSummary>{})) out.push_back(summary.id);
    std::sort(out.begin(), out.end());
    return out;
  }
  std::size_t ledger_rows() {
    auto retrieval = s->app().state<velmorrith::desktop::retrieval::RetrievalState>();
    auto store = retrieval->store.lock_ignoring_poison();
    auto rows = store->egress_ledger(50);
    EXPECT_TRUE(rows);
    return rows ? rows->size() : 0;
  }
  // kept_get answers "" for an item that is not kept.
  bool kept_item() {
    auto r = call("kept_get", R"({"workspaceId":"ws","id":"c1"})");
    EXPECT_EQ(r.kind, shell::Reply::Kind::json) << r.body;
    return r.body != R"("")";
  }
  bool bundles() { return fs::exists(data() / "index-bundles"); }
  bool website_data() { return fs::exists(data() / "webkit") || fs::exists(data() / "cache" / "webkit"); }
  bool signed_in() { return secrets->raw("Velmorrith Session", "refresh-token").has_value(); }
};

TEST(AccountDataBytes, FreshInstallationCountsNothingThenBundlesAndOriginals) {
  Running fresh;
  EXPECT_EQ(fresh.call("desktop_account_data_bytes", "{}").body, "0");
  Account a;
  auto bytes = json::parse(a.call("desktop_account_data_bytes", "{}").body);
  ASSERT_TRUE(bytes);
  const std::uint64_t originals = *velmorrith::kept_conversations::dir_size(a.state()->originals_dir);
  EXPECT_GT(originals, 0u);
  EXPECT_EQ(json::dump(*bytes), std::to_string(300 + originals));
}

TEST(RemoveAccountData, OnlyTheAccountsDataWithoutThisComputer) {
  Account a;
  EXPECT_EQ(a.call("desktop_remove_account_data", R"({"alsoThisComputer":false})").body, "null");
  EXPECT_FALSE(a.kept_item());
  EXPECT_EQ(a.call("desktop_account_data_bytes", "{}").body, "0");
  EXPECT_FALSE(a.bundles());
  // The synced bases and their attempts are gone; the rest of the history stays.
  EXPECT_EQ(a.sources(), std::vector<std::string>{"local-1"});
  EXPECT_EQ(a.attempt_sources(), (std::vector<std::string>{"-", "local-1", "session-file:1"}));
  EXPECT_EQ(a.count("SELECT CAST(count(*) AS TEXT) FROM private_sessions"), 1);
  EXPECT_EQ(a.ledger_rows(), 2u);
  EXPECT_TRUE(a.signed_in());
}

TEST(RemoveAccountData, AlsoThisComputerKeepsOnlyTheLedgerAndTheSignIn) {
  Account a;
  EXPECT_EQ(a.call("desktop_remove_account_data", R"({"alsoThisComputer":true})").body, "null");
  EXPECT_FALSE(a.kept_item());
  EXPECT_FALSE(a.bundles());
  EXPECT_TRUE(a.sources().empty());
  EXPECT_TRUE(a.attempt_sources().empty());
  EXPECT_EQ(a.count("SELECT CAST(count(*) AS TEXT) FROM private_sessions"), 0);
  EXPECT_EQ(a.ledger_rows(), 2u);
  EXPECT_TRUE(a.signed_in());
  EXPECT_TRUE(is_error(a.call("desktop_remove_account_data", "{}"),
                       "invalid args `alsoThisComputer` for command `desktop_remove_account_data`: command "
                       "desktop_remove_account_data missing required key alsoThisComputer"));
}

TEST(WipeLocalData, EmptiesEveryStoreAndTheCachedBundles) {
  Account a;
  EXPECT_EQ(a.call("desktop_wipe_local_data", "{}").body, "null");
  EXPECT_FALSE(a.signed_in());
  EXPECT_EQ(a.count("SELECT CAST(count(*) AS TEXT) FROM private_sessions"), 0);
  EXPECT_TRUE(a.attempt_sources().empty());
  EXPECT_TRUE(a.sources().empty());
  EXPECT_EQ(a.ledger_rows(), 0u);
  EXPECT_FALSE(a.kept_item());
  EXPECT_FALSE(a.bundles());
  EXPECT_FALSE(a.website_data());
  EXPECT_EQ(a.call("desktop_account_data_bytes", "{}").body, "0");
  // Wiping what is already empty is no failure.
  EXPECT_EQ(a.call("desktop_wipe_local_data", "{}").body, "null");
}

TEST(WipeLocalData, SignInThatCannotBeRemovedTouchesNothing) {
  Account a;
  KeySourceError locked = KeySourceError::denied("the keyring was not unlocked");
  locked.detail = locked.message;
  a.secrets->fail_removes(locked);
  EXPECT_TRUE(is_error(a.call("desktop_wipe_local_data", "{}"),
                       "could not remove the saved sign-in: secret store delete failed: the keyring was not unlocked"));
  EXPECT_TRUE(a.signed_in());
  EXPECT_EQ(a.count("SELECT CAST(count(*) AS TEXT) FROM private_sessions"), 1);
  EXPECT_EQ(a.attempt_sources().size(), 5u);
  EXPECT_EQ(a.sources().size(), 3u);
  EXPECT_EQ(a.ledger_rows(), 2u);
  EXPECT_TRUE(a.kept_item());
  EXPECT_TRUE(a.bundles());
}

// A holder that unwinds poisons the lock, as a panicking command would.
template <class Mutex>
void poison(Mutex& m) {
  try {
    auto g = m.lock();
    throw std::runtime_error("unwinding");
  } catch (const std::runtime_error&) {
  }
}

TEST(FailingSteps, APoisonedLockEndsTheCommandBeforeLaterSteps) {
  {
    // Removing with this computer: the kept items go first, then the history's lock fails;
    // the index and the cached bundles are not reached.
    Account a;
    poison(*a.s->app().state<velmorrith::desktop::practice::PrivateSessions>());
    EXPECT_TRUE(is_error(a.call("desktop_remove_account_data", R"({"alsoThisComputer":true})"),
                         "private sessions lock poisoned"));
    EXPECT_FALSE(a.kept_item());
    EXPECT_EQ(a.sources().size(), 3u);
    EXPECT_EQ(a.ledger_rows(), 2u);
    EXPECT_TRUE(a.bundles());
  }
  {
    // Without it: the synced bases are forgotten, the attempts' delete fails, the bundles stay.
    Account a;
    poison(*a.s->app().state<velmorrith::desktop::practice::PrivateSessions>());
    EXPECT_TRUE(is_error(a.call("desktop_remove_account_data", R"({"alsoThisComputer":false})"),
                         "private sessions lock poisoned"));
    EXPECT_EQ(a.sources(), std::vector<std::string>{"local-1"});
    EXPECT_TRUE(a.bundles());
  }
  {
    // The wipe with a poisoned index lock: sign-in and history are gone, kept items stay.
    Account a;
    auto retrieval = a.s->app().state<velmorrith::desktop::retrieval::RetrievalState>();
    poison(retrieval->store);
    EXPECT_TRUE(is_error(a.call("desktop_wipe_local_data", "{}"), "local index lock poisoned"));
    EXPECT_FALSE(a.signed_in());
    EXPECT_EQ(a.count("SELECT CAST(count(*) AS TEXT) FROM private_sessions"), 0);
    EXPECT_TRUE(a.kept_item());
    EXPECT_TRUE(a.bundles());
  }
}

TEST(FailingSteps, AHistoryHeldByAnotherReaderStopsTheWipe) {
  Account a;
  {
    // Another connection in the middle of a read keeps the history's file from being
    // rewritten: the wipe's database step fails with the engine's text once it gives up waiting.
    auto other = velmorrith::store::Connection::open(a.data() / velmorrith::desktop::practice::kPrivateSessionsFileName);
    ASSERT_TRUE(other);
    auto st = other->prepare("SELECT question_id FROM practice_attempts");
    ASSERT_TRUE(st);
    ASSERT_TRUE(*st->step());  // holds the read lock while the statement is open
    auto reply = a.call("desktop_wipe_local_data", "{}");
    EXPECT_EQ(reply.kind, shell::Reply::Kind::error);
    EXPECT_EQ(reply.body, json_text("database is locked"));
  }
  EXPECT_FALSE(a.signed_in());  // the step before it ran
  // The steps after it did not.
  EXPECT_EQ(a.sources().size(), 3u);
  EXPECT_EQ(a.ledger_rows(), 2u);
  EXPECT_TRUE(a.kept_item());
  EXPECT_TRUE(a.bundles());
}

// Mounts that make one step fail for real. Each is undone at the end of its scope.
struct Mounted {
  fs::path at;
  ~Mounted() {
    if (!at.empty()) ::umount2(at.c_str(), MNT_DETACH);
  }
};

// The disk the stores fill: a tmpfs of their own (needs mount rights), or the data directory as
// it is under a SQLite VFS that acts as a full disk.
enum class FullDisk { Faked, Tmpfs };

class FullDiskWipe : public ::testing::TestWithParam<FullDisk> {};

TEST_P(FullDiskWipe, AFullDiskStopsTheWipeAtTheHistory) {
  if (GetParam() == FullDisk::Tmpfs) {
    if (auto run = velmorrith::testing::run_as_namespace_root(); run.ran) {
      if (!run.skipped.empty()) GTEST_SKIP() << run.skipped;
      return;
    }
  }
  Account a;
  // Move the data directory onto a small file system of its own, then fill it.
  a.s.reset();
  std::optional<velmorrith::local_retrieval_testing::FullDiskVfs> vfs;
  Mounted small;
  if (GetParam() == FullDisk::Tmpfs) {
    const fs::path kept = a.dir / "data-before";
    fs::rename(a.data(), kept);
    fs::create_directories(a.data());
    if (::mount("tmpfs", a.data().c_str(), "tmpfs", 0, "size=64m") != 0) {
      GTEST_SKIP() << "cannot mount a small tmpfs here: " << std::strerror(errno);
    }
    small.at = a.data();
    fs::copy(kept, a.data(), fs::copy_options::recursive);
    a.start();
    {
      std::ofstream filler(a.data() / "filler", std::ios::binary);
      const std::string block(1 << 16, 'f');
      while (filler.write(block.data(), block.size())) {
      }
    }
    {
      std::ofstream tail(a.data() / "filler-tail", std::ios::binary);
      while (tail.put('f')) tail.flush();
    }
  } else {
    vfs.emplace();
    a.start();
    vfs->fill();
  }
  auto reply = a.call("desktop_wipe_local_data", "{}");
  EXPECT_EQ(reply.kind, shell::Reply::Kind::error);
  EXPECT_EQ(reply.body, json_text("database or disk is full"));
  EXPECT_FALSE(a.signed_in());  // the step before it ran
  // The index, the kept items and the cached bundles were not reached.
  EXPECT_EQ(a.sources().size(), 3u);
  EXPECT_EQ(a.ledger_rows(), 2u);
  EXPECT_TRUE(a.kept_item());
  EXPECT_TRUE(a.bundles());
  a.s.reset();
}

INSTANTIATE_TEST_SUITE_P(Disks, FullDiskWipe, ::testing::Values(FullDisk::Faked, FullDisk::Tmpfs),
                         [](const auto& info) { return info.param == FullDisk::Faked ? "Faked" : "Tmpfs"; });

TEST(FailingSteps, CachedBundlesThatCannotBeRemovedEndTheWipeWithTheirText) {
  if (auto run = velmorrith::testing::run_as_namespace_root(); run.ran) {
    if (!run.skipped.empty()) GTEST_SKIP() << run.skipped;
    return;
  }
  Account a;
  // The bundles folder on a read-only view of itself: everything before it is wiped.
  const fs::path bundles = a.data() / "index-bundles";
  Mounted ro;
  if (::mount(bundles.c_str(), bundles.c_str(), nullptr, MS_BIND, nullptr) != 0) {
    GTEST_SKIP() << "cannot bind-mount here: " << std::strerror(errno);
  }
  ro.at = bundles;
  ASSERT_EQ(::mount(nullptr, bundles.c_str(), nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY, nullptr), 0)
      << std::strerror(errno);
  EXPECT_TRUE(is_error(a.call("desktop_wipe_local_data", "{}"),
                       "could not remove the cached bundles: Read-only file system"));
  EXPECT_FALSE(a.signed_in());
  EXPECT_EQ(a.count("SELECT CAST(count(*) AS TEXT) FROM private_sessions"), 0);
  EXPECT_TRUE(a.sources().empty());
  EXPECT_FALSE(a.kept_item());
  EXPECT_TRUE(fs::exists(bundles / "kb-1" / "part-0"));
  // The same last step of removing the account's data.
  EXPECT_TRUE(is_error(a.call("desktop_remove_account_data", R"({"alsoThisComputer":false})"),
                       "could not remove the cached bundles: Read-only file system"));
}

}  // namespace
