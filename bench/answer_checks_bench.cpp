// Cost of the instant answer's passage checks, each beside a baseline measured in the same run
// (the first call of each, which compiles its patterns, is made before timing):
// - passage_segments on 0.5-2 KB passages against sentence::split_sentences of the same texts
//   (goal <= 3x);
// - question_class::classify against one is_match of each of its 17 compiled patterns on the
//   lower-cased question (goal <= 1.5x);
// - subject_check::check_subject over a chosen passage and four others of 1-2 KB, p50/p99
//   (goal p99 under 1 ms);
// - one 2 KB question against ten 64 KB passages through check_subject (goal 50 ms).

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "percentiles.hpp"
#include "run_benchmarks.hpp"
#include "velmorrith/core-algo/extract/sentence.hpp"
#include "velmorrith/core-algo/policy/answer/instant_answer_words.hpp"
#include "velmorrith/core-algo/policy/turn/question_class.hpp"
#include "velmorrith/core-algo/policy/answer/subject_check.hpp"
#include "velmorrith/support/regex.hpp"
#include "velmorrith/support/unicode.hpp"

namespace {

namespace ia = velmorrith::instant_answer;
namespace qc = velmorrith::question_class;
namespace sc = velmorrith::subject_check;
using velmorrith::bench::Percentiles;
using velmorrith::bench::percentiles;

// The sections mix prose, bullets, a table, a numbered list and letters outside ASCII, so that no
// single kind of line decides the timing. Each ends with a line break, which keeps a table or list
// from running into whatever is joined after it.
constexpr std::string_view kSections[] = {
    "## Brindle Tower\nThe Brindle Tower is 212 m tall and opened in 2019. Its lobby holds the visitor desk, "
    "and the Korvath Group runs the observation deck on floor 61.\n",
    "- Orla Venn leads design reviews every Tuesday.\n- Release notes go out after each sprint.\n"
    "- The build server restarts nightly at 02:00.\n",
    "| Plan | Price | Seats |\n|---|---:|---|\n| Basic | 5 | 1 |\n| Pro | 12 | 5 |\n| Team | 40 | 20 |\n",
    "Revenue in 2024 rose to 1,250,000 after the Harbor data platform launched. Since then the team moved "
    "its deployment pipeline to Kubernetes and cut the release time from 40 to 12 minutes.\n",
    "1. Open the dashboard.\n2. Pick the region.\n3) Confirm the deployment of the Harbor service.\n",
    "The \u0130stanbul office covers sales for the region; \u00e9t\u00e9 hours run from June to August. "
    "Questions about the Venn contract go to Orla\u2019s team.\n",
};

// Builds a repeatable text: it starts at the section given by the seed and goes round the list
// until the size is reached. Seed 8 starts at section 8 % 6 = 2. Whole sections are added, so the
// result can exceed min_bytes by almost one section. The number in the heading keeps texts with
// the same sections distinct.
std::string passage(std::size_t seed, std::size_t min_bytes) {
  std::string out = "# Notes " + std::to_string(seed) + "\n";
  for (std::size_t i = seed; out.size() < min_bytes; ++i) out += kSections[i % std::size(kSections)];
  return out;
}

const std::string_view kQuestions[] = {
    "How tall is the Brindle building?",
    "What did Korvath Group charge for the Pro plan in 2024?",
    "Who runs the observation deck on floor 61?",
    "When does the build server restart and who leads design reviews?",
    "How long does a Harbor deployment take since the move to Kubernetes?",
    "Does the Venn contract allow subletting?",
    "What is the MAX_RETRIES default?",
    "Why is the build failing?",
};

// Times one call in microseconds. The steady clock is used because a change of the system time
// must not bend a sample. Reading the clock is part of each sample, for the baselines as well.
template <class F>
double micros_of(F&& f) {
  const auto t0 = std::chrono::steady_clock::now();
  f();
  return std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count();
}

// The benchmarks leave their results here and main reads them after the run. A benchmark that was
// filtered out leaves zeros, which main takes as not measured.
Percentiles g_segments, g_split, g_classify, g_patterns, g_subject;
double g_long_ms = 0;

std::vector<ia::AnswerPassage> segment_passages() {
  std::vector<ia::AnswerPassage> out;
  for (std::size_t i = 0; i < 24; ++i) {
    // Sizes go round 500, 1000, 1500 and 2000 bytes while the starting section goes round six, so
    // 24 passages hold each of the twelve pairings twice.
    out.push_back({"p" + std::to_string(i), "s/doc.md", passage(i, 500 + (i % 4) * 500), {}, {}});
  }
  return out;
}

void BM_PassageSegments(benchmark::State& state) {
  const auto passages = segment_passages();
  benchmark::DoNotOptimize(ia::passage_segments(passages[0]));
  std::vector<double> us;
  std::size_t i = 0;
  for (auto _ : state) {
    const ia::AnswerPassage& p = passages[i++ % passages.size()];
    // The passage is picked before the clock starts. The result is a temporary that dies inside
    // the timed call, so freeing it counts too.
    us.push_back(micros_of([&] { benchmark::DoNotOptimize(ia::passage_segments(p)); }));
  }
  g_segments = percentiles(us);
  state.counters["p50_us"] = g_segments.p50;
}
// A fixed count gives the percentiles a known base: with 20,000 samples about 200 lie above the
// p99.
BENCHMARK(BM_PassageSegments)->Iterations(20'000);

void BM_BaselineSplitSentences(benchmark::State& state) {
  // The same passages in the same order as in BM_PassageSegments, without which the ratio of the
  // two medians would say nothing.
  const auto passages = segment_passages();
  benchmark::DoNotOptimize(velmorrith::sentence::split_sentences("p", passages[0].text));
  std::vector<double> us;
  std::size_t i = 0;
  for (auto _ : state) {
    const ia::AnswerPassage& p = passages[i++ % passages.size()];
    us.push_back(micros_of([&] { benchmark::DoNotOptimize(velmorrith::sentence::split_sentences(p.id, p.text)); }));
  }
  g_split = percentiles(us);
  state.counters["p50_us"] = g_split.p50;
}
BENCHMARK(BM_BaselineSplitSentences)->Iterations(20'000);

void BM_Classify(benchmark::State& state) {
  benchmark::DoNotOptimize(qc::classify(kQuestions[0]));
  std::vector<double> us;
  std::size_t i = 0;
  for (auto _ : state) {
    const std::string_view q = kQuestions[i++ % std::size(kQuestions)];
    us.push_back(micros_of([&] { benchmark::DoNotOptimize(qc::classify(q)); }));
  }
  g_classify = percentiles(us);
  state.counters["p50_us"] = g_classify.p50;
}
// 50,000 rounds over eight questions give each one 6,250 samples.
BENCHMARK(BM_Classify)->Iterations(50'000);

// One match test of every pattern of the table, on the question lower-cased once.
void BM_BaselineEveryPatternOnce(benchmark::State& state) {
  // The table is fetched before timing, so the cost of building it is not charged to the first
  // sample.
  const qc::QuestionClassPatterns& table = qc::patterns();
  std::vector<double> us;
  std::size_t i = 0;
  for (auto _ : state) {
    const std::string_view q = kQuestions[i++ % std::size(kQuestions)];
    // Lower-casing is inside the timed part, so the baseline pays for it once per question.
    us.push_back(micros_of([&] {
      const std::string lowered = velmorrith::unicode::to_lower(q);
      for (std::size_t n = 1; n <= qc::QuestionClassPatterns::kCount; ++n) {
        // The table is indexed from 1. Patterns 9 and 10 are matched against the question as
        // written, the others against the lower-cased copy; the indexes must follow if the table
        // is renumbered.
        benchmark::DoNotOptimize(table[n].is_match(n == 9 || n == 10 ? q : std::string_view(lowered)));
      }
    }));
  }
  g_patterns = percentiles(us);
  state.counters["p50_us"] = g_patterns.p50;
}
BENCHMARK(BM_BaselineEveryPatternOnce)->Iterations(50'000);

// The texts are owned here because check hands out views of them; the cases therefore have to
// outlive each call.
struct Case {
  std::string question, answer, passage;
  std::vector<std::string> others;
};

std::vector<Case> subject_cases(std::size_t passages, std::size_t bytes, std::size_t question_bytes) {
  std::vector<Case> cases;
  for (std::size_t q = 0; q < std::size(kQuestions); ++q) {
    Case c;
    c.question = kQuestions[q];
    // Appends the following questions until the size is reached. With question_bytes 0 the loop
    // does not run and the question stays as it is.
    for (std::size_t k = q + 1; c.question.size() < question_bytes; ++k) {
      c.question += " ";
      c.question += kQuestions[k % std::size(kQuestions)];
    }
    c.passage = passage(q, bytes);
    // The count includes the chosen passage, so 5 gives four others. They take the seeds after q
    // and so start at other sections than the chosen one.
    for (std::size_t o = 1; o < passages; ++o) c.others.push_back(passage(q + o, bytes));
    c.answer = "- Release notes go out after each sprint.";
    cases.push_back(std::move(c));
  }
  return cases;
}

std::optional<sc::SubjectMismatch> check(const Case& c) {
  // The vector of views is built on each call and is part of the measured time; it copies no text.
  const std::vector<std::string_view> others(c.others.begin(), c.others.end());
  return sc::check_subject(c.question, c.answer, c.passage, others);
}

void BM_CheckSubject(benchmark::State& state) {
  const std::vector<Case> cases = subject_cases(5, 1500, 0);
  benchmark::DoNotOptimize(check(cases[0]));
  std::vector<double> us;
  std::size_t i = 0;
  for (auto _ : state) {
    const Case& c = cases[i++ % cases.size()];
    us.push_back(micros_of([&] { benchmark::DoNotOptimize(check(c)); }));
  }
  g_subject = percentiles(us);
  state.counters["p50_us"] = g_subject.p50;
  state.counters["p99_us"] = g_subject.p99;
}
BENCHMARK(BM_CheckSubject)->Iterations(20'000);

void BM_LongQuestionTenLongPassages(benchmark::State& state) {
  const std::vector<Case> cases = subject_cases(10, 64 * 1024, 2048);
  double slowest = 0;
  std::size_t i = 0;
  for (auto _ : state) {
    const Case& c = cases[i++ % cases.size()];
    // Keeps the slowest single call, converted from microseconds to milliseconds. With so few
    // rounds a percentile would say little.
    slowest = std::max(slowest, micros_of([&] { benchmark::DoNotOptimize(check(c)); }) / 1000.0);
  }
  g_long_ms = slowest;
  state.counters["max_ms"] = slowest;
}
// Sixteen rounds take each of the eight cases twice.
BENCHMARK(BM_LongQuestionTenLongPassages)->Iterations(16);

}  // namespace

int main(int argc, char** argv) {
  // When the run reports failure the program ends with 1 and prints no summary.
  if (!velmorrith::bench::run_benchmarks(argc, argv)) return 1;
  auto ratio = [](double a, double b) { return b > 0 ? a / b : 0.0; };
  // A ratio needs both sides, so the line appears only when the benchmark and its baseline were
  // both run; a filter that picks one of them leaves it out.
  if (g_segments.p50 > 0 && g_split.p50 > 0) {
    std::printf("passage_segments: p50 %.2f us, p99 %.2f us; split_sentences: p50 %.2f us, p99 %.2f us; "
                "ratio p50 %.2fx (goal <= 3x)\n",
                g_segments.p50, g_segments.p99, g_split.p50, g_split.p99, ratio(g_segments.p50, g_split.p50));
  }
  if (g_classify.p50 > 0 && g_patterns.p50 > 0) {
    std::printf("classify: p50 %.2f us, p99 %.2f us; 17 patterns once: p50 %.2f us, p99 %.2f us; "
                "ratio p50 %.2fx (goal <= 1.5x)\n",
                g_classify.p50, g_classify.p99, g_patterns.p50, g_patterns.p99, ratio(g_classify.p50, g_patterns.p50));
  }
  if (g_subject.p50 > 0) {
    std::printf("check_subject, five 1-2 KB passages: p50 %.2f us, p99 %.2f us (goal p99 < 1000 us)\n", g_subject.p50,
                g_subject.p99);
  }
  if (g_long_ms > 0) std::printf("2 KB question, ten 64 KB passages: slowest %.2f ms (goal 50 ms)\n", g_long_ms);
  // The goals are only printed beside the figures. Missing one does not change the exit code, so a
  // script that wants to enforce them has to read the output.
  return 0;
}
