// Crash reports: the path scrub, the hook's three files and their caps, the two takes with
// their claim files, and a real fatal stop in a child process picked up by the next start.
#include "app/crash_reports.hpp"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <fstream>
#include <memory>
#include <sstream>

#include <gtest/gtest.h>

#include "app/app_context.hpp"
#include "app/commands.hpp"
#include "app/setup.hpp"
#include "velmorrith/platform/shell_testing.hpp"
#include "velmorrith/support/panic.hpp"
#include "wire/wire_account.hpp"

namespace fs = std::filesystem;
namespace shell = velmorrith::platform::shell;
namespace support = velmorrith::support;
using namespace velmorrith::desktop;
using namespace velmorrith::desktop::app;

namespace {

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// A data folder, and the hook installed for it; the hook installed before comes back after.
struct Installed {
  fs::path dir;
  support::PanicHook saved;
  std::function<void()> remove;
  Installed() {
    char tmpl[] = "/tmp/velmorrith-crash-XXXXXX";
    dir = ::mkdtemp(tmpl);
    saved = support::replace_panic_hook({});
    support::replace_panic_hook(saved);
    remove = app::init(dir / "crash.log", dir / "crash-pending");
  }
  ~Installed() {
    remove();
    support::replace_panic_hook(saved);
    fs::remove_all(dir);
  }
  [[nodiscard]] fs::path marker() const { return dir / "crash-pending"; }
  [[nodiscard]] fs::path reports() const { return dir / "crash-pending.reports"; }
};

// A hook that counts the panics handed to it: the one installed before a program's, told apart
// from any other by its type.
struct Counting {
  std::shared_ptr<std::atomic<int>> seen = std::make_shared<std::atomic<int>>(0);
  void operator()(const support::PanicInfo&) const { ++*seen; }
};

// Whether the hook installed now is a Counting one, leaving it installed.
bool counting_installed() {
  support::PanicHook now = support::replace_panic_hook({});
  const bool counting = now.target<Counting>() != nullptr;
  support::replace_panic_hook(std::move(now));
  return counting;
}

// A counting hook in place of the one installed before, which comes back at the end, and a
// scratch folder, removed at the end.
struct CountingBefore {
  support::PanicHook saved = support::replace_panic_hook({});
  Counting counting;
  fs::path dir;
  CountingBefore() {
    support::replace_panic_hook(counting);
    char tmpl[] = "/tmp/velmorrith-crash-XXXXXX";
    dir = ::mkdtemp(tmpl);
  }
  ~CountingBefore() {
    support::replace_panic_hook(saved);
    fs::remove_all(dir);
  }
};

struct HomeSet {
  std::string old;
  bool had;
  explicit HomeSet(const char* home) {
    const char* h = std::getenv("HOME");
    had = h != nullptr;
    if (had) old = h;
    if (home) ::setenv("HOME", home, 1);
    else ::unsetenv("HOME");
  }
  ~HomeSet() {
    if (had) ::setenv("HOME", old.c_str(), 1);
    else ::unsetenv("HOME");
  }
};

TEST(CrashReports, ScrubsSourcePaths) {
  HomeSet home("C:\\Users\\someone");
  struct Case {
    const char* in;
    const char* out;
  };
  const Case cases[] = {
      {"C:\\Users\\someone\\.pkg\\registry\\src\\index-01\\widgets-1.2.0\\src\\grid", "widgets-1.2.0/src/grid"},
      {"apps\\desktop\\src\\main", "apps/desktop/src/main"},
      {"D:\\work\\repo\\apps\\desktop\\src\\main", "apps/desktop/src/main"},
      {"D:/build/x/y/z", "x/y/z"},
      {"C:\\Users\\someone\\proj\\src\\a", "src/a"},
      // The standard library's own sources lose the toolchain's version folder.
      {"/usr/include/c++/12/bits/stl_vector.h", "bits/stl_vector.h"},
      // Libraries are tried before apps, wherever they occur.
      {"/home/x/apps/tool/libs/platform/src/ipc.cpp", "libs/platform/src/ipc.cpp"},
      {"/work/repo/apps/desktop/src/run_app.cpp", "apps/desktop/src/run_app.cpp"},
      {"/registry/src/nofolder", "registry/src/nofolder"},  // no package folder: the last three pieces
      {"", ""},
      {"x", "x"},
      {"/", "/"},
      {"/a", "/a"},
      {"/srv/one/two/three/four.cpp", "two/three/four.cpp"},
  };
  for (const auto& c : cases) EXPECT_EQ(app::scrub_source_path(c.in), c.out) << c.in;
  {
    HomeSet plain("/home/dev");
    EXPECT_EQ(app::scrub_source_path("/home/dev/src/proj/a.cpp"), "proj/a.cpp");
    EXPECT_EQ(app::scrub_source_path("/home/develop/src/proj/a.cpp"), "proj/a.cpp");  // prefix, as text
    HomeSet root("/");
    EXPECT_EQ(app::scrub_source_path("/opt/q/r/s.cpp"), "q/r/s.cpp");  // "/" is never a home
  }
}

// Two programs, one after the other in one process: a panic while the second runs goes to its
// crash files only, one after both have ended goes to neither, and the hook installed before
// them sees both.
TEST(CrashReports, AProgramThatHasEndedRecordsNoLaterPanic) {
  const CountingBefore before;
  const auto& earlier = before.counting.seen;
  const fs::path& dir = before.dir;
  const auto run_program = [&](const fs::path& data, const char* panic_while_running) {
    shell::Builder b;
    b.invoke_handler(&invoke_handler);
    SetupOptions opts{data, true};
    b.setup([opts](shell::App& app) { return setup_app(app, opts); });
    shell::TestShell s(std::move(b), shell_context(std::make_shared<const app::AppContext>(build_app_context())));
    if (panic_while_running != nullptr) support::report_escaped_exception(panic_while_running);
    s.stop();
  };
  run_program(dir / "first", nullptr);
  run_program(dir / "second", "while the second runs");
  support::report_escaped_exception("after both");
  EXPECT_EQ(slurp(dir / "first" / "crash.log"), "");
  EXPECT_FALSE(fs::exists(dir / "first" / "crash-pending"));
  const std::string second = slurp(dir / "second" / "crash.log");
  EXPECT_NE(second.find(": while the second runs\n"), std::string::npos) << second;
  EXPECT_EQ(second.find("after both"), std::string::npos) << second;
  EXPECT_EQ(slurp(dir / "second" / "crash-pending"), "x");
  EXPECT_EQ(earlier->load(), 2);
  // Both programs put back what they found: the hook from before them is installed again.
  EXPECT_TRUE(counting_installed());
}

// Hooks taken out in another order than they went in: the first one's taking out leaves the
// second installed, and once that is out too the one from before both is back.
TEST(CrashReports, AHookTakenOutUnderALaterOneLeavesThatOneInPlace) {
  const CountingBefore before;
  const auto& earlier = before.counting.seen;
  const fs::path& dir = before.dir;
  auto remove_first = app::init(dir / "first.log", dir / "first-pending");
  auto remove_second = app::init(dir / "second.log", dir / "second-pending");
  remove_first();
  support::report_escaped_exception("one");
  EXPECT_EQ(slurp(dir / "first-pending"), "");
  EXPECT_EQ(slurp(dir / "second-pending"), "x");
  EXPECT_EQ(earlier->load(), 1);
  EXPECT_FALSE(counting_installed());
  remove_second();
  EXPECT_TRUE(counting_installed());
  support::report_escaped_exception("two");
  EXPECT_EQ(slurp(dir / "second-pending"), "x");
  EXPECT_EQ(earlier->load(), 2);
}

TEST(CrashReports, ThreePanicsAreCountedAndReportedOnce) {
  Installed c;
  EXPECT_EQ(app::take_crash_count(c.marker()), 0u);
  EXPECT_TRUE(app::take_crash_reports(c.marker()).empty());
  for (int i = 0; i < 3; ++i) support::report_escaped_exception("went wrong");
  support::report_escaped_exception(std::nullopt);
  std::string log = slurp(c.dir / "crash.log");
  EXPECT_NE(log.find("] panic at "), std::string::npos);
  EXPECT_NE(log.find(": went wrong\n"), std::string::npos);
  EXPECT_NE(log.find(": non-string panic payload\n"), std::string::npos);
  EXPECT_TRUE(log.starts_with("[unix:")) << log;
  EXPECT_EQ(slurp(c.marker()), "xxxx");
  EXPECT_EQ(app::take_crash_count(c.marker()), 4u);
  EXPECT_EQ(app::take_crash_count(c.marker()), 0u);
  auto reports = app::take_crash_reports(c.marker());
  ASSERT_EQ(reports.size(), 4u);
  EXPECT_EQ(reports[0].file, "apps/desktop/tests/app/crash_reports_test.cpp");
  EXPECT_GT(reports[0].line, 0u);
  EXPECT_EQ(reports[0].os, "linux");
  EXPECT_EQ(velmorrith::desktop::wire::write(std::span<const app::CrashReport>(reports.data(), 1)),
            "[{\"file\":\"apps/desktop/tests/app/crash_reports_test.cpp\",\"line\":" + std::to_string(reports[0].line) +
                ",\"os\":\"linux\",\"arch\":\"" + std::string(reports[0].arch) + "\"}]");
  EXPECT_TRUE(app::take_crash_reports(c.marker()).empty());
  EXPECT_FALSE(fs::exists(c.reports()));
  EXPECT_EQ(velmorrith::desktop::wire::write(std::span<const app::CrashReport>()), "[]");
}

TEST(CrashReports, TheReportsFileHoldsAtMostTwentyLines) {
  Installed c;
  for (int i = 0; i < 25; ++i) support::report_escaped_exception("again");
  std::string reports = slurp(c.reports());
  EXPECT_EQ(std::count(reports.begin(), reports.end(), '\n'), 20);
  EXPECT_EQ(slurp(c.marker()).size(), 25u);
  std::string log = slurp(c.dir / "crash.log");
  EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 25);
  EXPECT_EQ(app::take_crash_reports(c.marker()).size(), 20u);
}

TEST(CrashReports, TheTakeKeepsOnlyWellFormedLines) {
  Installed c;
  const std::string ok = app::report_line("a/b.cpp", 7);
  std::ofstream(c.reports()) << ok << "\n"
                             << "\n"
                             << R"({"file":"a","line":1,"x":2})" << "\n"
                             << R"({"file":")" << std::string(121, 'f') << R"(","line":1})" << "\n"
                             << R"({"file":")" << std::string(120, 'f') << R"(","line":4294967295})" << "\n"
                             << R"({"file":"a","line":4294967296})" << "\n"
                             << R"({"file":"a","line":-1})" << "\n"
                             << R"({"file":"a","line":1.5})" << "\n"
                             << R"({"file":"","line":1})" << "\n"
                             << R"({"file":"a","file":"b"})" << "\n"
                             << "not json\r\n"
                             << R"({"line":0,"file":"last"})";
  auto r = app::take_crash_reports(c.marker());
  ASSERT_EQ(r.size(), 3u);
  EXPECT_EQ(r[0].file, "a/b.cpp");
  EXPECT_EQ(r[0].line, 7u);
  EXPECT_EQ(r[1].line, 4294967295u);
  EXPECT_EQ(r[2].file, "last");
  EXPECT_EQ(r[2].line, 0u);
  EXPECT_EQ(ok, R"({"file":"a/b.cpp","line":7})");
}

// A take interrupted between its rename and its delete leaves a claim file: the next take of
// the same kind picks it up first, and the other kind leaves it alone.
TEST(CrashReports, ClaimFilesLeftBehindArePickedUpByTheirOwnKind) {
  Installed c;
  const fs::path count_claim = c.dir / "crash-pending.claiming";
  const fs::path reports_claim = c.dir / "crash-pending.reports.claiming";
  std::ofstream(count_claim) << "xx";
  std::ofstream(reports_claim) << app::report_line("left/over.cpp", 3) << "\n";
  support::report_escaped_exception("fresh");
  EXPECT_EQ(app::take_crash_count(c.marker()), 3u);
  EXPECT_FALSE(fs::exists(count_claim));
  EXPECT_TRUE(fs::exists(reports_claim));  // not the count's to take
  auto r = app::take_crash_reports(c.marker());
  ASSERT_EQ(r.size(), 2u);
  EXPECT_EQ(r[0].file, "left/over.cpp");
  EXPECT_FALSE(fs::exists(reports_claim));
  // And the other way round: marker bytes left by a count are not read as report lines.
  std::ofstream(count_claim) << "x";
  EXPECT_TRUE(app::take_crash_reports(c.marker()).empty());
  EXPECT_EQ(app::take_crash_count(c.marker()), 1u);
}

TEST(CrashReports, RemoveAndMeasure) {
  Installed c;
  std::ofstream(c.dir / "f") << "12345";
  EXPECT_EQ(app::remove_and_measure(c.dir / "f"), 5u);
  EXPECT_FALSE(fs::exists(c.dir / "f"));
  EXPECT_EQ(app::remove_and_measure(c.dir / "f"), 0u);
}

// A fatal stop in a child process leaves the three files; the next start's take returns it
// through the command.
TEST(CrashReports, AFatalStopIsReportedByTheNextStart) {
  char tmpl[] = "/tmp/velmorrith-crash-XXXXXX";
  fs::path dir = ::mkdtemp(tmpl);
  fs::path data = dir / "data";
  fs::create_directories(data);
  pid_t pid = ::fork();
  if (pid == 0) {
    (void)app::init(data / "crash.log", data / "crash-pending");
    int fd = ::open("/dev/null", O_WRONLY);
    ::dup2(fd, 2);
    support::fatal("the test stops here");
  }
  ASSERT_GT(pid, 0);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(WTERMSIG(status), SIGABRT);
  EXPECT_NE(slurp(data / "crash.log").find(": the test stops here\n"), std::string::npos);
  EXPECT_EQ(slurp(data / "crash-pending"), "x");
  EXPECT_TRUE(fs::exists(data / "crash-pending.reports"));
  {
    auto saved = support::replace_panic_hook({});
    support::replace_panic_hook(saved);
    shell::Builder b;
    b.invoke_handler(&invoke_handler);
    SetupOptions opts{data, true};
    b.setup([opts](shell::App& app) { return setup_app(app, opts); });
    auto ctx = std::make_shared<const app::AppContext>(build_app_context());
    shell::TestShell s(std::move(b), shell_context(ctx));
    auto count = s.call("main", "desktop_take_crash_count");
    auto reports = s.call("main", "desktop_take_crash_reports");
    ASSERT_TRUE(count && reports);
    EXPECT_EQ(count->reply.body, "1");
    EXPECT_TRUE(reports->reply.body.starts_with("[{\"file\":\"apps/desktop/tests/app/crash_reports_test.cpp\",\"line\":"))
        << reports->reply.body;
    EXPECT_EQ(s.call("main", "desktop_take_crash_reports")->reply.body, "[]");
    s.stop();
    support::replace_panic_hook(saved);
  }
  fs::remove_all(dir);
}

}  // namespace
