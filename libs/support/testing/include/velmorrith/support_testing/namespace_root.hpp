#pragma once
// For a case that needs mount rights (a small tmpfs, a read-only bind mount): run by a user
// without them, the case runs again in a child of this test program inside a new user and
// mount namespace in which that user is root, and its outcome is checked here. Run as root, or
// already inside such a namespace, the case runs in place.
//
//   TEST(Suite, Case) {
//     if (auto run = velmorrith::testing::run_as_namespace_root(); run.ran) {
//       if (!run.skipped.empty()) GTEST_SKIP() << run.skipped;
//       return;
//     }
//     ...
//   }
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace velmorrith::testing {

struct NamespaceRun {
  bool ran = false;     // the case ran in the child: the caller returns at once
  std::string skipped;  // why the child skipped it, when it did
};

namespace namespace_root_detail {
inline constexpr const char* kMarker = "VELMORRITH_NAMESPACE_ROOT";
// The child's status when its namespaces cannot be made here.
inline constexpr int kNoNamespace = 77;

// Only calls a forked child of a threaded process may make.
inline bool put(const char* path, const std::string& text) {
  const int fd = ::open(path, O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  ::close(fd);
  return ok;
}

// In the child: a new user namespace (with `more` namespaces beside it) in which the user is
// root, its maps `uid_map` and `gid_map` made before the fork.
inline bool enter_user_namespace(int more, const std::string& uid_map, const std::string& gid_map) {
  return ::unshare(CLONE_NEWUSER | more) == 0 && put("/proc/self/setgroups", "deny") &&
         put("/proc/self/uid_map", uid_map) && put("/proc/self/gid_map", gid_map);
}

// Runs the current case again in a forked child of this test program, with `marker` set in its
// environment, once `enter(uid_map, gid_map)` (plain system calls only) has made the child's
// namespaces; false from it: none can be made here, and the case is skipped with `none`. The
// child's outcome is checked here, `where` naming where it ran.
template <class Enter>
NamespaceRun run_case_in_child(const char* marker, const char* where, const char* none, Enter enter) {
  const ::testing::TestInfo* info = ::testing::UnitTest::GetInstance()->current_test_info();
  const std::string name = std::string(info->test_suite_name()) + "." + info->name();
  char self[4096] = {};
  const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) {
    ADD_FAILURE() << "cannot find this test program to run the case " << where;
    return {true, {}};
  }
#ifdef VELMORRITH_TEST_TMP
  const std::filesystem::path folder = VELMORRITH_TEST_TMP;
#else
  const std::filesystem::path folder = "/tmp";
#endif
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  std::string report = (folder / "nsroot-XXXXXX").string();
  const int report_fd = ::mkstemp(report.data());
  if (report_fd >= 0) ::close(report_fd);
  // Everything the child needs is made before the fork: after it, only plain system calls.
  const std::string filter = "--gtest_filter=" + name;
  const std::string output = "--gtest_output=xml:" + report;
  const std::string uid_map = "0 " + std::to_string(::geteuid()) + " 1";
  const std::string gid_map = "0 " + std::to_string(::getegid()) + " 1";
  const std::string set_marker = std::string(marker) + "=1";
  std::vector<char*> env;
  for (char** e = environ; *e != nullptr; ++e) env.push_back(*e);
  env.push_back(const_cast<char*>(set_marker.c_str()));
  env.push_back(nullptr);
  char* argv[] = {self, const_cast<char*>(filter.c_str()), const_cast<char*>(output.c_str()), nullptr};
  std::fflush(stdout);
  std::fflush(stderr);
  const pid_t pid = ::fork();
  if (pid < 0) {
    ADD_FAILURE() << "cannot start a process for the case";
    return {true, {}};
  }
  if (pid == 0) {
    if (!enter(uid_map, gid_map)) ::_exit(kNoNamespace);
    ::execve(self, argv, env.data());
    ::_exit(127);
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
  }
  std::stringstream xml;
  xml << std::ifstream(report).rdbuf();
  std::remove(report.c_str());
  if (WIFEXITED(status) && WEXITSTATUS(status) == kNoNamespace) return {true, none};
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the case failed " << where << " (its output is above)";
  if (xml.str().find("result=\"skipped\"") != std::string::npos) {
    return {true, std::string("skipped ") + where + " (its output is above)"};
  }
  return {true, {}};
}
}  // namespace namespace_root_detail

inline NamespaceRun run_as_namespace_root() {
  namespace d = namespace_root_detail;
  if (::geteuid() == 0 || std::getenv(d::kMarker) != nullptr) return {};
  return d::run_case_in_child(d::kMarker, "as root of a user namespace", "no user namespace with mount rights here",
                              [](const std::string& uid_map, const std::string& gid_map) {
                                // Mounts made in here stay in here.
                                return d::enter_user_namespace(CLONE_NEWNS, uid_map, gid_map) &&
                                       ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
                              });
}

}  // namespace velmorrith::testing
