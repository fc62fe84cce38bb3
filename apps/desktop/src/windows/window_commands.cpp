#include "windows/window_commands.hpp"

#include <fmt/core.h>

#include "base/args.hpp"
#include "live/capture_session.hpp"
#include "velmorrith/support/try.hpp"
#include "windows/autostart.hpp"
#include "windows/live_shortcuts.hpp"
#include "base/toasts.hpp"
#include "windows/tray.hpp"
#include "wire/wire_account.hpp"

namespace velmorrith::desktop::windows {

namespace shell = platform::shell;
using shell::CommandRequest;
using shell::Reply;

namespace {

void reply_error(CommandRequest& req, const std::string& text) { req.responder.reply(Reply::error(text)); }

void reply_status(CommandRequest& req, const std::expected<AutostartStatus, std::string>& s) {
  if (!s) return reply_error(req, s.error());
  req.responder.reply(Reply::ok(wire::write(*s)));
}

void reply_void(CommandRequest& req, const std::expected<void, std::string>& r) {
  if (!r) return reply_error(req, r.error());
  req.responder.reply(Reply::null());
}

// "bindings": a list of ShortcutBinding records.
std::expected<std::vector<ShortcutBinding>, std::string> read_bindings(const base::Args& args) {
  auto v = args.member("bindings");
  VEL_TRY(v);
  if (*v == nullptr) return std::unexpected(args.missing("bindings"));
  const json::Array* list = (*v)->if_array();
  if (list == nullptr) {
    return std::unexpected(args.invalid("bindings", fmt::format("invalid type: {}, expected a sequence", json::describe(**v))));
  }
  std::vector<ShortcutBinding> out;
  out.reserve(list->size());
  for (const json::Value& item : *list) {
    auto b = read_binding(item);
    if (!b) return std::unexpected(args.invalid("bindings", b.error()));
    out.push_back(std::move(*b));
  }
  return out;
}

}  // namespace

void live_shortcuts_set(CommandRequest req) {
  base::Args args(req);
  auto state = args.state<LiveShortcuts>("state");
  if (!state) return reply_error(req, state.error());
  auto bindings = read_bindings(args);
  if (!bindings) return reply_error(req, bindings.error());
  auto failed = set(*req.app, **state, *bindings);
  if (!failed) return reply_error(req, failed.error());
  json::Array list;
  for (auto& a : *failed) list.emplace_back(std::move(a));
  req.responder.reply(Reply::ok(json::Value(std::move(list))));
}

void live_shortcuts_release(CommandRequest req) {
  (void)req.app->state<LiveShortcuts>();  // the table is reached through the application handle
  reply_void(req, release(*req.app));
}

void live_shortcut_available(CommandRequest req) {
  base::Args args(req);
  auto keys = args.text("keys");
  if (!keys) return reply_error(req, keys.error());
  req.responder.reply(Reply::ok(json::Value(available(*req.app, *keys))));
}

void live_shortcut_raise_main(CommandRequest req) { reply_void(req, raise_main(*req.app)); }

void autostart_set(CommandRequest req) {
  base::Args args(req);
  auto marker = args.state<AutostartMarker>("autostart");
  if (!marker) return reply_error(req, marker.error());
  auto enabled = args.flag("enabled");
  if (!enabled) return reply_error(req, enabled.error());
  reply_status(req, autostart_set(*req.app, **marker, *enabled));
}

void autostart_state(CommandRequest req) {
  base::Args args(req);
  auto marker = args.state<AutostartMarker>("autostart");
  if (!marker) return reply_error(req, marker.error());
  reply_status(req, autostart_state(*req.app, **marker));
}

void desktop_notify_remote_start(CommandRequest req) {
  base::Args args(req);
  auto capture = args.state<live::CaptureSession>("capture");
  if (!capture) return reply_error(req, capture.error());
  if (!(*capture)->is_active()) return reply_error(req, "no capture session is running");
  base::show_notification(*req.app, "A session started from your phone",
                    "Capture is on. End it from the tray or your phone.");
  req.responder.reply(Reply::null());
}

void desktop_set_remote_start_ready(CommandRequest req) {
  base::Args args(req);
  auto state = args.state<RemoteStartReady>("state");
  if (!state) return reply_error(req, state.error());
  auto ready = args.flag("ready");
  if (!ready) return reply_error(req, ready.error());
  (*state)->value.store(*ready);
  req.responder.reply(Reply::null());
}

void desktop_take_webview_teardowns(CommandRequest req) {
  base::Args args(req);
  auto state = args.state<WebviewLifecycle>("state");
  if (!state) return reply_error(req, state.error());
  req.responder.reply(Reply::ok(json::Value((*state)->teardowns.exchange(0))));
}

}  // namespace velmorrith::desktop::windows
