// The command binder through the real shell frame: parameters are read in their order and the
// first failure is the reply, a state that is not managed is refused by its key, a throwing
// body is answered exactly once, each form answers where it says, and a body's return value is
// the reply.
#include "base/command.hpp"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <map>
#include <stdexcept>
#include <thread>

#include "velmorrith/platform/shell_testing.hpp"

namespace shell = velmorrith::platform::shell;
namespace acl = velmorrith::platform::shell::acl;
namespace json = velmorrith::json;
namespace base = velmorrith::desktop::base;
using shell::CommandRequest;
using shell::Reply;
using namespace std::chrono_literals;

namespace {

// Runs small commands, written here for one form or outcome of the binder apiece, through a
// TestShell and checks what comes back. The commands sit in kCommands; Shell registers that table
// as the invoke handler, manages a single state in setup and grants the main window a permission
// for each entry. A test then calls a command by name with JSON text and compares the reply body,
// and where it matters the thread that replied and whether it did so before the call returned.
// Body runs are counted as differences, since g_body_runs is shared by the whole process.
struct Managed {
  int value = 0;
};
// Shell's setup does not register this type, so with_states has a state whose lookup must fail.
struct NeverManaged {};

enum class Colour { red, green };
// The names stand in the order of the enumerators, red at 0 and green at 1. The refusal text lists
// them in this order too.
constexpr std::array<std::string_view, 2> kColours{"red", "green"};

// Bumped by the bodies of `ordered` and `with_states` and never reset, so a test takes the value
// before a call and compares the difference. Atomic because an `on_task` body runs on another
// thread than the test's.
std::atomic<int> g_body_runs{0};

// The 8 is the width of `count` in bits: 255 is read and 256 is refused as not a u8, though the
// body receives a 64-bit value either way.
void ordered(CommandRequest req) {
  base::now(std::move(req),
            base::args(base::text("name"), base::unsigned_int("count", 8), base::enumeration<Colour>("colour", kColours),
                       base::optional_flag("loud")),
            [](CommandRequest&, std::string name, std::uint64_t count, Colour colour, std::optional<bool> loud) {
              ++g_body_runs;
              json::Object o;
              o.push_back({"name", json::Value(name)});
              o.push_back({"count", json::Value(count)});
              o.push_back({"colour", json::Value(colour == Colour::green ? "green" : "red")});
              // An absent flag is written as null instead of being left out, so the expected reply
              // can tell "not given" from false.
              o.push_back({"loud", loud ? json::Value(*loud) : json::Value()});
              return json::Value(std::move(o));
            });
}

// The states come before `name` in the list. Called with `{}`, both the second state and `name`
// would fail, and the reply shows which one was reached first.
void with_states(CommandRequest req) {
  base::on_task(std::move(req), base::args(base::state<Managed>("managed"), base::state<NeverManaged>("missing"), base::text("name")),
                [](CommandRequest&, const std::shared_ptr<Managed>&, const std::shared_ptr<NeverManaged>&, const std::string&) {
                  ++g_body_runs;
                });
}

void managed_value(CommandRequest req) {
  base::on_task(std::move(req), base::args(base::state<Managed>("managed")),
                [](CommandRequest&, const std::shared_ptr<Managed>& m) { return std::int64_t{m->value}; });
}

void throws_on_task(CommandRequest req) {
  // The return type has to be spelled out: a lambda that just throws would be deduced as returning
  // void, which is another kind of body.
  base::on_task(std::move(req), [](CommandRequest&) -> Reply { throw std::runtime_error("the disk went away"); });
}

void throws_now(CommandRequest req) {
  // An int carries no what(), so the reply cannot quote a message and falls back to a fixed text.
  base::now(std::move(req), [](CommandRequest&) -> Reply { throw 7; });
}

void answers_then_throws(CommandRequest req) {
  // Answers through the responder itself and then throws, so the binder meets an exception when
  // the request already has its reply.
  base::on_task(std::move(req), [](CommandRequest& r) -> Reply {
    r.responder.reply(Reply::ok(json::Value("first")));
    throw std::runtime_error("after the answer");
  });
}

void expected_error(CommandRequest req) {
  base::now(std::move(req), [](CommandRequest&) -> std::expected<bool, std::string> {
    return std::unexpected(std::string("No microphone is being captured right now."));
  });
}

void empty_optional(CommandRequest req) {
  base::now(std::move(req), [](CommandRequest&) { return std::optional<json::Value>(); });
}

void handed_on(CommandRequest req) {
  // The request moves into the spawned work, which then owns the duty to answer. `app` is copied
  // out first, so the runtime is reached through a pointer that the move does not touch. Returning
  // Handed tells the binder to send no reply of its own.
  base::on_task(std::move(req), [](CommandRequest& r) {
    auto app = r.app;
    app->runtime().spawn([r = std::move(r)]() mutable {
      std::this_thread::sleep_for(20ms);
      r.responder.reply(Reply::ok(json::Value("later")));
    });
    return base::Handed{};
  });
}

// Shell builds both the dispatch and the permissions from this table, so a new test command needs
// just its entry here.
const std::map<std::string, void (*)(CommandRequest), std::less<>> kCommands{
    {"ordered", &ordered},
    {"with_states", &with_states},
    {"managed_value", &managed_value},
    {"throws_on_task", &throws_on_task},
    {"throws_now", &throws_now},
    {"answers_then_throws", &answers_then_throws},
    {"expected_error", &expected_error},
    {"empty_optional", &empty_optional},
    {"handed_on", &handed_on},
};

struct Shell {
  std::unique_ptr<shell::TestShell> s;
  Shell() {
    shell::Builder b;
    b.invoke_handler([](CommandRequest req) {
      // Looked up before the request is moved on, and false for an unknown name leaves the command
      // unclaimed.
      auto it = kCommands.find(req.command);
      if (it == kCommands.end()) return false;
      it->second(std::move(req));
      return true;
    });
    b.setup([](shell::App& app) -> shell::Result<void> {
      (void)app.manage(std::make_shared<Managed>(Managed{42}));
      return {};
    });
    acl::Table t;
    acl::Manifest m;
    std::vector<std::string> allowed;
    for (const auto& [name, _] : kCommands) {
      std::string k = name;
      // Permission names use hyphens where commands use underscores: `with_states` is granted by
      // `allow-with-states`. The permission's own list still holds the command name unchanged.
      for (auto& ch : k) ch = ch == '_' ? '-' : ch;
      m.permissions["allow-" + k] = acl::Permission{"allow-" + k, std::nullopt, {name}, {}};
      allowed.push_back("allow-" + k);
    }
    t[std::string(acl::kAppArea)] = m;
    shell::Context ctx;
    ctx.acl = std::move(t);
    s = std::make_unique<shell::TestShell>(std::move(b), std::move(ctx));
    // Comes last because it needs the running app. Without this capability the main window would
    // hold none of the permissions listed above.
    EXPECT_TRUE(s->app().add_capability({"c", "", {"main"}, {}, allowed, true, {}}));
  }
  shell::TestShell::Answer call(const std::string& command, std::string_view body = "{}") {
    json::Options keep;
    keep.duplicate_keys = json::DuplicateKeys::keep;  // the readers refuse a repeated key themselves
    auto payload = json::parse(body, keep);
    EXPECT_TRUE(payload) << body;
    // A payload that does not parse has already failed the test above; null is sent in its place
    // so that nothing is read from an empty result.
    auto a = s->call("main", command, payload ? std::move(*payload) : json::Value());
    EXPECT_TRUE(a) << command << " got no reply";
    return a ? std::move(*a) : shell::TestShell::Answer{};
  }
};

TEST(CommandBinder, ParametersAreReadInOrderAndTheFirstFailureIsTheReply) {
  Shell sh;
  struct Case {
    const char* payload;
    const char* reply;
  };
  const Case cases[] = {
      // Every parameter wrong: the first one's text.
      {R"({"name":1,"count":-1,"colour":"blue","loud":3})",
       R"("invalid args `name` for command `ordered`: invalid type: integer `1`, expected a string")"},
      {R"({})", R"("invalid args `name` for command `ordered`: command ordered missing required key name")"},
      {R"({"name":"a","colour":"blue"})",
       R"("invalid args `count` for command `ordered`: command ordered missing required key count")"},
      {R"({"name":"a","count":256,"colour":"blue"})",
       R"("invalid args `count` for command `ordered`: invalid value: integer `256`, expected u8")"},
      {R"({"name":"a","count":2,"colour":"blue","loud":3})",
       R"("invalid args `colour` for command `ordered`: unknown variant `blue`, expected `red` or `green`")"},
      {R"({"name":"a","count":2,"colour":"green","loud":3})",
       R"("invalid args `loud` for command `ordered`: invalid type: integer `3`, expected a boolean")"},
      {R"({"name":"a","name":"b","count":2,"colour":"green"})",
       R"("invalid args `name` for command `ordered`: duplicate field `name`")"},
      // All good: the body gets each value as its type.
      {R"({"name":"a","count":255,"colour":"green"})", R"({"name":"a","count":255,"colour":"green","loud":null})"},
      {R"({"name":"a","count":0,"colour":"red","loud":true})", R"({"name":"a","count":0,"colour":"red","loud":true})"},
  };
  for (const Case& c : cases) {
    const int runs = g_body_runs.load();
    auto a = sh.call("ordered", c.payload);
    EXPECT_EQ(a.reply.body, c.reply) << c.payload;
    const bool good = a.reply.kind == Reply::Kind::json;
    // A refused row must leave the counter where it was, a good one must raise it by exactly one.
    EXPECT_EQ(g_body_runs.load() - runs, good ? 1 : 0) << "the body runs only when every parameter was read: " << c.payload;
    EXPECT_TRUE(a.replied_before_return) << "`now` answers on the delivering thread";
  }
  // A bytes payload has no keys to look up, so the first parameter is the one refused.
  auto bytes = sh.s->call("main", "ordered", shell::RawBytes{"abc", std::nullopt});
  ASSERT_TRUE(bytes);
  EXPECT_EQ(bytes->reply.body,
            R"("invalid args `name` for command `ordered`: command ordered expected a value for key name but the IPC call used a bytes payload")");
}

TEST(CommandBinder, AStateThatIsNotManagedIsRefusedByItsKeyInItsPlace) {
  Shell sh;
  const int runs = g_body_runs.load();
  // The missing state comes before the missing "name": its text is the reply.
  auto a = sh.call("with_states", "{}");
  EXPECT_EQ(a.reply.body,
            R"("state not managed for field `missing` on command `with_states`. You must call `.manage()` before using this command")");
  EXPECT_EQ(g_body_runs.load(), runs);
  EXPECT_FALSE(a.replied_before_return) << "`on_task` returns before it answers";
  EXPECT_TRUE(a.replied_on.starts_with("ipc-task")) << a.replied_on;
  auto managed = sh.call("managed_value");
  EXPECT_EQ(managed.reply.body, "42");
  EXPECT_TRUE(managed.replied_on.starts_with("ipc-task")) << managed.replied_on;
}

TEST(CommandBinder, AThrowingBodyIsAnsweredExactlyOnce) {
  Shell sh;
  const int before = sh.s->replies_seen();
  auto on_task = sh.call("throws_on_task");
  EXPECT_EQ(on_task.reply.kind, Reply::Kind::error);
  EXPECT_EQ(on_task.reply.body, R"("the disk went away")");
  auto now = sh.call("throws_now");
  EXPECT_EQ(now.reply.body, R"("the command failed unexpectedly")");
  EXPECT_TRUE(now.replied_before_return);
  // A body that answered and then threw keeps its answer.
  auto answered = sh.call("answers_then_throws");
  EXPECT_EQ(answered.reply.body, R"("first")");
  // Leaves time for a stray second reply to arrive. Three calls must give three replies; a second
  // one for `answers_then_throws` would make it four.
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(sh.s->replies_seen() - before, 3);
}

TEST(CommandBinder, TheBodysReturnValueIsTheReply) {
  Shell sh;
  auto error = sh.call("expected_error");
  EXPECT_EQ(error.reply.kind, Reply::Kind::error);
  EXPECT_EQ(error.reply.body, R"("No microphone is being captured right now.")");
  EXPECT_EQ(sh.call("empty_optional").reply.body, "null");
  // Taken before the call, so the later difference covers this request alone: a reply sent by the
  // binder for Handed as well as the one from the spawned work would count 2.
  const int before = sh.s->replies_seen();
  auto later = sh.call("handed_on");
  EXPECT_EQ(later.reply.body, R"("later")");
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(sh.s->replies_seen() - before, 1) << "a handed-on request is answered by the work it went to, once";
}

}  // namespace
