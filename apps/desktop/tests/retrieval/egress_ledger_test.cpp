// The egress ledger end to end inside the program: the registry's events (those declared
// before the writer existed included) become rows in order through the "egress-ledger" thread,
// which is joined at stop; the ledger and account commands answer with their exact texts.
#include <dirent.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <limits>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "app/app_context.hpp"
#include "app/commands.hpp"
#include "retrieval/egress_ledger.hpp"
#include "app/setup.hpp"
#include "practice/private_sessions.hpp"
#include "retrieval/folder_commands.hpp"
#include "retrieval/folder_picks.hpp"
#include "retrieval/retrieval_state.hpp"
#include "support/json_quote.hpp"
#include "velmorrith/egress/registry.hpp"
#include "velmorrith/platform/audio_testing.hpp"
#include "velmorrith/platform/shell_testing.hpp"
#include "velmorrith/support/clock.hpp"

namespace shell = velmorrith::platform::shell;
namespace json = velmorrith::json;
namespace egress = velmorrith::egress;
namespace store = velmorrith::store;
using namespace velmorrith::desktop;
using namespace velmorrith::desktop::app;
using namespace std::chrono_literals;

namespace {

// Starts the whole program inside the test process, hidden, on a new temporary folder, so no case
// sees another's database. The audio host is scripted, and the dialogs are headless unless a case
// brings its own, so nothing here needs a sound device or a person at a picker.
struct Running {
  std::filesystem::path dir;
  std::unique_ptr<shell::TestShell> s;
  explicit Running(std::shared_ptr<velmorrith::platform::dialog::Dialogs> dialogs = nullptr) {
    // mkdtemp writes the chosen name over the X's, so the template has to be a writable array and
    // not a pointer to a literal.
    char tmpl[] = "/tmp/velmorrith-egress-XXXXXX";
    dir = ::mkdtemp(tmpl);
    shell::Builder b;
    b.invoke_handler(&invoke_handler);
    SetupOptions opts{dir / "data", true, {}};
    opts.capture.host = velmorrith::platform::audio::testing::ScriptedHost::make();
    opts.dialogs = dialogs ? std::move(dialogs) : velmorrith::platform::dialog::headless_dialogs();
    // The options are captured by value, because the closure is moved into the builder and must
    // not refer to this constructor's locals.
    b.setup([opts](shell::App& app) { return setup_app(app, opts); });
    auto ctx = std::make_shared<const app::AppContext>(build_app_context());
    s = std::make_unique<shell::TestShell>(std::move(b), shell_context(ctx));
  }
  ~Running() {
    // The program goes first, so its threads and open databases are finished with the folder
    // before it is deleted. A case may already have reset the shell itself; a second reset does
    // nothing.
    s.reset();
    std::filesystem::remove_all(dir);
  }
  shell::Reply call(const std::string& command, json::Object args) {
    // Each call speaks as the "main" window. Without a reply the failure is recorded and an error
    // reply stands in, so the caller's comparison fails in the ordinary way and no empty result is
    // dereferenced.
    auto a = s->call("main", command, json::Value(std::move(args)));
    EXPECT_TRUE(a) << command;
    return a ? a->reply : shell::Reply::error("no reply");
  }
  // The ledger's rows, polled until `count` are there (the writer is asynchronous).
  std::string ledger_when(std::size_t count) {
    std::string body;
    // At most 500 tries 10 ms apart, about five seconds of waiting. When the rows never come, the
    // last body is still returned, so the caller's comparison shows what was there. The limit of
    // 50 means `count` must not be above 50.
    for (int i = 0; i < 500; ++i) {
      body = call("list_egress_ledger", {{"limit", json::Value(50)}}).body;
      auto v = json::parse(body);
      if (v && v->if_array() && v->if_array()->size() >= count) break;
      std::this_thread::sleep_for(10ms);
    }
    return body;
  }
};

using velmorrith::desktop::testing_json::as_json;

int threads_named(std::string_view name) {
  int n = 0;
  // Linux lists each thread of the process as a folder here, with its name in `comm`. The kernel
  // keeps at most 15 characters of a name, so a longer one would never match; "egress-ledger" has
  // 13. A thread that ends between the listing and the read gives an empty name and is not
  // counted.
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream in(task.path() / "comm");
    std::string comm;
    std::getline(in, comm);
    if (comm == name) ++n;
  }
  return n;
}

// A spawned thread names itself once it runs, so a count taken right after the start may
// miss it; wait for it within a hang bound.
int threads_named_once_running(std::string_view name, int want) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  int n = threads_named(name);
  // Leaves as soon as the count is right. At the deadline it returns the last count instead of
  // failing, so the caller's assertion reports the number found.
  while (n != want && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    n = threads_named(name);
  }
  return n;
}

// Arguments for record_egress_event, with camelCase keys, while the listed rows use snake_case
// such as byte_count. The byte count is signed here, unlike the registry's own events, so a
// negative value can be sent through the command.
json::Object event_args(std::string direction, std::string category, std::int64_t bytes = 1) {
  return {{"destination", json::Value("model-host")}, {"direction", json::Value(std::move(direction))},
          {"byteCount", json::Value(bytes)}, {"purpose", json::Value("model-download")},
          {"category", json::Value(std::move(category))}};
}

// The ledger's rows without their time stamps, which the database sets.
std::string rows_without_times(const std::string& body) {
  auto v = json::parse(body);
  if (!v || !v->if_array()) return "not a list: " + body;
  std::string out;
  for (const auto& row : *v->if_array()) {
    const auto* o = row.if_object();
    if (o == nullptr) return "not an object: " + body;
    // The fields keep the order the reply gave them, so a change of column order shows up in the
    // comparison too. Each becomes key=value and a space, and each row ends in a bar: one row
    // reads destination="model-host" direction="inbound" and so on up to "|".
    for (const auto& [key, value] : *o) {
      if (key == "occurred_at") continue;
      out += key + "=" + json::dump(value) + " ";
    }
    out += "|";
  }
  return out;
}

TEST(EgressLedger, RegistryEventsBecomeRowsInOrderAndTheWriterIsJoinedAtStop) {
  // Events declared before any sink exists wait for it and come first, in order: here in the
  // test's own queue, as a program's own uses wait in its queue until its ledger starts. Uses
  // declared by tests before this one, outside any queue, are no part of it.
  // Every sink is removed by its owner when it ends: none is left from the tests before.
  ASSERT_EQ(egress::registry_lock()->sink, nullptr);
  // Declared with no queue held: no one's use, so no ledger's row.
  egress::record_use({"model-host", "stray", 9, egress::EgressCategory::model, egress::EgressDirection::inbound});
  // Declared outside the block below so that it outlives the program: it holds "first" and
  // "second" until the program's sink takes them, and catches "late" once the program is gone.
  egress::PendingUses uses;
  egress::record_use({"model-host", "first", 1, egress::EgressCategory::model, egress::EgressDirection::inbound});
  egress::record_use({"update-host", "second", 2, egress::EgressCategory::account, egress::EgressDirection::outbound});
  {
    Running r;
    ASSERT_EQ(threads_named_once_running("egress-ledger", 1), 1);
    egress::record_use({"account-host", "third", std::numeric_limits<std::uint64_t>::max(),
                        egress::EgressCategory::encrypted, egress::EgressDirection::outbound});
    const std::string body = r.ledger_when(3);
    // Newest first: the unsigned maximum is clamped to the largest signed value.
    EXPECT_EQ(rows_without_times(body),
              "destination=\"account-host\" direction=\"outbound\" byte_count=9223372036854775807 purpose=\"third\" "
              "category=\"encrypted\" |"
              "destination=\"update-host\" direction=\"outbound\" byte_count=2 purpose=\"second\" category=\"account\" |"
              "destination=\"model-host\" direction=\"inbound\" byte_count=1 purpose=\"first\" category=\"model\" |");
    EXPECT_NE(body.find(R"("occurred_at":")"), std::string::npos) << body;
    // The shell is stopped and dropped before the count, which is then read once with no waiting:
    // a writer that was merely told to end could still be listed here.
    r.s->stop();
    r.s.reset();
    EXPECT_EQ(threads_named("egress-ledger"), 0);  // joined, not left running
  }
  // The program is gone: a later declaration reaches nothing and harms nothing; it waits for
  // the next sink, as before any program, in the queue held before the program's. That queue
  // goes with the test, so a program started after it in this process records only its own uses.
  const egress::EgressEvent late{"model-host", "late", 1, egress::EgressCategory::model,
                                 egress::EgressDirection::inbound};
  egress::record_use(late);
  EXPECT_EQ(egress::registry_lock()->sink, nullptr);
  const auto waiting = uses.events();
  ASSERT_FALSE(waiting.empty());
  EXPECT_EQ(waiting.back(), late);
}

TEST(EgressLedger, WriterGoesOnWhileTheStoreLockIsPoisonedAndEndsWhenClosed) {
  char tmpl[] = "/tmp/velmorrith-egress-XXXXXX";
  std::filesystem::path dir = ::mkdtemp(tmpl);
  auto opened = store::Store::open(dir / "local-retrieval.sqlite3");
  ASSERT_TRUE(opened);
  // The state needs a way to get a model, but nothing in this case uses one, so the function given
  // simply reports an error.
  auto state = std::make_shared<retrieval::RetrievalState>(std::move(*opened), velmorrith::support::system_clock(),
                                                           [] { return std::unexpected(std::string("no model")); });
  try {
    // The guard is still held when the exception leaves the block, and its release during
    // unwinding is what marks the lock as poisoned. The empty handler is enough, because only that
    // mark matters afterwards.
    auto g = state->store.lock();
    throw std::runtime_error("a holder unwinds");
  } catch (const std::runtime_error&) {
  }
  ASSERT_TRUE(state->store.is_poisoned());
  // A poisoned lock comes back as an error value and not as an exception. The writer relies on
  // this: an exception leaving its thread function would end the whole process.
  EXPECT_EQ(retrieval::record_egress(*state, "model-host", "inbound", 1, "p", "model").error(),
            "local index lock poisoned");
  retrieval::EgressChannel channel;
  // All three events are queued before the writer's thread exists, and the channel is closed
  // without waiting for it. Closing must therefore let queued events drain first, and only then
  // make receive() report the end.
  for (int i = 0; i < 3; ++i) channel.send({"model-host", "p", 1, egress::EgressCategory::model, egress::EgressDirection::inbound});
  std::thread writer([&] { retrieval::egress_ledger_writer(channel, state); });
  channel.close();
  writer.join();  // every event consumed (each write failing), then the end of the channel
  EXPECT_FALSE(channel.receive().has_value());
  // The test's hold on the store is given up before the folder that contains its database is
  // removed.
  state.reset();
  std::filesystem::remove_all(dir);
}

TEST(EgressLedgerCommands, RecordRefusesBadCategoryAndDirectionWithoutWriting) {
  Running r;
  // Category names are case-sensitive: "Content" is refused with a text of its own, while
  // "content" is accepted further down.
  auto bad_category = r.call("record_egress_event", event_args("outbound", "Content"));
  EXPECT_EQ(bad_category.kind, shell::Reply::Kind::error);
  EXPECT_EQ(bad_category.body, as_json("unknown egress category: Content"));
  auto bad_direction = r.call("record_egress_event", event_args("sideways", "content"));
  EXPECT_EQ(bad_direction.kind, shell::Reply::Kind::error);
  // The bad direction is refused by the table's CHECK constraint, so the error carries the
  // database's wording. The test looks only for that word and does not fix the whole message.
  EXPECT_NE(bad_direction.body.find("CHECK"), std::string::npos) << bad_direction.body;
  EXPECT_EQ(r.call("list_egress_ledger", {{"limit", json::Value(50)}}).body, "[]");
  // Both ends of the signed range are stored as given.
  for (std::int64_t bytes : {std::numeric_limits<std::int64_t>::min(), std::numeric_limits<std::int64_t>::max()}) {
    EXPECT_EQ(r.call("record_egress_event", event_args("inbound", "content", bytes)).body, "null");
  }
  const std::string body = r.call("list_egress_ledger", {{"limit", json::Value(2)}}).body;
  EXPECT_NE(body.find("\"byte_count\":9223372036854775807"), std::string::npos) << body;
  EXPECT_NE(body.find("\"byte_count\":-9223372036854775808"), std::string::npos) << body;
  // Several keys are missing here, yet the error names only `direction`, the first one not found
  // after the destination that was given.
  auto missing = r.call("record_egress_event", {{"destination", json::Value("x")}});
  EXPECT_EQ(missing.body, as_json("invalid args `direction` for command `record_egress_event`: command "
                                  "record_egress_event missing required key direction"));
}

TEST(EgressLedgerCommands, ListServesAtMostTheFiftyNewest) {
  Running r;
  // The byte count doubles as a serial number, 0 to 54. Fifty rows newest first therefore run from
  // 54 down to 5, and the rows 0 to 4 are the ones left out.
  for (int i = 0; i < 55; ++i) {
    ASSERT_EQ(r.call("record_egress_event", event_args("outbound", "model", i)).body, "null");
  }
  EXPECT_EQ(r.call("list_egress_ledger", {{"limit", json::Value(0)}}).body, "[]");
  auto v = json::parse(r.call("list_egress_ledger", {{"limit", json::Value(500)}}).body);
  ASSERT_TRUE(v && v->if_array());
  ASSERT_EQ(v->if_array()->size(), 50u);
  EXPECT_EQ(json::dump(*v->if_array()->front().find("byte_count")), "54");
  EXPECT_EQ(json::dump(*v->if_array()->back().find("byte_count")), "5");
  // 2^32 does not fit in 32 bits, and its low 32 bits are all zero. Cut down silently it would
  // look like a limit of 0 and answer an empty list, so an error is required.
  auto over = r.call("list_egress_ledger", {{"limit", json::Value(std::int64_t{1} << 32)}});
  EXPECT_EQ(over.kind, shell::Reply::Kind::error);
}

TEST(EgressLedgerCommands, SummaryTotalsPerCategoryAndDirectionOverItsWindow) {
  Running r;
  for (auto [direction, category, bytes] :
       {std::tuple{"outbound", "account", 10}, {"outbound", "account", 5}, {"inbound", "model", 7}}) {
    ASSERT_EQ(r.call("record_egress_event", event_args(direction, category, bytes)).body, "null");
  }
  // Taken after the rows are written. The minute on either side in the first window leaves room
  // for the database's time stamps to differ a little from this clock.
  const std::int64_t now_ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  auto summary = [&](std::int64_t since, std::int64_t until) {
    return r.call("egress_summary", {{"sinceMs", json::Value(since)}, {"untilMs", json::Value(until)}});
  };
  // The two account rows fold into one entry, 10 + 5 = 15 bytes over 2 events, and the single
  // model row stays on its own.
  EXPECT_EQ(summary(now_ms - 60000, now_ms + 60000).body,
            R"([{"category":"account","direction":"outbound","byteCount":15,"events":2},)"
            R"({"category":"model","direction":"inbound","byteCount":7,"events":1}])");
  EXPECT_EQ(summary(1500, 2001).body, "[]");              // no rows in 1970: no zero rows either
  EXPECT_EQ(summary(now_ms + 60000, now_ms - 60000).body, "[]");  // from after to
  // The far ends of the range answer (an error beyond the dates the store holds), never wrap.
  constexpr auto lo = std::numeric_limits<std::int64_t>::min();
  constexpr auto hi = std::numeric_limits<std::int64_t>::max();
  // The pairs are chosen so that plain arithmetic on the bounds would overflow: even the largest
  // value minus -1 is one more than the type can hold. Either an error or an empty list is
  // accepted, but never totals.
  for (auto [since, until] : {std::pair{lo, hi}, {std::int64_t{-1}, hi}, {lo, now_ms}, {hi, hi}}) {
    auto reply = summary(since, until);
    EXPECT_TRUE(reply.kind == shell::Reply::Kind::error || reply.body == "[]") << since << " " << until << " " << reply.body;
  }
}

TEST(AccountCommand, UserIdsAndConsentsOfTheirOwnAccount) {
  struct Case {
    std::string id;
    bool ok;
  };
  // An id is 1 to 64 characters long: 64 pass, 65 and the empty one do not. Letters, digits,
  // hyphen and underscore are accepted; the dot and the accented letter are refused.
  for (const Case& c : {Case{std::string(64, 'a'), true}, Case{std::string(65, 'a'), false}, Case{"a.b", false},
                        Case{"", false}, Case{"A-z_09", true}, Case{"é", false}}) {
    EXPECT_EQ(retrieval::is_user_id(c.id), c.ok) << c.id;
  }
  Running r;
  EXPECT_EQ(r.call("retrieval_set_account", {{"userId", json::Value("a.b")}}).body, as_json("not a user id"));
  EXPECT_EQ(r.call("retrieval_set_account", {{"userId", json::Value(std::string(65, 'u'))}}).body,
            as_json("not a user id"));
  auto state = r.s->app().state<retrieval::RetrievalState>();
  auto consents = [&] {
    auto g = state->store.lock();
    // 99 stands for a failed read. It differs from the 0 and 1 expected below, so an error cannot
    // pass for "no consents".
    auto m = (*g)->cloud_read_consents();
    return m ? m->size() : 99u;
  };
  ASSERT_EQ(r.call("retrieval_set_account", {{"userId", json::Value("u1")}}).body, "null");
  {
    // The guard lives only in this block. Held across the next command, it would block any command
    // that needs the same store.
    auto g = state->store.lock();
    ASSERT_TRUE((*g)->upsert_source("s1", "/f", "local_only"));
    ASSERT_TRUE((*g)->set_cloud_read_consent("s1", "consent-1"));
  }
  EXPECT_EQ(consents(), 1u);
  // Changing the account hides a consent but does not delete it: the count goes 1, 0 for u2, 0
  // with no account, and 1 again when u1 returns.
  ASSERT_EQ(r.call("retrieval_set_account", {{"userId", json::Value("u2")}}).body, "null");
  EXPECT_EQ(consents(), 0u);  // another account's consent does not count
  ASSERT_EQ(r.call("retrieval_set_account", {{"userId", json::Value(nullptr)}}).body, "null");
  EXPECT_EQ(consents(), 0u);
  ASSERT_EQ(r.call("retrieval_set_account", {{"userId", json::Value("u1")}}).body, "null");
  EXPECT_EQ(consents(), 1u);  // still the first account's
}

// Returns -1 when the query fails, which no real count can equal. The source is placed in the SQL
// text as it is, so it must not contain a quote; the callers here pass only plain letters.
std::int64_t attempts_of(practice::PrivateSessions& sessions, std::string_view source) {
  auto g = sessions.lock();
  auto st = (*g)->prepare(std::string("SELECT COUNT(*) FROM practice_attempts WHERE source_id = '") + std::string(source) + "'");
  if (!st || !st->step().value_or(false)) return -1;
  return st->int64(0).value_or(-1);
}

TEST(FolderGrantCommands, RevokeStopsTheWatcherDropsTheFolderAndItsPracticeAttempts) {
  Running r;
  auto state = r.s->app().state<retrieval::RetrievalState>();
  auto sessions = r.s->app().state<practice::PrivateSessions>();
  const std::string id(64, 'a');
  {
    auto g = state->store.lock();
    ASSERT_TRUE((*g)->upsert_source(id, "/kept", "local_only"));
    ASSERT_TRUE((*g)->set_root_path(id, "/kept"));
    ASSERT_EQ((*g)->local_source_summaries().value().size(), 1u);
    // A synced source stands beside the kept one. The list of local sources is expected to be
    // empty after the revocation although this row remains, so that list covers kept folders only.
    ASSERT_TRUE((*g)->upsert_source("synced-base", "Base", "full"));
  }
  {
    auto g = sessions->lock();
    // One attempt belongs to the folder and one to another source, so a deletion that ignored
    // source_id would show up as a lost "other" row.
    ASSERT_TRUE((*g)->execute_batch(
        "INSERT INTO practice_attempts (question_id, question, origin, source_id, no_answer, practised_at_ms)"
        " VALUES ('q1', 'Q?', 'heading', '" + id + "', 1, 1), ('q2', 'Q?', 'heading', 'other', 1, 1)"));
  }
  retrieval::WatcherEntry entry;
  // The registry gets a copy while the test keeps the original. Copies share one stop state, which
  // is how the test can see the request after revoke has dropped the registry's entry. The lock
  // taken here is released at the end of the statement, before revoke needs it.
  state->watcher_registry.entries.lock().value()->emplace(id, entry);
  auto revoke = [&](const std::string& source) {
    return r.call("folder_grant_revoke", {{"sourceId", json::Value(source)}});
  };
  EXPECT_EQ(revoke(id).body, "null");
  EXPECT_TRUE(entry.stop.stop_requested());
  EXPECT_FALSE(state->watcher_registry.entries.lock().value()->contains(id));
  {
    auto g = state->store.lock();
    auto live = (*g)->local_source_summaries();
    ASSERT_TRUE(live);
    EXPECT_TRUE(live->empty());
  }
  EXPECT_EQ(attempts_of(*sessions, id), 0);
  EXPECT_EQ(attempts_of(*sessions, "other"), 1);
  EXPECT_EQ(revoke(id).body, "null");  // again: still a kept folder's row
  // A synced source and an unknown one get the same text, so the reply does not tell them apart.
  for (const std::string& refused : {std::string("synced-base"), std::string("unknown")}) {
    auto reply = revoke(refused);
    EXPECT_EQ(reply.kind, shell::Reply::Kind::error);
    EXPECT_EQ(reply.body, as_json("Only a folder kept on this computer can be revoked.")) << refused;
  }
}

TEST(FolderGrantCommands, CloudReadConsentNeedsAValidIdALiveKeptFolderAndAnAccount) {
  Running r;
  auto state = r.s->app().state<retrieval::RetrievalState>();
  {
    auto g = state->store.lock();
    ASSERT_TRUE((*g)->upsert_source("kept", "/kept", "local_only"));
    ASSERT_TRUE((*g)->upsert_source("synced-base", "Base", "full"));
  }
  auto consent = [&](const std::string& source, json::Value id) {
    return r.call("folder_grant_set_cloud_read", {{"sourceId", json::Value(source)}, {"consentId", std::move(id)}});
  };
  const std::string refused = as_json("Only a folder kept on this computer can allow cloud AI.");
  // The same call, for the same folder, is tried before an account is set and again afterwards
  // with a valid id. Only the account can explain this refusal, though its text speaks of the
  // folder.
  EXPECT_EQ(consent("kept", json::Value("c1")).body, refused);  // no account yet
  ASSERT_EQ(r.call("retrieval_set_account", {{"userId", json::Value("u1")}}).body, "null");
  // Empty, too long by one, and a character outside the set: the same limits that user ids have.
  // The 64-character id below is the longest accepted.
  for (const std::string& bad : {std::string(), std::string(65, 'c'), std::string("c.1")}) {
    EXPECT_EQ(consent("kept", json::Value(bad)).body, as_json("not a consent id")) << bad;
  }
  EXPECT_EQ(consent("kept", json::Value(std::string(64, 'c'))).body, "null");
  EXPECT_EQ(consent("synced-base", json::Value("c1")).body, refused);
  EXPECT_EQ(consent("unknown", json::Value("c1")).body, refused);
  {
    auto g = state->store.lock();
    // Read after the two refused calls, so it also shows that they left the stored consent of
    // "kept" unchanged.
    EXPECT_EQ((*g)->cloud_read_consents().value().at("kept"), std::string(64, 'c'));
  }
  // A null consent id withdraws the consent instead of being refused as invalid.
  EXPECT_EQ(consent("kept", json::Value(nullptr)).body, "null");
  {
    auto g = state->store.lock();
    EXPECT_FALSE((*g)->cloud_read_consents().value().contains("kept"));
  }
}

TEST(FolderPick, ChosenFoldersAreRememberedAndOnlyThoseResolve) {
  // The test keeps its own pointer to the dialogs it hands to the program, so it can queue the
  // picker's answers and count how often it was opened.
  auto chooser = std::make_shared<velmorrith::platform::dialog::RecordingDialogs>();
  Running r(chooser);
  const auto root = r.dir / "Notes";
  std::filesystem::create_directories(root / "sub");
  std::ofstream(root / "a.md") << "x";
  std::filesystem::create_directory_symlink(root, r.dir / "link");
  using Choice = velmorrith::platform::dialog::Choice;
  const std::string canonical = std::filesystem::canonical(root).string();
  struct Case {
    Choice choice;
    std::string reply;  // the reply's JSON text
  };
  // An empty optional is a cancelled pick and an unexpected is a picker that failed; the first
  // answers null, the second passes on its text. The link as a file URL and the plain path with a
  // trailing slash both answer the same canonical folder.
  const Case cases[] = {
      {std::optional<std::string>(), "null"},  // cancelled
      {std::optional<std::string>("file://" + (r.dir / "link").string()), as_json(canonical)},
      {std::optional<std::string>(root.string() + "/"), as_json(canonical)},  // the same pick once more
      {std::optional<std::string>("https://example.invalid/Notes"), as_json("URL is not a valid path")},
      {std::optional<std::string>((root / "a.md").string()), as_json("that is not a folder")},
      {std::optional<std::string>((r.dir / "gone").string()),
       as_json("could not resolve folder path: No such file or directory")},
      {std::unexpected(std::string("no folder picker is available")), as_json("no folder picker is available")},
  };
  for (const auto& c : cases) {
    // One answer is queued for each call, so the seven cases must open the picker exactly seven
    // times, as checked after the loop.
    chooser->push_folder(c.choice);
    EXPECT_EQ(r.call("folder_pick", {}).body, c.reply);
  }
  EXPECT_EQ(chooser->folder_calls(), 7);
  auto picks = r.s->app().state<retrieval::FolderPicks>();
  // Paths are made canonical before they are compared, so the link with a trailing slash finds the
  // folder that was picked. The match is exact: `sub` lies inside a picked folder and is still
  // refused. A path that does not exist fails while being resolved, and so gets that error and not
  // the advice to use the picker.
  EXPECT_EQ(picks->resolve_picked(r.dir / "link/").value(), std::filesystem::canonical(root));
  EXPECT_EQ(picks->resolve_picked(root / "sub").error(), "choose the folder with the folder picker first");
  EXPECT_EQ(picks->resolve_picked(r.dir / "gone").error(), "could not resolve folder path: No such file or directory");
  // Another run knows none of this run's picks.
  retrieval::FolderPicks fresh;
  EXPECT_EQ(fresh.resolve_picked(root).error(), "choose the folder with the folder picker first");
}

}  // namespace
