// The program's descriptors: it takes every one the system allows it, and a flood of silent
// connections that show no token, past what it may hold, neither spins it nor keeps the front
// end out.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "support/live_program.hpp"

using namespace velmorrith::desktop::testing_live;

namespace {

// The soft and hard "Max open files" of a process, from /proc.
std::optional<std::pair<long, long>> open_file_limits(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/limits");
  for (std::string line; std::getline(in, line);) {
    if (!line.starts_with("Max open files")) continue;
    std::istringstream fields(line.substr(14));
    long soft = 0, hard = 0;
    if (fields >> soft >> hard) return std::pair{soft, hard};
  }
  return std::nullopt;
}

// The processor time a process has used, in seconds.
double cpu_seconds_of(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const auto close = all.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream fields(all.substr(close + 2));
  std::string skip;
  for (int i = 0; i < 11; ++i) fields >> skip;  // state .. cmajflt
  long utime = 0, stime = 0;
  fields >> utime >> stime;
  return static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

int descriptors_of(pid_t pid) {
  int n = 0;
  std::error_code ec;
  for (fs::directory_iterator it("/proc/" + std::to_string(pid) + "/fd", ec), end; !ec && it != end; it.increment(ec)) ++n;
  return n;
}


}  // namespace

TEST(DescriptorLimit, TheProgramTakesItsHardLimitAndSilentStrangersPastItLeaveTheFrontEndAnswered) {
  constexpr int kLimit = 512;
  constexpr int kStrangers = 1100;
  // This test's own end of every connection.
  rlimit mine{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &mine), 0);
  if (mine.rlim_max < kStrangers + 256) GTEST_SKIP() << "this process may open only " << mine.rlim_max << " files";
  const rlimit saved = mine;
  mine.rlim_cur = mine.rlim_max;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &mine), 0);

  TempDir tmp("velmorrith-fds");
  Program p(tmp.dir, "program");
  // Started as a desktop session starts it: a soft limit below the hard one.
  const fs::path prlimit = "/usr/bin/prlimit";  // util-linux, on every Debian system
  ASSERT_TRUE(fs::exists(prlimit));
  std::vector<std::string> argv{prlimit.string(), "--nofile=256:" + std::to_string(kLimit), "--", VELMORRITH_BINARY,
                                "--data-dir", p.data.string(), "--ipc-port", "0"};
  ASSERT_TRUE(p.child.spawn(argv, {{"XDG_RUNTIME_DIR", p.runtime.string()}, {"VELMORRITH_DATA_DIR", ""}}, p.out, p.err,
                            false));
  auto ipc = wait_for_ipc_json(p.ipc_file(), p.child, kStartBudget);
  ASSERT_TRUE(ipc) << read_file(p.err);
  const auto limits = open_file_limits(p.child.pid());
  ASSERT_TRUE(limits);
  EXPECT_EQ(limits->first, kLimit) << "the soft limit is raised to the hard one at start";
  ASSERT_EQ(reply_text(call_command(*ipc, "capture_session_is_active", "main")), "200 false");

  std::vector<int> strangers;
  for (int i = 0; i < kStrangers; ++i) {
    if (int fd = connect_loopback(ipc->port); fd >= 0) strangers.push_back(fd);
  }
  EXPECT_EQ(strangers.size(), static_cast<std::size_t>(kStrangers));
  // The connections queued behind the share are taken (each newcomer replaces a stranger).
  std::this_thread::sleep_for(500ms);
  const double cpu_before = cpu_seconds_of(p.child.pid());
  const auto wall_before = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(1s);
  const double cpu = cpu_seconds_of(p.child.pid()) - cpu_before;
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - wall_before).count();
  const int held = descriptors_of(p.child.pid());

  const auto t0 = std::chrono::steady_clock::now();
  const auto answer = call_command(*ipc, "capture_session_is_active", "main");
  const double call_ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
  for (int fd : strangers) ::close(fd);
  std::printf("%zu silent strangers at a limit of %d: the program holds %d descriptors, used %.0f ms of processor in "
              "%.0f ms, and answered the front end in %.1f ms\n",
              strangers.size(), kLimit, held, cpu * 1000, wall * 1000, call_ms);
  EXPECT_EQ(reply_text(answer), "200 false");
  // Room is left for the program's own files and the front end.
  EXPECT_LT(held, kLimit - 128);
  // An accept retried at once without end holds a core.
  EXPECT_LT(cpu, wall / 4);
  const auto st = p.child.stop();
  ASSERT_TRUE(st);
  EXPECT_EQ(exit_code(*st), 0) << read_file(p.err);
  ::setrlimit(RLIMIT_NOFILE, &saved);
}
