#pragma once
// For a case that changes its process for good (a library loaded and committed, the display
// opened by GTK, a connection to a session bus kept by a library): when the binary runs more
// than this one case, the case runs again in a process of its own and its outcome is checked
// here. ctest already runs one case per process; this keeps the binary passing when run whole.
//
//   TEST(Suite, Case) {
//     if (velmorrith::testing::ran_in_own_process()) return;
//     ...
//   }
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

namespace velmorrith::testing {

// True when the case has just run in a child process (the caller returns at once); false when
// this process is to run it.
inline bool ran_in_own_process() {
  auto* unit = ::testing::UnitTest::GetInstance();
  if (unit->test_to_run_count() == 1) return false;
  const ::testing::TestInfo* info = unit->current_test_info();
  const std::string filter = std::string("--gtest_filter=") + info->test_suite_name() + "." + info->name();
  char self[4096] = {};
  const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) {
    ADD_FAILURE() << "cannot find this test program to run the case apart";
    return true;
  }
  std::fflush(stdout);
  std::fflush(stderr);
  const pid_t pid = ::fork();
  if (pid < 0) {
    ADD_FAILURE() << "cannot start a process for the case";
    return true;
  }
  if (pid == 0) {
    ::execl(self, self, filter.c_str(), "--gtest_brief=1", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
  }
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
      << "the case failed in a process of its own (its output is above)";
  return true;
}

}  // namespace velmorrith::testing
