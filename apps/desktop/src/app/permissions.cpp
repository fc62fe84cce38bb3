/*
 * Builds the two halves of the program's access control: a table of the permissions that exist,
 * area by area, and the capabilities that say which windows hold which of them. Most manifests
 * derive an allow and a deny permission from each command name; the dialog one is written out by
 * hand. The halves meet by name alone, so a string in a capability has to match an id the table
 * holds: bare for the application's own commands, with the area in front for others, as in
 * core:event:allow-listen.
 */
#include "app/permissions.hpp"

#include <array>

#include "app/commands.hpp"

namespace velmorrith::desktop::app {

// Gives the form a command takes inside permission ids: is_enabled becomes is-enabled, and so
// allow-is-enabled. Nothing but underscores changes.
std::string kebab(std::string_view command) {
  std::string out(command);
  for (auto& c : out) {
    if (c == '_') c = '-';
  }
  return out;
}

namespace {

// The command goes into the third field, the allowed commands, and the fourth stays empty. The id
// is stored as given rather than derived from the command, which lets several ids stand for one
// command, as the dialog manifest needs.
acl::Permission allow(std::string id, std::string_view command) {
  return acl::Permission{std::move(id), std::nullopt, {std::string(command)}, {}};
}
// The mirror of allow, with the command in the fourth field. The two lists are told apart by
// position alone, so swapping them would still compile and turn a denial into a grant.
acl::Permission deny(std::string id, std::string_view command) {
  return acl::Permission{std::move(id), std::nullopt, {}, {std::string(command)}};
}

// An area whose every command has "allow-<kebab>" and "deny-<kebab>", with a default set.
acl::Manifest area(std::initializer_list<std::string_view> commands, std::initializer_list<std::string_view> defaults) {
  acl::Manifest m;
  // Set even when defaults is empty, so an area such as global-shortcut has a default set with no
  // members rather than no default set.
  m.default_set = acl::PermissionSet{"default", "", {}};
  // Members are taken as written, already in the allow-<kebab> form, and are not checked against
  // commands. A command renamed in one list has to be renamed in the other as well.
  for (auto d : defaults) m.default_set->members.emplace_back(d);
  for (auto c : commands) {
    std::string k = kebab(c);
    // The key and the permission's own id are the same string, while the command inside keeps its
    // underscores: emit_to is found under allow-emit-to.
    m.permissions.emplace("allow-" + k, allow("allow-" + k, c));
    m.permissions.emplace("deny-" + k, deny("deny-" + k, c));
  }
  return m;
}

acl::Manifest app_manifest() {
  acl::Manifest m;  // no default set: application permissions are granted one by one
  // Walks the command table, so a command added there gets both permissions with no change here. A
  // window still does not hold them until a capability names one, which for most commands means
  // adding it to kLocalhostApp.
  for (const auto& e : command_table()) {
    std::string k = kebab(e.name);
    m.permissions.emplace("allow-" + k, allow("allow-" + k, e.name));
    m.permissions.emplace("deny-" + k, deny("deny-" + k, e.name));
  }
  return m;
}

acl::Manifest dialog_manifest() {
  acl::Manifest m;
  // Three ids are enough to cover the three commands behind this area: message, save and open.
  m.default_set = acl::PermissionSet{"default", "", {"allow-message", "allow-save", "allow-open"}};
  // Ask, confirm and message are three ids for the single command message, which is why area()
  // cannot build this manifest: it would make a command out of each. Allowing any one of them
  // names the same command as allowing the others.
  for (std::string_view id : {"allow-ask", "allow-confirm", "allow-message"}) m.permissions.emplace(std::string(id), allow(std::string(id), "message"));
  // The denials share that command too, so deny-ask names message itself and not a separate
  // command for questions.
  for (std::string_view id : {"deny-ask", "deny-confirm", "deny-message"}) m.permissions.emplace(std::string(id), deny(std::string(id), "message"));
  m.permissions.emplace("allow-open", allow("allow-open", "open"));
  m.permissions.emplace("allow-save", allow("allow-save", "save"));
  m.permissions.emplace("deny-open", deny("deny-open", "open"));
  m.permissions.emplace("deny-save", deny("deny-save", "save"));
  return m;
}

// The application permissions of the "localhost" capability, in the form app_manifest gives its
// ids. The size is written by hand: one string too many does not compile, but one too few does,
// and leaves an empty name at the end. When an entry is added or removed, change this size
// together with the size and the three fixed positions in localhost_all.
constexpr std::array<std::string_view, 131> kLocalhostApp{
    "allow-update-check", "allow-update-download", "allow-update-install", "allow-update-ready",
    "allow-update-prefs-get", "allow-update-prefs-set", "allow-device-hostname", "allow-device-ensure-key-pair",
    "allow-device-sign", "allow-device-reset-key", "allow-desktop-platform-info", "allow-folder-pick",
    "allow-folder-grant-dry-run", "allow-folder-grant-create", "allow-folder-grant-list", "allow-folder-hard-files",
    "allow-folder-masked-files", "allow-folder-file-issues", "allow-folder-grant-revoke", "allow-kept-file-read",
    "allow-session-file-read", "allow-folder-grant-set-cloud-read", "allow-retrieval-set-account",
    "allow-kept-cloud-plan", "allow-kept-cloud-image", "allow-kept-cloud-file", "allow-kept-cloud-finish",
    "allow-folder-set-cloud-reading", "allow-index-bundle-begin", "allow-index-bundle-part",
    "allow-index-bundle-finish", "allow-index-bundle-forget", "allow-index-bundle-synced-list",
    "allow-index-bundle-synced-files", "allow-local-retrieval-search", "allow-local-best-passage",
    "allow-local-ai-engine-status", "allow-local-ai-engine-retry", "allow-platform-support",
    "allow-speech-model-state", "allow-speech-model-download", "allow-speech-model-cancel",
    "allow-capability-probe", "allow-record-egress-event", "allow-list-egress-ledger",
    "allow-capture-session-start", "allow-capture-session-renew", "allow-capture-session-stop",
    "allow-capture-session-is-active", "allow-audio-default-input-name", "allow-capture-session-mic-name",
    "allow-mic-diagnosis", "allow-restart-mic-capture", "allow-capture-screenshot", "allow-list-displays",
    "allow-live-shortcuts-set", "allow-live-shortcuts-release", "allow-live-shortcut-available",
    "allow-live-shortcut-raise-main", "allow-transcript-bridge-start", "allow-transcript-bridge-prewarm",
    "allow-transcript-bridge-stop", "allow-transcript-bridge-is-active", "allow-transcript-bridge-stats",
    "allow-transcript-bridge-levels", "allow-desktop-take-webview-teardowns", "allow-desktop-take-crash-count",
    "allow-desktop-take-crash-reports", "allow-gate-transcript-repair", "allow-transcript-bridge-idle-seconds",
    "allow-transcript-bridge-mark-activity", "allow-transcript-bridge-pause", "allow-transcript-bridge-resume",
    "allow-transcript-bridge-is-paused", "allow-transcript-bridge-provide-cloud-socket",
    "allow-transcript-bridge-set-cloud-allowed", "allow-private-session-save", "allow-private-session-list",
    "allow-private-session-get", "allow-private-session-delete", "allow-private-session-delete-all",
    "allow-private-session-apply-retention", "allow-practice-asked-questions", "allow-practice-note-questions",
    "allow-practice-weak-spots", "allow-practice-feedback", "allow-practice-session-file-questions",
    "allow-practice-session-file-feedback", "allow-practice-voice-available", "allow-practice-voice-speak",
    "allow-practice-voice-stop", "allow-desktop-wipe-local-data", "allow-desktop-set-remote-start-ready",
    "allow-desktop-notify-remote-start", "allow-desktop-remove-account-data", "allow-desktop-account-data-bytes",
    "allow-egress-summary", "allow-models-state", "allow-models-prefetch-start", "allow-models-download-again",
    "allow-models-want-answer-check", "allow-live-compact-window-open", "allow-live-compact-window-close",
    "allow-live-compact-window-set-on-top", "allow-live-compact-window-set-click-through",
    "allow-live-compact-window-update", "allow-live-compact-window-state", "allow-capture-permission-status",
    "allow-open-privacy-settings", "allow-autostart-state", "allow-autostart-set", "allow-originals-put",
    "allow-originals-get", "allow-originals-cached", "allow-originals-forget-base", "allow-originals-cached-bytes",
    "allow-originals-pin", "allow-originals-pinned", "allow-originals-open-in-app", "allow-originals-save-copy",
    "allow-kept-put", "allow-kept-list", "allow-kept-get", "allow-kept-remove", "allow-kept-remove-all",
    "allow-note-put", "allow-note-list", "allow-note-pin", "allow-note-remove", "allow-disk-encryption-status",
    "allow-power-low-battery",
};

// Joins the application's names and three core ones while compiling, so the full list is a
// constant with nothing to set up at start. The size is the 131 names above plus 3.
constexpr std::array<std::string_view, 134> localhost_all() {
  std::array<std::string_view, 134> out{};
  // Fills positions 0 to 130. The three assignments below come after it and would overwrite any
  // name copied to 131 or beyond, so a longer list needs them moved up.
  for (std::size_t i = 0; i < kLocalhostApp.size(); ++i) out[i] = kLocalhostApp[i];
  out[131] = "core:app:allow-version";
  // The core permissions are named one at a time instead of through a default set:
  // core:event:default would bring emit and emit_to along with listen and unlisten.
  out[132] = "core:event:allow-listen";
  out[133] = "core:event:allow-unlisten";
  return out;
}
constexpr std::array<std::string_view, 134> kLocalhost = localhost_all();

}  // namespace

// The span points into a constant with static storage, so it stays valid for the whole run and the
// caller has nothing to free. It covers the application's names first and the three core ones
// last.
std::span<const std::string_view> localhost_permissions() { return kLocalhost; }

// Each key is an area name, the part that stands before the last colon in a qualified permission
// such as core:app:allow-version. The table says what can be named; an entry here grants nothing
// until a capability refers to it.
acl::Table build_acl_table() {
  acl::Table t;
  // The application's own area, the one whose manifest has no default set.
  t.emplace(std::string(acl::kAppArea), app_manifest());
  t.emplace("autostart", area({"disable", "enable", "is_enabled"}, {"allow-enable", "allow-disable", "allow-is-enabled"}));
  {
    // This area has no commands of its own. Its default set is made of the default sets of the
    // nine core areas added below, so a new core area has to be listed here as well to be part of
    // it.
    acl::Manifest core;
    core.default_set = acl::PermissionSet{
        "default",
        "",
        {"core:path:default", "core:event:default", "core:window:default", "core:webview:default", "core:app:default",
         "core:image:default", "core:resources:default", "core:menu:default", "core:tray:default"}};
    t.emplace("core", std::move(core));
  }
  // Seven commands stay out of the default set, among them app_hide, app_show, set_app_theme and
  // remove_data_store; a window needs each of those by name.
  t.emplace("core:app",
            area({"app_hide", "app_show", "bundle_type", "default_window_icon", "fetch_data_store_identifiers",
                  "identifier", "name", "register_listener", "remove_data_store", "remove_listener", "set_app_theme",
                  "set_dock_visibility", "supports_multiple_windows", "shell_version", "version"},
                 {"allow-version", "allow-name", "allow-shell-version", "allow-identifier", "allow-bundle-type",
                  "allow-register-listener", "allow-remove-listener", "allow-supports-multiple-windows"}));
  // All four commands are in the default set, sending as well as listening.
  t.emplace("core:event", area({"emit", "emit_to", "listen", "unlisten"},
                               {"allow-listen", "allow-unlisten", "allow-emit", "allow-emit-to"}));
  t.emplace("core:image", area({"from_bytes", "from_path", "new", "rgba", "size"},
                               {"allow-new", "allow-from-bytes", "allow-from-path", "allow-rgba", "allow-size"}));
  // Every command listed is also in the default set, so a new one belongs in both lists to keep it
  // so. The same holds for the image, path, resources and tray areas.
  t.emplace("core:menu",
            area({"append", "create_default", "get", "insert", "is_checked", "is_enabled", "items", "new", "popup",
                  "prepend", "remove", "remove_at", "set_accelerator", "set_as_app_menu", "set_as_help_menu_for_nsapp",
                  "set_as_window_menu", "set_as_windows_menu_for_nsapp", "set_checked", "set_enabled", "set_icon",
                  "set_text", "text"},
                 {"allow-new", "allow-append", "allow-prepend", "allow-insert", "allow-remove", "allow-remove-at",
                  "allow-items", "allow-get", "allow-popup", "allow-create-default", "allow-set-as-app-menu",
                  "allow-set-as-window-menu", "allow-text", "allow-set-text", "allow-is-enabled", "allow-set-enabled",
                  "allow-set-accelerator", "allow-set-as-windows-menu-for-nsapp", "allow-set-as-help-menu-for-nsapp",
                  "allow-is-checked", "allow-set-checked", "allow-set-icon"}));
  t.emplace("core:path",
            area({"basename", "dirname", "extname", "is_absolute", "join", "normalize", "resolve", "resolve_directory"},
                 {"allow-resolve-directory", "allow-resolve", "allow-normalize", "allow-join", "allow-dirname",
                  "allow-extname", "allow-basename", "allow-is-absolute"}));
  t.emplace("core:resources", area({"close"}, {"allow-close"}));
  t.emplace("core:tray",
            area({"get_by_id", "new", "remove_by_id", "set_icon", "set_icon_as_template", "set_icon_with_as_template",
                  "set_menu", "set_show_menu_on_left_click", "set_temp_dir_path", "set_title", "set_tooltip",
                  "set_visible"},
                 {"allow-new", "allow-get-by-id", "allow-remove-by-id", "allow-set-icon", "allow-set-menu",
                  "allow-set-tooltip", "allow-set-title", "allow-set-visible", "allow-set-temp-dir-path",
                  "allow-set-icon-as-template", "allow-set-icon-with-as-template", "allow-set-show-menu-on-left-click"}));
  // The default set covers listing webviews, reading their position and size, and toggling the
  // developer tools. Creating, closing, moving or printing a webview takes a permission of its
  // own.
  t.emplace("core:webview",
            area({"clear_all_browsing_data", "create_webview", "create_webview_window", "get_all_webviews",
                  "internal_toggle_devtools", "print", "reparent", "set_webview_auto_resize",
                  "set_webview_background_color", "set_webview_focus", "set_webview_position", "set_webview_size",
                  "set_webview_zoom", "webview_close", "webview_hide", "webview_position", "webview_show",
                  "webview_size"},
                 {"allow-get-all-webviews", "allow-webview-position", "allow-webview-size",
                  "allow-internal-toggle-devtools"}));
  // The default set holds the commands that read window and monitor state, plus
  // internal_toggle_maximize. Those that change a window, such as close, create, show, the set_
  // commands and even toggle_maximize, are left out, so put a new command in the second list just
  // when it reads.
  t.emplace("core:window",
            area({"activity_name", "available_monitors", "center", "close", "create", "current_monitor",
                  "cursor_position", "destroy", "get_all_windows", "hide", "inner_position", "inner_size",
                  "internal_toggle_maximize", "is_always_on_top", "is_closable", "is_decorated", "is_enabled",
                  "is_focused", "is_fullscreen", "is_maximizable", "is_maximized", "is_minimizable", "is_minimized",
                  "is_resizable", "is_visible", "maximize", "minimize", "monitor_from_point", "outer_position",
                  "outer_size", "primary_monitor", "request_user_attention", "scale_factor", "scene_identifier",
                  "set_always_on_bottom", "set_always_on_top", "set_background_color", "set_badge_count",
                  "set_badge_label", "set_closable", "set_content_protected", "set_cursor_grab", "set_cursor_icon",
                  "set_cursor_position", "set_cursor_visible", "set_decorations", "set_effects", "set_enabled",
                  "set_focus", "set_focusable", "set_fullscreen", "set_icon", "set_ignore_cursor_events",
                  "set_max_size", "set_maximizable", "set_min_size", "set_minimizable", "set_overlay_icon",
                  "set_position", "set_progress_bar", "set_resizable", "set_shadow", "set_simple_fullscreen",
                  "set_size", "set_size_constraints", "set_skip_taskbar", "set_theme", "set_title",
                  "set_title_bar_style", "set_visible_on_all_workspaces", "show", "start_dragging",
                  "start_resize_dragging", "theme", "title", "toggle_maximize", "unmaximize", "unminimize"},
                 {"allow-get-all-windows", "allow-scale-factor", "allow-inner-position", "allow-outer-position",
                  "allow-inner-size", "allow-outer-size", "allow-is-fullscreen", "allow-is-minimized",
                  "allow-is-maximized", "allow-is-focused", "allow-is-decorated", "allow-is-resizable",
                  "allow-is-maximizable", "allow-is-minimizable", "allow-is-closable", "allow-is-visible",
                  "allow-is-enabled", "allow-title", "allow-current-monitor", "allow-primary-monitor",
                  "allow-monitor-from-point", "allow-available-monitors", "allow-cursor-position", "allow-theme",
                  "allow-is-always-on-top", "allow-activity-name", "allow-scene-identifier",
                  "allow-internal-toggle-maximize"}));
  t.emplace("dialog", dialog_manifest());
  // The default set is empty on purpose of the second argument: registering or even querying a
  // shortcut takes a permission named outright.
  t.emplace("global-shortcut", area({"is_registered", "register", "register_all", "unregister", "unregister_all"}, {}));
  // All sixteen commands are in the default set, including request_permission and the channel
  // commands.
  t.emplace("notification",
            area({"batch", "cancel", "check_permissions", "create_channel", "delete_channel", "get_active",
                  "get_pending", "is_permission_granted", "list_channels", "notify", "permission_state",
                  "register_action_types", "register_listener", "remove_active", "request_permission", "show"},
                 {"allow-is-permission-granted", "allow-request-permission", "allow-notify",
                  "allow-register-action-types", "allow-register-listener", "allow-cancel", "allow-get-pending",
                  "allow-remove-active", "allow-get-active", "allow-check-permissions", "allow-show", "allow-batch",
                  "allow-list-channels", "allow-delete-channel", "allow-create-channel", "allow-permission-state"}));
  return t;
}

// Splits the permissions by window, so that a window holds just what its capabilities name. No
// default set is used here, and nothing from the dialog, notification, autostart or
// global-shortcut areas is named.
std::vector<acl::Capability> runtime_capabilities() {
  // Fills in the fields that are the same for all three capabilities, leaving the id, the windows
  // and the permissions to vary.
  auto cap = [](std::string id, std::vector<std::string> windows, std::vector<std::string> permissions) {
    return acl::Capability{std::move(id), "", std::move(windows), {}, std::move(permissions), true, std::nullopt};
  };
  // The capability owns its strings, so the constant views are copied into strings first.
  std::vector<std::string> localhost(kLocalhost.begin(), kLocalhost.end());
  // The main window holds the first two capabilities, while live-compact holds just the first and
  // so has no session-token or keychain permission; adding one of those to kLocalhostApp would
  // hand it to both windows. The kept-ocr window is not in "localhost", which is why its own list
  // repeats allow-capture-session-is-active and allow-power-low-battery. A window with another
  // label gets nothing from these three.
  return {
      cap("localhost", {"main", "live-compact"}, std::move(localhost)),
      cap("session-token", {"main"},
          {"allow-session-token-store", "allow-session-token-load", "allow-session-token-clear",
           "allow-keychain-heads-up-needed", "allow-keychain-heads-up-done", "allow-keychain-prepare"}),
      cap("kept-ocr-reader", {"kept-ocr"},
          {"allow-kept-ocr-next", "allow-kept-ocr-page-image", "allow-kept-ocr-page-layout",
           "allow-kept-ocr-prepared-page", "allow-kept-ocr-finish", "allow-kept-ocr-idle",
           "allow-capture-session-is-active", "allow-power-low-battery"}),
  };
}

}  // namespace velmorrith::desktop::app
