// The session history and practice list commands through the running program's IPC, and a
// private sessions store that cannot be opened stopping start-up.
#include <gtest/gtest.h>

#include "support/live_program.hpp"
#include "velmorrith/core-algo/quiz/practice.hpp"

using namespace velmorrith::desktop::testing_live;

namespace {

// One running program serves every call here, so the session saved first is what the later rows
// list, fetch and finally delete. Moving a row changes what the rows after it should answer.
TEST(PracticeCommands, AnswerOverTheIpc) {
  // Declared before the program, so destroyed after it: the folder outlives the process that keeps
  // its data there.
  TempDir tmp("velmorrith-practice");
  ASSERT_FALSE(tmp.dir.empty());
  Program p(tmp.dir, "program");
  ASSERT_TRUE(p.start());
  auto ipc = wait_for_ipc_json(p.ipc_file(), p.child, kStartBudget);
  ASSERT_TRUE(ipc) << read_file(p.err);
  // Folds a reply into one string such as `200 null`, so status and body are compared together. A
  // call without a reply becomes `<no reply>`, which matches no expectation and shows up in the
  // failure text.
  auto call = [&](const std::string& command, const std::string& body) {
    auto r = call_command(*ipc, command, "main", body);
    if (!r) return std::string("<no reply>");
    return std::to_string(r->status) + " " + r->body;
  };
  const std::string empty_page = R"(200 {"sessions":[],"total":0})";
  auto end = std::chrono::steady_clock::now() + kStartBudget;
  // Any other reply, a missing one included, is tried again until the budget runs out. The
  // assertion after the loop asks once more, so a timeout fails with the actual reply shown.
  while (call("private_session_list", "{}") != empty_page && std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(20ms);
  }
  ASSERT_EQ(call("private_session_list", "{}"), empty_page);

  // The first question carries outer spaces on purpose: the fetched session must return them,
  // while the asked-questions page must show the text trimmed. The start time is left out and must
  // come back as null.
  const std::string saved = call("private_session_save", R"({"session":{"endedAtMs":100,"questions":2,"answered":1,
      "skipped":1,"items":[{"kind":"answered","question":" What is Raft? ","answer":"consensus"},
      {"kind":"skipped","question":"Why TCP?"}]}})");
  // Four characters for `200 ` and 38 for the JSON string: a 36-character id between two quotes.
  // The id therefore starts at index 5, after the status, the space and the opening quote.
  ASSERT_EQ(saved.size(), 4u + 38u) << saved;
  ASSERT_TRUE(saved.starts_with("200 \""));
  const std::string id = saved.substr(5, 36);
  const std::string summary = R"({"id":")" + id +
                              R"(","startedAtMs":null,"endedAtMs":100,"durationSeconds":null,"questions":2,"answered":1,"skipped":1})";
  // Computed from the trimmed text, so the page matches only if the program derives the id from
  // the trimmed question too.
  const std::string raft = velmorrith::practice::asked_question_id("What is Raft?");
  const std::string tcp = velmorrith::practice::asked_question_id("Why TCP?");
  auto asked = [](const std::string& qid, const std::string& text) {
    return R"({"id":")" + qid + R"(","text":")" + text +
           R"(","origin":"asked","sourceId":null,"relativePath":null,"topic":null,"attempts":0,"lastCoverage":null,"lastPractisedAtMs":null})";
  };
  // Neither question has an attempt, and the expected order is then by id, smaller first. The ids
  // are hashes of no obvious order, so the comparison picks the layout.
  const std::string asked_page = "200 {\"questions\":[" +
                                 (raft < tcp ? asked(raft, "What is Raft?") + "," + asked(tcp, "Why TCP?")
                                             : asked(tcp, "Why TCP?") + "," + asked(raft, "What is Raft?")) +
                                 "],\"total\":2}";
  const std::string save_err = "400 \"invalid args `session` for command `private_session_save`: ";
  // Each row holds the command with its body, then the expected reply in the second pair's second
  // string. An empty expectation stands for a save, whose new id cannot be known beforehand. The
  // cursor `100|<id>` names the only session, so the page after it is empty while the total stays
  // 1. Deleting that session also empties the asked questions. The largest 64-bit retention must
  // remove nothing, though that many days overflow when turned into milliseconds; -5 days must
  // remove the session that ended at 5.
  const std::pair<std::string, std::string> cases[][2] = {
      {{"private_session_list", "{}"}, {"", "200 {\"sessions\":[" + summary + "],\"total\":1}"}},
      {{"private_session_list", R"({"limit":0})"}, {"", R"(400 "a page is 1 to 50 sessions")"}},
      {{"private_session_list", R"({"before":"100"})"}, {"", R"(400 "before is '<endedAtMs>|<id>'")"}},
      {{"private_session_list", R"({"before":"100|)" + id + R"("})"}, {"", R"(200 {"sessions":[],"total":1})"}},
      {{"private_session_get", R"({"id":")" + id + R"("})"},
       {"", "200 " + summary.substr(0, summary.size() - 1) +
                R"(,"items":[{"kind":"answered","question":" What is Raft? ","answer":"consensus"},{"kind":"skipped","question":"Why TCP?","answer":null}]})"}},
      {{"private_session_get", R"({"id":"nope"})"}, {"", "200 null"}},
      {{"practice_asked_questions", "{}"}, {"", asked_page}},
      {{"practice_asked_questions", R"({"limit":51})"}, {"", R"(400 "a page is 1 to 50")"}},
      {{"practice_weak_spots", "{}"}, {"", "200 []"}},
      {{"practice_weak_spots", R"({"limit":0})"}, {"", R"(400 "a page is 1 to 50")"}},
      {{"private_session_save", R"({"session":"x"})"},
       {"", save_err + R"(invalid type: string \"x\", expected struct NewPrivateSession")"}},
      {{"private_session_save", R"({"session":{"endedAtMs":1,"questions":0,"answered":0,"skipped":0,"items":[7]}})"},
       {"", save_err + R"(invalid type: integer `7`, expected struct PrivateSessionItem")"}},
      {{"private_session_save", R"({"session":{"endedAtMs":1.5,"questions":0,"answered":0,"skipped":0,"items":[]}})"},
       {"", save_err + R"(invalid type: floating point `1.5`, expected i64")"}},
      {{"private_session_save", R"({"session":{"endedAtMs":1,"questions":0,"answered":0,"skipped":0}})"},
       {"", save_err + R"(missing field `items`")"}},
      {{"private_session_save",
        R"({"session":{"endedAtMs":1,"questions":1,"answered":1,"skipped":0,"items":[{"kind":"Answered","question":"q"}]}})"},
       {"", R"(400 "each item is 'answered' or 'skipped'")"}},
      {{"private_session_save", R"({"session":{"endedAtMs":1,"questions":1,"answered":0,"skipped":0,"items":[]}})"},
       {"", R"(400 "questions must equal answered + skipped")"}},
      {{"private_session_list", R"({"limit":50})"}, {"", "200 {\"sessions\":[" + summary + "],\"total\":1}"}},
      {{"private_session_delete", R"({"id":"nope"})"}, {"", "200 false"}},
      {{"private_session_apply_retention", "{}"},
       {"", "400 \"invalid args `retentionDays` for command `private_session_apply_retention`: command "
            "private_session_apply_retention missing required key retentionDays\""}},
      {{"private_session_apply_retention", R"({"retentionDays":9223372036854775807})"}, {"", "200 0"}},
      {{"private_session_delete", R"({"id":")" + id + R"("})"}, {"", "200 true"}},
      {{"practice_asked_questions", "{}"}, {"", R"(200 {"questions":[],"total":0})"}},
      {{"private_session_save", R"({"session":{"endedAtMs":5,"questions":0,"answered":0,"skipped":0,"items":[]}})"},
       {"", ""}},
      {{"private_session_delete_all", "{}"}, {"", "200 1"}},
      {{"private_session_save", R"({"session":{"endedAtMs":5,"questions":0,"answered":0,"skipped":0,"items":[]}})"},
       {"", ""}},
      {{"private_session_apply_retention", R"({"retentionDays":-5})"}, {"", "200 1"}},
      {{"private_session_list", "{}"}, {"", empty_page}},
  };
  // EXPECT keeps the loop going after a mismatch, but a failed save or delete can make later rows
  // fail too, so read the first failure first.
  for (const auto& c : cases) {
    const std::string got = call(c[0].first, c[0].second);
    if (c[1].second.empty()) {
      EXPECT_TRUE(got.starts_with("200 \"")) << c[0].first << " " << got;
    } else {
      EXPECT_EQ(got, c[1].second) << c[0].first << " " << c[0].second;
    }
  }
  // A clean exit is part of the test: stopping must yield a status, and its code must be zero.
  auto st = p.child.stop();
  ASSERT_TRUE(st);
  EXPECT_EQ(exit_code(*st), 0) << read_file(p.err);
}

TEST(PracticeCommands, AStoreThatCannotBeOpenedStopsStartUp) {
  TempDir tmp("velmorrith-practice");
  ASSERT_FALSE(tmp.dir.empty());
  Program p(tmp.dir, "program");
  // Must exist before the program starts, since the store is opened during start-up.
  fs::create_directories(p.data / "private-sessions.sqlite3");  // a folder where the file belongs
  // Succeeds even here, as it only launches the process; the failure appears later in the exit
  // code and error output.
  ASSERT_TRUE(p.start());
  auto st = p.child.wait_for(kStartBudget);
  ASSERT_TRUE(st) << "the program kept running";
  EXPECT_NE(exit_code(*st), 0);
  const std::string err = read_file(p.err);
  // The store's text in the user's words, then what stands in the file's place and what to do.
  const std::string lead = "failed to open the private sessions store (Velmorrith's session history): ";
  const auto at = err.find(lead);
  // Has to stop the test when the text is missing, because the offsets below are computed from
  // this position.
  ASSERT_NE(at, std::string::npos) << err;
  // Takes the rest of that one line after the lead. Without a closing newline the length becomes
  // huge and `substr` cuts it at the end of the text.
  const std::string line = err.substr(at + lead.size(), err.find('\n', at) - at - lead.size());
  EXPECT_TRUE(line.starts_with((p.data / "private-sessions.sqlite3").string() + " is a folder")) << err;
  EXPECT_NE(line.find("Move that folder out of " + p.data.string()), std::string::npos) << err;
}

}  // namespace
