// Indexing throughput against bare extraction, store-lock hold times, and reranker scoring
// against a bare session run of the same tensors, all measured in one run:
//   index_batch over a generated folder (DOCX, PDF, Markdown, code, plain text) with the
//     generated embedder, files/s and MB/s   vs extract_file (documents) and a plain read
//     (other files) of the same files; goal: indexing <= 1.5x extraction time
//   store lock: how long a second thread waited for it while the batches ran (max, p95)
//   Reranker::score of 20 passages          vs Session::run of the tensors it builds; goal <= 1.1x

#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bare_extraction.hpp"
#include "folder_setup.hpp"
#include "percentiles.hpp"
#include "report_folder.hpp"
#include "velmorrith/doc-extract/extract.hpp"
#include "velmorrith/local-retrieval/embedding.hpp"
#include "velmorrith/local-retrieval/indexer.hpp"
#include "velmorrith/local-retrieval/reranker.hpp"
#include "velmorrith/platform/ai_engine.hpp"
#include "velmorrith/platform/onnx_runtime.hpp"

namespace {

using namespace velmorrith;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using Folder = velmorrith::bench::ReportFolder;

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

// ---- index_batch beside bare extraction

struct BatchRun {
  double index_s = 0;
  indexer::IndexReport total;
  std::vector<double> waits;  // ms another thread waited for the store lock
};

// The folder through index_batch, ten files a batch, while a second thread takes the lock every
// millisecond and records how long it waited; nothing, said on stderr, when a batch fails.
std::optional<BatchRun> index_in_batches(indexer::StoreLock& lock, const embedding::Embedder& embedder,
                                         const Folder& folder) {
  BatchRun run;
  std::atomic<bool> done{false};
  std::thread prober([&] {
    while (!done) {
      const auto t = Clock::now();
      { auto g = lock.lock(); }
      run.waits.push_back(seconds_since(t) * 1000.0);
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  const auto i0 = Clock::now();
  bool ok = true;
  for (std::size_t at = 0; ok && at < folder.files.size(); at += 10) {
    const std::vector<std::string> batch(folder.files.begin() + at,
                                         folder.files.begin() + std::min(folder.files.size(), at + 10));
    auto r = indexer::index_batch(lock, embedder, "bench", folder.root, batch, {.env = bench::build_environment()});
    if (!r) {
      std::fprintf(stderr, "index: %s\n", r.error().to_string().c_str());
      ok = false;
      break;
    }
    run.total.merge(*r);
  }
  run.index_s = seconds_since(i0);
  done = true;
  prober.join();
  if (!ok) return std::nullopt;
  return run;
}

void print_batches(const Folder& folder, const BatchRun& run, double extract_s) {
  const indexer::IndexReport& total = run.total;
  std::printf("folder: %zu files, %.2f MB\n", folder.files.size(), folder.bytes / 1e6);
  std::printf("index_batch: %.3f s (%.1f files/s, %.2f MB/s); indexed %llu, failed %zu, skipped %zu, chunks %llu\n",
              run.index_s, folder.files.size() / run.index_s, folder.bytes / 1e6 / run.index_s,
              static_cast<unsigned long long>(total.files_indexed), total.failed.size(), total.skipped.size(),
              static_cast<unsigned long long>(total.chunks_written));
  std::printf("bare extraction: %.3f s; ratio %.2f (goal <= 1.5)\n", extract_s, run.index_s / extract_s);
  std::printf("store-lock wait of another thread: max %.2f ms, p95 %.2f ms over %zu takes\n",
              bench::percentile(run.waits, 1.0), bench::percentile(run.waits, 0.95), run.waits.size());
}

// ---- the reranker against the bare session run of the same tensors

// The tensors of the query and each passage, as Reranker::score builds them.
std::vector<inference::Int64Input> pair_tensors(const reranking::Reranker& reranker, const std::string& query,
                                                const std::vector<std::string>& passages) {
  std::vector<reranking::PairEncoding> pairs;
  const auto q = *reranker.encode_text(query);
  for (const auto& p : passages) {
    pairs.push_back(reranking::Reranker::encode_pair(reranker.cls_id(), reranker.sep_id(), q, *reranker.encode_text(p)));
  }
  return reranking::Reranker::batch_inputs(pairs, reranker.pad_id());
}

// False when the reranker or its bare session does not load.
bool reranker_part(const fs::path& dir, const std::string& vocab) {
  auto reranker = reranking::Reranker::load(fs::path(VELMORRITH_TEST_MODEL_DIR) / "reranker.onnx",
                                            bench::write_vocabulary(dir, vocab, "rvocab.txt"));
  auto session = inference::open_model_session(fs::path(VELMORRITH_TEST_MODEL_DIR) / "reranker.onnx");
  if (!reranker || !session) return false;
  std::vector<std::string> passages;
  for (int i = 0; i < 20; ++i) passages.push_back(bench::paragraph(i, i).substr(0, 400));
  const std::string query = "what does the report say about search quality";
  const auto inputs = pair_tensors(**reranker, query, passages);
  constexpr int kRuns = 200;
  double ours = 1e9, bare = 1e9, encode = 1e9;
  for (int round = 0; round < 5; ++round) {
    auto t = Clock::now();
    for (int i = 0; i < kRuns; ++i) (void)pair_tensors(**reranker, query, passages);
    encode = std::min(encode, seconds_since(t) / kRuns);
    t = Clock::now();
    for (int i = 0; i < kRuns; ++i) (void)(*reranker)->score(query, passages);
    ours = std::min(ours, seconds_since(t) / kRuns);
    t = Clock::now();
    for (int i = 0; i < kRuns; ++i) (void)(*session)->run(inputs);
    bare = std::min(bare, seconds_since(t) / kRuns);
  }
  std::printf("Reranker::score, 20 passages: %.1f us; bare run: %.1f us; ratio %.2f (goal <= 1.1)\n", ours * 1e6,
              bare * 1e6, ours / bare);
  std::printf("  of which tokenising and tensor building: %.1f us; score minus that vs bare run: %.2f\n",
              encode * 1e6, (ours - encode) / bare);
  return true;
}

}  // namespace

int main() {
  if (!bench::start_folder_runtime()) return 1;

  std::string tmpl = (fs::temp_directory_path() / "indexer-bench-XXXXXX").string();
  if (::mkdtemp(tmpl.data()) == nullptr) return 1;
  const fs::path dir = tmpl;
  const Folder folder = bench::report_folder(dir / "folder", {.per_kind = 8, .commented_code = true});

  const std::string vocab = bench::vocabulary(bench::kReportWords) + "def\nreturn\n";
  auto embedder = bench::load_test_embedder(bench::write_vocabulary(dir, vocab));
  if (!embedder) return 1;

  // Bare extraction of the same files.
  const double extract_s = bench::bare_extraction_seconds(folder.root, folder.files, bench::build_helper());

  auto opened = store::Store::open(dir / "local-retrieval.sqlite3");
  if (!opened || !opened->upsert_source("bench", folder.root.string(), "local_only")) return 1;
  indexer::StoreLock lock("local index lock", std::move(*opened));
  const auto run = index_in_batches(lock, *embedder, folder);
  if (!run) return 1;
  print_batches(folder, *run, extract_s);

  if (!reranker_part(dir, vocab)) return 1;
  std::error_code ec;
  fs::remove_all(dir, ec);
  return 0;
}
