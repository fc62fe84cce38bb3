// The shell's frame: managed state, windows and their operations on the loop, one reply per
// call, events, access control and the single-instance hand-over.
#include "velmorrith/platform/shell.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <filesystem>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "velmorrith/platform/ipc.hpp"
#include "velmorrith/platform/shell_testing.hpp"
#include "velmorrith/platform/single_instance.hpp"

namespace shell = velmorrith::platform::shell;
namespace acl = velmorrith::platform::shell::acl;
namespace json = velmorrith::json;
namespace support = velmorrith::support;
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

// An app some thread still holds after its test shell has gone (a test that ended early) may
// still emit and reply: what it writes lands in the shell's own record, never in the freed shell.
// The sanitizer builds and valgrind see the write into freed memory this guards against.
TEST(ShellCalls, AnAppThatOutlivesItsShellWritesNothingIntoIt) {
  auto held = std::make_shared<std::optional<shell::Responder>>();
  shell::Builder b;
  b.invoke_handler([held](shell::CommandRequest req) {
    if (req.command != "hold") return false;
    held->emplace(std::move(req.responder));
    return true;
  });
  shell::Context ctx;
  ctx.acl = table_with({"hold"});
  auto s = std::make_unique<shell::TestShell>(std::move(b), std::move(ctx));
  ASSERT_TRUE(s->app().add_capability({"c", "", {"main"}, {}, {"allow-hold"}, true, {}}));
  EXPECT_FALSE(s->call("main", "hold", json::Value(json::Object{}), {}, 50ms)) << "the reply is held back";
  ASSERT_TRUE(held->has_value());
  std::shared_ptr<shell::App> app = s->handle();
  s.reset();
  for (int i = 0; i < 64; ++i) EXPECT_TRUE(app->emit("late", std::string(512, 'x')));
  (*held)->reply(shell::Reply::null());
  held->reset();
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

// ---- exit paths, the dispatcher and bounded records

namespace exit_paths {

int connect_loopback(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

}  // namespace exit_paths

// A call whose window operation is queued behind exit() is answered, and run() returns: the
// loop's queue is refused before the transport's threads are joined.
TEST(ShellExit, WorkQueuedBehindExitIsAnsweredAndRunReturns) {
  for (int round = 0; round < 50; ++round) {
    shell::Builder b;
    shell::IpcConfig cfg;
    cfg.token = "exit-test-token";
    b.ipc(cfg);
    b.invoke_handler([](shell::CommandRequest req) {
      if (req.command != "show") return false;
      auto w = req.app->get_window("main");
      auto r = w ? w->show() : shell::Result<void>(support::fail("no window"));
      req.responder.reply(r ? shell::Reply::null() : shell::Reply::error(r.error().message));
      return true;
    });
    b.setup([](shell::App& app) -> shell::Result<void> {
      if (auto w = app.create_window({.label = "main"}); !w) return std::unexpected(w.error());
      return {};
    });
    auto app = *b.build(shell::Context{});
    std::promise<int> code;
    auto done = code.get_future();
    std::thread loop([&] { code.set_value(app->run()); });
    // Wait until the transport listens.
    while (app->ipc_port() == 0) std::this_thread::sleep_for(1ms);
    std::promise<void> slow_started;
    app->post([&] {
      slow_started.set_value();
      std::this_thread::sleep_for(30ms);
    });
    slow_started.get_future().wait();
    app->exit(0);
    int fd = exit_paths::connect_loopback(app->ipc_port());
    ASSERT_GE(fd, 0);
    std::string req = "POST /ipc/show HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(app->ipc_port()) +
                      "\r\nAuthorization: Bearer exit-test-token\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
    ::send(fd, req.data(), req.size(), MSG_NOSIGNAL);
    if (done.wait_for(1s) != std::future_status::ready) {
      ADD_FAILURE() << "run() did not return within a second (round " << round << ")";
      std::_Exit(1);  // the loop thread cannot be joined
    }
    EXPECT_EQ(done.get(), 0);
    loop.join();
    ::close(fd);
    // Later window work is refused at once, never waits.
    auto w = app->get_window("main");
    ASSERT_TRUE(w);
    auto r = w->show();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "the event loop has stopped");
  }
}

// An exit tells long work first: a task waiting on the stop token ends at once, and the finish
// hooks (the program's own threads) run after the tasks have ended, latest first.
TEST(ShellExit, TheStopComesFirstAndFinishHooksRunAfterTheTasksLatestFirst) {
  auto app = *shell::Builder{}.build(shell::Context{});
  std::promise<int> code;
  auto done = code.get_future();
  std::thread loop([&] { code.set_value(app->run()); });
  std::mutex m;
  std::vector<std::string> order;
  auto note = [&](std::string what) {
    std::lock_guard lk(m);
    order.push_back(std::move(what));
  };
  std::promise<void> waiting;
  ASSERT_TRUE(app->runtime().spawn([&, stop = app->stop_token()] {
    std::mutex cm;
    std::condition_variable_any cv;
    std::unique_lock lk(cm);
    waiting.set_value();
    // A wait of its own (a download, a dialog) that only the stop can end within the test.
    cv.wait_for(lk, stop, std::chrono::seconds(60), [] { return false; });
    note(stop.stop_requested() ? "task stopped" : "task timed out");
  }));
  app->on_finish([&] { note("first hook"); });
  app->on_finish([&, app_ptr = app.get()] { note(app_ptr->stopping() ? "second hook, stopping" : "second hook"); });
  waiting.get_future().wait();
  EXPECT_FALSE(app->stopping());
  const auto asked = std::chrono::steady_clock::now();
  app->exit(0);
  ASSERT_EQ(done.wait_for(5s), std::future_status::ready);
  EXPECT_LT(std::chrono::steady_clock::now() - asked, 1s);
  EXPECT_EQ(done.get(), 0);
  loop.join();
  EXPECT_TRUE(app->stopping());
  EXPECT_EQ(order, (std::vector<std::string>{"task stopped", "second hook, stopping", "first hook"}));
}

// Every call the transport holds when the program stops gets a reply before its connection
// closes: the one under way, cut short by the stop (whatever its own words for that), and the one
// queued behind it, which never runs, are both answered as shutting down.
TEST(ShellExit, CallsUnderWayAndQueuedAreAnsweredAsShuttingDown) {
  shell::Builder b;
  shell::IpcConfig cfg;
  cfg.token = "stop-token";
  b.ipc(cfg);
  b.dispatch_threads(1);
  std::promise<void> waiting;
  b.invoke_handler([&](shell::CommandRequest req) {
    if (req.command == "wait") {
      std::mutex m;
      std::condition_variable_any cv;
      std::unique_lock lk(m);
      waiting.set_value();
      cv.wait_for(lk, req.app->stop_token(), std::chrono::seconds(60), [] { return false; });
      req.responder.reply(shell::Reply::error("the wait was cut short"));
      return true;
    }
    if (req.command != "quick") return false;
    req.responder.reply(shell::Reply::null());
    return true;
  });
  b.setup([](shell::App& app) -> shell::Result<void> {
    if (auto w = app.create_window({.label = "main"}); !w) return std::unexpected(w.error());
    return {};
  });
  auto app = *b.build(shell::Context{});
  std::promise<int> code;
  auto done = code.get_future();
  std::thread loop([&] { code.set_value(app->run()); });
  while (app->ipc_port() == 0) std::this_thread::sleep_for(1ms);
  auto send_call = [&](const std::string& command) {
    int fd = exit_paths::connect_loopback(app->ipc_port());
    std::string req = "POST /ipc/" + command + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(app->ipc_port()) +
                      "\r\nAuthorization: Bearer stop-token\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
    ::send(fd, req.data(), req.size(), MSG_NOSIGNAL);
    return fd;
  };
  auto read_all = [](int fd) {
    std::string out;
    char buf[4096];
    for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) out.append(buf, static_cast<std::size_t>(n));
    ::close(fd);
    return out;
  };
  const int under_way = send_call("wait");
  waiting.get_future().wait();  // the only dispatcher thread is taken
  const int queued = send_call("quick");
  std::this_thread::sleep_for(100ms);  // the second call waits in the dispatcher's queue
  app->exit(0);
  ASSERT_EQ(done.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(done.get(), 0);
  loop.join();
  for (const int fd : {under_way, queued}) {
    const std::string reply = read_all(fd);
    EXPECT_TRUE(reply.starts_with("HTTP/1.1 503")) << reply;
    EXPECT_NE(reply.find("\r\n\r\n\"the program is shutting down\""), std::string::npos) << reply;
  }
}

// The last handle of the application may go on a worker of its own pool: nothing joins itself.
TEST(ShellExit, LastHandleDroppedOnAPoolWorker) {
  EXPECT_EXIT(
      {
        auto app = *shell::Builder{}.build(shell::Context{});
        std::atomic<bool> dropped{false};
        std::atomic<bool> finished{false};
        app->runtime().spawn([keep = app, &dropped, &finished]() mutable {
          while (!dropped) std::this_thread::sleep_for(1ms);
          keep.reset();  // the application ends here, on this worker
          finished = true;
        });
        app.reset();
        dropped = true;
        for (int i = 0; i < 2000 && !finished; ++i) std::this_thread::sleep_for(1ms);
        std::exit(finished ? 0 : 3);
      },
      ::testing::ExitedWithCode(0), "");
}

// Tasks that wait long on threads of their own keep no worker from the other tasks, however many
// wait; an ended one is joined as the next starts, the rest at shutdown, and none starts after.
TEST(ShellRuntime, TasksOnThreadsOfTheirOwnHoldNoWorker) {
  shell::AsyncRuntime runtime(1, 1);
  std::mutex m;
  std::condition_variable cv;
  bool release = false;
  std::atomic<int> waiting{0};
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(runtime.spawn_own_thread([&] {
      ++waiting;
      std::unique_lock lk(m);
      cv.wait(lk, [&] { return release; });
    }));
  }
  std::promise<void> ran;
  ASSERT_TRUE(runtime.spawn([&] { ran.set_value(); }));
  EXPECT_EQ(ran.get_future().wait_for(5s), std::future_status::ready);
  while (waiting < 3) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(runtime.own_thread_count(), 3u);
  {
    std::lock_guard lk(m);
    release = true;
  }
  cv.notify_all();
  // Each start joins those that ended before it: the count comes down to the one just started.
  for (const auto by = std::chrono::steady_clock::now() + 5s;
       runtime.own_thread_count() > 1 && std::chrono::steady_clock::now() < by;) {
    ASSERT_TRUE(runtime.spawn_own_thread([] {}));
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_LE(runtime.own_thread_count(), 1u);
  runtime.shutdown();
  EXPECT_EQ(runtime.own_thread_count(), 0u);
  bool ran_late = false;
  auto refused = runtime.spawn_own_thread([&] { ran_late = true; });
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "the program is shutting down");
  EXPECT_FALSE(ran_late);
}

// A sync command that takes long holds one dispatcher thread, not the transport: other calls
// and event deliveries go on.
TEST(ShellDispatch, ASlowSyncCommandDelaysNoOtherCall) {
  shell::Builder b;
  shell::IpcConfig cfg;
  cfg.token = "dispatch-token";
  b.ipc(cfg);
  b.invoke_handler([](shell::CommandRequest req) {
    if (req.command == "slow") {
      std::this_thread::sleep_for(2s);
      req.responder.reply(shell::Reply::null());
      return true;
    }
    if (req.command == "quick") {
      req.responder.reply(shell::Reply::ok(json::Value(false)));
      return true;
    }
    return false;
  });
  b.setup([](shell::App& app) -> shell::Result<void> {
    if (auto w = app.create_window({.label = "main"}); !w) return std::unexpected(w.error());
    return {};
  });
  shell::TestShell s(std::move(b), shell::Context{});
  const std::uint16_t port = s.app().ipc_port();
  auto request = [&](const std::string& command) {
    return "POST /ipc/" + command + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
           "\r\nAuthorization: Bearer dispatch-token\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
  };
  auto exchange = [&](const std::string& command) {
    int fd = exit_paths::connect_loopback(port);
    std::string req = request(command), out;
    ::send(fd, req.data(), req.size(), MSG_NOSIGNAL);
    char buf[4096];
    for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) out.append(buf, static_cast<std::size_t>(n));
    ::close(fd);
    return out;
  };
  // As many slow calls as the transport has threads: before the dispatcher they took them all.
  std::vector<std::thread> slow;
  for (int i = 0; i < 2; ++i) slow.emplace_back([&] { (void)exchange("slow"); });
  std::this_thread::sleep_for(200ms);
  std::vector<double> waits;
  for (int i = 0; i < 10; ++i) {
    auto t0 = std::chrono::steady_clock::now();
    auto reply = exchange("quick");
    waits.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
    EXPECT_NE(reply.find("\r\n\r\nfalse"), std::string::npos) << reply;
  }
  double worst = *std::max_element(waits.begin(), waits.end());
  std::printf("quick calls while two 2 s sync calls run: worst %.2f ms over %zu calls\n", worst, waits.size());
  // The slow calls still run: any quick call that had to wait for them would take over 1.5 s.
  EXPECT_LT(worst, 1500.0);
  for (auto& t : slow) t.join();
}

TEST(ShellWindows, TheOperationLogIsBounded) {
  shell::TestShell s(shell::Builder{}, shell::Context{});
  auto w = s.app().create_window({.label = "main"});
  ASSERT_TRUE(w);
  for (int i = 0; i < 1000; ++i) ASSERT_TRUE(w->set_title("t" + std::to_string(i)));
  auto log = s.app().window_log();
  EXPECT_EQ(log.size(), shell::App::kWindowLogLength);
  EXPECT_EQ(log.back().op, "set_title");
}

// Every window has its own token, kept across re-creation; a fixed token binds only once.
TEST(ShellWindows, EachWindowHasItsOwnToken) {
  shell::TestShell s(shell::Builder{}, shell::Context{});
  ASSERT_TRUE(s.app().create_window({.label = "main"}));
  ASSERT_TRUE(s.app().create_window({.label = "other"}));
  std::string main = s.app().window_token("main"), other = s.app().window_token("other");
  EXPECT_EQ(main.size(), 43u);
  EXPECT_NE(main, other);
  EXPECT_EQ(s.app().window_for_token(main), "main");
  EXPECT_EQ(s.app().window_for_token(other), "other");
  EXPECT_EQ(s.app().window_for_token(main.substr(0, 42)), std::nullopt);
  EXPECT_EQ(s.app().window_for_token(""), std::nullopt);
  ASSERT_TRUE(s.app().get_window("other")->destroy());
  ASSERT_TRUE(s.app().create_window({.label = "other"}));
  EXPECT_EQ(s.app().window_token("other"), other);
  EXPECT_FALSE(s.app().set_window_token("main", "x"));
  EXPECT_FALSE(s.app().set_window_token("third", main));
  EXPECT_TRUE(s.app().set_window_token("third", "fixed"));
  EXPECT_EQ(s.app().window_for_token("fixed"), "third");
}
