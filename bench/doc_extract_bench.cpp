// Extraction throughput over a generated corpus of DOCX, XLSX, HTML and RTF files, through the
// real path (extract_file: a velmorrith-extract child per file), side by side with Debian's
// command-line converters where one is installed (docx2txt, xlsx2csv, html2text, unrtf). Each
// converter runs on the same files in the same run; the ratio is our time over theirs.
//
// The helper is looked up next to this program's build tree (../apps/extract) unless
// VELMORRITH_EXTRACT_HELPER names it.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zip.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "velmorrith/doc-extract/extract.hpp"

extern char** environ;

namespace fs = std::filesystem;
namespace dx = velmorrith::doc_extract;

namespace {

std::string make_zip(const std::vector<std::pair<std::string, std::string>>& entries) {
  zip_error_t error;
  zip_error_init(&error);
  zip_source_t* archive = zip_source_buffer_create(nullptr, 0, 0, &error);
  zip_source_keep(archive);
  zip_t* z = zip_open_from_source(archive, ZIP_TRUNCATE, &error);
  for (const auto& [name, data] : entries) {
    zip_file_add(z, name.c_str(), zip_source_buffer(z, data.data(), data.size(), 0), ZIP_FL_ENC_UTF_8);
  }
  zip_close(z);
  std::string out;
  zip_source_open(archive);
  char buf[65536];
  for (zip_int64_t n; (n = zip_source_read(archive, buf, sizeof buf)) > 0;) out.append(buf, static_cast<std::size_t>(n));
  zip_source_close(archive);
  zip_source_free(archive);
  zip_error_fini(&error);
  return out;
}

std::string words(int i, int n) {
  static const char* kWords[] = {"budget", "review", "quarterly", "migration", "latency", "customer",
                                 "roadmap", "incident", "throughput", "contract", "renewal", "pipeline"};
  std::string s;
  for (int k = 0; k < n; ++k) {
    if (k) s += ' ';
    s += kWords[(i * 7 + k * 3) % 12];
  }
  return s;
}

std::string docx_file(int seed) {
  std::string body;
  for (int p = 0; p < 300; ++p) {
    if (p % 25 == 0) body += "<w:p><w:pPr><w:pStyle w:val=\"Heading2\"/></w:pPr><w:r><w:t>Section " + std::to_string(p) + "</w:t></w:r></w:p>";
    body += "<w:p><w:r><w:t xml:space=\"preserve\">" + words(seed + p, 30) + "</w:t></w:r><w:r><w:t> &amp; more</w:t></w:r></w:p>";
  }
  body += "<w:tbl><w:tblPr><w:tblLook w:firstRow=\"1\"/></w:tblPr>";
  for (int r = 0; r < 40; ++r) {
    body += "<w:tr>";
    for (int c = 0; c < 4; ++c) body += "<w:tc><w:p><w:r><w:t>" + words(seed + r * 4 + c, 2) + "</w:t></w:r></w:p></w:tc>";
    body += "</w:tr>";
  }
  body += "</w:tbl>";
  return make_zip({{"[Content_Types].xml", "<Types/>"},
                   {"word/document.xml", "<w:document xmlns:w=\"urn:w\"><w:body>" + body + "</w:body></w:document>"}});
}

std::string xlsx_file(int seed) {
  std::string shared = "<sst>";
  for (int i = 0; i < 200; ++i) shared += "<si><t>" + words(seed + i, 3) + "</t></si>";
  shared += "</sst>";
  std::string rows;
  for (int r = 1; r <= 2000; ++r) {
    rows += "<row r=\"" + std::to_string(r) + "\">";
    rows += "<c r=\"A" + std::to_string(r) + "\" t=\"s\"><v>" + std::to_string((r * 7) % 200) + "</v></c>";
    rows += "<c r=\"B" + std::to_string(r) + "\"><v>" + std::to_string(r * 13) + "</v></c>";
    rows += "<c r=\"C" + std::to_string(r) + "\" t=\"s\"><v>" + std::to_string((r * 11) % 200) + "</v></c></row>";
  }
  return make_zip({{"[Content_Types].xml", "<Types/>"},
                   {"xl/workbook.xml", "<workbook><sheets><sheet name=\"Data\" sheetId=\"1\" r:id=\"rId1\"/></sheets></workbook>"},
                   {"xl/_rels/workbook.xml.rels",
                    "<Relationships><Relationship Id=\"rId1\" Target=\"worksheets/sheet1.xml\"/></Relationships>"},
                   {"xl/sharedStrings.xml", shared},
                   {"xl/worksheets/sheet1.xml", "<worksheet><sheetData>" + rows + "</sheetData></worksheet>"}});
}

std::string html_file(int seed) {
  std::string s = "<!DOCTYPE html><html><head><title>Report</title><style>p{margin:0}</style></head><body>";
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

std::string find_in_path(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::string p = path ? path : "/usr/bin:/bin";
  std::size_t start = 0;
  while (start <= p.size()) {
    const std::size_t end = p.find(':', start);
    const fs::path candidate = fs::path(p.substr(start, end - start)) / name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return {};
}

// Runs the program with fixed arguments, its output thrown away; true when it exits with 0.
bool run_quietly(const std::string& program, std::vector<std::string> args) {
  std::vector<char*> argv;
  std::string prog = program;
  argv.push_back(prog.data());
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return false;
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

struct Format {
  std::string extension;
  std::string (*make)(int);
  std::string converter;                                 // Debian package of the same name
  std::vector<std::string> (*converter_args)(const std::string& file);
};

double seconds_since(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

}  // namespace

int main() {
  fs::path helper;
  if (const char* env = std::getenv("VELMORRITH_EXTRACT_HELPER")) helper = env;
  else helper = fs::read_symlink("/proc/self/exe").parent_path().parent_path() / "apps" / "extract" / "velmorrith-extract";
  if (!fs::exists(helper)) {
    std::fprintf(stderr, "doc_extract_bench: the helper %s is missing; build velmorrith-extract first\n", helper.c_str());
    return 1;
  }
  dx::RunnerConfig config;
  config.helper_path = helper;
  dx::set_runner_config(config);

  std::string templ = (fs::temp_directory_path() / "velmorrith-extract-bench-XXXXXX").string();
  const fs::path dir = ::mkdtemp(templ.data());
  constexpr int kFiles = 40;
  const std::vector<Format> formats = {
      {"docx", &docx_file, "docx2txt", [](const std::string& f) { return std::vector<std::string>{f, "-"}; }},
      {"xlsx", &xlsx_file, "xlsx2csv", [](const std::string& f) { return std::vector<std::string>{f}; }},
      {"html", &html_file, "html2text", [](const std::string& f) { return std::vector<std::string>{f}; }},
      {"rtf", &rtf_file, "unrtf", [](const std::string& f) { return std::vector<std::string>{"--text", f}; }},
  };
  // What one call costs before any parsing: starting and fencing in a helper child.
  {
    constexpr int kCalls = 40;
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < kCalls; ++i) (void)dx::extract_with_limits("h\nv\n", "csv", dx::INDEX_LIMITS);
    std::printf("helper start-up and answer, per call: %.2f ms\n", 1000.0 * seconds_since(start) / kCalls);
  }
  std::printf("%-5s %6s %10s %12s %12s %14s %8s\n", "fmt", "files", "MB", "ours MB/s", "ours ms/file", "converter", "ratio");
  for (const auto& f : formats) {
    std::vector<std::string> files;
    std::uint64_t bytes = 0;
    for (int i = 0; i < kFiles; ++i) {
      const std::string data = f.make(i);
      bytes += data.size();
      const fs::path p = dir / ("f" + std::to_string(i) + "." + f.extension);
      std::ofstream(p, std::ios::binary) << data;
      files.push_back(p);
    }
    // One untimed pass warms the page cache and the helper binary.
    for (const auto& p : files) (void)dx::extract_file(p, dx::INDEX_LIMITS);
    auto start = std::chrono::steady_clock::now();
    std::size_t ok = 0;
    for (const auto& p : files) ok += dx::extract_file(p, dx::INDEX_LIMITS).has_value() ? 1 : 0;
    const double ours = seconds_since(start);
    const double mb = static_cast<double>(bytes) / 1e6;
    std::string theirs = "not installed";
    std::string ratio = "-";
    if (const std::string conv = find_in_path(f.converter); !conv.empty()) {
      for (const auto& p : files) run_quietly(conv, f.converter_args(p));
      start = std::chrono::steady_clock::now();
      bool all = true;
      for (const auto& p : files) all = run_quietly(conv, f.converter_args(p)) && all;
      const double t = seconds_since(start);
      char buf[64];
      std::snprintf(buf, sizeof buf, "%s %.1f MB/s%s", f.converter.c_str(), mb / t, all ? "" : "*");
      theirs = buf;
      std::snprintf(buf, sizeof buf, "%.2f", ours / t);
      ratio = buf;
    }
    std::printf("%-5s %6zu %10.2f %12.1f %12.2f %14s %8s\n", f.extension.c_str(), ok, mb, mb / ours,
                1000.0 * ours / static_cast<double>(files.size()), theirs.c_str(), ratio.c_str());
  }
  std::printf("ratio: our time over the converter's on the same files (below 1 is faster); * a converter run failed\n");
  fs::remove_all(dir);
  return 0;
}
