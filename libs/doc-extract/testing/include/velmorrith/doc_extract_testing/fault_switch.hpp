#pragma once
// Turns one of the test helper's faults on for as long as it lives: every request the runner
// sends meanwhile carries it; at its end the fault it found is back (none, or an outer switch's).
// Only the test build of the helper (velmorrith-extract-test) knows the faults; the shipped
// helper refuses a request that carries one.

#include <string>
#include <utility>

#include "velmorrith/doc-extract/extract.hpp"

namespace velmorrith::doc_extract::fixture {

class FaultSwitch {
 public:
  explicit FaultSwitch(std::string fault) : previous_(runner_config().test_fault) { set(std::move(fault)); }
  ~FaultSwitch() { set(std::move(previous_)); }
  FaultSwitch(const FaultSwitch&) = delete;
  FaultSwitch& operator=(const FaultSwitch&) = delete;

 private:
  // Only the fault changes: a config a test set meanwhile stays as it is.
  static void set(std::string fault) {
    RunnerConfig config = runner_config();
    config.test_fault = std::move(fault);
    set_runner_config(std::move(config));
  }

  std::string previous_;
};

}  // namespace velmorrith::doc_extract::fixture
