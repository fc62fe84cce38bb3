// The shell's frame: managed state, windows and their operations on the loop, one reply per
// call, events, access control and the single-instance hand-over.
#include "velmorrith/platform/shell.hpp"

#include <unistd.h>

#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "velmorrith/platform/shell_testing.hpp"
#include "velmorrith/platform/single_instance.hpp"

namespace shell = velmorrith::platform::shell;
namespace acl = velmorrith::platform::shell::acl;
namespace json = velmorrith::json;
using namespace std::chrono_literals;

namespace {

struct Thing {
  int value = 0;
};
struct NeverManaged {};

acl::Table table_with(std::vector<std::string> commands) {
  acl::Table t;
  acl::Manifest m;
  for (const auto& c : commands) {
    std::string k = c;
    for (auto& ch : k) ch = ch == '_' ? '-' : ch;
    m.permissions["allow-" + k] = acl::Permission{"allow-" + k, std::nullopt, {c}, {}};
    m.permissions["deny-" + k] = acl::Permission{"deny-" + k, std::nullopt, {}, {c}};
  }
  t[std::string(acl::kAppArea)] = m;
  return t;
}

TEST(ShellState, ManagedOncePerTypeAndMissingStops) {
  shell::TestShell s(shell::Builder{}, shell::Context{});
  EXPECT_TRUE(s.app().manage(std::make_shared<Thing>(Thing{7})));
  EXPECT_FALSE(s.app().manage(std::make_shared<Thing>(Thing{8})));
  EXPECT_EQ(s.app().state<Thing>()->value, 7);
  EXPECT_EQ(s.app().try_state<NeverManaged>(), nullptr);
  EXPECT_DEATH((void)s.app().state<NeverManaged>(), "state\\(\\) called before manage\\(\\) for \\(anonymous namespace\\)::NeverManaged");
}

TEST(ShellWindows, OperationsRunOnTheLoopAndKeepState) {
  shell::TestShell s(shell::Builder{}, shell::Context{});
  auto w = s.app().create_window({.label = "main", .title = "T", .width = 100, .height = 100, .min_width = 960, .min_height = 600});
  ASSERT_TRUE(w);
  ASSERT_TRUE(s.app().create_window({.label = "other"}));  // so closing "main" is not the last window
  EXPECT_FALSE(s.app().create_window({.label = "main"}));
  auto st = w->state();
  EXPECT_EQ(st->width, 960);  // the minimum size holds at creation
  std::thread other([&] {
    EXPECT_TRUE(w->minimize());
    EXPECT_TRUE(w->set_always_on_top(true));
    EXPECT_TRUE(w->set_ignore_cursor_events(true));
    EXPECT_TRUE(w->unminimize());
  });
  other.join();
  st = w->state();
  EXPECT_FALSE(st->minimised);
  EXPECT_TRUE(st->always_on_top);
  EXPECT_TRUE(st->ignore_mouse);
  EXPECT_TRUE(w->close());
  EXPECT_FALSE(s.app().window_exists("main"));
  EXPECT_EQ(w->show().error().message, "window `main` not found");
}

TEST(ShellWindows, CloseCanBePreventedAndLastWindowExitIsARunEvent) {
  std::atomic<bool> exit_wish{false};
  shell::TestShell s(shell::Builder{}, shell::Context{}, [&](shell::App&, shell::RunEvent& e) {
    if (e.kind() == shell::RunEventKind::window_close_requested && e.label() == "keep") e.prevent_default();
    if (e.kind() == shell::RunEventKind::exit_requested && !e.code()) {
      exit_wish = true;
      e.prevent_default();
    }
  });
  ASSERT_TRUE(s.app().create_window({.label = "keep"}));
  ASSERT_TRUE(s.app().get_window("keep")->close());
  EXPECT_TRUE(s.app().window_exists("keep"));
  ASSERT_TRUE(s.app().get_window("keep")->destroy());
  for (int i = 0; i < 100 && !exit_wish; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(exit_wish);
  EXPECT_FALSE(s.exit_code());  // refused: the loop runs on
}

TEST(ShellCalls, EachCallIsAnsweredExactlyOnce) {
  shell::Builder b;
  b.invoke_handler([](shell::CommandRequest req) {
    if (req.command == "sync_ok") {
      req.responder.reply(shell::Reply::null());
      req.responder.reply(shell::Reply::ok(std::string("1")));  // a second reply is impossible
    } else if (req.command == "task_throws") {
      auto app = req.app;
      app->runtime().spawn([r = std::move(req)]() mutable { throw std::runtime_error("boom"); });
    } else if (req.command == "blocking_fails") {
      auto app = req.app;
      app->runtime().spawn([r = std::move(req), app]() mutable {
        auto join = app->runtime().spawn_blocking([]() -> int { throw std::runtime_error("disk gone"); });
        auto res = join.get();
        r.responder.reply(res ? shell::Reply::ok(json::Value(*res)) : shell::Reply::error(res.error()));
      });
    } else {
      return false;
    }
    return true;
  });
  shell::Context ctx;
  ctx.acl = table_with({"sync_ok", "task_throws", "blocking_fails", "forbidden"});
  shell::TestShell s(std::move(b), std::move(ctx));
  ASSERT_TRUE(s.app().add_capability({"c", "", {"main"}, {}, {"allow-sync-ok", "allow-task-throws", "allow-blocking-fails"}, true, {}}));
  auto sync = s.call("main", "sync_ok");
  ASSERT_TRUE(sync);
  EXPECT_TRUE(sync->replied_before_return);
  EXPECT_EQ(sync->reply.body, "null");
  auto thrown = s.call("main", "task_throws");
  ASSERT_TRUE(thrown);
  EXPECT_EQ(thrown->reply.body, "\"command task_throws ended without a reply\"");
  auto blocked = s.call("main", "blocking_fails");
  ASSERT_TRUE(blocked);
  EXPECT_EQ(blocked->reply.body.substr(0, 6), "\"task ");
  EXPECT_NE(blocked->reply.body.find("panicked with message \\\"disk gone\\\""), std::string::npos);
  auto refused = s.call("main", "forbidden");
  EXPECT_EQ(refused->reply.body, "\"Command forbidden not allowed by ACL\"");
  auto unknown = s.call("main", "unknown_name");
  EXPECT_EQ(unknown->reply.body, "\"Command unknown_name not found\"");
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(s.replies_seen(), 5);
}

TEST(ShellAcl, DenialWinsAndUnknownIdentifiersAreRefused) {
  acl::AccessControl a(table_with({"x", "y"}));
  EXPECT_FALSE(a.add_capability({"bad", "", {"w"}, {}, {"allow-z"}, true, {}}));
  EXPECT_FALSE(a.add_capability({"bad2", "", {"w"}, {}, {"nope:allow-x"}, true, {}}));
  EXPECT_FALSE(a.allowed("w", acl::kAppArea, "x"));
  ASSERT_TRUE(a.add_capability({"one", "", {"w"}, {}, {"allow-x", "allow-y"}, true, {}}));
  EXPECT_FALSE(a.add_capability({"one", "", {"w"}, {}, {"allow-x"}, true, {}}));  // ids are distinct
  EXPECT_TRUE(a.allowed("w", acl::kAppArea, "x"));
  EXPECT_FALSE(a.allowed("v", acl::kAppArea, "x"));
  EXPECT_FALSE(a.allowed("w", acl::kAppArea, "x", /*local_origin=*/false));
  ASSERT_TRUE(a.add_capability({"two", "", {"w"}, {}, {"deny-y"}, true, {}}));
  EXPECT_FALSE(a.allowed("w", acl::kAppArea, "y"));
  EXPECT_TRUE(a.allowed("w", acl::kAppArea, "x"));
}

TEST(SingleInstance, SecondLaunchHandsItsArgumentsOver) {
  char tmpl[] = "/tmp/velmorrith-si-XXXXXX";
  std::filesystem::path dir = ::mkdtemp(tmpl);
  std::mutex m;
  std::vector<velmorrith::platform::single_instance::Message> got;
  auto first = velmorrith::platform::single_instance::acquire(dir / "rt", {{"prog"}, "/"}, [&](auto msg) {
    std::lock_guard lk(m);
    got.push_back(std::move(msg));
  });
  ASSERT_TRUE(first);
  ASSERT_NE(*first, nullptr);
  auto second = velmorrith::platform::single_instance::acquire(dir / "rt", {{"prog", "--x", "ü"}, "/home"}, [](auto) {});
  ASSERT_TRUE(second) << second.error().message;
  EXPECT_EQ(*second, nullptr);
  {
    std::lock_guard lk(m);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].args, (std::vector<std::string>{"prog", "--x", "ü"}));
    EXPECT_EQ(got[0].cwd, "/home");
  }
  first->reset();
  // The lock is free again: the next launch becomes the running instance.
  auto third = velmorrith::platform::single_instance::acquire(dir / "rt", {{"prog"}, "/"}, [](auto) {});
  ASSERT_TRUE(third);
  EXPECT_NE(*third, nullptr);
  third->reset();
  std::filesystem::remove_all(dir);
}

}  // namespace
