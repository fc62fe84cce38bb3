// The window surface's nine commands through the real program and its transport: exact replies
// and error texts from "main", the same app commands from the compact window with its own token,
// start at sign-in written under a private XDG_CONFIG_HOME, and a clean exit.
#include <gtest/gtest.h>

#include "support/live_program.hpp"

using namespace velmorrith::desktop::testing_live;

namespace {

// Wraps the text in quotes without escaping it, so a caller passes text that is already valid
// inside a JSON string. That is why bad_enabled below carries its inner quotes as backslash-quote
// pairs.
std::string quoted(const std::string& s) { return "\"" + s + "\""; }

TEST(WindowSurfaceProgram, NineCommandsThroughTheTransport) {
  TempDir tmp("velmorrith-surface");
  ASSERT_FALSE(tmp.dir.empty());
  Program p(tmp.dir, "program");
  fs::path config = tmp.dir / "config";
  fs::create_directories(config);
  // Port 0 lets the system choose a free port, so the test learns the real one from the IPC file.
  // The private XDG_CONFIG_HOME is what keeps the autostart entry written below out of the user's
  // own configuration, and --print-launch-link is needed because the compact window's token is
  // later read from the program's output.
  ASSERT_TRUE(p.child.spawn({VELMORRITH_BINARY, "--data-dir", p.data.string(), "--ipc-port", "0", "--print-launch-link"},
                            {{"XDG_RUNTIME_DIR", p.runtime.string()},
                             {"VELMORRITH_DATA_DIR", ""},
                             {"XDG_CONFIG_HOME", config.string()},
                             {"DBUS_SESSION_BUS_ADDRESS", ""}},
                            p.out, p.err, false));
  auto ipc = wait_for_ipc_json(p.ipc_file(), p.child, kStartBudget);
  ASSERT_TRUE(ipc) << read_file(p.err);

  struct Step {
    const char* command;
    const char* body;
    int status;
    std::string reply;
  };
  const std::string bad_enabled =
      "invalid args `enabled` for command `autostart_set`: invalid type: string \\\"true\\\", expected a boolean";
  // The steps run in this order against one program, and later replies depend on earlier ones. The
  // refused "true" string leaves `offered` alone, while the first accepted autostart_set turns it
  // on even though it sets `enabled` to false. F9 comes back from live_shortcuts_set as the action
  // that got no shortcut, and the availability check then agrees. Action names are case-sensitive:
  // "answer" binds, "Answer" is a 400.
  const std::vector<Step> steps{
      {"autostart_state", "{}", 200, R"({"enabled":false,"offered":false})"},
      {"autostart_set", R"({"enabled":"true"})", 400, quoted(bad_enabled)},
      {"autostart_set", R"({"enabled":false})", 200, R"({"enabled":false,"offered":true})"},
      {"autostart_set", R"({"enabled":true})", 200, R"({"enabled":true,"offered":true})"},
      {"live_shortcuts_set", R"({"bindings":[{"action":"answer","keys":"Ctrl+Shift+A"},{"action":"screenshot","keys":"F9"}]})",
       200, R"(["screenshot"])"},
      {"live_shortcut_available", R"({"keys":"Ctrl+Shift+A"})", 200, "true"},
      {"live_shortcut_available", R"({"keys":"F9"})", 200, "false"},
      {"live_shortcuts_set", R"({"bindings":[{"action":"Answer","keys":"Ctrl+Shift+B"}]})", 400,
       quoted("unknown action Answer")},
      {"live_shortcuts_release", "{}", 200, "null"},
      {"live_shortcut_raise_main", "{}", 200, "null"},
      {"desktop_set_remote_start_ready", R"({"ready":true})", 200, "null"},
      {"desktop_notify_remote_start", "{}", 400, quoted("no capture session is running")},
      {"desktop_take_webview_teardowns", "{}", 200, "0"},
  };
  // A missing reply ends the test, since there is nothing to compare. A wrong status or body is
  // only recorded, so one run shows each step that differs.
  for (const auto& s : steps) {
    auto r = call_command(*ipc, s.command, "main", s.body);
    ASSERT_TRUE(r) << s.command;
    EXPECT_EQ(r->status, s.status) << s.command << " " << s.body;
    EXPECT_EQ(r->body, s.reply) << s.command << " " << s.body;
  }
  // The entry starts this very program, hidden.
  std::string entry = read_file(config / "autostart" / "com.velmorrith.desktop.desktop");
  // The newlines on both sides make this match the whole Exec line, so an extra argument or a
  // missing --hidden fails. The path is compared in canonical form, with symbolic links resolved.
  EXPECT_NE(entry.find("\nExec=\"" + fs::canonical(VELMORRITH_BINARY).string() + "\" --hidden\n"), std::string::npos)
      << entry;
  EXPECT_EQ(read_file(p.data / "autostart-offered"), "1");

  // The compact window has the same app commands, through a token of its own.
  ASSERT_EQ(call_command(*ipc, "live_compact_window_open", "main")->body, "null");
  std::string compact_token;
  auto end = std::chrono::steady_clock::now() + 10s;
  const std::string marker = "Open the live-compact window: ";
  // The link is printed to a file by another process, so the output is read again until the token
  // appears or ten seconds pass. The 7 is the length of "#token="; a line that ends right there
  // gives no token and the loop goes on.
  while (compact_token.empty() && std::chrono::steady_clock::now() < end) {
    std::string out = read_file(p.out);
    if (auto at = out.find(marker); at != std::string::npos) {
      auto line = out.substr(at, out.find('\n', at) - at);
      if (auto t = line.find("#token="); t != std::string::npos && line.size() > t + 7) compact_token = line.substr(t + 7);
    }
    if (compact_token.empty()) std::this_thread::sleep_for(20ms);
  }
  ASSERT_FALSE(compact_token.empty()) << read_file(p.out);
  // Same port as the main window, with only the token changed, so the differing answers below come
  // from the token and the window label sent with it.
  IpcInfo compact{ipc->port, compact_token, {}};
  for (const auto& [command, reply] : std::vector<std::pair<std::string, std::string>>{
           {"autostart_state", R"({"enabled":true,"offered":true})"},
           {"desktop_take_webview_teardowns", "0"},
           {"live_shortcuts_release", "null"}}) {
    auto r = call_command(compact, command, "live-compact");
    ASSERT_TRUE(r) << command;
    EXPECT_EQ(r->status, 200) << command;
    EXPECT_EQ(r->body, reply) << command;
  }
  // A token speaks for its own window only.
  auto other = call_command(compact, "autostart_state", "main");
  ASSERT_TRUE(other);
  EXPECT_EQ(other->status, 403);

  auto st = p.child.stop();
  ASSERT_TRUE(st);
  EXPECT_EQ(exit_code(*st), 0) << read_file(p.err);
}

}  // namespace
