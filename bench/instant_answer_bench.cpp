// Cost of the instant answer, in one run:
//   - with a scorer that costs nothing, on 5 to 10 passages of 0.5 to 2 KB (tables, code, lists,
//     headings): p50/p99 per answer and scorer calls per answer, as a share of the 50 ms pump
//     tick of the live answer (goal <= 5%), over every answer and over each case's least time
//     (the cost without the load of a shared machine). The first answer, which compiles the
//     fixed patterns, runs before timing.
//   - over a store of the evaluation harness's repository with 1,000 look-alike passages per
//     question (generated embedder), per question the bare hybrid search (limit 6) and then the
//     instant answer on its hits under the harness's lexical scorer: p50/p95 of each and the
//     ratio step / bare search (goal <= 0.5). Every question runs once untimed first, which
//     builds the dense index.
//
// Usage: instant_answer_bench [tick]   (tick: the first half only)

#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "answer_eval.hpp"
#include "percentiles.hpp"
#include "velmorrith/core-algo/policy/answer/answer_from_passages.hpp"
#include "velmorrith/platform/ai_engine.hpp"
#include "velmorrith/platform/onnx_runtime.hpp"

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

double nearest_rank(std::vector<double> v, double q) {
  if (v.empty()) return 0.0;
  std::sort(v.begin(), v.end());
  return v[static_cast<std::size_t>(q * static_cast<double>(v.size() - 1))];
}

// The second half: bare search against the answer step on its hits.
int search_and_answer() {
  using namespace velmorrith;
  namespace fs = std::filesystem;
  namespace ae = answer_eval;
  auto runtime = platform::ort::Runtime::load(VELMORRITH_ORT_LIBRARY_PATH);
  if (!runtime) {
    std::fprintf(stderr, "runtime: %s\n", runtime.error().message.c_str());
    return 1;
  }
  ai_engine::commit(*runtime);
  std::string tmpl = (fs::temp_directory_path() / "instant-answer-bench-XXXXXX").string();
  if (::mkdtemp(tmpl.data()) == nullptr) return 1;
  const fs::path dir = tmpl;
  struct Cleanup {
    fs::path dir;
    ~Cleanup() {
      std::error_code ec;
      fs::remove_all(dir, ec);
    }
  } cleanup{dir};

  const ae::Repository repo = ae::generate({.seed = 7, .topics = 2, .wordings = 1});
  std::ofstream(dir / "vocab.txt") << ae::vocabulary_for(repo, 256);
  auto embedder = embedding::Embedder::load(fs::path(VELMORRITH_TEST_MODEL_DIR) / "embedder.onnx", dir / "vocab.txt");
  if (!embedder) {
    std::fprintf(stderr, "embedder: %s\n", embedder.error().text().c_str());
    return 1;
  }
  auto corpus = ae::index_repository(repo, dir, *embedder);
  if (!corpus) {
    std::fprintf(stderr, "%s\n", corpus.error().c_str());
    return 1;
  }
  constexpr std::size_t kPerQuestion = 1000;
  if (auto added = ae::add_distractors(*corpus, repo, kPerQuestion, 7); !added) {
    std::fprintf(stderr, "%s\n", added.error().c_str());
    return 1;
  }
  constexpr std::size_t kLimit = 6;
  constexpr int kRounds = 5;
  std::vector<double> search_ms, step_ms, ratios;
  ae::LexicalScorer scorer;
  for (int round = -1; round < kRounds; ++round) {
    for (const auto& q : repo.questions) {
      auto vector = corpus->embedder->embed(q.text);
      if (!vector) return 1;
      std::vector<ia::AnswerPassage> passages;
      double searched = 0.0;
      {
        auto g = corpus->store->lock();
        if (!g) return 1;
        store::Connection& conn = (**g).connection();
        const auto t0 = std::chrono::steady_clock::now();
        auto hits = search::hybrid_search(conn, *corpus->dense, q.text, *vector, kLimit, std::nullopt);
        const auto t1 = std::chrono::steady_clock::now();
        if (!hits) {
          std::fprintf(stderr, "search: %s\n", hits.error().to_string().c_str());
          return 1;
        }
        searched = std::chrono::duration<double, std::milli>(t1 - t0).count();
        for (std::size_t i = 0; i < hits->size(); ++i) {
          const auto& h = (*hits)[i];
          ia::AnswerPassage p{h.id, h.source_id + "/" + h.relative_path, h.text, std::nullopt, std::nullopt};
          if (i < 3) {
            if (auto n = search::neighbours(conn, h.source_id, h.id, std::nullopt)) {
              p.prev_text = std::move(n->before);
              p.next_text = std::move(n->after);
            }
          }
          passages.push_back(std::move(p));
        }
      }
      const auto t2 = std::chrono::steady_clock::now();
      const auto out = ia::answer_from_passages(passages, kLimit, q.text, scorer);
      const auto t3 = std::chrono::steady_clock::now();
      if (out.value.index() == 1) std::printf("unexpected scoring error\n");
      if (round < 0) continue;  // the warm-up round builds the dense index
      const double stepped = std::chrono::duration<double, std::milli>(t3 - t2).count();
      search_ms.push_back(searched);
      step_ms.push_back(stepped);
      ratios.push_back(stepped / searched);
    }
  }
  const double s50 = nearest_rank(search_ms, 0.50), s95 = nearest_rank(search_ms, 0.95);
  const double a50 = nearest_rank(step_ms, 0.50), a95 = nearest_rank(step_ms, 0.95);
  std::printf("store: %zu chunks, %zu questions, %zu look-alike passages per question\n", corpus->chunks,
              repo.questions.size(), kPerQuestion);
  std::printf("bare hybrid_search (limit 6): p50 %.3f ms, p95 %.3f ms\n", s50, s95);
  std::printf("instant answer on its hits, lexical scorer: p50 %.3f ms, p95 %.3f ms\n", a50, a95);
  std::printf("ratio step / bare search: at p50 %.3f, at p95 %.3f, per question p50 %.3f p95 %.3f (goal <= 0.5)\n",
              a50 / s50, a95 / s95, nearest_rank(ratios, 0.50), nearest_rank(ratios, 0.95));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  constexpr std::size_t kSets = 60;
  constexpr int kRounds = 8;
  constexpr std::size_t kAsked = std::size(kQuestions);
  std::vector<std::vector<ia::AnswerPassage>> sets;
  for (std::size_t s = 0; s < kSets; ++s) sets.push_back(passages_for(s));
  {
    FreeScorer warm;
    (void)ia::answer_from_passages(sets[0], 6, kQuestions[0], warm);
  }
  // Every (set, question) case once per round, rounds outermost, so a burst of load on a shared
  // machine lands on different cases each round. Each case's least time is its cost without
  // that load (load only ever adds time); their p99 is the load-independent tail.
  std::vector<double> micros;
  std::vector<double> least(kSets * kAsked, 1e300);
  std::size_t calls = 0, answers = 0;
  for (int r = 0; r < kRounds; ++r) {
    for (std::size_t s = 0; s < kSets; ++s) {
      for (std::size_t q = 0; q < kAsked; ++q) {
        FreeScorer scorer;
        const auto t0 = std::chrono::steady_clock::now();
        const auto out = ia::answer_from_passages(sets[s], 6, kQuestions[q], scorer);
        const auto t1 = std::chrono::steady_clock::now();
        const double us = std::chrono::duration<double, std::micro>(t1 - t0).count();
        micros.push_back(us);
        least[s * kAsked + q] = std::min(least[s * kAsked + q], us);
        calls += scorer.calls;
        ++answers;
        if (out.value.index() == 1) std::printf("unexpected scoring error\n");
      }
    }
  }
  const auto pc = velmorrith::bench::percentiles(micros);
  const auto pl = velmorrith::bench::percentiles(least);
  std::printf("answer_from_passages, free scorer, 5-10 passages of 0.5-2 KB, %zu cases x %d rounds:\n",
              kSets * kAsked, kRounds);
  std::printf("  every answer:      p50 %.1f us, p99 %.1f us; share of the 50 ms tick p50 %.2f%%, p99 %.2f%%\n",
              pc.p50, pc.p99, pc.p50 / 500.0, pc.p99 / 500.0);
  std::printf("  least per case:    p50 %.1f us, p99 %.1f us; share of the 50 ms tick p50 %.2f%%, p99 %.2f%% "
              "(goal <= 5%%)\n",
              pl.p50, pl.p99, pl.p50 / 500.0, pl.p99 / 500.0);
  std::printf("scorer role calls per answer: %.2f\n", static_cast<double>(calls) / static_cast<double>(answers));
  if (argc > 1 && std::string_view(argv[1]) == "tick") return 0;  // the first half only
  return search_and_answer();
}
