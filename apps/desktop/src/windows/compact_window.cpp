#include "velmorrith/support/error.hpp"
#include "velmorrith/support/try.hpp"
#include "windows/compact_window.hpp"

namespace velmorrith::desktop::windows {

namespace shell = platform::shell;

platform::shell::WindowConfig compact_window_config() {
  shell::WindowConfig c;
  c.label = std::string(kCompactWindowLabel);
  c.route = std::string(kCompactWindowRoute);
  c.title = std::string(kCompactWindowTitle);
  c.width = 420;
  c.height = 560;
  c.min_width = 320;
  c.min_height = 360;
  c.visible = true;
  c.focused = true;
  // Pinning comes later, through the on-top command; a new window always starts unpinned.
  c.always_on_top = false;
  return c;
}

std::expected<CompactWindowFlags, std::string> read_compact_flags(shell::App& app) {
  auto state = app.state<CompactWindowState>();
  auto guard = state->flags.lock();
  VEL_TRY(guard);
  return **guard;
}

namespace {

// Makes the window ignore mouse input exactly when `click_through` is true and tells its page.
std::expected<void, std::string> show_click_through(shell::App& app, bool click_through) {
  auto window = app.get_window(kCompactWindowLabel);
  if (!window) return {};
  VEL_TRY(window->set_ignore_cursor_events(click_through), support::as_text);
  VEL_TRY(app.emit_to(kCompactWindowLabel, kCompactClickThroughEvent, click_through ? "true" : "false"), support::as_text);
  return {};
}

std::expected<void, std::string> store_flags(CompactWindowState& state, CompactWindowFlags flags) {
  auto guard = state.flags.lock();
  VEL_TRY(guard);
  **guard = flags;
  return {};
}

}  // namespace

std::expected<void, std::string> apply_compact_flags(shell::App& app, CompactWindowFlags flags) {
  VEL_TRY(store_flags(*app.state<CompactWindowState>(), flags));
  return show_click_through(app, flags.click_through);
}

std::expected<void, std::string> compact_window_open(shell::App& app) {
  auto state = app.state<CompactWindowState>();
  std::lock_guard order(state->transitions);
  if (auto window = app.get_window(kCompactWindowLabel)) {
    VEL_TRY(window->show(), support::as_text);
    VEL_TRY(window->set_focus(), support::as_text);
    return {};
  }
  // The window is absent, so this only resets the stored flags: the new window is unpinned and
  // takes mouse input, and the flags must say so.
  if (auto r = apply_compact_flags(app, CompactWindowFlags{}); !r) return r;
  VEL_TRY(app.create_window(compact_window_config()), support::as_text);
  return {};
}

std::expected<void, std::string> compact_window_update(shell::App& app, CompactWindowState& state,
                                                       json::Value update) {
  std::string payload = json::dump(update);
  {
    auto guard = state.last_update.lock();
    VEL_TRY(guard);
    **guard = std::move(update);
  }
  if (!app.window_exists(kCompactWindowLabel)) return {};
  VEL_TRY(app.emit_to(kCompactWindowLabel, kCompactStateEvent, std::move(payload)), support::as_text);
  return {};
}

std::expected<std::optional<json::Value>, std::string> compact_window_last_update(CompactWindowState& state) {
  auto guard = state.last_update.lock();
  VEL_TRY(guard);
  return **guard;
}

std::expected<void, std::string> compact_window_set_on_top(shell::App& app, bool on_top) {
  auto state = app.state<CompactWindowState>();
  std::lock_guard order(state->transitions);
  VEL_ASSIGN_OR_RETURN(auto flags, read_compact_flags(app));
  auto window = app.get_window(kCompactWindowLabel);
  if (on_top) {
    // Pinning keeps the stored click-through; nothing is stored when the pin fails.
    if (window) {
      VEL_TRY(window->set_always_on_top(true), support::as_text);
    }
    if (auto r = store_flags(*state, {true, flags.click_through}); !r) return r;
    return window ? show_click_through(app, flags.click_through) : std::expected<void, std::string>{};
  }
  // Unpinning turns click-through off first, so the window is never unpinned while it lets
  // clicks through, not even between the two operations.
  if (auto r = store_flags(*state, {flags.on_top, false}); !r) return r;
  if (window) {
    if (auto r = show_click_through(app, false); !r) return r;
    VEL_TRY(window->set_always_on_top(false), support::as_text);
  }
  return store_flags(*state, {false, false});
}

std::expected<bool, std::string> compact_window_set_click_through(shell::App& app, std::optional<bool> on) {
  if (!app.window_exists(kCompactWindowLabel)) return false;
  auto state = app.state<CompactWindowState>();
  std::lock_guard order(state->transitions);
  bool now = false;
  {
    VEL_ASSIGN_OR_RETURN(auto guard, state->flags.lock());
    const bool wanted = on.value_or(!guard->click_through);
    // An unpinned window that let clicks through could not be reached again under other windows.
    now = wanted && guard->on_top;
    guard->click_through = now;
  }
  VEL_TRY(show_click_through(app, now));
  return now;
}

std::expected<void, std::string> compact_window_close(shell::App& app, CompactWindowState& state) {
  std::lock_guard order(state.transitions);
  {
    VEL_ASSIGN_OR_RETURN(auto guard, state.last_update.lock());
    guard->reset();
  }
  // While the window still exists this gives it mouse input back and tells its page so.
  if (auto r = apply_compact_flags(app, CompactWindowFlags{}); !r) return r;
  if (auto window = app.get_window(kCompactWindowLabel)) {
    VEL_TRY(window->close(), support::as_text);
  }
  return {};
}

}  // namespace velmorrith::desktop::windows
