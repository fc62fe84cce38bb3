// The folder watcher loop on a scripted change source and a manual clock, its start and
// registry, and the launch catch-up: real store file, real walk, a deterministic embedder, a
// recording shell.
#include <stdlib.h>

#include <atomic>
#include <cmath>
#include <deque>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/toasts.hpp"
#include "models/models.hpp"
#include "retrieval/folder_grants.hpp"
#include "retrieval/folder_watcher.hpp"
#include "retrieval/folder_watchers.hpp"
#include "retrieval/retrieval.hpp"
#include "retrieval/retrieval_state.hpp"
#include "support/retrieval_state.hpp"
#include "velmorrith/doc-extract/extract.hpp"
#include "velmorrith/local-retrieval/embedding.hpp"
#include "velmorrith/local-retrieval/inference.hpp"
#include "velmorrith/local-retrieval/search.hpp"
#include "velmorrith/platform/shell_testing.hpp"
#include "velmorrith/support/diag.hpp"
#include "velmorrith/support/json.hpp"

#include <fmt/format.h>

namespace shell = velmorrith::platform::shell;
namespace store = velmorrith::store;
namespace support = velmorrith::support;
namespace indexer = velmorrith::indexer;
namespace embedding = velmorrith::embedding;
namespace inference = velmorrith::inference;
namespace folder_index = velmorrith::folder_index;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace velmorrith::desktop;
using namespace velmorrith::desktop::retrieval;
using retrieval::ChangeSource;
using retrieval::WatcherContext;
namespace doc_extract = velmorrith::doc_extract;

namespace {

const std::string kText = "The quarterly report explains how the team shipped the new search feature.";

using Step = std::optional<folder_index::FolderChange>;  // none: a timeout

// Hands out the steps in order, then reports the source as ended.
struct Script {
  std::shared_ptr<std::deque<Step>> steps = std::make_shared<std::deque<Step>>();
  ChangeSource source() {
    return [steps = steps](std::chrono::nanoseconds) -> std::expected<folder_index::FolderChange, support::RecvTimeoutError> {
      if (steps->empty()) return std::unexpected(support::RecvTimeoutError::Disconnected);
      Step s = std::move(steps->front());
      steps->pop_front();
      if (!s) return std::unexpected(support::RecvTimeoutError::Timeout);
      return std::move(*s);
    };
  }
};

struct Harness {
  fs::path dir;
  fs::path root;
  std::shared_ptr<support::ManualClock> clock = std::make_shared<support::ManualClock>();
  std::shared_ptr<bool> embedder_fails = std::make_shared<bool>(false);
  std::shared_ptr<retrieval::RetrievalState> state;
  std::unique_ptr<shell::TestShell> shell;
  bool low_battery = false;
  std::vector<std::string> lines;

  Harness() {
    char tmpl[] = "/tmp/velmorrith-watcher-XXXXXX";
    dir = ::mkdtemp(tmpl);
    root = fs::canonical(dir) / "folder";
    fs::create_directories(root);
    std::shared_ptr<embedding::Embedder> model = velmorrith::desktop::testing_retrieval::sine_embedder(dir);
    auto opened = velmorrith::desktop::testing_retrieval::open_with_folder(dir, root);
    state = std::make_shared<retrieval::RetrievalState>(
        std::move(*opened), clock,
        [model, fails = embedder_fails]() -> std::expected<retrieval::EmbedderHandle, std::string> {
          if (*fails) return std::unexpected(std::string("no model file"));
          return model;
        });
    // The program's document helper, as its start-up sets it.
    state->extraction.helper_path = VELMORRITH_EXTRACT_HELPER_TEST;
    shell = std::make_unique<shell::TestShell>(shell::Builder{}, shell::Context{});
    shell->app().manage(state);
  }
  ~Harness() {
    shell.reset();
    state.reset();
    // The notices a pass sent ("A folder is ready to search") end with the test.
    base::join_toasts();
    fs::remove_all(dir);
  }
  void write(const std::string& rel, const std::string& content) {
    fs::create_directories((root / rel).parent_path());
    std::ofstream(root / rel) << content;
  }
  WatcherContext context(WatcherEntry& entry) {
    return WatcherContext{shell->handle(), "s1", root, entry.stop, entry.status,
                          [this] { return low_battery; },
                          [this](std::string_view tag, const std::string& m) { lines.push_back(support::diag_line(tag, m)); }};
  }
  std::vector<std::string> events(const std::string& name) {
    std::vector<std::string> out;
    for (const auto& e : shell->events()) {
      if (e.name == name) out.push_back(e.payload);
    }
    return out;
  }
  std::int64_t live_chunks(const std::string& rel) {
    auto guard = state->store.lock();
    auto st = (*guard)->connection().prepare(
        "SELECT COUNT(*) FROM chunks WHERE source_id = 's1' AND relative_path = ?1 AND version_removed IS NULL");
    EXPECT_TRUE(st->bind_all(rel).has_value());
    EXPECT_TRUE(st->step().has_value());
    return st->int64(0).value_or(-1);
  }
  void with_store(const std::function<void(store::Store&)>& fn) {
    auto guard = state->store.lock();
    fn(**guard);
  }
};

folder_index::FolderChange change(std::vector<fs::path> paths, bool rescan = false) {
  return folder_index::FolderChange{std::move(paths), rescan};
}

std::uint64_t json_number(const std::string& payload, const std::string& key) {
  const auto at = payload.find("\"" + key + "\":");
  return std::stoull(payload.substr(at + key.size() + 3));
}

TEST(RelativeToRoot, Table) {
  const fs::path root = "/home/me/notes";
  EXPECT_EQ(retrieval::relative_to_root(root, "/home/me/notes/a/b.txt"), "a/b.txt");
  EXPECT_EQ(retrieval::relative_to_root(root, "/home/me/notes"), "");
  EXPECT_EQ(retrieval::relative_to_root(root, "/home/me/notes/"), "");
  EXPECT_EQ(retrieval::relative_to_root(root, "/home/me/notes2/a.txt"), std::nullopt);
  EXPECT_EQ(retrieval::relative_to_root(root, "/home/me"), std::nullopt);
  EXPECT_EQ(retrieval::relative_to_root(root, "/home/me/notes/back\\slash.txt"), "back\\slash.txt");
  EXPECT_EQ(retrieval::relative_to_root(root, fs::path("/home/me/notes/bad\xff.txt")), "bad\xEF\xBF\xBD.txt");
}

TEST(FolderWatcherLoop, ChangedPathsAreIndexedAsOneBatch) {
  Harness h;
  h.write("a.txt", kText);
  h.write("deep/er/still/b.txt", kText + " deep");
  fs::create_directories(h.root / "dir");
  Script script;
  script.steps->push_back(change({h.root / "a.txt", h.root / "deep/er/still/b.txt", "/elsewhere/x.txt", h.root}));
  script.steps->push_back(change({h.root / "dir"}));
  WatcherEntry entry;
  retrieval::FolderWatcherLoop loop(h.context(entry), script.source(), *h.clock);
  ASSERT_TRUE(loop.turn());
  EXPECT_GT(h.live_chunks("a.txt"), 0);
  EXPECT_GT(h.live_chunks("deep/er/still/b.txt"), 0);
  EXPECT_EQ(h.events("folder-reindex-batch-event").size(), 1u);
  EXPECT_TRUE(h.events("folder-index-progress-event").empty());  // a list of paths is silent
  ASSERT_TRUE(loop.turn());  // only a directory: nothing indexed, the event still goes out
  EXPECT_EQ(h.events("folder-reindex-batch-event").size(), 2u);
  EXPECT_EQ(entry.status->files.load(), 0u);
  EXPECT_FALSE(loop.turn());  // the source ended
  EXPECT_TRUE(h.lines.empty());
}

TEST(FolderWatcherLoop, OverflowHeldDuringASessionThenOneWholeFolderPass) {
  Harness h;
  h.write("a.txt", kText);
  std::vector<fs::path> many, five_thousand;
  for (int i = 0; i < 5001; ++i) many.push_back(h.root / ("n" + std::to_string(i) + ".txt"));
  five_thousand.assign(many.begin(), many.begin() + 5000);
  ASSERT_TRUE(h.state->pin_session_folders().has_value());
  struct Case {
    std::vector<fs::path> paths;
    std::uint64_t files;
    bool whole;
  };
  for (const auto& c : {Case{five_thousand, 5000, false}, Case{many, 0, true}}) {
    Script script;
    script.steps->push_back(change(c.paths));
    WatcherEntry entry;
    retrieval::FolderWatcherLoop loop(h.context(entry), script.source(), *h.clock);
    ASSERT_TRUE(loop.turn());
    EXPECT_EQ(entry.status->files.load(), c.files);
    EXPECT_EQ(entry.status->whole_folder.load(), c.whole);
    EXPECT_EQ(entry.status->hold.load(), kHoldLiveSession);
  }
  Script script;
  script.steps->push_back(change(many));
  script.steps->push_back(std::nullopt);
  WatcherEntry entry;
  retrieval::FolderWatcherLoop loop(h.context(entry), script.source(), *h.clock);
  ASSERT_TRUE(loop.turn());
  EXPECT_EQ(h.live_chunks("a.txt"), 0);
  h.clock->advance(7s);
  ASSERT_TRUE(h.state->unpin_session_folders().has_value());
  ASSERT_TRUE(loop.turn());
  EXPECT_GT(h.live_chunks("a.txt"), 0);
  EXPECT_EQ(entry.status->hold.load(), kHoldNone);
  EXPECT_EQ(entry.status->whole_folder.load(), false);
  const auto batches = h.events("folder-reindex-batch-event");
  ASSERT_EQ(batches.size(), 1u);
  EXPECT_GE(json_number(batches[0], "syncLagMs"), 7000u);
  // The whole-folder pass reports its batch, then its records and its checkpoint.
  EXPECT_EQ(h.events("folder-index-progress-event").size(), 3u);
}

TEST(FolderWatcherLoop, LowBatteryHoldsAndShowsTheReason) {
  Harness h;
  h.write("a.txt", kText);
  h.low_battery = true;
  Script script;
  script.steps->push_back(change({h.root / "a.txt"}));
  script.steps->push_back(std::nullopt);
  WatcherEntry entry;
  retrieval::FolderWatcherLoop loop(h.context(entry), script.source(), *h.clock);
  ASSERT_TRUE(loop.turn());
  EXPECT_EQ(entry.status->files.load(), 1u);
  EXPECT_EQ(entry.status->hold.load(), kHoldLowBattery);
  EXPECT_EQ(h.live_chunks("a.txt"), 0);
  h.low_battery = false;
  ASSERT_TRUE(loop.turn());
  EXPECT_GT(h.live_chunks("a.txt"), 0);
}

TEST(FolderWatcherLoop, RescanWakeAndPeriodicQueueACatchUp) {
  Harness h;
  h.write("a.txt", kText);
  Script script;
  script.steps->push_back(change({h.root / "a.txt"}, true));  // rescan wins over its paths
  script.steps->push_back(std::nullopt);                       // wall clock 61 s ahead
  script.steps->push_back(std::nullopt);                       // wall clock set back an hour
  script.steps->push_back(std::nullopt);                       // six hours later
  WatcherEntry entry;
  retrieval::FolderWatcherLoop loop(h.context(entry), script.source(), *h.clock);
  ASSERT_TRUE(loop.turn());
  EXPECT_GT(h.live_chunks("a.txt"), 0);  // the catch-up indexed the new file
  EXPECT_EQ(h.events("folder-reindex-batch-event").size(), 1u);
  h.clock->set_wall(h.clock->now() + 61s);
  ASSERT_TRUE(loop.turn());  // the catch-up finds nothing changed: no batch event
  EXPECT_EQ(h.events("folder-reindex-batch-event").size(), 1u);
  h.clock->set_wall(h.clock->now() - 1h);
  ASSERT_TRUE(loop.turn());
  h.clock->advance(21600s);
  ASSERT_TRUE(loop.turn());
  EXPECT_THAT(h.events("folder-catch-up-event"),
              ::testing::ElementsAre(R"({"reason":"rescan"})", R"({"reason":"wake"})", R"({"reason":"periodic"})"));
  EXPECT_THAT(h.lines, ::testing::ElementsAre("[LW-01] s1\n", "[LW-03] s1 1 0 0\n", "[LW-02] s1 Wake\n",
                                              "[LW-02] s1 Periodic\n"));
}

// An unplugged drive: a catch-up (rescan, wake or the periodic one) and a batch of paths find
// the root gone, report the folder missing and keep its index for when it returns.
TEST(FolderWatcherLoop, ACatchUpOverAMissingRootKeepsTheIndex) {
  Harness h;
  h.write("a.txt", kText);
  h.write("sub/b.txt", kText + " b");
  Script script;
  script.steps->push_back(change({h.root / "a.txt", h.root / "sub/b.txt"}));
  script.steps->push_back(change({}, true));             // a rescan after the drive went
  script.steps->push_back(std::nullopt);                 // a wake
  script.steps->push_back(change({h.root / "a.txt"}));   // a late event for a file on it
  WatcherEntry entry;
  retrieval::FolderWatcherLoop loop(h.context(entry), script.source(), *h.clock);
  ASSERT_TRUE(loop.turn());
  ASSERT_GT(h.live_chunks("a.txt"), 0);
  ASSERT_GT(h.live_chunks("sub/b.txt"), 0);
  fs::rename(h.root, h.dir / "unplugged");
  ASSERT_TRUE(loop.turn());
  h.clock->set_wall(h.clock->now() + 61s);
  ASSERT_TRUE(loop.turn());
  ASSERT_TRUE(loop.turn());
  EXPECT_GT(h.live_chunks("a.txt"), 0);
  EXPECT_GT(h.live_chunks("sub/b.txt"), 0);
  const std::string missing = "the folder " + h.root.string() + " is missing\n";
  EXPECT_THAT(h.lines, ::testing::ElementsAre("[LW-01] s1\n", "[LW-04] " + missing, "[LW-02] s1 Wake\n",
                                              "[LW-04] " + missing, "[LW-06] " + missing));
  fs::rename(h.dir / "unplugged", h.root);
}

TEST(FolderWatcherLoop, AnUnavailableEmbedderKeepsTheBatch) {
  Harness h;
  h.write("a.txt", kText);
  *h.embedder_fails = true;
  Script script;
  script.steps->push_back(change({h.root / "a.txt"}));
  script.steps->push_back(std::nullopt);
  WatcherEntry entry;
  retrieval::FolderWatcherLoop loop(h.context(entry), script.source(), *h.clock);
  ASSERT_TRUE(loop.turn());
  EXPECT_EQ(entry.status->files.load(), 1u);
  EXPECT_EQ(entry.status->hold.load(), kHoldNone);
  EXPECT_TRUE(h.events("folder-reindex-batch-event").empty());
  *h.embedder_fails = false;
  ASSERT_TRUE(loop.turn());
  EXPECT_GT(h.live_chunks("a.txt"), 0);
  EXPECT_EQ(h.events("folder-reindex-batch-event").size(), 1u);
}

TEST(FolderWatcherLoop, FailuresAndErrorsAreLogged) {
  Harness h;
  ASSERT_EQ(::mkfifo((h.root / "pipe.txt").c_str(), 0600), 0);
  Script script;
  script.steps->push_back(change({h.root / "pipe.txt"}));
  WatcherEntry entry;
  retrieval::FolderWatcherLoop loop(h.context(entry), script.source(), *h.clock);
  ASSERT_TRUE(loop.turn());
  EXPECT_THAT(h.lines, ::testing::ElementsAre("[LW-05] 1\n"));
  // A poisoned store lock mid-pass is an error of the pass: "[LW-06]" or "[LW-04]" with its text.
  h.lines.clear();
  h.write("b.txt", kText);
  script.steps->push_back(change({h.root / "b.txt"}));
  h.with_store([](store::Store& db) {
    ASSERT_TRUE(db.connection().prepare("DROP TABLE file_hashes").value().step().has_value());
  });
  ASSERT_TRUE(loop.turn());
  ASSERT_EQ(h.lines.size(), 1u);
  EXPECT_THAT(h.lines[0], ::testing::StartsWith("[LW-06] "));
  script.steps->push_back(change({}, true));
  h.lines.clear();
  ASSERT_TRUE(loop.turn());
  ASSERT_EQ(h.lines.size(), 2u);
  EXPECT_EQ(h.lines[0], "[LW-01] s1\n");
  EXPECT_THAT(h.lines[1], ::testing::StartsWith("[LW-04] "));
}

TEST(FolderWatcherLoop, RevokeWipeAndStopEndTheThreadBeforeATakenBatch) {
  for (const std::string how : {"revoke", "wipe", "stop"}) {
    SCOPED_TRACE(how);
    Harness h;
    h.write("a.txt", kText);
    Script script;
    script.steps->push_back(change({h.root / "a.txt"}));
    WatcherEntry entry;
    retrieval::FolderWatcherLoop loop(h.context(entry), script.source(), *h.clock);
    if (how == "revoke") h.with_store([](store::Store& db) { ASSERT_TRUE(db.revoke_source("s1").has_value()); });
    if (how == "wipe") h.with_store([](store::Store& db) { ASSERT_TRUE(db.wipe_all({}).has_value()); });
    if (how == "stop") entry.stop.request_stop();
    EXPECT_FALSE(loop.turn());
    EXPECT_EQ(h.live_chunks("a.txt"), 0);
    EXPECT_TRUE(h.events("folder-reindex-batch-event").empty());
  }
}

TEST(FolderWatcherLoop, AWipeDuringAPassEndsTheWatcherAndWritesNothingAfter) {
  Harness h;
  for (int i = 0; i < 300; ++i) h.write("f" + std::to_string(i) + ".txt", kText + " " + std::to_string(i));
  Script script;
  script.steps->push_back(change({}, true));
  WatcherEntry entry;
  retrieval::FolderWatcherLoop loop(h.context(entry), script.source(), *h.clock);
  // The first batch's progress event: the store is wiped before the second batch.
  std::atomic<bool> wiped{false};
  const auto id = h.shell->app().listen(std::nullopt, [&](const shell::EventMessage& e) {
    if (e.name != "folder-index-progress-event" || wiped.exchange(true)) return;
    h.with_store([](store::Store& db) { ASSERT_TRUE(db.wipe_all({}).has_value()); });
  });
  EXPECT_FALSE(loop.turn());
  h.shell->app().unlisten(id);
  EXPECT_TRUE(wiped.load());
  h.with_store([](store::Store& db) {
    auto st = db.connection().prepare("SELECT (SELECT COUNT(*) FROM chunks) + (SELECT COUNT(*) FROM file_hashes)");
    ASSERT_TRUE(st->step().has_value());
    EXPECT_EQ(st->int64(0).value_or(-1), 0);
  });
  EXPECT_EQ(h.events("folder-index-progress-event").size(), 1u);
}

std::size_t thread_count() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator("/proc/self/task")) ++n;
  return n;
}

TEST(StartFolderWatcher, RegistersReplacesAndRefusesAFolderRevokedOrWiped) {
  const std::size_t before = thread_count();
  {
    Harness h;
    Script first, second;
    first.steps->push_back(std::nullopt);
    auto ok = retrieval::start_folder_watcher(*h.state, h.shell->handle(), "s1", h.root, first.source());
    ASSERT_TRUE(ok.has_value()) << ok.error();
    std::stop_source first_stop;
    {
      auto entries = h.state->watcher_registry.entries.lock();
      ASSERT_EQ((*entries)->size(), 1u);
      first_stop = (*entries)->at("s1").stop;
    }
    ASSERT_TRUE(retrieval::start_folder_watcher(*h.state, h.shell->handle(), "s1", h.root, second.source()));
    EXPECT_TRUE(first_stop.stop_requested());  // the grant again replaced the older watcher
    EXPECT_TRUE(retrieval::is_watched(*h.state, "s1"));
    for (const std::string how : {"revoke", "wipe"}) {
      SCOPED_TRACE(how);
      h.with_store([&](store::Store& db) {
        ASSERT_TRUE(how == "revoke" ? db.revoke_source("s1").has_value() : db.wipe_all({}).has_value());
      });
      Script third;
      for (int i = 0; i < 1000; ++i) third.steps->push_back(std::nullopt);
      ASSERT_TRUE(retrieval::start_folder_watcher(*h.state, h.shell->handle(), "s1", h.root, third.source()));
      EXPECT_FALSE(retrieval::is_watched(*h.state, "s1"));
    }
  }
  // Dropping the application joined every watcher thread.
  for (int i = 0; i < 100 && thread_count() > before; ++i) std::this_thread::sleep_for(20ms);
  EXPECT_EQ(thread_count(), before);
}

// A watcher waiting on a real folder watch with nothing changing is woken by its stop: the exit
// joins it at once, not when its turn's wait of two seconds runs out.
TEST(StartFolderWatcher, TheStopWakesAWatcherWaitingForChanges) {
  Harness h;
  auto watch = retrieval::watch_kept_folder(h.root);
  ASSERT_TRUE(watch.has_value()) << watch.error();
  ASSERT_TRUE(retrieval::start_folder_watcher(*h.state, h.shell->handle(), "s1", h.root,
                                              retrieval::change_source(std::move(*watch)), [] { return false; }));
  std::this_thread::sleep_for(300ms);  // the watcher is inside its turn's wait
  const auto asked = std::chrono::steady_clock::now();
  h.state->watcher_registry.stop_all();
  EXPECT_LT(std::chrono::steady_clock::now() - asked, retrieval::kWatcherTurnWait / 2);
  EXPECT_EQ(h.state->watcher_registry.thread_count(), 0u);
}

TEST(StartFolderWatcher, RealWatchMakesSavedFilesSearchableAndARevokeStopsIt) {
  const std::size_t before = thread_count();
  {
    Harness h;
    auto watch = retrieval::watch_kept_folder(h.root);
    ASSERT_TRUE(watch.has_value()) << watch.error();
    ASSERT_TRUE(retrieval::start_folder_watcher(*h.state, h.shell->handle(), "s1", h.root,
                                                retrieval::change_source(std::move(*watch)), [] { return false; }));
    h.write("new.txt", "Zebras migrate across the plain every spring.");
    ASSERT_TRUE(h.shell->wait_event("folder-reindex-batch-event", 20s));
    auto search_for = [&](const std::string& question) {
      auto model = h.state->embedder_slot.get_or_load();
      auto vector = (*model)->embed(question);
      auto guard = h.state->store.lock();
      auto hits = velmorrith::search::hybrid_search((*guard)->connection(), h.state->dense_cache, question, *vector, 5,
                                                    std::nullopt);
      std::vector<std::string> paths;
      for (const auto& hit : *hits) paths.push_back(hit.relative_path);
      return paths;
    };
    EXPECT_THAT(search_for("zebras migrate"), ::testing::Contains("new.txt"));
    h.write("one/two/three/deep.txt", "Glaciers carve valleys slowly over centuries.");
    for (int i = 0; i < 100 && h.events("folder-reindex-batch-event").size() < 2; ++i) std::this_thread::sleep_for(200ms);
    EXPECT_THAT(search_for("glaciers carve valleys"), ::testing::Contains("one/two/three/deep.txt"));
    // What a revoke does to the registry: the entry goes and its stop is requested.
    const std::size_t running = thread_count();
    {
      auto entries = h.state->watcher_registry.entries.lock();
      (*entries)->at("s1").stop.request_stop();
      (*entries)->erase("s1");
    }
    for (int i = 0; i < 100 && thread_count() >= running; ++i) std::this_thread::sleep_for(50ms);
    EXPECT_LT(thread_count(), running);  // the watcher and its watch ended within a turn
  }
  for (int i = 0; i < 150 && thread_count() > before; ++i) std::this_thread::sleep_for(20ms);
  EXPECT_EQ(thread_count(), before);
}

TEST(LaunchCatchUp, OneReportPerKeptFolderAndLaunchEvents) {
  Harness h;
  h.write("a.txt", kText);
  // Folders: s1 (no version, the model fails), s2 (current version, unchanged, its watch fails),
  // s3 (root deleted), s4 (watched already), s5 (current version, a new file).
  const std::string current = indexer::pipeline_version();
  auto folder = [&](const std::string& id, bool create) {
    const fs::path r = h.dir / id;
    if (create) fs::create_directories(r);
    h.with_store([&](store::Store& db) {
      ASSERT_TRUE(db.upsert_source(id, r.string(), "local_only").has_value());
      ASSERT_TRUE(db.set_root_path(id, r.string()).has_value());
      ASSERT_TRUE(db.set_pipeline_version(id, current).has_value());
    });
    return r;
  };
  folder("s2", true);
  folder("s3", false);
  folder("s4", true);
  std::ofstream(folder("s5", true) / "new.txt") << kText;
  std::vector<std::string> started;
  std::vector<std::string> lines;
  retrieval::LaunchCallbacks callbacks{
      .is_watched = [](std::string_view id) { return id == "s4"; },
      .watch = [&](const fs::path& root) -> std::expected<ChangeSource, std::string> {
        if (root.filename() == "s2") return std::unexpected(std::string("too many watches"));
        return Script{}.source();
      },
      .pinned_version = [](std::string_view) { return store::PinnedVersion{}; },
      .start_watcher = [&](const std::string& id, const fs::path&, ChangeSource) -> std::expected<void, std::string> {
        started.push_back(id);
        return {};
      },
      .first_pass_progress = {},
      .first_pass_paused = {},
      .first_pass_done = {},
      .session_hold = {},
      .folder_done = {},
  };
  int loads = 0;
  // The first load fails; a failed load is not kept, so the next folder that needs it tries again.
  indexer::EmbedderLoader loader = [&]() -> std::expected<std::shared_ptr<embedding::Embedder>, std::string> {
    if (++loads == 1) return std::unexpected(std::string("gone"));
    return h.state->embedder_slot.get_or_load();
  };
  retrieval::LaunchSink sink(*h.state, [] { return false; });
  auto reports = retrieval::launch_catch_up(*h.state, loader, sink, callbacks,
                                            [&](std::string_view t, const std::string& m) { lines.push_back(support::diag_line(t, m)); });
  ASSERT_TRUE(reports.has_value()) << reports.error().to_string();
  using Tag = indexer::LaunchFolderReport::Tag;
  ASSERT_EQ(reports->size(), 5u);
  EXPECT_EQ((*reports)[0].tag, Tag::Failed);
  EXPECT_EQ((*reports)[0].error, "the embedding model is not available: gone");
  EXPECT_EQ((*reports)[1].tag, Tag::CaughtUp);
  EXPECT_EQ((*reports)[1].watch_failure, "too many watches");
  EXPECT_EQ((*reports)[2].tag, Tag::RootMissing);
  EXPECT_EQ((*reports)[3].tag, Tag::AlreadyWatched);
  EXPECT_EQ((*reports)[4].tag, Tag::CaughtUp);
  EXPECT_EQ((*reports)[4].report.files_indexed, 1u);
  EXPECT_EQ(loads, 2);
  EXPECT_THAT(started, ::testing::ElementsAre("s1", "s5"));  // a failed folder is still watched
  EXPECT_TRUE(lines.empty());
}

// A folder whose first indexing has not ended names a low battery only for a pass that holds on
// it: the launch catch-up's, which will take it over, does; a grant's first pass in line for a
// slot goes on whatever the battery, and a live session is named for both.
TEST(LaunchCatchUp, ALowBatteryIsNamedOnlyForAPassItHolds) {
  Harness h;
  h.write("a.txt", kText);
  auto held_for = [&](bool low) -> std::string {
    auto rows = retrieval::folder_grant_list_body(*h.state, [low] { return low; });
    if (!rows || rows->size() != 1 || !rows->front().waiting) return "<no waiting row>";
    const auto& waiting = *rows->front().waiting;
    return waiting.held_for.value_or("<null>") + (waiting.after_session ? " then " + *waiting.after_session : "");
  };
  EXPECT_EQ(held_for(true), "low_battery");
  EXPECT_EQ(held_for(false), "<null>");
  auto& slots = h.state->watcher_registry.grant_slots;
  const std::uint64_t place = slots.enter("s1");
  EXPECT_EQ(held_for(true), "<null>");
  ASSERT_TRUE(h.state->pin_session_folders());
  EXPECT_EQ(held_for(true), "live_session");
  ASSERT_TRUE(h.state->unpin_session_folders());
  slots.leave(place);
  ASSERT_TRUE(h.state->pin_session_folders());
  EXPECT_EQ(held_for(true), "live_session");
  ASSERT_TRUE(h.state->unpin_session_folders());
}

TEST(LaunchCatchUp, TheThreadRunsAfterItsWaitAndReports) {
  const std::size_t before = thread_count();
  {
    Harness h;
    h.write("a.txt", kText);
    auto started = retrieval::LaunchCatchUp::start(h.shell->handle(), h.clock, [] { return false; });
    ASSERT_TRUE(started.has_value());
    auto resume = std::move(*started);
    ASSERT_TRUE(h.clock->wait_for_blocked(1));
    // The folder's first indexing never ended: from the start it is told and listed as waiting
    // for the catch-up.
    retrieval::note_waiting_for_catch_up(h.shell->app());
    const std::string waiting = R"({"sourceId":"s1","paused":true,"reason":"catch_up"})";
    EXPECT_THAT(h.events("folder-index-paused-event"), ::testing::ElementsAre(waiting));
    auto held_for = [&]() -> std::string {
      auto rows = retrieval::folder_grant_list_body(*h.state, [] { return false; });
      if (!rows || rows->size() != 1 || !rows->front().waiting) return "<no waiting row>";
      return rows->front().waiting->held_for.value_or("<null>");
    };
    EXPECT_EQ(held_for(), "catch_up");
    h.clock->advance(29s);
    std::this_thread::sleep_for(50ms);
    EXPECT_FALSE(resume->done());
    h.clock->advance(1s);
    for (int i = 0; i < 500 && !resume->done(); ++i) std::this_thread::sleep_for(20ms);
    ASSERT_TRUE(resume->done());
    EXPECT_THAT(h.events("folder-catch-up-event"), ::testing::ElementsAre(R"({"reason":"launch"})"));
    // Told as going on once the catch-up came to it, and no longer listed as waiting for it.
    EXPECT_THAT(h.events("folder-index-paused-event"),
                ::testing::ElementsAre(waiting, R"({"sourceId":"s1","paused":false,"reason":null})"));
    EXPECT_NE(held_for(), "catch_up");
    EXPECT_GT(h.live_chunks("a.txt"), 0);
    EXPECT_TRUE(retrieval::is_watched(*h.state, "s1"));
    auto guard = h.state->store.lock();
    EXPECT_EQ((*(*guard)->kept_folders())[0].pipeline_version, indexer::pipeline_version());
  }
  for (int i = 0; i < 150 && thread_count() > before; ++i) std::this_thread::sleep_for(20ms);
  EXPECT_EQ(thread_count(), before);
}

// An exit while the launch pass runs: the pass stops at its next file and the thread ends at
// once; what was stored stays, and with no pipeline version recorded the next start re-indexes.
TEST(LaunchCatchUp, AnExitStopsThePassAtItsNextFile) {
  Harness h;
  constexpr int kFiles = 3000;
  for (int i = 0; i < kFiles; ++i) h.write("d" + std::to_string(i / 100) + "/n" + std::to_string(i) + ".txt", kText + " " + std::to_string(i));
  auto started = retrieval::LaunchCatchUp::start(h.shell->handle(), h.clock, [] { return false; });
  ASSERT_TRUE(started.has_value());
  auto resume = std::move(*started);
  ASSERT_TRUE(h.clock->wait_for_blocked(1));
  h.clock->advance(30s);
  auto files = [&] {
    auto guard = h.state->store.lock();
    auto st = (*guard)->connection().prepare(
        "SELECT COUNT(DISTINCT relative_path) FROM chunks WHERE source_id = 's1' AND version_removed IS NULL");
    EXPECT_TRUE(st.has_value() && st->step().has_value());
    return st->int64(0).value_or(-1);
  };
  for (int i = 0; i < 3000 && files() == 0; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_GT(files(), 0) << "the first batch never landed";
  const auto asked = std::chrono::steady_clock::now();
  h.shell.reset();  // the application's finish: its stop comes first
  for (int i = 0; i < 500 && !resume->done(); ++i) std::this_thread::sleep_for(2ms);
  const auto took = std::chrono::steady_clock::now() - asked;
  ASSERT_TRUE(resume->done());
  EXPECT_LT(took, 1s);
  EXPECT_LT(files(), kFiles);
  auto guard = h.state->store.lock();
  EXPECT_EQ((*(*guard)->kept_folders())[0].pipeline_version, std::nullopt);
}

// The run after the wait over the application's own state: each folder's lines, one "launch"
// event per folder re-indexed or caught up, a watcher for each folder whose root is there.
TEST(LaunchCatchUp, TheRunLogsEachFolderEmitsForWhatItIndexedAndWatchesWhatIsThere) {
  const std::string current = indexer::pipeline_version();
  auto add_folder = [&](Harness& h, const std::string& id, bool create, bool versioned) {
    const fs::path r = h.dir / id;
    if (create) fs::create_directories(r);
    h.with_store([&](store::Store& db) {
      ASSERT_TRUE(db.upsert_source(id, r.string(), "local_only").has_value());
      ASSERT_TRUE(db.set_root_path(id, r.string()).has_value());
      if (versioned) {
        ASSERT_TRUE(db.set_pipeline_version(id, current).has_value());
      }
    });
  };
  auto record = [](std::vector<std::string>& lines) {
    return [&lines](std::string_view tag, const std::string& m) { lines.push_back(support::diag_line(tag, m)); };
  };
  {
    // s1 never indexed (no version), s2 current and unchanged, s3 deleted: three folders, one
    // failing, two events.
    Harness h;
    h.write("a.txt", kText);
    add_folder(h, "s2", true, true);
    add_folder(h, "s3", false, true);
    std::ofstream(h.dir / "s2" / "new.txt") << kText;  // caught up, as the launch does: silently
    std::vector<std::string> lines;
    retrieval::run_launch_catch_up(h.shell->app(), [] { return false; }, record(lines));
    EXPECT_THAT(lines, ::testing::ElementsAre("[LI-04] s1 " + current + " 1 0\n", "[LI-05] s2 1 0 0\n", "[LI-06] s3\n"));
    EXPECT_THAT(h.events("folder-catch-up-event"), ::testing::ElementsAre(R"({"reason":"launch"})", R"({"reason":"launch"})"));
    // The folder whose first indexing never ended is finished with the grant's progress events:
    // its file, then the steps after it, each below 100 %, and 100 % last.
    const auto progress = h.events("folder-index-progress-event");
    ASSERT_EQ(progress.size(), 3u);
    for (std::size_t i = 0; i + 1 < progress.size(); ++i) {
      EXPECT_THAT(progress[i], ::testing::StartsWith(R"({"sourceId":"s1","filesDone":1,"filesTotal":1,"percent":)"));
      EXPECT_LT(json_number(progress[i], "percent"), 100u) << progress[i];
      EXPECT_GE(json_number(progress[i], "secondsLeft"), 1u) << progress[i];
    }
    EXPECT_EQ(progress.back(), R"({"sourceId":"s1","filesDone":1,"filesTotal":1,"percent":100,"secondsLeft":0})");
    EXPECT_GT(h.live_chunks("a.txt"), 0);
    EXPECT_TRUE(retrieval::is_watched(*h.state, "s1"));
    EXPECT_TRUE(retrieval::is_watched(*h.state, "s2"));
    EXPECT_FALSE(retrieval::is_watched(*h.state, "s3"));
    // A second run finds every folder there watched already: no line, no event.
    lines.clear();
    retrieval::run_launch_catch_up(h.shell->app(), [] { return false; }, record(lines));
    EXPECT_THAT(lines, ::testing::ElementsAre("[LI-06] s3\n"));
    EXPECT_EQ(h.events("folder-catch-up-event").size(), 2u);
  }
  {
    // The model cannot load: the folder that needs it fails, is still watched and sends nothing.
    Harness h;
    h.write("a.txt", kText);
    *h.embedder_fails = true;
    std::vector<std::string> lines;
    retrieval::run_launch_catch_up(h.shell->app(), [] { return false; }, record(lines));
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(lines[0].starts_with("[LI-07] s1 the embedding model is not available: ")) << lines[0];
    EXPECT_THAT(lines[0], ::testing::HasSubstr("no model file"));
    EXPECT_TRUE(h.events("folder-catch-up-event").empty());
    EXPECT_EQ(h.live_chunks("a.txt"), 0);
    EXPECT_TRUE(retrieval::is_watched(*h.state, "s1"));
  }
}

// Two folders whose first indexing never ended: each one's 100 % goes out only once it is
// recorded as indexed (the list shows it finished from then on), then the word that it is
// searchable, and its "launch" event follows at once, before the next folder starts.
TEST(LaunchCatchUp, AFolderIsRecordedFinishedWhenItsHundredPercentGoesOutAndToldBeforeTheNext) {
  Harness h;
  h.write("a.txt", kText);
  const fs::path second = h.dir / "s2";
  fs::create_directories(second);
  std::ofstream(second / "b.txt") << kText;
  h.with_store([&](store::Store& db) {
    ASSERT_TRUE(db.upsert_source("s2", second.string(), "local_only").has_value());
    ASSERT_TRUE(db.set_root_path("s2", second.string()).has_value());
  });
  // The order of what is told, and each folder's recorded version when its 100 % is told.
  std::vector<std::string> told;
  retrieval::LaunchCallbacks callbacks{
      .is_watched = [](std::string_view) { return false; },
      .watch = [](const fs::path&) -> std::expected<ChangeSource, std::string> { return Script{}.source(); },
      .pinned_version = [](std::string_view) { return store::PinnedVersion{}; },
      .start_watcher = [](const std::string&, const fs::path&, ChangeSource) -> std::expected<void, std::string> {
        return {};
      },
      .first_pass_progress =
          [&](const std::string& id, const indexer::IndexProgressUpdate& u) {
            std::string version = "none";
            h.with_store([&](store::Store& db) {
              auto folders = db.kept_folders();
              ASSERT_TRUE(folders.has_value());
              for (const auto& f : *folders) {
                if (f.id == id && f.pipeline_version) version = *f.pipeline_version;
              }
            });
            told.push_back(fmt::format("{} {}/{} {}", id, u.files_done, u.files_total, version));
          },
      .first_pass_paused = {},
      .first_pass_done = [&](const std::string& id) { told.push_back(id + " searchable"); },
      .session_hold = {},
      .folder_done = [&](const indexer::LaunchFolderReport& r) { told.push_back(r.source_id + " done"); },
  };
  retrieval::LaunchSink sink(*h.state, [] { return false; });
  auto loader = [&] { return h.state->embedder_slot.get_or_load(); };
  auto reports = retrieval::launch_catch_up(*h.state, loader, sink, callbacks, [](std::string_view, const std::string&) {});
  ASSERT_TRUE(reports.has_value()) << reports.error().to_string();
  const std::string current = indexer::pipeline_version();
  // Each folder's file, then the walk's records (neither yet recorded finished), then its 100 %.
  EXPECT_THAT(told, ::testing::ElementsAre("s1 1/1 none", "s1 1/1 none", "s1 1/1 " + current, "s1 searchable", "s1 done",
                                           "s2 1/1 none", "s2 1/1 none", "s2 1/1 " + current, "s2 searchable", "s2 done"));

  // Through the run: each folder's "launch" right after its own 100 %.
  Harness run;
  run.write("a.txt", kText);
  const fs::path other = run.dir / "s2";
  fs::create_directories(other);
  std::ofstream(other / "b.txt") << kText;
  run.with_store([&](store::Store& db) {
    ASSERT_TRUE(db.upsert_source("s2", other.string(), "local_only").has_value());
    ASSERT_TRUE(db.set_root_path("s2", other.string()).has_value());
  });
  retrieval::run_launch_catch_up(run.shell->app(), [] { return false; }, [](std::string_view, const std::string&) {});
  std::vector<std::string> names;
  std::vector<std::string> searchable;
  for (const auto& e : run.shell->events()) {
    if (e.name == "folder-index-progress-event" || e.name == "folder-catch-up-event" ||
        e.name == "folder-searchable-event") {
      names.push_back(e.name);
    }
    if (e.name == "folder-searchable-event") searchable.push_back(e.payload);
  }
  const std::string progress = "folder-index-progress-event";
  const std::string ready = "folder-searchable-event";
  EXPECT_THAT(names, ::testing::ElementsAre(progress, progress, progress, ready, "folder-catch-up-event", progress, progress,
                                            progress, ready, "folder-catch-up-event"));
  // Each told once, by name, as waiting for the next start; the second by its display path.
  ASSERT_EQ(searchable.size(), 2u);
  EXPECT_THAT(searchable[0], ::testing::StartsWith(R"({"sourceId":"s1","displayPath":)"));
  EXPECT_THAT(searchable[0], ::testing::EndsWith(R"(,"waitedFor":"launch"})"));
  EXPECT_EQ(searchable[1], R"({"sourceId":"s2","displayPath":")" + other.string() + R"(","waitedFor":"launch"})");
}

// The next start's retry of a folder the disk stopped stops again on a disk still short of room,
// and says so as the grant did: "folder-index-stopped-event" with the reason and the grant's
// text; the folder stays unfinished and no "launch" event claims it caught up.
TEST(LaunchCatchUp, ARetryThatTheDiskStopsAgainIsTold) {
  Harness h;
  for (int i = 0; i < 3; ++i) h.write("f" + std::to_string(i) + ".txt", kText + " " + std::to_string(i));
  // The disk-room check reads the disks of a model registry, as the program's does.
  models::Settings tight;
  tight.disks = [] { return std::vector<velmorrith::platform::disks::Disk>{{"/", models::kSpaceMargin - 1}}; };
  auto registry = std::make_shared<const models::ModelRegistry>(tight);
  h.state->free_space = [registry](const fs::path& path) { return registry->available_space_for(path); };
  std::vector<std::string> lines;
  retrieval::run_launch_catch_up(h.shell->app(), [] { return false; },
                                 [&](std::string_view t, const std::string& m) { lines.push_back(support::diag_line(t, m)); });
  const std::string text = store::IndexError::disk_full().to_string();
  EXPECT_THAT(text, ::testing::StartsWith("There isn't enough free space on this computer to finish indexing"));
  std::string quoted;
  velmorrith::json::append_quoted(quoted, text);
  EXPECT_THAT(h.events("folder-index-stopped-event"),
              ::testing::ElementsAre(R"({"sourceId":"s1","reason":"disk_full","message":)" + quoted + "}"));
  EXPECT_TRUE(h.events("folder-catch-up-event").empty());
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].starts_with("[LI-07] s1 ")) << lines[0];
  auto guard = h.state->store.lock();
  EXPECT_EQ((*(*guard)->kept_folders())[0].pipeline_version, std::nullopt);
}

// A live session (or, without one, a low battery) holds the launch pass before its batch; it
// goes on once the hold ends.
TEST(LaunchCatchUp, ALiveSessionOrALowBatteryHoldsTheRunUntilItEnds) {
  for (const bool session : {true, false}) {
    SCOPED_TRACE(session ? "live session" : "low battery");
    Harness h;
    h.write("a.txt", kText);
    auto low = std::make_shared<std::atomic<bool>>(!session);
    if (session) {
      ASSERT_TRUE(h.state->pin_session_folders().has_value());
    }
    std::atomic<bool> done{false};
    std::vector<std::string> lines;
    std::thread run([&] {
      retrieval::run_launch_catch_up(h.shell->app(), [low] { return low->load(); },
                                     [&](std::string_view tag, const std::string& m) { lines.push_back(support::diag_line(tag, m)); });
      done = true;
    });
    std::this_thread::sleep_for(700ms);  // several of the hold's polls
    EXPECT_FALSE(done.load());
    EXPECT_EQ(h.live_chunks("a.txt"), 0);
    EXPECT_TRUE(h.events("folder-catch-up-event").empty());
    if (session) {
      ASSERT_TRUE(h.state->unpin_session_folders().has_value());
    } else {
      low->store(false);
    }
    run.join();
    EXPECT_GT(h.live_chunks("a.txt"), 0);
    EXPECT_THAT(h.events("folder-catch-up-event"), ::testing::ElementsAre(R"({"reason":"launch"})"));
    EXPECT_THAT(lines, ::testing::ElementsAre("[LI-04] s1 " + indexer::pipeline_version() + " 1 0\n"));
    // The folder's first indexing: a live session's hold is told as the grant tells it, a low
    // battery's is not (a pause names only a live session).
    if (session) {
      EXPECT_THAT(h.events("folder-index-paused-event"),
                  ::testing::ElementsAre(R"({"sourceId":"s1","paused":true,"reason":"live_session"})",
                                         R"({"sourceId":"s1","paused":false,"reason":null})"));
    } else {
      EXPECT_TRUE(h.events("folder-index-paused-event").empty());
    }
    // Its file, its records and its checkpoint.
    EXPECT_EQ(h.events("folder-index-progress-event").size(), 3u);
  }
}

}  // namespace
