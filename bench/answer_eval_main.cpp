// The instant answer's evaluation report: generates the repository, indexes it with the
// generated embedder, answers every question under the lexical scorer and prints the figures.
// When VELMORRITH_EVAL_MODEL_DIR names a folder holding the on-device models
// ("all-MiniLM-L6-v2", "ms-marco-MiniLM-L-6-v2" and "qnli-electra-base", each with
// "model_int8.onnx" and "vocab.txt"), the same questions run again over a store embedded with
// the real embedder and scored by the real reranker and answer-check model.
//
//   answer_eval [--topics N] [--wordings N] [--seed N] [--distractors N]
//
// --distractors adds that many passages per question that share its names but not its answer
// (200 unless told), so the search has to find the gold passage among look-alikes.

#include <stdlib.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>

#include "answer_eval.hpp"
#include "velmorrith/local-retrieval/reranker.hpp"
#include "velmorrith/platform/ai_engine.hpp"
#include "velmorrith/platform/onnx_runtime.hpp"

namespace {

using namespace velmorrith;
namespace fs = std::filesystem;
namespace ae = answer_eval;

std::expected<std::shared_ptr<embedding::Embedder>, std::string> generated_embedder(const ae::Repository& repo,
                                                                                    const fs::path& dir) {
  // The generated model's table has 256 rows, so the vocabulary holds at most 256 words.
  std::ofstream(dir / "vocab.txt") << ae::vocabulary_for(repo, 256);
  auto e = embedding::Embedder::load(fs::path(VELMORRITH_TEST_MODEL_DIR) / "embedder.onnx", dir / "vocab.txt");
  if (!e) return std::unexpected(e.error().text());
  return *e;
}

// The real reranker in the rerank role (one run for all texts) and the answer-check model in
// its role (one run per text), as the retrieval state binds them.
std::optional<std::string> run_real_models(const ae::Repository& repo, const fs::path& models, const fs::path& dir,
                                           std::size_t distractors, std::uint64_t seed) {
  auto embed = embedding::Embedder::load(models / "all-MiniLM-L6-v2" / "model_int8.onnx",
                                         models / "all-MiniLM-L6-v2" / "vocab.txt");
  if (!embed) return "embedder: " + embed.error().text();
  auto rerank = reranking::Reranker::load(models / "ms-marco-MiniLM-L-6-v2" / "model_int8.onnx",
                                          models / "ms-marco-MiniLM-L-6-v2" / "vocab.txt");
  if (!rerank) return "reranker: " + rerank.error().text();
  auto check = reranking::Reranker::load_basic_optimised(models / "qnli-electra-base" / "model_int8.onnx",
                                                         models / "qnli-electra-base" / "vocab.txt");
  if (!check) return "answer check: " + check.error().text();
  fs::create_directories(dir / "real");
  auto corpus = ae::index_repository(repo, dir / "real", *embed);
  if (!corpus) return corpus.error();
  if (auto added = ae::add_distractors(*corpus, repo, distractors, seed); !added) return added.error();
  auto as_strings = [](std::span<const std::string_view> t) { return std::vector<std::string>(t.begin(), t.end()); };
  instant_answer::RoleScorer scorer(
      [&](std::string_view q, std::span<const std::string_view> t) -> instant_answer::ScoreList {
        auto s = (*rerank)->score(q, as_strings(t));
        if (!s) return std::unexpected(s.error().text());
        return *s;
      },
      [&](std::string_view q, std::span<const std::string_view> t) -> instant_answer::ScoreList {
        std::vector<double> out;
        for (auto text : t) {
          const std::string one(text);
          auto s = (*check)->score(q, std::span<const std::string>(&one, 1));
          if (!s) return std::unexpected(s.error().text());
          out.push_back(s->empty() ? 0.0 : s->front());
        }
        return out;
      });
  auto report = ae::evaluate(*corpus, repo, scorer);
  if (!report) return report.error();
  std::fputs(ae::format_report(*report, "on-device models").c_str(), stdout);
  return std::nullopt;
}

}  // namespace

int main(int argc, char** argv) {
  ae::GeneratorOptions options;
  std::size_t distractors = 200;
  for (int i = 1; i + 1 < argc; i += 2) {
    const unsigned long long v = std::strtoull(argv[i + 1], nullptr, 10);
    if (std::strcmp(argv[i], "--topics") == 0) {
      options.topics = static_cast<std::size_t>(v);
    } else if (std::strcmp(argv[i], "--wordings") == 0) {
      options.wordings = static_cast<std::size_t>(v);
    } else if (std::strcmp(argv[i], "--distractors") == 0) {
      distractors = static_cast<std::size_t>(v);
    } else if (std::strcmp(argv[i], "--seed") == 0) {
      options.seed = v;
    } else {
      std::fprintf(stderr, "unknown option %s\n", argv[i]);
      return 2;
    }
  }
  auto runtime = platform::ort::Runtime::load(VELMORRITH_ORT_LIBRARY_PATH);
  if (!runtime) {
    std::fprintf(stderr, "runtime: %s\n", runtime.error().message.c_str());
    return 1;
  }
  ai_engine::commit(*runtime);
  std::string tmpl = (fs::temp_directory_path() / "answer-eval-XXXXXX").string();
  if (::mkdtemp(tmpl.data()) == nullptr) return 1;
  const fs::path dir = tmpl;

  const ae::Repository repo = ae::generate(options);
  std::printf("repository: %zu files, %zu questions (seed %llu, %zu topics, %zu wordings)\n", repo.files.size(),
              repo.questions.size(), static_cast<unsigned long long>(options.seed), options.topics,
              options.wordings);
  int rc = 0;
  auto embedder = generated_embedder(repo, dir);
  if (!embedder) {
    std::fprintf(stderr, "embedder: %s\n", embedder.error().c_str());
    rc = 1;
  } else if (auto corpus = ae::index_repository(repo, dir, *embedder); !corpus) {
    std::fprintf(stderr, "%s\n", corpus.error().c_str());
    rc = 1;
  } else if (auto added = ae::add_distractors(*corpus, repo, distractors, options.seed); !added) {
    std::fprintf(stderr, "%s\n", added.error().c_str());
    rc = 1;
  } else {
    std::printf("indexed %zu chunks (%zu distractors per question)\n", corpus->chunks, distractors);
    ae::LexicalScorer scorer;
    auto report = ae::evaluate(*corpus, repo, scorer);
    if (!report) {
      std::fprintf(stderr, "%s\n", report.error().c_str());
      rc = 1;
    } else {
      std::fputs(ae::format_report(*report, "lexical scorer, generated embedder").c_str(), stdout);
      for (const auto& r : report->results) {
        if (r.correct || r.question->control == ae::Control::LeftOut) continue;
        std::printf("  wrong %-22s %-60s -> %s\n", r.question->id.c_str(), r.question->text.c_str(),
                    r.outcome == ae::QuestionResult::Outcome::Answer ? r.answer_text.substr(0, 90).c_str()
                                                                     : "(no answer)");
      }
    }
  }
  if (const char* models = std::getenv("VELMORRITH_EVAL_MODEL_DIR"); rc == 0 && models && *models) {
    if (auto failed = run_real_models(repo, models, dir, distractors, options.seed)) {
      std::fprintf(stderr, "on-device models: %s\n", failed->c_str());
      rc = 1;
    }
  } else if (rc == 0) {
    std::printf("on-device models: not present (set VELMORRITH_EVAL_MODEL_DIR to run them)\n");
  }
  std::error_code ec;
  fs::remove_all(dir, ec);
  return rc;
}
