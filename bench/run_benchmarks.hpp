#pragma once
// The google-benchmark programs' start: their cases run before each prints its own summary.

#include <benchmark/benchmark.h>

namespace velmorrith::bench {

// Runs the cases the command line picks (every case by default); false, with the stray
// arguments named on stderr, when the command line holds one google-benchmark does not know.
inline bool run_benchmarks(int& argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return false;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return true;
}

}  // namespace velmorrith::bench
