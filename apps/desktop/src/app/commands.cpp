/*
 * Maps the text name of an application command to the function that serves it and passes incoming
 * requests on. The table is written by topic, then sorted by name and checked for duplicates while
 * compiling, so nothing has to be set up at start-up and the data is constant afterwards. A
 * request goes through `invoke_handler`, which finds its entry by binary search in `find_command`
 * and gives the request away to the handler stored there. Sorting, duplicate check and search all
 * rely on the same byte order of names, so a change to one has to be made in the others.
 */
#include "app/commands.hpp"

#include <algorithm>
#include <array>

#include <fmt/core.h>

#include "account/account_commands.hpp"
#include "account/account_data.hpp"
#include "account/device.hpp"
#include "account/device_probes.hpp"
#include "account/updater.hpp"
#include "app/crash_reports.hpp"
#include "base/command.hpp"
#include "kept/originals.hpp"
#include "live/bridge_commands.hpp"
#include "live/capture_commands.hpp"
#include "models/engine_commands.hpp"
#include "practice/practice_commands.hpp"
#include "retrieval/folder_commands.hpp"
#include "retrieval/index_bundles.hpp"
#include "retrieval/kept_ocr.hpp"
#include "windows/screen_capture.hpp"
#include "windows/window_commands.hpp"

namespace velmorrith::desktop::app {

namespace shell = platform::shell;
using shell::CommandRequest;
using shell::Reply;

// Builds the error text from the name exactly as the request carried it, with no quoting or
// trimming: "capability_probe" gives "command capability_probe is not implemented yet".
// `not_built` wraps this text in an error reply, so both placeholder handlers word it alike.
std::string not_implemented(std::string_view command) {
  return fmt::format("command {} is not implemented yet", command);
}

namespace {

// ---- handlers of commands this build has no body for: each answers that it is not there yet

Reply not_built(CommandRequest& req) { return Reply::error(not_implemented(req.command)); }

// The request is taken by value and moved on, since whoever holds it has to answer it. `base::now`
// runs `not_built` on the calling thread, so the reply is out before this returns, as a
// synchronous entry promises.
void sync_not_built(CommandRequest req) { base::now(std::move(req), &not_built); }

// Same body as the synchronous placeholder, but run through `base::on_task`, so a command marked
// asynchronous keeps its timing towards the caller even when all it does is answer with an error.
void async_not_built(CommandRequest req) { base::on_task(std::move(req), &not_built); }

// ---- the table

using K = CommandKind;
// One-letter names keep the table rows short. The kind is a label stored beside the handler:
// `invoke_handler` never looks at it and calls every handler the same way, so whether a command
// really runs on the runtime is decided inside the handler itself.
constexpr auto S = K::sync;
constexpr auto A = K::async;
constexpr auto M = K::matcher;

// Without a handler the kind picks the placeholder: A gets the one that goes through the runtime,
// while S and M both get the one that answers before returning, because commands of those two
// kinds reply on the delivering thread.
constexpr CommandEntry entry(std::string_view name, CommandKind kind) {
  return {name, kind, kind == A ? &async_not_built : &sync_not_built};
}
// The given handler is stored as it is. Nothing compares it with `kind`, so when a handler moves
// between replying at once and running on the runtime, the letter in its row has to be changed by
// hand.
constexpr CommandEntry entry(std::string_view name, CommandKind kind, void (*h)(CommandRequest)) { return {name, kind, h}; }

// Rows may stand in any order, since lookups use only the sorted copy. The name is the text
// matched against `request.command`, so renaming a handler function leaves the command reachable,
// while changing the string does not. The size is spelled out here, in the return type of
// `sorted_table` and in `kTable`, and the three must change together with the rows: one row too
// many fails to compile, but one too few leaves an entry with an empty name and a null handler.
constexpr std::array<CommandEntry, 143> kUnsorted{{
    // Live capture
    entry("capture_session_start", S, &live::capture_session_start), entry("capture_session_renew", S, &live::capture_session_renew),
    entry("capture_session_stop", S, &live::capture_session_stop),
    entry("capture_session_is_active", S, &live::capture_session_is_active),
    entry("capture_session_mic_name", S, &live::capture_session_mic_name), entry("mic_diagnosis", S, &live::mic_diagnosis),
    entry("restart_mic_capture", S, &live::restart_mic_capture),
    entry("audio_default_input_name", S, &live::audio_default_input_name),
    // Transcript bridge
    entry("transcript_bridge_start", A, &live::transcript_bridge_start),
    entry("transcript_bridge_stop", A, &live::transcript_bridge_stop),
    entry("transcript_bridge_prewarm", A, &live::transcript_bridge_prewarm),
    entry("transcript_bridge_pause", S, &live::transcript_bridge_pause),
    entry("transcript_bridge_resume", S, &live::transcript_bridge_resume),
    entry("transcript_bridge_is_active", S, &live::transcript_bridge_is_active),
    entry("transcript_bridge_is_paused", S, &live::transcript_bridge_is_paused),
    entry("transcript_bridge_idle_seconds", S, &live::transcript_bridge_idle_seconds),
    entry("transcript_bridge_levels", S, &live::transcript_bridge_levels),
    entry("transcript_bridge_stats", S, &live::transcript_bridge_stats),
    entry("transcript_bridge_mark_activity", M, &live::transcript_bridge_mark_activity),
    entry("transcript_bridge_set_cloud_allowed", M, &live::transcript_bridge_set_cloud_allowed),
    entry("transcript_bridge_provide_cloud_socket", M, &live::transcript_bridge_provide_cloud_socket),
    // On-device models and speech model
    entry("models_state", M, &live::models_state), entry("models_download_again", S, &live::models_download_again),
    entry("models_want_answer_check", S, &live::models_want_answer_check),
    entry("models_prefetch_start", S, &live::models_prefetch_start),
    entry("speech_model_download", S, &live::speech_model_download),
    entry("speech_model_state", S, &live::speech_model_state),
    entry("speech_model_cancel", S, &live::speech_model_cancel), entry("local_ai_engine_status", S, &models::local_ai_engine_status),
    entry("local_ai_engine_retry", A, &models::local_ai_engine_retry),
    // Local retrieval
    entry("local_retrieval_search", A, &retrieval::local_retrieval_search), entry("local_best_passage", A, &retrieval::local_best_passage), entry("retrieval_set_account", A, &retrieval::retrieval_set_account),
    // Folder grants
    entry("folder_pick", A, &retrieval::folder_pick), entry("folder_grant_dry_run", A, &retrieval::folder_grant_dry_run), entry("folder_grant_create", A, &retrieval::folder_grant_create),
    entry("folder_grant_list", A, &retrieval::folder_grant_list), entry("folder_grant_revoke", A, &retrieval::folder_grant_revoke),
    entry("folder_grant_set_cloud_read", A, &retrieval::folder_grant_set_cloud_read),
    entry("folder_set_cloud_reading", A, &retrieval::folder_set_cloud_reading), entry("folder_file_issues", A, &retrieval::folder_file_issues), entry("folder_masked_files", A, &retrieval::folder_masked_files),
    entry("folder_hard_files", A, &retrieval::folder_hard_files), entry("kept_file_read", A, &retrieval::kept_file_read),
    // Text recognition of granted folders
    entry("kept_ocr_next", A, &retrieval::kept_ocr_next), entry("kept_ocr_idle", S, &retrieval::kept_ocr_idle),
    entry("kept_ocr_page_image", A, &retrieval::kept_ocr_page_image),
    entry("kept_ocr_page_layout", A, &retrieval::kept_ocr_page_layout),
    entry("kept_ocr_prepared_page", A, &retrieval::kept_ocr_prepared_page),
    entry("kept_ocr_finish", A, &retrieval::kept_ocr_finish),
    entry("kept_cloud_plan", A, &retrieval::kept_cloud_plan), entry("kept_cloud_file", A, &retrieval::kept_cloud_file),
    entry("kept_cloud_image", A, &retrieval::kept_cloud_image),
    entry("kept_cloud_finish", A, &retrieval::kept_cloud_finish),
    // Index bundles
    entry("index_bundle_begin", A, &retrieval::index_bundle_begin),
    entry("index_bundle_part", A, &retrieval::index_bundle_part),
    entry("index_bundle_finish", A, &retrieval::index_bundle_finish),
    entry("index_bundle_forget", A, &retrieval::index_bundle_forget),
    entry("index_bundle_synced_list", A, &retrieval::index_bundle_synced_list),
    entry("index_bundle_synced_files", A, &retrieval::index_bundle_synced_files),
    // Egress ledger
    entry("egress_summary", A, &retrieval::egress_summary),
    entry("list_egress_ledger", A, &retrieval::list_egress_ledger),
    entry("record_egress_event", S, &retrieval::record_egress_event),
    // Kept conversations, screenshots and notes
    entry("kept_put", A, &kept::kept_put), entry("kept_get", A, &kept::kept_get),
    entry("kept_list", A, &kept::kept_list), entry("kept_remove", A, &kept::kept_remove),
    entry("kept_remove_all", A, &kept::kept_remove_all), entry("note_put", A, &kept::note_put),
    entry("note_pin", A, &kept::note_pin), entry("note_list", A, &kept::note_list),
    entry("note_remove", A, &kept::note_remove),
    // Originals
    entry("originals_put", A, &kept::originals_put), entry("originals_get", A, &kept::originals_get),
    entry("originals_save_copy", A, &kept::originals_save_copy),
    entry("originals_open_in_app", A, &kept::originals_open_in_app),
    entry("originals_pin", S, &kept::originals_pin), entry("originals_pinned", S, &kept::originals_pinned),
    entry("originals_cached", S, &kept::originals_cached),
    entry("originals_cached_bytes", S, &kept::originals_cached_bytes),
    entry("originals_forget_base", S, &kept::originals_forget_base),
    // Private session history
    entry("private_session_save", S, &practice::private_session_save), entry("private_session_list", S, &practice::private_session_list),
    entry("private_session_get", S, &practice::private_session_get), entry("private_session_delete", S, &practice::private_session_delete),
    entry("private_session_delete_all", S, &practice::private_session_delete_all),
    entry("private_session_apply_retention", S, &practice::private_session_apply_retention),
    // Practice
    entry("practice_asked_questions", A, &practice::practice_asked_questions), entry("practice_note_questions", A, &practice::practice_note_questions),
    entry("practice_feedback", A, &practice::practice_feedback), entry("practice_weak_spots", A, &practice::practice_weak_spots),
    entry("session_file_read", A, &practice::session_file_read), entry("practice_session_file_questions", A, &practice::practice_session_file_questions),
    entry("practice_session_file_feedback", A, &practice::practice_session_file_feedback), entry("practice_voice_available", A, &account::practice_voice_available),
    entry("practice_voice_speak", A, &account::practice_voice_speak), entry("practice_voice_stop", S, &account::practice_voice_stop),
    // Account data
    entry("desktop_account_data_bytes", S, &account::desktop_account_data_bytes),
    entry("desktop_remove_account_data", A, &account::desktop_remove_account_data),
    entry("desktop_wipe_local_data", S, &account::desktop_wipe_local_data),
    // Updates
    entry("update_check", A, &account::update_check), entry("update_download", A, &account::update_download),
    entry("update_install", A, &account::update_install), entry("update_ready", S, &account::update_ready),
    entry("update_prefs_get", S, &account::update_prefs_get), entry("update_prefs_set", S, &account::update_prefs_set),
    // Device key and credentials
    entry("device_ensure_key_pair", A, &account::device_ensure_key_pair),
    entry("device_reset_key", A, &account::device_reset_key), entry("device_sign", A, &account::device_sign),
    entry("device_hostname", S, &account::device_hostname),
    entry("session_token_load", A, &account::session_token_load),
    entry("session_token_store", A, &account::session_token_store),
    entry("session_token_clear", A, &account::session_token_clear), entry("keychain_prepare", A, &account::keychain_prepare),
    entry("keychain_heads_up_needed", A, &account::keychain_heads_up_needed),
    entry("keychain_heads_up_done", S, &account::keychain_heads_up_done),
    // Diagnostics and platform probes
    entry("desktop_platform_info", S, &account::desktop_platform_info), entry("desktop_take_crash_reports", S, &desktop_take_crash_reports),
    entry("desktop_take_crash_count", S, &desktop_take_crash_count),
    entry("platform_support", S, &account::platform_support), entry("capture_permission_status", S, &account::capture_permission_status), entry("open_privacy_settings", S, &account::open_privacy_settings),
    entry("disk_encryption_status", A, &account::disk_encryption_status), entry("list_displays", A, &windows::list_displays),
    entry("capture_screenshot", A, &windows::capture_screenshot),
    entry("power_low_battery", A, &account::power_low_battery),
    // Machine capability probe
    entry("capability_probe", S, &account::capability_probe),
    // Windows, shortcuts and start-up
    entry("live_compact_window_open", A, &windows::live_compact_window_open),
    entry("live_compact_window_close", S, &windows::live_compact_window_close),
    entry("live_compact_window_state", S, &windows::live_compact_window_state),
    entry("live_compact_window_update", M, &windows::live_compact_window_update),
    entry("live_compact_window_set_on_top", M, &windows::live_compact_window_set_on_top),
    entry("live_compact_window_set_click_through", M, &windows::live_compact_window_set_click_through),
    entry("live_shortcut_available", M, &windows::live_shortcut_available),
    entry("live_shortcut_raise_main", S, &windows::live_shortcut_raise_main),
    entry("live_shortcuts_set", S, &windows::live_shortcuts_set),
    entry("live_shortcuts_release", S, &windows::live_shortcuts_release),
    entry("autostart_set", S, &windows::autostart_set),
    entry("autostart_state", S, &windows::autostart_state),
    entry("desktop_notify_remote_start", S, &windows::desktop_notify_remote_start),
    entry("desktop_set_remote_start_ready", S, &windows::desktop_set_remote_start_ready),
    entry("desktop_take_webview_teardowns", S, &windows::desktop_take_webview_teardowns),
    // Transcript repair gate
    entry("gate_transcript_repair", S, &live::gate_transcript_repair),
}};

constexpr std::array<CommandEntry, 143> sorted_table() {
  // A copy, because `kUnsorted` is constant and `std::sort` works in place.
  auto t = kUnsorted;
  // Names compare byte by byte, independent of locale, and a prefix comes first: "kept_remove"
  // stands before "kept_remove_all". An underscore sorts below the lowercase letters, so
  // "live_shortcut_raise_main" stands before "live_shortcuts_release". The sort is not stable,
  // which does not matter as long as names are unique.
  std::sort(t.begin(), t.end(), [](const CommandEntry& a, const CommandEntry& b) { return a.name < b.name; });
  return t;
}

// Evaluated by the compiler, so the sorted table exists before any code runs and can be read from
// several threads without a lock.
constexpr std::array<CommandEntry, 143> kTable = sorted_table();

// Works on the sorted table, where equal names are bound to be neighbours, so comparing each entry
// with the one before it is enough.
constexpr bool names_unique() {
  // Starts at 1 because each step looks back at `i - 1`, which at 0 would wrap around to a huge
  // index.
  for (std::size_t i = 1; i < kTable.size(); ++i) {
    if (kTable[i - 1].name == kTable[i].name) return false;
  }
  return true;
}
// A duplicate stops the build. Otherwise the search would stop at the first of the two entries,
// and the handler of the second could never be reached.
static_assert(names_unique(), "a command name appears twice");

}  // namespace

// The span points into the constant table, so it stays valid for the whole run of the program.
std::span<const CommandEntry> command_table() { return kTable; }

const CommandEntry* find_command(std::string_view name) {
  // Finds the first entry whose name is not less than `name`, in about eight comparisons for 143
  // entries. The order used here has to be the one `sorted_table` sorted by, or names that are
  // present could be missed.
  auto it = std::lower_bound(kTable.begin(), kTable.end(), name,
                             [](const CommandEntry& e, std::string_view n) { return e.name < n; });
  // The search gives a position, not a match. "kept_rem" lands on "kept_remove" and is turned down
  // by the name comparison, as is an empty name, which lands on the first entry. A name greater
  // than all others gives `end()`, which has to be tested first because it must not be
  // dereferenced.
  if (it == kTable.end() || it->name != name) return nullptr;
  // Turns the iterator into a plain pointer into the constant table; callers may keep it and must
  // not free it.
  return &*it;
}

// Takes ownership of the request. The name is looked up before the request is moved away, and the
// entry found belongs to the table rather than to the request, so `e` is still good at the call.
bool invoke_handler(CommandRequest request) {
  const CommandEntry* e = find_command(request.command);
  if (e == nullptr) return false;  // the request is released here without a reply
  // Synchronous handlers and the matcher's own commands reply before this returns; an
  // asynchronous handler has handed its request to the runtime.
  e->handler(std::move(request));
  // True means that a handler received the request, not that the command succeeded: a handler that
  // answers with an error also ends here.
  return true;
}

}  // namespace velmorrith::desktop::app
