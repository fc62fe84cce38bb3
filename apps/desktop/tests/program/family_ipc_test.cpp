// The kept-item, originals, keychain, practice, private-session, update, housekeeping and
// device commands over the real loopback transport: each window's own token, the argument
// readers' exact texts, the reply shapes, the fixed answers of probes whose work fails, and the
// state errors of a program that registered nothing.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <fstream>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <fmt/core.h>
#include <gtest/gtest.h>

#include "account/device.hpp"
#include "account/device_probes.hpp"
#include "app/app_context.hpp"
#include "app/commands.hpp"
#include "app/permissions.hpp"
#include "app/setup.hpp"
#include "kept/originals.hpp"
#include "practice/practice_commands.hpp"
#include "practice/private_sessions.hpp"
#include "retrieval/retrieval_state.hpp"
#include "support/live_program.hpp"
#include "support/own_thread_commands.hpp"
#include "velmorrith/keystore/keystore.hpp"
#include "velmorrith/platform/audio_testing.hpp"
#include "velmorrith/platform/credentials.hpp"
#include "velmorrith/platform/dialog.hpp"
#include "velmorrith/platform/ipc.hpp"
#include "velmorrith/platform/shell_testing.hpp"
#include "velmorrith/support/base64.hpp"
#include "velmorrith/support/file_io.hpp"
#include "velmorrith/support/json.hpp"
#include "velmorrith/support_testing/faulty_file_system.hpp"

namespace fs = std::filesystem;
namespace shell = velmorrith::platform::shell;
namespace json = velmorrith::json;
namespace tl = velmorrith::desktop::testing_live;
namespace support = velmorrith::support;
using namespace velmorrith::desktop;

namespace {

// Quotes and escapes the text as a JSON string literal, since an error reply's body is a JSON
// string. Expected and received bodies can then be compared byte for byte.
std::string jtext(std::string_view s) {
  std::string out;
  json::append_quoted(out, s);
  return out;
}
// Quoting happens once, over the finished sentence, so a reason is passed in raw. One holding
// "yes" in quotes comes out with those quotes escaped, just as in the reply.
std::string invalid(std::string_view key, std::string_view command, std::string_view reason) {
  return jtext(fmt::format("invalid args `{}` for command `{}`: {}", key, command, reason));
}
// Key and command appear twice because the reason repeats them: for `turns` and `kept_put` the
// text is "invalid args `turns` for command `kept_put`: command kept_put missing required key
// turns".
std::string missing(std::string_view key, std::string_view command) {
  return invalid(key, command, fmt::format("command {} missing required key {}", command, key));
}
// The key here is the name of a state parameter, not of a JSON argument. It differs between
// commands: `state` for `kept_put`, but `originals` for `keychain_prepare`.
std::string unmanaged(std::string_view key, std::string_view command) {
  return jtext(fmt::format("state not managed for field `{}` on command `{}`. You must call `.manage()` before using "
                            "this command",
                            key, command));
}

// The program's setup in-process behind its loopback transport, with a memory key store, and
// the windows "main", "live-compact" and "kept-ocr". `bare`: a setup that only grants the
// windows their capabilities and registers no state.
struct Ipc {
  // Scratch folder of this one program, deleted with everything in it by the destructor. The
  // program itself is given the "data" folder below it.
  fs::path dir;
  // Held by pointer because the shell can be built only once the builder has been filled in, and
  // because the destructor has to end it before the folder goes.
  std::unique_ptr<shell::TestShell> s;
  // `adjust` changes the set-up options before the setup runs (doubles of the probes, ...).
  explicit Ipc(bool bare = false, const std::function<void(app::SetupOptions&)>& adjust = {}) {
    // mkdtemp writes the generated name over the X's in place, so this must be a writable array
    // and not a pointer to a literal.
    char tmpl[] = "/tmp/velmorrith-famipc-XXXXXX";
    dir = ::mkdtemp(tmpl);
    shell::Builder b;
    // The same handler serves both kinds of setup, so a bare program differs in what it has
    // registered and not in how its commands are dispatched.
    b.invoke_handler(&app::invoke_handler);
    if (bare) {
      // The capabilities are granted even in a bare program. A call then gets past the check of
      // its window and reaches the lookup of its state, whose error is what the bare tests
      // compare.
      b.setup([](shell::App& app) -> velmorrith::support::Result<void> {
        for (const auto& cap : app::runtime_capabilities()) {
          if (auto r = app.add_capability(cap); !r) return r;
        }
        return {};
      });
    } else {
      app::SetupOptions opts{dir / "data", true, {}};
      // The audio host, the secret store and the dialogs are doubles, so a run does not depend on
      // the machine's sound devices or keychain, and no dialog waits for a person.
      opts.capture.host = velmorrith::platform::audio::testing::ScriptedHost::make();
      opts.secret_store = std::make_shared<velmorrith::platform::credentials::MemorySecretStore>();
      // The dialogs are given an empty answer, as when nothing is chosen. OriginalsUploadHeaders
      // counts on this where a copy with a good file name is answered "false".
      opts.dialogs = std::make_shared<velmorrith::platform::dialog::RecordingDialogs>(
          velmorrith::platform::dialog::RecordingDialogs::Answer(std::nullopt));
      // Runs after the defaults above, so a test can replace one of them, and before the options
      // are copied into the setup function, after which a change would have no effect.
      if (adjust) adjust(opts);
      // The options are captured by value because the setup function is stored in the builder and
      // `opts` ends with this block.
      b.setup([opts](shell::App& app) { return app::setup_app(app, opts); });
    }
    b.ipc(shell::IpcConfig{});
    // The builder is moved into the shell, so anything it needs has to be set before this line.
    s = std::make_unique<shell::TestShell>(std::move(b),
                                           app::shell_context(std::make_shared<const app::AppContext>(app::build_app_context())));
    // Every call is sent with the token of a window, so all three must exist before a test begins.
    // A window that the setup has already made is kept as it is.
    for (const char* label : {"main", "live-compact", "kept-ocr"}) {
      if (!s->app().window_exists(label)) {
        EXPECT_TRUE(s->app().create_window({.label = label}));
      }
    }
  }
  // The order matters: the program is stopped and destroyed before its folder is deleted, so it
  // does not lose its files while still running. The error code overload keeps a failed deletion
  // from throwing out of the destructor.
  ~Ipc() {
    s->stop();
    s.reset();
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
  [[nodiscard]] fs::path data() const { return dir / "data"; }

  // The bearer token is what makes a call count as coming from `window`. The headers are taken by
  // value, so adding the token leaves the caller's list unchanged.
  tl::HttpReply post(const std::string& window, const std::string& command, const std::string& body,
                     std::vector<std::string> headers) {
    headers.push_back("Authorization: Bearer " + s->app().window_token(window));
    auto r = tl::http_call(s->app().ipc_port(), "POST", "/ipc/" + command, headers, body, std::chrono::seconds(60));
    // This catches a call that got no HTTP reply at all. A 400 or 403 is a reply and passes here.
    // After a transport failure the test goes on with an empty reply, so the caller's own
    // comparisons fail as well.
    EXPECT_TRUE(r) << command;
    return r.value_or(tl::HttpReply{});
  }
  tl::HttpReply call(const std::string& command, const std::string& body = "{}", const std::string& window = "main") {
    return post(window, command, body, {"Content-Type: application/json"});
  }
  // The content type separates this from `call`: it marks the body as raw bytes, while the
  // command's arguments travel in headers. Uploads are sent as "main".
  tl::HttpReply upload(const std::string& command, const std::string& bytes, std::vector<std::string> headers) {
    headers.push_back("Content-Type: application/octet-stream");
    return post("main", command, bytes, std::move(headers));
  }
};

// One call and what comes back: 200 with the value, or 400 with the error value.
struct Row {
  std::string command, body;
  int status;
  // The exact body, in JSON form. A string value therefore includes its quotes, as in
  // R"("hello")", while a number or boolean has none.
  std::string reply;
};

// Runs the rows in order against one program, so a row may rely on what an earlier one stored.
// Mismatches do not stop the run, and the messages name the command and its body.
void check(Ipc& ipc, const std::vector<Row>& rows) {
  for (const auto& r : rows) {
    auto got = ipc.call(r.command, r.body);
    EXPECT_EQ(got.status, r.status) << r.command << " " << r.body << ": " << got.body;
    EXPECT_EQ(got.body, r.reply) << r.command << " " << r.body;
  }
}

TEST(FamilyIpc, KeptItemsAndNotes) {
  Ipc ipc;
  // An object body without its braces, so that rows can append different `turns` values to
  // arguments that are otherwise complete.
  const std::string put = R"("workspaceId":"ws","id":"c1","conversation":"hello")";
  // The rows pin the order of reading as well as the texts. With both `turns` and `conversation`
  // absent, `turns` is the one named, so a bad conversation shows only beside a good `turns`. The
  // number must be a whole u32: -1, 1.5 and 4294967296 are refused, while 4294967295, the largest,
  // is stored.
  check(ipc, {
                 {"kept_put", "{}", 400, missing("workspaceId", "kept_put")},
                 {"kept_put", R"({"workspaceId":"ws","id":"c1"})", 400, missing("turns", "kept_put")},
                 {"kept_put", "{" + put + R"(,"turns":-1})", 400,
                  invalid("turns", "kept_put", "invalid value: integer `-1`, expected u32")},
                 {"kept_put", "{" + put + R"(,"turns":4294967296})", 400,
                  invalid("turns", "kept_put", "invalid value: integer `4294967296`, expected u32")},
                 {"kept_put", "{" + put + R"(,"turns":1.5})", 400,
                  invalid("turns", "kept_put", "invalid type: floating point `1.5`, expected u32")},
                 {"kept_put", R"({"workspaceId":"ws","id":"c1","turns":2,"conversation":7})", 400,
                  invalid("conversation", "kept_put", "invalid type: integer `7`, expected a string")},
                 // Nothing kept yet: neutral answers, and no folder appears.
                 {"kept_get", R"({"workspaceId":"ws","id":"c1"})", 200, R"("")"},
                 {"kept_list", R"({"workspaceId":"ws"})", 200, "[]"},
                 {"kept_remove_all", R"({"workspaceId":"ws"})", 200, "0"},
                 {"note_pin", R"({"workspaceId":"ws","id":"n1","pinned":true})", 200, "false"},
                 {"kept_get", R"({"workspaceId":"w.s","id":"c1"})", 400, jtext("not an id")},
                 {"kept_put", "{" + put + R"(,"turns":4294967295})", 200, "true"},
                 {"kept_get", R"({"workspaceId":"ws","id":"c1"})", 200, R"("hello")"},
                 {"note_put", R"({"workspaceId":"ws","id":"n1","note":"remember"})", 200, "true"},
                 {"note_pin", R"({"workspaceId":"ws","id":"n1","pinned":"yes"})", 400,
                  invalid("pinned", "note_pin", "invalid type: string \"yes\", expected a boolean")},
                 {"note_pin", R"({"workspaceId":"ws","id":"n1","pinned":true})", 200, "true"},
                 {"kept_remove", R"({"workspaceId":"ws","id":"unknown"})", 200, "null"},
             });
  auto list = json::parse(ipc.call("kept_list", R"({"workspaceId":"ws"})").body);
  // Stops the test here if the list is not exactly the one conversation stored above, because
  // taking the front of an empty array would be undefined.
  ASSERT_TRUE(list && list->if_array() && list->if_array()->size() == 1);
  const auto& first = list->if_array()->front();
  ASSERT_TRUE(first.if_object());
  std::vector<std::string> keys;
  for (const auto& [k, v] : *first.if_object()) keys.push_back(k);
  // An entry has these three fields and no more, so a listing does not carry the conversation's
  // text.
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "kept_at_ms", "turns"}));
  // The largest u32 comes back unchanged, which a signed 32-bit step on the way to the store or
  // back would have spoiled.
  EXPECT_EQ(*json::get_uint(first, "turns", 0, UINT32_MAX), 4294967295u);
  auto notes = ipc.call("note_list", R"({"workspaceId":"ws"})").body;
  // `kept_at_ms` comes from the clock, so the reply is compared in two parts, before and after
  // that number.
  EXPECT_TRUE(notes.starts_with(R"([{"id":"n1","kept_at_ms":)")) << notes;
  EXPECT_TRUE(notes.ends_with(R"(,"pinned":true,"note":"remember"}])")) << notes;
  // The count covers both kinds: conversation c1 and note n1 make 2. The earlier removal of an
  // unknown id had taken nothing away.
  check(ipc, {{"kept_remove_all", R"({"workspaceId":"ws"})", 200, "2"}});
}

TEST(FamilyIpc, OriginalsUploadHeaders) {
  Ipc ipc;
  const std::string body = "0123456789AB";
  // Starts from a full set of good headers without `x-bytes` and lets `extra` replace them by
  // name. With "x-document-id: d2" the default "x-document-id: d1" is erased first, so the name is
  // sent once. The default body is 12 bytes long.
  auto put = [&](std::vector<std::string> extra, std::string bytes = "0123456789AB") {
    std::vector<std::string> h{"x-workspace-id: ws", "x-document-id: d1", "x-knowledge-base-id: kb"};
    for (auto& e : extra) {
      const auto name = e.substr(0, e.find(':'));
      // The colon is part of the comparison, so a header whose name merely begins with the same
      // letters is left in place.
      std::erase_if(h, [&](const std::string& x) { return x.starts_with(name + ":"); });
      h.push_back(e);
    }
    return ipc.upload("originals_put", bytes, h);
  };
  struct Case {
    std::vector<std::string> headers;
    std::string error;
  };
  // An empty `x-bytes` is present but no number, so its error differs from that of an absent one.
  // 18446744073709551616 is 2^64, one more than an unsigned 64-bit size can hold. An empty
  // `x-file-sha256` is still compared with the file, not taken as left out.
  const Case refused[] = {
      {{"x-bytes: -12"}, "x-bytes is not a size"},
      {{"x-bytes: 1.5"}, "x-bytes is not a size"},
      {{"x-bytes:"}, "x-bytes is not a size"},
      {{"x-bytes: 18446744073709551616"}, "x-bytes is not a size"},
      {{}, "missing x-bytes"},
      // A byte outside visible ASCII makes the header count as absent.
      {{"x-bytes: 12\xc3\xa9"}, "missing x-bytes"},
      {{"x-bytes: 12", "x-workspace-id: w\xc3\xa9"}, "missing x-workspace-id"},
      {{"x-bytes: 12", "x-document-id:"}, "not an id"},
      {{"x-bytes: 12", "x-knowledge-base-id: k/b"}, "not an id"},
      {{"x-bytes: 12", "x-file-sha256:"}, "the file does not match the one uploaded"},
  };
  for (const auto& c : refused) {
    auto r = put(c.headers);
    EXPECT_EQ(r.status, 400) << c.error;
    // The last header is the one a case is about, so it labels the failure. The case without
    // headers needs the test, since back() on an empty vector is undefined.
    EXPECT_EQ(r.body, jtext(c.error)) << (c.headers.empty() ? "" : c.headers.back());
  }
  // The header has to agree with the body as received: 10 bytes arrive where 12 were announced.
  auto wrong_length = put({"x-bytes: 12"}, "0123456789");
  EXPECT_EQ(wrong_length.body, jtext("the file is 10 bytes, not the 12 uploaded"));
  // 00012 and +12 are both 12; a JSON body is refused before the headers.
  EXPECT_EQ(put({"x-bytes: 00012"}).body, R"({"kept":"kept","evicted":0})");
  // This also stores d2, which the `originals_cached` calls below look for.
  EXPECT_EQ(put({"x-bytes: +12", "x-document-id: d2"}).body, R"({"kept":"kept","evicted":0})");
  // `call` sends a JSON content type, and that alone is refused here: none of the upload headers
  // are present, yet none is reported missing.
  EXPECT_EQ(ipc.call("originals_put", "{}").body, jtext("expected the file's bytes"));
  // The reply is the file's bytes as they are, not a JSON string, so it is compared with the plain
  // body.
  EXPECT_EQ(ipc.call("originals_get", R"({"workspaceId":"ws","documentId":"d1"})").body, body);
  // The answer follows the request and not the store: d2 is asked for twice and listed twice, and
  // the unknown id is dropped without an error.
  EXPECT_EQ(ipc.call("originals_cached", R"({"workspaceId":"ws","documentIds":["d2","nope","d2"]})").body,
            R"(["d2","d2"])");
  EXPECT_EQ(ipc.call("originals_cached", R"({"workspaceId":"ws","documentIds":"d2"})").body,
            invalid("documentIds", "originals_cached", "invalid type: string \"d2\", expected a sequence"));
  EXPECT_EQ(ipc.call("originals_pin", R"({"workspaceId":"none","knowledgeBaseId":"kb","pinned":false})").body, "true");
  // Unpinning in a workspace that holds nothing answers true but must not create a folder for it.
  EXPECT_FALSE(fs::exists(ipc.data() / "originals" / "none"));
  // The file-name header of the copies.
  auto copy = [&](std::string header) { return ipc.upload("originals_open_in_app", "x", {"x-file-name: " + header}).body; };
  // The three names fail at successive stages: the first does not decode from base64, the second
  // decodes to bytes that are not text, and the third is good text with a refused file type.
  EXPECT_EQ(copy("%%%"), jtext("x-file-name is not base64"));
  // 0xC3 opens a two-byte UTF-8 sequence, and "(" cannot continue it, so the base64 is valid but
  // the decoded name is not.
  EXPECT_EQ(copy(support::base64_encode("\xc3(")), jtext("x-file-name is not text"));
  EXPECT_EQ(copy(support::base64_encode("Notes.PDF")), jtext("this type of file doesn't open in another app"));
  EXPECT_EQ(ipc.upload("originals_save_copy", "x", {}).body, jtext("missing x-file-name"));
  // The name passes its checks and the dialog double gives no answer, so the result is a plain
  // "false" and not an error.
  EXPECT_EQ(ipc.upload("originals_save_copy", "x", {"x-file-name: " + support::base64_encode("a.txt")}).body, "false");
}

TEST(FamilyIpc, KeychainAnswersAndItsWindows) {
  Ipc ipc;
  // An argument the command does not know, such as `x`, is ignored, but a known one has to have
  // the right type: the string "true" is not taken for a boolean.
  check(ipc, {
                 {"keychain_prepare", "{}", 200, R"({"refused":false})"},
                 {"keychain_heads_up_needed", R"({"itemsHint":true})", 200, R"({"needed":false,"prompts":0})"},
                 {"keychain_heads_up_needed", R"({"itemsHint":false,"x":1})", 200, R"({"needed":false,"prompts":0})"},
                 {"keychain_heads_up_needed", "{}", 400, missing("itemsHint", "keychain_heads_up_needed")},
                 {"keychain_heads_up_needed", R"({"itemsHint":"true"})", 400,
                  invalid("itemsHint", "keychain_heads_up_needed", "invalid type: string \"true\", expected a boolean")},
                 {"keychain_heads_up_done", "{}", 200, "null"},
             });
  // The sign-in and keychain commands belong to "main" alone.
  for (const char* command : {"keychain_prepare", "keychain_heads_up_done", "session_token_load", "session_token_store"}) {
    // The refusal is a 403 about the window, where a bad argument would give a 400. One body can
    // therefore serve all four commands, whatever arguments they take.
    EXPECT_EQ(ipc.call(command, R"({"itemsHint":true})", "live-compact").status, 403) << command;
    EXPECT_EQ(ipc.call(command, R"({"itemsHint":true})", "kept-ocr").status, 403) << command;
  }
  // The counterpart to the refusals above: these windows' tokens do work, and the grant is decided
  // per command. `private_session_list` is open to "live-compact" and closed to "kept-ocr".
  EXPECT_EQ(ipc.call("power_low_battery", "{}", "kept-ocr").status, 200);
  EXPECT_EQ(ipc.call("private_session_list", "{}", "live-compact").status, 200);
  EXPECT_EQ(ipc.call("private_session_list", "{}", "kept-ocr").status, 403);
}

TEST(FamilyIpc, PrivateSessionsAndPractice) {
  Ipc ipc;
  // Part of a session body with consistent counts, 1 question = 1 answered + 0 skipped, so a row
  // that uses it can fail only on what it adds.
  const std::string counts = R"("questions":1,"answered":1,"skipped":0,"items":[{"kind":"answered","question":"q"}])";
  // An error deep inside an argument is reported under the outer key: a `slot` of 300, too large
  // for a u8, is an error of `files`. Wrong types are refused while the arguments are read,
  // whereas limits on values, such as a page of 1 to 50, have plain texts of their own.
  check(ipc, {
                 {"private_session_save", "{}", 400, missing("session", "private_session_save")},
                 {"private_session_save", R"({"session":{"questions":1}})", 400,
                  invalid("session", "private_session_save", "missing field `endedAtMs`")},
                 {"private_session_save", R"({"session":{"endedAtMs":1.5,)" + counts + "}}", 400,
                  invalid("session", "private_session_save", "invalid type: floating point `1.5`, expected i64")},
                 {"private_session_save", R"({"session":{"endedAtMs":5,"questions":2,"answered":1,"skipped":0,"items":[]}})",
                  400, jtext("questions must equal answered + skipped")},
                 {"private_session_list", R"({"limit":51})", 400, jtext("a page is 1 to 50 sessions")},
                 // The page size is tested before the cursor.
                 {"private_session_list", R"({"limit":0,"before":"x"})", 400, jtext("a page is 1 to 50 sessions")},
                 {"private_session_list", R"({"before":"1|a_b"})", 400, jtext("before is '<endedAtMs>|<id>'")},
                 {"private_session_list", R"({"limit":1.5})", 400,
                  invalid("limit", "private_session_list", "invalid type: floating point `1.5`, expected u32")},
                 {"private_session_apply_retention", R"({"retentionDays":1.5})", 400,
                  invalid("retentionDays", "private_session_apply_retention",
                          "invalid type: floating point `1.5`, expected i64")},
                 {"private_session_apply_retention", "{}", 400,
                  missing("retentionDays", "private_session_apply_retention")},
                 {"private_session_get", R"({"id":"nobody"})", 200, "null"},
                 {"private_session_delete", R"({"id":"nobody"})", 200, "false"},
                 {"practice_asked_questions", R"({"limit":0})", 400, jtext("a page is 1 to 50")},
                 {"practice_weak_spots", R"({"limit":51})", 400, jtext("a page is 1 to 50")},
                 {"practice_asked_questions", R"({"offset":-1})", 400,
                  invalid("offset", "practice_asked_questions", "invalid value: integer `-1`, expected u32")},
                 {"practice_session_file_questions", R"({"files":[{"slot":300,"label":"l","aboutYou":true,"text":"t"}]})",
                  400,
                  invalid("files", "practice_session_file_questions", "invalid value: integer `300`, expected u8")},
                 {"practice_session_file_questions", R"({"files":[]})", 400, jtext("2 session files at most")},
                 {"practice_session_file_questions", R"({"files":{}})", 400,
                  invalid("files", "practice_session_file_questions", "invalid type: object, expected a sequence")},
                 {"practice_note_questions", R"({"chunkLimit":201})", 400, jtext("a page is 1 to 200")},
                 {"practice_note_questions", R"({"after":{"sourceId":"s","relativePath":"p","ordinal":1.5}})", 400,
                  invalid("after", "practice_note_questions", "invalid type: floating point `1.5`, expected i64")},
                 {"practice_feedback", R"({"question":{"id":"i","text":"t"},"answer":"a"})", 400,
                  invalid("question", "practice_feedback", "missing field `origin`")},
             });
  // A null start is accepted; the saved session is listed with its id.
  auto saved = ipc.call("private_session_save", R"({"session":{"startedAtMs":null,"endedAtMs":7,)" + counts + "}}");
  // The checks below need the id from this reply, so the test ends here if saving failed.
  ASSERT_EQ(saved.status, 200) << saved.body;
  auto id = json::parse(saved.body);
  ASSERT_TRUE(id && id->if_string());
  auto page = ipc.call("private_session_list", R"({"limit":null,"before":null})").body;
  // `saved.body` is already a quoted JSON string and can be pasted in as the id's value. Without a
  // start there is no duration either, so both are null, and the items are not part of the
  // listing.
  EXPECT_EQ(page, R"({"sessions":[{"id":)" + saved.body +
                      R"(,"startedAtMs":null,"endedAtMs":7,"durationSeconds":null,"questions":1,"answered":1,"skipped":0}],"total":1})");
  // The cursor names the saved session itself, and the page holds what comes before it, so it is
  // empty while `total` still counts 1. The id sits inside a longer string here, so the parsed
  // value without quotes is used. "+7" is read as 7.
  EXPECT_EQ(ipc.call("private_session_list", R"({"before":"+7|)" + *id->if_string() + R"("})").body,
            R"({"sessions":[],"total":1})");
  // A negative number of days is accepted as an argument, unlike the fraction above. The answer
  // counts the one session saved in this test.
  EXPECT_EQ(ipc.call("private_session_apply_retention", R"({"retentionDays":-3})").body, "1");
}

TEST(FamilyIpc, SessionFileRead) {
  Ipc ipc;
  // The JSON writer builds the body so that names and contents are escaped properly, whatever
  // characters a case uses.
  auto read = [&](const std::string& name, const std::string& base64) {
    json::Writer w;
    w.begin_object().key("fileName").value(name).key("bytesBase64").value(base64).end_object();
    return ipc.call("session_file_read", w.take());
  };
  struct Case {
    std::string name, base64;
    int status;
    std::string reply;
  };
  // The cases separate the reasons for refusal. An upper-case extension is accepted. "aGk" lacks
  // its padding and is refused, not repaired. "old.txt" is judged by its first bytes and not by
  // its name; its literal may run on into "rest" because r is not a hexadecimal digit and so ends
  // the escape.
  const Case cases[] = {
      {"notes.MD", support::base64_encode("hello there"), 200, R"({"text":"hello there","pagesTotal":null,"pagesUsed":null})"},
      {"notes.md", "", 400, R"({"code":"session_files.empty"})"},
      {"notes.md", "!!!!", 400, R"({"code":"session_files.unreadable"})"},
      {"notes.md", "aGk", 400, R"({"code":"session_files.unreadable"})"},
      {"notes.rtf", support::base64_encode("hello"), 400, R"({"code":"session_files.unsupported_type"})"},
      {"old.txt", support::base64_encode(std::string("\xD0\xCF\x11\xE0rest", 8)), 400,
       R"({"code":"session_files.old_word_format"})"},
      // Too long is refused on its length alone, before any decoding ("!" is no Base64).
      {"notes.md", std::string(6'990'513, '!'), 400, R"({"code":"session_files.too_large"})"},
  };
  for (const auto& c : cases) {
    auto r = read(c.name, c.base64);
    // The message shows at most 16 characters of the content, since the longest case has almost
    // seven million.
    EXPECT_EQ(r.status, c.status) << c.name << " " << c.base64.substr(0, 16);
    EXPECT_EQ(r.body, c.reply) << c.name << " " << c.base64.substr(0, 16);
  }
  // An empty string counts as a given argument, so the absent `fileName` is what gets reported. In
  // the next call null counts as given too, and fails by its type.
  EXPECT_EQ(ipc.call("session_file_read", R"({"bytesBase64":""})").body, missing("fileName", "session_file_read"));
  EXPECT_EQ(ipc.call("session_file_read", R"({"fileName":"a.md","bytesBase64":null})").body,
            invalid("bytesBase64", "session_file_read", "invalid type: null, expected a string"));
}

TEST(FamilyIpc, UpdatesAndHousekeeping) {
  Ipc ipc;
  // The order of the rows matters: the refused writes leave the preference at its default, true,
  // and the accepted one then changes it to false. No update has been found at this point, so
  // download and install answer with their fixed refusals.
  check(ipc, {
                 {"update_prefs_set", "{}", 400, missing("autoInstall", "update_prefs_set")},
                 {"update_prefs_set", R"({"autoInstall":"false"})", 400,
                  invalid("autoInstall", "update_prefs_set", "invalid type: string \"false\", expected a boolean")},
                 {"update_prefs_get", "{}", 200, "true"},
                 {"update_prefs_set", R"({"autoInstall":false})", 200, "null"},
                 {"update_prefs_get", "{}", 200, "false"},
                 {"update_ready", "{}", 200, "null"},
                 {"update_download", "{}", 400, jtext("no_update")},
                 {"update_install", "{}", 400, jtext("nothing_staged")},
                 {"desktop_take_crash_reports", "{}", 200, "[]"},
                 {"desktop_take_crash_count", "{}", 200, "0"},
                 {"desktop_take_webview_teardowns", "{}", 200, "0"},
                 {"autostart_set", R"({"enabled":"true"})", 400,
                  invalid("enabled", "autostart_set", "invalid type: string \"true\", expected a boolean")},
                 {"desktop_set_remote_start_ready", R"({"ready":1})", 400,
                  invalid("ready", "desktop_set_remote_start_ready", "invalid type: integer `1`, expected a boolean")},
                 {"desktop_set_remote_start_ready", R"({"ready":true})", 200, "null"},
                 {"desktop_notify_remote_start", "{}", 400, jtext("no capture session is running")},
                 {"desktop_account_data_bytes", "{}", 200, "0"},
             });
  std::ifstream prefs(ipc.data() / "update-prefs.json");
  // The preference has reached the disk, in the file's own spelling: `auto_install` there,
  // `autoInstall` in the command's argument.
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(prefs), {}), R"({"auto_install":false})");
  auto status = ipc.call("autostart_state");
  EXPECT_EQ(status.status, 200);
  // Whether autostart is enabled depends on the machine, so only the text around that value is
  // compared.
  EXPECT_TRUE(status.body.starts_with(R"({"enabled":)") && status.body.ends_with(R"(,"offered":false})")) << status.body;
  auto info = ipc.call("desktop_platform_info").body;
  // `os` and `version` are compared exactly, so a change to either value has to be made here too.
  // The system's own version varies and is left open.
  EXPECT_TRUE(info.starts_with(R"({"os":"linux","version":"0.10.2","os_version":")")) << info;
  // The account's data on this computer: the cached bundles and the originals, nothing else.
  fs::create_directories(ipc.data() / "index-bundles" / "sub");
  // 5 bytes here and 3 in the subfolder make the 8 expected below, so the count goes down into
  // folders.
  std::ofstream(ipc.data() / "index-bundles" / "kb1.json") << "12345";
  std::ofstream(ipc.data() / "index-bundles" / "sub" / "x") << "678";
  // The link's target lies outside the data folder. The total stays 8, so neither the target's
  // size nor the link's own is added.
  fs::create_symlink("/etc/os-release", ipc.data() / "index-bundles" / "link");
  fs::create_directories(ipc.data() / "kept-conversations");
  // 1000 bytes in a folder that does not belong to the account's data; counting them would give
  // 1008.
  std::ofstream(ipc.data() / "kept-conversations" / "big") << std::string(1000, 'k');
  EXPECT_EQ(ipc.call("desktop_account_data_bytes").body, "8");
  auto put = ipc.upload("originals_put", "abc", {"x-workspace-id: ws", "x-document-id: d", "x-knowledge-base-id: kb",
                                                 "x-bytes: 3"});
  ASSERT_EQ(put.body, R"({"kept":"kept","evicted":0})");
  auto originals = ipc.call("originals_cached_bytes", R"({"workspaceId":"ws"})").body;
  // The size of the originals is asked from the program instead of being taken as the 3 bytes
  // sent, so this checks that the two commands agree, not how large a stored original is.
  EXPECT_EQ(ipc.call("desktop_account_data_bytes").body, std::to_string(8 + std::stoull(originals)));
}

TEST(FamilyIpc, DeviceArgumentsAndReplies) {
  Ipc ipc;
  check(ipc, {
                 {"capture_screenshot", R"({"displayId":-1})", 400,
                  invalid("displayId", "capture_screenshot", "invalid value: integer `-1`, expected u32")},
                 {"capture_screenshot", R"({"displayId":4294967296})", 400,
                  invalid("displayId", "capture_screenshot", "invalid value: integer `4294967296`, expected u32")},
                 {"capture_screenshot", R"({"joinOnto":5})", 400,
                  invalid("joinOnto", "capture_screenshot", "invalid type: integer `5`, expected a string")},
             });
  // The true answers depend on the machine that runs the tests, so only their form is checked: a
  // bare true or false, and for the disk one of three words.
  for (const char* command : {"power_low_battery", "practice_voice_available"}) {
    auto r = ipc.call(command);
    EXPECT_EQ(r.status, 200) << command;
    EXPECT_TRUE(r.body == "true" || r.body == "false") << command << ": " << r.body;
  }
  auto disk = ipc.call("disk_encryption_status").body;
  EXPECT_TRUE(disk == R"("on")" || disk == R"("off")" || disk == R"("unknown")") << disk;
  auto host = json::parse(ipc.call("device_hostname").body);
  ASSERT_TRUE(host && host->if_string());
  EXPECT_FALSE(host->if_string()->empty());
}

// Probes whose work throws answer their fixed values, never the join's text.
TEST(FamilyIpc, FailedProbesAnswerTheirFixedValues) {
  account::ProbeBodies throwing;
  throwing.low_battery = []() -> bool { throw std::runtime_error("no power supply"); };
  // An int is thrown on purpose. It does not derive from std::exception, so a probe guarded by a
  // handler for that type alone would not end in its fixed answer.
  throwing.disk_encryption = []() -> velmorrith::platform::probes::DiskEncryption { throw 7; };
  throwing.voice_available = []() -> bool { throw std::runtime_error("no voice"); };
  Ipc ipc(false, [&](app::SetupOptions& opts) {
    opts.probes = throwing;
    // Stands in for the extraction. The name and content sent below have nothing wrong with them,
    // so the "unreadable" code can come only from this exception, and the exception's own text
    // must not show in the reply.
    opts.session_file_reader = [](std::string, std::string) -> std::expected<wire::SessionFileText, std::string> {
      throw std::runtime_error("extraction crashed");
    };
  });
  check(ipc, {
                 {"power_low_battery", "{}", 200, "false"},
                 {"disk_encryption_status", "{}", 200, R"("unknown")"},
                 {"practice_voice_available", "{}", 200, "false"},
                 {"session_file_read", R"({"fileName":"a.md","bytesBase64":"aGk="})", 400,
                  R"({"code":"session_files.unreadable"})"},
             });
  // A cancelled join is answered the same way, whatever its text.
  EXPECT_EQ(account::joined_or(std::unexpected(std::string("task 9 was cancelled")), "false"), "false");
  // A join that succeeded passes its own text through; the fixed value replaces failures only.
  EXPECT_EQ(account::joined_or(std::string("true"), "false"), "true");
}

// The files the program writes outside its stores go through the set-up's file system: a disk
// that refuses renames makes the preferences' write fail with its cause, and nothing is left.
TEST(FamilyIpc, TheUpdaterWritesThroughTheSetupFileSystem) {
  // Declared before the program because the options keep a plain pointer to it. Locals are
  // destroyed in reverse order, so the program ends first.
  velmorrith::support::FaultyFileSystem disk;
  // EIO is the cause whose system text, "Input/output error", the command has to return.
  disk.fail_renames(EIO);
  Ipc ipc(false, [&](app::SetupOptions& opts) { opts.file_system = &disk; });
  // The failed write must not change the answer of `update_prefs_get` either: it stays true, in
  // line with what is on the disk.
  check(ipc, {
                 {"update_prefs_set", R"({"autoInstall":false})", 400, jtext("Input/output error")},
                 {"update_prefs_get", "{}", 200, "true"},
             });
  // Neither the finished file nor the ".partial" one may remain after the refused rename.
  EXPECT_FALSE(fs::exists(ipc.data() / "update-prefs.json"));
  EXPECT_FALSE(fs::exists(ipc.data() / "update-prefs.json.partial"));
  const auto calls = disk.calls();
  // Exactly one rename to this target shows that the write did go through the given file system
  // and was not tried again after failing.
  EXPECT_EQ(std::ranges::count(calls, velmorrith::support::FaultyFileSystem::Call{"rename", ipc.data() / "update-prefs.json"}), 1);
  // The same call succeeds once renames work, so the earlier failure leaves nothing behind that
  // blocks a later write.
  disk.heal();
  check(ipc, {
                 {"update_prefs_set", R"({"autoInstall":false})", 200, "null"},
                 {"update_prefs_get", "{}", 200, "false"},
             });
}

// A program that registered nothing: each state parameter names its own key and command.
TEST(FamilyIpc, UnregisteredStatesNameTheirKeys) {
  Ipc ipc(true);
  // States are read before arguments. `kept_put` with an empty body names its state here, where
  // the full program names `workspaceId`, and the wrong type of `alsoThisComputer` goes
  // unmentioned. `session_file_read` is the contrast: it reports its argument even in this
  // program.
  check(ipc, {
                 {"keychain_heads_up_done", "{}", 400, unmanaged("state", "keychain_heads_up_done")},
                 {"keychain_heads_up_needed", R"({"itemsHint":true})", 400, unmanaged("state", "keychain_heads_up_needed")},
                 {"keychain_prepare", "{}", 400, unmanaged("originals", "keychain_prepare")},
                 {"desktop_account_data_bytes", "{}", 400, unmanaged("originals", "desktop_account_data_bytes")},
                 {"private_session_list", "{}", 400, unmanaged("state", "private_session_list")},
                 {"private_session_save", "{}", 400, unmanaged("state", "private_session_save")},
                 {"practice_weak_spots", "{}", 400, unmanaged("sessions", "practice_weak_spots")},
                 {"practice_asked_questions", "{}", 400, unmanaged("sessions", "practice_asked_questions")},
                 {"kept_put", "{}", 400, unmanaged("state", "kept_put")},
                 {"originals_put", "{}", 400, unmanaged("state", "originals_put")},
                 {"update_prefs_set", "{}", 400, unmanaged("state", "update_prefs_set")},
                 {"desktop_take_webview_teardowns", "{}", 400, unmanaged("state", "desktop_take_webview_teardowns")},
                 {"desktop_take_crash_count", "{}", 400, unmanaged("state", "desktop_take_crash_count")},
                 {"desktop_take_crash_reports", "{}", 400, unmanaged("state", "desktop_take_crash_reports")},
                 {"update_install", "{}", 400, unmanaged("state", "update_install")},
                 {"update_check", "{}", 400, unmanaged("state", "update_check")},
                 {"desktop_wipe_local_data", "{}", 400, unmanaged("privateSessions", "desktop_wipe_local_data")},
                 {"desktop_remove_account_data", R"({"alsoThisComputer":1})", 400,
                  unmanaged("privateSessions", "desktop_remove_account_data")},
                 {"session_file_read", "{}", 400, missing("fileName", "session_file_read")},
             });
}

// A task command reads its states and arguments in its task: even when a state is missing, the
// matcher has returned before the answer, which comes from a runtime worker.
TEST(FamilyIpc, TasksReadTheirParametersInTheTask) {
  // With no states registered, commands that need one end at that lookup, so the loop can go
  // through the table without setting up their work.
  Ipc ipc(true);
  // These commands are called from the "kept-ocr" window and the others from "main". A new command
  // that belongs to that window has to be added here.
  const std::set<std::string> ocr_window{"kept_ocr_next", "kept_ocr_page_image", "kept_ocr_page_layout",
                                         "kept_ocr_prepared_page", "kept_ocr_finish"};
  // Goes over the program's own table, so an async command added later is covered without a change
  // here.
  for (const auto& e : app::command_table()) {
    // The window operation takes its state through the application, which stops a program
    // that never registered it.
    if (e.kind != app::CommandKind::async || e.name == "live_compact_window_open") continue;
    const std::string name(e.name);
    // Calls through the shell and not over HTTP because this result also tells when the reply was
    // given and on which thread.
    auto a = ipc.s->call(ocr_window.contains(name) ? "kept-ocr" : "main", name);
    ASSERT_TRUE(a) << name;
    EXPECT_FALSE(a->replied_before_return) << name << ": " << a->reply.body;
    // A grant and the updater's commands run on a thread of their own.
    const char* thread = velmorrith::desktop::testing_commands::own_thread_commands().contains(name) ? "ipc-long" : "ipc-task";
    // Only the beginning of the thread's name is compared, which leaves room for whatever follows
    // it.
    EXPECT_TRUE(a->replied_on.starts_with(thread)) << name << " on " << a->replied_on << ": " << a->reply.body;
  }
}

// The commands that take several states read them in their order: with only the first n
// registered, the next one is the one named, and the JSON argument comes after them all.
TEST(FamilyIpc, ManyStateCommandsReadTheirStatesInOrder) {
  // `Ipc` registers either everything or nothing, so this test builds its own programs, each with
  // the first n states.
  char tmpl[] = "/tmp/velmorrith-famorder-XXXXXX";
  const fs::path dir = ::mkdtemp(tmpl);
  struct Step {
    std::string wipe, remove;
  };
  // Indexed by the number of states registered. The commands agree for 0 to 2. With three, the
  // wipe still lacks `sessionToken`, while the removal has all it asks for and goes on to its JSON
  // argument.
  const Step steps[] = {
      {unmanaged("privateSessions", "desktop_wipe_local_data"),
       unmanaged("privateSessions", "desktop_remove_account_data")},
      {unmanaged("retrieval", "desktop_wipe_local_data"), unmanaged("retrieval", "desktop_remove_account_data")},
      {unmanaged("originals", "desktop_wipe_local_data"), unmanaged("originals", "desktop_remove_account_data")},
      {unmanaged("sessionToken", "desktop_wipe_local_data"),
       invalid("alsoThisComputer", "desktop_remove_account_data", "invalid type: string \"yes\", expected a boolean")},
  };
  // Each round has a program and a folder of its own, so the databases opened in one round are not
  // met again in the next.
  for (int n = 0; n < 4; ++n) {
    const fs::path data = dir / std::to_string(n);
    fs::create_directories(data);
    shell::Builder b;
    b.invoke_handler(&app::invoke_handler);
    b.setup([n, data](shell::App& app) -> velmorrith::support::Result<void> {
      for (const auto& cap : app::runtime_capabilities()) {
        if (auto r = app.add_capability(cap); !r) return r;
      }
      auto secrets = std::make_shared<velmorrith::platform::credentials::MemorySecretStore>();
      // The three conditions build on each other: n = 2 registers the private sessions and the
      // retrieval state but not the originals. Their order has to match the order in which the
      // commands read them, or a different key would be named.
      if (n > 0) app.manage(*practice::PrivateSessions::open(data / "private.sqlite3"));
      if (n > 1) {
        auto opened = velmorrith::store::Store::open(data / "retrieval.sqlite3");
        // A store that does not open fails the setup with its cause, so it is not mistaken for a
        // state left out on purpose.
        if (!opened) return velmorrith::support::fail("{}", opened.error().to_string());
        app.manage(std::make_shared<retrieval::RetrievalState>(std::move(*opened), velmorrith::support::system_clock(),
                                                    retrieval::RetrievalState::EmbedderSlot::Loader{}));
      }
      if (n > 2) {
        app.manage(std::make_shared<kept::OriginalsState>(data, data, velmorrith::keystore::originals_key_target(secrets),
                                                          std::make_shared<velmorrith::platform::dialog::RecordingDialogs>()));
      }
      return {};
    });
    b.ipc(shell::IpcConfig{});
    shell::TestShell s(std::move(b), app::shell_context(std::make_shared<const app::AppContext>(app::build_app_context())));
    ASSERT_TRUE(s.app().create_window({.label = "main"}));
    auto call = [&](const std::string& command, const std::string& body) {
      auto r = tl::http_call(s.app().ipc_port(), "POST", "/ipc/" + command,
                             {"Authorization: Bearer " + s.app().window_token("main"), "Content-Type: application/json"},
                             body);
      // Joins status and body into one text, which is why the expected values below begin with
      // "400 ".
      return tl::reply_text(r);
    };
    EXPECT_EQ(call("desktop_wipe_local_data", "{}"), "400 " + steps[n].wipe) << n;
    // The wrong type of `alsoThisComputer` is deliberate: it shows up only once the states have
    // all been found. Both commands are refused in all four rounds, so neither gets to delete
    // anything.
    EXPECT_EQ(call("desktop_remove_account_data", R"({"alsoThisComputer":"yes"})"), "400 " + steps[n].remove) << n;
    s.stop();
  }
  std::error_code ec;
  fs::remove_all(dir, ec);
}

// An upload whose caller goes away halfway through its body: what was stored before stays as it
// was, nothing of the cut upload is kept, and the server goes on answering.
TEST(FamilyIpc, AnUploadCutMidwayLosesNothingStored) {
  Ipc ipc;
  // A complete upload under d1, made of the letter a. The cut ones consist of b, so any mixture
  // would show when the original is read back.
  const std::string first(64 * 1024, 'a');
  auto put = ipc.upload("originals_put", first,
                        {"x-workspace-id: ws", "x-document-id: d1", "x-knowledge-base-id: kb",
                         "x-bytes: " + std::to_string(first.size())});
  ASSERT_EQ(put.body, R"({"kept":"kept","evicted":0})");
  // Both `x-bytes` and `Content-Length` announce these 8 MiB, but only half are sent, so the
  // server is still waiting for the rest when the connection closes.
  const std::size_t size = 8 * 1024 * 1024;
  // d1 would replace an original that is already stored, and d2 would be a new one; the cut must
  // leave the store as it was in both cases.
  for (const char* id : {"d1", "d2"}) {
    // The request is written by hand because the ordinary helper sends a complete body. The empty
    // line at the end closes the headers, so what follows counts as body.
    const std::string head = "POST /ipc/originals_put HTTP/1.1\r\nHost: 127.0.0.1:" +
                             std::to_string(ipc.s->app().ipc_port()) + "\r\n" +
                             "Authorization: Bearer " + ipc.s->app().window_token("main") +
                             "\r\nContent-Type: application/octet-stream\r\nx-workspace-id: ws\r\nx-document-id: " + id +
                             "\r\nx-knowledge-base-id: kb\r\nx-bytes: " + std::to_string(size) +
                             "\r\nContent-Length: " + std::to_string(size) + "\r\n\r\n";
    const int fd = tl::connect_loopback(ipc.s->app().ipc_port());
    ASSERT_GE(fd, 0);
    const std::string half = head + std::string(size / 2, 'b');
    for (std::string_view rest = half; !rest.empty();) {
      // send may accept fewer bytes than it was given, so the loop drops what was taken and goes
      // on with the rest. MSG_NOSIGNAL turns a connection closed by the other side into an error
      // return instead of a SIGPIPE that would end the test process.
      const ssize_t n = ::send(fd, rest.data(), rest.size(), MSG_NOSIGNAL);
      ASSERT_GT(n, 0);
      rest.remove_prefix(static_cast<std::size_t>(n));
    }
    ::close(fd);
  }
  // The server answers, and the stored original is the first upload's.
  EXPECT_EQ(ipc.call("originals_cached", R"({"workspaceId":"ws","documentIds":["d1","d2"]})").body, R"(["d1"])");
  // All 64 KiB are compared, so a replacement or a partly overwritten file would both be noticed.
  EXPECT_EQ(ipc.call("originals_get", R"({"workspaceId":"ws","documentId":"d1"})").body, first);
  // An ordinary upload under d2 now succeeds, so the cut one left nothing that gets in its way.
  auto again = ipc.upload("originals_put", "xyz",
                          {"x-workspace-id: ws", "x-document-id: d2", "x-knowledge-base-id: kb", "x-bytes: 3"});
  EXPECT_EQ(again.body, R"({"kept":"kept","evicted":0})");
  EXPECT_EQ(ipc.call("originals_get", R"({"workspaceId":"ws","documentId":"d2"})").body, "xyz");
}

}  // namespace
