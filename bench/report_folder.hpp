// The generated report folders the indexing benches read: fifteen words the generated
// embedder's vocabulary lists, in paragraphs that differ by file and by place, written as DOCX,
// PDF, Markdown, Python and plain text.
#pragma once

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "velmorrith/doc_extract_testing/pdf_fixture.hpp"
#include "velmorrith/doc_extract_testing/zip_fixture.hpp"

namespace velmorrith::bench {

inline constexpr const char* kReportWords[] = {"the",      "report",   "covers",  "search", "quality",
                                               "release",  "plan",     "team",    "budget", "schedule",
                                               "customer", "feedback", "latency", "index",  "review"};

// Paragraph `n` of generated file `file`: 120 of the words, then a full stop.
inline std::string paragraph(int file, int n) {
  std::string s;
  for (int i = 0; i < 120; ++i) s += std::string(i ? " " : "") + kReportWords[(file * 7 + n * 3 + i) % 15];
  return s + ".";
}

// The first `paragraphs` paragraphs of file `file`, a blank line after each.
inline std::string text_of(int file, int paragraphs) {
  std::string s;
  for (int p = 0; p < paragraphs; ++p) s += paragraph(file, p) + "\n\n";
  return s;
}

// A Python module of twelve small functions, each with a comment line above it when
// `commented`.
inline std::string python_of(int file, bool commented) {
  std::string s = "\"\"\"Module " + std::to_string(file) + ".\"\"\"\n\n";
  for (int f = 0; f < 12; ++f) {
    if (commented) s += "# Returns the " + std::to_string(f) + "th total of the report.\n";
    s += "def total_" + std::to_string(f) + "(values):\n    acc = 0\n    for v in values:\n        acc += v * " +
         std::to_string(f + 1) + "\n    return acc\n\n";
  }
  return s;
}

// A folder of generated files: their paths below `root` in the order written, and their bytes.
struct ReportFolder {
  std::filesystem::path root;
  std::vector<std::string> files;
  std::uint64_t bytes = 0;
  void put(const std::string& name, const std::string& content) {
    std::filesystem::create_directories((root / name).parent_path());
    std::ofstream(root / name, std::ios::binary) << content;
    files.push_back(name);
    bytes += content.size();
  }
};

struct ReportFolderShape {
  int per_kind = 8;             // files of each kind
  bool in_parts = false;        // spread over four subfolders, part0 to part3
  bool commented_code = false;  // a comment line above each Python function
};

// `per_kind` files each of DOCX, PDF, Markdown, Python and plain text at `root`.
inline ReportFolder report_folder(const std::filesystem::path& root, const ReportFolderShape& shape) {
  ReportFolder f{root, {}, 0};
  std::filesystem::create_directories(root);
  for (int i = 0; i < shape.per_kind; ++i) {
    const std::string sub = shape.in_parts ? "part" + std::to_string(i % 4) + "/" : "";
    std::string body;
    for (int p = 0; p < 8; ++p) body += "<w:p><w:r><w:t>" + paragraph(i, p) + "</w:t></w:r></w:p>";
    f.put(sub + "doc" + std::to_string(i) + ".docx", doc_extract::fixture::docx(body));
    std::vector<std::string> pages;
    for (int p = 0; p < 4; ++p) pages.push_back(paragraph(i + 100, p).substr(0, 90));
    f.put(sub + "paper" + std::to_string(i) + ".pdf", pdf_fixture::text_pdf(pdf_fixture::pages_of(pages)));
    f.put(sub + "notes" + std::to_string(i) + ".md", "# Notes " + std::to_string(i) + "\n\n" + text_of(i + 200, 8));
    f.put(sub + "mod" + std::to_string(i) + ".py", python_of(i, shape.commented_code));
    f.put(sub + "plain" + std::to_string(i) + ".txt", text_of(i + 300, 8));
  }
  return f;
}

}  // namespace velmorrith::bench
