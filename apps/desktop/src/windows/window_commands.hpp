#pragma once
// Command bodies of the window surface: live shortcuts, start at sign-in, the phone's session
// hand-over, the main window's teardown count and the compact live window.

#include "velmorrith/platform/shell.hpp"

namespace velmorrith::desktop::windows {

void live_shortcuts_set(platform::shell::CommandRequest req);
void live_shortcuts_release(platform::shell::CommandRequest req);
void live_shortcut_available(platform::shell::CommandRequest req);
void live_shortcut_raise_main(platform::shell::CommandRequest req);
void autostart_set(platform::shell::CommandRequest req);
void autostart_state(platform::shell::CommandRequest req);
void desktop_notify_remote_start(platform::shell::CommandRequest req);
void desktop_set_remote_start_ready(platform::shell::CommandRequest req);
void desktop_take_webview_teardowns(platform::shell::CommandRequest req);

// The compact live window. Opening waits for the shell's loop, so it runs in a task; the others
// answer at once.
void live_compact_window_open(platform::shell::CommandRequest req);
void live_compact_window_state(platform::shell::CommandRequest req);
void live_compact_window_close(platform::shell::CommandRequest req);
void live_compact_window_update(platform::shell::CommandRequest req);
void live_compact_window_set_on_top(platform::shell::CommandRequest req);
void live_compact_window_set_click_through(platform::shell::CommandRequest req);

}  // namespace velmorrith::desktop::windows
