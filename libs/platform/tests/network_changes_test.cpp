// The netlink watch hears a link come up, in a network namespace of the test's own (a child
// process makes one and brings its loopback link up), so the machine's own network is never
// touched; where the kernel grants no such namespace the test is skipped.
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <thread>

#include <gtest/gtest.h>

#include "velmorrith/platform/network_changes.hpp"

namespace {

using velmorrith::platform::network::NetworkChanges;
using namespace std::chrono_literals;

// What the child reports by its exit code.
enum Outcome : int { kHeard = 0, kNoNamespace = 77, kNoSocket = 78, kHeardEarly = 79, kNotHeard = 80, kNoLink = 81 };

// In the child: a fresh network namespace, the watch, then its loopback link brought up.
int child_run() {
  if (::unshare(CLONE_NEWUSER | CLONE_NEWNET) != 0 && ::unshare(CLONE_NEWNET) != 0) return kNoNamespace;
  auto changes = NetworkChanges::open();
  if (!changes) return kNoSocket;
  if (changes->came_up()) return kHeardEarly;
  const int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ifreq request{};
  std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
  if (s < 0 || ::ioctl(s, SIOCGIFFLAGS, &request) != 0) return kNoLink;
  request.ifr_flags = static_cast<short>(request.ifr_flags | IFF_UP);
  if (::ioctl(s, SIOCSIFFLAGS, &request) != 0) return kNoLink;
  ::close(s);
  for (int i = 0; i < 100; ++i) {
    if (changes->came_up()) return changes->came_up() ? kHeardEarly : kHeard;  // heard once, then quiet
    std::this_thread::sleep_for(10ms);
  }
  return kNotHeard;
}

TEST(NetworkChanges, ALinkThatComesUpIsHeardOnce) {
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) ::_exit(child_run());
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  const int code = WEXITSTATUS(status);
  if (code == kNoNamespace) GTEST_SKIP() << "no network namespace can be made here";
  EXPECT_EQ(code, kHeard) << "77 no namespace, 78 no socket, 79 heard before or twice, 80 not heard, 81 no link";
}

}  // namespace
