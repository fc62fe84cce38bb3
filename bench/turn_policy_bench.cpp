// Per-utterance cost of the turn policy on the transcript pump: fragment joining, question
// splitting and question detection of every dispatched question, on realistic finals from both
// sources. Prints p50/p99 per utterance, the ratio against a baseline measured in the same run
// (lower-casing and white-space splitting of the same text, the least any word test must do),
// and the headroom against the pump's 50 ms tick.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "percentiles.hpp"
#include "run_benchmarks.hpp"
#include "velmorrith/core-algo/policy/turn/detection.hpp"
#include "velmorrith/core-algo/policy/turn/fragment_join.hpp"
#include "velmorrith/core-algo/policy/turn/split_questions.hpp"
#include "velmorrith/support/unicode.hpp"

namespace {

using velmorrith::turn_policy::AudioSource;
using velmorrith::turn_policy::FragmentJoiner;
using velmorrith::turn_policy::Instant;

// `text` is a view that owns nothing; the table below points it at string literals, which live as
// long as the program.
struct Final {
  AudioSource source;
  std::string_view text;
};

// Finals as a recogniser delivers them in an interview: fragments, comparisons awaiting their
// options, several questions in one breath, narration, logistics and a little Japanese.
constexpr Final kFinals[] = {
    {AudioSource::Loopback, "Hi, can you hear me okay?"},
    {AudioSource::Mic, "Yes, I can hear you fine."},
    {AudioSource::Loopback, "Great. So, to start, could you walk me through your background?"},
    {AudioSource::Mic, "Sure. I built the ingestion service at my last company and"},
    {AudioSource::Mic, "we moved it from cron jobs to a streaming pipeline on Kafka."},
    {AudioSource::Loopback, "Okay. What's the difference between Kafka?"},
    {AudioSource::Loopback, "and RabbitMQ."},
    {AudioSource::Mic, "The main difference is the log model, so consumers can replay from any offset."},
    {AudioSource::Loopback, "So what is the retention policy? And how does it scale with partitions?"},
    {AudioSource::Mic, "We kept seven days and scaled by adding partitions per tenant."},
    {AudioSource::Loopback, "If a broker fails, what happens to in-flight messages"},
    {AudioSource::Loopback, "I was looking at the"},
    {AudioSource::Loopback, "dashboard you shared earlier, is that the production cluster, right"},
    {AudioSource::Mic, "Right, that's production."},
    {AudioSource::Loopback, "Should we pick Postgres vs?"},
    {AudioSource::Loopback, "MySQL for the metadata store?"},
    {AudioSource::Mic, "Honestly I'd pick Postgres, mostly for the tooling."},
    {AudioSource::Loopback, "Let's say you have a sorted array of a million integers"},
    {AudioSource::Loopback, "find the two numbers that add up to a target."},
    {AudioSource::Mic, "So I would use two pointers, one from each end."},
    {AudioSource::Loopback, "Why two pointers? Because it's linear, right?"},
    {AudioSource::Mic, "Yeah, exactly."},
    {AudioSource::Loopback, "Tell me about a time you disagreed with your manager."},
    {AudioSource::Mic, "What I did was write a short design doc comparing both options."},
    {AudioSource::Loopback, "Makes sense."},
    {AudioSource::Loopback, "I'm curious how you handled backpressure in that pipeline."},
    {AudioSource::Mic, "We used bounded queues and dropped to a slower path when they filled up."},
    {AudioSource::Loopback, "Is your audio okay on your end? You cut out for a second."},
    {AudioSource::Loopback, "これは何ですか"},
    {AudioSource::Loopback, "ありがとうございます。"},
    {AudioSource::Loopback, "What would you change about the architecture if you had another six months, "
                            "given everything you learned about the traffic patterns and the failure modes?"},
    {AudioSource::Mic, "Probably the partitioning scheme, it was the thing that hurt most."},
    {AudioSource::Loopback, "Do you have any questions for us?"},
    {AudioSource::Mic, "How does the team decide what goes into a sprint?"},
};

// The tick in microseconds, the unit of the samples. A p99 of 25 us would be 100 x 25 / 50,000 =
// 0.05% of it.
constexpr double kPumpTickMicros = 50'000.0;

using velmorrith::bench::Percentiles;
using velmorrith::bench::percentiles;

// Each benchmark leaves its result here, because `main` can compare the two only after both have
// run.
Percentiles g_policy;
Percentiles g_baseline;

// Feeds the finals to `work` one at a time, in table order and starting over after the last, and
// stores the percentiles of the single calls in `out`. Policy and baseline both go through this
// loop, so they see the same texts in the same order and carry the same timing overhead.
template <class Work>
void run_per_utterance(benchmark::State& state, Percentiles& out, Work work) {
  std::vector<double> micros;
  // Room for 65,536 samples. A longer run makes the vector grow, but that happens in `push_back`,
  // after `t1` is taken, and so never lands in a sample.
  micros.reserve(1 << 16);
  std::size_t next = 0;
  long ms = 0;
  for (auto _ : state) {
    const Final& f = kFinals[next];
    next = (next + 1) % std::size(kFinals);
    ms += 1200;  // a final every 1.2 s keeps both windows in play
    const auto t0 = std::chrono::steady_clock::now();
    // The time handed over is simulated: the first final arrives at 1.2 s, and one pass over the
    // 34 finals spans 40.8 s, however fast the loop really runs.
    work(f, Instant{} + std::chrono::milliseconds(ms));
    const auto t1 = std::chrono::steady_clock::now();
    micros.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
  }
  out = percentiles(micros);
  state.counters["p50_us"] = out.p50;
  state.counters["p99_us"] = out.p99;
}

// The joiner lives across all iterations, also when the table starts over, so a fragment held back
// from one final can be completed by a later one. A sample is therefore the work a final sets off,
// not the cost of its own text: a held fragment makes a cheap sample and the final that releases
// it a dearer one.
void BM_TurnPolicyPerUtterance(benchmark::State& state) {
  FragmentJoiner joiner;
  run_per_utterance(state, g_policy, [&](const Final& f, Instant now) {
    // Text whose wait has run out by `now` is released before the new final goes in; in the other
    // order the joiner would still hold overdue text when the final reaches it. Released text is
    // classified whole, without splitting.
    for (auto& released : velmorrith::fragment_join::flush_due(joiner, now)) {
      benchmark::DoNotOptimize(velmorrith::detection::classify_question(released.text));
    }
    // May yield no utterance, in which case the sample holds only the flush and the join.
    // Otherwise each utterance is split and every part classified, so one that splits into two
    // questions pays for two classifications.
    for (const std::string& utterance : velmorrith::fragment_join::join_fragments(joiner, f.source, f.text, now)) {
      for (const std::string& question : velmorrith::split_questions::split_questions(utterance)) {
        benchmark::DoNotOptimize(velmorrith::detection::classify_question(question));
      }
    }
  });
}
// 200,000 iterations make about 5,882 passes over the table. Each final supplies roughly 1/34 =
// 2.9% of the samples, so a single final that is slow on every pass is enough to set the p99.
BENCHMARK(BM_TurnPolicyPerUtterance)->Iterations(200'000);

// Keeps no state and ignores the time, so each sample depends on its own text alone. The split
// result is passed to `DoNotOptimize` so that the work can't be removed as unused.
void BM_BaselineLowerAndSplit(benchmark::State& state) {
  run_per_utterance(state, g_baseline, [](const Final& f, Instant) {
    const std::string lowered = velmorrith::unicode::to_lower(f.text);
    benchmark::DoNotOptimize(velmorrith::unicode::split_white_space(lowered));
  });
}
// The same count as the policy benchmark, so both percentiles rest on the same mix of finals.
BENCHMARK(BM_BaselineLowerAndSplit)->Iterations(200'000);

}  // namespace

int main(int argc, char** argv) {
  if (!velmorrith::bench::run_benchmarks(argc, argv)) return 1;
  // A p50 of zero means that a benchmark left no usable result; the summary is then skipped, which
  // also keeps the ratios from dividing by zero.
  if (g_policy.p50 > 0 && g_baseline.p50 > 0) {
    std::printf("turn policy per utterance: p50 %.2f us, p99 %.2f us\n", g_policy.p50, g_policy.p99);
    std::printf("baseline (lower-case + split): p50 %.2f us, p99 %.2f us\n", g_baseline.p50, g_baseline.p99);
    // These are ratios of percentiles, not percentiles of per-final ratios: the two p99 values may
    // come from different finals.
    std::printf("ratio to baseline: p50 %.1fx, p99 %.1fx\n", g_policy.p50 / g_baseline.p50,
                g_policy.p99 / g_baseline.p99);
    std::printf("p99 is %.4f%% of the 50 ms pump tick\n", 100.0 * g_policy.p99 / kPumpTickMicros);
  }
  return 0;
}
