/*
 * Turns commands into calls on the window functions and turns their results into replies. Each
 * body hands its request to base::now or, for opening the compact window, to base::on_task,
 * together with any readers for the arguments and managed state it needs and a lambda that does
 * the work. The request is moved into that helper, so the lambda must use the request passed back
 * to it, not the outer one. The shortcut table, the autostart marker and the compact window's
 * state live with the application and are shared between commands.
 */
#include "windows/window_commands.hpp"

#include <fmt/core.h>

#include "base/args.hpp"
#include "base/command.hpp"
#include "live/capture_session.hpp"
#include "velmorrith/support/try.hpp"
#include "windows/autostart.hpp"
#include "windows/compact_window.hpp"
#include "windows/live_shortcuts.hpp"
#include "base/toasts.hpp"
#include "windows/tray.hpp"
#include "wire/wire_account.hpp"

namespace velmorrith::desktop::windows {

namespace shell = platform::shell;
using shell::CommandRequest;
using shell::Reply;

namespace {

template <class T>
using Shared = std::shared_ptr<T>;

// An error text in s leaves through VEL_TRY as the answer; a status goes out as the finished JSON
// text of wire::write. Both autostart commands end here, so setting and querying reply in the same
// form.
base::Answer status_reply(const std::expected<AutostartStatus, std::string>& s) {
  VEL_TRY(s);
  return Reply::ok(wire::write(*s));
}

// "bindings": a list of ShortcutBinding records.
std::expected<std::vector<ShortcutBinding>, std::string> read_bindings(const base::Args& args) {
  auto v = args.member("bindings");
  VEL_TRY(v);
  // A null pointer stands for a member that was not given, reported apart from one that is present
  // but not a list.
  if (*v == nullptr) return std::unexpected(args.missing("bindings"));
  const json::Array* list = (*v)->if_array();
  if (list == nullptr) {
    return std::unexpected(args.invalid("bindings", fmt::format("invalid type: {}, expected a sequence", json::describe(**v))));
  }
  std::vector<ShortcutBinding> out;
  out.reserve(list->size());
  // The first bad record fails the whole call, so a partly read list never reaches the shortcut
  // table. An empty list is accepted and yields no bindings.
  for (const json::Value& item : *list) {
    auto b = read_binding(item);
    if (!b) return std::unexpected(args.invalid("bindings", b.error()));
    out.push_back(std::move(*b));
  }
  return out;
}

}  // namespace

void live_shortcuts_set(CommandRequest req) {
  base::now(std::move(req), base::args(base::state<LiveShortcuts>("state"), base::param(&read_bindings)),
            [](CommandRequest& req, const Shared<LiveShortcuts>& state,
               const std::vector<ShortcutBinding>& bindings) -> base::Answer {
              // Entries that set hands back as failed do not fail the command: they go out as a
              // JSON array in a successful reply, empty when there are none. Only an error of set
              // itself becomes an error answer.
              VEL_ASSIGN_OR_RETURN(auto failed, set(*req.app, *state, bindings));
              json::Array list;
              for (auto& a : failed) list.emplace_back(std::move(a));
              return Reply::ok(json::Value(std::move(list)));
            });
}

void live_shortcuts_release(CommandRequest req) {
  base::now(std::move(req), [](CommandRequest& req) {
    (void)req.app->state<LiveShortcuts>();  // the table is reached through the application handle
    return release(*req.app);
  });
}

void live_shortcut_available(CommandRequest req) {
  base::now(std::move(req), base::args(base::text("keys")),
            [](CommandRequest& req, const std::string& keys) { return available(*req.app, keys); });
}

void live_shortcut_raise_main(CommandRequest req) {
  base::now(std::move(req), [](CommandRequest& req) { return raise_main(*req.app); });
}

void autostart_set(CommandRequest req) {
  base::now(std::move(req), base::args(base::state<AutostartMarker>("autostart"), base::flag("enabled")),
            [](CommandRequest& req, const Shared<AutostartMarker>& marker, bool enabled) {
              // Picks the overload taking the application, the marker and the flag; it shares its
              // name with this command but is not a recursive call.
              return status_reply(autostart_set(*req.app, *marker, enabled));
            });
}

void autostart_state(CommandRequest req) {
  base::now(std::move(req), base::args(base::state<AutostartMarker>("autostart")),
            [](CommandRequest& req, const Shared<AutostartMarker>& marker) {
              return status_reply(autostart_state(*req.app, *marker));
            });
}

void desktop_notify_remote_start(CommandRequest req) {
  base::now(std::move(req), base::args(base::state<live::CaptureSession>("capture")),
            [](CommandRequest& req, const Shared<live::CaptureSession>& capture) {
              // Checked before anything is shown, because the notification's text says that
              // capture is on.
              if (!capture->is_active()) return Reply::error("no capture session is running");
              base::show_notification(*req.app, "A session started from your phone",
                                "Capture is on. End it from the tray or your phone.");
              return Reply::null();
            });
}

void desktop_set_remote_start_ready(CommandRequest req) {
  base::now(std::move(req), base::args(base::state<RemoteStartReady>("state"), base::flag("ready")),
            [](CommandRequest&, const Shared<RemoteStartReady>& state, bool ready) { state->value.store(ready); });
}

void desktop_take_webview_teardowns(CommandRequest req) {
  // Reads and clears the count in one atomic step, so a teardown counted meanwhile is not lost
  // between a read and a reset. After three teardowns the first call answers 3 and the next 0, so
  // a caller has to keep the number it got.
  base::now(std::move(req), base::args(base::state<WebviewLifecycle>("state")),
            [](CommandRequest&, const Shared<WebviewLifecycle>& state) { return state->teardowns.exchange(0); });
}

// ---- the compact window

namespace {

// The text "state" is also used for other managed types in these commands; the type parameter is
// what selects the compact window's state.
auto compact_state() { return base::state<CompactWindowState>("state"); }

using Compact = std::shared_ptr<CompactWindowState>;

}  // namespace

void live_compact_window_open(CommandRequest req) {
  // Window operations wait for the shell's loop, so the work runs in a task, never on the
  // delivering thread.
  base::on_task(std::move(req), [](CommandRequest& req) { return compact_window_open(*req.app); });
}

void live_compact_window_state(CommandRequest req) {
  base::now(std::move(req), base::args(compact_state()),
            [](CommandRequest&, const Compact& state) { return compact_window_last_update(*state); });
}

void live_compact_window_close(CommandRequest req) {
  base::now(std::move(req), base::args(compact_state()),
            [](CommandRequest& req, const Compact& state) { return compact_window_close(*req.app, *state); });
}

void live_compact_window_update(CommandRequest req) {
  base::now(std::move(req), base::args(compact_state(), base::value("update")),
            [](CommandRequest& req, const Compact& state, json::Value update) {
              return compact_window_update(*req.app, *state, std::move(update));
            });
}

void live_compact_window_set_on_top(CommandRequest req) {
  base::now(std::move(req), base::args(base::flag("onTop")),
            [](CommandRequest& req, bool on_top) { return compact_window_set_on_top(*req.app, on_top); });
}

void live_compact_window_set_click_through(CommandRequest req) {
  // Unlike "onTop", this flag may be left out. The empty optional is passed on as it is, so "not
  // given" stays distinct from false.
  base::now(std::move(req), base::args(base::optional_flag("on")),
            [](CommandRequest& req, std::optional<bool> on) { return compact_window_set_click_through(*req.app, on); });
}

}  // namespace velmorrith::desktop::windows
