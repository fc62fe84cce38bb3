// The reading window's native reader against the `tesseract` command on the same page images:
// pages per second of the reader's per-page path (page preparation in process, recognition in a
// fresh helper child, start-up included) and of one `tesseract` run per page, in the same run.
// Goal: the reader's time per page at most 1.2 times the command's.
//
//   kept_ocr_bench [pages]      (default 6; needs pdftoppm and tesseract)

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "velmorrith/doc-extract/extract.hpp"
#include "velmorrith/doc-extract/page_layout.hpp"
#include "velmorrith/doc-extract/recognize.hpp"
#include "velmorrith/doc_extract_testing/pdf_fixture.hpp"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
namespace doc_extract = velmorrith::doc_extract;

namespace {

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

double seconds_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

}  // namespace

int main(int argc, char** argv) {
  const int pages = argc > 1 ? std::max(1, std::atoi(argv[1])) : 6;
  doc_extract::RunnerConfig config;
  config.helper_path = VELMORRITH_EXTRACT_HELPER;
  if (!doc_extract::recognizer_version(doc_extract::kRecognizeTimeout, &config)) {
    std::puts("kept_ocr_bench: the recognition engine is not installed; nothing measured");
    return 0;
  }
  char tmpl[] = "/tmp/velmorrith-ocr-bench-XXXXXX";
  const fs::path dir = ::mkdtemp(tmpl);
  std::vector<std::string> texts;
  for (int i = 0; i < pages; ++i) {
    texts.push_back("Page " + std::to_string(i + 1) +
                    " of the quarterly report\nThe team shipped the new search feature on time\n"
                    "Revenue grew in every region and costs stayed flat\nThe next release adds offline reading");
  }
  std::ofstream(dir / "doc.pdf", std::ios::binary) << pdf_fixture::text_pdf(pdf_fixture::pages_of(texts));
  const std::string render = "pdftoppm -gray -r 150 " + (dir / "doc.pdf").string() + " " + (dir / "page").string();
  if (std::system(render.c_str()) != 0) {
    std::puts("kept_ocr_bench: pdftoppm failed; nothing measured");
    return 1;
  }
  std::vector<fs::path> images;
  for (const auto& e : fs::directory_iterator(dir)) {
    if (e.path().extension() == ".pgm") images.push_back(e.path());
  }
  std::sort(images.begin(), images.end());

  // Ours: the reader's path for one scan (prepare, then recognise in a helper child).
  std::size_t words = 0;
  auto t0 = Clock::now();
  for (const auto& p : images) {
    auto prepared = velmorrith::page_layout::prepare_page_for_ocr(read_file(p), 40'000'000, false, 0);
    if (!prepared) return 1;
    auto r = doc_extract::recognize_page(std::move(*prepared), doc_extract::kRecognizeTimeout, &config);
    if (!r) {
      std::printf("recognition failed: %s\n", r.error().text().c_str());
      return 1;
    }
    words += r->text.size();
  }
  const double ours = seconds_since(t0);

  // Baseline: the command, one process per page, the same images.
  t0 = Clock::now();
  for (const auto& p : images) {
    const std::string cmd = "OMP_THREAD_LIMIT=1 tesseract " + p.string() + " " + (dir / "out").string() +
                            " -l eng --dpi 300 >/dev/null 2>&1";
    if (std::system(cmd.c_str()) != 0) {
      std::puts("kept_ocr_bench: the tesseract command failed; no baseline");
      return 1;
    }
  }
  const double base = seconds_since(t0);
  const double n = static_cast<double>(images.size());
  std::printf("kept_ocr_bench: %zu pages, %zu bytes of text\n", images.size(), words);
  std::printf("  reader     %.2f pages/s (%.3f s/page)\n", n / ours, ours / n);
  std::printf("  tesseract  %.2f pages/s (%.3f s/page)\n", n / base, base / n);
  std::printf("  ratio      %.2fx the command's time per page (goal <= 1.20)\n", ours / base);
  fs::remove_all(dir);
  return 0;
}
