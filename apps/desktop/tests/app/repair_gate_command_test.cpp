// gate_transcript_repair through the running program's IPC (HTTP on loopback, the "main"
// window), and its refusal for a window without the permission.
#include <unistd.h>

#include <gtest/gtest.h>

#include "app/app_context.hpp"
#include "app/commands.hpp"
#include "app/setup.hpp"
#include "support/live_program.hpp"
#include "velmorrith/platform/shell_testing.hpp"

using namespace velmorrith::desktop::testing_live;
namespace shell = velmorrith::platform::shell;
namespace json = velmorrith::json;

namespace {

// This runs the real program as a child process: it waits for the IPC file that start-up writes,
// makes every call over HTTP, and ends by stopping the child and checking its exit code.
TEST(RepairGateCommand, AnswersOverTheIpc) {
  TempDir tmp("velmorrith-repair");
  ASSERT_FALSE(tmp.dir.empty());
  Program p(tmp.dir, "program");
  ASSERT_TRUE(p.start());
  auto ipc = wait_for_ipc_json(p.ipc_file(), p.child, kStartBudget);
  ASSERT_TRUE(ipc) << read_file(p.err);
  // Status and body are folded into one string, so each expected value checks both. A call that
  // gets no reply becomes "<no reply>", which matches no expected value, so the wait below simply
  // tries again.
  auto call = [&](const std::string& body) {
    auto r = call_command(*ipc, "gate_transcript_repair", "main", body);
    if (!r) return std::string("<no reply>");
    return std::to_string(r->status) + " " + r->body;
  };
  // "main" is created shortly after start-up; wait until a call reaches the command.
  auto end = std::chrono::steady_clock::now() + kStartBudget;
  // Equal texts give "unchanged", so that reply shows the command itself ran. If the time runs out
  // the loop just ends, and the cases below then fail showing what was really answered.
  while (call(R"({"original":"a","proposed":"a"})") != R"(200 {"kind":"unchanged"})" &&
         std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(20ms);
  }
  // "cooper netties" becoming "Kubernetes" takes five words to four, which is accepted only when
  // the notes terms hold "Kubernetes"; leaving the key out and giving null are refused alike. An
  // added word has nothing on its original side, hence the reason that starts with " -> now".
  // Differences in white space alone count as unchanged. A refused repair is still a 200, while a
  // missing key or a wrong type is a 400.
  const std::pair<std::string, std::string> cases[] = {
      {R"({"original":"we use cooper netties daily","proposed":"we use Kubernetes daily","notesTerms":["Kubernetes"]})",
       R"(200 {"kind":"accepted","repaired":"we use Kubernetes daily"})"},
      {R"({"original":"we use cooper netties daily","proposed":"we use Kubernetes daily"})",
       R"(200 {"kind":"rejectedHallucination","reason":"word count changed (5 -> 4) -- the repair task explicitly forbids changing anything but misrecognised terms"})"},
      {R"({"original":"we use cooper netties daily","proposed":"we use Kubernetes daily","notesTerms":null})",
       R"(200 {"kind":"rejectedHallucination","reason":"word count changed (5 -> 4) -- the repair task explicitly forbids changing anything but misrecognised terms"})"},
      {R"({"original":"we use it","proposed":"we use it now","notesTerms":["Kubernetes"]})",
       R"(200 {"kind":"rejectedHallucination","reason":" -> now is not a sound-alike join or split into a notes term"})"},
      {R"({"original":"we see eye daily","proposed":"we CI daily","notesTerms":["CI","Go"]})",
       R"(200 {"kind":"rejectedHallucination","reason":"see eye -> CI is not a sound-alike join or split into a notes term"})"},
      {R"({"original":"a  b\nc","proposed":"a b c"})", R"(200 {"kind":"unchanged"})"},
      {R"({"original":"a"})",
       R"(400 "invalid args `proposed` for command `gate_transcript_repair`: command gate_transcript_repair missing required key proposed")"},
      {R"({"original":"a","proposed":"b","notesTerms":"x"})",
       R"(400 "invalid args `notesTerms` for command `gate_transcript_repair`: invalid type: string \"x\", expected a sequence")"},
  };
  for (const auto& [body, want] : cases) EXPECT_EQ(call(body), want) << body;

  // Two texts of 100,000 words answer: a pass that grew with the square of the words would take
  // minutes, far beyond this guard on any machine.
  std::string a, b;
  // The texts differ by one word, 100,000 against 99,999, so the refusal has to come from counting
  // both in full. Each is about 500 kB, and the time measured includes sending them.
  for (int i = 0; i < 100000; ++i) a += "word ";
  for (int i = 0; i < 99999; ++i) b += "word ";
  auto begun = std::chrono::steady_clock::now();
  auto big = call(R"({"original":")" + a + R"(","proposed":")" + b + R"(","notesTerms":["Kubernetes"]})");
  EXPECT_LT(std::chrono::steady_clock::now() - begun, kSanitized ? 60s : 15s);
  EXPECT_NE(big.find("word count changed (100000 -> 99999)"), std::string::npos) << big.substr(0, 200);

  auto st = p.child.stop();
  ASSERT_TRUE(st);
  EXPECT_EQ(exit_code(*st), 0) << read_file(p.err);
}

// Here the shell runs inside the test process. Both windows send the same body, so the label is
// the one thing that differs between the refused and the allowed call.
TEST(RepairGateCommand, RefusedWithoutThePermission) {
  // mkdtemp writes the final name over the X's, so this has to be a writable array and not a
  // pointer to a literal.
  char tmpl[] = "/tmp/velmorrith-repair-acl-XXXXXX";
  std::filesystem::path dir = ::mkdtemp(tmpl);
  {
    shell::Builder b;
    b.invoke_handler(&velmorrith::desktop::app::invoke_handler);
    velmorrith::desktop::app::SetupOptions opts{dir / "data", true};
    b.setup([opts](shell::App& app) { return velmorrith::desktop::app::setup_app(app, opts); });
    auto ctx = std::make_shared<const velmorrith::desktop::app::AppContext>(velmorrith::desktop::app::build_app_context());
    shell::TestShell s(std::move(b), velmorrith::desktop::app::shell_context(ctx));
    ASSERT_TRUE(s.app().create_window({.label = "kept-ocr", .route = "/"}));
    auto body = json::parse(R"({"original":"a","proposed":"a"})");
    ASSERT_TRUE(body);
    // A denied command still counts as an answered call: the result holds a reply, and the refusal
    // shows in its kind and body.
    auto refused = s.call("kept-ocr", "gate_transcript_repair", *body);
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->reply.kind, shell::Reply::Kind::error);
    EXPECT_NE(refused->reply.body.find("not allowed"), std::string::npos) << refused->reply.body;
    // The same call from "main" succeeds, which shows that the refusal above came from the window
    // and not from the arguments or the handler.
    auto allowed = s.call("main", "gate_transcript_repair", *body);
    ASSERT_TRUE(allowed);
    EXPECT_EQ(allowed->reply.body, R"({"kind":"unchanged"})");
  }
  // The block above has destroyed the shell by now, so the folder is removed after the program
  // that used it has gone.
  std::filesystem::remove_all(dir);
}

}  // namespace
