// Cost of one instant answer with a scorer that costs nothing, on 5 to 10 passages of 0.5 to 2 KB
// (tables, code, lists, headings): p50/p99 per answer and scorer calls per answer, as a share of
// the 50 ms pump tick of the live answer (goal <= 5%). The first answer, which compiles the fixed
// patterns, runs before timing.

#include <chrono>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "percentiles.hpp"
#include "velmorrith/core-algo/policy/answer_from_passages.hpp"

namespace {

namespace ia = velmorrith::instant_answer;

constexpr std::string_view kSections[] = {
    "## Brindle Tower\nThe Brindle Tower is 212 m tall and opened in 2019. Its lobby holds the visitor desk, "
    "and the Korvath Group runs the observation deck on floor 61.\n\n",
    "- Orla Venn leads design reviews every Tuesday.\n- Release notes go out after each sprint.\n"
    "- The build server restarts nightly at 02:00.\n\n",
    "| Plan | Price | Seats |\n|---|---:|---|\n| Basic | 5 | 1 |\n| Pro | 12 | 5 |\n| Team | 40 | 20 |\n\n",
    "Revenue in 2024 rose to 1,250,000 after the Harbor data platform launched. Since then the team moved "
    "its deployment pipeline to Kubernetes and cut the release time from 40 to 12 minutes.\n\n",
    "The Falcon team owns the Harbor service. They review every release and sign the notes.\n\n",
};

constexpr std::string_view kCode =
    "// Retry helpers for the Harbor client.\nconst MAX_RETRIES = 4;\n\n"
    "export function retryDelay(attempt: number): number {\n  return Math.min(attempt * 250, 4000);\n}\n\n";

const std::string_view kQuestions[] = {
    "How tall is the Brindle Tower?",
    "Who leads design reviews?",
    "What does the Pro plan cost?",
    "Who owns the Harbor service?",
    "Which function computes the retry delay?",
    "When does the build server restart?",
};

std::vector<ia::AnswerPassage> passages_for(std::size_t seed) {
  std::vector<ia::AnswerPassage> out;
  const std::size_t count = 5 + seed % 6;
  for (std::size_t i = 0; i < count; ++i) {
    ia::AnswerPassage p;
    p.id = "c" + std::to_string(seed) + "-" + std::to_string(i);
    const bool code = (seed + i) % 4 == 3;
    p.source_path = code ? "s/src/retry" + std::to_string(i) + ".ts" : "s/docs/page" + std::to_string(i) + ".md";
    const std::size_t target = 512 + ((seed * 7 + i * 13) % 4) * 512;
    for (std::size_t k = seed + i; p.text.size() < target; ++k) {
      p.text += code ? kCode : kSections[k % std::size(kSections)];
    }
    out.push_back(std::move(p));
  }
  return out;
}

// Scores a text by its length only: no model, no allocation beyond the reply.
struct FreeScorer : ia::AnswerScorer {
  std::size_t calls = 0;
  ia::ScoreList score(std::span<const std::string_view> t) {
    ++calls;
    std::vector<double> out;
    out.reserve(t.size());
    for (auto s : t) out.push_back(0.5 + static_cast<double>(s.size() % 97) / 200.0);
    return out;
  }
  ia::ScoreList rerank(std::string_view, std::span<const std::string_view> t) override { return score(t); }
  ia::ScoreList answer_check(std::string_view, std::span<const std::string_view> t) override { return score(t); }
};

}  // namespace

int main() {
  constexpr std::size_t kSets = 60;
  constexpr int kRounds = 20;
  std::vector<std::vector<ia::AnswerPassage>> sets;
  for (std::size_t s = 0; s < kSets; ++s) sets.push_back(passages_for(s));
  {
    FreeScorer warm;
    (void)ia::answer_from_passages(sets[0], 6, kQuestions[0], warm);
  }
  std::vector<double> micros;
  std::size_t calls = 0, answers = 0;
  for (int r = 0; r < kRounds; ++r) {
    for (std::size_t s = 0; s < kSets; ++s) {
      FreeScorer scorer;
      const auto t0 = std::chrono::steady_clock::now();
      const auto out = ia::answer_from_passages(sets[s], 6, kQuestions[(s + r) % std::size(kQuestions)], scorer);
      const auto t1 = std::chrono::steady_clock::now();
      micros.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
      calls += scorer.calls;
      ++answers;
      if (out.value.index() == 1) std::printf("unexpected scoring error\n");
    }
  }
  const auto pc = velmorrith::bench::percentiles(micros);
  std::printf("answer_from_passages, free scorer, 5-10 passages of 0.5-2 KB: p50 %.1f us, p99 %.1f us\n", pc.p50,
              pc.p99);
  std::printf("scorer role calls per answer: %.2f\n", static_cast<double>(calls) / static_cast<double>(answers));
  std::printf("share of the 50 ms tick: p50 %.2f%%, p99 %.2f%% (goal <= 5%%)\n", pc.p50 / 500.0, pc.p99 / 500.0);
  return 0;
}
