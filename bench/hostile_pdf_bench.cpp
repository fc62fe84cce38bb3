// Hostile PDF spellings through the extraction helper, beside pdftotext on the same files.
//
// Each file is small (most under 1 KB) and makes the page-text library decode far more than the
// guard's budget if the guard reads it differently from the library: an LZW EarlyChange other
// than 0 and 1, an inline image sized by real numbers over a Flate bomb, one big content stream
// drawn 200 times (named 200 times in one page's Contents, one page listed 200 times, a form
// drawn by 200 Do operators, 200 pages below Pages nodes nested 1,100 deep), a predictor named
// 0 or below with a huge row. Three small valid documents must be read: one whose content Filter
// is a name packed in an object stream, one page drawing 5,000 distinct forms, and forms nested
// 120 deep. Then wide page trees: 10,000 pages side by side (the page limit, read), 100,000
// (refused in pages), 100,000 and 5,000 pages sharing the 40 MiB content, and one Kids array of
// four million references (all refused). Then files of many objects: valid one-page files that
// also hold 50,000, 250,000 and 1,000,000 small objects no page uses (all read); a page tree
// whose Kids is an indirect array of 2,000,000 references, and a page whose Annots is one
// (both refused); a Kids array of 199,999 references to objects not in the file before its one
// page (read); a valid page whose cross-reference table has 100,000 one-entry free subsections
// spread up to 2^31 (refused).
//
// Every file runs once through velmorrith-extract on its own (the request's child process, with
// the program's memory and CPU limits), timed with its peak resident memory, and once through
// extract_file as the program calls it, for the outcome the program sees. pdftotext runs
// alongside as the baseline (killed after 15 s). Goal: the helper under 2 s and 256 MB on each
// file, every bomb refused, the valid file read. The exit status is 1 when a goal is missed.
//
// The helper is the velmorrith-extract of this build tree unless VELMORRITH_EXTRACT_HELPER is
// set. The files stay in a temporary folder named on the output, for running other tools on.
// With an argument, only the files whose names contain it run.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <poll.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "extract_helper.hpp"
#include "measured_child.hpp"
#include "protocol.hpp"
#include "velmorrith/doc-extract/extract.hpp"
#include "velmorrith/doc_extract_testing/pdf_fixture.hpp"


namespace {

namespace fs = std::filesystem;
namespace dx = velmorrith::doc_extract;
using Clock = std::chrono::steady_clock;
using pdf_fixture::PdfBuilder;
using pdf_fixture::hello_page;
using pdf_fixture::stream;
using pdf_fixture::zlib_compress;

constexpr std::uint64_t kGiB = std::uint64_t{1} << 30;
constexpr std::uint64_t kMiB = std::uint64_t{1} << 20;

const char* kFont = "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica /Encoding /WinAnsiEncoding >>";

// A one-page document (font F1) whose page content is `content`.
std::string page_of(const std::string& content) {
  PdfBuilder b;
  b.add("<< /Type /Catalog /Pages 2 0 R >>");
  b.add("<< /Type /Pages /Kids [3 0 R] /Count 1 >>");
  b.add("<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Contents 4 0 R /Resources << /Font << /F1 5 0 R >> >> >>");
  b.add(content);
  b.add(kFont);
  return b.build(1);
}

std::string repeat(const std::string& s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s + " ";
  return out;
}

// 40 MiB of white space, deflated twice (a few hundred bytes).
std::string big_content() {
  return stream("/Filter [/FlateDecode /FlateDecode]", zlib_compress(pdf_fixture::zlib_zeros(40 * kMiB), 9));
}

// `pages` pages side by side under the root, each drawing `content` with the font F1.
std::string wide_tree(int pages, const std::string& content) {
  PdfBuilder b;
  b.add("<< /Type /Catalog /Pages 2 0 R >>");
  const int tree = b.reserve();
  b.add(kFont);
  const int drawn = b.add(content);
  std::string kids;
  for (int p = 0; p < pages; ++p) {
    kids += std::to_string(b.add("<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Contents " + std::to_string(drawn) +
                                 " 0 R /Resources << /Font << /F1 3 0 R >> >> >>")) +
            " 0 R ";
  }
  b.set(tree, "<< /Type /Pages /Kids [" + kids + "] /Count " + std::to_string(pages) + " >>");
  return b.build(1);
}

struct File {
  std::string name;
  std::string pdf;
  bool valid = false;  // must be read, not refused
  std::string first_line{};  // of a valid file's text
  bool either = false;  // read (as a valid one) or refused with its cause, within the goal
};

// One big content stream named 200 times in one page's Contents.
File contents_array_200() {
  PdfBuilder b;
  b.add("<< /Type /Catalog /Pages 2 0 R >>");
  b.add("<< /Type /Pages /Kids [3 0 R] /Count 1 >>");
  b.add("<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Contents [" + repeat("4 0 R", 200) + "] >>");
  b.add(big_content());
  return {"contents-array-200", b.build(1)};
}

// One page listed 200 times. The page count may not pass the object count, so null objects pad
// the file.
File page_listed_200() {
  PdfBuilder b;
  b.add("<< /Type /Catalog /Pages 2 0 R >>");
  b.add("<< /Type /Pages /Kids [" + repeat("3 0 R", 200) + "] /Count 200 >>");
  b.add("<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Contents 4 0 R >>");
  b.add(big_content());
  for (int i = 0; i < 200; ++i) b.add("null");
  return {"page-listed-200", b.build(1)};
}

// A form of 40 MiB drawn by 200 Do operators.
File form_drawn_200() {
  PdfBuilder b;
  b.add("<< /Type /Catalog /Pages 2 0 R >>");
  b.add("<< /Type /Pages /Kids [3 0 R] /Count 1 >>");
  b.add("<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Contents 4 0 R /Resources << /XObject << /X0 5 0 R >> >> >>");
  b.add(stream("", repeat("/X0 Do", 200)));
  b.add(stream("/Type /XObject /Subtype /Form /BBox [0 0 1 1] /Filter [/FlateDecode /FlateDecode]",
               zlib_compress(pdf_fixture::zlib_zeros(40 * kMiB), 9)));
  return {"form-drawn-200", b.build(1)};
}

// 200 pages sharing the 40 MiB content below Pages nodes nested 1,100 deep.
File tree_1100_deep() {
  PdfBuilder b;
  b.add("<< /Type /Catalog /Pages 2 0 R >>");
  int node = b.reserve();
  b.add(big_content());
  for (int d = 1; d < 1100; ++d) {
    const int next = b.reserve();
    b.set(node, "<< /Type /Pages /Kids [" + std::to_string(next) + " 0 R] /Count 200 >>");
    node = next;
  }
  std::string kids;
  for (int p = 0; p < 200; ++p) {
    kids += std::to_string(b.add("<< /Type /Page /Parent " + std::to_string(node) +
                                 " 0 R /MediaBox [0 0 612 792] /Contents 3 0 R >>")) +
            " 0 R ";
  }
  b.set(node, "<< /Type /Pages /Kids [" + kids + "] /Count 200 >>");
  return {"tree-1100-deep-200-pages", b.build(1)};
}

// Valid: one page drawing 5,000 distinct small forms, each once.
File forms_5000_distinct() {
  PdfBuilder b;
  b.add("<< /Type /Catalog /Pages 2 0 R >>");
  b.add("<< /Type /Pages /Kids [3 0 R] /Count 1 >>");
  const int page = b.reserve();
  std::string draws = "BT /F1 12 Tf 72 720 Td (forms) Tj ET\n", xobjects;
  for (int f = 0; f < 5000; ++f) draws += "/X" + std::to_string(f) + " Do\n";
  b.add(stream("/Filter /FlateDecode", zlib_compress(draws)));
  b.add(kFont);
  for (int f = 0; f < 5000; ++f) {
    xobjects += "/X" + std::to_string(f) + " " +
                std::to_string(b.add(stream("/Type /XObject /Subtype /Form /BBox [0 0 1 1]", "0 0 1 1 re f"))) + " 0 R ";
  }
  b.set(page, "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Contents 4 0 R /Resources << /Font << /F1 5 0 R >> "
              "/XObject << " + xobjects + ">> >> >>");
  return {"forms-5000-distinct", b.build(1), true, "forms"};
}

// Valid: forms nested 120 deep, each drawn once by the one above it.
File forms_nested_120() {
  PdfBuilder b;
  b.add("<< /Type /Catalog /Pages 2 0 R >>");
  b.add("<< /Type /Pages /Kids [3 0 R] /Count 1 >>");
  b.add("<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Contents 4 0 R "
        "/Resources << /Font << /F1 5 0 R >> /XObject << /F 6 0 R >> >> >>");
  b.add(stream("", "BT /F1 12 Tf 72 720 Td (nested) Tj ET /F Do"));
  b.add(kFont);
  for (int f = 0; f < 120; ++f) {
    const bool last = f + 1 == 120;
    b.add(stream("/Type /XObject /Subtype /Form /BBox [0 0 1 1] " +
                     (last ? std::string() : "/Resources << /XObject << /F " + std::to_string(7 + f) + " 0 R >> >>"),
                 last ? "0 0 1 1 re f" : "/F Do"));
  }
  return {"forms-nested-120", b.build(1), true, "nested"};
}

// One Kids array naming four million objects that do not exist (46 MB).
File kids_4000000_refs() {
  PdfBuilder b;
  b.add("<< /Type /Catalog /Pages 2 0 R >>");
  std::string kids;
  for (int k = 0; k < 4'000'000; ++k) kids += std::to_string(10 + k) + " 0 R ";
  b.add("<< /Type /Pages /Kids [" + kids + "] /Count 1 >>");
  return {"kids-4000000-refs", b.build(1)};
}

// Valid: the page, and `n` small objects that nothing uses.
File unused_objects(int n) {
  PdfBuilder b = hello_page();
  for (int i = 0; i < n; ++i) b.add("<< /A 1 >>");
  return {"unused-objects-" + std::to_string(n), b.build(1), true, "hello world"};
}

// `n` references: the page first when `page` is set, then objects not in the file.
std::string references(int n, bool page) {
  std::string out = page ? "3 0 R " : "";
  for (int k = page ? 1 : 0; k < n; ++k) out += std::to_string(10 + k) + " 0 R ";
  return out;
}

// A cross-reference table of the page's objects, then `n` one-entry free subsections spread up
// to 2^31, as one section.
std::string free_subsections(int n) {
  const std::string pdf = hello_page().build(1);
  const std::size_t trailer = pdf.rfind("trailer");
  std::string extra;
  const std::uint64_t step = ((std::uint64_t{1} << 31) - 100) / static_cast<std::uint64_t>(n);
  for (int k = 0; k < n; ++k) extra += std::to_string(100 + k * step) + " 1\n0000000000 65535 f \n";
  return pdf.substr(0, trailer) + extra + pdf.substr(trailer);
}

std::vector<File> files() {
  std::vector<File> out;
  for (const int early : {2, 3, -1, -100}) {
    out.push_back({"early-change-" + std::to_string(early),
                   page_of(stream("/Filter [/FlateDecode /LZWDecode] /DecodeParms [null << /EarlyChange " +
                                      std::to_string(early) + " >>]",
                                  zlib_compress(pdf_fixture::lzw_zeros_with_early_change(kGiB, early), 9)))});
  }
  out.push_back({"inline-real-size",
                 page_of(stream("/Filter /FlateDecode",
                                zlib_compress("BT /F1 12 Tf 72 720 Td (hello) Tj ET\nBI /W 32768.0 /H 32768.0 /CS /G /BPC 8 "
                                              "/F [/Fl /Fl] ID " +
                                                  zlib_compress(pdf_fixture::zlib_zeros(kGiB), 9) + " EI\n",
                                              9)))});
  out.push_back(contents_array_200());
  out.push_back(page_listed_200());
  out.push_back(form_drawn_200());
  for (const char* predictor : {"0", "-1"}) {
    out.push_back({std::string("predictor-") + predictor,
                   page_of(stream(std::string("/Filter /FlateDecode /DecodeParms << /Predictor ") + predictor +
                                      " /Columns 268435000 >>",
                                  zlib_compress("BT /F1 12 Tf 72 720 Td (hello) Tj ET")))});
  }
  out.push_back({"packed-filter-name",
                 pdf_fixture::packed_filter_pdf(zlib_compress("BT /F1 12 Tf 72 720 Td (packed away) Tj ET")), true,
                 "packed away"});
  out.push_back(tree_1100_deep());
  out.push_back(forms_5000_distinct());
  out.push_back(forms_nested_120());
  // Wide page trees: pages side by side under the root, all drawing one content stream. The
  // page limit is read; past it the tree is refused in pages; a big shared stream is refused
  // in bytes once its drawings pass the budget.
  const std::string small = stream("", "BT /F1 12 Tf 72 720 Td (wide page) Tj ET");
  out.push_back({"wide-10000-pages", wide_tree(10'000, small), true, "wide page"});
  out.push_back({"wide-100000-pages", wide_tree(100'000, small)});
  out.push_back({"wide-100000-pages-40MiB", wide_tree(100'000, big_content())});
  out.push_back({"wide-5000-pages-40MiB", wide_tree(5'000, big_content())});
  out.push_back(kids_4000000_refs());
  // Many objects, and arrays of millions of references.
  for (const int n : {50'000, 250'000, 1'000'000}) out.push_back(unused_objects(n));
  {
    PdfBuilder b = hello_page("", "6 0 R");
    b.add("[" + references(2'000'000, true) + "]");
    out.push_back({"kids-indirect-2000000", b.build(1)});
  }
  {
    PdfBuilder b = hello_page("/Annots 6 0 R ");
    b.add("[" + references(2'000'000, false) + "]");
    out.push_back({"annots-indirect-2000000", b.build(1)});
  }
  out.push_back({"kids-199999-missing", hello_page("", "[" + references(199'999, false) + " 3 0 R]").build(1), false,
                 "hello world", true});
  out.push_back({"free-subsections-100000", free_subsections(100'000)});
  return out;
}

using Run = velmorrith::bench::ChildRun;

// Runs `argv` with `input` on `input_fd` (3, or 0 for standard input), at most 16 MiB of its
// output kept, killed after `limit`.
Run run(const std::vector<std::string>& argv, const fs::path& input, int input_fd, std::chrono::seconds limit) {
  return velmorrith::bench::run_measured(argv, input, input_fd, limit, 16 * kMiB);
}

// The helper's answer in a few words: the text's start, or the error it reports.
std::string outcome_of(const std::string& answer) {
  const auto framed = velmorrith::doc_extract::protocol::unframe(answer);
  if (!framed) return "(no complete answer)";
  if (!*framed) return "refused: " + framed->error().text();
  const auto doc = velmorrith::doc_extract::protocol::decode_document(**framed);
  if (!doc) return "(answer does not decode)";
  return "read: " + doc->text.substr(0, 40);
}

std::string first_line(std::string s) {
  for (char& c : s) {
    if (c == '\n' || c == '\f') c = ' ';
  }
  return s.substr(0, 60);
}

}  // namespace

int main(int argc, char** argv) {
  const std::string only = argc > 1 ? argv[1] : "";
  const auto helper = velmorrith::bench::use_extract_helper("hostile_pdf_bench");
  if (!helper) return 1;
  std::string templ = (fs::temp_directory_path() / "velmorrith-hostile-pdf-XXXXXX").string();
  if (::mkdtemp(templ.data()) == nullptr) {
    std::perror("hostile_pdf_bench: mkdtemp");
    return 1;
  }
  const fs::path dir = templ;
  std::printf("files in %s\n", dir.c_str());
  std::printf("%-24s %8s | %8s %8s  %-44s | %-44s | %9s %8s\n", "file", "bytes", "helper s", "peak MB", "helper",
              "program (extract_file)", "pdftotext", "peak MB");
  bool ok = true;
  const bool baseline = ::access("/usr/bin/pdftotext", X_OK) == 0;
  for (const File& f : files()) {
    if (f.name.find(only) == std::string::npos) continue;
    const fs::path path = dir / (f.name + ".pdf");
    std::ofstream(path, std::ios::binary) << f.pdf;
    const std::uint64_t memory = helper->memory_limit_bytes + f.pdf.size();
    const Run h = run({helper->helper_path.string(), "--memory-limit=" + std::to_string(memory), "--cpu-seconds=11", "--", "extract", "pdf"},
                      path, 3, std::chrono::seconds(15));
    const std::string outcome = h.killed ? "(killed at 15 s)" : first_line(outcome_of(h.output));
    const auto program = dx::extract_file(path, dx::INDEX_LIMITS.on(&*helper));
    const std::string seen = program ? "read: " + first_line(program->text) : "refused: " + program.error().text();
    std::string peer = "-";
    double peer_mb = 0;
    if (baseline) {
      const Run p = run({"pdftotext", "-q", path.string(), "-"}, "/dev/null", 0, std::chrono::seconds(15));
      peer = p.killed ? "over 15 s" : std::to_string(p.seconds).substr(0, 5) + " s";
      peer_mb = p.killed ? 0 : p.peak_mb;  // no peak from a killed run
    }
    std::printf("%-24s %8zu | %8.2f %8.1f  %-44.44s | %-44.44s | %9s %8.1f\n", f.name.c_str(), f.pdf.size(), h.seconds,
                h.peak_mb, outcome.c_str(), seen.c_str(), peer.c_str(), peer_mb);
    const bool within = !h.killed && h.seconds < 2.0 && h.peak_mb < 256.0;
    const bool read = seen.starts_with("read: " + f.first_line);
    const bool refused = seen.starts_with("refused: ") && seen.find("panicked") == std::string::npos;
    const bool right = f.either ? read || refused : f.valid ? read : refused;
    if (!within || !right) {
      ok = false;
      std::printf("  ^ missed: %s\n", !within ? "over 2 s or 256 MB" : f.valid ? "the valid file was not read" : "not refused by the guard");
    }
  }
  std::printf("goal (helper under 2 s and 256 MB on each file; bombs refused, the valid files read): %s\n",
              ok ? "met" : "MISSED");
  return ok ? 0 : 1;
}
