// The command layer through the real shell frame: every command name reaches its own handler
// with its kind, near-miss names are unknown, the permission matrix holds per window, and the
// argument readers give their exact texts.
#include <unistd.h>

#include <filesystem>
#include <map>
#include <set>

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "app/app_context.hpp"
#include "base/args.hpp"
#include "app/commands.hpp"
#include "app/permissions.hpp"
#include "app/setup.hpp"
#include "models/models.hpp"
#include "support/download_fixture.hpp"
#include "support/json_quote.hpp"
#include "support/live_program.hpp"
#include "velmorrith/egress/fetch.hpp"
#include "velmorrith/platform/audio_testing.hpp"
#include "velmorrith/platform/ipc.hpp"
#include "velmorrith/platform/shell_testing.hpp"
#include "windows/tray.hpp"
#include "wire/wire.hpp"

namespace shell = velmorrith::platform::shell;
namespace json = velmorrith::json;
namespace egress = velmorrith::egress;
namespace update_verify = velmorrith::update_verify;
using namespace velmorrith::desktop;
using namespace velmorrith::desktop::app;
using velmorrith::desktop::base::Args;

namespace {
namespace read = velmorrith::support::read;

// A whole program in a directory of its own, with the network, dialogs, audio devices and secret
// store replaced by test versions. The constructor fills the setup options, hands them to the
// shell's setup callback and starts the shell; the tests then send commands through `s` and reach
// the program's state through `s->app()`.
struct Running {
  std::filesystem::path dir;
  std::unique_ptr<shell::TestShell> s;
  Running() {
    char tmpl[] = "/tmp/velmorrith-cmd-XXXXXX";
    // mkdtemp writes the unique suffix into the array itself, so the template has to be a writable
    // char array and not a pointer to a literal.
    dir = ::mkdtemp(tmpl);
    // The update check and the speech model's download go to a closed loopback port instead of
    // the update host and the model hosts.
    egress::TransportSettings t;
    // Each entry reads host:port:target:port. A request for the update host on 443 therefore
    // connects to port 1 on this machine, and the "network" answer expected from update_check
    // below rests on that.
    t.connect_to = {update_verify::build_hosts().update_host + ":443:127.0.0.1:1"};
    for (const char* host : {"downloads.velmorrith.com", "mirror.velmorrith.com", "huggingface.co"}) {
      t.connect_to.push_back(std::string(host) + ":443:127.0.0.1:1");
    }
    shell::Builder b;
    b.invoke_handler(&invoke_handler);
    SetupOptions opts{dir / "data", true, {}};
    opts.transport = t;
    // The live start and the searches ask for the embedder: its download fails at once.
    opts.models = velmorrith::desktop::testing_downloads::no_model_downloads(dir);
    opts.dialogs = velmorrith::platform::dialog::headless_dialogs();  // no session bus is asked
    opts.capture.host = velmorrith::platform::audio::testing::ScriptedHost::make();
    // Never the desktop's own keyring: the device key and sign-in commands run here too.
    opts.secret_store = std::make_shared<velmorrith::platform::credentials::MemorySecretStore>();
    // The options are captured by value because they are a local of this constructor, and the
    // callback must not depend on that local still being there.
    b.setup([opts](shell::App& app) { return setup_app(app, opts); });
    auto ctx = std::make_shared<const app::AppContext>(build_app_context());
    // The program's run-event handler, so the shell's end runs the program's exit step: the
    // downloads the commands started are cancelled and joined before the shell goes, and
    // nothing they hold outlives the test.
    s = std::make_unique<shell::TestShell>(std::move(b), shell_context(ctx), &windows::handle_run_event);
  }
  // The shell has to end first: its exit step joins work that may still use files in the
  // directory, so deleting the directory before that would pull them away from running code.
  ~Running() {
    s.reset();
    std::filesystem::remove_all(dir);
  }
};

using velmorrith::desktop::testing_json::as_json;

// The three totals add up to the table's size, 61 + 74 + 8 = 143. A new command changes the size
// and one of the totals, and it also needs an answer in the test that calls every name.
TEST(CommandTable, HoldsTheKindsOfAll143Commands) {
  auto t = command_table();
  ASSERT_EQ(t.size(), 143u);
  int sync = 0, async = 0, matcher = 0;
  for (const auto& e : t) {
    // The shortest name has at least 8 characters and the longest at most 38. The near-miss test
    // tries a name of 39, one past the upper bound.
    EXPECT_GE(e.name.size(), 8u);
    EXPECT_LE(e.name.size(), 38u);
    (e.kind == CommandKind::sync ? sync : e.kind == CommandKind::async ? async : matcher)++;
  }
  EXPECT_EQ(sync, 61);
  EXPECT_EQ(async, 74);
  EXPECT_EQ(matcher, 8);
}

// Each entry's own kind, against the command list written out by area: totals alone would let
// a sync and an async entry trade places.
TEST(CommandTable, EachEntryHasItsOwnKind) {
  const std::set<std::string_view> async{
      "transcript_bridge_start", "transcript_bridge_stop", "transcript_bridge_prewarm", "local_ai_engine_retry",
      "local_retrieval_search", "local_best_passage", "retrieval_set_account", "folder_pick", "folder_grant_dry_run",
      "folder_grant_create", "folder_grant_list", "folder_grant_revoke", "folder_grant_set_cloud_read",
      "folder_set_cloud_reading", "folder_file_issues", "folder_masked_files", "folder_hard_files", "kept_file_read",
      "kept_ocr_next", "kept_ocr_page_image", "kept_ocr_page_layout", "kept_ocr_prepared_page", "kept_ocr_finish",
      "kept_cloud_plan", "kept_cloud_file", "kept_cloud_image", "kept_cloud_finish", "index_bundle_begin",
      "index_bundle_part", "index_bundle_finish", "index_bundle_forget", "index_bundle_synced_list",
      "index_bundle_synced_files", "egress_summary", "list_egress_ledger", "kept_put", "kept_get", "kept_list",
      "kept_remove", "kept_remove_all", "note_put", "note_pin", "note_list", "note_remove", "originals_put",
      "originals_get", "originals_save_copy", "originals_open_in_app", "practice_asked_questions",
      "practice_note_questions", "practice_feedback", "practice_weak_spots", "session_file_read",
      "practice_session_file_questions", "practice_session_file_feedback", "practice_voice_available",
      "practice_voice_speak", "desktop_remove_account_data", "update_check", "update_download", "update_install",
      "device_ensure_key_pair", "device_reset_key", "device_sign", "session_token_load", "session_token_store",
      "session_token_clear", "keychain_prepare", "keychain_heads_up_needed", "disk_encryption_status",
      "list_displays", "capture_screenshot", "power_low_battery", "live_compact_window_open"};
  const std::set<std::string_view> matcher{
      "transcript_bridge_mark_activity", "transcript_bridge_set_cloud_allowed", "transcript_bridge_provide_cloud_socket",
      "models_state", "live_compact_window_update", "live_compact_window_set_on_top",
      "live_compact_window_set_click_through", "live_shortcut_available"};
  // A set drops repeats, so these sizes also show that no name was written twice in the lists
  // above.
  ASSERT_EQ(async.size(), 74u);
  ASSERT_EQ(matcher.size(), 8u);
  for (const auto& e : command_table()) {
    // A name in neither list is expected to be sync. A new async or matcher command must therefore
    // be added to its list, or it fails here under its own name.
    CommandKind want = async.contains(e.name) ? CommandKind::async : matcher.contains(e.name) ? CommandKind::matcher : CommandKind::sync;
    EXPECT_EQ(e.kind, want) << e.name;
  }
  // The check in the other direction: a misspelled or removed name in the lists would match no
  // table entry in the loop above, and only this lookup shows it.
  for (auto name : async) EXPECT_NE(find_command(name), nullptr) << name;
  for (auto name : matcher) EXPECT_NE(find_command(name), nullptr) << name;
}

// Calls each command without arguments and compares the answer with what an idle program gives.
// The blocks below are tried in order and a match ends with continue, so an earlier block takes a
// name away from the later ones. Moving a block can change which expectation a command is held to.
TEST(CommandTable, EveryNameReachesItsHandlerWithItsKind) {
  Running r;
  for (const auto& e : command_table()) {
    // The kept_ocr_ commands are granted to the "kept-ocr" window and not to "main". Called from
    // the wrong window, they would be answered by the access check and their handlers would not
    // run.
    std::string window = e.name.starts_with("kept_ocr_") ? "kept-ocr" : "main";
    auto a = r.s->call(window, std::string(e.name));
    ASSERT_TRUE(a) << e.name;
    // Sync commands and the matcher's own reply inside the call; async ones from a task.
    if (e.kind != CommandKind::async) {
      EXPECT_TRUE(a->replied_before_return) << e.name;
    }
    if (e.name == "capture_session_is_active") {
      EXPECT_EQ(a->reply.body, "false");
      continue;
    }
    // The capture commands without a session (the scripted host has no devices).
    static const std::map<std::string_view, std::string> kIdleCapture = {
        {"capture_session_stop", "null"},
        {"capture_session_mic_name", "null"},
        {"audio_default_input_name", "null"},
        {"restart_mic_capture", as_json("No microphone is being captured right now.")},
    };
    if (e.name == "mic_diagnosis") {
      // The permission is the machine's own sound server's answer.
      EXPECT_TRUE(a->reply.body.starts_with(R"({"permission":")")) << a->reply.body;
      EXPECT_TRUE(a->reply.body.ends_with(R"(","inputDevices":1,"defaultInput":null,"failure":"none","restartFailures":0})"))
          << a->reply.body;
      continue;
    }
    // These replies are compared whole, but not their kind: "null" is a normal answer here, while
    // the quoted sentence is the JSON form of a message.
    if (auto it = kIdleCapture.find(e.name); it != kIdleCapture.end()) {
      EXPECT_EQ(a->reply.body, it->second) << e.name;
      continue;
    }
    // Both commands stop at the token, so the same sentence fits both, with the command's name put
    // in twice.
    if (e.name == "capture_session_start" || e.name == "capture_session_renew") {
      EXPECT_EQ(a->reply.body, as_json("invalid args `token` for command `" + std::string(e.name) + "`: command " +
                                       std::string(e.name) + " missing required key token"));
      continue;
    }
    if (e.name == "live_compact_window_open" || e.name == "live_compact_window_close" ||
        e.name == "live_compact_window_state") {
      EXPECT_EQ(a->reply.body, "null") << e.name;
      continue;
    }
    if (e.name == "capability_probe") {
      // rfind with position 0 can match only at the very start, so this is a prefix test. The
      // number after the prefix is left open because it differs between machines.
      EXPECT_EQ(a->reply.body.rfind("{\"logical_cores\":", 0), 0u) << a->reply.body;
      continue;
    }
    if (e.name == "local_ai_engine_status" || e.name == "local_ai_engine_retry") {
      EXPECT_EQ(a->reply.body, R"({"ready":true})") << e.name;  // setup committed the build's runtime
      continue;
    }
    if (e.name == "models_state") {
      // Pins the embedder as the first model in the list; its status and the models after it are
      // not compared here.
      EXPECT_EQ(a->reply.body.rfind(R"({"models":[{"id":"embedder",)", 0), 0u) << a->reply.body;
      continue;
    }
    if (e.name == "desktop_take_crash_count" || e.name == "desktop_take_crash_reports") {
      EXPECT_EQ(a->reply.body, e.name == "desktop_take_crash_count" ? "0" : "[]");  // nothing pending
      continue;
    }
    // The window surface's commands that answer without arguments.
    static const std::map<std::string_view, std::string> kWindowSurface = {
        {"live_shortcuts_release", "null"},
        {"live_shortcut_raise_main", "null"},  // "main" is not open: nothing to raise
        {"desktop_take_webview_teardowns", "0"},
        {"desktop_notify_remote_start", as_json("no capture session is running")},
    };
    if (auto it = kWindowSurface.find(e.name); it != kWindowSurface.end()) {
      EXPECT_EQ(a->reply.body, it->second) << e.name;
      continue;
    }
    // The updater with nothing offered or staged.
    static const std::map<std::string_view, std::pair<shell::Reply::Kind, std::string>> kIdleUpdater = {
        {"update_check", {shell::Reply::Kind::error, as_json("network")}},
        {"update_download", {shell::Reply::Kind::error, as_json("no_update")}},
        {"update_install", {shell::Reply::Kind::error, as_json("nothing_staged")}},
        {"update_ready", {shell::Reply::Kind::json, "null"}},
        {"update_prefs_get", {shell::Reply::Kind::json, "true"}},
    };
    // The kind is compared along with the body, since a quoted word could be either a result or an
    // error. The replies hang together: the check cannot reach its host, so there is no update to
    // download and nothing staged to install.
    if (auto it = kIdleUpdater.find(e.name); it != kIdleUpdater.end()) {
      EXPECT_EQ(a->reply.kind, it->second.first) << e.name;
      EXPECT_EQ(a->reply.body, it->second.second) << e.name;
      continue;
    }
    if (e.name == "live_compact_window_set_click_through") {
      EXPECT_EQ(a->reply.body, "false");  // no compact window: nothing to change
      continue;
    }
    // The live transcription and the models with no session and no capture.
    static const std::map<std::string_view, std::string> kIdleBridge = {
        {"transcript_bridge_start", as_json("no active capture source to transcribe")},
        {"transcript_bridge_stop", "null"},
        {"transcript_bridge_prewarm", "null"},
        {"transcript_bridge_pause", as_json("no active transcript bridge session to pause/resume")},
        {"transcript_bridge_resume", as_json("no active transcript bridge session to pause/resume")},
        {"transcript_bridge_is_active", "false"},
        {"transcript_bridge_is_paused", "false"},
        {"transcript_bridge_idle_seconds", "null"},
        {"transcript_bridge_levels", R"({"mic":null,"loopback":null})"},
        {"transcript_bridge_mark_activity", "null"},
        {"models_prefetch_start", "null"},
        {"models_download_again", "null"},
        {"speech_model_cancel", "null"},
    };
    if (auto it = kIdleBridge.find(e.name); it != kIdleBridge.end()) {
      EXPECT_EQ(a->reply.body, it->second) << e.name;
      continue;
    }
    if (e.name == "models_want_answer_check") {
      // A build without the answer check's pins says so in words.
      const auto& spec = models::registry(r.s->app())->spec_for(models::ModelRole::answer_check);
      // The expected answer is worked out from the running program's own registry, so the test
      // holds in builds with the pins and in builds without them.
      EXPECT_EQ(a->reply.body, models::available_in_this_build(spec) ? "null" : as_json(models::unavailable_text(spec)));
      continue;
    }
    if (e.name == "transcript_bridge_stats") {
      // Only the end of the reply is pinned; the fields before it are not compared.
      EXPECT_TRUE(a->reply.body.ends_with(R"("loopbackHealth":"listening"})")) << a->reply.body;
      continue;
    }
    if (e.name == "speech_model_state") {
      // The download asked for just before (the names are in order) may have ended already: it
      // fails closed, since this build carries no pins.
      static const std::set<std::string> kPhases = {R"({"status":"missing","sizeBytes":190180941,"doneBytes":0})",
                                                    R"({"status":"downloading","sizeBytes":190180941,"doneBytes":0,"activity":"downloading"})",
                                                    R"({"status":"failed","sizeBytes":190180941,"doneBytes":0})"};
      // Each accepted reply has the same size and no bytes done, so a download that had received
      // data would fail here. Only the status, and the activity that goes with "downloading", may
      // differ.
      EXPECT_TRUE(kPhases.contains(a->reply.body)) << a->reply.body;
      continue;
    }
    if (e.name == "speech_model_download") {
      // The model's pins are not in this build: the download is refused before any request.
      EXPECT_EQ(a->reply.body, "null");
      continue;
    }
    if (e.name == "list_displays" || e.name == "capture_screenshot") {
      // The machine's own X server answers (or its absence does); their own tests check both.
      EXPECT_NE(a->reply.body, as_json(not_implemented(e.name))) << e.name;
      // Accepts a result or an error that mentions the X display, so the test also passes on a
      // machine without a screen. The comparison before it rules out the placeholder text of a
      // command that is not built.
      EXPECT_TRUE(a->reply.kind == shell::Reply::Kind::json || a->reply.body.find("X display") != std::string::npos)
          << e.name << ": " << a->reply.body;
      continue;
    }
    // Commands whose bodies answer without arguments; their own tests check the replies.
    static const std::set<std::string_view> kAnswerWithoutArguments = {
        "device_hostname", "disk_encryption_status", "capture_permission_status", "power_low_battery",
        "platform_support", "desktop_platform_info", "practice_voice_available", "practice_voice_stop",
        "private_session_list", "private_session_delete_all", "practice_asked_questions", "practice_weak_spots",
        "practice_note_questions",
        "autostart_state", "kept_ocr_idle", "retrieval_set_account", "folder_grant_list", "index_bundle_synced_list",
        "keychain_prepare", "keychain_heads_up_done", "desktop_account_data_bytes", "device_ensure_key_pair",
        "device_reset_key", "session_token_load", "session_token_clear", "desktop_wipe_local_data"};
    // Only the kind is checked. The set includes commands that really delete, such as
    // desktop_wipe_local_data and private_session_delete_all, so this test needs the fixture's own
    // data directory and secret store.
    if (kAnswerWithoutArguments.contains(e.name)) {
      EXPECT_EQ(a->reply.kind, shell::Reply::Kind::json) << e.name << ": " << a->reply.body;
      continue;
    }
    // Every command that gets this far must answer with an error; the blocks below only tell apart
    // which error it is.
    EXPECT_EQ(a->reply.kind, shell::Reply::Kind::error) << e.name;
    // These commands read a required argument before doing anything that could fail in another
    // way. The index_bundle_ prefix would also fit index_bundle_synced_list, but that one answers
    // without arguments and has already been taken by the set above.
    if (e.name == "open_privacy_settings" || e.name == "practice_voice_speak" || e.name == "private_session_save" ||
        e.name == "private_session_get" || e.name == "private_session_delete" ||
        e.name == "private_session_apply_retention" || e.name == "live_shortcuts_set" || e.name == "autostart_set" ||
        e.name == "desktop_set_remote_start_ready" || e.name == "update_prefs_set" ||
        e.name == "keychain_heads_up_needed" || e.name == "session_file_read" || e.name == "practice_feedback" ||
        e.name == "practice_session_file_questions" || e.name == "practice_session_file_feedback" ||
        e.name == "record_egress_event" || e.name == "list_egress_ledger" || e.name == "egress_summary" ||
        e.name == "folder_grant_revoke" || e.name == "folder_grant_set_cloud_read" ||
        e.name == "folder_grant_dry_run" || e.name == "folder_grant_create" || e.name == "folder_file_issues" ||
        e.name == "folder_masked_files" || e.name == "folder_hard_files" || e.name == "kept_file_read" ||
        e.name == "local_retrieval_search" || e.name == "local_best_passage" || e.name.starts_with("index_bundle_") || e.name == "device_sign" ||
        e.name == "session_token_store" || e.name == "desktop_remove_account_data") {
      EXPECT_NE(a->reply.body.find("missing required key"), std::string::npos) << e.name << ": " << a->reply.body;
      continue;
    }
    // Has to stand before the kept_ocr_ prefix test below, which would also match these two names
    // and expect a missing key. They want raw bytes, so the kind of body is refused first.
    if (e.name == "kept_ocr_page_layout" || e.name == "kept_ocr_prepared_page") {
      EXPECT_EQ(a->reply.body, as_json("expected the page image as raw bytes")) << e.name;
      continue;
    }
    // Of the kept_ocr_ commands, the idle one was taken by the set of commands without arguments
    // and the two raw-byte ones by the block above. The rest of the prefix fails on a missing key.
    if (e.name.starts_with("kept_ocr_") || e.name.starts_with("kept_cloud_") || e.name == "folder_set_cloud_reading") {
      EXPECT_NE(a->reply.body.find("missing required key"), std::string::npos) << e.name << ": " << a->reply.body;
      continue;
    }
    static const std::set<std::string_view> kKeptAndOriginals = {
        "kept_put", "kept_get", "kept_list", "kept_remove", "kept_remove_all", "note_put", "note_pin", "note_list",
        "note_remove", "originals_put", "originals_get", "originals_save_copy", "originals_open_in_app",
        "originals_pin", "originals_pinned", "originals_cached", "originals_cached_bytes", "originals_forget_base"};
    if (kKeptAndOriginals.contains(e.name)) {
      // The raw-body commands refuse a JSON body before reading anything else.
      if (e.name == "originals_put" || e.name == "originals_save_copy" || e.name == "originals_open_in_app") {
        EXPECT_EQ(a->reply.body, as_json("expected the file's bytes")) << e.name;
      } else {
        // The remaining commands of this set all report the same key as missing, workspaceId,
        // which ties them to a workspace before anything else is looked at.
        EXPECT_NE(a->reply.body.find("missing required key workspaceId"), std::string::npos) << e.name << ": " << a->reply.body;
      }
      continue;
    }
    if (e.name == "folder_pick") {
      EXPECT_EQ(a->reply.body, as_json("no folder picker is available"));  // the test has no chooser
      continue;
    }
    if (e.name == "transcript_bridge_start") {
      // The bridge's state comes with the live session: the start stops at that parameter.
      EXPECT_EQ(a->reply.body, as_json("state not managed for field `bridge` on command `transcript_bridge_start`. You "
                                       "must call `.manage()` before using this command"));
      continue;
    }
    // The first argument this command misses is `original`, so that is the one the message names.
    if (e.name == "gate_transcript_repair") {
      EXPECT_EQ(a->reply.body, as_json("invalid args `original` for command `gate_transcript_repair`: command "
                                       "gate_transcript_repair missing required key original"));
      continue;
    }
    // Each answer names its own command: not built yet, a missing argument or a missing state.
    EXPECT_NE(a->reply.body.find(std::string(e.name)), std::string::npos) << e.name << ": " << a->reply.body;
    // A sync or async command that reaches this point must still give the placeholder text. Once
    // such a command gets a real body, this line fails until the command has an expectation of its
    // own above.
    if (e.kind != CommandKind::matcher) {
      EXPECT_EQ(a->reply.body, as_json(not_implemented(e.name))) << e.name;
    }
  }
  // One reply for each of the 143 calls. A handler that replied twice would push the count higher,
  // which the single replies checked in the loop would not show.
  EXPECT_EQ(r.s->replies_seen(), 143);
}

// Two programs run one after the other in one process, as the tests run them: the second one's
// "models_state" comes from a model registry of its own, not with the failure the first one
// left in its status list.
TEST(ProgramModels, ASecondProgramInTheProcessStartsFromItsOwnModelStatus) {
  // Cuts the reply at the first comma after "status". Starting the search at that word skips the
  // comma behind the id, so the result runs from the opening brace to the embedder's status. A
  // missing reply is recorded as a failure and gives an empty string, because a lambda that
  // returns a value cannot use the ASSERT macros.
  const auto embedder_entry = [](Running& r) {
    auto a = r.s->call("main", "models_state");
    EXPECT_TRUE(a);
    return a ? a->reply.body.substr(0, a->reply.body.find(',', a->reply.body.find("\"status\""))) : std::string();
  };
  {
    // The inner block ends the first program completely before the second one is built, so the two
    // run one after the other and do not overlap.
    Running first;
    models::registry(first.s->app())->mark_failed(models::ModelRole::embedder);
    // Shows that the failure really was visible in the first program. Without this, the "waiting"
    // below would prove nothing about it being left behind.
    EXPECT_EQ(embedder_entry(first), R"({"models":[{"id":"embedder","status":"failed")");
  }
  Running second;
  EXPECT_EQ(embedder_entry(second), R"({"models":[{"id":"embedder","status":"waiting")");
}

// Each variant is one small step from a real name: a character less or more, another case, a space
// at either end, a hyphen for the underscore. The lookup must therefore compare the whole name
// exactly, without trimming or folding case.
TEST(CommandTable, NearMissNamesAreUnknown) {
  Running r;
  for (const std::string& name : std::vector<std::string>{"kept_pu", "kept_putt", "Kept_put", "kept_put ", " kept_put", "", "kept-put",
                           std::string(39, 'a'), "capture_session_is_activ", "capture_session_is_activee"}) {
    EXPECT_EQ(find_command(name), nullptr) << name;
    auto a = r.s->call("main", name);
    ASSERT_TRUE(a);
    // The message repeats the name just as it was sent. The empty name gives "Command  not found"
    // with two spaces, and " kept_put" keeps its leading space.
    EXPECT_EQ(a->reply.body, as_json("Command " + name + " not found")) << name;
  }
  // The counterpart to the refusals: the exact name is found, so the lookups above did not fail
  // simply because the lookup finds nothing.
  EXPECT_NE(find_command("kept_put"), nullptr);
}

// Derives the expected permission of every command in five windows from the start of its name,
// then asks the access control directly, so no handler runs in the loop. session_token_load, for
// example, counts as a session command: "main" may call it, while "live-compact" and "kept-ocr"
// may not.
TEST(Permissions, MatrixPerWindow) {
  Running r;
  auto is = [](std::string_view n, std::string_view p) { return n.starts_with(p); };
  for (const auto& e : command_table()) {
    const bool ocr_only = is(e.name, "kept_ocr_");
    const bool session = is(e.name, "session_token_") || is(e.name, "keychain_");
    // The reading window gets its own prefix and two named commands besides. Those two are not
    // exclusive to it: "main" and "live-compact" may call them as well.
    const bool ocr_reader = ocr_only || e.name == "capture_session_is_active" || e.name == "power_low_battery";
    // The last two labels are granted nothing. "live-compact-click-through" begins with the label
    // of a real window, so a grant that matched labels by their beginning would fail here.
    const std::pair<std::string, bool> windows[] = {
        {"main", !ocr_only}, {"live-compact", !ocr_only && !session}, {"kept-ocr", ocr_reader},
        {"live-compact-click-through", false}, {"settings", false}};
    for (const auto& [w, allowed] : windows) {
      const auto& acl = r.s->app().access_control();
      EXPECT_EQ(acl.allowed(w, "__app-acl__", e.name), allowed) << e.name << " from " << w;
    }
  }
  // The shell's own commands: version, listen and unlisten for main and live-compact only.
  for (std::string w : {"main", "live-compact", "kept-ocr"}) {
    bool expect = w != "kept-ocr";
    auto a = r.s->call(w, "plugin:core:event|listen");
    // True for exactly one of the three windows: "kept-ocr" must get an error, the other two must
    // not.
    EXPECT_EQ(a->reply.kind == shell::Reply::Kind::error, !expect) << w;
    EXPECT_EQ(r.s->app().access_control().allowed(w, "core:app", "version"), expect);
    // Expected to be refused for all three windows, "main" included: the shell's window commands
    // are not opened to the front end.
    EXPECT_FALSE(r.s->app().access_control().allowed(w, "core:window", "set_size"));
    EXPECT_FALSE(r.s->app().access_control().allowed(w, "core:window", "get_all_windows"));
  }
  // The same refusal through the whole call path. The message comes from the access check and not
  // from the command, so the saved token was not read.
  auto refused = r.s->call("live-compact", "session_token_load");
  EXPECT_EQ(refused->reply.body, as_json("Command session_token_load not allowed by ACL"));
}

// Pins the sizes of the permission tables and what a few identifiers resolve to. Adding a command
// changes several of these numbers together: the application's 286 permissions are twice the 143
// commands, and the total of 670 includes them.
TEST(Permissions, TablesHaveTheirShape) {
  auto t = build_acl_table();
  EXPECT_EQ(t.size(), 15u);
  std::size_t total = 0;
  for (const auto& [k, m] : t) total += m.permissions.size();
  EXPECT_EQ(t.at("__app-acl__").permissions.size(), 286u);
  EXPECT_FALSE(t.at("__app-acl__").default_set);
  EXPECT_EQ(total, 670u);
  EXPECT_EQ(t.at("core:window").permissions.size(), 156u);
  EXPECT_EQ(t.at("core:webview").permissions.size(), 36u);
  namespace acl = velmorrith::platform::shell::acl;
  EXPECT_EQ(acl::resolve(t, "core:window:default")->allowed.size(), 28u);
  EXPECT_EQ(acl::resolve(t, "core:webview:default")->allowed.size(), 4u);
  // This set exists but allows nothing, which differs from the unknown name further down, for
  // which resolve returns no result at all.
  EXPECT_TRUE(acl::resolve(t, "global-shortcut:default")->allowed.empty());
  auto ask = acl::resolve(t, "dialog:allow-ask");
  ASSERT_TRUE(ask);
  // A permission's name need not be its command's name: allow-ask opens the command `message`.
  EXPECT_EQ(ask->allowed, (std::set<acl::CommandKey>{{"dialog", "message"}}));
  auto core = acl::resolve(t, "core:default");
  ASSERT_TRUE(core);
  // The sum is 92 and begins with the 28 window and 4 webview commands counted above. The resolved
  // set holds each command once, so the plain sum is right only while the parts do not overlap.
  EXPECT_EQ(core->allowed.size(), 28u + 4 + 8 + 4 + 5 + 22 + 8 + 1 + 12);
  EXPECT_FALSE(acl::resolve(t, "core:allow-x"));
  // "localhost" names every application command but kept_ocr_* and the six of "session-token".
  std::set<std::string> expected;
  // Leaves out six kept_ocr_ names, three session_token_ names and three keychain_ names: 143 - 12
  // = 131, the number of entries taken from the front of the list below.
  for (const auto& e : command_table()) {
    std::string_view n = e.name;
    if (n.starts_with("kept_ocr_") || n.starts_with("session_token_") || n.starts_with("keychain_")) continue;
    expected.insert("allow-" + kebab(n));
  }
  auto list = localhost_permissions();
  // 131 application commands and three further entries. The size must be asserted first, because
  // the next line steps 131 places into the list.
  ASSERT_EQ(list.size(), 134u);
  // The application's permissions have to come before the other three, in any order among
  // themselves. A repeated entry would shrink the set and break the comparison.
  std::set<std::string> got(list.begin(), list.begin() + 131);
  EXPECT_EQ(got, expected);
}

// Builds a request by hand, without a running shell, which is enough for the argument readers.
// Command and payload are moved in, so the caller passes ownership.
shell::CommandRequest request(std::string command, shell::Payload payload) {
  return shell::CommandRequest{nullptr, "main", std::move(command), std::move(payload), {}, {}, std::nullopt};
}
// Keeps repeated keys, since a parser that merged them would hide the duplicate before the reader
// could report it. The result is dereferenced unchecked, so the text passed in must be valid JSON.
json::Value parse(std::string_view text) {
  json::Options o;
  o.duplicate_keys = json::DuplicateKeys::keep;
  return *json::parse(text, o);
}

TEST(Arguments, ErrorFormsAreExact) {
  using wire::kMicQuestionsArg;
  using wire::kPrivacySettingsTarget;
  using wire::kSessionShapeArg;
  // `kind` picks the reader that is run on `key`, and `expected` is the whole error text. Each
  // case has to be one that its reader refuses.
  struct Case {
    std::string command, body, key, kind, expected;
  };
  const std::vector<Case> cases = {
      {"open_privacy_settings", "{}", "target", "enum",
       "invalid args `target` for command `open_privacy_settings`: command open_privacy_settings missing required key target"},
      {"transcript_bridge_start", R"({"micQuestions":"sometimes"})", "micQuestions", "mic",
       "invalid args `micQuestions` for command `transcript_bridge_start`: unknown variant `sometimes`, expected one of `all`, `clarify_only`, `off`"},
      {"transcript_bridge_start", R"({"sessionShape":"panel"})", "sessionShape", "shape",
       "invalid args `sessionShape` for command `transcript_bridge_start`: unknown variant `panel`, expected `interview` or `live`"},
      {"transcript_bridge_start", R"({"sessionShape":3})", "sessionShape", "shape",
       "invalid args `sessionShape` for command `transcript_bridge_start`: invalid type: integer `3`, expected string or map"},
      {"device_sign", R"({"message":5})", "message", "text",
       "invalid args `message` for command `device_sign`: invalid type: integer `5`, expected a string"},
      {"device_sign", R"({"message":null})", "message", "text",
       "invalid args `message` for command `device_sign`: invalid type: null, expected a string"},
      {"device_sign", R"({"message":"a","message":"b"})", "message", "text",
       "invalid args `message` for command `device_sign`: duplicate field `message`"},
      {"live_compact_window_set_on_top", R"({"onTop":"yes"})", "onTop", "flag",
       "invalid args `onTop` for command `live_compact_window_set_on_top`: invalid type: string \"yes\", expected a boolean"},
      {"kept_list", R"({"limit":-1})", "limit", "u32",
       "invalid args `limit` for command `kept_list`: invalid value: integer `-1`, expected u32"},
      {"kept_list", R"({"limit":4294967296})", "limit", "u32",
       "invalid args `limit` for command `kept_list`: invalid value: integer `4294967296`, expected u32"},
      {"kept_list", R"({"limit":1.5})", "limit", "u32",
       "invalid args `limit` for command `kept_list`: invalid type: floating point `1.5`, expected u32"},
  };
  for (const auto& c : cases) {
    auto req = request(c.command, parse(c.body));
    Args args(req);
    std::string got;
    // This reader gets no fallback index, so a missing key is an error. The two enumerations below
    // pass one, 2 and 0, and are refused only for a wrong value.
    if (c.kind == "enum") got = args.enumeration(c.key, kPrivacySettingsTarget).error();
    if (c.kind == "mic") got = args.enumeration(c.key, kMicQuestionsArg, 2).error();
    if (c.kind == "shape") got = args.enumeration(c.key, kSessionShapeArg, 0).error();
    if (c.kind == "text") got = args.text(c.key).error();
    if (c.kind == "flag") got = args.flag(c.key).error();
    // The 32 is the width in bits. The largest value that fits is 4294967295, so the case with
    // 4294967296 is the first one too large.
    if (c.kind == "u32") got = args.unsigned_int(c.key, 32).error();
    EXPECT_EQ(got, c.expected);
  }
  // Optional arguments: null is the same as a missing key; extra keys are ignored.
  auto req = request("transcript_bridge_start", parse(R"({"micQuestions":null,"extra":1})"));
  // The null falls back to index 2, the third variant, which is `off` in the order the error text
  // above lists them.
  EXPECT_EQ(*Args(req).enumeration("micQuestions", kMicQuestionsArg, 2), 2u);
  EXPECT_EQ(*Args(req).optional_text("socketUrl"), std::nullopt);
  // A variant may also be written as an object with the variant as its key and null as its value.
  // `all` is the first variant, so the answer is 0 and not the fallback 2.
  EXPECT_EQ(*Args(request("x_command", parse(R"({"micQuestions":{"all":null}})"))).enumeration("micQuestions", kMicQuestionsArg, 2), 0u);
  // A bytes payload.
  auto raw = request("originals_put", shell::RawBytes{"abc"});
  // A bytes payload has no keys to look up, so the message says what kind of call was made instead
  // of reporting the key as missing.
  EXPECT_EQ(Args(raw).text("workspaceId").error(),
            "invalid args `workspaceId` for command `originals_put`: command originals_put expected a value for key "
            "workspaceId but the IPC call used a bytes payload");
}

// A record can be written as an object, read by field name, or as an array, read by position. Both
// give the entries in the order of `fields`, whatever order the object had.
TEST(Arguments, RecordsAcceptObjectsAndArrays) {
  const std::array<std::string_view, 2> fields{"provider", "languages"};
  read::RecordShape shape{"CloudStartArgs", fields};
  // The keys stand in the other order than in `fields`, and there is one extra key. Entry 0 must
  // still be the provider, and the extra key is ignored. The entries are pointers, so the parsed
  // values are kept in named variables while they are read.
  const auto obj_value = parse(R"({"languages":["en"],"provider":"x","other":1})");
  const auto arr_value = parse(R"(["x",["en"]])");
  const auto missing_value = parse(R"({"provider":"x"})");
  auto obj = read::record(obj_value, shape);
  ASSERT_TRUE(obj);
  EXPECT_EQ(*(*obj)[0]->if_string(), "x");
  auto arr = read::record(arr_value, shape);
  ASSERT_TRUE(arr);
  EXPECT_EQ(*(*arr)[0]->if_string(), "x");
  EXPECT_EQ(read::record(parse(R"({"provider":"x","provider":"y"})"), shape).error(), "duplicate field `provider`");
  // An array has to have as many elements as there are fields. An object may leave one out, as the
  // last case shows.
  EXPECT_EQ(read::record(parse(R"(["x"])"), shape).error(), "invalid length 1, expected struct CloudStartArgs with 2 elements");
  EXPECT_EQ(read::record(parse("true"), shape).error(), "invalid type: boolean `true`, expected struct CloudStartArgs");
  auto missing = read::record(missing_value, shape);
  ASSERT_TRUE(missing);
  // A field the object lacks is not an error at this level: its entry is null, so a caller must
  // test the pointer before using it.
  EXPECT_EQ((*missing)[1], nullptr);  // the caller reports "missing field `languages`"
}

// Runs through the compact window's commands as one story on one program. The steps depend on each
// other: first the refusals and the answers without a window, then the window is created, put on
// top, made click-through and taken down again.
TEST(MatcherServed, ReadArgumentsInOrderAndReplyOnce) {
  Running r;
  auto& app = r.s->app();
  // Gives back only the reply's body. The body argument goes through parse above, so it must be
  // valid JSON.
  auto call = [&](const std::string& c, std::string body, std::string window = "main") {
    return r.s->call(window, c, parse(body))->reply.body;
  };
  EXPECT_EQ(call("transcript_bridge_set_cloud_allowed", "{}"),
            as_json("invalid args `allowed` for command `transcript_bridge_set_cloud_allowed`: command "
                    "transcript_bridge_set_cloud_allowed missing required key allowed"));
  EXPECT_EQ(call("live_compact_window_set_on_top", R"({"onTop":"yes"})"),
            as_json("invalid args `onTop` for command `live_compact_window_set_on_top`: invalid type: string \"yes\", "
                   "expected a boolean"));
  EXPECT_EQ(call("live_compact_window_update", "{}"),
            as_json("invalid args `update` for command `live_compact_window_update`: command live_compact_window_update "
                   "missing required key update"));
  // No compact window: the update is only stored; click-through answers false.
  EXPECT_EQ(call("live_compact_window_update", R"({"update":null})"), "null");
  EXPECT_EQ(call("live_compact_window_set_click_through", "{}"), "false");
  // From here on the window exists, so the commands that just answered "null" or "false" without
  // effect now act on it.
  ASSERT_TRUE(app.create_window({.label = "live-compact", .route = "/live/compact"}));
  EXPECT_EQ(call("live_compact_window_set_on_top", R"({"onTop":true})"), "null");
  // A null `on` means toggle and not off: click-through was off before, so the answer is true. The
  // window state read next confirms that the mouse is really ignored.
  EXPECT_EQ(call("live_compact_window_set_click_through", R"({"on":null})"), "true");  // toggled on while on top
  EXPECT_TRUE(app.get_window("live-compact")->state()->ignore_mouse);
  EXPECT_EQ(call("live_compact_window_set_on_top", R"({"onTop":false})"), "null");
  // Taking the window off the top also ends click-through, though the call did not mention it.
  // Without that, the window would go on ignoring the mouse.
  EXPECT_FALSE(app.get_window("live-compact")->state()->ignore_mouse);
  EXPECT_EQ(call("live_compact_window_update", R"({"update":{"a":1}})"), "null");
  // The event may arrive after the reply, so the test waits for it before reading the list, where
  // the newest event is the last.
  ASSERT_TRUE(r.s->wait_event("live-compact-state"));
  auto events = r.s->events();
  EXPECT_EQ(events.back().payload, "{\"a\":1}");
  // The event is addressed to the compact window by its label, although the call came from "main".
  EXPECT_EQ(events.back().target, std::optional<std::string>("live-compact"));
  auto bytes = r.s->call("main", "live_compact_window_set_on_top", shell::RawBytes{"x"});
  EXPECT_EQ(bytes->reply.body,
            as_json("invalid args `onTop` for command `live_compact_window_set_on_top`: command "
                   "live_compact_window_set_on_top expected a value for key onTop but the IPC call used a bytes payload"));
}

}  // namespace

// The window of a call is the one its token belongs to, over the real transport: "kept-ocr"
// reaches exactly its eight commands, and "live-compact" never reaches the saved sign-in,
// whatever window the header names.
TEST(CommandWindows, TheTokenDecidesWhatAWindowMayCall) {
  namespace live = velmorrith::desktop::testing_live;
  // Sets up its own shell instead of using Running because it needs the HTTP transport: the
  // builder is given an IPC configuration, and the calls below go to the port the app reports.
  char tmpl[] = "/tmp/velmorrith-cmdwin-XXXXXX";
  std::filesystem::path dir = ::mkdtemp(tmpl);
  shell::Builder b;
  b.invoke_handler(&invoke_handler);
  SetupOptions opts{dir / "data", true};
  b.setup([opts](shell::App& app) { return setup_app(app, opts); });
  shell::IpcConfig cfg;
  b.ipc(cfg);
  auto ctx = std::make_shared<const app::AppContext>(build_app_context());
  shell::TestShell s(std::move(b), shell_context(ctx));
  // The calls below are made with these windows' tokens, so all three windows are created before
  // the first call.
  for (const char* label : {"main", "live-compact", "kept-ocr"}) ASSERT_TRUE(s.app().create_window({.label = label}));
  // Sends the command as an HTTP request with the named window's token, so `window` decides the
  // identity and `extra` can add a header that claims another one. It returns the HTTP status, or
  // 0 when no response came.
  auto call = [&](const std::string& window, const std::string& command, std::vector<std::string> extra = {}) {
    extra.push_back("Authorization: Bearer " + s.app().window_token(window));
    extra.push_back("Content-Type: application/json");
    auto r = live::http_call(s.app().ipc_port(), "POST", "/ipc/" + command, extra, "{}");
    return r ? r->status : 0;
  };
  const std::set<std::string> ocr_reader{"kept_ocr_next",          "kept_ocr_page_image", "kept_ocr_page_layout",
                                         "kept_ocr_prepared_page", "kept_ocr_finish",     "kept_ocr_idle",
                                         "capture_session_is_active", "power_low_battery"};
  int passed = 0;
  for (const auto& e : command_table()) {
    int status = call("kept-ocr", std::string(e.name));
    // Separates a failed connection from a refusal: a status of 0 would otherwise pass the "not
    // 403" check below.
    ASSERT_NE(status, 0) << e.name;
    if (e.name == "kept_ocr_idle") {
      // With nothing to read the reading window is closed on a thread of its own; open it again
      // for the calls that follow.
      for (int i = 0; i < 2000 && s.app().window_exists("kept-ocr"); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
      // The loop above waits at most 2000 times 5 ms, ten seconds, for the old window to go,
      // because the new one takes the same label. The new window's token is then looked up afresh
      // by each later call.
      ASSERT_TRUE(s.app().create_window({.label = "kept-ocr"}));
    }
    // Only 403 counts as refused. The calls carry an empty object, so an allowed command may still
    // answer with an error of its own, and that is accepted as having got through.
    if (ocr_reader.contains(std::string(e.name))) {
      EXPECT_NE(status, 403) << e.name;
      ++passed;
    } else {
      EXPECT_EQ(status, 403) << e.name;
    }
  }
  // Counts the allowed names actually met in the table. A misspelled name in the set would match
  // nothing in the loop and leave the count below eight.
  EXPECT_EQ(passed, 8);
  for (std::vector<std::string> header :
       {std::vector<std::string>{}, {"X-Velmorrith-Window: main"}, {"X-Velmorrith-Window: live-compact"}}) {
    // The token is the compact window's in each round. A header naming "main", which may load the
    // sign-in, must not change the answer.
    EXPECT_EQ(call("live-compact", "session_token_load", header), 403) << (header.empty() ? "no header" : header[0]);
  }
  // The same command with the main window's token gets through, so the refusals above come from
  // the window and not from the command or the transport.
  EXPECT_NE(call("main", "session_token_load"), 403);
  // Stops the shell by hand because `s` is destroyed only at the end of the test, after the next
  // line has removed the directory its data lies in.
  s.stop();
  std::filesystem::remove_all(dir);
}
