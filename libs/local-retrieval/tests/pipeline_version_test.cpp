// The pipeline version moves with what the indexer stores: a fixed set of documents, one or more
// of every kind the readers take, goes through extraction (the real helper) and the chunk step,
// and a digest of every chunk (text, heading, page, code span, id) and masking is held to the
// digest recorded for the running pipeline version. Folders indexed under an older version are
// read again at the next start, so a change in extracted text that keeps the version would
// leave the old chunks in place until their files change.
//
// When this test fails because the output changed, it prints the digest the build gives
// ("digest now: ..."; run `local_retrieval_pipeline_version_test`). If the last row's version
// was released, move the pipeline version (indexer::pipeline_version, src/indexer/chunk_step.cpp)
// and add a row with the new version and that digest: a released version's row never changes,
// it is the output that version stored. If it was not released yet, no user has folders indexed
// under it: put the printed digest in its row (branches that changed the output under the
// same unreleased version merge to that one row, with the digest the merged build prints). A
// version moved again before its release likewise replaces the last row's version. Documents
// join the set when the version moves, so that they reach what the move is for: each row's
// digest is of the set as it was when the row was added.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "dense_test_util.hpp"
#include "velmorrith/doc-extract/extract.hpp"
#include "velmorrith/doc_extract_testing/pdf_fixture.hpp"
#include "velmorrith/doc_extract_testing/zip_fixture.hpp"
#include "velmorrith/local-retrieval/indexer.hpp"
#include "velmorrith/support/hash.hpp"

namespace {

using namespace velmorrith;
namespace fs = std::filesystem;
namespace fixture = velmorrith::doc_extract::fixture;

struct Recorded {
  const char* version;
  const char* digest;  // SHA-256 of the fixture set's chunks under that version
};

// Oldest first; the last row is the running version's.
constexpr Recorded kRecorded[] = {
    {"chunker-11+extract-8+ocr-1+code-1+secrets-1+language-1",
     "2ce478438e042686d1865a477ad076075298290553765df408222ed486d537ca"},
    {"chunker-12+extract-8+ocr-1+code-1+secrets-1+language-1",
     "7c0acd41496dcc4d4fc97bdfee5a61cf2d89644df3d4d38fb96898381c3e72e8"},
    {"chunker-13+extract-9+ocr-1+code-1+secrets-1+language-1",
     "0fcd67171ca7fbffdd3d88f328f5215b9f4b8ee7a57e349b6461dfa06dba3112"},
};

const std::string kProse =
    "The harbour master keeps the tide tables for the whole coast. Each morning she writes the "
    "times of high and low water on the board beside the office, and the fishing boats plan their "
    "trips from what she writes there.";

// The documents, by relative path; every reader and both chunkers see at least one.
std::vector<std::pair<std::string, std::string>> documents() {
  std::vector<std::pair<std::string, std::string>> d;
  d.emplace_back("guide/page.html",
                 "<!doctype html><html><head><title>Tide tables</title></head><body>"
                 "<header><a href=\"/\">Home</a> <a href=\"/about\">About</a></header>"
                 "<nav><ul><li><a href=\"/a\">Charts</a></li><li><a href=\"/b\">Boats</a></li></ul></nav>"
                 "<div class=\"toc\"><ul><li><a href=\"#tides\">Tides</a></li><li><a href=\"#boats\">Boats</a></li></ul></div>"
                 "<main><h1 id=\"tides\">Tides</h1><p>" + kProse + "</p>"
                 "<p>The ferry <del>leaves at eight</del> leaves at nine.</p>"
                 "<h2 id=\"boats\">Boats</h2><ul><li>The ferry leaves at nine.</li><li>The trawler returns at dusk.</li></ul>"
                 "<table><tr><th>Day</th><th>High water</th></tr><tr><td>Monday</td><td>06:12</td></tr></table>"
                 "<pre><code>tide --port north --days 7</code></pre></main>"
                 "<aside>Related pages: the lighthouse, the pier.</aside>"
                 "<footer>Copyright the harbour office. All rights reserved.</footer></body></html>");
  // Furniture that holds a page's only prose, and furniture that never closes.
  d.emplace_back("guide/banner.html", "<title>Pier</title><body><header><p>" + kProse + "</p></header></body>");
  d.emplace_back("guide/unclosed.html",
                 "<html><body><header><a href=\"/\">Home</a> <a href=\"/docs\">Docs</a><h1>Pier</h1><p>" + kProse);
  // A contents block still open when the body ends.
  d.emplace_back("guide/contents.html", "<html><body><h1>Pier</h1><div class=\"toc\"><a href=\"#a\">Lamps</a><p>" + kProse +
                                            "</p></body></html>");
  // A listing too long for one chunk.
  std::string listing = "# Tide log\n\n```\n";
  for (int i = 0; i < 1000; ++i) listing += "tide " + std::to_string(i) + " north 06:12 low\n";
  d.emplace_back("notes/log.md", listing + "```\n");
  d.emplace_back("notes/readme.md",
                 "# Harbour notes\n\n" + kProse + "\n\nThe tide ~~rises at noon~~ turns at one.\n\n"
                 "## Boats\n\n- The ferry leaves at nine.\n- The trawler returns at dusk.\n\n"
                 "| Day | High water |\n|---|---|\n| Monday | 06:12 |\n\n```sh\ntide --port north\n```\n");
  // A heading of a hundred words over its paragraph, and a control string that never ends
  // before a line of prose.
  std::string long_heading = "## The tide tables";
  for (int i = 0; i < 100; ++i) long_heading += " of the north coast";
  d.emplace_back("notes/long-heading.md", long_heading + "\n\n" + kProse + "\n### Below\n" + kProse + "\n");
  d.emplace_back("notes/unended.txt", "Title\x1b]0;" + std::string(600, 't') + " " + kProse + "\n");
  d.emplace_back("notes/plain.txt", kProse + "\n\nThe second paragraph names the pier and the lighthouse.\n");
  d.emplace_back("notes/manual.txt", "The \x1b[1mharbour\x1b[0m office keeps the b\bbo\boa\bar\brd and its configura-\n"
                                     "       tion files beside the door.\n");
  d.emplace_back("notes/secret.txt", "The deploy key is AKIAIOSFODNN7EXAMPLE and the password=hunter2harbour for the "
                                     "office wiki.\n\n" + kProse + "\n");
  d.emplace_back("data/tides.csv", "day,high,low\nMonday,06:12,12:30\nTuesday,07:01,13:15\n");
  d.emplace_back("letters/memo.rtf", "{\\rtf1\\ansi{\\fonttbl{\\f0 Times;}}\\f0\\fs24 {\\b Memo}\\par " + kProse + "\\par}");
  d.emplace_back("letters/report.pdf", pdf_fixture::text_pdf(pdf_fixture::pages_of({"Tide report " + kProse, "Page two: the pier."})));
  d.emplace_back("letters/memo.docx",
                 fixture::docx("<w:p><w:pPr><w:pStyle w:val=\"Heading1\"/></w:pPr><w:r><w:t>Memo</w:t></w:r></w:p>"
                               "<w:p><w:r><w:t>" + kProse + "</w:t></w:r></w:p>"
                               "<w:p><w:r><w:rPr><w:strike/></w:rPr><w:t>Old sentence. </w:t></w:r>"
                               "<w:r><w:t>New sentence.</w:t></w:r></w:p>"));
  // List items, as pandoc numbers them, and text struck out by a character style.
  const std::string item = "<w:p><w:pPr><w:pStyle w:val=\"Compact\"/><w:numPr><w:ilvl w:val=\"0\"/><w:numId w:val=\"1001\"/>"
                           "</w:numPr></w:pPr><w:r><w:t>";
  d.emplace_back(
      "letters/boats.docx",
      fixture::make_zip(
          {{"word/document.xml",
            fixture::word_document("<w:p><w:r><w:t>The boats of the harbour:</w:t></w:r></w:p>" + item +
                                   "The ferry leaves at nine.</w:t></w:r></w:p>" + item +
                                   "The trawler returns at dusk.</w:t></w:r></w:p>" + item +
                                   "The tug waits at the pier.</w:t></w:r></w:p>"
                                   "<w:p><w:r><w:rPr><w:rStyle w:val=\"Withdrawn\"/></w:rPr><w:t>The barge sails at noon. </w:t>"
                                   "</w:r><w:r><w:t>" + kProse + "</w:t></w:r></w:p>")},
           {"word/styles.xml",
            "<w:styles xmlns:w=\"urn:w\"><w:style w:type=\"character\" w:styleId=\"Withdrawn\"><w:rPr><w:strike/></w:rPr>"
            "</w:style></w:styles>"}}));
  const std::string slide =
      R"(<?xml version="1.0" encoding="UTF-8"?><p:sld xmlns:a="urn:a" xmlns:p="urn:p"><p:cSld><p:spTree>)"
      "<p:sp><p:nvSpPr><p:nvPr><p:ph type=\"title\"/></p:nvPr></p:nvSpPr><p:txBody><a:p><a:r><a:t>Tides</a:t></a:r></a:p></p:txBody></p:sp>"
      "<p:sp><p:txBody><a:p><a:r><a:t>" + kProse + "</a:t></a:r></a:p>"
      "<a:p><a:r><a:rPr strike=\"sngStrike\"/><a:t>Run the old script. </a:t></a:r><a:r><a:t>Run make.</a:t></a:r></a:p>"
      "</p:txBody></p:sp></p:spTree></p:cSld></p:sld>";
  d.emplace_back("slides/tides.pptx", fixture::make_zip({{"ppt/slides/slide1.xml", slide}}));
  d.emplace_back("data/tides.xlsx",
                 fixture::make_zip({{"xl/workbook.xml", "<workbook><sheets><sheet name=\"Tides\" r:id=\"r1\"/></sheets></workbook>"},
                                    {"xl/_rels/workbook.xml.rels",
                                     "<Relationships><Relationship Id=\"r1\" Target=\"worksheets/s.xml\"/></Relationships>"},
                                    {"xl/sharedStrings.xml", "<sst><si><t>Day</t></si><si><t>Monday</t></si></sst>"},
                                    {"xl/worksheets/s.xml",
                                     "<worksheet><sheetData><row r=\"1\"><c r=\"A1\" t=\"s\"><v>0</v></c><c r=\"B1\" "
                                     "t=\"inlineStr\"><is><t>High</t></is></c></row><row r=\"2\"><c r=\"A2\" t=\"s\"><v>1</v>"
                                     "</c><c r=\"B2\"><v>6.2</v></c></row></sheetData></worksheet>"}}));
  d.emplace_back("code/tides.py",
                 "import math\n\n\nclass Tide:\n    \"\"\"One high or low water.\"\"\"\n\n    def __init__(self, hour):\n"
                 "        self.hour = hour\n\n    def next(self):\n        return Tide((self.hour + 12.4) % 24)\n\n\n"
                 "def height(t):\n    return math.sin(t / 12.4 * math.pi)\n");
  d.emplace_back("code/tides.ts",
                 "export interface Tide { hour: number }\n\nexport function next(t: Tide): Tide {\n  return { hour: (t.hour + 12.4) % 24 };\n}\n");
  d.emplace_back("code/tides.go", "package tides\n\n// Next is the tide after t.\nfunc Next(t float64) float64 {\n\treturn t + 12.4\n}\n");
  d.emplace_back("code/tides.rs", "/// The tide after `t`.\npub fn next(t: f64) -> f64 {\n    (t + 12.4) % 24.0\n}\n");
  d.emplace_back("code/Tides.java", "public class Tides {\n  public static double next(double t) {\n    return (t + 12.4) % 24;\n  }\n}\n");
  std::sort(d.begin(), d.end());
  return d;
}

// Every field the store keeps of each file's chunks, in one text; each value carries its length,
// so no two outputs read the same.
void add(std::string& out, std::string_view name, std::string_view value) {
  out += name;
  out += ' ';
  out += std::to_string(value.size());
  out += ':';
  out += value;
  out += '\n';
}

std::string stored_form(const fs::path& root, const std::vector<std::pair<std::string, std::string>>& docs,
                        const doc_extract::RunnerConfig& helper) {
  std::string out;
  for (const auto& [path, bytes] : docs) {
    add(out, "file", path);
    auto extracted = indexer::extract_for_index(root / path, &helper);
    EXPECT_TRUE(extracted.has_value()) << path;
    if (!extracted) continue;
    EXPECT_EQ(extracted->kind, indexer::ExtractOutcome::Kind::Text) << path << ": " << extracted->reason;
    add(out, "incomplete", extracted->incomplete.value_or(""));
    const auto outcome = indexer::chunk_for_index(path, extracted->blocks);
    EXPECT_EQ(outcome.kind, indexer::ChunkOutcome::Kind::Chunks) << path;
    EXPECT_FALSE(outcome.chunks.empty()) << path;
    for (const auto& kind : outcome.masked_kinds) add(out, "masked", kind);
    for (const auto& c : outcome.chunks) {
      add(out, "id", c.id);
      add(out, "header", c.context_header);
      add(out, "page", c.page ? std::to_string(*c.page) : "");
      add(out, "code", c.code ? c.code->language + " " + std::to_string(c.code->line_start) + "-" +
                                    std::to_string(c.code->line_end)
                              : "");
      add(out, "text", c.text);
    }
  }
  return out;
}

// The part of the stored form `form` that one file's chunks make.
std::string stored_file(const std::string& form, std::string_view path) {
  const std::string head = "file " + std::to_string(path.size()) + ":" + std::string(path) + "\n";
  const std::size_t at = form.find(head);
  if (at == std::string::npos) return {};
  const std::size_t end = form.find("\nfile ", at + head.size());
  return form.substr(at, end == std::string::npos ? std::string::npos : end - at);
}

TEST(PipelineVersion, MovesWithEveryChangeOfWhatTheIndexerStores) {
  dense_testing::TempDir dir;
  const auto docs = documents();
  for (const auto& [path, bytes] : docs) {
    const fs::path p = dir.path() / path;
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << bytes;
  }
  doc_extract::RunnerConfig config;
  config.helper_path = VELMORRITH_EXTRACT_HELPER;
  const std::string form = stored_form(dir.path(), docs, config);
  const std::string digest = hash::sha256_hex(form);
  const std::string version = indexer::pipeline_version();
  // The fixture set reaches what the readers leave out (page furniture, struck-out text, terminal
  // codes and overstrikes, groff's hyphenated breaks), the masking and the code chunker.
  EXPECT_NE(form.find("masked "), std::string::npos);
  for (const char* gone : {"All rights reserved", "leaves at eight", "rises at noon", "Old sentence", "Run the old script",
                           "\x1b", "\b", "configura-", "barge"}) {
    EXPECT_EQ(form.find(gone), std::string::npos) << gone;
  }
  EXPECT_NE(form.find(":python "), std::string::npos) << form;
  // ... and keeps what furniture must not take: the prose of the page whose banner holds it, and
  // of the page whose banner never closes (its links still left out); the long listing is cut
  // to the chunks' bound.
  for (const char* page : {"guide/banner.html", "guide/unclosed.html", "guide/contents.html"}) {
    EXPECT_NE(stored_file(form, page).find("The harbour master"), std::string::npos) << page << "\n" << form;
  }
  EXPECT_EQ(stored_file(form, "guide/unclosed.html").find("Home"), std::string::npos) << form;
  // List items stay a list of items, apart from the paragraph before them.
  EXPECT_NE(stored_file(form, "letters/boats.docx")
                .find("harbour:\n\n- The ferry leaves at nine.\n- The trawler returns at dusk.\n- The tug waits"),
            std::string::npos)
      << stored_file(form, "letters/boats.docx");
  const std::string log = stored_file(form, "notes/log.md");
  std::size_t log_chunks = 0;
  for (std::size_t at = log.find("\nid "); at != std::string::npos; at = log.find("\nid ", at + 1)) ++log_chunks;
  EXPECT_GT(log_chunks, 1u) << log.substr(0, 400);

  // A long heading is a heading: its own part, in the header; the words after a control string
  // that never ends are kept.
  const std::string heading = stored_file(form, "notes/long-heading.md");
  EXPECT_NE(heading.find("there.\n\n### Below"), std::string::npos) << heading;
  EXPECT_NE(heading.find("\nheader 1022:The tide tables of the north coast of"), std::string::npos) << heading;
  EXPECT_NE(stored_file(form, "notes/unended.txt").find("The harbour master"), std::string::npos) << form;

  const Recorded& last = kRecorded[std::size(kRecorded) - 1];
  for (std::size_t i = 0; i + 1 < std::size(kRecorded); ++i) {
    EXPECT_NE(version, kRecorded[i].version) << "the pipeline version went back to an older row of kRecorded";
  }
  EXPECT_EQ(version, last.version) << "digest now: " << digest << "\nthe pipeline version moved: the row is {\"" << version
                                   << "\", \"" << digest << "\"} (added to kRecorded, or in place of the last row "
                                   << "when its version was not released; see the top of this file)";
  if (version == last.version) {
    EXPECT_EQ(digest, last.digest) << "digest now: " << digest << "\nwhat the indexer stores changed under the pipeline "
                                   << "version " << version << " (see the top of this file for which row to change); "
                                   << "the stored form:\n"
                                   << form;
  }
}

}  // namespace
