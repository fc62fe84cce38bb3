// practice_feedback's own time against its model time, in one run: heading questions graded
// against their section on a real store file and private sessions file, with the generated
// embedder through ONNX Runtime. Model time is the embedding (t4); own time is everything
// else of the call (reference lookup t1, recording t5, splitting, pooling and scoring).
// Goal: own time <= 0.5x model time (p50). VELMORRITH_BENCH_EMBEDDER=<model.onnx> runs it with
// another embedder model.

#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "folder_setup.hpp"
#include "practice/practice_feedback.hpp"
#include "practice/private_sessions.hpp"
#include "retrieval/folder_grants.hpp"
#include "retrieval/retrieval.hpp"
#include "retrieval/retrieval_state.hpp"
#include "velmorrith/doc-extract/extract.hpp"
#include "velmorrith/local-retrieval/embedding.hpp"
#include "velmorrith/local-retrieval/folder_passes.hpp"
#include "velmorrith/platform/ai_engine.hpp"
#include "velmorrith/platform/onnx_runtime.hpp"

namespace fs = std::filesystem;
using namespace velmorrith;
using namespace velmorrith::desktop;

namespace {

// Takes the samples by value, so sorting leaves the caller's series in run order. The index is
// rounded down: with 200 samples, 0.5 gives 99.5 and picks element 99, and 0.99 gives 197.01 and
// picks element 197. The vector must hold at least one sample, since size() - 1 is unsigned.
double percentile(std::vector<double> v, double q) {
  std::sort(v.begin(), v.end());
  return v[static_cast<std::size_t>(q * static_cast<double>(v.size() - 1))];
}

// The indices below are all taken modulo a literal 15, so a change in the number of words here has
// to be made there too. The embedder's vocabulary is written from this same list.
const char* kWords[] = {"replica", "leader", "quorum", "ledger", "harvest", "lighthouse", "budget", "schedule",
                        "customer", "latency", "index", "review", "shard", "commit", "snapshot"};

}  // namespace

int main() {
  char tmpl[] = "/tmp/velmorrith-practice-bench-XXXXXX";
  const fs::path dir = fs::canonical(::mkdtemp(tmpl));
  if (!bench::start_folder_runtime()) return 1;
  const fs::path vocab = bench::write_vocabulary(dir, bench::vocabulary(kWords));
  retrieval::VocabularyCell cell;
  // The generated test embedder is a table lookup; VELMORRITH_BENCH_EMBEDDER may name a model of
  // the shipped embedder's size instead (scripts/gen_bench_embedder.py writes one).
  const char* other_model = std::getenv("VELMORRITH_BENCH_EMBEDDER");
  // A variable that is set but empty counts as unset and falls back to the generated model.
  const fs::path model_path =
      other_model && *other_model ? fs::path(other_model) : fs::path(VELMORRITH_TEST_MODEL_DIR) / "embedder.onnx";
  std::printf("embedder: %s\n", model_path.c_str());
  auto model = retrieval::load_embedder({model_path, vocab}, cell);
  if (!model) return 1;
  auto opened = store::Store::open(dir / "local-retrieval.sqlite3");
  if (!opened) return 1;
  // The callable captures the handle loaded above and returns it whenever the state asks for an
  // embedder, so no timed run includes loading the model.
  auto state = std::make_shared<retrieval::RetrievalState>(std::move(*opened), std::make_shared<support::SystemClock>(),
                                                           [m = *model]() -> std::expected<retrieval::EmbedderHandle, std::string> { return m; });
  auto sessions = practice::PrivateSessions::open(dir / "private-sessions.sqlite3");
  if (!sessions) return 1;

  // 40 notes of 8 sections, each section 6 sentences.
  const fs::path root = dir / "docs";
  fs::create_directories(root);
  for (int f = 0; f < 40; ++f) {
    std::string text = "# Note " + std::to_string(f) + "\n\n";
    for (int s = 0; s < 8; ++s) {
      text += "## Section " + std::to_string(s) + "\n\n";
      for (int i = 0; i < 6; ++i) {
        // Each of the four words steps differently with file, section and sentence, so the
        // sections differ. For f = 1, s = 2, i = 0 the indices are 3, 3, 10 and 1: "The ledger
        // keeps its ledger close to the index during every leader."
        text += "The " + std::string(kWords[(f + s + i) % 15]) + " keeps its " + kWords[(f * 3 + i) % 15] +
                " close to the " + kWords[(s * 5 + i) % 15] + " during every " + kWords[(i * 7 + f) % 15] + ". ";
      }
      text += "\n\n";
    }
    // The stream is a temporary, closed at the end of this statement, so each note is fully
    // written before the indexing pass reads the folder.
    std::ofstream(root / ("note" + std::to_string(f) + ".md")) << text;
  }
  {
    // The block drops the store's guard before index_folder, which works on the same store.
    auto g = state->store.lock();
    (void)(*g)->upsert_source("docs", "Docs", "local_only");
    (void)(*g)->set_root_path("docs", root.string());
  }
  indexer::IndexProgressSink quiet;
  // Indexing uses the same embedder the state hands out, so stored sections and graded answers are
  // embedded by one model.
  if (auto r = indexer::index_folder(state->store, **model, "docs", root, quiet, {.env = bench::build_environment()}); !r) {
    return 1;
  }

  const int runs = 200;
  std::vector<double> own, model_ms, t1, t4, t5, total, own_without_t5;
  for (int r = 0; r < runs; ++r) {
    // As 8 divides 40, the note fixes the section: note f is always asked about section f % 8 (run
    // 41 gives note 1, section 1). The 200 runs therefore grade 40 distinct pairs, five times
    // each.
    const int f = r % 40;
    const int s = r % 8;
    practice::FeedbackRequest req;
    // Source id, path below the root and heading must match what was indexed above; the heading is
    // the text after the "## ".
    req.question = practice::PracticeQuestionDto{std::string(64, 'a'), "Explain Section " + std::to_string(s) + ".", "heading",
                                                 "docs", "note" + std::to_string(f) + ".md", "Section " + std::to_string(s)};
    // Repeats the start of the section's first sentence (the i = 0 words), then adds a sentence
    // found in none of the notes.
    req.answer = "The " + std::string(kWords[(f + s) % 15]) + " keeps its " + kWords[(f * 3) % 15] +
                 " close to the " + kWords[(s * 5) % 15] + ". It also watches the ledger at night.";
    practice::FeedbackTimings t;
    const auto start = std::chrono::steady_clock::now();
    auto graded = practice::feedback(state, **sessions, req, &t);
    const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    // One failed or unanswered run ends the bench, so the percentiles cover only graded answers.
    if (!graded || graded->no_answer) {
      std::fprintf(stderr, "run %d: %s\n", r, graded ? "no answer" : graded.error().c_str());
      return 1;
    }
    const double model_us = static_cast<double>(t.t4_us);
    total.push_back(ms);
    model_ms.push_back(model_us / 1000.0);
    // Own time is what remains of the wall time once the embedding is taken out. A 12 ms call with
    // t4_us = 9000 gives 3 ms own; with t5_us = 1000, own_without_t5 gets 2 ms.
    own.push_back(ms - model_us / 1000.0);
    t1.push_back(static_cast<double>(t.t1_us) / 1000.0);
    t4.push_back(model_us / 1000.0);
    t5.push_back(static_cast<double>(t.t5_us) / 1000.0);
    own_without_t5.push_back(ms - model_us / 1000.0 - static_cast<double>(t.t5_us) / 1000.0);
  }
  // Each median comes from its own sorted series, so own p50 and model p50 need not add up to the
  // total's p50. The ratios below print 0.00 when the model median is zero, instead of dividing by
  // it.
  const double own50 = percentile(own, 0.5), model50 = percentile(model_ms, 0.5);
  std::printf("practice_feedback (heading road, %d runs), timed in microseconds:\n"
              "  total p50 %.3f ms p99 %.3f ms; t1 p50 %.3f ms, t4 p50 %.3f ms, t5 p50 %.3f ms (p99 %.3f)\n"
              "  own p50 %.3f ms p99 %.3f ms; model p50 %.3f ms p99 %.3f ms; own/model p50 %.2fx (goal <= 0.5x)\n"
              "  own without recording (t5) p50 %.3f ms: %.2fx of model\n",
              runs, percentile(total, 0.5), percentile(total, 0.99), percentile(t1, 0.5), percentile(t4, 0.5),
              percentile(t5, 0.5), percentile(t5, 0.99), own50, percentile(own, 0.99), model50,
              percentile(model_ms, 0.99), model50 > 0 ? own50 / model50 : 0.0, percentile(own_without_t5, 0.5),
              model50 > 0 ? percentile(own_without_t5, 0.5) / model50 : 0.0);
  std::error_code ec;
  // The error_code overload keeps a failed cleanup from throwing after the figures are printed.
  fs::remove_all(dir, ec);
  return 0;
}
