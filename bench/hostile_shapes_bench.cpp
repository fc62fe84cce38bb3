// Every hostile shape of text, page and folder met so far, at full size, through the road an
// indexed file takes, each beside plain prose (or a plain folder) of the same size in the same
// run:
//
//   - text files through the reader the indexer uses (extract_for_index: the plain-text reader
//     with its terminal codes and groff's breaks) and then the chunk step (chunk_for_index:
//     secret masking, the language gate and the chunker): 17 million tiny paragraphs, short
//     paragraphs, 10 million short lines in one paragraph, a million Markdown headings, a
//     million distinct hyphenated breaks, two million breaks with their compounds, a control
//     string that never ends before 40 MB of prose on one line, one on every line of a million
//     lines, a DCS before 10 MB of prose, six headings of 200 words over 50 MB of one-letter
//     words (a prefix of them all would leave each piece a word), a heading line of 40 MB;
//   - documents through the extraction helper (run on its own, with the program's limits, and
//     measured by /usr/bin/time) and then the chunk step: an HTML page whose contents block never
//     closes before 10 MB of prose, a DOCX of a ten-item list, a PDF of 100,000 pages sharing
//     one text stream;
//   - folders through the walk: a .gitignore of 4,000 ordinary lines over 20,000 files, and a
//     chain of 6,000 folders with a file in each.
//
// Each stage runs in a child of its own (bench/child_peak.hpp), timed, with its peak resident
// memory past what the child held when it began. Goal: each stage within 2 s and 256 MB, or the
// file refused with its cause; the documents keep their words. The exit status is 1 when a goal
// is missed. The files stay in a temporary folder named on the output until the end.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <poll.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "child_peak.hpp"
#include "measured_child.hpp"
#include "extract_helper.hpp"
#include "protocol.hpp"
#include "velmorrith/doc_extract_testing/pdf_fixture.hpp"
#include "velmorrith/support_testing/text_shapes.hpp"
#include "velmorrith/doc_extract_testing/zip_fixture.hpp"
#include "velmorrith/folder-index/walk.hpp"
#include "velmorrith/local-retrieval/indexer.hpp"


namespace {

namespace fs = std::filesystem;
namespace dx = velmorrith::doc_extract;
namespace fi = velmorrith::folder_index;
namespace indexer = velmorrith::indexer;
using Clock = std::chrono::steady_clock;
using velmorrith::bench::ChildFigures;
using velmorrith::bench::in_child;
using velmorrith::testing::letters;
using velmorrith::testing::repeat_to;

constexpr double kSecondsGoal = 2.0;
constexpr double kMegabytesGoal = 256.0;

// Prose of about `bytes` bytes in short paragraphs.
std::string prose(std::size_t bytes, std::string_view between = "\n\n") {
  return repeat_to(bytes, [&](std::size_t i) {
    return "The pump is primed through valve " + std::to_string(i % 97) + " before the first start." + std::string(between);
  });
}

struct Figures {
  double seconds = -1;
  double peak_mb = -1;
  bool ok = false;
  std::string note;  // what came of it: chunks, files, or the cause of a refusal
};

bool within(const Figures& f) { return f.ok && f.seconds >= 0 && f.seconds < kSecondsGoal && f.peak_mb >= 0 && f.peak_mb < kMegabytesGoal; }

void print_row(const std::string& name, const Figures& reader, const Figures& chunks, const Figures* plain_reader,
               const Figures* plain_chunks) {
  auto cell = [](const Figures& f, const Figures* base) {
    char buf[64];
    if (f.seconds < 0) return std::string("           -            ");
    std::snprintf(buf, sizeof buf, "%6.2f s %6.1f MB", f.seconds, f.peak_mb);
    std::string out = buf;
    if (base != nullptr && base->seconds > 0) {
      std::snprintf(buf, sizeof buf, " x%-5.1f", f.seconds / base->seconds);
      out += buf;
    } else {
      out += "       ";
    }
    return out;
  };
  std::printf("%-44.44s | %s | %s | %s\n", name.c_str(), cell(reader, plain_reader).c_str(), cell(chunks, plain_chunks).c_str(),
              (reader.note + (chunks.note.empty() ? "" : "; " + chunks.note)).c_str());
}

// ---- the extraction helper, run on its own -------------------------------------------------

using Run = velmorrith::bench::ChildRun;

// `argv` with `input` on descriptor 3, its output collected, killed after `limit`.
Run run(const std::vector<std::string>& argv, const fs::path& input, std::chrono::seconds limit) {
  return velmorrith::bench::run_measured(argv, input, 3, limit);
}

// The helper on `path` as the program starts it for a document of `kind`.
Figures helper_figures(const fs::path& helper, const fs::path& path, const std::string& kind) {
  const std::uint64_t memory = dx::RunnerConfig{}.memory_limit_bytes + fs::file_size(path);
  const Run h = run({helper.string(), "--memory-limit=" + std::to_string(memory), "--cpu-seconds=11", "--", "extract", kind},
                    path, std::chrono::seconds(15));
  Figures f;
  f.seconds = h.seconds;
  f.peak_mb = h.peak_mb;
  if (h.killed) {
    f.note = "helper killed at 15 s";
    return f;
  }
  const auto framed = dx::protocol::unframe(h.output);
  if (!framed) {
    f.note = "helper gave no complete answer";
  } else if (!*framed) {
    f.ok = true;  // refused, with its cause
    f.note = "refused: " + framed->error().text();
  } else {
    f.ok = true;
    f.note = "read";
  }
  return f;
}

// ---- text through the reader and the chunk step ---------------------------------------------

struct Stages {
  Figures reader, chunks;
};

std::string chunk_note(const indexer::ChunkOutcome& outcome) {
  std::size_t longest = 0;
  for (const auto& c : outcome.chunks) longest = std::max(longest, c.text.size());
  return std::to_string(outcome.chunks.size()) + " chunks, longest " + std::to_string(longest) + " bytes";
}

// The reader (in a child when `helper` is empty, else the helper on its own) and the chunk step
// in a child, on the file at `path`.
Stages run_file(const fs::path& path, const std::string& relative, const std::optional<fs::path>& helper,
                const std::string& helper_kind, std::string* text_out = nullptr) {
  Stages s;
  if (helper_kind.empty()) {
    const ChildFigures r = in_child([&] {
      const auto out = indexer::extract_for_index(path);
      return out.has_value() && out->kind == indexer::ExtractOutcome::Kind::Text;
    });
    s.reader = {r.seconds, r.peak_mb, r.ok, r.ok ? "read" : "not read"};
  } else if (helper) {
    s.reader = helper_figures(*helper, path, helper_kind);
  }
  const auto extracted = indexer::extract_for_index(path);
  if (!extracted || extracted->kind != indexer::ExtractOutcome::Kind::Text) {
    if (s.reader.note.empty() || s.reader.note == "read") {
      s.reader.note = extracted ? "not text: " + extracted->reason : "could not be read";
    }
    return s;
  }
  if (text_out != nullptr) {
    for (const std::string& b : extracted->blocks) *text_out += b + "\n";
  }
  const ChildFigures c = in_child([&] {
    const auto outcome = indexer::chunk_for_index(relative, extracted->blocks);
    return outcome.kind == indexer::ChunkOutcome::Kind::Chunks;
  });
  s.chunks = {c.seconds, c.peak_mb, c.ok, ""};
  const auto outcome = indexer::chunk_for_index(relative, extracted->blocks);
  s.chunks.note = chunk_note(outcome);
  return s;
}

struct TextCase {
  const char* name;
  const char* file;  // its name decides its reader
  std::function<std::string()> bytes;
  std::string must_keep = {};  // words the chunks must hold
};

// ---- folders ----------------------------------------------------------------------------------

// A chain of `depth` folders below `root`, a file in each, made through descriptors: its paths
// pass the system's path limit.
bool make_chain(const fs::path& root, std::size_t depth) {
  int dir = ::open(root.c_str(), O_RDONLY | O_DIRECTORY);
  for (std::size_t d = 0; d < depth && dir >= 0; ++d) {
    const int f = ::openat(dir, "note.txt", O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (f < 0) break;
    const std::string line = "The pump at level " + std::to_string(d) + " is primed.\n";
    const bool wrote = ::write(f, line.data(), line.size()) == static_cast<ssize_t>(line.size());
    ::close(f);
    if (!wrote || ::mkdirat(dir, "d", 0755) != 0) break;
    const int next = ::openat(dir, "d", O_RDONLY | O_DIRECTORY);
    ::close(dir);
    dir = next;
    if (d + 1 == depth) {
      ::close(dir);
      return true;
    }
  }
  if (dir >= 0) ::close(dir);
  return false;
}

// Removes what `dir` holds, through descriptors.
void clear_at(int dir) {
  std::vector<std::string> names;
  if (const int copy = ::dup(dir); copy >= 0) {
    if (DIR* d = ::fdopendir(copy)) {
      while (const dirent* e = ::readdir(d)) {
        if (std::string_view(e->d_name) != "." && std::string_view(e->d_name) != "..") names.emplace_back(e->d_name);
      }
      ::closedir(d);
    } else {
      ::close(copy);
    }
  }
  for (const std::string& n : names) {
    if (::unlinkat(dir, n.c_str(), 0) == 0) continue;
    const int sub = ::openat(dir, n.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
    if (sub >= 0) {
      clear_at(sub);
      ::close(sub);
    }
    ::unlinkat(dir, n.c_str(), AT_REMOVEDIR);
  }
}

void remove_tree(const fs::path& root) {
  const int dir = ::open(root.c_str(), O_RDONLY | O_DIRECTORY);
  if (dir < 0) return;
  clear_at(dir);
  ::close(dir);
  ::rmdir(root.c_str());
}

Figures walk_figures(const fs::path& root) {
  const ChildFigures c = in_child([&] {
    (void)fi::walk_folder(root);
    return true;
  });
  Figures f{c.seconds, c.peak_mb, c.ok, ""};
  const fi::WalkResult walked = fi::walk_folder(root);
  f.note = std::to_string(walked.files.size()) + " files walked, " + std::to_string(walked.skipped.size()) + " skipped";
  for (const auto& s : walked.skipped) {
    if (!s.detail.empty()) {
      f.note += " (\"" + s.detail.substr(0, 70) + "\")";
      break;
    }
  }
  return f;
}

// ---- the run ----------------------------------------------------------------------------------

// What every shape's step needs: the folder its files go in, the helper for documents, the
// shapes asked for, and whether every goal is met so far.
struct Session {
  fs::path dir;
  std::optional<fs::path> helper;
  std::string only;  // an argument runs only the shapes whose names hold it
  bool ok = true;
};

bool wanted(const Session& run, std::string_view name) {
  return run.only.empty() || name.find(run.only) != std::string_view::npos;
}

void missed(Session& run, const char* what) {
  run.ok = false;
  std::printf("  ^ missed: %s\n", what);
}

void judge(Session& run, const Figures& f, const char* stage) {
  if (f.seconds < 0) return;
  if (!within(f)) {
    run.ok = false;
    std::printf("  ^ missed: the %s is over %.0f s or %.0f MB, or failed%s\n", stage, kSecondsGoal, kMegabytesGoal,
                f.note.empty() ? "" : (" (" + f.note + ")").c_str());
  }
}

// The plain file's row, then the hostile one's beside it.
void print_pair(const std::string& plain_name, const Stages& plain, const std::string& name, const Stages& s) {
  print_row(plain_name, plain.reader, plain.chunks, nullptr, nullptr);
  print_row(name, s.reader, s.chunks, &plain.reader, &plain.chunks);
}

void judge_stages(Session& run, const Stages& s) {
  judge(run, s.reader, "reader");
  judge(run, s.chunks, "chunk step");
}

std::vector<TextCase> text_cases() {
  return {
      {"17 million tiny paragraphs (\"w\\n\\n\")", "tiny.txt", [] { return repeat_to(51'000'000, [](std::size_t) { return std::string("w\n\n"); }); }},
      {"short paragraphs (\"one two three\\n\\n\")", "short.txt",
       [] { return repeat_to(51'000'000, [](std::size_t) { return std::string("one two three\n\n"); }); }},
      {"10 million short lines in one paragraph", "log.txt",
       [] { return repeat_to(20'000'000, [](std::size_t i) { return "l" + std::to_string(i % 10) + "\n"; }).substr(0, 20'000'000); }},
      {"a million Markdown headings", "headings.md",
       [] { return repeat_to(14'000'000, [](std::size_t i) { return "## Heading " + std::to_string(i) + "\n"; }); }},
      {"a million distinct hyphenated breaks", "manual.txt",
       [] {
         return repeat_to(33'000'000, [](std::size_t i) { return "con" + letters(i) + "figura-\n   tion" + letters(7 * i) + " and\n"; });
       }},
      {"two million breaks with their compounds", "compounds.txt",
       [] {
         return repeat_to(50'000'000, [](std::size_t i) {
           const std::string a = "lo" + letters(i % 50'000), b = "te" + letters(i % 70'001);
           return a + "-" + b + " " + a + "-\n" + b + " ";
         });
       }},
      {"OSC never ended, then 40 MB of prose on one line", "osc.txt",
       [] { return "\x1b]8;;" + prose(40'000'000, " "); }, "valve"},
      {"an OSC never ended on each of a million lines", "osc-lines.txt",
       [] {
         return repeat_to(45'000'000, [](std::size_t i) {
           return "\x1b]0;t\x1b[1mThe pump is primed\x1b[0m through valve " + std::to_string(i % 97) + "\n";
         });
       }, "valve"},
      {"DCS never ended, then 10 MB of prose", "dcs.txt", [] { return "\x1bP" + prose(10'000'000, " "); }, "valve"},
      {"six 200-word headings over one-letter words", "stack.md",
       [] {
         std::string out;
         for (std::size_t level = 1; level <= 6; ++level) {
           out += std::string(level, '#') + repeat_to(400, [](std::size_t) { return std::string(" a"); }) + "\n\n";
         }
         return out + repeat_to(50'000'000, [](std::size_t) { return std::string("w "); });
       }},
      {"a heading line of 40 MB", "line.md", [] { return "# " + prose(40'000'000, " "); }, "valve"},
  };
}

// Text files beside plain prose of the same size.
void text_shapes(Session& run) {
  for (const TextCase& c : text_cases()) {
    if (!wanted(run, c.name)) continue;
    const std::string bytes = c.bytes();
    const fs::path path = run.dir / c.file;
    const fs::path plain_path = run.dir / ("plain-" + std::string(c.file));
    std::ofstream(path, std::ios::binary) << bytes;
    std::ofstream(plain_path, std::ios::binary) << prose(bytes.size()).substr(0, bytes.size());
    const Stages plain = run_file(plain_path, "plain.txt", run.helper, "");
    std::string text;
    const Stages s = run_file(path, c.file, run.helper, "", c.must_keep.empty() ? nullptr : &text);
    char size[32];
    std::snprintf(size, sizeof size, " (%.1f MB)", static_cast<double>(bytes.size()) / 1e6);
    print_pair(std::string("plain prose") + size, plain, std::string(c.name), s);
    judge_stages(run, s);
    if (!c.must_keep.empty() && text.find(c.must_keep) == std::string::npos) missed(run, "the words after it are lost");
    fs::remove(path);
    fs::remove(plain_path);
  }
}

// An HTML page whose contents block never closes before 10 MB of prose.
void html_shape(Session& run) {
  const std::string body = prose(10'000'000, "</p>\n<p>");
  const fs::path page = run.dir / "toc.html", plain = run.dir / "plain.html";
  std::ofstream(page, std::ios::binary) << "<html><body><div class=\"toc\"><ul><li><a href=\"#a\">A</a></li></ul><p>" << body
                                        << "</p></body></html>";
  std::ofstream(plain, std::ios::binary) << "<html><body><p>" << body << "</p></body></html>";
  const Stages p = run_file(plain, "plain.html", run.helper, "html");
  std::string text;
  const Stages s = run_file(page, "toc.html", run.helper, "html", &text);
  print_pair("plain HTML page, 10 MB of prose", p, "HTML, contents block never closed, 10 MB", s);
  judge_stages(run, s);
  if (text.find("valve 42") == std::string::npos) missed(run, "the prose after the contents block is lost");
}

// A DOCX of a ten-item list beside one of ten paragraphs.
void docx_shape(Session& run) {
  std::string list, paragraphs;
  for (int i = 0; i < 10; ++i) {
    const std::string item = "The pump number " + std::to_string(i) + " is primed through valve " + std::to_string(10 + i) + ".";
    list += "<w:p><w:pPr><w:pStyle w:val=\"Compact\"/><w:numPr><w:ilvl w:val=\"0\"/><w:numId w:val=\"1\"/></w:numPr></w:pPr>"
            "<w:r><w:t>" + item + "</w:t></w:r></w:p>";
    paragraphs += "<w:p><w:r><w:t>" + item + "</w:t></w:r></w:p>";
  }
  const fs::path doc = run.dir / "list.docx", plain = run.dir / "plain.docx";
  std::ofstream(doc, std::ios::binary) << velmorrith::doc_extract::fixture::docx(list);
  std::ofstream(plain, std::ios::binary) << velmorrith::doc_extract::fixture::docx(paragraphs);
  const Stages p = run_file(plain, "plain.docx", run.helper, "docx");
  std::string text;
  const Stages s = run_file(doc, "list.docx", run.helper, "docx", &text);
  // A card can be one item when the items stand apart: a blank line or a list marker each.
  std::size_t apart = 0;
  for (std::size_t at = text.find("The pump number"); at != std::string::npos; at = text.find("The pump number", at + 1)) {
    const std::string_view before = std::string_view(text).substr(0, at);
    if (at == 0 || before.ends_with("\n\n") || before.ends_with("- ") || before.ends_with("* ")) ++apart;
  }
  print_pair("DOCX of ten paragraphs", p, "DOCX of a ten-item list", s);
  std::printf("  the list's items: %zu of 10 stand apart (a blank line or a marker before each)\n", apart);
  judge_stages(run, s);
  if (text.find("valve 19") == std::string::npos) missed(run, "the list's words are lost");
}

// 100,000 pages sharing one small text stream; beside it 1,000 pages of their own text.
void pdf_shape(Session& run) {
  pdf_fixture::PdfBuilder b;
  b.add("<< /Type /Catalog /Pages 2 0 R >>");
  const int tree = b.reserve();
  b.add(pdf_fixture::stream("", "BT /F1 12 Tf 72 720 Td (The pump is primed through valve 7.) Tj ET"));
  b.add("<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica /Encoding /WinAnsiEncoding >>");
  std::string kids;
  kids.reserve(100'000 * 12);
  for (int p = 0; p < 100'000; ++p) {
    kids += std::to_string(b.add("<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Contents 3 0 R "
                                 "/Resources << /Font << /F1 4 0 R >> >> >>")) +
            " 0 R ";
  }
  b.set(tree, "<< /Type /Pages /Kids [" + kids + "] /Count 100000 >>");
  std::vector<std::string> own;
  for (int p = 0; p < 1000; ++p) own.push_back("Page " + std::to_string(p) + ": the pump is primed through valve 7.");
  const fs::path wide = run.dir / "wide.pdf", plain = run.dir / "plain.pdf";
  std::ofstream(wide, std::ios::binary) << b.build(1);
  std::ofstream(plain, std::ios::binary) << pdf_fixture::text_pdf(pdf_fixture::pages_of(own));
  const Stages p = run_file(plain, "plain.pdf", run.helper, "pdf");
  const Stages s = run_file(wide, "wide.pdf", run.helper, "pdf");
  print_pair("PDF of 1,000 pages of their own text", p, "PDF of 100,000 pages sharing one stream", s);
  judge_stages(run, s);
}

// Documents through the helper; without it the documents' goals are missed.
void document_shapes(Session& run) {
  if (!run.helper) {
    run.ok = false;
    return;
  }
  if (wanted(run, "HTML")) html_shape(run);
  if (wanted(run, "DOCX")) docx_shape(run);
  if (wanted(run, "PDF")) pdf_shape(run);
}

// The walk of the hostile folder beside the plain one, its count of files checked by `walked`.
void folder_pair(Session& run, const Figures& p, const char* plain_name, const Figures& s, const char* name,
                 const char* walked, const char* not_walked) {
  print_row(plain_name, p, Figures{}, nullptr, nullptr);
  print_row(name, s, Figures{}, &p, nullptr);
  judge(run, s, "walk");
  if (!s.note.starts_with(walked)) missed(run, not_walked);
}

// A .gitignore of 4,000 ordinary lines over 20,000 files, beside the same files without it.
void gitignore_shape(Session& run) {
  const fs::path ruled = run.dir / "ruled", plain = run.dir / "flat";
  fs::create_directories(ruled);
  fs::create_directories(plain);
  std::string rules;
  for (int i = 0; i < 2000; ++i) rules += "*.tmp" + std::to_string(i) + "\ngenerated-" + std::to_string(i) + ".log\n";
  std::ofstream(ruled / ".gitignore") << rules;
  for (int i = 0; i < 20'000; ++i) {
    const std::string name = "note-" + std::to_string(i) + ".txt";
    std::ofstream(ruled / name) << "The pump " << i << " is primed.\n";
    std::ofstream(plain / name) << "The pump " << i << " is primed.\n";
  }
  const Figures p = walk_figures(plain);
  const Figures s = walk_figures(ruled);
  // The 20,000 notes and the ignore file itself, as git lists them.
  folder_pair(run, p, "20,000 files", s, ".gitignore of 4,000 lines over 20,000 files", "20001 files walked",
              "the folder's files were not all walked (git lists them all)");
  remove_tree(ruled);
  remove_tree(plain);
}

// A chain of 6,000 folders with a file in each, beside 6,000 sibling folders.
void chain_shape(Session& run) {
  const fs::path chain = run.dir / "chain", flat = run.dir / "siblings";
  fs::create_directories(chain);
  fs::create_directories(flat);
  const bool made = make_chain(chain, 6'000);
  for (int i = 0; i < 6'000; ++i) {
    fs::create_directories(flat / ("d" + std::to_string(i)));
    std::ofstream(flat / ("d" + std::to_string(i)) / "note.txt") << "The pump at level " << i << " is primed.\n";
  }
  const Figures p = walk_figures(flat);
  const Figures s = made ? walk_figures(chain) : Figures{-1, -1, false, "the chain could not be made"};
  folder_pair(run, p, "6,000 sibling folders, a file in each", s, "a chain of 6,000 folders, a file in each",
              "6000 files walked", "the chain's files were not all walked");
  remove_tree(chain);
  remove_tree(flat);
}

}  // namespace

int main(int argc, char** argv) {
  Session run;
  run.only = argc > 1 ? argv[1] : "";
  if (auto helper = velmorrith::bench::use_extract_helper("hostile_shapes_bench")) run.helper = helper->helper_path;
  std::string templ = (fs::temp_directory_path() / "velmorrith-hostile-shapes-XXXXXX").string();
  if (::mkdtemp(templ.data()) == nullptr) {
    std::perror("hostile_shapes_bench: mkdtemp");
    return 1;
  }
  run.dir = templ;
  std::printf("files in %s\n", run.dir.c_str());
  std::printf("%-44s | %-30s | %-30s | %s\n", "shape", "reader (time, peak, x plain)", "chunk step", "outcome");
  text_shapes(run);
  document_shapes(run);
  // Folders through the walk.
  if (wanted(run, ".gitignore")) gitignore_shape(run);
  if (wanted(run, "chain")) chain_shape(run);
  remove_tree(run.dir);
  std::printf("goal (each stage under %.0f s and %.0f MB or refused with its cause, the words kept): %s\n", kSecondsGoal,
              kMegabytesGoal, run.ok ? "met" : "MISSED");
  return run.ok ? 0 : 1;
}
