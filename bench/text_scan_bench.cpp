// Cost of two whole-text passes over generated worst cases: the secret masking of a text made
// of many short private-key blocks, and the code search terms of a Java file of many string
// literals. Each is timed at a size and at four times that size beside a baseline run on the
// same texts in the same run (a copy of the text and a count of its lines: the least any pass
// over it does). A linear pass keeps its ratio to the baseline as the text grows (growth near
// 1x); a pass that re-reads everything so far for each piece grows with the size (4x and up).

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "percentiles.hpp"
#include "run_benchmarks.hpp"
#include "velmorrith/core-algo/extract/code_terms.hpp"
#include "velmorrith/core-algo/extract/secret_mask.hpp"

namespace {

using velmorrith::bench::percentiles;

std::string key_blocks(int n) {
  const std::string begin = std::string("-----BEGIN RSA ") + "PRIVATE" + " KEY-----";
  const std::string end = std::string("-----END RSA ") + "PRIVATE" + " KEY-----";
  const std::string key(40, 'Q');
  std::string text;
  for (int i = 0; i < n; ++i) text += begin + "\n" + key + "\n" + end + "\nnote " + std::to_string(i) + "\n";
  return text;
}

std::string java_literals(int n) {
  std::string text = "class Messages {\n";
  for (int i = 0; i < n; ++i) text += "  String m" + std::to_string(i) + " = \"the quick brown fox\";\n";
  return text + "}\n";
}

// The baseline: what any pass over the text pays at least.
std::size_t copy_and_count_lines(const std::string& text) {
  std::string copy = text;
  return static_cast<std::size_t>(std::count(copy.begin(), copy.end(), '\n'));
}

struct Row {
  const char* what;
  std::size_t bytes = 0;
  double ours_ms = 0;
  double base_ms = 0;
};
std::vector<Row> g_rows;

void run_pair(benchmark::State& state, const char* what, const std::string& text, auto&& pass) {
  Row row{what, text.size()};
  // Alternate the two so a change in the machine's load reaches both alike.
  std::vector<double> ours, base;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    pass(text);
    ours.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
    t0 = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(copy_and_count_lines(text));
    base.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
  }
  row.ours_ms = percentiles(ours).p50;
  row.base_ms = percentiles(base).p50;
  state.counters["p50_ms"] = row.ours_ms;
  state.counters["baseline_p50_ms"] = row.base_ms;
  g_rows.push_back(row);
}

void BM_MaskKeyBlocks(benchmark::State& state) {
  const std::string text = key_blocks(static_cast<int>(state.range(0)));
  run_pair(state, "mask_secrets, key blocks", text,
           [](const std::string& t) { benchmark::DoNotOptimize(velmorrith::secret_mask::mask_secrets(t)); });
}
BENCHMARK(BM_MaskKeyBlocks)->Arg(25'000)->Arg(100'000)->Iterations(10)->Unit(benchmark::kMillisecond);

void BM_CodeTermsLiterals(benchmark::State& state) {
  const std::string text = java_literals(static_cast<int>(state.range(0)));
  run_pair(state, "code_index_terms, literals", text, [](const std::string& t) {
    benchmark::DoNotOptimize(velmorrith::code_terms::code_index_terms("src/Messages.java", t));
  });
}
BENCHMARK(BM_CodeTermsLiterals)->Arg(10'000)->Arg(40'000)->Iterations(10)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  if (!velmorrith::bench::run_benchmarks(argc, argv)) return 1;
  for (std::size_t i = 0; i + 1 < g_rows.size(); i += 2) {
    const Row& small = g_rows[i];
    const Row& large = g_rows[i + 1];
    if (small.base_ms <= 0 || large.base_ms <= 0) continue;
    const double r_small = small.ours_ms / small.base_ms;
    const double r_large = large.ours_ms / large.base_ms;
    std::printf("%s: %zu bytes %.2f ms (%.1fx baseline), %zu bytes %.2f ms (%.1fx baseline); growth %.2fx "
                "(goal <= 1.5x: linear)\n",
                small.what, small.bytes, small.ours_ms, r_small, large.bytes, large.ours_ms, r_large,
                r_large / r_small);
  }
  return 0;
}
