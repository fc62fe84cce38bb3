// Cost of the subject check's sub-steps and the fuzzy word match for one answer: a question
// against the chosen passage and four other retrieved passages of 1-2 KB. Prints p50/p99 per
// answer beside a baseline measured in the same run: a plain byte search of the same
// lower-cased question words in texts lower-cased beforehand (the least any word test does).
// Also times one 2 KB question against ten 64 KB passages through the sub-steps.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "percentiles.hpp"
#include "run_benchmarks.hpp"
#include "velmorrith/core-algo/policy/answer/instant_answer_words.hpp"
#include "velmorrith/core-algo/policy/answer/subject_check.hpp"
#include "velmorrith/core-algo/extract/words.hpp"
#include "velmorrith/support/unicode.hpp"

namespace {

namespace sc = velmorrith::subject_check;
namespace ia = velmorrith::instant_answer;

// The joined texts mix headings, bullets, a numbered list, plain prose and non-ASCII letters, so
// each passage takes the checks through different line shapes and through lower-casing beyond
// ASCII. Every entry ends in a newline; without it the next entry's heading or bullet would not
// begin a line.
constexpr std::string_view kSections[] = {
    "## Brindle Tower\nThe Brindle Tower is 212 m tall and opened in 2019. Its lobby holds the visitor desk, "
    "and the Korvath Group runs the observation deck on floor 61.\n",
    "- Orla Venn leads design reviews every Tuesday.\n- Release notes go out after each sprint.\n"
    "- The build server restarts nightly at 02:00.\n",
    "## Pricing Plans\nBasic costs 5 dollars a month; Pro costs 12 dollars. Annual billing saves 15 percent, "
    "and invoices are sent on the first working day.\n",
    "Revenue in 2024 rose to 1,250,000 after the Harbor data platform launched. Since then the team moved "
    "its deployment pipeline to Kubernetes and cut the release time from 40 to 12 minutes.\n",
    "1. Open the dashboard.\n2. Pick the region.\n3) Confirm the deployment of the Harbor service.\n",
    "The \u0130stanbul office covers sales for the region; \u00e9t\u00e9 hours run from June to August. "
    "Questions about the Venn contract go to Orla\u2019s team.\n",
};

// The seed picks the section to start from, and the walk wraps round: seed 4 yields sections 4, 5,
// 0, 1 and so on. Whole sections are appended until the size is reached, so the result may run
// past min_bytes by part of a section. Seeds six apart give the same section order under a
// different heading number.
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
};

using velmorrith::bench::Percentiles;
using velmorrith::bench::percentiles;

// Owns its strings, so views taken from a case hold only while the case stays alive and in place.
// position is the byte offset of answer within passage.
struct Case {
  std::string question;
  std::string passage;
  std::vector<std::string> others;
  std::string answer;
  std::size_t position = 0;
};

// The passages count includes the chosen one: 5 gives the chosen passage and four others. Both
// byte sizes are minimums.
std::vector<Case> make_cases(std::size_t passages, std::size_t bytes, std::size_t question_bytes) {
  std::vector<Case> cases;
  for (std::size_t q = 0; q < std::size(kQuestions); ++q) {
    Case c;
    c.question = kQuestions[q];
    // Pads the question with the ones that follow it, wrapping round; for q = 3 the order is 4, 0,
    // 1 and so on. With question_bytes at 0 the loop never runs and the question stays single.
    for (std::size_t k = q + 1; c.question.size() < question_bytes; ++k) {
      c.question += " ";
      c.question += kQuestions[k % std::size(kQuestions)];
    }
    c.passage = passage(q, bytes);
    for (std::size_t o = 1; o < passages; ++o) c.others.push_back(passage(q + o, bytes));
    c.position = c.passage.find("- Release notes");
    c.answer = "- Release notes go out after each sprint.";
    // Keeps position a valid offset should the passage be too short to reach the bullet.
    if (c.position == std::string::npos) c.position = 0;
    cases.push_back(std::move(c));
  }
  return cases;
}

// Takes prepared texts, so the caller decides whether preparing them falls inside its timed step.
// DoNotOptimize keeps the compiler from dropping calls whose results go unused.
void sub_steps_on(const Case& c, const sc::SubjectTexts& texts) {
  benchmark::DoNotOptimize(sc::substituted_name(c.question, c.answer, texts));
  const auto name = sc::unmatched_name(c.question, texts);
  // The fallback name makes the heading search run even for a question with no unmatched name, so
  // every case pays for this step.
  benchmark::DoNotOptimize(sc::heading_name_instead(c.question, texts, name.value_or("Brindle")));
  // The name and the number are fixed, so both searches run whatever the question says. "Orla"
  // stands in the bullet just before the answer's, and "2024" in another section.
  benchmark::DoNotOptimize(sc::sibling_bullet_mentions(c.answer, c.passage, c.position, "Orla"));
  benchmark::DoNotOptimize(sc::number_elsewhere(c.answer, c.passage, c.position, "2024"));
  // One topic check per question word, so this part grows with the question's length.
  for (std::string_view w : sc::alnum_words(c.question)) benchmark::DoNotOptimize(sc::is_topic_word(w, texts));
}

// Builds the texts on every call, which puts their preparation into the caller's measured time.
// The vector of views is declared first and so outlives texts.
void sub_steps(const Case& c) {
  std::vector<std::string_view> others(c.others.begin(), c.others.end());
  const sc::SubjectTexts texts(c.passage, others);
  sub_steps_on(c, texts);
}

// Only the question's words are lower-cased here; passage_words must arrive lower-cased already.
void fuzzy_match(const Case& c, const std::vector<std::string>& passage_words) {
  for (std::string_view w : sc::alnum_words(c.question)) {
    benchmark::DoNotOptimize(ia::term_matches_any(passage_words, velmorrith::unicode::to_lower(w)));
  }
}

// Each benchmark stores its figures here after its loop, because main needs several of them
// together to print ratios.
Percentiles g_ours, g_prepared, g_base;

// The lower-cased words of each case's passage: the word list of the fuzzy match.
std::vector<std::vector<std::string>> passage_words(const std::vector<Case>& cases) {
  // Outer index k belongs to cases[k]; the timed loops rely on that pairing.
  std::vector<std::vector<std::string>> words;
  for (const Case& c : cases) {
    std::vector<std::string> w;
    for (std::string_view t : sc::alnum_words(c.passage)) w.push_back(velmorrith::unicode::to_lower(t));
    words.push_back(std::move(w));
  }
  return words;
}

void BM_SubStepsAndFuzzyMatch(benchmark::State& state) {
  const std::vector<Case> cases = make_cases(5, 1500, 0);
  const std::vector<std::vector<std::string>> words = passage_words(cases);
  std::vector<double> micros;
  std::size_t i = 0;
  for (auto _ : state) {
    const Case& c = cases[i % cases.size()];
    const auto t0 = std::chrono::steady_clock::now();
    sub_steps(c);
    fuzzy_match(c, words[i % cases.size()]);
    // The clock is read while the argument is evaluated, before push_back runs, so growth of the
    // vector is not billed to the sample.
    micros.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
    ++i;
  }
  g_ours = percentiles(micros);
  state.counters["p50_us"] = g_ours.p50;
  state.counters["p99_us"] = g_ours.p99;
}
// A fixed count gives each of the five questions 4,000 samples, and leaves about 200 samples above
// p99.
BENCHMARK(BM_SubStepsAndFuzzyMatch)->Iterations(20'000);

// As above, and the fuzzy match's word list is also built from the raw passage inside the timed
// step, for a caller that has no word list of the passage yet.
Percentiles g_with_list;

void BM_SubStepsFuzzyMatchAndWordList(benchmark::State& state) {
  const std::vector<Case> cases = make_cases(5, 1500, 0);
  std::vector<double> micros;
  std::size_t i = 0;
  for (auto _ : state) {
    const Case& c = cases[i++ % cases.size()];
    const auto t0 = std::chrono::steady_clock::now();
    sub_steps(c);
    // The temporary word list lives until the full call ends, so passing it by reference is sound.
    fuzzy_match(c, velmorrith::words::alnum_words_lower(c.passage));
    micros.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
  }
  g_with_list = percentiles(micros);
  state.counters["p50_us"] = g_with_list.p50;
  state.counters["p99_us"] = g_with_list.p99;
}
BENCHMARK(BM_SubStepsFuzzyMatchAndWordList)->Iterations(20'000);

// The same with each case's texts prepared once (lower-cased, name words read), as the
// baseline's texts are lower-cased beforehand: what a caller that checks several candidates
// against the same passages pays per check.
void BM_SubStepsOnPreparedTexts(benchmark::State& state) {
  const std::vector<Case> cases = make_cases(5, 1500, 0);
  std::vector<std::vector<std::string_view>> others;
  for (const Case& c : cases) others.emplace_back(c.others.begin(), c.others.end());
  std::vector<sc::SubjectTexts> prepared;
  // cases and others are complete before this loop and are not changed afterwards, so the views
  // handed over here stay valid through the timed loop.
  for (std::size_t k = 0; k < cases.size(); ++k) prepared.emplace_back(cases[k].passage, others[k]);
  const std::vector<std::vector<std::string>> words = passage_words(cases);
  std::vector<double> micros;
  std::size_t i = 0;
  for (auto _ : state) {
    const std::size_t k = i++ % cases.size();
    const auto t0 = std::chrono::steady_clock::now();
    sub_steps_on(cases[k], prepared[k]);
    fuzzy_match(cases[k], words[k]);
    micros.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
  }
  g_prepared = percentiles(micros);
  state.counters["p50_us"] = g_prepared.p50;
  state.counters["p99_us"] = g_prepared.p99;
}
BENCHMARK(BM_SubStepsOnPreparedTexts)->Iterations(20'000);

void BM_BaselineByteSearch(benchmark::State& state) {
  const std::vector<Case> cases = make_cases(5, 1500, 0);
  std::vector<std::vector<std::string>> lowered;
  std::vector<std::vector<std::string>> phrases;
  for (const Case& c : cases) {
    std::vector<std::string> l = {velmorrith::unicode::to_lower(c.passage)};
    for (const std::string& o : c.others) l.push_back(velmorrith::unicode::to_lower(o));
    lowered.push_back(std::move(l));
    std::vector<std::string> p;
    for (std::string_view t : sc::tokens(c.question)) p.push_back(velmorrith::unicode::to_lower(t));
    phrases.push_back(std::move(p));
  }
  std::vector<double> micros;
  std::size_t i = 0;
  for (auto _ : state) {
    const auto& texts = lowered[i % cases.size()];
    const auto t0 = std::chrono::steady_clock::now();
    std::size_t hits = 0;
    for (const std::string& p : phrases[i % cases.size()]) {
      // Each text adds 0 or 1, and a hit may lie inside a longer word: "is" also matches within
      // "visitor".
      for (const std::string& t : texts) hits += t.find(p) != std::string::npos;
    }
    benchmark::DoNotOptimize(hits);
    micros.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
    ++i;
  }
  g_base = percentiles(micros);
  state.counters["p50_us"] = g_base.p50;
  state.counters["p99_us"] = g_base.p99;
}
BENCHMARK(BM_BaselineByteSearch)->Iterations(20'000);

// Stays 0 when the long benchmark does not run, which main uses to leave out its line.
double g_long_ms = 0;

void BM_LongQuestionTenLongPassages(benchmark::State& state) {
  // The chosen passage and nine others. Ten iterations over five cases time each case twice.
  const std::vector<Case> cases = make_cases(10, 64 * 1024, 2048);
  std::vector<double> ms;
  std::size_t i = 0;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    sub_steps(cases[i++ % cases.size()]);
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
  }
  std::sort(ms.begin(), ms.end());
  // After the ascending sort the last entry is the slowest run; so few samples would not support a
  // p99.
  g_long_ms = ms.back();
  state.counters["max_ms"] = g_long_ms;
}
BENCHMARK(BM_LongQuestionTenLongPassages)->Iterations(10);

}  // namespace

int main(int argc, char** argv) {
  if (!velmorrith::bench::run_benchmarks(argc, argv)) return 1;
  // A command-line filter may leave either side unrun; the test then skips the ratios and avoids
  // dividing by zero. The goals are only printed and do not affect the exit status.
  if (g_ours.p50 > 0 && g_base.p50 > 0) {
    std::printf("sub-steps + fuzzy match per answer: p50 %.2f us, p99 %.2f us\n", g_ours.p50, g_ours.p99);
    std::printf("baseline byte search: p50 %.2f us, p99 %.2f us\n", g_base.p50, g_base.p99);
    std::printf("ratio to baseline: p50 %.1fx, p99 %.1fx (goal <= 3x)\n", g_ours.p50 / g_base.p50, g_ours.p99 / g_base.p99);
    std::printf("with the passage's word list built too: p50 %.2f us, p99 %.2f us; ratio p50 %.1fx, p99 %.1fx\n",
                g_with_list.p50, g_with_list.p99, g_with_list.p50 / g_base.p50, g_with_list.p99 / g_base.p99);
    std::printf("on prepared texts: p50 %.2f us, p99 %.2f us; ratio p50 %.1fx, p99 %.1fx\n", g_prepared.p50,
                g_prepared.p99, g_prepared.p50 / g_base.p50, g_prepared.p99 / g_base.p99);
  }
  if (g_long_ms > 0) std::printf("2 KB question, ten 64 KB passages: slowest %.2f ms (goal 50 ms)\n", g_long_ms);
  return 0;
}
