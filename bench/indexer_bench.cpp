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
#include <string>
#include <thread>
#include <vector>

#include "bare_extraction.hpp"
#include "folder_setup.hpp"
#include "velmorrith/doc-extract/extract.hpp"
#include "velmorrith/doc_extract_testing/pdf_fixture.hpp"
#include "velmorrith/doc_extract_testing/zip_fixture.hpp"
#include "velmorrith/local-retrieval/embedding.hpp"
#include "velmorrith/local-retrieval/indexer.hpp"
#include "velmorrith/local-retrieval/reranker.hpp"
#include "velmorrith/platform/ai_engine.hpp"
#include "velmorrith/platform/onnx_runtime.hpp"

namespace {

using namespace velmorrith;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

std::string paragraph(int file, int n) {
  static const char* words[] = {"the", "report", "covers", "search", "quality", "release", "plan", "team",
                                "budget", "schedule", "customer", "feedback", "latency", "index", "review"};
  std::string s;
  for (int i = 0; i < 120; ++i) s += std::string(i ? " " : "") + words[(file * 7 + n * 3 + i) % 15];
  return s + ".";
}

std::string text_of(int file, int paragraphs) {
  std::string s;
  for (int p = 0; p < paragraphs; ++p) s += paragraph(file, p) + "\n\n";
  return s;
}

std::string python_of(int file) {
  std::string s = "\"\"\"Module " + std::to_string(file) + ".\"\"\"\n\n";
  for (int f = 0; f < 12; ++f) {
    s += "# Returns the " + std::to_string(f) + "th total of the report.\n";
    s += "def total_" + std::to_string(f) + "(values):\n    acc = 0\n    for v in values:\n        acc += v * " +
         std::to_string(f + 1) + "\n    return acc\n\n";
  }
  return s;
}

struct Folder {
  fs::path root;
  std::vector<std::string> files;
  std::uint64_t bytes = 0;
};

Folder make_folder(const fs::path& root, int per_kind) {
  Folder f{root, {}, 0};
  fs::create_directories(root);
  auto put = [&](const std::string& name, const std::string& content) {
    std::ofstream(root / name, std::ios::binary) << content;
    f.files.push_back(name);
    f.bytes += content.size();
  };
  for (int i = 0; i < per_kind; ++i) {
    std::string body;
    for (int p = 0; p < 8; ++p) body += "<w:p><w:r><w:t>" + paragraph(i, p) + "</w:t></w:r></w:p>";
    put("doc" + std::to_string(i) + ".docx", doc_extract::fixture::docx(body));
    std::vector<std::string> pages;
    for (int p = 0; p < 4; ++p) pages.push_back(paragraph(i + 100, p).substr(0, 90));
    put("paper" + std::to_string(i) + ".pdf", pdf_fixture::text_pdf(pdf_fixture::pages_of(pages)));
    put("notes" + std::to_string(i) + ".md", "# Notes " + std::to_string(i) + "\n\n" + text_of(i + 200, 8));
    put("mod" + std::to_string(i) + ".py", python_of(i));
    put("plain" + std::to_string(i) + ".txt", text_of(i + 300, 8));
  }
  return f;
}

double percentile(std::vector<double> v, double q) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(q * static_cast<double>(v.size())))];
}

}  // namespace

int main() {
  if (!bench::start_folder_runtime()) return 1;

  std::string tmpl = (fs::temp_directory_path() / "indexer-bench-XXXXXX").string();
  if (::mkdtemp(tmpl.data()) == nullptr) return 1;
  const fs::path dir = tmpl;
  const Folder folder = make_folder(dir / "folder", 8);

  const char* const words[] = {"the",    "report",   "covers",   "search",   "quality", "release", "plan",   "team", "budget",
                               "schedule", "customer", "feedback", "latency", "index",   "review", "def",  "return"};
  const std::string vocab = bench::vocabulary(words);
  auto embedder = bench::load_test_embedder(bench::write_vocabulary(dir, vocab));
  if (!embedder) return 1;

  // Bare extraction of the same files.
  const double extract_s = bench::bare_extraction_seconds(folder.root, folder.files);

  auto opened = store::Store::open(dir / "local-retrieval.sqlite3");
  if (!opened || !opened->upsert_source("bench", folder.root.string(), "local_only")) return 1;
  indexer::StoreLock lock("local index lock", std::move(*opened));

  // A second thread takes the lock every millisecond and records how long it waited.
  std::atomic<bool> done{false};
  std::vector<double> waits;
  std::thread prober([&] {
    while (!done) {
      const auto t = Clock::now();
      { auto g = lock.lock(); }
      waits.push_back(seconds_since(t) * 1000.0);
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  const auto i0 = Clock::now();
  indexer::IndexReport total;
  for (std::size_t at = 0; at < folder.files.size(); at += 10) {
    const std::vector<std::string> batch(folder.files.begin() + at,
                                         folder.files.begin() + std::min(folder.files.size(), at + 10));
    auto r = indexer::index_batch(lock, *embedder, "bench", folder.root, batch);
    if (!r) {
      std::fprintf(stderr, "index: %s\n", r.error().to_string().c_str());
      return 1;
    }
    total.merge(*r);
  }
  const double index_s = seconds_since(i0);
  done = true;
  prober.join();

  std::printf("folder: %zu files, %.2f MB\n", folder.files.size(), folder.bytes / 1e6);
  std::printf("index_batch: %.3f s (%.1f files/s, %.2f MB/s); indexed %llu, failed %zu, skipped %zu, chunks %llu\n",
              index_s, folder.files.size() / index_s, folder.bytes / 1e6 / index_s,
              static_cast<unsigned long long>(total.files_indexed), total.failed.size(), total.skipped.size(),
              static_cast<unsigned long long>(total.chunks_written));
  std::printf("bare extraction: %.3f s; ratio %.2f (goal <= 1.5)\n", extract_s, index_s / extract_s);
  std::printf("store-lock wait of another thread: max %.2f ms, p95 %.2f ms over %zu takes\n",
              percentile(waits, 1.0), percentile(waits, 0.95), waits.size());

  // Reranker against the bare session run of the same tensors.
  auto reranker = reranking::Reranker::load(fs::path(VELMORRITH_TEST_MODEL_DIR) / "reranker.onnx",
                                            bench::write_vocabulary(dir, vocab, "rvocab.txt"));
  auto session = inference::open_model_session(fs::path(VELMORRITH_TEST_MODEL_DIR) / "reranker.onnx");
  if (!reranker || !session) return 1;
  std::vector<std::string> passages;
  for (int i = 0; i < 20; ++i) passages.push_back(paragraph(i, i).substr(0, 400));
  const std::string query = "what does the report say about search quality";
  const auto q = *(*reranker)->encode_text(query);
  std::vector<reranking::PairEncoding> pairs;
  for (const auto& p : passages) {
    pairs.push_back(reranking::Reranker::encode_pair((*reranker)->cls_id(), (*reranker)->sep_id(), q,
                                                     *(*reranker)->encode_text(p)));
  }
  const auto inputs = reranking::Reranker::batch_inputs(pairs, (*reranker)->pad_id());
  constexpr int kRuns = 200;
  double ours = 1e9, bare = 1e9, encode = 1e9;
  for (int round = 0; round < 5; ++round) {
    auto t = Clock::now();
    for (int i = 0; i < kRuns; ++i) {
      std::vector<reranking::PairEncoding> again;
      const auto qq = *(*reranker)->encode_text(query);
      for (const auto& p : passages) {
        again.push_back(reranking::Reranker::encode_pair((*reranker)->cls_id(), (*reranker)->sep_id(), qq,
                                                         *(*reranker)->encode_text(p)));
      }
      (void)reranking::Reranker::batch_inputs(again, (*reranker)->pad_id());
    }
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
  std::error_code ec;
  fs::remove_all(dir, ec);
  return 0;
}
