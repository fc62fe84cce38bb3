// The real binary launched twice: the second process hands its arguments to the first through
// the UNIX socket, says where the running program listens, and ends at once; the first
// re-creates "main" unless the second was hidden.
// Whether "main" exists is seen through the IPC: only an existing window may call.
#include <gtest/gtest.h>

#include "support/live_program.hpp"

using namespace velmorrith::desktop::testing_live;

namespace {

// "main" exists when a call naming it reaches the command; a call from a window that does not
// exist is refused with 403 before any command runs.
std::optional<bool> main_exists(const IpcInfo& ipc) {
  auto r = call_command(ipc, "capture_session_is_active", "main");
  if (!r) return std::nullopt;
  if (r->status == 200 && r->body == "false") return true;
  if (r->status == 403 && r->body == "\"window `main` does not exist\"") return false;
  ADD_FAILURE() << "unexpected reply " << r->status << " " << r->body;
  return std::nullopt;
}

// Launches a second process with `extra` and checks that it hands over and ends promptly,
// without touching the first one's ipc.json. `rest`: what it printed after its first line.
void second_launch_into(Program& p, const IpcInfo& first, std::vector<std::string> extra, const std::string& name,
                        std::string& rest) {
  Child second;
  auto root = p.data.parent_path();
  ASSERT_TRUE(p.start(second, std::move(extra), root / (name + ".out"), root / (name + ".err")));
  // A second process that kept running as its own instance would never end: the bound is a hang
  // check, generous for a loaded machine, not a speed goal.
  auto st = second.wait_for(kSanitized ? 60s : 20s);
  ASSERT_TRUE(st) << "the second process did not end";
  EXPECT_EQ(exit_code(*st), 0) << read_file(root / (name + ".err"));
  // It never listened: it says where the running program is, and that program's ipc.json is
  // as it was.
  const std::string out = read_file(root / (name + ".out"));
  const std::string lead = "Velmorrith is already running (port and token in " + p.ipc_file().string() + ")\n";
  ASSERT_TRUE(out.starts_with(lead)) << out;
  rest = out.substr(lead.size());
  auto now = read_ipc_json(p.ipc_file());
  ASSERT_TRUE(now);
  EXPECT_EQ(now->text, first.text);
}

// Launches a second process with `extra` and checks that it hands over and ends promptly,
// without touching the first one's ipc.json; what it printed after its first line.
std::string second_launch(Program& p, const IpcInfo& first, std::vector<std::string> extra, const std::string& name) {
  std::string rest;
  second_launch_into(p, first, std::move(extra), name, rest);
  return rest;
}

// The hand-over is asynchronous: poll until `want` holds (or a bounded wait ends).
bool eventually_main_exists(const IpcInfo& ipc, bool want) {
  auto end = std::chrono::steady_clock::now() + 5s;
  do {
    if (main_exists(ipc) == want) return true;
    std::this_thread::sleep_for(20ms);
  } while (std::chrono::steady_clock::now() < end);
  return false;
}

TEST(SecondLaunch, HandsOverToTheRunningProgram) {
  TempDir tmp("velmorrith-second");
  ASSERT_FALSE(tmp.dir.empty());
  Program p(tmp.dir, "first");
  ASSERT_TRUE(p.start({"--hidden"}));
  auto ipc = wait_for_ipc_json(p.ipc_file(), p.child, kStartBudget);
  ASSERT_TRUE(ipc) << read_file(p.err);
  EXPECT_EQ(fs::status(p.ipc_file()).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);

  // Started hidden: no main window.
  ASSERT_EQ(main_exists(*ipc), false);

  // A hidden second launch changes nothing.
  EXPECT_EQ(second_launch(p, *ipc, {"--hidden"}, "hidden"), "");
  std::this_thread::sleep_for(300ms);  // room for a hand-over that should not act
  EXPECT_EQ(main_exists(*ipc), false);

  // Nor does a hidden one that asks for the link: it opens no window, so it gets no link.
  EXPECT_EQ(second_launch(p, *ipc, {"--hidden", "--print-launch-link"}, "hidden-link"), "");
  EXPECT_EQ(main_exists(*ipc), false);

  // A plain second launch re-creates "main".
  EXPECT_EQ(second_launch(p, *ipc, {}, "plain"), "");
  EXPECT_TRUE(eventually_main_exists(*ipc, true));

  // With "main" present, a further launch keeps it (brought forward, not duplicated) and the
  // program still answers.
  EXPECT_EQ(second_launch(p, *ipc, {}, "again"), "");
  EXPECT_EQ(main_exists(*ipc), true);

  // Asked for it, a second launch prints the front end's link as the first launch does, with
  // the main window's token the running program accepts.
  const std::string link = second_launch(p, *ipc, {"--print-launch-link"}, "link");
  EXPECT_EQ(link, "Open the front end: http://127.0.0.1:" + std::to_string(ipc->port) + "/?window=main#token=" +
                      ipc->token + "\n");

  auto st = p.child.stop();
  ASSERT_TRUE(st);
  EXPECT_EQ(exit_code(*st), 0) << read_file(p.err);
  // A clean stop removes ipc.json.
  EXPECT_FALSE(fs::exists(p.ipc_file()));
}

// Started hidden, no main window exists, so no link is printed that would be refused; the link
// printed once a later launch opens the window carries a token the program accepts for it.
TEST(SecondLaunch, AHiddenStartPrintsTheLinkOnlyOnceMainExists) {
  TempDir tmp("velmorrith-hidden");
  ASSERT_FALSE(tmp.dir.empty());
  Program p(tmp.dir, "first");
  ASSERT_TRUE(p.start({"--hidden", "--print-launch-link"}));
  auto ipc = wait_for_ipc_json(p.ipc_file(), p.child, kStartBudget);
  ASSERT_TRUE(ipc) << read_file(p.err);
  ASSERT_EQ(main_exists(*ipc), false);
  std::this_thread::sleep_for(200ms);  // room for a link printed after the listening line
  const std::string before = read_file(p.out);
  EXPECT_NE(before.find("Velmorrith is listening on"), std::string::npos) << before;
  EXPECT_EQ(before.find("#token="), std::string::npos) << before;

  second_launch(p, *ipc, {}, "plain");
  ASSERT_TRUE(eventually_main_exists(*ipc, true));
  const std::string after = read_file(p.out);
  const std::string lead = "Open the main window: http://127.0.0.1:" + std::to_string(ipc->port) + "/?window=main#token=";
  auto at = after.find(lead);
  ASSERT_NE(at, std::string::npos) << after;
  const auto from = at + lead.size();
  const std::string token = after.substr(from, after.find('\n', from) - from);
  IpcInfo from_link = *ipc;
  from_link.token = token;
  auto r = call_command(from_link, "capture_session_is_active", "main");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200) << r->body;
  EXPECT_EQ(r->body, "false");
}

}  // namespace
