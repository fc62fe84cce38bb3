#pragma once
// What the tests that go through the real helper share: the test build of the helper
// (velmorrith-extract-test, with its fault switches) that their calls name, a count of the
// helper children alive, and configs with the helper's test-only faults on.

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "runner.hpp"
#include "velmorrith/doc-extract/extract.hpp"
#include "velmorrith/doc_extract_testing/fault_switch.hpp"

namespace helper_test {

using namespace velmorrith::doc_extract;

// The test build of the helper with the library's limits.
inline const RunnerConfig& test_helper() {
  static const RunnerConfig config{.helper_path = VELMORRITH_EXTRACT_HELPER};
  return config;
}
// The indexer's limits in the test helper.
inline const ExtractLimits kIndex = INDEX_LIMITS.on(&test_helper());

// Processes whose parent is `parent` (zombies included), leaving out those in `except`.
inline int count_children_of(pid_t parent, const std::vector<pid_t>& except = {}) {
  int n = 0;
  const std::string me = std::to_string(parent);
  std::vector<std::string> skip;
  for (const pid_t p : except) skip.push_back(std::to_string(p));
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat(entry.path() / "stat");
    std::string line;
    if (!std::getline(stat, line)) continue;
    const auto close = line.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(line.substr(close + 2));
    std::string state, ppid;
    rest >> state >> ppid;
    if (ppid == me && std::find(skip.begin(), skip.end(), name) == skip.end()) ++n;
  }
  return n;
}

// Helper children still alive or unreaped: the pre-started helpers' children, and any other
// child of this test program but the pre-started helpers themselves.
inline int count_children_now() {
  const std::vector<pid_t> servers = helper_server_pids();
  int n = count_children_of(::getpid(), servers);
  for (const pid_t s : servers) n += count_children_of(s);
  return n;
}

// After the calls: a child that delivered its whole answer is reaped by the helper just after
// the call returns, so the count allows that moment (up to two seconds) before it reports.
inline int count_children() {
  int n = 0;
  for (int i = 0; i < 200; ++i) {
    n = count_children_now();
    if (n == 0) break;
    ::usleep(10'000);
  }
  return n;
}

// The test helper with `fault` on.
inline RunnerConfig faulty(std::string fault) {
  return velmorrith::doc_extract::fixture::with_fault(test_helper(), std::move(fault));
}

}  // namespace helper_test
