#pragma once
// One of the test helper's faults, in a config of the caller's: every request made in the
// returned config carries it, and no other call sees it. Only the test build of the helper
// (velmorrith-extract-test) knows the faults; the shipped helper refuses a request that
// carries one.

#include <string>
#include <utility>

#include "velmorrith/doc-extract/extract.hpp"

namespace velmorrith::doc_extract::fixture {

[[nodiscard]] inline RunnerConfig with_fault(RunnerConfig config, std::string fault) {
  config.test_fault = std::move(fault);
  return config;
}

}  // namespace velmorrith::doc_extract::fixture
