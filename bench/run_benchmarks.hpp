#pragma once
// The google-benchmark programs' start, and the reporter of the programs that print each case's
// time beside its baseline's.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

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

// Prints as the console does and keeps each run's real time per iteration, by name.
class Collector : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& run : runs) times[run.benchmark_name()] = run.GetAdjustedRealTime();
    ConsoleReporter::ReportRuns(runs);
  }
  std::map<std::string, double> times;
};

// One line of a case's time, its baseline's and their ratio beside its goal; nothing when either
// did not run.
inline void print_ratio(const Collector& c, const std::string& ours, const std::string& base, double goal) {
  auto a = c.times.find(ours);
  auto b = c.times.find(base);
  if (a == c.times.end() || b == c.times.end()) return;
  std::printf("%-44s %10.1f ns   baseline %10.1f ns   ratio %.2f (goal <= %.1f)\n", ours.c_str(), a->second,
              b->second, a->second / b->second, goal);
}

// Runs the cases the command line picks through `collector`, then a blank line before the
// program's ratios.
inline void run_collecting(int& argc, char** argv, Collector& collector) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks(&collector);
  std::printf("\n");
}

}  // namespace velmorrith::bench
