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
// spread up to 2^31 (refused). Then the guard's own reading (pdf_shapes.hpp): 100,000 trailers
// nested through strings, behind comments and in hex strings, thousands of Filters referring to
// one long string or to headers nested in one (all valid, read); 1,000 pages of 200 links each
// in qpdf's object streams, and 60,000 links in one object stream (read or refused by their
// values); an Index of a million empty ranges, 1,000 pages sharing a Font or an XObject
// dictionary of 199,999 entries (refused); a page showing "4194304 0 obj" and an attached PDF
// numbering its object 5,000,000 (valid, read).
//
// Every file runs once through velmorrith-extract on its own (the request's child process, with
// the program's memory and CPU limits), timed with its peak resident memory, and once through
// extract_file as the program calls it, for the outcome the program sees. pdftotext runs
// alongside as the baseline (killed after 15 s). Goal: every valid file read within 1.5 times
// pdftotext's time and memory on it (at least 2 s and 256 MB), every bomb refused with its cause
// within 2 s and 256 MB. Then every shape that a count sizes runs at x1, x10 and x100 through the
// guard alone: its time and the memory it adds may grow from one size to the next by at most
// 1.5 times the bytes' ratio. The exit status is 1 when a goal is missed.
//
// The helper is the velmorrith-extract of this build tree unless VELMORRITH_EXTRACT_HELPER is
// set. The files stay in a temporary folder named on the output, for running other tools on.
// With an argument, only the files whose names contain it run.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <malloc.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <poll.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "extract_helper.hpp"
#include "measured_child.hpp"
#include "protocol.hpp"
#include "velmorrith/doc-extract/extract.hpp"
#include "velmorrith/doc-extract/pdf_guard.hpp"
#include "velmorrith/doc_extract_testing/pdf_fixture.hpp"
#include "velmorrith/doc_extract_testing/pdf_shapes.hpp"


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

// One big content stream named `n` times in one page's Contents.
File contents_array(int n = 200) {
  PdfBuilder b;
  b.add("<< /Type /Catalog /Pages 2 0 R >>");
  b.add("<< /Type /Pages /Kids [3 0 R] /Count 1 >>");
  b.add("<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Contents [" + repeat("4 0 R", n) + "] >>");
  b.add(big_content());
  return {"contents-array-" + std::to_string(n), b.build(1)};
}

// One page listed `n` times. The page count may not pass the object count, so null objects pad
// the file.
File page_listed(int n = 200) {
  PdfBuilder b;
  b.add("<< /Type /Catalog /Pages 2 0 R >>");
  b.add("<< /Type /Pages /Kids [" + repeat("3 0 R", n) + "] /Count " + std::to_string(n) + " >>");
  b.add("<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Contents 4 0 R >>");
  b.add(big_content());
  for (int i = 0; i < n; ++i) b.add("null");
  return {"page-listed-" + std::to_string(n), b.build(1)};
}

// A form of 40 MiB drawn by `n` Do operators.
File form_drawn(int n = 200) {
  PdfBuilder b;
  b.add("<< /Type /Catalog /Pages 2 0 R >>");
  b.add("<< /Type /Pages /Kids [3 0 R] /Count 1 >>");
  b.add("<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Contents 4 0 R /Resources << /XObject << /X0 5 0 R >> >> >>");
  b.add(stream("", repeat("/X0 Do", n)));
  b.add(stream("/Type /XObject /Subtype /Form /BBox [0 0 1 1] /Filter [/FlateDecode /FlateDecode]",
               zlib_compress(pdf_fixture::zlib_zeros(40 * kMiB), 9)));
  return {"form-drawn-" + std::to_string(n), b.build(1)};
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

// Valid: one page drawing `n` distinct small forms, each once.
File forms_distinct(int n = 5'000) {
  PdfBuilder b;
  b.add("<< /Type /Catalog /Pages 2 0 R >>");
  b.add("<< /Type /Pages /Kids [3 0 R] /Count 1 >>");
  const int page = b.reserve();
  std::string draws = "BT /F1 12 Tf 72 720 Td (forms) Tj ET\n", xobjects;
  for (int f = 0; f < n; ++f) draws += "/X" + std::to_string(f) + " Do\n";
  b.add(stream("/Filter /FlateDecode", zlib_compress(draws)));
  b.add(kFont);
  for (int f = 0; f < n; ++f) {
    xobjects += "/X" + std::to_string(f) + " " +
                std::to_string(b.add(stream("/Type /XObject /Subtype /Form /BBox [0 0 1 1]", "0 0 1 1 re f"))) + " 0 R ";
  }
  b.set(page, "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Contents 4 0 R /Resources << /Font << /F1 5 0 R >> "
              "/XObject << " + xobjects + ">> >> >>");
  return {"forms-" + std::to_string(n) + "-distinct", b.build(1), true, "forms"};
}

// Valid: forms nested `n` deep, each drawn once by the one above it.
File forms_nested(int n = 120) {
  PdfBuilder b;
  b.add("<< /Type /Catalog /Pages 2 0 R >>");
  b.add("<< /Type /Pages /Kids [3 0 R] /Count 1 >>");
  b.add("<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Contents 4 0 R "
        "/Resources << /Font << /F1 5 0 R >> /XObject << /F 6 0 R >> >> >>");
  b.add(stream("", "BT /F1 12 Tf 72 720 Td (nested) Tj ET /F Do"));
  b.add(kFont);
  for (int f = 0; f < n; ++f) {
    const bool last = f + 1 == n;
    b.add(stream("/Type /XObject /Subtype /Form /BBox [0 0 1 1] " +
                     (last ? std::string() : "/Resources << /XObject << /F " + std::to_string(7 + f) + " 0 R >> >>"),
                 last ? "0 0 1 1 re f" : "/F Do"));
  }
  return {"forms-nested-" + std::to_string(n), b.build(1), true, "nested"};
}

// One Kids array naming `n` objects that do not exist (four million: 46 MB).
File kids_refs(int n = 4'000'000) {
  PdfBuilder b;
  b.add("<< /Type /Catalog /Pages 2 0 R >>");
  std::string kids;
  for (int k = 0; k < n; ++k) kids += std::to_string(10 + k) + " 0 R ";
  b.add("<< /Type /Pages /Kids [" + kids + "] /Count 1 >>");
  return {"kids-" + std::to_string(n) + "-refs", b.build(1)};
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
  out.push_back(contents_array());
  out.push_back(page_listed());
  out.push_back(form_drawn());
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
  out.push_back(forms_distinct());
  out.push_back(forms_nested());
  // Wide page trees: pages side by side under the root, all drawing one content stream. The
  // page limit is read; past it the tree is refused in pages; a big shared stream is refused
  // in bytes once its drawings pass the budget.
  const std::string small = stream("", "BT /F1 12 Tf 72 720 Td (wide page) Tj ET");
  out.push_back({"wide-10000-pages", wide_tree(10'000, small), true, "wide page"});
  out.push_back({"wide-100000-pages", wide_tree(100'000, small)});
  out.push_back({"wide-100000-pages-40MiB", wide_tree(100'000, big_content())});
  out.push_back({"wide-5000-pages-40MiB", wide_tree(5'000, big_content())});
  out.push_back(kids_refs());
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
  // The guard's own reading: keywords nested in what a parse of another reads, one value many
  // streams refer to (all valid); pages of many links (read or refused by their values); an
  // Index of a million empty ranges and shared resources (refused); words that read as the
  // file's structure in stream data (valid).
  out.push_back({"nested-trailers-100000", pdf_shapes::nested_trailers(100'000), true, "hello world"});
  out.push_back({"open-trailers-100000", pdf_shapes::nested_trailers(100'000, false), true, "hello world"});
  out.push_back({"commented-trailers-100000", pdf_shapes::commented_trailers(100'000), true, "hello world"});
  out.push_back({"hex-trailers-100000", pdf_shapes::hex_trailers(100'000), true, "hello world"});
  out.push_back({"filter-ref-2000x10MB", pdf_shapes::shared_filter_reference(2'000, 10'000'000), true, "hello world"});
  out.push_back({"filter-ref-20000x2MB", pdf_shapes::shared_filter_reference(20'000, 2'000'000), true, "hello world"});
  out.push_back({"nested-definitions-100000", pdf_shapes::nested_definitions(100'000), true, "hello world"});
  out.push_back({"links-1000x200-objstm", pdf_shapes::link_pages(1'000, 200), false, "hello world", true});
  out.push_back({"links-21-pages-60000-in-one", pdf_shapes::links_in_one_object_stream(21, 60'000), false, "hello world", true});
  out.push_back({"index-1000000-pairs", pdf_shapes::index_pairs(1'000'000)});
  out.push_back({"fonts-1000-pages-199999", pdf_shapes::shared_fonts(1'000, 199'999)});
  out.push_back({"xobjects-1000-pages-199999", pdf_shapes::shared_xobjects(1'000, 199'999, 50)});
  out.push_back({"page-showing-4194304-0-obj", pdf_shapes::page_showing_header(4'194'304), true, ""});
  out.push_back({"attached-pdf-object-5000000", pdf_shapes::attached_pdf_numbered(5'000'000), true, "hello world"});
  return out;
}

// Every shape whose size a count sets, by the count at ×1 (×10 and ×100 follow). Each runs at
// the three sizes, so the helper's time and memory can be held against the file's bytes.
struct Scaled {
  std::string name;
  std::function<std::string(int)> make;  // the file at a multiple of the base count
};

std::vector<Scaled> scaled_shapes() {
  using namespace pdf_shapes;
  const std::string small = stream("", "BT /F1 12 Tf 72 720 Td (wide page) Tj ET");
  return {
      {"nested-trailers", [](int k) { return nested_trailers(1'000 * k); }},
      {"open-trailers", [](int k) { return nested_trailers(1'000 * k, false); }},
      {"commented-trailers", [](int k) { return commented_trailers(1'000 * k); }},
      {"hex-trailers", [](int k) { return hex_trailers(1'000 * k); }},
      {"filter-ref", [](int k) { return shared_filter_reference(20 * k, 100'000 * k); }},
      {"nested-definitions", [](int k) { return nested_definitions(1'000 * k); }},
      {"link-pages", [](int k) { return link_pages(10 * k, 200); }},
      {"links-in-one-stream", [](int k) { return links_in_one_object_stream(3, 600 * k); }},
      {"index-pairs", [](int k) { return index_pairs(10'000 * k); }},
      {"shared-fonts", [](int k) { return shared_fonts(10 * k, 2'000 * k); }},
      {"shared-xobjects", [](int k) { return shared_xobjects(10 * k, 2'000 * k, 50); }},
      {"contents-array", [](int k) { return contents_array(2 * k).pdf; }},
      {"page-listed", [](int k) { return page_listed(2 * k).pdf; }},
      {"form-drawn", [](int k) { return form_drawn(2 * k).pdf; }},
      {"forms-distinct", [](int k) { return forms_distinct(50 * k).pdf; }},
      {"forms-nested", [](int k) { return forms_nested(k == 1 ? 2 : 12 * k / 10).pdf; }},
      {"wide-pages", [small](int k) { return wide_tree(100 * k, small); }},
      {"kids-refs", [](int k) { return kids_refs(40'000 * k).pdf; }},
      {"unused-objects", [](int k) { return unused_objects(10'000 * k).pdf; }},
      {"kids-indirect", [](int k) {
         PdfBuilder b = hello_page("", "6 0 R");
         b.add("[" + references(20'000 * k, true) + "]");
         return b.build(1);
       }},
      {"annots-indirect", [](int k) {
         PdfBuilder b = hello_page("/Annots 6 0 R ");
         b.add("[" + references(20'000 * k, false) + "]");
         return b.build(1);
       }},
      {"free-subsections", [](int k) { return free_subsections(1'000 * k); }},
  };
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

std::uint64_t status_kib(const char* key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with(key)) return std::strtoull(line.c_str() + std::strlen(key), nullptr, 10);
  }
  return 0;
}

// The guard alone on `pdf`, in a forked child of its own so that no memory freed earlier in the
// bench serves it: its seconds and the resident memory it adds (MB); negative when unmeasured.
std::pair<double, double> guard_in_child(const std::string& pdf) {
  int fds[2];
  if (::pipe(fds) != 0) return {-1, -1};
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(fds[0]);
    ::malloc_trim(0);
    std::ofstream("/proc/self/clear_refs") << "5";  // the peak starts over from here
    const auto before = static_cast<double>(status_kib("VmRSS:"));
    const auto start = Clock::now();
    (void)velmorrith::pdf_guard::load_guarded(pdf);
    const double result[2] = {std::chrono::duration<double>(Clock::now() - start).count(),
                              (static_cast<double>(status_kib("VmHWM:")) - before) / 1024.0};
    (void)!::write(fds[1], result, sizeof result);
    ::_exit(0);
  }
  ::close(fds[1]);
  double result[2] = {-1, -1};
  if (child < 0 || ::read(fds[0], result, sizeof result) != static_cast<ssize_t>(sizeof result)) result[0] = result[1] = -1;
  ::close(fds[0]);
  if (child > 0) ::waitpid(child, nullptr, 0);
  return {result[0], result[1]};
}

// The guard's time and the memory it adds at ×1, ×10 and ×100 of each shape: from one size to
// the next neither may grow by more than 1.5 times the file's bytes did. Whether the file is
// read or refused does not matter here (the table above holds the outcomes, the helper's time
// and memory with the text reader's). True when every shape holds.
bool scaling(const fs::path& dir, const std::string& only) {
  std::printf("\nscaling: the guard's time and added memory at x1, x10, x100 (each step at most 1.5 times the bytes' ratio)\n");
  std::printf("%-22s %10s %8s %8s | %10s %8s %8s | %10s %8s %8s\n", "shape", "bytes", "s", "MB", "x10 bytes", "s", "MB",
              "x100 bytes", "s", "MB");
  bool ok = true;
  for (const Scaled& shape : scaled_shapes()) {
    if (shape.name.find(only) == std::string::npos) continue;
    struct Point {
      double bytes, seconds, mb;
    };
    std::vector<Point> points;
    for (const int k : {1, 10, 100}) {
      const std::string pdf = shape.make(k);
      const fs::path path = dir / (shape.name + "-x" + std::to_string(k) + ".pdf");
      std::ofstream(path, std::ios::binary) << pdf;
      // The best of three runs, so that a busy moment does not read as growth.
      Point best{static_cast<double>(pdf.size()), 1e9, 1e9};
      for (int run_no = 0; run_no < 3; ++run_no) {
        const auto [seconds, mb] = guard_in_child(pdf);
        if (seconds < 0) continue;
        best.seconds = std::min(best.seconds, seconds);
        best.mb = std::min(best.mb, mb);
      }
      points.push_back(best);
    }
    std::printf("%-22s %10.0f %8.3f %8.1f | %10.0f %8.3f %8.1f | %10.0f %8.3f %8.1f\n", shape.name.c_str(), points[0].bytes,
                points[0].seconds, points[0].mb, points[1].bytes, points[1].seconds, points[1].mb, points[2].bytes,
                points[2].seconds, points[2].mb);
    for (std::size_t i = 1; i < points.size(); ++i) {
      const double bytes = points[i].bytes / points[i - 1].bytes;
      // Below 5 ms and 1 MB a measure is mostly noise: smaller ones are held there.
      const double seconds = std::max(points[i].seconds, 0.005) / std::max(points[i - 1].seconds, 0.005);
      const double mb = std::max(points[i].mb, 1.0) / std::max(points[i - 1].mb, 1.0);
      if (seconds > 1.5 * bytes || mb > 1.5 * bytes) {
        ok = false;
        std::printf("  ^ missed at x%d: time x%.1f, memory x%.1f for bytes x%.1f\n", i == 1 ? 10 : 100, seconds, mb, bytes);
      }
    }
  }
  std::printf("goal (time and memory grow no faster than the bytes): %s\n", ok ? "met" : "MISSED");
  return ok;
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
    double peer_mb = 0, peer_seconds = 0;
    if (baseline) {
      const Run p = run({"pdftotext", "-q", path.string(), "-"}, "/dev/null", 0, std::chrono::seconds(15));
      peer = p.killed ? "over 15 s" : std::to_string(p.seconds).substr(0, 5) + " s";
      peer_mb = p.killed ? 0 : p.peak_mb;  // no peak from a killed run
      peer_seconds = p.killed ? 0 : p.seconds;
    }
    std::printf("%-24s %8zu | %8.2f %8.1f  %-44.44s | %-44.44s | %9s %8.1f\n", f.name.c_str(), f.pdf.size(), h.seconds,
                h.peak_mb, outcome.c_str(), seen.c_str(), peer.c_str(), peer_mb);
    const bool read = seen.starts_with("read: " + f.first_line);
    const bool refused = seen.starts_with("refused: ") && seen.find("panicked") == std::string::npos;
    // A file read may take 1.5 times what pdftotext takes on it (at least 2 s and 256 MB); a
    // refusal comes within 2 s and 256 MB.
    const bool peer_ran = baseline && peer_seconds > 0;
    const double most_seconds = read && peer_ran ? std::max(2.0, 1.5 * peer_seconds) : 2.0;
    const double most_mb = read && peer_ran ? std::max(256.0, 1.5 * peer_mb) : 256.0;
    const bool within = !h.killed && h.seconds < most_seconds && h.peak_mb < most_mb;
    const bool right = f.either ? read || refused : f.valid ? read : refused;
    if (!within || !right) {
      ok = false;
      std::printf("  ^ missed: %s\n", !within ? "over its time or memory" : f.valid ? "the valid file was not read" : "not refused by the guard");
    }
  }
  std::printf("goal (valid files read within 1.5 times pdftotext's time and memory, at least 2 s and 256 MB; "
              "bombs refused within 2 s and 256 MB): %s\n",
              ok ? "met" : "MISSED");
  const bool scaled = scaling(dir, only);
  return ok && scaled ? 0 : 1;
}
