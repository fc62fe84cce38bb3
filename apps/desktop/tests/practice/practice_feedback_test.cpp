// Practice grading and the question commands over the program's real setup and loopback IPC:
// a granted folder indexed with the generated embedder through ONNX Runtime, the private
// sessions file, the checks' exact texts in order, the heading road end to end with its
// recorded attempt and diagnostics line, note pages and their cursor, and the rule that the
// local index lock and the private sessions lock are never held together.
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <fmt/core.h>
#include <gtest/gtest.h>

#include "app/app_context.hpp"
#include "app/commands.hpp"
#include "app/setup.hpp"
#include "models/models.hpp"
#include "practice/practice_feedback.hpp"
#include "practice/private_sessions.hpp"
#include "practice/session_files.hpp"
#include "retrieval/retrieval.hpp"
#include "retrieval/retrieval_state.hpp"
#include "support/in_process_program.hpp"
#include "support/live_program.hpp"
#include "support/test_embedder.hpp"
#include "velmorrith/core-algo/quiz/practice.hpp"
#include "velmorrith/egress_testing/silent_host.hpp"
#include "velmorrith/local-retrieval/folder_passes.hpp"
#include "velmorrith/local-retrieval/reranker.hpp"
#include "velmorrith/platform/ai_engine.hpp"
#include "velmorrith/platform/audio_testing.hpp"
#include "velmorrith/platform/dialog.hpp"
#include "velmorrith/platform/ipc.hpp"
#include "velmorrith/platform/onnx_runtime.hpp"
#include "velmorrith/platform/shell_testing.hpp"
#include "velmorrith/support/diag.hpp"
#include "velmorrith/support/json.hpp"
#include "wire/wire_practice.hpp"

namespace {

namespace fs = std::filesystem;
namespace shell = velmorrith::platform::shell;
namespace dialog = velmorrith::platform::dialog;
namespace json = velmorrith::json;
namespace tl = velmorrith::desktop::testing_live;
namespace support = velmorrith::support;
namespace models = velmorrith::desktop::models;
using namespace velmorrith::desktop;
using namespace velmorrith::desktop::practice;
using namespace std::chrono_literals;

std::string jtext(std::string_view s) {
  std::string out;
  json::append_quoted(out, s);
  return out;
}

// The program with its real setup and loopback IPC, the generated embedder where a development
// build finds it, in a folder of this test's own.
struct Program {
  fs::path dir;
  std::shared_ptr<dialog::RecordingDialogs> dialogs = std::make_shared<dialog::RecordingDialogs>();
  models::Settings settings;
  std::unique_ptr<shell::TestShell> s;

  // Where the program's development build finds the model of `role`.
  models::ModelPaths dev_paths(models::ModelRole role) const {
    const models::ModelRegistry registry(settings);
    return registry.model_file_path(registry.spec_for(role));
  }

  // `origin`, when given, is the one host the models are fetched from, with a quiet budget of
  // five seconds.
  explicit Program(const std::string& origin = "") {
    char tmpl[] = "/tmp/velmorrith-practice-XXXXXX";
    dir = fs::canonical(::mkdtemp(tmpl));
    settings.development_base = dir / "dev" / "a" / "b" / "c";
    // Nowhere to fetch a model from: the reranker a search starts fetching in the background
    // fails at once, and no download outlives the test.
    auto table = models::built_in_catalogue();
    for (auto& spec : table) spec.base_url = {};
    settings.catalogue = table;
    settings.origins = std::vector<std::string>{};
    if (!origin.empty()) settings.origins->push_back(origin);
    const auto paths = dev_paths(models::ModelRole::embedder);
    fs::create_directories(paths.first.parent_path());
    fs::copy_file(fs::path(VELMORRITH_TEST_MODEL_DIR) / "embedder.onnx", paths.first);
    std::ofstream(paths.second) << "[PAD]\n[UNK]\n[CLS]\n[SEP]\n[MASK]\nthe\nleader\nelection\nraft\nterm\nvote\n";
    EXPECT_TRUE(velmorrith::desktop::testing_embedders::commit_test_runtime());

    app::SetupOptions opts{dir / "data", true, {}};
    opts.capture.host = velmorrith::platform::audio::testing::ScriptedHost::make();
    opts.dialogs = dialogs;
    opts.models = settings;
    opts.transport.quiet_budget = 5s;
    s = testing_program::start_in_process(std::move(opts));
  }
  ~Program() {
    s->stop();
    s.reset();
    std::error_code ec;
    fs::remove_all(dir, ec);
  }

  // One command over the loopback transport: "<status> <body>".
  std::string call(const std::string& command, const std::string& body) {
    auto r = tl::http_call(s->app().ipc_port(), "POST", "/ipc/" + command,
                           {"Authorization: Bearer " + s->app().window_token("main"), "Content-Type: application/json"},
                           body, 120s);
    if (!r) return "<no reply>";
    return std::to_string(r->status) + " " + r->body;
  }
  json::Value call_json(const std::string& command, const std::string& body) {
    const std::string r = call(command, body);
    EXPECT_TRUE(r.starts_with("200 ")) << command << ": " << r;
    auto v = json::parse(r.substr(std::min<std::size_t>(4, r.size())));
    return v ? *v : json::Value();
  }

  // Grants `root` through the picker and the grant command (its first pass indexes it); the
  // source id.
  std::string grant(const fs::path& root) {
    dialogs->push_folder(std::optional<std::string>("file://" + root.string()));
    call("folder_pick", "{}");
    auto g = call_json("folder_grant_create",
                       fmt::format(R"({{"rootPath":{},"displayPath":"Notes"}})", jtext(root.string())));
    auto id = json::get_string(g, "source_id");
    EXPECT_TRUE(id) << json::dump(g);
    return id ? std::string(*id) : std::string();
  }

  std::shared_ptr<retrieval::RetrievalState> retrieval() { return s->app().state<retrieval::RetrievalState>(); }
  std::shared_ptr<PrivateSessions> sessions() { return s->app().state<PrivateSessions>(); }

  // The attempt rows: "question_id|origin|coverage or NULL|no_answer".
  std::vector<std::string> attempts() {
    std::vector<std::string> out;
    auto g = sessions()->lock();
    if (!g) return out;
    auto st = (*g)->prepare(
        "SELECT question_id, origin, coalesce(CAST(coverage AS TEXT), 'NULL'), no_answer, coalesce(source_id, 'NULL'), "
        "coalesce(relative_path, 'NULL'), coalesce(topic, 'NULL'), question FROM practice_attempts ORDER BY id");
    if (!st) return out;
    while (st->step().value_or(false)) {
      out.push_back(st->text(0).value_or("?") + "|" + st->text(1).value_or("?") + "|" + st->text(2).value_or("?") + "|" +
                    std::to_string(st->int64(3).value_or(-1)) + "|" + st->text(4).value_or("?") + "|" +
                    st->text(5).value_or("?") + "|" + st->text(6).value_or("?") + "|" + st->text(7).value_or("?"));
    }
    return out;
  }
};

std::string hex64(char c = 'a') { return std::string(64, c); }

// A question record as the front end sends it back.
std::string question(const std::string& id, const std::string& text, const std::string& origin,
                     std::optional<std::string> source = std::nullopt, std::optional<std::string> path = std::nullopt,
                     std::optional<std::string> topic = std::nullopt) {
  auto opt = [](const std::optional<std::string>& v) { return v ? jtext(*v) : std::string("null"); };
  return fmt::format(R"({{"id":{},"text":{},"origin":{},"sourceId":{},"relativePath":{},"topic":{}}})", jtext(id),
                     jtext(text), jtext(origin), opt(source), opt(path), opt(topic));
}

const std::string kNoAnswer =
    R"(200 {"noAnswer":true,"coverage":0.0,"covered":[],"notMentioned":[],"notInNotes":[],"source":null})";

TEST(PracticeFeedbackIpc, ChecksAnswerWithTheirTextsInOrder) {
  Program p;
  const std::string asked_id = velmorrith::practice::asked_question_id("What is Raft?");
  const std::string files1 = R"([{"slot":1,"label":"CV","aboutYou":true,"text":"x"}])";
  auto feedback = [&](const std::string& q, const std::string& answer, const std::string& extra = "") {
    return p.call("practice_feedback", fmt::format(R"({{"question":{},"answer":{}{}}})", q, jtext(answer), extra));
  };
  auto file_feedback = [&](const std::string& q, const std::string& answer, const std::string& files) {
    return p.call("practice_session_file_feedback",
                  fmt::format(R"({{"question":{},"answer":{},"files":{}}})", q, jtext(answer), files));
  };
  const std::string q500 = "  " + std::string(500, 'q') + "  ";
  struct Row {
    std::string got, want;
  };
  const std::vector<Row> rows = {
      {feedback(question(hex64(), "What?", "note"), ""), "400 " + jtext("unknown question origin")},
      // The origin is checked before the id, the id before the text.
      {feedback(question("abc", "", "symbol", "s"), ""), "400 " + jtext("a question id is 64 hex characters")},
      {feedback(question(hex64('g'), "What?", "symbol", "s"), "a"), "400 " + jtext("a question id is 64 hex characters")},
      {feedback(question(hex64(), "   ", "symbol", "s"), "a"), "400 " + jtext("a question is 1 to 500 characters")},
      {feedback(question(hex64(), std::string(501, 'q'), "symbol", "s"), "a"),
       "400 " + jtext("a question is 1 to 500 characters")},
      {feedback(question(hex64(), "What?", "symbol", ""), "a"),
       "400 " + jtext("a question from the notes names its source; one asked before names none")},
      {feedback(question(hex64(), "What?", "definition"), "a"),
       "400 " + jtext("a question from the notes names its source; one asked before names none")},
      {feedback(question(asked_id, "What is Raft?", "asked", "s"), "a"),
       "400 " + jtext("a question from the notes names its source; one asked before names none")},
      {feedback(question(velmorrith::practice::asked_question_id("Other?"), "What is Raft?", "asked"), "a"),
       "400 " + jtext("not this question's id")},
      // Upper case passes the form check but is not the id byte for byte.
      {feedback(question([&] { std::string u = asked_id; for (auto& c : u) c = static_cast<char>(std::toupper(c)); return u; }(),
                         "What is Raft?", "asked"),
                "a"),
       "400 " + jtext("not this question's id")},
      {feedback(question(asked_id, "What is Raft?", "asked"), " \n\t "), "400 " + jtext("an answer is 1 to 8000 characters")},
      {feedback(question(asked_id, "What is Raft?", "asked"), std::string(8001, 'a')),
       "400 " + jtext("an answer is 1 to 8000 characters")},
      // 500 characters plus spaces pass every check; with no notes there is nothing to grade.
      {feedback(question(hex64(), q500, "symbol", "s"), "a", R"(,"sourceId":"s")"), kNoAnswer},
      {feedback(question(hex64(), "What?", "heading", "s", std::nullopt, "Raft"), "answer"), kNoAnswer},
      {p.call("practice_feedback", R"({"answer":"a"})"),
       "400 " + jtext("invalid args `question` for command `practice_feedback`: command practice_feedback missing "
                      "required key question")},
      {p.call("practice_feedback", R"({"question":[1],"answer":"a"})"),
       "400 " + jtext("invalid args `question` for command `practice_feedback`: invalid length 1, expected struct "
                      "PracticeQuestionDto with 6 elements")},
      {feedback(question(asked_id, "What is Raft?", "asked"), "a", R"(,"spoken":"yes")"),
       "400 " + jtext("invalid args `spoken` for command `practice_feedback`: invalid type: string \"yes\", expected a "
                      "boolean")},
      // Session-file feedback: the question, the answer, then the files.
      {file_feedback(question(hex64(), "What?", "note"), "", "[]"), "400 " + jtext("unknown question origin")},
      {file_feedback(question(hex64(), "What?", "heading", "session-file:1"), " ", "[]"),
       "400 " + jtext("an answer is 1 to 8000 characters")},
      {file_feedback(question(hex64(), "What?", "heading", "session-file:1"), "a", "[]"),
       "400 " + jtext("2 session files at most")},
      // The question names slot 2 while only slot 1 was sent.
      {file_feedback(question(hex64(), "What?", "heading", "session-file:2"), "a", files1), kNoAnswer},
      {p.call("practice_session_file_questions", R"({"files":[]})"), "400 " + jtext("2 session files at most")},
      {p.call("practice_session_file_questions", R"({"files":[{"slot":3,"label":"","aboutYou":false,"text":""}]})"),
       "400 " + jtext("a session file is slot 1 or 2")},
      {p.call("practice_session_file_questions", R"({"files":{}})"),
       "400 " + jtext("invalid args `files` for command `practice_session_file_questions`: invalid type: object, expected "
                      "a sequence")},
      {p.call("practice_session_file_questions", R"({"files":[{"slot":1,"label":"CV","text":"t"}]})"),
       "400 " + jtext("invalid args `files` for command `practice_session_file_questions`: missing field `aboutYou`")},
      {p.call("practice_session_file_questions", R"({"files":[{"slot":1,"label":"CV","aboutYou":false,"text":" "}]})"),
       "200 []"},
      {p.call("practice_note_questions", R"({"chunkLimit":0})"), "400 " + jtext("a page is 1 to 200")},
      {p.call("practice_note_questions", R"({"chunkLimit":201})"), "400 " + jtext("a page is 1 to 200")},
      {p.call("practice_note_questions", "{}"), R"(200 {"questions":[],"next":null})"},
      {p.call("practice_note_questions", R"({"after":{"sourceId":"s","relativePath":"p"}})"),
       "400 " + jtext("invalid args `after` for command `practice_note_questions`: missing field `ordinal`")},
  };
  for (const auto& r : rows) EXPECT_EQ(r.got, r.want);
  // Two no-answer feedbacks were recorded (the heading one without a path among them); no
  // failed check recorded anything.
  const auto rows_now = p.attempts();
  ASSERT_EQ(rows_now.size(), 2u) << ::testing::PrintToString(rows_now);
  EXPECT_EQ(rows_now[0], hex64() + "|symbol|NULL|1|s|NULL|NULL|" + q500);
  EXPECT_EQ(rows_now[1], hex64() + "|heading|NULL|1|s|NULL|Raft|What?");
}

// Notes whose sections give heading questions.
const std::string kRaftNotes =
    "# Raft\n\n"
    "## Leader Election\n\n"
    "A follower that hears no heartbeat within its election timeout becomes a candidate and starts a new term. "
    "The candidate votes for itself and asks every other server for a vote in that term. "
    "A candidate that gathers votes from a majority of the cluster becomes the leader for the term. "
    "Servers grant at most one vote per term, first come first served.\n\n"
    "## Log Replication\n\n"
    "The leader appends each client command to its log and sends the entries to the followers. "
    "An entry is committed once a majority of servers have stored it in their logs. "
    "Followers apply committed entries to their state machines in log order.\n";

TEST(PracticeFeedbackIpc, AHeadingQuestionGradesAgainstItsSection) {
  Program p;
  const fs::path root = p.dir / "notes";
  fs::create_directories(root);
  std::ofstream(root / "raft.md") << kRaftNotes;
  const std::string source = p.grant(root);
  ASSERT_FALSE(source.empty());

  auto page = p.call_json("practice_note_questions", "{}");
  const json::Array* qs = json::get_array(page, "questions").value_or(nullptr);
  ASSERT_NE(qs, nullptr) << json::dump(page);
  const json::Value* election = nullptr;
  for (const auto& q : *qs) {
    if (json::get_string(q, "topic").value_or("") == "Leader Election") election = &q;
  }
  ASSERT_NE(election, nullptr) << json::dump(page);
  EXPECT_EQ(json::get_string(*election, "origin").value_or(""), "heading");
  EXPECT_EQ(json::get_string(*election, "sourceId").value_or(""), source);
  EXPECT_EQ(json::dump(*json::get_member(*election, "lastCoverage").value()), "null");
  EXPECT_EQ(json::get_int(*election, "attempts", 0, 100).value_or(-1), 0);

  const std::string q_json = json::dump(*election);
  const std::string answer =
      "A candidate that gathers votes from a majority of the cluster becomes the leader for the term. "
      "The leader stores every entry in a database in Zanzibar.";
  support::set_diagnostics_override(true);
  ::testing::internal::CaptureStderr();
  auto graded = p.call_json("practice_feedback", fmt::format(R"({{"question":{},"answer":{}}})", q_json, jtext(answer)));
  const std::string err = ::testing::internal::GetCapturedStderr();
  support::set_diagnostics_override(std::nullopt);

  EXPECT_EQ(json::get_bool(graded, "noAnswer").value_or(true), false) << json::dump(graded);
  const json::Array* covered = json::get_array(graded, "covered").value_or(nullptr);
  ASSERT_NE(covered, nullptr);
  ASSERT_FALSE(covered->empty()) << json::dump(graded);
  const auto cov = json::get_number(graded, "coverage");
  ASSERT_TRUE(cov);
  EXPECT_GT(*cov, 0.0);
  EXPECT_LE(*cov, 1.0);
  // The invented place is in no note.
  EXPECT_NE(json::dump(graded).find("Zanzibar"), std::string::npos) << json::dump(graded);
  const json::Value* src = json::get_member(graded, "source").value_or(nullptr);
  ASSERT_NE(src, nullptr);
  EXPECT_EQ(json::dump(*src), fmt::format(R"({{"sourceId":{},"relativePath":"raft.md","contextHeader":{},"keptLocal":true}})",
                                          jtext(source), jtext(json::get_string(*src, "contextHeader").value_or("?"))));
  EXPECT_NE(json::get_string(*src, "contextHeader").value_or("").find("Leader Election"), std::string::npos);

  // One line, on the heading road without hits or reranker passes.
  const std::string line_start = "[PR-01] practice_feedback t1=";
  const auto at = err.find(line_start);
  ASSERT_NE(at, std::string::npos) << err;
  const std::string line = err.substr(at, err.find('\n', at) - at);
  EXPECT_NE(line.find(" t2=0 t3=0 "), std::string::npos) << line;
  EXPECT_NE(line.find(" hits=0 "), std::string::npos) << line;
  EXPECT_TRUE(line.ends_with(" outcome=checked")) << line;

  // With diagnostics off nothing is written.
  support::set_diagnostics_override(false);
  ::testing::internal::CaptureStderr();
  p.call_json("practice_feedback", fmt::format(R"({{"question":{},"answer":"It elects a leader by votes."}})", q_json));
  EXPECT_EQ(::testing::internal::GetCapturedStderr().find("[PR-01]"), std::string::npos);
  support::set_diagnostics_override(std::nullopt);

  const auto rows = p.attempts();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_TRUE(rows[0].starts_with(std::string(json::get_string(*election, "id").value_or("?")) + "|heading|")) << rows[0];
  EXPECT_EQ(rows[0].find("|NULL|1|"), std::string::npos) << rows[0];
  // The list now carries the attempts.
  auto again = p.call_json("practice_note_questions", "{}");
  for (const auto& q : *json::get_array(again, "questions").value()) {
    if (json::get_string(q, "topic").value_or("") == "Leader Election") {
      EXPECT_EQ(json::get_int(q, "attempts", 0, 100).value_or(-1), 2);
    }
  }

  // A search that keeps nothing of the given source: no answer, recorded with NULL coverage.
  const std::string symbol = question(hex64('b'), "How are leaders elected?", "symbol", source, "raft.md", "elect");
  EXPECT_EQ(p.call("practice_feedback", fmt::format(R"({{"question":{},"answer":"votes","sourceId":"other"}})", symbol)),
            kNoAnswer);
  EXPECT_TRUE(p.attempts().back().starts_with(hex64('b') + "|symbol|NULL|1|")) << p.attempts().back();
}

// The embedder gone from the computer after the notes were indexed, its one host taking the
// request and never answering: a practice answer is answered at once on both roads, a graded
// one with the download's state in plain words, and no failed grading is recorded.
TEST(PracticeFeedbackIpc, WithoutTheEmbedderAnAnswerIsAnsweredAtOnceWithItsDownloadsState) {
  auto host = velmorrith::egress_testing::SilentHost::start();
  ASSERT_TRUE(host) << host.error().message;
  Program p((*host)->origin());
  const fs::path root = p.dir / "notes";
  fs::create_directories(root);
  std::ofstream(root / "raft.md") << kRaftNotes;
  ASSERT_FALSE(p.grant(root).empty());
  auto page = p.call_json("practice_note_questions", "{}");
  std::string heading;
  for (const auto& q : *json::get_array(page, "questions").value_or(nullptr)) {
    if (json::get_string(q, "topic").value_or("") == "Leader Election") heading = json::dump(q);
  }
  ASSERT_FALSE(heading.empty()) << json::dump(page);

  // The embedder leaves the computer: its files, and the model held in memory.
  fs::remove(p.dev_paths(models::ModelRole::embedder).first);
  p.retrieval()->embedder_slot.unload_if_idle(std::chrono::nanoseconds{0});
  const std::string asked_text = "How does a candidate become the leader?";
  const std::string asked = question(velmorrith::practice::asked_question_id(asked_text), asked_text, "asked");
  const std::string answer = "A candidate that gathers votes from a majority of the cluster becomes the leader.";
  for (int round = 0; round < 2; ++round) {  // the download just asked for, then running
    const auto began = std::chrono::steady_clock::now();
    const std::string graded =
        p.call("practice_feedback", fmt::format(R"({{"question":{},"answer":{}}})", heading, jtext(answer)));
    const auto took = std::chrono::steady_clock::now() - began;
    EXPECT_LT(took, 1s) << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
    EXPECT_TRUE(graded.starts_with("400 \"Grading an answer needs the on-device sentence model, which is ")) << graded;
    const auto searched_at = std::chrono::steady_clock::now();
    const std::string searched =
        p.call("practice_feedback", fmt::format(R"({{"question":{},"answer":{}}})", asked, jtext(answer)));
    const auto searched_took = std::chrono::steady_clock::now() - searched_at;
    EXPECT_LT(searched_took, 1s) << searched << " " << std::chrono::duration_cast<std::chrono::milliseconds>(searched_took).count();
    // Nothing the keyword side found is no answer of the notes' either: the grading says why.
    EXPECT_TRUE(searched.starts_with("400 \"Grading an answer needs the on-device sentence model, which is ")) << searched;
  }
  // The download is asked for on a thread of its own: its first connection may come just after.
  for (const auto by = std::chrono::steady_clock::now() + 10s;
       (*host)->connections() == 0 && std::chrono::steady_clock::now() < by;) {
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_GE((*host)->connections(), 1u) << "the embedder's download went on in the background";
  for (const std::string& row : p.attempts()) EXPECT_TRUE(row.starts_with(velmorrith::practice::asked_question_id(asked_text))) << row;
}

TEST(PracticeFeedbackIpc, NotePagesFollowTheirCursor) {
  Program p;
  const fs::path root = p.dir / "many";
  fs::create_directories(root);
  for (int i = 0; i < 200; ++i) {
    std::ofstream(root / fmt::format("n{:03}.md", i)) << "Short note " << i << " about leader election.\n";
  }
  const std::string source = p.grant(root);
  ASSERT_FALSE(source.empty());

  auto first = p.call_json("practice_note_questions", "{}");
  const std::string next = json::dump(*json::get_member(first, "next").value());
  EXPECT_EQ(next, fmt::format(R"({{"sourceId":{},"relativePath":"n199.md","ordinal":0}})", jtext(source)));
  EXPECT_EQ(p.call("practice_note_questions", fmt::format(R"({{"after":{}}})", next)),
            R"(200 {"questions":[],"next":null})");
  EXPECT_EQ(p.call("practice_note_questions", R"({"sourceId":"nothing"})"), R"(200 {"questions":[],"next":null})");

  // A page of 50 ends at n049.md; once that chunk is gone the next page still starts after it.
  auto fifty = p.call_json("practice_note_questions", R"({"chunkLimit":50})");
  const std::string cursor = json::dump(*json::get_member(fifty, "next").value());
  EXPECT_EQ(cursor, fmt::format(R"({{"sourceId":{},"relativePath":"n049.md","ordinal":0}})", jtext(source)));
  {
    auto g = p.retrieval()->store.lock();
    ASSERT_TRUE(g);
    auto st = (*g)->connection().prepare("DELETE FROM chunks WHERE relative_path IN ('n049.md', 'n050.md')");
    ASSERT_TRUE(st);
    ASSERT_TRUE(st->run());
  }
  auto after = p.call_json("practice_note_questions", fmt::format(R"({{"after":{},"chunkLimit":1}})", cursor));
  EXPECT_EQ(json::dump(*json::get_member(after, "next").value()),
            fmt::format(R"({{"sourceId":{},"relativePath":"n051.md","ordinal":0}})", jtext(source)));
}

// The command that waits for one lock leaves the other free.
TEST(PracticeFeedbackIpc, OneLockHeldLeavesTheOtherTakeable) {
  Program p;
  const fs::path root = p.dir / "notes";
  fs::create_directories(root);
  std::ofstream(root / "raft.md") << kRaftNotes;
  ASSERT_FALSE(p.grant(root).empty());
  auto retrieval = p.retrieval();
  auto sessions = p.sessions();

  // Within a generous bound: a lock that never comes is the fault.
  auto takes = [](auto& lockable) {
    auto f = std::async(std::launch::async, [&] { return lockable.lock().has_value(); });
    return f.wait_for(60s) == std::future_status::ready && f.get();
  };

  {
    // The private sessions lock held: the note page waits for it after releasing the index.
    auto held = std::make_optional(sessions->lock());
    ASSERT_TRUE(*held);
    auto reply = std::async(std::launch::async, [&] { return p.call("practice_note_questions", "{}"); });
    std::this_thread::sleep_for(200ms);  // let the command reach its wait
    EXPECT_TRUE(takes(retrieval->store));
    EXPECT_EQ(reply.wait_for(0s), std::future_status::timeout);  // it cannot finish without the lock
    held.reset();
    EXPECT_TRUE(reply.get().starts_with("200 "));
  }
  {
    // The index lock held: a heading feedback waits for it and holds nothing else meanwhile.
    auto held = std::make_optional(retrieval->store.lock());
    ASSERT_TRUE(*held);
    const std::string q = question(hex64(), "Explain Leader Election.", "heading", "s", "raft.md", "Leader Election");
    auto reply = std::async(std::launch::async,
                            [&] { return p.call("practice_feedback", fmt::format(R"({{"question":{},"answer":"votes"}})", q)); });
    std::this_thread::sleep_for(200ms);
    EXPECT_TRUE(takes(*sessions));
    EXPECT_EQ(reply.wait_for(0s), std::future_status::timeout);
    held.reset();
    EXPECT_EQ(reply.get(), kNoAnswer);  // source "s" holds no such file
  }
}

TEST(PracticeGrading, SpokenAnswersAreRepairedOnlyWhenAsked) {
  velmorrith::heard_match::KnownWords heard = {"the", "cluster", "runs", "on", "and", "uses"};
  const std::string passage = "The cluster runs on Kubernetes and uses Grafana dashboards.";
  const std::string_view passages[] = {passage};
  const std::string answer = "the cluster runs on kuber netes";
  EXPECT_EQ(practice::prepare_answer(answer, false, passages, &heard), answer);
  EXPECT_EQ(practice::prepare_answer(answer, true, passages, nullptr), answer);
  velmorrith::heard_match::KnownWords none;
  EXPECT_EQ(practice::prepare_answer(answer, true, passages, &none), answer);
  EXPECT_EQ(practice::prepare_answer(answer, true, passages, &heard), "the cluster runs on kubernetes");
  // An answer judged not English is graded as given.
  const std::string russian = "кластер работает на kuber netes и это очень хорошо для всех";
  EXPECT_EQ(practice::prepare_answer(russian, true, passages, &heard), russian);
}

TEST(PracticeGrading, DiagnosticsLine) {
  practice::FeedbackTimings t{1, 2, 3, 4, 5, 9, 6};
  EXPECT_EQ(practice::diagnostics_line("practice_feedback", t, 17, "checked"),
            "practice_feedback t1=1 t2=2 t3=3 t4=4 t5=5 total_ms=17 hits=6 n=9 outcome=checked");
  EXPECT_EQ(support::diag_line("PR-01", practice::diagnostics_line("practice_session_file_feedback", {}, 0, "no_answer")),
            "[PR-01] practice_session_file_feedback t1=0 t2=0 t3=0 t4=0 t5=0 total_ms=0 hits=0 n=0 outcome=no_answer\n");
}

}  // namespace

namespace {

// The search road over the granted notes, and session-file feedback, with the generated
// embedder and cross-encoder.
TEST(PracticeFeedbackIpc, SearchRoadAndSessionFiles) {
  Program p;
  {
    const auto from = p.dev_paths(models::ModelRole::embedder);
    const auto to = p.dev_paths(models::ModelRole::reranker);
    fs::create_directories(to.first.parent_path());
    fs::copy_file(fs::path(VELMORRITH_TEST_MODEL_DIR) / "reranker.onnx", to.first);
    fs::copy_file(from.second, to.second);
  }
  const fs::path root = p.dir / "notes";
  fs::create_directories(root);
  std::ofstream(root / "raft.md") << kRaftNotes
                                  << "\n## Terms\n\nRaft is a consensus algorithm that keeps a replicated log "
                                     "consistent across a cluster of servers.\n";
  const std::string source = p.grant(root);
  ASSERT_FALSE(source.empty());
  auto page = p.call_json("practice_note_questions", "{}");
  std::string definition;
  for (const auto& q : *json::get_array(page, "questions").value()) {
    if (json::get_string(q, "origin").value_or("") == "definition") definition = json::dump(q);
  }
  ASSERT_FALSE(definition.empty()) << json::dump(page);
  support::set_diagnostics_override(true);
  ::testing::internal::CaptureStderr();
  const std::string reply = p.call(
      "practice_feedback",
      fmt::format(R"({{"question":{},"answer":"Raft is a consensus algorithm that keeps a replicated log consistent.","sourceId":{}}})",
                  definition, jtext(source)));
  const std::string err = ::testing::internal::GetCapturedStderr();
  support::set_diagnostics_override(std::nullopt);
  ASSERT_TRUE(reply.starts_with("200 ")) << reply;
  // The answer check has no model on this computer: the step fails inside and nothing is graded.
  EXPECT_EQ(reply, kNoAnswer);
  EXPECT_NE(err.find("[PR-01] practice_feedback t1="), std::string::npos) << err;
  EXPECT_NE(err.find(" hits=1 n=0 outcome=no_answer"), std::string::npos) << err;

  // Session-file feedback: a long answer without a sentence break against the largest file.
  std::string text = "## Billing\n\n";
  while (text.size() < 119'000) text += "Invoices are sent on the first day of each month and paid within thirty days. ";
  const std::string files = fmt::format(R"([{{"slot":1,"label":"Billing notes","aboutYou":false,"text":{}}}])", jtext(text));
  const std::string q = question(hex64(), "When are invoices sent?", "heading", "session-file:1", "Billing notes", "Billing");
  const std::string big = p.call("practice_session_file_feedback",
                                 fmt::format(R"({{"question":{},"answer":{},"files":{}}})", q,
                                             jtext(std::string(7'990, 'w') + " invoices"), files));
  EXPECT_TRUE(big.starts_with("200 ")) << big.substr(0, 200);
  const std::string small = p.call(
      "practice_session_file_feedback",
      fmt::format(R"({{"question":{},"answer":"Invoices are sent on the first day of each month.","files":{}}})", q, files));
  EXPECT_TRUE(small.starts_with("200 {\"noAnswer\":")) << small;
}

}  // namespace

namespace {

// The retrieval state built directly, every scoring slot bound to the generated graphs (the
// answer-check model has no development location, so the program itself cannot load it here).
struct Direct {
  fs::path dir;
  std::shared_ptr<retrieval::RetrievalState> state;
  std::shared_ptr<PrivateSessions> sessions;
  std::string failure;

  // `graph` names the generated cross-encoder graph the reranker and answer-check slots load.
  explicit Direct(const char* graph = "reranker.onnx") {
    char tmpl[] = "/tmp/velmorrith-practice-direct-XXXXXX";
    dir = fs::canonical(::mkdtemp(tmpl));
    auto runtime = velmorrith::platform::ort::Runtime::load(VELMORRITH_ORT_LIBRARY_PATH);
    if (!runtime) { failure = "no runtime"; return; }
    velmorrith::ai_engine::commit(*runtime);
    const fs::path vocab = dir / "vocab.txt";
    std::ofstream(vocab) << "[PAD]\n[UNK]\n[CLS]\n[SEP]\n[MASK]\nthe\nraft\nleader\nvote\nterm\nlog\ninvoices\n";
    static retrieval::VocabularyCell cell;
    auto embedder = retrieval::load_embedder({fs::path(VELMORRITH_TEST_MODEL_DIR) / "embedder.onnx", vocab}, cell);
    if (!embedder) { failure = embedder.error(); return; }
    auto opened = velmorrith::store::Store::open(dir / "local-retrieval.sqlite3");
    if (!opened) { failure = "no store"; return; }
    const fs::path reranker = fs::path(VELMORRITH_TEST_MODEL_DIR) / graph;
    using velmorrith::reranking::Reranker;
    auto load = [reranker, vocab](bool basic) -> std::expected<std::shared_ptr<Reranker>, std::string> {
      auto r = basic ? Reranker::load_basic_optimised(reranker, vocab) : Reranker::load(reranker, vocab);
      if (!r) return std::unexpected(r.error().text());
      return *r;
    };
    retrieval::RetrievalState::ScoringLoaders scoring;
    scoring.answer_check = [load] { return load(true); };
    state = std::make_shared<retrieval::RetrievalState>(
        std::move(*opened), std::make_shared<support::SystemClock>(),
        [m = *embedder]() -> std::expected<retrieval::EmbedderHandle, std::string> { return m; }, [load] { return load(false); },
        scoring);
    auto s = PrivateSessions::open(dir / "private-sessions.sqlite3");
    if (!s) { failure = s.error(); return; }
    sessions = *s;
    const fs::path root = dir / "notes";
    fs::create_directories(root);
    std::ofstream(root / "raft.md") << kRaftNotes;
    {
      auto g = state->store.lock();
      (void)(*g)->upsert_source("notes", "Notes", "local_only");
      (void)(*g)->set_root_path("notes", root.string());
    }
    velmorrith::indexer::IndexProgressSink quiet;
    auto indexed = velmorrith::indexer::index_folder(state->store, **embedder, "notes", root, quiet);
    if (!indexed) failure = "indexing failed";
  }
  ~Direct() {
    state.reset();
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
};

// The answer that a candidate gathering a majority's votes becomes the term's leader, graded
// directly against the source "notes" for the symbol question `question` on raft.md.
auto grade_leader_answer(Direct& d, const std::string& question, practice::FeedbackTimings& t) {
  practice::FeedbackRequest req;
  req.question = PracticeQuestionDto{hex64('c'), question, "symbol", "notes", "raft.md", "leader"};
  req.answer = "A candidate that gathers votes from a majority of the cluster becomes the leader for the term.";
  req.source_id = "notes";
  return practice::feedback(d.state, *d.sessions, req, &t);
}

TEST(PracticeGrading, SearchRoadGradesAgainstTheChosenPassage) {
  Direct d;
  ASSERT_EQ(d.failure, "");
  practice::FeedbackTimings t;
  auto graded = grade_leader_answer(d, "How does a candidate become the leader?", t);
  ASSERT_TRUE(graded) << graded.error();
  // The one chunk of the source was kept and went through the answer step; whether the
  // generated graphs judge it sufficient decides between a grade and no answer, and the
  // recorded attempt says the same.
  EXPECT_EQ(t.hits, 1u);
  auto g = d.sessions->lock();
  ASSERT_TRUE(g);
  auto st = (*g)->prepare("SELECT no_answer, coverage IS NULL, source_id FROM practice_attempts");
  ASSERT_TRUE(st);
  ASSERT_TRUE(st->step().value_or(false));
  EXPECT_EQ(st->int64(0).value_or(-1), graded->no_answer ? 1 : 0);
  EXPECT_EQ(st->int64(1).value_or(-1), graded->no_answer ? 1 : 0);
  EXPECT_EQ(st->text(2).value_or(""), "notes");
  if (!graded->no_answer) {
    ASSERT_TRUE(graded->source);
    EXPECT_EQ(graded->source->source_id, "notes");
    EXPECT_EQ(graded->source->relative_path, "raft.md");
    EXPECT_GT(t.n, 0u);
  } else {
    EXPECT_EQ(*graded, PracticeFeedback::none());
    EXPECT_EQ(t.n, 0u);  // nothing was embedded for grading
  }
}

// A cross-encoder sure of every passage and candidate makes the passage an answer, so the
// search road grades: against the chosen passage, with its source, and the attempt row holds the grade.
TEST(PracticeGrading, SearchRoadWithASureAnswerCheckGrades) {
  Direct d("reranker_sure.onnx");
  ASSERT_EQ(d.failure, "");
  practice::FeedbackTimings t;
  auto graded = grade_leader_answer(d, "Which candidate becomes the leader for the term?", t);
  ASSERT_TRUE(graded) << graded.error();
  ASSERT_FALSE(graded->no_answer);
  ASSERT_TRUE(graded->source);
  EXPECT_EQ(graded->source->source_id, "notes");
  EXPECT_EQ(graded->source->relative_path, "raft.md");
  // The answer repeats a sentence of the passage word for word.
  EXPECT_FALSE(graded->covered.empty());
  EXPECT_GT(graded->coverage, 0.0);
  EXPECT_LE(graded->coverage, 1.0);
  EXPECT_EQ(t.hits, 1u);
  EXPECT_GT(t.n, 0u);
  auto g = d.sessions->lock();
  ASSERT_TRUE(g);
  auto st = (*g)->prepare("SELECT no_answer, coverage, source_id, relative_path FROM practice_attempts");
  ASSERT_TRUE(st);
  ASSERT_TRUE(st->step().value_or(false));
  EXPECT_EQ(st->int64(0).value_or(-1), 0);
  EXPECT_DOUBLE_EQ(st->real(1).value_or(-1.0), graded->coverage);
  EXPECT_EQ(st->text(2).value_or(""), "notes");
  EXPECT_EQ(st->text(3).value_or(""), "raft.md");
  EXPECT_FALSE(st->step().value_or(true));  // one attempt
}

}  // namespace
