// Folder grants made during a live session, through the running program: the session pins the
// folders, so each grant's first pass waits until the session ends. However many grants wait,
// the other commands answer as they do without them (more grants than the runtime has task
// workers used to hold every worker, and no asynchronous command answered until the capture
// stopped), and every grant finishes once the session has ended.
#include <algorithm>
#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/live_road.hpp"
#include "velmorrith/local-retrieval/store/sqlite.hpp"

namespace {

using namespace velmorrith::desktop::testing_live;
namespace json = velmorrith::json;
namespace models = velmorrith::desktop::models;

// Grants whose first pass runs at once; the others wait for their turn.
constexpr std::size_t kRunningGrants = 4;

// A bound for a call that answers at once when nothing holds it; the calls below used to get no
// reply at all for as long as the session ran.
constexpr auto kAnswerLimit = std::chrono::seconds(10);

struct Timed {
  std::string reply;
  long long ms = 0;
};

Timed timed_call(const IpcInfo& ipc, const std::string& command, const std::string& body) {
  const auto asked = std::chrono::steady_clock::now();
  Timed t{reply_text(call_command(ipc, command, "main", body, kAnswerLimit)), 0};
  t.ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - asked).count();
  return t;
}

// `grants` folders picked, then granted during a session; what the other commands answer while
// the grants wait, and how the grants end once the session stops.
void grants_held_by_a_session(int grants) {
  SCOPED_TRACE(std::to_string(grants) + " grants");
  LiveRoad live("velmorrith-held", "vt_held");
  ASSERT_TRUE(live.server) << live.server_error;
  std::vector<fs::path> roots;
  for (int i = 0; i < grants; ++i) {
    const fs::path root = live.tmp.dir / ("Folder" + std::to_string(i));
    fs::create_directories(root);
    std::ofstream(root / "refunds.md") << "# Refunds\n\n" << kRefundPassage << "\n";
    roots.push_back(root);
  }
  PortalBus portal;
  ASSERT_TRUE(portal.start(roots.front()));
  const fs::path dev = dev_models(live.tmp.dir, {{models::ModelRole::embedder, "embedder.onnx", kRefundWords}});
  ASSERT_TRUE(live.start(kRefundQuestion, dev, {.env = portal.env()}));
  for (const fs::path& root : roots) {
    portal.portal->answer({0, "file://" + root.string()});
    ASSERT_EQ(live.call("folder_pick"), "200 " + json::dump(json::Value(root.string())));
  }
  // The embedder is resident before the session, as it is once anything was searched.
  ASSERT_TRUE(live.call("local_retrieval_search", R"({"query":"refund","topK":3})").starts_with("200 ["));

  ASSERT_EQ(live.capture_loopback(), "200 null") << read_file(live.p.err);
  ASSERT_EQ(live.call("transcript_bridge_start"), "200 null") << read_file(live.p.err);
  std::vector<std::string> replies(roots.size());
  std::vector<std::thread> granting;
  for (std::size_t i = 0; i < roots.size(); ++i) {
    granting.emplace_back([&, i] {
      const std::string body = json::dump(json::Value(json::Object{
          {"rootPath", json::Value(roots[i].string())}, {"displayPath", json::Value("Folder" + std::to_string(i))}}));
      replies[i] = reply_text(call_command(*live.ipc, "folder_grant_create", "main", body, 120s));
    });
  }
  // The first grants, as many as run at once, have reached their first pass and wait for the
  // session; the others wait for their turn behind them.
  const std::size_t first = std::min<std::size_t>(roots.size(), kRunningGrants);
  const bool all_held = live.events.wait_for(R"("paused":true,"reason":"live_session")", 60s, first - 1);

  const Timed search = timed_call(*live.ipc, "local_retrieval_search", R"({"query":"refund window","topK":3})");
  const Timed list = timed_call(*live.ipc, "folder_grant_list", "{}");
  const Timed notes = timed_call(*live.ipc, "note_list", R"({"workspaceId":"ws"})");
  const Timed bridge = timed_call(*live.ipc, "transcript_bridge_stop", "{}");
  // The grants still wait: the session's capture goes on.
  const std::size_t resumed_before_stop = live.events.count(R"("paused":false)");
  EXPECT_EQ(live.call("capture_session_stop"), "200 null");
  for (auto& t : granting) t.join();

  ASSERT_TRUE(all_held) << live.all_events() << read_file(live.p.err);
  EXPECT_TRUE(search.reply.starts_with("200 [")) << search.reply;
  EXPECT_TRUE(list.reply.starts_with("200 [")) << list.reply;
  // Every grant waits for the session first, those behind the few that run at once too: none
  // of them runs before it ends; beside it, those that wait for their turn once it has.
  auto said = [&](const std::string& text) {
    std::size_t n = 0;
    for (auto at = list.reply.find(text); at != std::string::npos; at = list.reply.find(text, at + 1)) ++n;
    return n;
  };
  EXPECT_EQ(said(R"("held_for":"live_session")"), roots.size()) << list.reply;
  EXPECT_EQ(said(R"("held_for":"turn")"), 0u) << list.reply;
  EXPECT_EQ(said(R"("held_for":"live_session","after_session":"turn")"), roots.size() - first) << list.reply;
  EXPECT_EQ(notes.reply, "200 []");
  EXPECT_EQ(bridge.reply, "200 null");
  ::testing::Test::RecordProperty("search_ms_" + std::to_string(grants), static_cast<int>(search.ms));
  ::testing::Test::RecordProperty("list_ms_" + std::to_string(grants), static_cast<int>(list.ms));
  ::testing::Test::RecordProperty("bridge_stop_ms_" + std::to_string(grants), static_cast<int>(bridge.ms));
  EXPECT_EQ(resumed_before_stop, 0u) << live.all_events();

  // Once the session ended every grant ran its pass: granted, and the folder searchable.
  for (std::size_t i = 0; i < replies.size(); ++i) {
    EXPECT_TRUE(replies[i].starts_with("200 {")) << i << ": " << replies[i] << read_file(live.p.err);
    EXPECT_NE(replies[i].find(R"("file_count":1,)"), std::string::npos) << replies[i];
  }
  const auto listed = json::parse(live.call("folder_grant_list").substr(4));
  ASSERT_TRUE(listed && listed->if_array()) << live.call("folder_grant_list");
  EXPECT_EQ(listed->if_array()->size(), roots.size());
  for (const auto& row : *listed->if_array()) EXPECT_TRUE(json::get_string(row, "last_indexed_at")) << json::dump(row);
  live.expect_clean_exit(kSanitized ? 10s : 3s);
}

// Four grants are as many as the runtime has task workers; a fifth used to queue behind them.
TEST(HeldGrants, GrantsWaitingForASessionLeaveEveryOtherCommandAnswering) {
  for (int grants : {4, 5}) {
    ASSERT_NO_FATAL_FAILURE(grants_held_by_a_session(grants));
  }
}

// How long after its start the test program runs the launch catch-up (30 s in the program).
constexpr int kCatchUpDelayMs = 4000;

// A folder whose first indexing did not end before the program closed: at the next start its row
// says it waits for the launch catch-up until the catch-up comes to it, which says it goes on
// and finishes the folder.
TEST(HeldGrants, AFolderResumedAtTheNextStartWaitsForTheCatchUp) {
  LiveRoad live("velmorrith-resumed", "");
  const fs::path root = live.tmp.dir / "Notes";
  fs::create_directories(root);
  std::ofstream(root / "refunds.md") << "# Refunds\n\n" << kRefundPassage << "\n";
  PortalBus portal;
  ASSERT_TRUE(portal.start(root));
  const fs::path dev = dev_models(live.tmp.dir, {{models::ModelRole::embedder, "embedder.onnx", kRefundWords}});
  const RoadLaunch launch{.args = {"--test-launch-catch-up-delay-ms", std::to_string(kCatchUpDelayMs)},
                          .env = portal.env(), .listen = false};
  ASSERT_TRUE(live.start(kRefundQuestion, dev, launch));
  ASSERT_TRUE(live.grant(root, "Notes"));
  live.expect_clean_exit();
  // As a quit during its first pass leaves it: the folder never recorded as indexed whole.
  {
    auto db = velmorrith::store::Connection::open(live.p.data / "local-retrieval.sqlite3");
    ASSERT_TRUE(db && db->execute_batch("UPDATE sources SET pipeline_version = NULL").has_value());
  }

  ASSERT_TRUE(live.start(kRefundQuestion, dev, launch));
  EventClient events;
  ASSERT_TRUE(events.connect(*live.ipc)) << events.error();
  const std::string listed = live.call("folder_grant_list");
  const std::string resumed = R"("event":"folder-index-paused-event","payload":{"sourceId":")";
  ASSERT_EQ(events.count(resumed), 0u) << "the catch-up came before the list was read; " << events.received().size();
  EXPECT_NE(listed.find(R"("waiting":{"files":0,"whole_folder":true,"held_for":"catch_up"})"), std::string::npos) << listed;

  // The catch-up comes to it: told as going on, then indexed whole.
  EXPECT_TRUE(events.wait_for(R"("paused":false,"reason":null)", std::chrono::milliseconds(kCatchUpDelayMs) + 20s))
      << read_file(live.p.err);
  std::string done;
  for (const auto by = std::chrono::steady_clock::now() + 20s; std::chrono::steady_clock::now() < by;) {
    done = live.call("folder_grant_list");
    if (done.find(R"("waiting":null)") != std::string::npos) break;
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_NE(done.find(R"("waiting":null)"), std::string::npos) << done;
  live.expect_clean_exit();
}

}  // namespace
