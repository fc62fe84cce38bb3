// Start-up: the context thread's failure, the setup hook's windows, the second launch, the
// main window's fitting and the leak test's lines.
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "app/app_context.hpp"
#include "app/commands.hpp"
#include "app/run_app.hpp"
#include "app/setup.hpp"
#include "support/temp_dir.hpp"
#include "velmorrith/platform/shell_testing.hpp"
#include "velmorrith/support/thread.hpp"
#include "velmorrith/support_testing/refused_threads.hpp"
#include "windows/main_window.hpp"

namespace shell = velmorrith::platform::shell;
using namespace velmorrith::desktop;
using namespace std::chrono_literals;

namespace {

struct Temp : velmorrith::desktop::testing_live::TempDir {
  Temp() : TempDir("velmorrith-start") {}
};

std::unique_ptr<shell::TestShell> start(const std::filesystem::path& data, bool hidden,
                                        std::unique_ptr<shell::Backend> backend = nullptr) {
  shell::Builder b;
  b.invoke_handler(&app::invoke_handler);
  if (backend) b.backend(std::move(backend));
  app::SetupOptions opts{data, hidden};
  b.setup([opts](shell::App& app) { return app::setup_app(app, opts); });
  // As the program does: closing the last window leaves the process running in the tray.
  auto keep_running = [](shell::App&, shell::RunEvent& e) {
    if (e.kind() == shell::RunEventKind::exit_requested && !e.code()) e.prevent_default();
  };
  return std::make_unique<shell::TestShell>(std::move(b), app::shell_context(std::make_shared<const app::AppContext>(app::build_app_context())),
                                            keep_running);
}

TEST(Start, AFailingContextExitsWith101) {
  // In a whole run, earlier cases leave threads behind (the shells' pools end as they are
  // dropped, not at once); a child forked from a process with threads may hang on a lock one of
  // them held, so the death test starts the program again for this case alone.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT((void)app::make_context_on_big_stack([]() -> app::AppContext { throw std::runtime_error("no"); }),
              testing::ExitedWithCode(101), "the generated context failed during its creation");
}

TEST(Start, ContextHoldsItsConstants) {
  auto ctx = app::build_app_context();
  EXPECT_TRUE(ctx.config.windows.empty());
  EXPECT_EQ(ctx.config.version, "0.10.2");
  EXPECT_EQ(ctx.package.version.minor, 10u);
  EXPECT_EQ(ctx.package.authors, "");
  ASSERT_TRUE(ctx.default_window_icon);
  EXPECT_EQ(ctx.default_window_icon->rgba.size(), 4096u);
  EXPECT_FALSE(ctx.app_icon);
  auto up = app::updater_settings(ctx);
  ASSERT_TRUE(up);
  EXPECT_TRUE(up->endpoint.ends_with("/desktop/{{target}}/{{arch}}/{{current_version}}"));
  EXPECT_EQ(velmorrith::json::dump(ctx.config.plugins).substr(0, 27), "{\"updater\":{\"endpoints\":[\"h");
}

TEST(Start, SetupCreatesTheMainWindowUnlessHidden) {
  Temp t;
  {
    auto s = start(t.dir / "data", false);
    auto w = s->app().get_window("main");
    ASSERT_TRUE(w);
    auto st = *w->state();
    EXPECT_EQ(st.route, "/");
    EXPECT_EQ(st.title, "Velmorrith");
    EXPECT_EQ(st.width, 1280);
    EXPECT_EQ(st.height, 800);
    EXPECT_EQ(st.min_width, 960);
    EXPECT_TRUE(std::filesystem::is_directory(t.dir / "data"));
    // A first start creates none of the marker files.
    for (auto name : {"crash-pending", "close-to-tray-explained", "ocr-checked-version", "autostart-offered", "keychain-build"}) {
      EXPECT_FALSE(std::filesystem::exists(t.dir / "data" / name)) << name;
    }
  }
  {
    auto s = start(t.dir / "data", true);
    EXPECT_TRUE(s->app().windows().empty());
    // The states built so far, the probes' bodies, the session files' reader, the downloads'
    // transport and the model registry among them.
    EXPECT_EQ(s->app().managed_types().size(), 33u);
  }
}

TEST(Start, AFileWhereTheDataDirectoryGoesStopsSetup) {
  Temp t;
  std::ofstream(t.dir / "data") << "x";
  auto s = start(t.dir / "data", true);
  EXPECT_EQ(s->exit_code(), 1);
}

TEST(Start, SecondLaunchBringsMainForwardOrRecreatesIt) {
  Temp t;
  auto s = start(t.dir / "data", false);
  auto& app = s->app();
  ASSERT_TRUE(app.get_window("main")->minimize());
  auto before = app.window_log().size();
  app::on_second_instance(app, {"velmorrith", "--hidden"});
  app::on_second_instance(app, {"velmorrith", "--Hidden"});
  auto log = app.window_log();
  ASSERT_EQ(log.size(), before + 3);
  EXPECT_EQ(log[before].op, "unminimize");
  EXPECT_EQ(log[before + 1].op, "show");
  EXPECT_EQ(log[before + 2].op, "set_focus");
  EXPECT_TRUE(app.get_window("main")->state()->focused);
  ASSERT_TRUE(app.get_window("main")->close());
  EXPECT_FALSE(app.window_exists("main"));
  app::on_second_instance(app, {"velmorrith", "x", "--hidden"});
  EXPECT_FALSE(app.window_exists("main"));
  app::on_second_instance(app, {"velmorrith"});
  EXPECT_TRUE(app.window_exists("main"));
}

TEST(MainWindow, FitsSmallWorkAreas) {
  struct Case {
    double w, h;
    std::optional<std::pair<double, double>> fitted;
  };
  for (const auto& c : std::vector<Case>{{1366, 728, {{1280, 691}}}, {1000, 600, {{960, 600}}}, {1920, 1040, std::nullopt}}) {
    auto f = windows::fit_main_window(c.w, c.h);
    ASSERT_EQ(f.has_value(), c.fitted.has_value());
    if (f) {
      EXPECT_EQ(f->width, c.fitted->first);
      EXPECT_EQ(f->height, c.fitted->second);
    }
  }
  Temp t;
  auto backend = std::make_unique<shell::HeadlessBackend>();
  backend->set_monitor(shell::Monitor{2732, 1456, 2.0});  // 1366 x 728 logical
  auto s = start(t.dir / "data", false, std::move(backend));
  auto st = *s->app().get_window("main")->state();
  EXPECT_EQ(st.width, 1280);
  EXPECT_EQ(st.height, 691);
  EXPECT_TRUE(st.centred);
}

TEST(LeakTest, ParsesItsSwitch) {
  EXPECT_EQ(windows::parse_leak_cycles("0"), 0u);
  EXPECT_EQ(windows::parse_leak_cycles("+2"), 2u);
  EXPECT_EQ(windows::parse_leak_cycles("007"), 7u);
  EXPECT_EQ(windows::parse_leak_cycles("4294967295"), 4294967295u);
  for (auto bad : {"-1", "", " 1", "4294967296", "1 ", "+", "0x1"}) EXPECT_EQ(windows::parse_leak_cycles(bad), std::nullopt) << bad;
}

TEST(LeakTest, CyclesWriteTheirLines) {
  Temp t;
  auto s = start(t.dir / "data", true);  // launched hidden: no window at the first close
  velmorrith::support::ManualClock clock;
  testing::internal::CaptureStdout();
  std::atomic<bool> done{false};
  std::thread worker([&] {
    windows::leak_test_cycles(s->handle(), 2, clock);
    done = true;
  });
  while (!done) {
    clock.advance(250ms);
    std::this_thread::sleep_for(1ms);
  }
  worker.join();
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(out,
            "leak-test cycle 1/2: closing\nleak-test cycle 1/2: recreating\nleak-test cycle 2/2: closing\n"
            "leak-test cycle 2/2: recreating\nleak-test: completed 2 cycles\n");
  EXPECT_TRUE(s->app().window_exists("main"));
}

// A system at its limit of threads refuses the leak test's thread: that is told, and the
// program goes on.
TEST(LeakTest, AThreadTheSystemRefusesIsToldAndTheProgramGoesOn) {
  Temp t;
  auto s = start(t.dir / "data", true);
  ::setenv("VELMORRITH_LEAK_TEST_CYCLES", "1", 1);
  testing::internal::CaptureStderr();
  {
    velmorrith::refused_threads::RefusedThreads none;
    windows::run_window_leak_test(s->app());
  }
  const std::string said = testing::internal::GetCapturedStderr();
  ::unsetenv("VELMORRITH_LEAK_TEST_CYCLES");
  EXPECT_EQ(said, "leak-test: not started: could not start thread 'leak-test': Resource temporarily unavailable" +
                      std::string(velmorrith::support::kThreadRefusedRemedy) + "\n");
  EXPECT_FALSE(s->app().stopping());
}

// The largest count ends: the counter cannot wrap before it passes the bound.
TEST(LeakTest, TheLargestCycleCountEnds) {
  std::vector<std::uint32_t> seen;
  windows::for_each_leak_cycle(UINT32_MAX - 2, UINT32_MAX, [&](std::uint32_t i) {
    seen.push_back(i);
    return seen.size() < 10;  // a wrapping loop would go on; stop it so the test ends either way
  });
  EXPECT_EQ(seen, (std::vector<std::uint32_t>{UINT32_MAX - 2, UINT32_MAX - 1, UINT32_MAX}));
  seen.clear();
  windows::for_each_leak_cycle(1, 0, [&](std::uint32_t i) {
    seen.push_back(i);
    return true;
  });
  EXPECT_TRUE(seen.empty());
}

}  // namespace
