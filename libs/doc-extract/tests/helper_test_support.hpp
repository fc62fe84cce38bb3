#pragma once
// What the tests that go through the real velmorrith-extract helper share: the helper's path
// for the whole test program, a count of this program's child processes, and a switch for the
// helper's test-only faults.

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "runner.hpp"
#include "velmorrith/doc-extract/extract.hpp"

namespace helper_test {

using namespace velmorrith::doc_extract;

class HelperEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    RunnerConfig config;
    config.helper_path = VELMORRITH_EXTRACT_HELPER;
    set_runner_config(config);
  }
};
inline const auto* const kEnv = ::testing::AddGlobalTestEnvironment(new HelperEnvironment);

// Processes whose parent is this test program (zombies included).
inline int count_children() {
  int n = 0;
  const std::string me = std::to_string(::getpid());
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
    if (ppid == me) ++n;
  }
  return n;
}

class FaultSwitch {
 public:
  explicit FaultSwitch(std::string fault) { set_test_fault(std::move(fault)); }
  ~FaultSwitch() { set_test_fault(""); }
};

}  // namespace helper_test
