// Cost of one utterance's decisions against a full question history: the clarification check,
// the trigger decision and the turn log entry, with 256 asked questions (realistic texts,
// random unit embeddings) and 128 logged turns. Printed beside a baseline measured in the same
// run: a flat float scan (dot products) over the same 256 embeddings, the least any similarity
// search over the history must do. Goal: at most 50x the scan, p99 under 1 ms. Both wall time
// and the thread's CPU time are reported: on a shared machine the wall-time tail is mostly
// time spent descheduled.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <random>
#include <ctime>
#include <string>
#include <vector>

#include "percentiles.hpp"
#include "run_benchmarks.hpp"
#include "velmorrith/core-algo/policy/turn/history.hpp"

namespace {

using velmorrith::turn_policy::AudioSource;
using velmorrith::turn_policy::Instant;
using velmorrith::turn_policy::MicQuestions;
using velmorrith::turn_policy::QuestionHistory;

// Length of every embedding here, in the history and in the queries alike; the scan loop indexes
// both sides up to it. One vector takes 384 x 4 = 1,536 bytes, so a scan over 256 of them reads
// 384 KiB.
constexpr std::size_t kWidth = 384;

constexpr const char* kOpeners[] = {"How does the", "Why did you pick the", "What happens when the",
                                    "Can you walk me through the", "How would you scale the",
                                    "What are the downsides of the", "How do you test the",
                                    "Going back to the", "What was the last incident with the"};
constexpr const char* kTopics[] = {"ingestion pipeline", "billing service", "cache layer", "Kafka cluster",
                                   "search index", "auth flow", "Postgres replica", "deploy process",
                                   "rate limiter", "retry policy", "feature flags", "mobile client"};
constexpr const char* kTails[] = {"?", " under load?", " in production?", " this week?", " for 3 regions?",
                                  " when a node fails?", " compared to Redis?", ", and why?"};

// Draws one opener, one topic and one tail. The lists allow 9 x 12 x 8 = 864 texts, so a history
// of 256 questions can hold the same text more than once.
std::string question(std::mt19937_64& rng) {
  // The distribution includes both of its bounds, hence the size minus one.
  auto pick = [&](const auto& list) { return list[std::uniform_int_distribution<std::size_t>(0, std::size(list) - 1)(rng)]; };
  return std::string(pick(kOpeners)) + " " + pick(kTopics) + pick(kTails);
}

// Normal draws scaled to length 1 give a direction that favours no axis, and the dot product of
// two such vectors is their cosine. Squares are summed first and the root is taken once: for (3,
// 4) the sum is 25, the norm 5 and the result (0.6, 0.8).
std::vector<float> unit_vector(std::mt19937_64& rng) {
  std::normal_distribution<float> normal;
  std::vector<float> v(kWidth);
  float norm = 0.0f;
  for (float& x : v) {
    x = normal(rng);
    norm += x * x;
  }
  norm = std::sqrt(norm);
  for (float& x : v) x /= norm;
  return v;
}

using velmorrith::bench::Percentiles;
using velmorrith::bench::percentiles;

Percentiles g_policy, g_policy_cpu;
Percentiles g_scan, g_scan_cpu;

// Counts only the calling thread's processor time, which stands still while the thread is
// descheduled.
double thread_cpu_micros() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) * 1e6 + static_cast<double>(ts.tv_nsec) / 1e3;
}

// Simulated time counted from the clock's epoch, so hours of history pass without any waiting.
Instant at(long secs) { return Instant{} + std::chrono::seconds(secs); }

// Fills both logs up to their limits. Questions lie one second apart and every third one, starting
// at i = 0, comes from the microphone; turns alternate a fixed statement (even i) with a drawn
// question (odd i). The contents depend only on the generator's state, so benchmarks that start
// from equal seeds get the same embeddings.
void fill(QuestionHistory& h, std::mt19937_64& rng, std::vector<std::vector<float>>& embeddings) {
  for (std::size_t i = 0; i < QuestionHistory::kMaxQuestions; ++i) {
    auto e = unit_vector(rng);
    // The caller's copy has to be taken before `e` is moved into the history below.
    embeddings.push_back(e);
    h.record_question(i % 3 ? AudioSource::Loopback : AudioSource::Mic, std::move(e), question(rng),
                      "q" + std::to_string(i), at(static_cast<long>(i)));
  }
  for (std::size_t i = 0; i < QuestionHistory::kMaxTurns; ++i) {
    h.record_turn(i % 2 ? question(rng) : "We moved the cache in front of the replica last week.",
                  "t" + std::to_string(i), i % 2 ? AudioSource::Loopback : AudioSource::Mic);
  }
}

void BM_DecisionsAgainstFullHistory(benchmark::State& state) {
  std::mt19937_64 rng(42);
  QuestionHistory h;
  std::vector<std::vector<float>> unused;
  fill(h, rng, unused);
  // Well past the last filled question at 255 s; the first iteration asks at 10,005 s.
  long secs = 10'000;
  long ids = 0;
  const velmorrith::turn_policy::NewId new_id = [&] { return "n" + std::to_string(++ids); };
  // A constant score stands in for a pair model, so the samples hold the policy's work and no
  // inference.
  const velmorrith::turn_policy::PairScore pair = [](std::string_view, std::string_view) -> std::optional<double> {
    return 0.1;
  };
  std::vector<double> micros, cpu;
  micros.reserve(1 << 16);
  cpu.reserve(1 << 16);
  for (auto _ : state) {
    // Drawing the text and the vector is kept out of both measurements: pausing hides it from the
    // library's timer, and the samples below start only at `c0` and `t0`.
    state.PauseTiming();
    const std::string text = question(rng);
    auto e = unit_vector(rng);
    secs += 5;
    state.ResumeTiming();
    // The processor clock is read outside the wall clock's two readings, so a CPU sample also
    // includes the cost of those readings.
    const double c0 = thread_cpu_micros();
    const auto t0 = std::chrono::steady_clock::now();
    auto d = h.check_clarification(AudioSource::Loopback, false, MicQuestions::All, text, at(secs), new_id);
    // Reached only when the clarification check returned no decision, so samples can come from a
    // short and a long path. `e` may be given away because each iteration draws a new one.
    if (!d) d = h.evaluate(AudioSource::Loopback, false, MicQuestions::All, text, std::move(e), std::nullopt, at(secs), pair, new_id);
    // The log was filled to its limit beforehand, so even the first sample pays for adding to a
    // full log.
    h.record_turn(text, "turn", AudioSource::Loopback);
    const auto t1 = std::chrono::steady_clock::now();
    cpu.push_back(thread_cpu_micros() - c0);
    benchmark::DoNotOptimize(d);
    micros.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
  }
  g_policy = percentiles(micros);
  g_policy_cpu = percentiles(cpu);
  state.counters["p50_us"] = g_policy.p50;
  state.counters["p99_us"] = g_policy.p99;
}
BENCHMARK(BM_DecisionsAgainstFullHistory)->Iterations(5'000);

// Uses the same seed as the decisions benchmark, so `fill` yields the same embeddings. The history
// itself is filled only because `fill` writes to both; the scan reads the copies.
void BM_BaselineFlatScan(benchmark::State& state) {
  std::mt19937_64 rng(42);
  std::vector<std::vector<float>> embeddings;
  QuestionHistory h;
  fill(h, rng, embeddings);
  std::vector<double> micros, cpu;
  micros.reserve(1 << 16);
  cpu.reserve(1 << 16);
  for (auto _ : state) {
    state.PauseTiming();
    const auto q = unit_vector(rng);
    state.ResumeTiming();
    const double c0 = thread_cpu_micros();
    const auto t0 = std::chrono::steady_clock::now();
    // Below the lowest possible cosine of -1, so the first embedding always replaces it.
    float best = -2.0f;
    for (const auto& e : embeddings) {
      float dot = 0.0f;
      for (std::size_t i = 0; i < kWidth; ++i) dot += q[i] * e[i];
      best = std::max(best, dot);
    }
    // Keeps the result observable, without which the compiler could drop the whole scan. It stands
    // before `t1` so that the work is finished inside the timed stretch.
    benchmark::DoNotOptimize(best);
    const auto t1 = std::chrono::steady_clock::now();
    cpu.push_back(thread_cpu_micros() - c0);
    micros.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
  }
  g_scan = percentiles(micros);
  g_scan_cpu = percentiles(cpu);
  state.counters["p50_us"] = g_scan.p50;
  state.counters["p99_us"] = g_scan.p99;
}
BENCHMARK(BM_BaselineFlatScan)->Iterations(5'000);

}  // namespace

int main(int argc, char** argv) {
  if (!velmorrith::bench::run_benchmarks(argc, argv)) return 1;
  // The ratios divide by the scan's figures, so the summary is printed only when both benchmarks
  // left a p50 above zero.
  if (g_policy.p50 > 0 && g_scan.p50 > 0) {
    std::printf("decisions against a full history: p50 %.1f us, p99 %.1f us\n", g_policy.p50, g_policy.p99);
    std::printf("flat scan of 256 embeddings: p50 %.1f us, p99 %.1f us\n", g_scan.p50, g_scan.p99);
    // The 1 ms limit is compared in microseconds and changes only the printed word: a run over the
    // goal still exits with 0.
    std::printf("ratio to the scan: p50 %.1fx, p99 %.1fx (goal <= 50x); p99 %s 1 ms\n", g_policy.p50 / g_scan.p50,
                g_policy.p99 / g_scan.p99, g_policy.p99 < 1000.0 ? "under" : "OVER");
    std::printf("thread CPU time: decisions p50 %.1f us, p99 %.1f us; scan p50 %.1f us, p99 %.1f us; "
                "ratio p50 %.1fx, p99 %.1fx; p99 %s 1 ms\n",
                g_policy_cpu.p50, g_policy_cpu.p99, g_scan_cpu.p50, g_scan_cpu.p99, g_policy_cpu.p50 / g_scan_cpu.p50,
                g_policy_cpu.p99 / g_scan_cpu.p99, g_policy_cpu.p99 < 1000.0 ? "under" : "OVER");
  }
  return 0;
}
