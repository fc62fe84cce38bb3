/*
 * Binds global key combinations to live actions and forwards their presses to the main window.
 * Setting bindings first drops the old ones, then registers each combination with the facility and
 * records its id in the table; the press handler later goes from that id back to the action name.
 * The table sits in the app's state, where `set`, `release` and the handler share it under its
 * lock.
 */
#include "windows/live_shortcuts.hpp"

#include <array>

#include "velmorrith/support/error.hpp"
#include "velmorrith/support/read.hpp"
#include "velmorrith/support/try.hpp"
#include "windows/main_window.hpp"

namespace velmorrith::desktop::windows {

namespace shell = platform::shell;
namespace shortcuts = platform::shortcuts;

namespace {
constexpr std::array<std::string_view, 3> kActions{"answer", "click_through", "screenshot"};
constexpr std::array<std::string_view, 2> kBindingFields{"action", "keys"};

bool known_action(std::string_view a) {
  for (auto k : kActions) {
    if (k == a) return true;
  }
  return false;
}
}  // namespace

std::expected<ShortcutBinding, std::string> read_binding(const json::Value& v) {
  VEL_ASSIGN_OR_RETURN(auto fields, support::read::record(v, {"ShortcutBinding", kBindingFields}));
  ShortcutBinding b;
  // In the same order as kBindingFields, so one loop can check and fill both; reordering one list
  // alone would swap action and keys.
  std::string* out[] = {&b.action, &b.keys};
  for (std::size_t i = 0; i < kBindingFields.size(); ++i) {
    if (fields[i] == nullptr) return std::unexpected(support::read::missing(kBindingFields[i]));
    VEL_ASSIGN_OR_RETURN(*out[i], support::read::text(*fields[i]));
  }
  return b;
}

std::expected<void, std::string> release(shell::App& app) {
  if (auto state = app.try_state<LiveShortcuts>()) {
    // A poisoned lock is passed over, so the combinations are still unregistered below.
    if (auto table = state->table.lock()) (*table)->clear();
  }
  VEL_TRY(app.shortcuts()->unregister_all(), support::as_text);
  return {};
}

std::expected<std::vector<std::string>, std::string> set(shell::App& app, LiveShortcuts& state,
                                                        const std::vector<ShortcutBinding>& bindings) {
  VEL_TRY(release(app));
  std::vector<std::string> failed;
  for (const auto& b : bindings) {
    // An unknown action ends the whole call, whereas a combination that cannot be parsed or
    // registered only adds its action to the reply and the loop goes on.
    if (!known_action(b.action)) return std::unexpected("unknown action " + b.action);
    auto combination = shortcuts::parse(b.keys);
    if (!combination) {
      failed.push_back(b.action);
      continue;
    }
    if (!app.shortcuts()->register_combination(*combination)) {
      failed.push_back(b.action);
      continue;
    }
    auto table = state.table.lock();
    VEL_TRY(table);  // the combination stays registered
    (**table)[combination->id()] = b.action;
  }
  return failed;
}

bool available(shell::App& app, std::string_view keys) {
  auto combination = shortcuts::parse(keys);
  if (!combination) return false;
  const auto& facility = app.shortcuts();
  // Asked first, because the trial below ends by unregistering and would take away a combination
  // that is in use.
  if (facility->is_registered(*combination)) return true;
  if (!facility->register_combination(*combination)) return false;
  return facility->unregister(*combination).has_value();
}

std::expected<void, std::string> raise_main(shell::App& app) {
  auto w = app.get_window(kMainWindowLabel);
  if (!w) return {};
  VEL_TRY(w->unminimize(), support::as_text);
  VEL_TRY(w->show(), support::as_text);
  VEL_TRY(w->set_focus(), support::as_text);
  return {};
}

void on_live_shortcut(shell::App& app, const shortcuts::ShortcutEvent& event) {
  if (event.state != shortcuts::KeyState::pressed) return;
  auto state = app.try_state<LiveShortcuts>();
  if (!state) return;
  std::string action;
  {
    auto table = state->table.lock();
    if (!table) return;
    auto it = (*table)->find(event.id);
    if (it == (*table)->end()) return;
    // Copied, since a release may clear the entry as soon as the lock is gone.
    action = it->second;
  }
  std::string payload;
  // The payload is JSON text, so the action answer is sent with its quotation marks.
  json::append_quoted(payload, action);
  (void)app.emit_to(kMainWindowLabel, kLiveShortcutEvent, std::move(payload));
}

}  // namespace velmorrith::desktop::windows
