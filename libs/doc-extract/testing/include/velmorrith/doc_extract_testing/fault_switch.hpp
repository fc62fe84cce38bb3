#pragma once
// Turns one of the test helper's faults on for as long as it lives: every request the runner
// sends meanwhile carries it. Only the test build of the helper (velmorrith-extract-test) knows
// the faults; the shipped helper refuses a request that carries one.

#include <string>
#include <utility>

#include "velmorrith/doc-extract/extract.hpp"

namespace velmorrith::doc_extract::fixture {

class FaultSwitch {
 public:
  explicit FaultSwitch(std::string fault) { set(std::move(fault)); }
  ~FaultSwitch() { set(""); }
  FaultSwitch(const FaultSwitch&) = delete;
  FaultSwitch& operator=(const FaultSwitch&) = delete;

 private:
  // Only the fault changes: a config a test set meanwhile stays as it is.
  static void set(std::string fault) {
    RunnerConfig config = runner_config();
    config.test_fault = std::move(fault);
    set_runner_config(std::move(config));
  }
};

}  // namespace velmorrith::doc_extract::fixture
