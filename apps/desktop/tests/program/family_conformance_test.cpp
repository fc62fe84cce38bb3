// The capture and transcription, retrieval and text-recognition families through the real IPC
// on 127.0.0.1, each call made with the token of the window that may make it: per command its
// kind (a sync body answers on the delivering thread, a task after the matcher returned), the
// argument keys in their order (with several wrong, the first is the one reported), the reply's
// shape and each error text. A caller that drops its connection mid-call loses nothing.
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <mutex>
#include <set>

#include <fmt/core.h>

#include <gtest/gtest.h>

#include "account/device_probes.hpp"
#include "app/app_context.hpp"
#include "app/commands.hpp"
#include "app/setup.hpp"
#include "live/capture_session.hpp"
#include "practice/session_files.hpp"
#include "retrieval/ocr_window.hpp"
#include "support/json_quote.hpp"
#include "support/live_program.hpp"
#include "support/own_thread_commands.hpp"
#include "velmorrith/platform/audio_testing.hpp"
#include "velmorrith/platform/credentials.hpp"
#include "velmorrith/platform/dialog.hpp"
#include "velmorrith/platform/ipc.hpp"
#include "velmorrith/platform/shell_testing.hpp"
#include "velmorrith/support/thread.hpp"
#include "windows/tray.hpp"

namespace shell = velmorrith::platform::shell;
namespace json = velmorrith::json;
namespace tl = velmorrith::desktop::testing_live;
using namespace velmorrith::desktop;
using namespace std::chrono_literals;

namespace {

using velmorrith::desktop::testing_json::as_json;

// Builds the body expected for an argument error. The reply's body is JSON, so the whole sentence
// is quoted by as_json, and quotes inside a reason, as in `string "mic"`, come out escaped. The
// status is not part of it: each row puts "400 " in front. The command is the first parameter
// although the key stands first in the text.
std::string invalid(std::string_view command, std::string_view key, std::string_view reason) {
  return as_json(fmt::format("invalid args `{}` for command `{}`: {}", key, command, reason));
}

// Dialogs that are cancelled at once and note the thread each was opened on.
class ThreadDialogs final : public velmorrith::platform::dialog::Dialogs {
 public:
  // The empty optional is an answer without a path, which is how a cancelled dialog looks to the
  // program. It is no error: originals_save_copy replies `false` to it in the thread test below.
  velmorrith::platform::dialog::SaveAnswer save_file(const std::string&) override {
    note();
    return std::optional<std::filesystem::path>();
  }
  // Cancelled in the same way, so folder_pick replies null and no folder counts as picked. The
  // folder rows that expect "choose the folder with the folder picker first" depend on that.
  velmorrith::platform::dialog::Choice choose_folder() override {
    note();
    return std::optional<std::string>();
  }
  // Returns a copy made under the lock, so a test can go through the names while another thread
  // may still be opening a dialog and adding its own.
  std::vector<std::string> threads() const {
    std::lock_guard lock(mutex_);
    return threads_;
  }

 private:
  // Has to be called directly in the dialog's own method: current_thread_name() names the thread
  // it is called on, so handing this to another thread would record the wrong one.
  void note() {
    std::lock_guard lock(mutex_);
    threads_.push_back(velmorrith::support::current_thread_name());
  }
  // Mutable so that the const threads() can take it too.
  mutable std::mutex mutex_;
  std::vector<std::string> threads_;
};

// The program's setup on a private data folder, with the IPC transport and the three windows,
// and no capture session: a start whose arguments all read reaches the bridge, which refuses it
// for want of a source, so an argument error and an accepted argument answer differently. The
// key store is in memory and the dialogs are cancelled.
struct Served {
  // The order of the members matters. They are destroyed from the last to the first, so the shell
  // goes first, then this reference to the dialogs, and the temporary folder that holds the
  // program's data goes last.
  tl::TempDir tmp{"velmorrith-family"};
  // Shared with the program: the options hold the same pointer, so a test reads here what the
  // program's own calls noted.
  std::shared_ptr<ThreadDialogs> dialogs = std::make_shared<ThreadDialogs>();
  std::unique_ptr<shell::TestShell> s;

  // `adjust` changes the set-up options before the setup runs (doubles of the probes, ...).
  explicit Served(const std::function<void(app::SetupOptions&)>& adjust = {}) {
    shell::Builder b;
    b.invoke_handler(&app::invoke_handler);
    // The data goes into a folder below the temporary one, so that each Served starts with empty
    // stores. The tests count on it: the first list of grants, bundles or ledger rows is expected
    // to be `[]`.
    app::SetupOptions opts{tmp.dir / "data", true, {}};
    opts.capture.host = velmorrith::platform::audio::testing::ScriptedHost::make();
    opts.secret_store = std::make_shared<velmorrith::platform::credentials::MemorySecretStore>();
    opts.dialogs = dialogs;
    // Runs after the defaults above, so a test can replace any of them, and before the setup
    // lambda below, which copies the options: a change made later would not reach the program. The
    // default argument is an empty function, and calling that would throw, hence the check.
    if (adjust) adjust(opts);
    b.setup([opts](shell::App& app) { return app::setup_app(app, opts); });
    b.ipc(shell::IpcConfig{});
    auto ctx = std::make_shared<const app::AppContext>(app::build_app_context());
    // The program's run-event handler, so the shell's end runs the program's exit step: the
    // downloads the commands started are cancelled and joined before the shell goes, and
    // nothing they hold outlives the test.
    s = std::make_unique<shell::TestShell>(std::move(b), app::shell_context(ctx), &windows::handle_run_event);
    // Both windows are needed, since each call is made with the token of one of them. A window
    // that the setup has already made is left as it is. The check inside is an EXPECT because
    // GoogleTest's ASSERT macros return from the function, which a constructor does not allow.
    for (const char* label : {"main", "kept-ocr"}) {
      if (!s->app().window_exists(label)) {
        EXPECT_TRUE(s->app().create_window({.label = label}));
      }
    }
  }
  // Stops the shell while the members are all still alive; their own destruction starts only after
  // this body. Whatever a test lends the program by reference must likewise be declared before its
  // Served, so that it is still there during this stop.
  ~Served() { s->stop(); }

  // The token decides which window the server takes the caller for, so `window` is what a 403 row
  // tests. The content type decides how the body is taken: as JSON arguments, or as a bytes
  // payload that has no keys at all. The latter is how the "raw" rows reach the "used a bytes
  // payload" errors.
  std::vector<std::string> headers(const std::string& window, bool raw) {
    return {"Authorization: Bearer " + s->app().window_token(window),
            std::string("Content-Type: ") + (raw ? "application/octet-stream" : "application/json")};
  }
  // "<status> <body>", or "no reply".
  std::string call(const std::string& window, const std::string& command, const std::string& body, bool raw = false) {
    // A real HTTP request over loopback, unlike s->call(), which delivers in-process and also
    // tells when and on which thread the reply came. The tables use this one because they compare
    // only the status and the text.
    auto r = tl::http_call(s->app().ipc_port(), "POST", "/ipc/" + command, headers(window, raw), body);
    return tl::reply_text(r);
  }
};

// One call and its expected answer. `raw` stands last and defaults to false so that the JSON rows
// can leave it out; rows are written by position, so a new field belongs at the end, with a
// default.
struct Row {
  std::string window;
  std::string command;
  std::string body;
  std::string want;  // "<status> <body>"; a body ending in "…" is a prefix
  bool raw = false;
};

// The rows run in order against one program, so a row sees what earlier ones stored, and moving a
// row can change its answer. The checks are EXPECTs: a wrong answer is reported with its command
// and body, and the remaining rows still run.
void run_table(Served& served, const std::vector<Row>& rows) {
  for (const auto& row : rows) {
    const std::string got = served.call(row.window, row.command, row.body, row.raw);
    if (row.want.ends_with("…")) {
      // The mark is one character but three bytes in UTF-8, so its size is taken from the literal
      // and not assumed to be 1. "403 …" is 7 bytes long; cutting 3 leaves "403 ", which any body
      // after that status satisfies.
      const std::string prefix = row.want.substr(0, row.want.size() - std::string_view("…").size());
      EXPECT_TRUE(got.starts_with(prefix)) << row.command << " " << row.body << "\n got: " << got;
    } else {
      EXPECT_EQ(got, row.want) << row.command << " " << row.body;
    }
  }
}

// Sync bodies reply inside the delivery, on the delivering thread; tasks reply later. A task
// is called with arguments that reach its work (`body`), since that is what runs in the task.
struct KindRow {
  // The default body suits commands without required arguments. For a sync command that needs some
  // it is enough as well, because an argument error is also answered before the delivery returns.
  std::string command;
  app::CommandKind kind;
  std::string body = "{}";
};
// Compares the declared kind in the command table with the observed behaviour, so that neither can
// change alone. The commands really run, and what they leave behind is there for the table that
// follows on the same Served. An ASSERT here ends only this helper: the remaining kinds are
// skipped, but the calling test goes on.
void check_kinds(Served& served, const std::vector<KindRow>& kinds) {
  for (const auto& [command, kind, body] : kinds) {
    const app::CommandEntry* e = app::find_command(command);
    ASSERT_NE(e, nullptr) << command;
    EXPECT_EQ(e->kind, kind) << command;
    // The reading window's commands are told by their prefix. kept_cloud_file and its like do not
    // match "kept_ocr_" and go from main, which is the window that may call them.
    const std::string window = command.starts_with("kept_ocr_") ? "kept-ocr" : "main";
    auto a = served.s->call(window, command, *json::parse(body));
    ASSERT_TRUE(a) << command;
    // For an async row the reply must not have been there when the delivery returned; for other
    // kinds it must. The body is printed because an unexpected argument error is a likely reason
    // for a mismatch.
    EXPECT_EQ(a->replied_before_return, kind != app::CommandKind::async) << command << " " << a->reply.body;
  }
}

constexpr auto S = app::CommandKind::sync;
constexpr auto A = app::CommandKind::async;

TEST(CaptureFamily, ConformsOverTheIpc) {
  Served served;
  // Called with `{}`, several of these end in a refusal, and that is enough here: only the moment
  // of the reply is compared. open_privacy_settings, for one, stops at its missing target and
  // opens nothing.
  check_kinds(served, {{"transcript_bridge_start", A},      {"transcript_bridge_stop", A},
                       {"transcript_bridge_prewarm", A},    {"transcript_bridge_pause", S},
                       {"transcript_bridge_resume", S},     {"transcript_bridge_is_paused", S},
                       {"transcript_bridge_is_active", S},  {"transcript_bridge_idle_seconds", S},
                       {"transcript_bridge_levels", S},     {"transcript_bridge_stats", S},
                       {"capture_session_start", S},        {"capture_session_renew", S},
                       {"capture_session_stop", S},         {"capture_session_is_active", S},
                       {"capture_session_mic_name", S},     {"restart_mic_capture", S},
                       {"mic_diagnosis", S},                {"audio_default_input_name", S},
                       {"capture_permission_status", S},    {"open_privacy_settings", S}});
  const std::string start = "transcript_bridge_start";
  // The mark of a row whose arguments were all read. Argument errors have status 400 too, so only
  // this text tells that the call got past the readers and was refused by the bridge.
  const std::string accepted = "400 " + as_json("no active capture source to transcribe");
  // A record can be written as an object or as an array of its fields in order. As an object,
  // `cloud` needs only `sources` and `vendors`; as an array it needs all four places, so
  // `[["mic"],[]]` fails with length 2 while `[["mic"],["openai"],[],["en"]]` is accepted. An enum
  // is likewise taken as a string, `"off"`, or as a map with one key, `{"off":null}`. Unknown keys
  // such as `extra` are ignored.
  run_table(served, {
      // Every argument optional: null is the same as absent.
      {"main", start, "{}", accepted},
      {"main", start, R"({"cloud":null,"keyterms":null,"micQuestions":null,"sessionShape":null,"extra":1})", accepted},
      {"main", start, R"({"cloud":{"sources":["mic"],"vendors":["gemini"]},"keyterms":["k"],"micQuestions":"all",)"
                      R"("sessionShape":"live"})", accepted},
      {"main", start, R"({"cloud":[["mic"],["openai"],[],["en"]]})", accepted},
      {"main", start, R"({"cloud":{"vendors":[]}})", "400 " + invalid(start, "cloud", "missing field `sources`")},
      {"main", start, R"({"cloud":{"sources":[]}})", "400 " + invalid(start, "cloud", "missing field `vendors`")},
      {"main", start, R"({"cloud":"mic"})",
       "400 " + invalid(start, "cloud", "invalid type: string \"mic\", expected struct CloudStartArgs")},
      {"main", start, R"({"cloud":[["mic"],[]]})",
       "400 " + invalid(start, "cloud", "invalid length 2, expected struct CloudStartArgs with 4 elements")},
      {"main", start, R"({"keyterms":"k"})",
       "400 " + invalid(start, "keyterms", "invalid type: string \"k\", expected a sequence")},
      {"main", start, R"({"micQuestions":"sometimes"})",
       "400 " + invalid(start, "micQuestions",
                        "unknown variant `sometimes`, expected one of `all`, `clarify_only`, `off`")},
      {"main", start, R"({"micQuestions":{"off":null}})", accepted},
      {"main", start, R"({"micQuestions":3})",
       "400 " + invalid(start, "micQuestions", "invalid type: integer `3`, expected string or map")},
      {"main", start, R"({"sessionShape":"panel"})",
       "400 " + invalid(start, "sessionShape", "unknown variant `panel`, expected `interview` or `live`")},
      // Several wrong: the first in parameter order is reported, whatever the member order.
      {"main", start, R"({"sessionShape":"panel","micQuestions":"x","cloud":{}})",
       "400 " + invalid(start, "cloud", "missing field `sources`")},
      {"main", start, "\x01\x02",
       "400 " + invalid(start, "cloud",
                        "command transcript_bridge_start expected a value for key cloud but the IPC call used a "
                        "bytes payload"),
       true},
      // The capture session's commands without a session.
      {"main", "capture_session_start", "{}",
       "400 " + invalid("capture_session_start", "token",
                        "command capture_session_start missing required key token")},
      {"main", "capture_session_start", R"({"token":5})",
       "400 " + invalid("capture_session_start", "token", "invalid type: integer `5`, expected a string")},
      {"main", "capture_session_start", R"({"token":"not.a.token"})", "400 \"invalid capture token: …"},
      {"main", "capture_session_renew", R"({"token":"x"})", "400 " + as_json("no active capture session to renew")},
      {"main", "capture_session_stop", "{}", "200 null"},
      {"main", "capture_session_is_active", "{}", "200 false"},
      {"main", "capture_session_mic_name", "{}", "200 null"},
      {"main", "restart_mic_capture", "{}", "400 " + as_json("No microphone is being captured right now.")},
      {"main", "audio_default_input_name", "{}", "200 null"},
      // No stream: failure "none", no restart failures (the scripted host lists no default input).
      {"main", "mic_diagnosis", "{}", R"(200 {"permission":…)"},
      {"main", "capture_permission_status", "{}", R"(200 {"microphone":…)"},
      {"main", "open_privacy_settings", "{}",
       "400 " + invalid("open_privacy_settings", "target", "command open_privacy_settings missing required key target")},
      {"main", "open_privacy_settings", R"({"target":"camera"})",
       "400 " + invalid("open_privacy_settings", "target",
                        "unknown variant `camera`, expected one of `microphone`, `system_audio`, `sound_input`")},
      {"main", "open_privacy_settings", R"({"target":"system_audio"})",
       "400 " + as_json("There's no settings page for this on this computer.")},
      // The kept-ocr window reaches only its own commands.
      {"kept-ocr", start, "{}", "403 …"},
      {"kept-ocr", "capture_session_is_active", "{}", "200 false"},
  });
  // The table compares only the start of this reply, since the permission's value depends on the
  // computer; the end is fixed and is compared here. restart_mic_capture has been refused before
  // this point, once by the kinds and once in the table, and the count is still 0: a restart with
  // no microphone captured is not counted as a failed one.
  EXPECT_TRUE(served.call("main", "mic_diagnosis", "{}").ends_with(R"("failure":"none","restartFailures":0})"));
  // Here too the microphone's value may differ between computers, so only the last member is
  // compared. The comma in front shows that it follows another member.
  EXPECT_TRUE(served.call("main", "capture_permission_status", "{}").ends_with(R"(,"system_audio":"not_required"})"));
}

TEST(RetrievalFamily, ConformsOverTheIpc) {
  Served served;
  // speech_model_download is really called here. What it may have started is cancelled and joined
  // when the shell stops, which is why Served passes the program's run-event handler to the shell.
  check_kinds(served, {{"local_ai_engine_status", S},
                       {"local_ai_engine_retry", A},
                       {"capability_probe", S},
                       {"platform_support", S},
                       {"gate_transcript_repair", S},
                       {"speech_model_state", S},
                       {"speech_model_download", S},
                       {"speech_model_cancel", S}});
  const std::string gate = "gate_transcript_repair";
  // With all three arguments wrong, `original` is the one reported; once it is right, `proposed`,
  // and then `notesTerms`. A wrong element inside a list is reported under the list's key. In the
  // row that answers "unchanged" the texts `a b` and ` a  b ` differ in spaces only, so the
  // spacing does not count as a change.
  run_table(served, {
      {"main", "local_ai_engine_status", "{}", R"(200 {"ready":true})"},
      {"main", "local_ai_engine_retry", "{}", R"(200 {"ready":true})"},
      {"main", "capability_probe", "{}", R"(200 {"logical_cores":…)"},
      {"main", "platform_support", "{}", R"(200 {"supported":…)"},
      {"main", gate, "{}", "400 " + invalid(gate, "original", "command gate_transcript_repair missing required key original")},
      {"main", gate, R"({"original":1,"proposed":2,"notesTerms":3})",
       "400 " + invalid(gate, "original", "invalid type: integer `1`, expected a string")},
      {"main", gate, R"({"original":"a","proposed":2})",
       "400 " + invalid(gate, "proposed", "invalid type: integer `2`, expected a string")},
      {"main", gate, R"({"original":"a","proposed":"a","notesTerms":"x"})",
       "400 " + invalid(gate, "notesTerms", "invalid type: string \"x\", expected a sequence")},
      {"main", gate, R"({"original":"a","proposed":"a","notesTerms":[1]})",
       "400 " + invalid(gate, "notesTerms", "invalid type: integer `1`, expected a string")},
      {"main", gate, R"({"original":"a b","proposed":" a  b ","notesTerms":null})", R"(200 {"kind":"unchanged"})"},
      {"main", gate, "raw",
       "400 " + invalid(gate, "original",
                        "command gate_transcript_repair expected a value for key original but the IPC call used a "
                        "bytes payload"),
       true},
      {"kept-ocr", "capability_probe", "{}", "403 …"},
  });
  // The engine's readiness and the platform verdict are booleans, the probe's six keys in order.
  const std::string probe = served.call("main", "capability_probe", "{}");
  // The values depend on the computer, so only the names are looked for. The comma before each
  // shows that it is not the first key; that place is held by `logical_cores` in the table's row.
  EXPECT_NE(probe.find(R"(,"measured_p95_ms":)"), std::string::npos) << probe;
  EXPECT_NE(probe.find(R"(,"total_memory_mb":)"), std::string::npos) << probe;
  const std::string support = served.call("main", "platform_support", "{}");
  // Either verdict is right, depending on the computer the test runs on. Comparing the whole text
  // still makes sure that the reply is one boolean and has no other member.
  EXPECT_TRUE(support == R"(200 {"supported":true})" || support == R"(200 {"supported":false})") << support;
}

TEST(TextRecognitionFamily, ConformsOverTheIpc) {
  Served served;
  // The object form of the file record. Nothing is kept in this program's stores, so a call that
  // names this file reads its arguments well and is then refused by the work itself.
  const std::string file = R"({"sourceId":"src","relativePath":"scan.pdf","contentHash":"00"})";
  // The image is in its array form, figure first and then index, so `[false,0]` says the same as
  // `{"figure":false,"index":0}`.
  const std::string image_args = R"({"file":)" + file + R"(,"hasText":[],"image":[false,0]})";
  check_kinds(served, {{"kept_ocr_page_image", A, image_args},
                       {"kept_ocr_finish", A, R"({"result":[)" + file + R"(,[],"e1",[],0,0]})"},
                       {"kept_cloud_file", A, R"({"file":)" + file + "}"},
                       {"kept_cloud_image", A, image_args},
                       {"kept_cloud_finish", A, R"({"result":[)" + file + R"(,"m",[[1,"t"]]]})"}});
  const std::string finish = "kept_ocr_finish";
  // Puts together the object form of a finish record from pieces of JSON text, not from values, so
  // that a row can put in something malformed. result("[]", "[]", "2.5") gives a record in which
  // only `lowConfidencePages` is wrong, and the error can then be about that alone.
  auto result = [&](const std::string& pages, const std::string& hard, const std::string& low) {
    return R"({"result":{"file":)" + file + R"(,"pages":)" + pages + R"(,"engine":"e1","hardPages":)" + hard +
           R"(,"lowConfidencePages":)" + low + R"(,"skippedPages":0}})";
  };
  // The work's own refusals have status 400 as well, so the status cannot tell them from a
  // reader's. The words "invalid args", which each argument error in the tables contains, can.
  const auto not_an_argument_error = [](const std::string& got) {
    return got.starts_with("400 ") && got.find("invalid args") == std::string::npos;
  };
  // The numbers go just past both ends of a u32: -1 and 4294967296 are refused here, and
  // 4294967295 is read further down. An array that is too short names the record and its size,
  // while one that is too long gets a different text. In the row with `hasText` `[1]` the image
  // lacks `figure` as well, but `hasText` comes earlier in the parameters and is the one reported.
  // The 403 rows send `{}`: the window is refused before the missing arguments are noticed.
  run_table(served, {
      {"kept-ocr", finish, "{}", "400 " + invalid(finish, "result", "command kept_ocr_finish missing required key result")},
      {"kept-ocr", finish, result("[]", R"([{"page":2}])", "0"), "400 " + invalid(finish, "result", "missing field `reason`")},
      {"kept-ocr", finish, result("[]", "[]", "2.5"),
       "400 " + invalid(finish, "result", "invalid type: floating point `2.5`, expected u32")},
      {"kept-ocr", finish, result("[]", "[]", "-1"),
       "400 " + invalid(finish, "result", "invalid value: integer `-1`, expected u32")},
      {"kept-ocr", finish, result("[]", "[]", "4294967296"),
       "400 " + invalid(finish, "result", "invalid value: integer `4294967296`, expected u32")},
      {"kept-ocr", finish, R"({"result":{"file":)" + file + R"(,"pages":[]}})",
       "400 " + invalid(finish, "result", "missing field `engine`")},
      {"kept-ocr", finish, "raw",
       "400 " + invalid(finish, "result",
                        "command kept_ocr_finish expected a value for key result but the IPC call used a bytes payload"),
       true},
      {"kept-ocr", "kept_ocr_page_image", R"({"file":["src","scan.pdf"],"hasText":[],"image":{"figure":true,"index":0}})",
       "400 " + invalid("kept_ocr_page_image", "file", "invalid length 2, expected struct OcrFileArg with 3 elements")},
      {"kept-ocr", "kept_ocr_page_image", R"({"file":["src","scan.pdf","00","x"],"hasText":[],"image":[true,0]})",
       "400 " + invalid("kept_ocr_page_image", "file", "invalid length 4, expected fewer elements in array")},
      {"kept-ocr", "kept_ocr_page_image", R"({"file":)" + file + R"(,"hasText":[],"image":{"index":1}})",
       "400 " + invalid("kept_ocr_page_image", "image", "missing field `figure`")},
      {"kept-ocr", "kept_ocr_page_image", R"({"file":)" + file + R"(,"hasText":[1],"image":{"index":1}})",
       "400 " + invalid("kept_ocr_page_image", "hasText", "invalid type: integer `1`, expected a boolean")},
      {"main", "kept_cloud_file", R"({"file":5})",
       "400 " + invalid("kept_cloud_file", "file", "invalid type: integer `5`, expected struct OcrFileArg")},
      {"main", "kept_cloud_finish", R"({"result":{"file":)" + file + R"(,"modelId":"m","pages":["page one"]}})",
       "400 " + invalid("kept_cloud_finish", "result", "invalid type: string \"page one\", expected struct CloudPage")},
      {"main", "kept_cloud_finish", R"({"result":[)" + file + R"(,[],"m"]})",
       "400 " + invalid("kept_cloud_finish", "result", "invalid type: array, expected a string")},
      {"main", finish, "{}", "403 …"},
      {"kept-ocr", "kept_cloud_finish", "{}", "403 …"},
  });
  // Well-formed records pass the readers: what answers is the work (no such kept file here).
  for (const auto& body :
       {result("[]", "[]", "4294967295"), result(R"(["a"])", R"([[2,"table"]])", "0"),
        R"({"result":[)" + file + R"(,[],"e1",[],0,0]})"}) {
    // Either outcome shows that the record was read: a refusal from the work, or a success. The
    // three bodies cover the largest u32, a hard page in array form, and the whole record in array
    // form.
    const std::string got = served.call("kept-ocr", finish, body);
    EXPECT_TRUE(not_an_argument_error(got) || got.starts_with("200 ")) << body << "\n got: " << got;
  }
  const std::string image = served.call("kept-ocr", "kept_ocr_page_image",
                                        R"({"file":)" + file + R"(,"hasText":[true],"image":{"figure":false,"index":0,"x":1}})");
  // Only a refusal by the work passes here, not a 200, since there is no such file to take an
  // image from. The unknown member `x` in the image must not turn it into an argument error.
  EXPECT_TRUE(not_an_argument_error(image)) << image;
}

// Through the IPC: the reading window alone reads, never with the cloud, and an engine id that is
// not one is refused before the call counts as the window's activity.
TEST(TextRecognitionFamily, RefusalsOverTheIpcRenewNothing) {
  // A program of its own, with no check of the kinds before the table: a call that is accepted
  // from the reading window could set the activity time, and the last check needs it to have never
  // been set.
  Served served;
  std::vector<Row> rows;
  // Three ways of not being an engine id: empty, 101 characters long, and with a space in it.
  for (const std::string& engine : {std::string(), std::string(101, 'e'), std::string("tesseract 5")}) {
    rows.push_back({"kept-ocr", "kept_ocr_next", R"({"engine":")" + engine + R"("})", "400 " + as_json("not an OCR engine id")});
  }
  // These belong to the reading window, so main is refused. The body is `{}` for all of them,
  // because the refusal comes before the arguments are read.
  for (const char* c : {"kept_ocr_next", "kept_ocr_page_image", "kept_ocr_page_layout", "kept_ocr_prepared_page",
                        "kept_ocr_finish", "kept_ocr_idle"}) {
    rows.push_back({"main", c, "{}", "403 …"});
  }
  // The other way round: reading with the cloud, and the switch that allows it, are out of reach
  // for the reading window.
  for (const char* c : {"kept_cloud_plan", "kept_cloud_file", "kept_cloud_image", "kept_cloud_finish",
                        "folder_set_cloud_reading"}) {
    rows.push_back({"kept-ocr", c, "{}", "403 …"});
  }
  run_table(served, rows);
  // The state is read under its lock. The optional inside stays empty until a call counts as
  // activity, so an empty one after the whole table shows that none of the refusals, from either
  // window, did.
  auto activity = served.s->app().state<retrieval::OcrWindow>()->last_activity.lock();
  ASSERT_TRUE(activity);
  EXPECT_FALSE((*activity)->has_value());
}

TEST(RetrievalFamily, SearchBundleAndEgressRowsOverTheIpc) {
  Served served;
  // record_egress_event is called without its arguments here and stops at the first missing one,
  // so it leaves no row in the ledger, and the empty lists expected below hold.
  check_kinds(served, {{"local_retrieval_search", A},   {"local_best_passage", A},        {"index_bundle_begin", A},
                       {"index_bundle_part", A},        {"index_bundle_finish", A},       {"index_bundle_forget", A},
                       {"index_bundle_synced_list", A}, {"index_bundle_synced_files", A}, {"retrieval_set_account", A},
                       {"egress_summary", A},           {"list_egress_ledger", A},        {"record_egress_event", S}});
  const std::string search = "local_retrieval_search";
  const std::string begin = "index_bundle_begin";
  const std::string part = "index_bundle_part";
  const std::string finish = "index_bundle_finish";
  const std::string not_kb = "400 " + as_json("not a knowledge base id");
  const std::string not_syncing = "400 " + as_json("no bundle is being synced for this knowledge base");
  // Deliberately left open: each row adds the count, the category and the closing brace, so that
  // only the part under test differs between them.
  const std::string event = R"({"destination":"api.example","direction":"outbound","purpose":"p",)";
  // The order of the egress rows is part of the test. Events with an unknown category, a
  // fractional count and no category come first, and the ledger must still be `[]`; only then is
  // the valid event recorded. For `{"topK":-1,"query":5}` the error names `query`, since the order
  // of the parameters counts and not that of the members. A summary whose start lies after its
  // end, 1999 to 1001, is an empty list and no error.
  run_table(served, {
      {"main", search, "{}", "400 " + invalid(search, "query", "command local_retrieval_search missing required key query")},
      {"main", search, R"({"query":"x"})", "400 " + invalid(search, "topK", "command local_retrieval_search missing required key topK")},
      {"main", search, R"({"topK":-1,"query":5})", "400 " + invalid(search, "query", "invalid type: integer `5`, expected a string")},
      {"main", search, R"({"query":"x","topK":-1})", "400 " + invalid(search, "topK", "invalid value: integer `-1`, expected u32")},
      {"main", search, R"({"query":"x","topK":1.5})", "400 " + invalid(search, "topK", "invalid type: floating point `1.5`, expected u32")},
      {"main", search, R"({"query":"x","topK":4294967296})",
       "400 " + invalid(search, "topK", "invalid value: integer `4294967296`, expected u32")},
      {"main", search, "raw",
       "400 " + invalid(search, "query",
                        "command local_retrieval_search expected a value for key query but the IPC call used a bytes payload"),
       true},
      {"main", "local_best_passage", R"({"query":"x","recentQuestion":5})",
       "400 " + invalid("local_best_passage", "recentQuestion", "invalid type: integer `5`, expected a string")},
      {"main", "local_best_passage", R"({"recentQuestion":"y"})",
       "400 " + invalid("local_best_passage", "query", "command local_best_passage missing required key query")},
      // The arguments are read before the id is checked; the id before anything else.
      {"main", begin, R"({"knowledgeBaseId":"a/b"})",
       "400 " + invalid(begin, "manifestJson", "command index_bundle_begin missing required key manifestJson")},
      {"main", begin, R"({"knowledgeBaseId":"","manifestJson":"{}"})", not_kb},
      {"main", begin, R"({"knowledgeBaseId":")" + std::string(65, 'k') + R"(","manifestJson":"{}"})", not_kb},
      {"main", begin, R"({"knowledgeBaseId":"a/b","manifestJson":"{}"})", not_kb},
      {"main", part, R"({"knowledgeBaseId":"kb","ordinal":1,"partJson":"{}"})", not_syncing},
      {"main", part, R"({"knowledgeBaseId":"kb","ordinal":-1,"partJson":"{}"})",
       "400 " + invalid(part, "ordinal", "invalid value: integer `-1`, expected u32")},
      {"main", part, R"({"knowledgeBaseId":"kb","ordinal":0,"partJson":{}})",
       "400 " + invalid(part, "partJson", "invalid type: object, expected a string")},
      {"main", finish, R"({"knowledgeBaseId":"kb"})",
       "400 " + invalid(finish, "displayPath", "command index_bundle_finish missing required key displayPath")},
      {"main", finish, R"({"knowledgeBaseId":"kb","displayPath":"KB"})", not_syncing},
      {"main", "index_bundle_forget", R"({"knowledgeBaseId":"a/b"})", not_kb},
      {"main", "index_bundle_forget", R"({"knowledgeBaseId":"kb"})", "200 false"},
      {"main", "index_bundle_synced_list", "{}", "200 []"},
      {"main", "index_bundle_synced_files", R"({"knowledgeBaseId":""})", not_kb},
      {"main", "index_bundle_synced_files", R"({"knowledgeBaseId":"kb"})", "200 []"},
      {"main", "retrieval_set_account", "{}", "200 null"},
      {"main", "retrieval_set_account", R"({"userId":null})", "200 null"},
      {"main", "retrieval_set_account", R"({"userId":"user-1"})", "200 null"},
      {"main", "retrieval_set_account", R"({"userId":""})", "400 " + as_json("not a user id")},
      {"main", "retrieval_set_account", R"({"userId":5})",
       "400 " + invalid("retrieval_set_account", "userId", "invalid type: integer `5`, expected a string")},
      {"main", "egress_summary", R"({"untilMs":1})",
       "400 " + invalid("egress_summary", "sinceMs", "command egress_summary missing required key sinceMs")},
      {"main", "egress_summary", R"({"sinceMs":1.5,"untilMs":1})",
       "400 " + invalid("egress_summary", "sinceMs", "invalid type: floating point `1.5`, expected i64")},
      {"main", "egress_summary", R"({"sinceMs":1999,"untilMs":1001})", "200 []"},
      {"main", "list_egress_ledger", R"({"limit":-1})",
       "400 " + invalid("list_egress_ledger", "limit", "invalid value: integer `-1`, expected u32")},
      {"main", "list_egress_ledger", R"({"limit":1.5})",
       "400 " + invalid("list_egress_ledger", "limit", "invalid type: floating point `1.5`, expected u32")},
      {"main", "list_egress_ledger", R"({"limit":0})", "200 []"},
      {"main", "record_egress_event", event + R"("byteCount":-5,"category":"Content"})",
       "400 " + as_json("unknown egress category: Content")},
      {"main", "record_egress_event", event + R"("byteCount":1.5,"category":"content"})",
       "400 " + invalid("record_egress_event", "byteCount", "invalid type: floating point `1.5`, expected i64")},
      {"main", "record_egress_event", event + R"("byteCount":-5})",
       "400 " + invalid("record_egress_event", "category", "command record_egress_event missing required key category")},
      {"main", "list_egress_ledger", R"({"limit":50})", "200 []"},
      {"main", "record_egress_event", event + R"("byteCount":-5,"category":"content"})", "200 null"},
      {"main", "speech_model_cancel", "{}", "200 null"},
      {"kept-ocr", search, R"({"query":"x","topK":0})", "403 …"},
      {"kept-ocr", "record_egress_event", "{}", "403 …"},
  });
  // A 64-character id of letters, digits, "-" and "_" passes the id rule (what answers is the
  // manifest's check).
  const std::string long_id = served.call(
      "main", begin, R"({"knowledgeBaseId":")" + std::string(62, 'k') + R"(-_","manifestJson":"nope"})");
  // 62 letters and the two signs make 64 characters, while the table's id of 65 is refused. The
  // manifest `nope` is no JSON, so the call still fails, but with a text other than the id's.
  EXPECT_TRUE(long_id.starts_with("400 ") && long_id != not_kb) << long_id;
  // The ledger row keeps the negative count in snake case; the summary writes it in camel case.
  const std::string rows = served.call("main", "list_egress_ledger", R"({"limit":50})");
  // The time in the row changes with each run, so the row is compared in two parts, around the
  // time's value.
  EXPECT_TRUE(rows.starts_with(R"(200 [{"occurred_at":")")) << rows;
  EXPECT_NE(rows.find(R"("destination":"api.example","direction":"outbound","byte_count":-5,"purpose":"p","category":"content"})"),
            std::string::npos)
      << rows;
  // The range runs from 0 to a time far in the future in milliseconds, so it takes in the event
  // just recorded. Exactly one event with -5 bytes also shows that the refused calls added nothing
  // and that a negative count is summed as it is.
  EXPECT_EQ(served.call("main", "egress_summary", R"({"sinceMs":0,"untilMs":9000000000000})"),
            R"(200 [{"category":"content","direction":"outbound","byteCount":-5,"events":1}])");
}

TEST(FolderFamily, ConformsOverTheIpc) {
  Served served;
  // folder_pick is answered by the cancelled dialog, so no real picker opens. kept_ocr_idle goes
  // from the reading window because of its prefix, and closes that window.
  check_kinds(served, {{"folder_pick", A},         {"folder_grant_dry_run", A},        {"folder_grant_create", A},
                       {"folder_grant_list", A},   {"folder_file_issues", A},          {"folder_masked_files", A},
                       {"folder_hard_files", A},   {"kept_file_read", A},              {"folder_grant_set_cloud_read", A},
                       {"folder_grant_revoke", A}, {"kept_ocr_idle", S}});
  const std::string page = "400 " + as_json("a page holds 1 to 50 rows");
  const std::string unpicked = "400 " + as_json("choose the folder with the folder picker first");
  const std::string not_consent = "400 " + as_json("not a consent id");
  const std::string not_kept_cloud = "400 " + as_json("Only a folder kept on this computer can allow cloud AI.");
  // A folder that exists, so its path resolves and the call gets as far as the check that it was
  // picked. The path with "/absent" added fails one step earlier, with the resolving error.
  const std::string root = served.tmp.dir.string();
  // The path goes into a JSON body, so it is quoted and escaped like any other string there.
  auto path_json = [](const std::string& p) { return as_json(p); };
  // A page's limit is tried at both ends: 0 and 51 are refused, 1 and 50 accepted. With
  // `"after":5` and limit 0 both wrong, the type error wins, because the arguments are all read
  // before the limit is checked. The consent id is checked before the folder: `a b` gets the id's
  // error, while a 64-character id and null pass that check and meet the refusal about the folder.
  run_table(served, {
      // The picker cancelled: null, and nothing is picked.
      {"main", "folder_pick", "{}", "200 null"},
      {"main", "folder_grant_dry_run", "{}",
       "400 " + invalid("folder_grant_dry_run", "rootPath", "command folder_grant_dry_run missing required key rootPath")},
      {"main", "folder_grant_dry_run", R"({"rootPath":5})",
       "400 " + invalid("folder_grant_dry_run", "rootPath", "invalid type: integer `5`, expected a string")},
      {"main", "folder_grant_dry_run", R"({"rootPath":)" + path_json(root + "/absent") + "}",
       "400 \"could not resolve folder path: …"},
      {"main", "folder_grant_dry_run", R"({"rootPath":)" + path_json(root) + "}", unpicked},
      {"main", "folder_grant_create", R"({"displayPath":"T"})",
       "400 " + invalid("folder_grant_create", "rootPath", "command folder_grant_create missing required key rootPath")},
      {"main", "folder_grant_create", R"({"rootPath":)" + path_json(root) + "}",
       "400 " + invalid("folder_grant_create", "displayPath", "command folder_grant_create missing required key displayPath")},
      {"main", "folder_grant_create", R"({"rootPath":)" + path_json(root) + R"(,"displayPath":"T"})", unpicked},
      {"main", "folder_grant_list", "{}", "200 []"},
      {"main", "folder_file_issues", R"({"sourceId":"s","limit":50})",
       "400 " + invalid("folder_file_issues", "group", "command folder_file_issues missing required key group")},
      {"main", "folder_file_issues", R"({"sourceId":"s","group":"failed","limit":0})", page},
      {"main", "folder_file_issues", R"({"sourceId":"s","group":"failed","limit":51})", page},
      {"main", "folder_file_issues", R"({"sourceId":"s","group":"failed","limit":50})", "200 []"},
      {"main", "folder_file_issues", R"({"sourceId":"s","group":"no-such-group","after":null,"limit":1})", "200 []"},
      {"main", "folder_file_issues", R"({"sourceId":"s","group":"failed","after":5,"limit":0})",
       "400 " + invalid("folder_file_issues", "after", "invalid type: integer `5`, expected a string")},
      {"main", "folder_file_issues", R"({"sourceId":"s","group":"failed","limit":-1})",
       "400 " + invalid("folder_file_issues", "limit", "invalid value: integer `-1`, expected u32")},
      {"main", "folder_masked_files", R"({"sourceId":"s","limit":0})", page},
      {"main", "folder_masked_files", R"({"sourceId":"s","after":"z","limit":50})", "200 []"},
      {"main", "folder_hard_files", R"({"sourceId":"s","limit":51})", page},
      {"main", "folder_hard_files", R"({"limit":1})",
       "400 " + invalid("folder_hard_files", "sourceId", "command folder_hard_files missing required key sourceId")},
      {"main", "kept_file_read", R"({"sourceId":"s"})",
       "400 " + invalid("kept_file_read", "relativePath", "command kept_file_read missing required key relativePath")},
      {"main", "kept_file_read", R"({"sourceId":"s","relativePath":"a.md"})",
       "400 " + as_json("this folder is no longer kept on this computer")},
      {"main", "folder_grant_set_cloud_read", R"({"sourceId":"s","consentId":""})", not_consent},
      {"main", "folder_grant_set_cloud_read", R"({"sourceId":"s","consentId":")" + std::string(65, 'c') + R"("})", not_consent},
      {"main", "folder_grant_set_cloud_read", R"({"sourceId":"s","consentId":"a b"})", not_consent},
      {"main", "folder_grant_set_cloud_read", R"({"sourceId":"s","consentId":")" + std::string(62, 'c') + R"(-_"})",
       not_kept_cloud},
      {"main", "folder_grant_set_cloud_read", R"({"sourceId":"s","consentId":null})", not_kept_cloud},
      {"main", "folder_grant_set_cloud_read", R"({"sourceId":"s","consentId":7})",
       "400 " + invalid("folder_grant_set_cloud_read", "consentId", "invalid type: integer `7`, expected a string")},
      {"main", "folder_grant_revoke", R"({"sourceId":"s"})",
       "400 " + as_json("Only a folder kept on this computer can be revoked.")},
      {"main", "folder_grant_revoke", "raw",
       "400 " + invalid("folder_grant_revoke", "sourceId",
                        "command folder_grant_revoke expected a value for key sourceId but the IPC call used a bytes payload"),
       true},
      {"kept-ocr", "folder_grant_list", "{}", "403 …"},
      {"kept-ocr", "folder_pick", "{}", "403 …"},
  });
  // Nothing waits to be read: idle, and the hidden reading window is closed (the kinds' call
  // above closed it once already).
  ASSERT_TRUE(served.s->app().create_window({.label = "kept-ocr"}));
  EXPECT_EQ(served.call("kept-ocr", "kept_ocr_idle", "{}"), "200 true");
}

// Where each command's work runs: a sync command answers inside the delivery on the thread that
// delivered it, a task on a runtime worker ("ipc-task") or, for a grant (whose first pass may
// wait for a whole live session) and the updater's commands (which wait on the update host), on a
// thread of its own ("ipc-long"), and the blocking work of
// the blocking pool commands runs on a "blocking" thread while its task waits. A task is called
// with a raw body where it reads JSON arguments, so that it ends in its own argument reading on
// the worker.
TEST(CommandCalls, EachRunsWhereItsRowSays) {
  // The blocking work itself, through doubles that note their thread.
  std::mutex m;
  // Declared before `served`, as is the mutex, because the doubles hold both by reference and the
  // program can call them until its shell has stopped.
  std::vector<std::string> seen;
  // Runs inside the doubles, so the name it records is that of the thread doing the blocking work,
  // not that of the task waiting for it.
  auto note = [&] {
    std::lock_guard lock(m);
    seen.push_back(velmorrith::support::current_thread_name());
  };
  // Each double notes its thread and returns a fixed answer at once, so neither the computer's
  // state nor the extraction of a document affects the result.
  Served served([&](app::SetupOptions& opts) {
    opts.probes.low_battery = [&] { note(); return false; };
    opts.probes.disk_encryption = [&] { note(); return velmorrith::platform::probes::DiskEncryption::Unknown; };
    opts.probes.voice_available = [&] { note(); return false; };
    opts.session_file_reader = [&](std::string, std::string) -> std::expected<wire::SessionFileText, std::string> {
      note();
      return wire::SessionFileText{"t", std::nullopt, std::nullopt};
    };
  });
  // Work that would reach past this computer (the update feed) is left out here.
  const std::set<std::string> skipped{"update_check", "transcript_bridge_prewarm"};
  // The commands that have to be called from the reading window, since main is refused them. A new
  // one must be added here, or the loop below would call it from the wrong window.
  const std::set<std::string> ocr_window{"kept_ocr_next",          "kept_ocr_page_image", "kept_ocr_page_layout",
                                         "kept_ocr_prepared_page", "kept_ocr_finish",     "kept_ocr_idle"};
  int tasks = 0;
  // Goes through the program's own table, so a newly added command is checked here without a
  // change to this test, apart from the two sets above where they apply.
  for (const auto& e : app::command_table()) {
    const std::string name(e.name);
    if (skipped.contains(name)) continue;
    const std::string window = ocr_window.contains(name) ? "kept-ocr" : "main";
    const bool task = e.kind == app::CommandKind::async;
    auto a = served.s->call(window, name, task ? shell::Payload(shell::RawBytes{"x"}) : shell::Payload(*json::parse("{}")));
    ASSERT_TRUE(a) << name;
    if (task) {
      ++tasks;
      EXPECT_FALSE(a->replied_before_return) << name;
      // The expected thread comes from the shared list of commands with a thread of their own.
      // Only the start of the name is compared, so whatever follows it does not matter.
      const char* thread = velmorrith::desktop::testing_commands::own_thread_commands().contains(name) ? "ipc-long" : "ipc-task";
      EXPECT_TRUE(a->replied_on.starts_with(thread)) << name << " on " << a->replied_on << ": " << a->reply.body;
    } else {
      EXPECT_TRUE(a->replied_before_return) << name;
      // A sync command replies within the delivery, and then no replying thread is recorded.
      EXPECT_EQ(a->replied_on, "") << name;
    }
  }
  // Guards the loop itself: with a table that is empty or has lost its async commands, the checks
  // above would pass without having tested anything.
  EXPECT_GT(tasks, 60);

  // The doubles ran for the table's calls too; from here on, once for each of the four.
  {
    // Emptied under the lock, as the doubles write from other threads. Without this the names from
    // the loop above would be counted along with the four calls below.
    std::lock_guard lock(m);
    seen.clear();
  }
  for (const auto& [name, body] : std::vector<std::pair<std::string, std::string>>{
           {"power_low_battery", "{}"},
           {"disk_encryption_status", "{}"},
           {"practice_voice_available", "{}"},
           {"session_file_read", R"({"fileName":"a.md","bytesBase64":"aGk="})"}}) {
    // Proper arguments this time, so that session_file_read gets past its readers and reaches the
    // reader double. The reply still comes from the "ipc-task" worker, while the double notes a
    // "blocking" thread: the two checks together show that the work was handed over and its result
    // brought back.
    auto a = served.s->call("main", name, *json::parse(body));
    ASSERT_TRUE(a) << name;
    EXPECT_TRUE(a->replied_on.starts_with("ipc-task")) << name << " on " << a->replied_on;
  }
  // True for an empty list as well, so it proves something only next to a check of the number of
  // names.
  const auto on_the_pool = [](const std::vector<std::string>& threads) {
    return std::ranges::all_of(threads, [](const std::string& t) { return t.starts_with("blocking"); });
  };
  // Each call above returned with its reply, and a double runs before the reply it provides for,
  // so the four names are in by now.
  EXPECT_EQ(seen.size(), 4u);
  EXPECT_TRUE(on_the_pool(seen)) << ::testing::PrintToString(seen);
  // The folder picker and the save dialog are opened from the blocking pool too.
  ASSERT_TRUE(served.s->call("main", "folder_pick"));
  // The body of this command is the file's bytes, so the name travels in a header, as base64. In
  // the loop above the command was called without this header and opened no dialog, which the
  // count of three below relies on.
  shell::Headers named;
  named.add("x-file-name", "YS50eHQ=");  // "a.txt"
  auto saved = served.s->call("main", "originals_save_copy", shell::RawBytes{"x"}, named);
  ASSERT_TRUE(saved);
  // The cancelled save is a normal reply that says nothing was saved, not an error.
  EXPECT_EQ(saved->reply.body, "false");
  // Once from the table above, once here, and the save dialog.
  EXPECT_EQ(served.dialogs->threads().size(), 3u);
  EXPECT_TRUE(on_the_pool(served.dialogs->threads())) << ::testing::PrintToString(served.dialogs->threads());
}

// A caller that goes away between sending its call and reading the reply: the command runs
// once (one event), and the server goes on answering.
TEST(CommandCalls, ADroppedCallerLosesNothing) {
  // The request is written by hand on a bare socket, because Served::call waits for the reply, and
  // here the caller has to be gone before there is one.
  Served served;
  // With the compact window open, each stored update is also sent to it as one event.
  ASSERT_TRUE(served.s->app().create_window({.label = "live-compact", .route = "/live/compact"}));
  const auto port = served.s->app().ipc_port();
  const std::string body = R"({"update":{"n":1}})";
  // Content-Length is the body's exact size: the server can then tell that the request is complete
  // and run the command, although the connection closes right after it.
  std::string req = "POST /ipc/live_compact_window_update HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                    "\r\nAuthorization: Bearer " + served.s->app().window_token("main") +
                    "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
                    "\r\n\r\n" + body;
  const int fd = tl::connect_loopback(port);
  ASSERT_GE(fd, 0);
  // The whole request must go out in one send; a shorter one fails the test here, as the server
  // would otherwise be left with half a call. MSG_NOSIGNAL makes a closed connection an error to
  // report, where SIGPIPE would end the test program.
  ASSERT_EQ(::send(fd, req.data(), req.size(), MSG_NOSIGNAL), static_cast<ssize_t>(req.size()));
  ::close(fd);  // before any reply
  // There is no reply to wait for, so the event is the sign that the command ran. The checks below
  // need this wait: without it they could run before the update was stored.
  ASSERT_TRUE(served.s->wait_event("live-compact-state"));
  EXPECT_EQ(served.call("main", "capture_session_is_active", "{}"), "200 false");
  // What was stored is the value of `update` alone, without the argument's name around it.
  EXPECT_EQ(served.call("main", "live_compact_window_state", "{}"), R"(200 {"n":1})");
  // Counted after two more calls have been answered, which leaves some time for a second run of
  // the command to show itself as a second event.
  int seen = 0;
  for (const auto& e : served.s->events()) seen += e.name == "live-compact-state" ? 1 : 0;
  EXPECT_EQ(seen, 1);
}

}  // namespace
