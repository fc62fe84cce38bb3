// Cost of the answer path's repairs per question, against six retrieved passages of 1-2 KB:
// heard match with a known-word set the size of a real embedder vocabulary (made by
// scripts/gen_bench_vocab.py), beside a brute-force match that compares every heard word with
// every reference word; and the respelling of a lower-case question, beside a baseline that
// only lower-cases and splits the passages. Prints p50/p99 per question and the ratios.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "percentiles.hpp"
#include "run_benchmarks.hpp"
#include "velmorrith/core-algo/policy/turn/heard_match.hpp"
#include "velmorrith/core-algo/policy/turn/normalize.hpp"
#include "velmorrith/support/unicode.hpp"

namespace {

namespace hm = velmorrith::heard_match;

// Times repairs of misheard and lower-case questions against six passages built from these
// sentences, each repair beside a baseline over the same passages. The passages, the views into
// them and the known words are namespace-scope constants built before main, so no sample includes
// loading them. Each benchmark sends its work through per_question, which times single questions
// and leaves its percentiles in a global. After the benchmarks have run, main reads those globals
// in pairs to print the ratios.
constexpr std::string_view kSentences[] = {
    "We deploy every service to the Kubernetes cluster with Terraform plans that the platform team reviews.",
    "The Docker setup for staging uses a compose file with one container per service and a shared network.",
    "Grafana dashboards show the latency of each region, and Grafana alerts page the on-call engineer.",
    "Postgres tuning notes: raise the shared buffers, keep autovacuum on, and watch the replication lag.",
    "Our Osprey cluster has three nodes in Oslo and two in Frankfurt, and Falcon runs on top of it.",
    "The Pro tier includes single sign-on, audit logs and a support plan with a four hour response time.",
    "Release notes for Falcon 2.3 list the new billing export, the retry queue and several fixes.",
    "When a node fails, the scheduler moves its pods to the other nodes within about thirty seconds.",
    "The OpenAI API is called from the summariser service with a timeout of ten seconds per request.",
    "Input validation happens at the gateway, so malformed requests never reach the billing service.",
};

// All are lower case, so the respelling has capitals to restore. Some names are misspelt (docka is
// two edits from docker, grafanna one from grafana), some are split in two (kuber netes, open ai),
// and some questions are spelt correctly.
constexpr std::string_view kQuestions[] = {
    "how do we deploy with kuber netes and terra form",
    "what is our docka setup for staging",
    "how does grafanna alert the on call engineer",
    "tell me about postgress tuning",
    "how many nodes does the osprey cluster have in oslo",
    "what does the pro tier include for support",
    "is open ai used by the summariser service",
    "what happens when a node fails during a release",
    "what does in put validation do at the gateway",
    "which fixes are in the falcon release notes",
};

std::vector<std::string> make_passages() {
  std::vector<std::string> out;
  for (std::size_t p = 0; p < 6; ++p) {
    std::string text;
    // Whole sentences are added until the target is reached, so a passage overshoots it by less
    // than one sentence. Targets run from 1024 to 1824 bytes in steps of 160, and passage p starts
    // at sentence 3p modulo 10: 0, 3, 6, 9, 2, 5.
    for (std::size_t i = 0; text.size() < 1024 + 160 * p; ++i) {
      text += kSentences[(p * 3 + i) % std::size(kSentences)];
      text += (i % 4 == 3) ? "\n" : " ";
    }
    out.push_back(std::move(text));
  }
  return out;
}

// A file that cannot be opened raises no error here: the text just stays empty, and the word count
// is checked in main.
hm::KnownWords load_vocabulary() {
  std::ifstream in(VELMORRITH_BENCH_VOCAB);
  std::stringstream text;
  text << in.rdbuf();
  return hm::parse_known_words(text.str());
}

const std::vector<std::string> g_passages = make_passages();
// These views point into the strings of g_passages, so it must be defined first and never change.
const std::vector<std::string_view> g_views(g_passages.begin(), g_passages.end());
const hm::KnownWords g_known = load_vocabulary();

// Every heard word against every reference word: the closest word within distance 2.
std::vector<hm::HeardMatch> brute_force(std::string_view heard) {
  // The passages are split into words again on every call, so that cost is part of each
  // brute-force sample. Repeated words are kept and compared again.
  std::vector<std::string> refs;
  for (std::string_view p : g_views) {
    for (std::string& w : hm::heard_words(p)) refs.push_back(std::move(w));
  }
  std::vector<hm::HeardMatch> out;
  std::vector<std::size_t> row;
  for (const std::string& h : hm::heard_words(heard)) {
    // Starting at 3 admits distances 1 and 2 only. The strict comparison below keeps the earliest
    // reference word on a tie.
    std::size_t best = 3;
    const std::string* pick = nullptr;
    for (const std::string& r : refs) {
      // An identical word (distance 0) is passed over without ending the search, so a heard word
      // that is in the passages can still be paired with a near one.
      const std::size_t d = hm::edit_distance(h, r, row);
      if (d > 0 && d < best) best = d, pick = &r;
    }
    if (pick) out.push_back({h, *pick});
  }
  return out;
}

using velmorrith::bench::Percentiles;
using velmorrith::bench::percentiles;

// Filled by per_question and read by main, where a p50 of 0 counts as not having run.
Percentiles g_match, g_brute, g_respell, g_split;

// Keeps a sample for each question, because percentiles cannot be worked out from a total time.
// Questions are taken in rotation, so 3000 iterations give each of the ten 300 samples.
template <class Work>
void per_question(benchmark::State& state, Percentiles& out, Work work) {
  std::vector<double> micros;
  std::size_t next = 0;
  for (auto _ : state) {
    const std::string_view q = kQuestions[next];
    next = (next + 1) % std::size(kQuestions);
    const auto t0 = std::chrono::steady_clock::now();
    work(q);
    // The clock is read before push_back runs, so growth of the vector stays out of the sample.
    micros.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
  }
  out = percentiles(micros);
  state.counters["p50_us"] = out.p50;
  state.counters["p99_us"] = out.p99;
}

// Times matching and applying the matches together, while the brute-force side only finds matches;
// the ratio therefore counts the extra step against match_heard.
void BM_MatchHeard(benchmark::State& state) {
  per_question(state, g_match, [](std::string_view q) {
    const auto matches = hm::match_heard(q, g_views, g_known);
    benchmark::DoNotOptimize(hm::apply_heard_matches(q, matches));
  });
}
// The fixed count gives every benchmark the same number of samples, with about 30 of them above
// p99.
BENCHMARK(BM_MatchHeard)->Iterations(3000);

void BM_BruteForceMatch(benchmark::State& state) {
  per_question(state, g_brute, [](std::string_view q) { benchmark::DoNotOptimize(brute_force(q)); });
}
BENCHMARK(BM_BruteForceMatch)->Iterations(3000);

void BM_NormalizeQuestion(benchmark::State& state) {
  per_question(state, g_respell,
               [](std::string_view q) { benchmark::DoNotOptimize(velmorrith::normalize::normalize_question(q, g_views)); });
}
BENCHMARK(BM_NormalizeQuestion)->Iterations(3000);

// The question is ignored, so each sample does the same work over all six passages.
void BM_BaselineLowerAndSplitPassages(benchmark::State& state) {
  per_question(state, g_split, [](std::string_view) {
    for (std::string_view p : g_views) {
      const std::string lowered = velmorrith::unicode::to_lower(p);
      benchmark::DoNotOptimize(velmorrith::unicode::split_white_space(lowered));
    }
  });
}
BENCHMARK(BM_BaselineLowerAndSplitPassages)->Iterations(3000);

}  // namespace

int main(int argc, char** argv) {
  // Stops before any timing, since a short vocabulary would make the match figures
  // unrepresentative.
  if (g_known.size() < 19000) {
    std::fprintf(stderr, "the bench vocabulary %s holds %zu words; expected about 20,000\n", VELMORRITH_BENCH_VOCAB,
                 g_known.size());
    return 1;
  }
  if (!velmorrith::bench::run_benchmarks(argc, argv)) return 1;
  // A ratio needs both halves, so the report is skipped when either benchmark did not run; this
  // also keeps the p50 divisor above zero.
  if (g_match.p50 > 0 && g_brute.p50 > 0) {
    std::printf("known words: %zu; passages: %zu of %zu-%zu bytes\n", g_known.size(), g_passages.size(),
                g_passages.front().size(), g_passages.back().size());
    std::printf("match_heard: p50 %.1f us, p99 %.1f us (goal p99 < 1000 us)\n", g_match.p50, g_match.p99);
    std::printf("brute force: p50 %.1f us, p99 %.1f us\n", g_brute.p50, g_brute.p99);
    // Below 1 means faster than brute force: 50 us against 200 us prints 0.25x. The goals are only
    // printed, and missing one does not change the exit status.
    std::printf("ratio to brute force: p50 %.2fx, p99 %.2fx (goal <= 0.5x)\n", g_match.p50 / g_brute.p50,
                g_match.p99 / g_brute.p99);
  }
  if (g_respell.p50 > 0 && g_split.p50 > 0) {
    std::printf("normalize_question: p50 %.1f us, p99 %.1f us (goal p99 < 1000 us)\n", g_respell.p50, g_respell.p99);
    std::printf("baseline (lower-case + split passages): p50 %.1f us, p99 %.1f us; ratio p50 %.2fx, p99 %.2fx\n",
                g_split.p50, g_split.p99, g_respell.p50 / g_split.p50, g_respell.p99 / g_split.p99);
  }
  return 0;
}
