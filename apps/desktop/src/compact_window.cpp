/*
 * Keeps the compact window's last state value and its two flags in CompactWindowState, and passes
 * changes on to the window when it exists. Both flag setters hold the state's lock across their
 * window calls and write the flags last, so a failed call leaves the stored flags as they were.
 * Both also store click-through as true only together with on-top.
 */
#include "compact_window.hpp"

namespace velmorrith::desktop {

std::expected<void, std::string> compact_window_update(platform::shell::App& app, CompactWindowState& state,
                                                       json::Value update) {
  // Serialized first, because the move into last_update below leaves `update` unspecified.
  std::string payload = json::dump(update);
  {
    auto guard = state.inner.lock();
    if (!guard) return std::unexpected(guard.error());
    (*guard)->last_update = std::move(update);
  }
  if (app.window_exists(kCompactWindowLabel)) {
    if (auto r = app.emit_to(kCompactWindowLabel, kCompactStateEvent, std::move(payload)); !r) {
      return std::unexpected(r.error().message);
    }
  }
  return {};
}

std::expected<void, std::string> compact_window_set_on_top(platform::shell::App& app, bool on_top) {
  auto state = app.state<CompactWindowState>();
  auto guard = state->inner.lock();
  if (!guard) return std::unexpected(guard.error());
  // Leaving on-top also drops click-through for good: with both flags true, passing false and then
  // true ends with on-top true and click-through false.
  const bool click_through = on_top && (*guard)->click_through;
  if (auto w = app.get_window(kCompactWindowLabel)) {
    if (auto r = w->set_always_on_top(on_top); !r) return std::unexpected(r.error().message);
    if (auto r = w->set_ignore_cursor_events(click_through); !r) return std::unexpected(r.error().message);
  }
  (*guard)->on_top = on_top;
  (*guard)->click_through = click_through;
  return {};
}

std::expected<bool, std::string> compact_window_set_click_through(platform::shell::App& app, std::optional<bool> on) {
  auto w = app.get_window(kCompactWindowLabel);
  if (!w) return false;
  auto state = app.state<CompactWindowState>();
  auto guard = state->inner.lock();
  if (!guard) return std::unexpected(guard.error());
  const bool wanted = on.value_or(!(*guard)->click_through);
  // Asking for click-through while not on top yields false, not an error.
  const bool now = wanted && (*guard)->on_top;
  if (auto r = w->set_ignore_cursor_events(now); !r) return std::unexpected(r.error().message);
  (*guard)->click_through = now;
  return now;
}

}  // namespace velmorrith::desktop
