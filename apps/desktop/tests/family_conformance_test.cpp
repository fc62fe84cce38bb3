// The capture and transcription, retrieval and text-recognition families through the real IPC
// on 127.0.0.1, each call made with the token of the window that may make it: per command its
// kind (a sync body answers on the delivering thread, a task after the matcher returned), the
// argument keys in their order (with several wrong, the first is the one reported), the reply's
// shape and each error text. A caller that drops its connection mid-call loses nothing.
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>

#include <fmt/core.h>

#include <gtest/gtest.h>

#include "app_context.hpp"
#include "commands.hpp"
#include "live_program.hpp"
#include "ocr_window.hpp"
#include "setup.hpp"
#include "states.hpp"
#include "velmorrith/platform/audio_testing.hpp"
#include "velmorrith/platform/ipc.hpp"
#include "velmorrith/platform/shell_testing.hpp"

namespace shell = velmorrith::platform::shell;
namespace json = velmorrith::json;
namespace live = velmorrith::desktop::testing_live;
using namespace velmorrith::desktop;
using namespace std::chrono_literals;

namespace {

// Starts the program's own setup inside a TestShell with its HTTP transport and compares replies
// with tables of expected status and body. Served owns the running program and its data folder,
// and each test makes its own, so nothing carries over between tests, while the rows of one table
// run in order against the same program. run_table goes through HTTP with a window's token;
// check_kinds calls the shell directly, because it has to see whether the reply came before the
// call returned. as_json and invalid build the expected error bodies, which are JSON strings.
std::string as_json(std::string_view s) {
  std::string out;
  json::append_quoted(out, s);
  return out;
}

// Takes the command first although the text names the key first: command `capture_session_start`
// and key `token` give "invalid args `token` for command `capture_session_start`: " and then the
// reason, all inside JSON quotes.
std::string invalid(std::string_view command, std::string_view key, std::string_view reason) {
  return as_json(fmt::format("invalid args `{}` for command `{}`: {}", key, command, reason));
}

// The program's setup on a private data folder, with the IPC transport and the three windows,
// and no capture session: a start whose arguments all read reaches the bridge, which refuses it
// for want of a source, so an argument error and an accepted argument answer differently.
struct Served {
  // Declared before the shell, so it is destroyed after it and the folder outlives the program
  // that writes there.
  live::TempDir tmp{"velmorrith-family"};
  std::unique_ptr<shell::TestShell> s;

  Served() {
    shell::Builder b;
    b.invoke_handler(&invoke_handler);
    SetupOptions opts{tmp.dir / "data", true, {}};
    // A scripted host stands in for the machine's audio devices, so the expected replies do not
    // depend on the hardware the test runs on.
    opts.capture.host = velmorrith::platform::audio::testing::ScriptedHost::make();
    // The options are captured by value, so the setup step does not lean on this constructor's
    // local variable.
    b.setup([opts](shell::App& app) { return setup_app(app, opts); });
    b.ipc(shell::IpcConfig{});
    auto ctx = std::make_shared<const AppContext>(build_app_context());
    s = std::make_unique<shell::TestShell>(std::move(b), shell_context(ctx));
    // Calls carry the token of a window, so both have to exist before the first one. A window that
    // setup has already made is left alone.
    for (const char* label : {"main", "kept-ocr"}) {
      if (!s->app().window_exists(label)) EXPECT_TRUE(s->app().create_window({.label = label}));
    }
  }
  // Stops the program while both members are still alive; they are destroyed after this body, the
  // shell first and then its folder.
  ~Served() { s->stop(); }

  // The token decides which window the call counts as coming from, and the content type decides
  // whether the body is read as JSON or as a bytes payload.
  std::vector<std::string> headers(const std::string& window, bool raw) {
    return {"Authorization: Bearer " + s->app().window_token(window),
            std::string("Content-Type: ") + (raw ? "application/octet-stream" : "application/json")};
  }
  // "<status> <body>", or "no reply".
  std::string call(const std::string& window, const std::string& command, const std::string& body, bool raw = false) {
    // A failed exchange becomes the text "no reply", so a table row reports it as an ordinary
    // mismatch and the rows after it still run.
    auto r = live::http_call(s->app().ipc_port(), "POST", "/ipc/" + command, headers(window, raw), body);
    return r ? std::to_string(r->status) + " " + r->body : "no reply";
  }
};

struct Row {
  std::string window;
  std::string command;
  std::string body;
  std::string want;  // "<status> <body>"; a body ending in "…" is a prefix
  bool raw = false;
};

void run_table(Served& served, const std::vector<Row>& rows) {
  for (const auto& row : rows) {
    const std::string got = served.call(row.window, row.command, row.body, row.raw);
    if (row.want.ends_with("…")) {
      // The ellipsis takes three bytes in UTF-8, so its own size is cut off and not one character.
      // "403 …" becomes the prefix "403 ", which checks the status and leaves the wording open.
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
  std::string command;
  CommandKind kind;
  std::string body = "{}";
};
// Checks the kind twice: as the command table declares it, and as it shows in when the reply came.
// A failed ASSERT leaves this function but not the test that called it, so the table after it
// still runs.
void check_kinds(Served& served, const std::vector<KindRow>& kinds) {
  for (const auto& [command, kind, body] : kinds) {
    const CommandEntry* e = find_command(command);
    ASSERT_NE(e, nullptr) << command;
    EXPECT_EQ(e->kind, kind) << command;
    // The `kept_ocr_` commands belong to the reading window. The `kept_cloud_` ones are called
    // from main, like everything else.
    const std::string window = command.starts_with("kept_ocr_") ? "kept-ocr" : "main";
    // The parse result is used without a check, so each body in the kind lists has to be valid
    // JSON.
    auto a = served.s->call(window, command, *json::parse(body));
    ASSERT_TRUE(a) << command;
    EXPECT_EQ(a->replied_before_return, kind != CommandKind::async) << command << " " << a->reply.body;
  }
}

constexpr auto S = CommandKind::sync;
constexpr auto A = CommandKind::async;

TEST(CaptureFamily, ConformsOverTheIpc) {
  Served served;
  // All of these are called with `{}`. Commands with a required key answer with an argument error,
  // which still shows on which side of the return a sync reply comes.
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
  // Accepted arguments and wrong ones both end in status 400, so the text alone tells them apart.
  // This one means that every argument was read.
  const std::string accepted = "400 " + as_json("no active capture source to transcribe");
  // A struct argument may also come as an array of its fields in order: `cloud` with four elements
  // is read, with two it is refused for its length. An enum may come as a map with the variant as
  // its key, so `{"off":null}` passes for `micQuestions`. The rows run without a session
  // throughout, since the one start that gets past its argument check has an invalid token.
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
  // The table pins how this reply begins, and this line pins how it ends; what lies between is
  // left open. The count is still 0 although `restart_mic_capture` has been called and refused by
  // now.
  EXPECT_TRUE(served.call("main", "mic_diagnosis", "{}").ends_with(R"("failure":"none","restartFailures":0})"));
  // The microphone's value is left open, while system audio must read "not_required" here.
  EXPECT_TRUE(served.call("main", "capture_permission_status", "{}").ends_with(R"(,"system_audio":"not_required"})"));
}

TEST(RetrievalFamily, ConformsOverTheIpc) {
  Served served;
  // The three `speech_model_` commands are checked for their kind alone; the table below has no
  // rows for their replies.
  check_kinds(served, {{"local_ai_engine_status", S},
                       {"local_ai_engine_retry", A},
                       {"capability_probe", S},
                       {"platform_support", S},
                       {"gate_transcript_repair", S},
                       {"speech_model_state", S},
                       {"speech_model_download", S},
                       {"speech_model_cancel", S}});
  const std::string gate = "gate_transcript_repair";
  // The row with three wrong arguments gets the error for `original`, the first in parameter
  // order. The unchanged row compares "a b" with " a  b ", so a difference in spacing alone does
  // not count as a change.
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
  // The leading comma places this key after another one: the table's row already pins
  // `logical_cores` as the first. The numbers themselves vary by machine and are not compared.
  EXPECT_NE(probe.find(R"(,"measured_p95_ms":)"), std::string::npos) << probe;
  EXPECT_NE(probe.find(R"(,"total_memory_mb":)"), std::string::npos) << probe;
  const std::string support = served.call("main", "platform_support", "{}");
  // The verdict depends on the machine that runs the test, so either boolean passes, but nothing
  // may follow it.
  EXPECT_TRUE(support == R"(200 {"supported":true})" || support == R"(200 {"supported":false})") << support;
}

TEST(TextRecognitionFamily, ConformsOverTheIpc) {
  Served served;
  const std::string file = R"({"sourceId":"src","relativePath":"scan.pdf","contentHash":"00"})";
  // The image is given in its array form, `figure` and then `index`, so `[false,0]` means the same
  // as `{"figure":false,"index":0}`.
  const std::string image_args = R"({"file":)" + file + R"(,"hasText":[],"image":[false,0]})";
  // The results are given as arrays too, which puts their fields in a fixed order: file, pages,
  // engine, hard pages, low-confidence pages and skipped pages for `kept_ocr_finish`; file, model
  // id and pages for `kept_cloud_finish`.
  check_kinds(served, {{"kept_ocr_page_image", A, image_args},
                       {"kept_ocr_finish", A, R"({"result":[)" + file + R"(,[],"e1",[],0,0]})"},
                       {"kept_cloud_file", A, R"({"file":)" + file + "}"},
                       {"kept_cloud_image", A, image_args},
                       {"kept_cloud_finish", A, R"({"result":[)" + file + R"(,"m",[[1,"t"]]]})"}});
  const std::string finish = "kept_ocr_finish";
  // The three parameters are pasted in as JSON text, not as values, so a row can pass `2.5`, `-1`
  // or a list with a broken element.
  auto result = [&](const std::string& pages, const std::string& hard, const std::string& low) {
    return R"({"result":{"file":)" + file + R"(,"pages":)" + pages + R"(,"engine":"e1","hardPages":)" + hard +
           R"(,"lowConfidencePages":)" + low + R"(,"skippedPages":0}})";
  };
  // Tells a refusal by the work from one by the argument readers: both are 400, but the readers'
  // texts contain "invalid args".
  const auto not_an_argument_error = [](const std::string& got) {
    return got.starts_with("400 ") && got.find("invalid args") == std::string::npos;
  };
  // An error inside the record is reported under the argument's key, `result`, and not under the
  // nested field. 4294967296 is one more than a u32 holds and is refused; 4294967295 is read
  // further down. An array with too few elements and one with too many get different texts. Where
  // `hasText` and `image` are both wrong, `hasText` is reported, as it comes first in parameter
  // order.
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
    // Either outcome of the work is accepted, a refusal of its own or a success; what must not
    // appear is an argument error.
    const std::string got = served.call("kept-ocr", finish, body);
    EXPECT_TRUE(not_an_argument_error(got) || got.starts_with("200 ")) << body << "\n got: " << got;
  }
  // The extra member `x` in the image must be ignored, and an object form with all its fields must
  // reach the work.
  const std::string image = served.call("kept-ocr", "kept_ocr_page_image",
                                        R"({"file":)" + file + R"(,"hasText":[true],"image":{"figure":false,"index":0,"x":1}})");
  EXPECT_TRUE(not_an_argument_error(image)) << image;
}

// Through the IPC: the reading window alone reads, never with the cloud, and an engine id that is
// not one is refused before the call counts as the window's activity.
TEST(TextRecognitionFamily, RefusalsOverTheIpcRenewNothing) {
  Served served;
  std::vector<Row> rows;
  // An empty id, one of 101 characters and one with a space in it must each be refused.
  for (const std::string& engine : {std::string(), std::string(101, 'e'), std::string("tesseract 5")}) {
    // The text stands alone, without "invalid args": the string was read as an argument, and the
    // command itself turned it down.
    rows.push_back({"kept-ocr", "kept_ocr_next", R"({"engine":")" + engine + R"("})", "400 " + as_json("not an OCR engine id")});
  }
  for (const char* c : {"kept_ocr_next", "kept_ocr_page_image", "kept_ocr_page_layout", "kept_ocr_prepared_page",
                        "kept_ocr_finish", "kept_ocr_idle"}) {
    // The empty arguments are enough. A command such as `kept_ocr_finish` would answer 400 for its
    // missing key, so a 403 shows that the window is checked before the arguments.
    rows.push_back({"main", c, "{}", "403 …"});
  }
  for (const char* c : {"kept_cloud_plan", "kept_cloud_file", "kept_cloud_image", "kept_cloud_finish",
                        "folder_set_cloud_reading"}) {
    rows.push_back({"kept-ocr", c, "{}", "403 …"});
  }
  run_table(served, rows);
  // Read after the table, and this test makes no check_kinds calls, so the refused rows are the
  // only calls that could have set it. The lock is held while the value is looked at.
  auto activity = served.s->app().state<OcrWindow>()->last_activity.lock();
  ASSERT_TRUE(activity);
  // An empty value means that no activity was ever recorded; any call that counted would have left
  // one here.
  EXPECT_FALSE((*activity)->has_value());
}

// A caller that goes away between sending its call and reading the reply: the command runs
// once (one event), and the server goes on answering.
TEST(CommandCalls, ADroppedCallerLosesNothing) {
  Served served;
  // With the compact window open, each stored update is also sent to it as one event.
  ASSERT_TRUE(served.s->app().create_window({.label = "live-compact", .route = "/live/compact"}));
  const auto port = served.s->app().ipc_port();
  const std::string body = R"({"update":{"n":1}})";
  // The request is written by hand because the caller has to leave before the reply, which
  // http_call waits for. Content-Length is taken from the body, so the server knows where the call
  // ends without waiting for the connection to close.
  std::string req = "POST /ipc/live_compact_window_update HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                    "\r\nAuthorization: Bearer " + served.s->app().window_token("main") +
                    "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
                    "\r\n\r\n" + body;
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  // With MSG_NOSIGNAL a connection the server has closed makes send fail, where a SIGPIPE would
  // end the whole test program. The whole request has to go out in this one call, since a partial
  // one would never run the command.
  ASSERT_EQ(::send(fd, req.data(), req.size(), MSG_NOSIGNAL), static_cast<ssize_t>(req.size()));
  ::close(fd);  // before any reply
  // The connection can no longer report anything, so the event is the sign that the command ran.
  // Waiting for it here also keeps the state check and the count below from running too early.
  ASSERT_TRUE(served.s->wait_event("live-compact-state"));
  EXPECT_EQ(served.call("main", "capture_session_is_active", "{}"), "200 false");
  // The stored state is the inner object of the `update` argument, so `{"update":{"n":1}}` comes
  // back as `{"n":1}`: the update was kept although its sender had gone.
  EXPECT_EQ(served.call("main", "live_compact_window_state", "{}"), R"(200 {"n":1})");
  int seen = 0;
  // Counts over all recorded events, because wait_event shows that there was one but not that
  // there was no second. A command run twice would give 2.
  for (const auto& e : served.s->events()) seen += e.name == "live-compact-state" ? 1 : 0;
  EXPECT_EQ(seen, 1);
}

}  // namespace
