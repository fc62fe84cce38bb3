// Session files: the limits of a file list, the marking of plain section titles, the questions
// made from the files (about-you filtering and phrasing), the ranking of a file's passages, and
// the reading of uploads through the real extraction helper (every error code, the PDF page
// counts, a helper that never answers).
#include "practice/session_files.hpp"

#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/app_context.hpp"
#include "app/setup.hpp"
#include "retrieval/retrieval_state.hpp"
#include "velmorrith/doc-extract/extract.hpp"
#include "velmorrith/doc-extract/recognize.hpp"
#include "velmorrith/doc_extract_testing/fault_switch.hpp"
#include "velmorrith/doc_extract_testing/pdf_fixture.hpp"
#include "velmorrith/doc_extract_testing/zip_fixture.hpp"
#include "velmorrith/platform/credentials.hpp"
#include "velmorrith/platform/shell_testing.hpp"
#include "velmorrith/support/base64.hpp"

namespace {

using namespace velmorrith::desktop;
using namespace velmorrith::desktop::practice;
namespace support = velmorrith::support;
namespace doc_extract = velmorrith::doc_extract;
namespace platform = velmorrith::platform;
using namespace std::string_literals;

PracticeSessionFileDto file(std::uint8_t slot, std::string label, std::string text, bool about_you = false) {
  return PracticeSessionFileDto{slot, std::move(label), about_you, std::move(text)};
}

std::string error_of(const std::vector<PracticeSessionFileDto>& files) {
  auto r = PracticeSessionFileDto::validate_all(files);
  return r ? "ok" : r.error();
}

TEST(SessionFiles, ValidationTextsInOrder) {
  const std::string max_text(120'000, 'x');
  const std::string label80(80, 'L');
  struct Case {
    std::vector<PracticeSessionFileDto> files;
    std::string want;
  };
  const std::vector<Case> cases = {
      {{}, "2 session files at most"},
      {{file(1, "a", ""), file(2, "b", ""), file(1, "c", "")}, "2 session files at most"},
      // The slot is checked before the label.
      {{file(3, "", "")}, "a session file is slot 1 or 2"},
      {{file(0, "cv", "")}, "a session file is slot 1 or 2"},
      {{file(1, "   ", "")}, "a session file's label is 1 to 80 characters"},
      {{file(1, "  " + label80 + "  ", max_text)}, "ok"},
      {{file(1, label80 + "L", "")}, "a session file's label is 1 to 80 characters"},
      // Characters, not bytes: 80 two-byte letters pass.
      {{file(1, [] { std::string s; for (int i = 0; i < 80; ++i) s += "\xC3\xA9"; return s; }(), "")}, "ok"},
      {{file(1, "cv", max_text + "x")}, "a session file is at most 120000 characters"},
      // Each file is checked whole before the slots are compared.
      {{file(1, "cv", ""), file(2, "", "")}, "a session file's label is 1 to 80 characters"},
      {{file(2, "cv", ""), file(2, "jd", "")}, "two session files cannot share a slot"},
      {{file(2, "cv", ""), file(1, "jd", "")}, "ok"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_of(c.files), c.want) << c.files.size();
}

TEST(SessionFiles, HeadingLines) {
  struct Case {
    std::string line;
    bool heading;
  };
  const std::vector<Case> cases = {
      {"Education", true},
      {"  Work Experience:  ", true},
      {"2019 - 2023", true},
      {"", false},
      {"   ", false},
      {"## Education", false},
      {"- Education", false},
      {"Worked on search, ranking and evaluation.", false},
      {"Really?", false},
      {"Skills,", false},
      {"Hello;", false},
      {"Wow!", false},
      {"one two three four five six seven eight", true},
      {"one two three four five six seven eight nine", false},
      {std::string(70, 'a'), true},
      {std::string(71, 'a'), false},
  };
  for (const auto& c : cases) EXPECT_EQ(practice::looks_like_heading(c.line), c.heading) << c.line;
}

TEST(SessionFiles, MarkSectionHeadings) {
  struct Case {
    std::string text;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"Intro text here.\n\nEducation\nBSc in physics, 2019.\n", "Intro text here.\n\n## Education\nBSc in physics, 2019.\n"},
      // The last line, or one followed only by a blank line, never becomes a heading.
      {"Intro text here.\n\nEducation", "Intro text here.\n\nEducation\n"},
      {"Intro text here.\n\nEducation\n\nMore text.", "Intro text here.\n\nEducation\n\nMore text.\n"},
      // A run of short lines becomes a run of headings while a non-blank line follows each.
      {"Jane Doe\nSearch Engineer\nAcme Corp\nBuilt the ranking stack.\n",
       "## Jane Doe\n## Search Engineer\n## Acme Corp\nBuilt the ranking stack.\n"},
      // A short line right after a sentence is no title.
      {"Built the ranking stack.\nEducation\nBSc.\n", "Built the ranking stack.\nEducation\nBSc.\n"},
      {"Worked on search, ranking and evaluation.\nNext line\n", "Worked on search, ranking and evaluation.\nNext line\n"},
      {"one two three four five six seven eight nine\nbody\n", "one two three four five six seven eight nine\nbody\n"},
      // CR LF line ends are read as line ends; the output ends every line with LF.
      {"Skills\r\nC++ and Rust\r\n", "## Skills\nC++ and Rust\n"},
      {"", ""},
      {"\n", "\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(practice::mark_section_headings(c.text), c.want) << c.text;
}

// A resume-like file: sections under plain titles, each with enough words to ask about.
const std::string kResume =
    "Jane Doe\n"
    "Experience:\n"
    "Worked at Acme for five years building search systems and ranking pipelines for large customers "
    "across many regions with careful monitoring and on-call duties.\n"
    "\n"
    "Acme Corp\n"
    "Built the indexing service that handles millions of documents every day, tuned its storage layout "
    "and wrote the evaluation harness that measures retrieval quality.\n"
    "\n"
    "Skills :\n"
    "Designed distributed caches, streaming pipelines and evaluation harnesses for retrieval quality "
    "and taught the team how to profile memory use in production systems.\n";

std::vector<std::string> texts_of(const std::vector<PracticeQuestionDto>& qs) {
  std::vector<std::string> out;
  for (const auto& q : qs) out.push_back(q.text);
  return out;
}

TEST(SessionFiles, QuestionsFromFiles) {
  const std::vector<PracticeSessionFileDto> plain = {file(2, "  CV  ", kResume)};
  auto qs = practice::questions(plain);
  ASSERT_TRUE(qs) << qs.error();
  ASSERT_FALSE(qs->empty());
  for (const auto& q : *qs) {
    EXPECT_EQ(q.source_id, "session-file:2");
    EXPECT_EQ(q.relative_path, "CV");
    EXPECT_EQ(q.id.size(), 64u);
  }
  const auto plain_texts = texts_of(*qs);
  EXPECT_NE(std::find(plain_texts.begin(), plain_texts.end(), "Explain Experience."), plain_texts.end())
      << ::testing::PrintToString(plain_texts);
  EXPECT_NE(std::find(plain_texts.begin(), plain_texts.end(), "Explain Acme Corp."), plain_texts.end())
      << ::testing::PrintToString(plain_texts);

  const std::vector<PracticeSessionFileDto> about = {file(2, "  CV  ", kResume, true)};
  auto mine = practice::questions(about);
  ASSERT_TRUE(mine);
  const auto about_texts = texts_of(*mine);
  // 'Experience:' is a resume section; 'Skills :' keeps its space in the key and so stays.
  EXPECT_EQ(std::count(about_texts.begin(), about_texts.end(), "Explain Experience."), 0);
  for (const auto& q : *mine) EXPECT_NE(q.topic, "Experience:") << q.text;
  EXPECT_NE(std::find(about_texts.begin(), about_texts.end(), "Walk me through Acme Corp."), about_texts.end())
      << ::testing::PrintToString(about_texts);
  EXPECT_NE(std::find(about_texts.begin(), about_texts.end(), "Walk me through Skills ."), about_texts.end())
      << ::testing::PrintToString(about_texts);
  // The same slot and label keep the ids.
  for (const auto& q : *mine) {
    if (q.text == "Walk me through Acme Corp.") {
      auto same = std::find_if(qs->begin(), qs->end(), [&](const auto& p) { return p.topic == q.topic; });
      ASSERT_NE(same, qs->end());
      EXPECT_EQ(same->id, q.id);
    }
  }

  // A blank file gives no questions and no error; the first validation failure is the error.
  auto blank = practice::questions(std::vector{file(1, "notes", " \n\t\n")});
  ASSERT_TRUE(blank);
  EXPECT_TRUE(blank->empty());
  EXPECT_EQ(practice::questions(std::vector{file(1, "a", ""), file(1, "b", "")}).error(),
            "two session files cannot share a slot");
}

TEST(SessionFiles, PassagesOfTheNamedFile) {
  // Many chunks: sections big enough that the chunker keeps them apart.
  std::string text;
  auto section = [](const std::string& title, const std::string& word, int n) {
    std::string s = "## " + title + "\n";
    for (int i = 0; i < n; ++i) s += word + " sentence number " + std::to_string(i) + " about " + word + ".\n";
    return s + "\n";
  };
  for (int i = 0; i < 14; ++i) text += section("Part " + std::to_string(i), "replication", 90);
  text += section("Billing Rules", "invoices", 90);
  const std::vector<PracticeSessionFileDto> files = {file(1, " notes ", text)};
  PracticeQuestionDto q{"", "How does replication work?", "heading", "session-file:1", "notes", "billing rules"};
  auto hits = practice::passages(q, files);
  ASSERT_EQ(hits.size(), practice::kMaxPassages);
  // The topic (in capitals in the header) outranks every chunk full of question tokens.
  EXPECT_NE(hits[0].context_header.find("Billing Rules"), std::string::npos) << hits[0].context_header;
  EXPECT_EQ(hits[0].source_id, "session-file:1");
  EXPECT_EQ(hits[0].relative_path, "notes");
  EXPECT_EQ(hits[0].origin, "session_file");
  EXPECT_DOUBLE_EQ(hits[0].score, 0.05);
  EXPECT_TRUE(hits[0].id.starts_with("session-file:1:"));
  // Equal overlaps keep chunk order.
  EXPECT_LT(std::stoi(hits[1].id.substr(15)), std::stoi(hits[2].id.substr(15)));

  q.source_id = "session-file:2";  // only slot 1 was sent
  EXPECT_TRUE(practice::passages(q, files).empty());
  q.source_id.reset();
  EXPECT_TRUE(practice::passages(q, files).empty());
}

// ---------------------------------------------------------------- reading uploads

class SessionFileRead : public ::testing::Test {
 protected:
  // The test helper, whose fault switches make it hang or answer garbage.
  static const doc_extract::RunnerConfig& test_helper() {
    static const doc_extract::RunnerConfig config{.helper_path = VELMORRITH_EXTRACT_HELPER_TEST};
    return config;
  }
  static std::string read(const std::string& name, const std::string& bytes) {
    auto r = practice::read_session_file(name, support::base64_encode(bytes), &test_helper());
    if (!r) return r.error();
    return r->text + "|" + (r->pages_total ? std::to_string(*r->pages_total) : "null") + "|" +
           (r->pages_used ? std::to_string(*r->pages_used) : "null");
  }
};

std::string numbered_pdf(int pages, int text_from = 1) {
  std::vector<std::string> texts;
  for (int i = 1; i <= pages; ++i) texts.push_back(i >= text_from ? "page " + std::to_string(i) : "");
  return pdf_fixture::text_pdf(pdf_fixture::pages_of(texts));
}

TEST_F(SessionFileRead, EveryCodeAndThePageCounts) {
  namespace fx = doc_extract::fixture;
  std::string ten;
  for (int i = 1; i <= 10; ++i) ten += "page " + std::to_string(i) + "\n";
  const std::string locked = pdf_fixture::encrypt(pdf_fixture::text_pdf(pdf_fixture::pages_of({"locked"})), "u", "o");
  struct Case {
    std::string name, bytes, want;
  };
  const std::vector<Case> cases = {
      {"deck.pdf", numbered_pdf(25), ten + "|25|10"},
      {"scan.pdf", numbered_pdf(3, 99), "session_files.scanned_pdf"},
      {"cv.docx", fx::docx("<w:p><w:r><w:t>Hello from Word</w:t></w:r></w:p>"), "Hello from Word\n|null|null"},
      {"old.txt", "\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1 legacy"s, "session_files.old_word_format"},
      {"NOTES.MD", "# Notes\nbody", "# Notes\nbody|null|null"},
      {"notes.txt", "nul\0byte"s, "session_files.unsupported_type"},
      {"notes.rtf", "hello", "session_files.unsupported_type"},
      {"big.txt", std::string(5'242'881, 'a'), "session_files.too_large"},
      {"locked.pdf", locked, "session_files.unreadable"},
      {"empty.md", "", "session_files.empty"},
      {"blank.md", " \n\t", "session_files.empty"},
  };
  for (const auto& c : cases) {
    const std::string got = read(c.name, c.bytes);
    if (c.name == "cv.docx") {
      EXPECT_NE(got.find("Hello from Word"), std::string::npos) << got;
      EXPECT_TRUE(got.ends_with("|null|null")) << got;
    } else {
      EXPECT_EQ(got, c.want) << c.name;
    }
  }
}

TEST_F(SessionFileRead, Base64IsCheckedFirst) {
  // One character over the bound is refused on its length: even text that is no Base64.
  EXPECT_EQ(practice::read_session_file("a.md", std::string(6'990'513, '!')).error(), "session_files.too_large");
  // At the bound it is decoded (and here is no Base64).
  EXPECT_EQ(practice::read_session_file("a.md", std::string(6'990'512, '!')).error(), "session_files.unreadable");
  for (const char* bad : {"aGk", "aGk==", "aGk=x", "a=Gk", "aG\nk="}) {
    EXPECT_EQ(practice::read_session_file("a.md", bad).error(), "session_files.unreadable") << bad;
  }
  EXPECT_EQ(practice::read_session_file("a.md", "aGk=")->text, "hi");
}

// A program that ran in this process stops its extraction helpers at its end; what the process
// does next reads documents again.
TEST_F(SessionFileRead, AProgramThatEndedLeavesTheHelpersToWhatComesNext) {
  // The helpers are started before the program, so its stop is theirs.
  EXPECT_EQ(read("deck.pdf", numbered_pdf(2)), "page 1\npage 2\n|2|2");
  char tmpl[] = "/tmp/velmorrith-sfprog-XXXXXX";
  const std::filesystem::path dir = ::mkdtemp(tmpl);
  {
    platform::shell::Builder b;
    app::SetupOptions opts{dir / "data", true};
    opts.secret_store = std::make_shared<platform::credentials::MemorySecretStore>();
    b.setup([opts](platform::shell::App& app) { return app::setup_app(app, opts); });
    platform::shell::TestShell program(std::move(b),
                                       app::shell_context(std::make_shared<const app::AppContext>(app::build_app_context())));
    program.stop();
  }
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  EXPECT_EQ(read("deck.pdf", numbered_pdf(2)), "page 1\npage 2\n|2|2");
}

// A program's extractions start the helper its options name, with their limits: its folder
// passes and reading window (through the retrieval state) and its session files. The helper
// here answers garbage, so a read that reached any other helper would succeed.
TEST_F(SessionFileRead, AProgramExtractsWithTheHelperItsOptionsName) {
  char tmpl[] = "/tmp/velmorrith-sfprog-XXXXXX";
  const std::filesystem::path dir = ::mkdtemp(tmpl);
  doc_extract::RunnerConfig own = doc_extract::fixture::with_fault(test_helper(), "garbage");
  own.max_concurrent = 2;
  own.memory_limit_bytes = std::uint64_t{1} << 29;
  {
    platform::shell::Builder b;
    app::SetupOptions opts{dir / "data", true};
    opts.secret_store = std::make_shared<platform::credentials::MemorySecretStore>();
    opts.extraction = own;
    b.setup([opts](platform::shell::App& app) { return app::setup_app(app, opts); });
    platform::shell::TestShell program(std::move(b),
                                       app::shell_context(std::make_shared<const app::AppContext>(app::build_app_context())));
    const auto& during = program.app().state<retrieval::RetrievalState>()->extraction;
    EXPECT_EQ(during.helper_path, own.helper_path);
    EXPECT_EQ(during.max_concurrent, 2u);
    EXPECT_EQ(during.memory_limit_bytes, own.memory_limit_bytes);
    EXPECT_EQ(during.test_fault, "garbage");
    const auto reader = program.app().state<practice::SessionFileReader>();
    auto r = reader->read("deck.pdf", support::base64_encode(numbered_pdf(1)));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "session_files.unreadable");
    program.stop();
  }
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  // Calls after the program name their own helper again.
  EXPECT_EQ(read("deck.pdf", numbered_pdf(1)), "page 1\n|1|1");
}

TEST_F(SessionFileRead, AHelperThatNeverAnswersTimesOut) {
  const doc_extract::RunnerConfig looping = doc_extract::fixture::with_fault(test_helper(), "loop");
  auto r = practice::read_session_file("deck.pdf", support::base64_encode(numbered_pdf(1)), &looping);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "session_files.read_timeout");
}

}  // namespace
