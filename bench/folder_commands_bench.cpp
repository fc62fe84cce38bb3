// The folder commands beside the bare work they are made of, measured in one run with the real
// store file and the generated embedder:
//   - the folder list of 50 folders with 1,000 file issues each, through the command (a shell
//     call with its task and reply) and through its body, against the same store queries run
//     bare (goal: at most 1.2x);
//   - a local search through the command against embedding the question and running
//     search::hybrid_search in-process (goal: at most 1.5x).
// Figures are medians of repeated runs; ratios are ours over the baseline.

#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "commands.hpp"
#include "folder_grants.hpp"
#include "retrieval.hpp"
#include "states.hpp"
#include "velmorrith/doc-extract/extract.hpp"
#include "velmorrith/local-retrieval/embedding.hpp"
#include "velmorrith/local-retrieval/folder_passes.hpp"
#include "velmorrith/local-retrieval/search.hpp"
#include "velmorrith/platform/ai_engine.hpp"
#include "velmorrith/platform/onnx_runtime.hpp"
#include "velmorrith/platform/shell_testing.hpp"

namespace {

using namespace velmorrith;
namespace fs = std::filesystem;
namespace shell = platform::shell;
namespace retrieval = desktop::retrieval;
using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }

template <class F>
double median_ms(int runs, F f) {
  std::vector<double> t;
  for (int i = 0; i < runs; ++i) {
    const auto s = Clock::now();
    f();
    t.push_back(ms_since(s));
  }
  std::sort(t.begin(), t.end());
  return t[t.size() / 2];
}

const char* const kWords[] = {"the", "report", "covers", "search", "quality", "release", "plan", "team",
                              "budget", "schedule", "customer", "feedback", "latency", "index", "review"};

}  // namespace

int main() {
  char tmpl[] = "/tmp/velmorrith-folder-bench-XXXXXX";
  const fs::path dir = fs::canonical(::mkdtemp(tmpl));
  doc_extract::RunnerConfig config;
  config.helper_path = VELMORRITH_EXTRACT_HELPER;
  doc_extract::set_runner_config(config);
  auto runtime = platform::ort::Runtime::load(VELMORRITH_ORT_LIBRARY_PATH);
  if (!runtime) {
    std::fprintf(stderr, "no runtime: %s\n", runtime.error().message.c_str());
    return 1;
  }
  ai_engine::commit(*runtime);
  std::string vocab = "[PAD]\n[UNK]\n[CLS]\n[SEP]\n[MASK]\n";
  for (const char* w : kWords) vocab += std::string(w) + "\n";
  std::ofstream(dir / "vocab.txt") << vocab;
  retrieval::VocabularyCell cell;
  auto model = retrieval::load_embedder({fs::path(VELMORRITH_TEST_MODEL_DIR) / "embedder.onnx", dir / "vocab.txt"}, cell);
  if (!model) {
    std::fprintf(stderr, "no embedder: %s\n", model.error().c_str());
    return 1;
  }
  auto opened = store::Store::open(dir / "local-retrieval.sqlite3");
  if (!opened) return 1;
  auto state = std::make_shared<desktop::RetrievalState>(std::move(*opened), std::make_shared<support::SystemClock>(),
                                                         [m = *model]() -> std::expected<retrieval::EmbedderHandle, std::string> { return m; });

  // 50 folders with 1,000 issues each, in four groups.
  {
    auto g = state->store.lock();
    store::Store& s = **g;
    (void)s.connection().execute_batch("BEGIN");
    const char* categories[] = {"too_large", "no_text", "corrupt", "odd"};
    for (int f = 0; f < 50; ++f) {
      const std::string id = "folder" + std::to_string(f);
      (void)s.upsert_source(id, "Folder " + std::to_string(f), "local_only");
      for (int i = 0; i < 1000; ++i) {
        const bool failed = i % 10 == 0;
        (void)s.record_file_issue(id, {"dir/file" + std::to_string(i) + ".pdf", failed ? "failed" : "skipped", "x",
                                       failed ? std::nullopt : std::optional<std::string>(categories[i % 4])});
      }
    }
    (void)s.connection().execute_batch("COMMIT");
  }
  // One folder of prose to search.
  const fs::path root = dir / "docs";
  fs::create_directories(root);
  for (int f = 0; f < 300; ++f) {
    std::string text;
    for (int i = 0; i < 200; ++i) text += std::string(i ? " " : "") + kWords[(f * 7 + i * 3) % 15];
    std::ofstream(root / ("note" + std::to_string(f) + ".md")) << "# Note " << f << "\n\n" << text << ".\n";
  }
  {
    auto g = state->store.lock();
    (void)(*g)->upsert_source("docs", "Docs", "local_only");
    (void)(*g)->set_root_path("docs", root.string());
  }
  indexer::IndexProgressSink quiet;
  if (auto r = indexer::index_folder(state->store, **model, "docs", root, {}, std::nullopt, false, quiet); !r) {
    std::fprintf(stderr, "index: %s\n", r.error().to_string().c_str());
    return 1;
  }

  shell::Builder b;
  b.invoke_handler(&desktop::invoke_handler);
  shell::TestShell sh(std::move(b), shell::Context{});
  sh.app().manage(state);

  // ---- the folder list
  const int runs = 15;
  const double bare = median_ms(runs, [&] {
    auto g = state->store.lock();
    store::Store& s = **g;
    auto rows = s.local_source_summaries();
    for (const auto& r : *rows) {
      auto groups = s.file_issue_group_counts(r.id);
      for (const auto& grp : *groups) (void)s.file_issues_in_group(r.id, grp.group, std::nullopt, 20);
      (void)s.ocr_counts(r.id);
      (void)s.hard_files_page(r.id, std::nullopt, 20);
      (void)s.masked_files_page(r.id, std::nullopt, 20);
      (void)s.masked_file_count(r.id);
      (void)s.cloud_reading_allowed(r.id);
      (void)s.cloud_read_pages(r.id);
    }
  });
  const double body = median_ms(runs, [&] { (void)retrieval::folder_grant_list_body(*state); });
  const double body_written = median_ms(runs, [&] {
    auto list = retrieval::folder_grant_list_body(*state);
    (void)desktop::wire::write(std::span<const desktop::wire::FolderGrant>(*list));
  });
  std::size_t reply_bytes = 0;
  const double command = median_ms(runs, [&] {
    auto a = sh.call("main", "folder_grant_list", json::Value(json::Object{}), {}, std::chrono::seconds(60));
    reply_bytes = a ? a->reply.body.size() : 0;
  });
  std::printf("folder_grant_list, 51 folders, 50,000 issues (reply %zu bytes)\n", reply_bytes);
  std::printf("  bare store queries  %8.2f ms\n", bare);
  std::printf("  list body           %8.2f ms  (%.2fx)\n", body, body / bare);
  std::printf("  body + reply text   %8.2f ms  (%.2fx)\n", body_written, body_written / bare);
  std::printf("  command             %8.2f ms  (%.2fx, goal <= 1.2x)\n", command, command / bare);

  // ---- the local search
  const std::vector<std::string> questions = {"search quality report", "release plan budget", "customer feedback",
                                              "latency index review", "team schedule"};
  const int rounds = 40;
  const double bare_search = median_ms(rounds, [&] {
    for (const auto& q : questions) {
      auto v = (*model)->embed(q);
      auto g = state->store.lock();
      (void)search::hybrid_search((*g)->connection(), state->dense_cache, q, *v, 10, std::nullopt);
    }
  });
  const double command_search = median_ms(rounds, [&] {
    for (const auto& q : questions) {
      (void)sh.call("main", "local_retrieval_search",
                    json::Value(json::Object{{"query", json::Value(q)}, {"topK", json::Value(10)}}), {},
                    std::chrono::seconds(60));
    }
  });
  std::printf("local_retrieval_search, 5 questions over %d notes\n", 300);
  std::printf("  embed + hybrid_search %8.2f ms\n", bare_search);
  std::printf("  command               %8.2f ms  (%.2fx, goal <= 1.5x)\n", command_search, command_search / bare_search);

  sh.stop();
  fs::remove_all(dir);
  return 0;
}
