// Extraction throughput over a generated corpus of DOCX, XLSX, HTML, RTF and PDF files, side by
// side with Debian's command-line converters (docx2txt, xlsx2csv, html2text, unrtf --text,
// pdftotext). Both sides run one process per file: ours through extract_file (the pre-started
// velmorrith-extract forks a fresh child per file, the text read back over its pipe), theirs
// through posix_spawn with a fixed argument list and the text read back from its standard
// output. The two runs alternate file by file, so that a busy machine slows both alike.
//
// A third column times the same readers called directly in this process on the bytes already in
// memory: the difference to ours is what the helper process costs per file. (The corpus is our
// own generated files, so parsing it here is safe; real input is never parsed outside the helper.)
//
// The helper is the velmorrith-extract of this build tree unless VELMORRITH_EXTRACT_HELPER is
// set in the environment.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "extract_helper.hpp"
#include "protocol.hpp"
#include "readers.hpp"
#include "velmorrith/doc-extract/extract.hpp"
#include "velmorrith/doc_extract_testing/pdf_fixture.hpp"

extern char** environ;

namespace fs = std::filesystem;
namespace dx = velmorrith::doc_extract;

namespace {

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

// ---- corpus ------------------------------------------------------------------------------------

std::string make_zip(const std::vector<std::pair<std::string, std::string>>& entries) {
  zip_error_t error;
  zip_error_init(&error);
  zip_source_t* archive = zip_source_buffer_create(nullptr, 0, 0, &error);
  if (archive == nullptr) return {};
  zip_source_keep(archive);
  zip_t* z = zip_open_from_source(archive, ZIP_TRUNCATE, &error);
  if (z == nullptr) {
    zip_source_free(archive);
    return {};
  }
  for (const auto& [name, data] : entries) {
    zip_file_add(z, name.c_str(), zip_source_buffer(z, data.data(), data.size(), 0), ZIP_FL_ENC_UTF_8);
  }
  zip_close(z);
  std::string out;
  if (zip_source_open(archive) == 0) {
    char buf[65536];
    for (zip_int64_t n; (n = zip_source_read(archive, buf, sizeof buf)) > 0;) out.append(buf, static_cast<std::size_t>(n));
    zip_source_close(archive);
  }
  zip_source_free(archive);
  zip_error_fini(&error);
  return out;
}

std::string words(int i, int n) {
  static const char* kWords[] = {"budget",   "review",     "quarterly", "migration", "latency",  "customer",
                                 "roadmap",  "incident",   "throughput", "contract", "renewal",  "pipeline",
                                 "forecast", "onboarding", "vendor",    "capacity",  "release",  "escalation"};
  constexpr int kCount = sizeof kWords / sizeof kWords[0];
  std::string s;
  for (int k = 0; k < n; ++k) {
    if (k) s += ' ';
    s += kWords[(i * 7 + k * 5 + (i * k) % 11) % kCount];
  }
  return s;
}

const char* kXmlDecl = "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n";
const char* kPackageRels = "http://schemas.openxmlformats.org/package/2006/relationships";
const char* kOfficeRels = "http://schemas.openxmlformats.org/officeDocument/2006/relationships";

// A package's content types: the defaults for relationships and XML, then `overrides`.
std::string content_types(const std::string& overrides) {
  return std::string(kXmlDecl) +
         "<Types xmlns=\"http://schemas.openxmlformats.org/package/2006/content-types\">"
         "<Default Extension=\"rels\" ContentType=\"application/vnd.openxmlformats-package.relationships+xml\"/>"
         "<Default Extension=\"xml\" ContentType=\"application/xml\"/>" +
         overrides + "</Types>";
}

// A package's relationships, naming `main` as its office document.
std::string package_rels(const std::string& main) {
  return std::string(kXmlDecl) + "<Relationships xmlns=\"" + kPackageRels + "\"><Relationship Id=\"rId1\" Type=\"" +
         kOfficeRels + "/officeDocument\" Target=\"" + main + "\"/></Relationships>";
}

std::string docx_file(int seed) {
  std::string body;
  for (int p = 0; p < 600; ++p) {
    if (p % 40 == 0) {
      body += "<w:p><w:pPr><w:pStyle w:val=\"Heading2\"/></w:pPr><w:r><w:t>Section " + std::to_string(p) +
              "</w:t></w:r></w:p>";
    }
    body += "<w:p><w:r><w:t xml:space=\"preserve\">" + words(seed + p, 30) +
            " </w:t></w:r><w:r><w:rPr><w:b/></w:rPr><w:t>&amp; more</w:t></w:r></w:p>";
  }
  body += "<w:tbl><w:tblPr><w:tblLook w:firstRow=\"1\"/></w:tblPr>";
  for (int r = 0; r < 40; ++r) {
    body += "<w:tr>";
    for (int c = 0; c < 4; ++c) body += "<w:tc><w:p><w:r><w:t>" + words(seed + r * 4 + c, 2) + "</w:t></w:r></w:p></w:tc>";
    body += "</w:tr>";
  }
  body += "</w:tbl>";
  return make_zip(
      {{"[Content_Types].xml",
        content_types("<Override PartName=\"/word/document.xml\" "
                      "ContentType=\"application/vnd.openxmlformats-officedocument.wordprocessingml.document.main+xml\"/>")},
       {"_rels/.rels", package_rels("word/document.xml")},
       {"word/document.xml",
        std::string(kXmlDecl) +
            "<w:document xmlns:w=\"http://schemas.openxmlformats.org/wordprocessingml/2006/main\"><w:body>" + body +
            "</w:body></w:document>"}});
}

std::string xlsx_file(int seed) {
  std::string shared = std::string(kXmlDecl) +
                       "<sst xmlns=\"http://schemas.openxmlformats.org/spreadsheetml/2006/main\" count=\"200\" "
                       "uniqueCount=\"200\">";
  for (int i = 0; i < 200; ++i) shared += "<si><t>" + words(seed + i, 3) + "</t></si>";
  shared += "</sst>";
  std::string rows;
  for (int r = 1; r <= 2000; ++r) {
    const std::string n = std::to_string(r);
    rows += "<row r=\"" + n + "\">";
    rows += "<c r=\"A" + n + "\" t=\"s\"><v>" + std::to_string((r * 7 + seed) % 200) + "</v></c>";
    rows += "<c r=\"B" + n + "\"><v>" + std::to_string(r * 13 + seed) + "</v></c>";
    rows += "<c r=\"C" + n + "\" t=\"s\"><v>" + std::to_string((r * 11) % 200) + "</v></c></row>";
  }
  const std::string main_ns = "http://schemas.openxmlformats.org/spreadsheetml/2006/main";
  return make_zip(
      {{"[Content_Types].xml",
        content_types("<Override PartName=\"/xl/workbook.xml\" "
                      "ContentType=\"application/vnd.openxmlformats-officedocument.spreadsheetml.sheet.main+xml\"/>"
                      "<Override PartName=\"/xl/worksheets/sheet1.xml\" "
                      "ContentType=\"application/vnd.openxmlformats-officedocument.spreadsheetml.worksheet+xml\"/>"
                      "<Override PartName=\"/xl/sharedStrings.xml\" "
                      "ContentType=\"application/vnd.openxmlformats-officedocument.spreadsheetml.sharedStrings+xml\"/>")},
       {"_rels/.rels", package_rels("xl/workbook.xml")},
       {"xl/workbook.xml", std::string(kXmlDecl) + "<workbook xmlns=\"" + main_ns + "\" xmlns:r=\"" + kOfficeRels +
                               "\"><sheets><sheet name=\"Data\" sheetId=\"1\" r:id=\"rId1\"/></sheets></workbook>"},
       {"xl/_rels/workbook.xml.rels",
        std::string(kXmlDecl) + "<Relationships xmlns=\"" + kPackageRels + "\"><Relationship Id=\"rId1\" Type=\"" +
            kOfficeRels + "/worksheet\" Target=\"worksheets/sheet1.xml\"/><Relationship Id=\"rId2\" Type=\"" +
            kOfficeRels + "/sharedStrings\" Target=\"sharedStrings.xml\"/></Relationships>"},
       {"xl/sharedStrings.xml", shared},
       {"xl/worksheets/sheet1.xml", std::string(kXmlDecl) + "<worksheet xmlns=\"" + main_ns + "\"><sheetData>" + rows +
                                        "</sheetData></worksheet>"}});
}

std::string html_file(int seed) {
  std::string s = "<!DOCTYPE html><html><head><meta charset=\"utf-8\"><title>Report</title>"
                  "<style>p{margin:0}</style></head><body>";
  for (int p = 0; p < 400; ++p) {
    if (p % 40 == 0) s += "<h2>Part " + std::to_string(p) + "</h2>";
    s += "<p>" + words(seed + p, 25) + " <b>bold</b> &amp; <a href=\"#x\">link</a>&nbsp;end.</p>\n";
  }
  s += "<table><tr><th>Name</th><th>Value</th></tr>";
  for (int r = 0; r < 60; ++r) s += "<tr><td>" + words(seed + r, 2) + "</td><td>" + std::to_string(r) + "</td></tr>";
  return s + "</table></body></html>";
}

std::string rtf_file(int seed) {
  std::string s = "{\\rtf1\\ansi{\\fonttbl{\\f0 Arial;}}{\\colortbl;\\red0\\green0\\blue0;}\\f0 ";
  for (int p = 0; p < 400; ++p) {
    s += words(seed + p, 25) + " caf\\'e9 \\u8364? \\b bold\\b0 .\\par\n";
    if (p % 100 == 99) s += "\\page ";
  }
  for (int r = 0; r < 40; ++r) s += "\\trowd " + words(seed + r, 2) + "\\cell " + std::to_string(r) + "\\cell\\row\n";
  return s + "}";
}

// A text PDF of 12 pages, 45 lines each, in Helvetica; content streams stored as they are.
std::string pdf_file(int seed) {
  std::vector<std::string> pages;
  for (int page = 0; page < 12; ++page) {
    std::string text = "Page " + std::to_string(page + 1) + " of the report";
    for (int line = 0; line < 45; ++line) text += "\n" + words(seed + page * 45 + line, 11);
    pages.push_back(std::move(text));
  }
  return pdf_fixture::text_pdf(pdf_fixture::pages_of(pages));
}

// ---- processes ---------------------------------------------------------------------------------

std::string find_in_path(const std::string& name) {
  const char* path = std::getenv("PATH");
  const std::string p = path ? path : "/usr/bin:/bin";
  std::size_t start = 0;
  while (start <= p.size()) {
    const std::size_t end = p.find(':', start);
    const fs::path candidate = fs::path(p.substr(start, end == std::string::npos ? std::string::npos : end - start)) / name;
    if (!candidate.empty() && ::access(candidate.c_str(), X_OK) == 0) return candidate;
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return {};
}

struct RunResult {
  bool ok = false;          // started, exited with 0
  std::uint64_t output = 0;  // bytes written to standard output
};

// Runs the program with a fixed argument list and no shell; its standard output is read to the
// end (as our side reads the helper's answer), its standard error goes to /dev/null unless
// show_errors is set.
RunResult run_program(const std::string& program, const std::vector<std::string>& args, bool show_errors = false) {
  RunResult result;
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return result;
  std::vector<std::string> owned;
  owned.reserve(args.size() + 1);
  owned.push_back(program);
  owned.insert(owned.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : owned) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
  if (!show_errors) posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(fds[1]);
  if (rc != 0) {
    ::close(fds[0]);
    return result;
  }
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fds[0], buf, sizeof buf);
    if (n > 0) {
      result.output += static_cast<std::uint64_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    break;
  }
  ::close(fds[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  result.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  return result;
}

// ---- the table ---------------------------------------------------------------------------------

struct Format {
  std::string extension;
  std::string (*make)(int);
  std::string converter;
  std::vector<std::string> (*converter_args)(const std::string& file);
};

struct Side {
  double seconds = 0;
  std::size_t ok = 0;
  std::uint64_t text = 0;  // bytes of text produced
};

std::string ms_per_file(const Side& s, std::size_t files) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.2f", 1000.0 * s.seconds / static_cast<double>(files));
  return buf;
}

std::string rate(double bytes, double seconds) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.1f", seconds > 0 ? bytes / 1e6 / seconds : 0.0);
  return buf;
}

std::string load_average() {
  std::ifstream in("/proc/loadavg");
  std::string one;
  in >> one;
  return one.empty() ? "?" : one;
}

// ---- the run ----------------------------------------------------------------------------------

constexpr int kFiles = 24;  // files per format

std::vector<Format> formats() {
  return {
      {"docx", &docx_file, "docx2txt", [](const std::string& f) { return std::vector<std::string>{f, "-"}; }},
      {"xlsx", &xlsx_file, "xlsx2csv", [](const std::string& f) { return std::vector<std::string>{f}; }},
      {"html", &html_file, "html2text", [](const std::string& f) { return std::vector<std::string>{f}; }},
      {"rtf", &rtf_file, "unrtf", [](const std::string& f) { return std::vector<std::string>{"--text", f}; }},
      {"pdf", &pdf_file, "pdftotext", [](const std::string& f) { return std::vector<std::string>{f, "-"}; }},
  };
}

// What a process costs before any work: a bare one, and a helper answering a two-line CSV.
void process_costs(const dx::ExtractLimits& limits) {
  constexpr int kCalls = 20;
  auto start = Clock::now();
  for (int i = 0; i < kCalls; ++i) (void)run_program("/bin/true", {});
  std::printf("bare process (/bin/true), per run:   %7.2f ms\n", 1000.0 * seconds_since(start) / kCalls);
  start = Clock::now();
  for (int i = 0; i < kCalls; ++i) (void)dx::extract_with_limits("h\nv\n", "csv", limits);
  std::printf("helper start-up and answer, per call: %7.2f ms\n", 1000.0 * seconds_since(start) / kCalls);
}

// A call in a running program on a tiny file: the median of many, against the goal.
void tiny_file_median(const dx::ExtractLimits& limits) {
  const fs::path tiny = fs::temp_directory_path() / ("velmorrith-bench-tiny-" + std::to_string(::getpid()) + ".html");
  std::ofstream(tiny, std::ios::binary) << "<html><body><p>A sixty-byte page of text.</p></body></html>";
  std::vector<double> ms;
  for (int i = 0; i < 101; ++i) {
    const auto start = Clock::now();
    (void)dx::extract_file(tiny, limits);
    ms.push_back(1000.0 * seconds_since(start));
  }
  std::sort(ms.begin(), ms.end());
  std::printf("extract_file, %zu-byte HTML file, median of %zu: %.2f ms (goal: at most 3 ms)\n",
              static_cast<std::size_t>(fs::file_size(tiny)), ms.size(), ms[ms.size() / 2]);
  fs::remove(tiny);
}

// One format's generated files, written under the bench's folder and kept in memory.
struct Corpus {
  std::vector<std::string> files;
  std::vector<std::string> contents;
  std::uint64_t bytes = 0;
};

Corpus write_corpus(const fs::path& dir, const Format& f) {
  Corpus c;
  for (int i = 0; i < kFiles; ++i) {
    c.contents.push_back(f.make(i));
    c.bytes += c.contents.back().size();
    const fs::path p = dir / ("f" + std::to_string(i) + "." + f.extension);
    std::ofstream(p, std::ios::binary) << c.contents.back();
    c.files.push_back(p);
  }
  return c;
}

// One format's three sides, and the first file each process side failed on.
struct FormatRun {
  std::string converter;  // its path; empty when it is not installed
  Side ours, theirs, inproc;
  std::optional<std::string> first_failure;  // the converter's
  std::optional<std::string> our_failure;    // with our error
};

// Ours and theirs, alternating file by file, after one untimed call per side.
void time_processes(const Corpus& corpus, const Format& f, FormatRun& run, const dx::ExtractLimits& limits) {
  // One untimed call per side warms the page cache and the binaries.
  (void)dx::extract_file(corpus.files.front(), limits);
  if (!run.converter.empty()) (void)run_program(run.converter, f.converter_args(corpus.files.front()));
  for (const auto& p : corpus.files) {
    auto start = Clock::now();
    const auto doc = dx::extract_file(p, limits);
    run.ours.seconds += seconds_since(start);
    if (doc) {
      ++run.ours.ok;
      run.ours.text += doc->text.size();
    } else if (!run.our_failure) {
      run.our_failure = p + ": " + doc.error().text();
    }
    if (run.converter.empty()) continue;
    start = Clock::now();
    const RunResult r = run_program(run.converter, f.converter_args(p));
    run.theirs.seconds += seconds_since(start);
    if (r.ok) {
      ++run.theirs.ok;
      run.theirs.text += r.output;
    } else if (!run.first_failure) {
      run.first_failure = p;
    }
  }
}

// The same reader called in this process on the bytes in memory.
Side time_in_process(const Corpus& corpus, const Format& f) {
  Side inproc;
  if (const auto reader = dx::reader_for(f.extension)) {
    (void)(*reader)(corpus.contents.front());
    const auto start = Clock::now();
    for (const auto& c : corpus.contents) {
      const auto doc = (*reader)(c);
      if (doc) {
        ++inproc.ok;
        inproc.text += doc->text.size();
      }
    }
    inproc.seconds = seconds_since(start);
  }
  return inproc;
}

void print_format_row(const Format& f, const Corpus& corpus, const FormatRun& run) {
  const std::size_t files = corpus.files.size();
  const double b = static_cast<double>(corpus.bytes);
  std::string ratio = "-", their_ms = "-", their_rate = "-", their_text = "-";
  if (!run.converter.empty()) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.2f", run.ours.seconds / run.theirs.seconds);
    ratio = buf;
    their_ms = ms_per_file(run.theirs, files);
    their_rate = rate(b, run.theirs.seconds);
    std::snprintf(buf, sizeof buf, "%.2f", static_cast<double>(run.theirs.text) / 1e6);
    their_text = buf;
  }
  std::printf("%-5s %5zu %8.2f | %9s %9s %6s | %8s %8s | %9s %8s | %7.2f %7s  %s%s\n", f.extension.c_str(), files,
              b / 1e6, ms_per_file(run.ours, files).c_str(), their_ms.c_str(), ratio.c_str(),
              rate(b, run.ours.seconds).c_str(), their_rate.c_str(), ms_per_file(run.inproc, files).c_str(),
              rate(b, run.inproc.seconds).c_str(), static_cast<double>(run.ours.text) / 1e6, their_text.c_str(),
              run.converter.empty() ? (f.converter + " not installed, skipped").c_str() : f.converter.c_str(),
              (!run.converter.empty() && run.theirs.ok != files) ? " (failed on some files)" : "");
}

// The notes on what a side did not read; the converter's own message for its first failure
// goes to stderr at once.
void note_failures(const Format& f, const Corpus& corpus, const FormatRun& run, std::vector<std::string>& notes) {
  const std::size_t files = corpus.files.size();
  if (run.ours.ok != files) {
    notes.push_back(f.extension + ": ours read " + std::to_string(run.ours.ok) + " of " + std::to_string(files) +
                    " files; first error: " + run.our_failure.value_or("?"));
  }
  if (run.inproc.ok != files) {
    notes.push_back(f.extension + ": the in-process reader read " + std::to_string(run.inproc.ok) + " of " +
                    std::to_string(files) + " files");
  }
  if (run.first_failure) {
    notes.push_back(f.extension + ": " + f.converter + " read " + std::to_string(run.theirs.ok) + " of " +
                    std::to_string(files) + " files; its message for " + *run.first_failure + " follows");
    std::fflush(stdout);
    std::fprintf(stderr, "-- %s on %s:\n", f.converter.c_str(), run.first_failure->c_str());
    (void)run_program(run.converter, f.converter_args(*run.first_failure), true);
  }
}

// The table: a row per format, ours beside theirs beside the in-process reader.
void format_table(const fs::path& dir, std::vector<std::string>& notes, const dx::ExtractLimits& limits) {
  std::printf("\n%-5s %5s %8s | %9s %9s %6s | %8s %8s | %9s %8s | %7s %7s  %s\n", "fmt", "files", "MB", "ours", "theirs",
              "ratio", "ours", "theirs", "in-proc", "in-proc", "text", "text", "converter");
  std::printf("%-5s %5s %8s | %9s %9s %6s | %8s %8s | %9s %8s | %7s %7s\n", "", "", "", "ms/file", "ms/file", "", "MB/s",
              "MB/s", "ms/file", "MB/s", "ours MB", "thr MB");
  for (const auto& f : formats()) {
    const Corpus corpus = write_corpus(dir, f);
    FormatRun run;
    run.converter = find_in_path(f.converter);
    time_processes(corpus, f, run, limits);
    run.inproc = time_in_process(corpus, f);
    print_format_row(f, corpus, run);
    note_failures(f, corpus, run, notes);
  }
  std::printf("\nours: extract_file, one fresh helper child per file; theirs: the converter, one process per\n"
              "file; ratio: our time over theirs (below 1 is faster; goal: at most 0.5); in-proc: the same reader\n"
              "called in this process on bytes in memory; MB/s: input bytes per second; text: bytes of text produced.\n");
}

// Concurrent callers: eight threads with four helper slots against one caller, on the same
// files (the DOCX corpus), as calls per second.
void concurrent_calls(const fs::path& dir, const dx::RunnerConfig& helper) {
  std::vector<fs::path> files;
  for (int i = 0; i < kFiles; ++i) {
    const fs::path p = dir / ("c" + std::to_string(i) + ".docx");
    std::ofstream(p, std::ios::binary) << docx_file(i);
    files.push_back(p);
  }
  dx::RunnerConfig four = helper;
  four.max_concurrent = 4;
  const dx::ExtractLimits limits = dx::INDEX_LIMITS.on(&four);
  constexpr int kRounds = 2;
  auto start = Clock::now();
  for (int r = 0; r < kRounds; ++r) {
    for (const auto& f : files) (void)dx::extract_file(f, limits);
  }
  const double single = kRounds * static_cast<double>(files.size()) / seconds_since(start);
  constexpr int kCallers = 8;
  std::vector<std::thread> callers;
  start = Clock::now();
  for (int c = 0; c < kCallers; ++c) {
    callers.emplace_back([&] {
      for (int r = 0; r < kRounds; ++r) {
        for (const auto& f : files) (void)dx::extract_file(f, limits);
      }
    });
  }
  for (auto& t : callers) t.join();
  const double multi = kCallers * kRounds * static_cast<double>(files.size()) / seconds_since(start);
  std::printf("\nconcurrent calls: one caller %.1f calls/s, %d callers on 4 slots %.1f calls/s: %.2fx (goal: at "
              "least 3x)\n",
              single, kCallers, multi, multi / single);
}

// This process's figure `key` of /proc/self/status, in KiB.
double status_kib(const char* key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with(key)) return std::stod(line.substr(std::strlen(key)));
  }
  return 0;
}

// The parent's memory for one large answer: the peak above the resident size before the
// call, less the document the call returns, against the answer's size.
void answer_buffer(const fs::path& dir, const dx::ExtractLimits& limits) {
  std::string page = "<html><body>";
  while (page.size() < 20'000'000) page += "<p>" + words(static_cast<int>(page.size() % 997), 40) + "</p>\n";
  page += "</body></html>";
  const fs::path big = dir / "big.html";
  std::ofstream(big, std::ios::binary) << page;
  page = std::string();
  std::ofstream("/proc/self/clear_refs") << "5";
  const double before = status_kib("VmRSS:");
  const auto doc = dx::extract_file(big, limits);
  const double peak = status_kib("VmHWM:");
  if (doc) {
    const double kept = static_cast<double>(doc->text.capacity()) / 1024;
    const double answer = static_cast<double>(dx::protocol::encode_document(*doc).size() + 17) / 1024;
    std::printf("answer buffer: %.1f MB answer, parent peak above the document it returns %.1f MB (%.2fx)\n",
                answer / 1024, (peak - before - kept) / 1024, (peak - before - kept) / answer);
  } else {
    std::printf("answer buffer: the large page failed: %s\n", doc.error().text().c_str());
  }
}

}  // namespace

int main() {
  const auto helper = velmorrith::bench::use_extract_helper("doc_extract_bench");
  if (!helper) return 1;
  const dx::ExtractLimits limits = dx::INDEX_LIMITS.on(&*helper);

  std::string templ = (fs::temp_directory_path() / "velmorrith-extract-bench-XXXXXX").string();
  if (::mkdtemp(templ.data()) == nullptr) {
    std::perror("doc_extract_bench: mkdtemp");
    return 1;
  }
  const fs::path dir = templ;
  std::printf("load average at start: %s\n", load_average().c_str());
  process_costs(limits);
  tiny_file_median(limits);
  std::vector<std::string> notes;
  format_table(dir, notes, limits);
  concurrent_calls(dir, *helper);
  answer_buffer(dir, limits);
  for (const auto& note : notes) std::printf("note: %s\n", note.c_str());
  std::printf("load average at end: %s\n", load_average().c_str());
  std::error_code ec;
  fs::remove_all(dir, ec);
  return 0;
}
