// The window surface's nine commands through the real program and its transport: exact replies
// and error texts, start at sign-in written under a private XDG_CONFIG_HOME, and a clean exit.
#include <gtest/gtest.h>

#include "live_program.hpp"

using namespace velmorrith::desktop::testing_live;

namespace {

// Adds the outer quotes and escapes nothing, so a text with quotes inside must come already
// escaped.
std::string quoted(const std::string& s) { return "\"" + s + "\""; }

TEST(WindowSurfaceProgram, NineCommandsThroughTheTransport) {
  TempDir tmp("velmorrith-surface");
  ASSERT_FALSE(tmp.dir.empty());
  Program p(tmp.dir, "program");
  fs::path config = tmp.dir / "config";
  fs::create_directories(config);
  ASSERT_TRUE(p.child.spawn({VELMORRITH_BINARY, "--data-dir", p.data.string(), "--ipc-port", "0"},
                            {{"XDG_RUNTIME_DIR", p.runtime.string()},
                             {"VELMORRITH_DATA_DIR", ""},
                             {"XDG_CONFIG_HOME", config.string()},
                             {"DBUS_SESSION_BUS_ADDRESS", ""}},
                            p.out, p.err, false));
  // The program is started with port 0, so the test learns where to call it only from this file.
  auto ipc = wait_for_ipc_json(p.ipc_file(), p.child, kStartBudget);
  ASSERT_TRUE(ipc) << read_file(p.err);

  struct Step {
    const char* command;
    const char* body;
    int status;
    std::string reply;
  };
  // Each \\\" in the source is a backslash and a quote in the string, the way a quote inside a
  // JSON string travels in the reply body.
  const std::string bad_enabled =
      "invalid args `enabled` for command `autostart_set`: invalid type: string \\\"true\\\", expected a boolean";
  // One process answers all the steps, so their order matters. `offered` is false until the first
  // accepted autostart_set, and turning the setting off is enough to make it true. The last
  // accepted set leaves it on, which the entry check after the loop relies on. Binding F9 gives
  // "screenshot" back in the reply, and F9 is then reported as not available while Ctrl+Shift+A
  // is. Action names are matched by case: "answer" is taken, "Answer" is refused.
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
  for (const auto& s : steps) {
    auto r = call_command(*ipc, s.command, "main", s.body);
    // No reply at all ends the test here, while a wrong status or body is noted and the remaining
    // steps still run.
    ASSERT_TRUE(r) << s.command;
    EXPECT_EQ(r->status, s.status) << s.command << " " << s.body;
    EXPECT_EQ(r->body, s.reply) << s.command << " " << s.body;
  }
  // The entry starts this very program, hidden.
  std::string entry = read_file(config / "autostart" / "com.velmorrith.desktop.desktop");
  // The newlines on both sides pin the whole Exec line, so an extra argument would fail the match.
  // The path is compared with its links resolved.
  EXPECT_NE(entry.find("\nExec=\"" + fs::canonical(VELMORRITH_BINARY).string() + "\" --hidden\n"), std::string::npos)
      << entry;
  EXPECT_EQ(read_file(p.data / "autostart-offered"), "1");

  // Stopped last, after both files were read from the running program, so what they hold cannot be
  // the work of its exit.
  auto st = p.child.stop();
  ASSERT_TRUE(st);
  EXPECT_EQ(exit_code(*st), 0) << read_file(p.err);
}

}  // namespace
