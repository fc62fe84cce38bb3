// The entry points end to end: the helper process, its deadline, its faults and its limits.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>

#include "printers.hpp"
#include <linux/landlock.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <optional>
#include <filesystem>
#include <fstream>
#include <thread>

#include "helper_test_support.hpp"
#include "readers.hpp"
#include "runner.hpp"
#include "text_util.hpp"
#include "velmorrith/doc-extract/extract.hpp"
#include "velmorrith/doc_extract_testing/zip_fixture.hpp"
#include "velmorrith/support_testing/temp_dir.hpp"

using namespace velmorrith::doc_extract;
using helper_test::count_children;
using helper_test::faulty;
using helper_test::kIndex;
using helper_test::test_helper;
using velmorrith::testing::TempDir;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

// Live processes whose command line holds `marker`.
int count_processes_with(const std::string& marker) {
  int n = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    std::ifstream cmd(entry.path() / "cmdline", std::ios::binary);
    std::string all((std::istreambuf_iterator<char>(cmd)), std::istreambuf_iterator<char>());
    if (all.find(marker) != std::string::npos) ++n;
  }
  return n;
}

// The large hostile inputs below are checked for how they are refused, not for speed: the
// deadline is only a hang bound, as eight such tests at once on a loaded machine can take far
// longer than the indexer's ten seconds to read 50 MB.
const ExtractLimits kHostile{MAX_EXTRACTED_BYTES, std::chrono::seconds(150), &test_helper()};

std::string sample_docx() {
  return fixture::docx("<w:p><w:r><w:t>Hello from the helper</w:t></w:r></w:p>");
}

}  // namespace

TEST(Runner, EveryFormatMatchesTheReaderRunInProcess) {
  const std::vector<std::pair<std::string, std::string>> files = {
      {"docx", sample_docx()},
      {"pptx", fixture::make_zip({{"ppt/slides/slide1.xml", "<p:sld><a:p><a:r><a:t>Slide</a:t></a:r></a:p></p:sld>"}})},
      {"xlsx", fixture::make_zip({{"xl/workbook.xml", "<workbook><sheet name=\"S\" r:id=\"r1\"/></workbook>"},
                                  {"xl/_rels/workbook.xml.rels", "<Relationships><Relationship Id=\"r1\" Target=\"s.xml\"/></Relationships>"},
                                  {"xl/s.xml", "<sheetData><row><c r=\"A1\"><v>h</v></c></row><row><c r=\"A2\"><v>v</v></c></row></sheetData>"}})},
      {"csv", "a,b\n1,2\n"},
      {"rtf", "{\\rtf1 Hello\\par World}"},
      // Non-ASCII white space needs the Unicode tables inside the fenced-in helper too.
      {"html", "<h1>\xE3\x80\x80Title\xE2\x80\x83</h1><p>body</p>"},
      {"HTM", "<p>upper-case extension</p>"},
  };
  for (const auto& [ext, bytes] : files) {
    auto reader = reader_for(ascii_lower(ext));
    ASSERT_TRUE(reader) << ext;
    const auto direct = (*reader)(bytes);
    const auto via_helper = extract_with_limits(bytes, ext, kIndex);
    ASSERT_TRUE(direct) << ext << ": " << direct.error().text();
    ASSERT_TRUE(via_helper) << ext << ": " << via_helper.error().text();
    EXPECT_EQ(*via_helper, *direct) << ext;
  }
  // Errors travel back unchanged.
  auto broken = extract_with_limits("{\\rtf1 x}}", "rtf", kIndex);
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error(), ExtractError::parse("unbalanced '}' in RTF"));
  auto empty = extract_with_limits("", "csv", kIndex);
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error(), ExtractError::no_text_layer());
  EXPECT_EQ(count_children(), 0);
}

TEST(Runner, SizeAndExtensionAreCheckedBeforeAnyChildStarts) {
  // With every helper told to loop, anything that started one would time out.
  const RunnerConfig looping = faulty("loop");
  const ExtractLimits limits{8, 5s, &looping};
  const auto start = Clock::now();
  auto over = extract_with_limits("a,b\n1,2\nx", "csv", limits);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error(), ExtractError::too_large(9, 8));
  for (const char* ext : {"", "pdf ", ".pdf", "doc", "txt"}) {
    auto r = extract_with_limits("x", ext, limits);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), ExtractError::unsupported(ascii_lower(ext)));
  }
  EXPECT_EQ(extract_with_limits("x", "", limits).error().text(), "unsupported file type: ");
  EXPECT_LT(Clock::now() - start, 2s);
  EXPECT_EQ(count_children(), 0);
}

TEST(Runner, ExactlyMaxBytesIsAccepted) {
  const std::string csv = "a,b\n1,2\n";
  auto r = extract_with_limits(csv, "csv", ExtractLimits{csv.size(), 10s, &test_helper()});
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->text, "a: 1\nb: 2\n\n");
  // Every spelling of the extension reaches the same reader.
  const auto pdf_reader = reader_for("pdf");
  ASSERT_TRUE(pdf_reader);
  const auto direct = (*pdf_reader)("%PDF-1.4 truncated");
  for (const char* ext : {"PDF", "Pdf", "pdf"}) {
    EXPECT_EQ(extract_with_limits("%PDF-1.4 truncated", ext, kIndex), direct) << ext;
  }
}


TEST(Runner, LoopingParseTimesOutAtTheDeadline) {
  const RunnerConfig looping = faulty("loop");
  const auto start = Clock::now();
  auto r = extract_with_limits(sample_docx(), "docx", ExtractLimits{MAX_EXTRACTED_BYTES, 400ms, &looping});
  const auto took = Clock::now() - start;
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), ExtractError::timed_out(400ms));
  EXPECT_EQ(r.error().text(), "extraction did not finish within 400ms");
  EXPECT_GE(took, 400ms);
  EXPECT_LT(took, 30s);  // a hang bound: the looping child would never end by itself
  EXPECT_EQ(count_children(), 0);
}

TEST(Runner, CrashesAndBadAnswersAreParserFaults) {
  // Each ends as a fault, not at its deadline: a call that waited for the deadline would answer
  // Timeout, which the error checks below tell apart without reading a clock. "flood" writes
  // until the answer is over its cap (some 150 MB through a pipe), which takes seconds and far
  // longer on a loaded machine, so its deadline is only a hang bound.
  std::vector<std::pair<std::string, std::chrono::seconds>> faults = {
      {"segv", 30s}, {"abort", 30s}, {"exit", 30s}, {"garbage", 30s}, {"close-and-loop", 30s}, {"flood", 200s}};
#ifndef VELMORRITH_SANITIZE
  faults.emplace_back("alloc", 30s);  // needs the address-space limit, which sanitizer builds do not set
#endif
  for (const auto& [name, deadline] : faults) {
    const RunnerConfig fault = faulty(name);
    auto r = extract_with_limits(sample_docx(), "docx", ExtractLimits{MAX_EXTRACTED_BYTES, deadline, &fault});
    ASSERT_FALSE(r) << name;
    EXPECT_EQ(r.error(), ExtractError::parse("extractor thread panicked")) << name;
    EXPECT_EQ(r.error().text(), "the file could not be parsed: extractor thread panicked");
    EXPECT_EQ(count_children(), 0) << name;
  }
}

TEST(Runner, NothingStartedByTheHelperOutlivesTheCall) {
  const RunnerConfig orphan = faulty("orphan");
  auto r = extract_with_limits(sample_docx(), "docx", ExtractLimits{MAX_EXTRACTED_BYTES, 3s, &orphan});
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->text, "Hello from the helper\n");
  // The killed grandchild may linger as a zombie of init for a moment; a zombie has no
  // command line.
  for (int i = 0; i < 100 && count_processes_with("--test-fault=orphan") > 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(count_processes_with("--test-fault=orphan"), 0);
  EXPECT_EQ(count_children(), 0);
}

TEST(Runner, HelperCannotCreateFiles) {
  TempDir dir{"doc-extract"};
  const auto target = dir.path() / "written-by-helper";
  const RunnerConfig writer = faulty("write-file=" + target.string());
  auto r = extract_with_limits(sample_docx(), "docx", INDEX_LIMITS.on(&writer));
  ASSERT_FALSE(r);  // the switch ends the helper without an answer either way
  if (::syscall(SYS_landlock_create_ruleset, nullptr, 0, LANDLOCK_CREATE_RULESET_VERSION) >= 1) {
    EXPECT_FALSE(std::filesystem::exists(target));
  } else {
    // Without Landlock the file-size limit still leaves anything created empty.
    EXPECT_TRUE(!std::filesystem::exists(target) || std::filesystem::file_size(target) == 0);
  }
}

TEST(Runner, ConcurrentChildrenAreBounded) {
  RunnerConfig config = faulty("hold-ms=300");
  config.max_concurrent = 2;
  std::atomic<bool> done{false};
  std::atomic<int> most{0};
  std::thread monitor([&] {
    while (!done) {
      most = std::max(most.load(), helper_test::count_children_now());
      std::this_thread::sleep_for(5ms);
    }
  });
  const auto start = Clock::now();
  std::vector<std::thread> callers;
  std::atomic<int> ok{0};
  for (int i = 0; i < 6; ++i) {
    callers.emplace_back([&] {
      if (extract_with_limits(sample_docx(), "docx", INDEX_LIMITS.on(&config))) ++ok;
    });
  }
  for (auto& t : callers) t.join();
  const auto took = Clock::now() - start;
  done = true;
  monitor.join();
  EXPECT_EQ(ok.load(), 6);
  EXPECT_LE(most.load(), 2);
  EXPECT_GE(most.load(), 1);
  EXPECT_GE(took, 900ms);  // three rounds of two
}

TEST(Runner, TheShippedHelperHasNoFaultSwitches) {
  // The test build ends at the "exit" switch with its code; the shipped helper refuses a
  // request that carries any switch, without running it, and serves the same request without.
  const auto exit_code_with = [&](const char* helper, const char* fault) {
    RunnerConfig config = faulty(fault);
    config.helper_path = helper;
    auto fd = memory_file_from(sample_docx());
    EXPECT_TRUE(fd);
    RunStats stats;
    auto r = run_helper(*fd, sample_docx().size(), "docx", 10s, &config, &stats);
    EXPECT_FALSE(r) << helper << " " << fault;
    EXPECT_TRUE(WIFEXITED(stats.wait_status)) << helper << " " << fault << ": " << stats.wait_status;
    return WEXITSTATUS(stats.wait_status);
  };
  EXPECT_EQ(exit_code_with(VELMORRITH_EXTRACT_HELPER, "exit"), 3);
  EXPECT_EQ(exit_code_with(VELMORRITH_SHIPPED_EXTRACT_HELPER, "exit"), 64);
  EXPECT_EQ(exit_code_with(VELMORRITH_SHIPPED_EXTRACT_HELPER, "segv"), 64);
  RunnerConfig shipped = test_helper();
  shipped.helper_path = VELMORRITH_SHIPPED_EXTRACT_HELPER;
  auto ok = extract_with_limits(sample_docx(), "docx", INDEX_LIMITS.on(&shipped));
  ASSERT_TRUE(ok) << ok.error().text();
  EXPECT_EQ(ok->text, "Hello from the helper\n");
  EXPECT_EQ(count_children(), 0);
}

// Two configs in use at once, on one slot: each call is served by the helper its own config
// names, never by the one the other call left running in the slot. The test build ends at the
// "exit" switch with 3, the shipped helper refuses it with 64.
TEST(Runner, CallsAtOnceEachReachTheirOwnHelper) {
  RunnerConfig test_build = faulty("exit");
  test_build.max_concurrent = 1;
  RunnerConfig shipped = test_build;
  shipped.helper_path = VELMORRITH_SHIPPED_EXTRACT_HELPER;
  const std::string docx = sample_docx();
  std::atomic<int> wrong{0};
  std::atomic<int> calls{0};
  const auto caller = [&](const RunnerConfig& config, int want) {
    for (int i = 0; i < 8; ++i) {
      auto fd = memory_file_from(docx);
      if (!fd) return;
      RunStats stats;
      (void)run_helper(*fd, docx.size(), "docx", 10s, &config, &stats);
      ++calls;
      if (!WIFEXITED(stats.wait_status) || WEXITSTATUS(stats.wait_status) != want) ++wrong;
    }
  };
  std::thread a(caller, std::cref(test_build), 3);
  std::thread b(caller, std::cref(shipped), 64);
  a.join();
  b.join();
  EXPECT_EQ(calls.load(), 16);
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_EQ(count_children(), 0);
}

TEST(Runner, WaitingForAFreeSlotCountsAgainstTheDeadline) {
  // Eight callers on a slow file with two slots: every call, queued or not, ends at its own
  // limit instead of after the calls ahead of it. A queued call whose wait did not count would
  // start when the first two time out and end at twice the limit or later; a whole limit of
  // slack keeps a loaded machine's scheduling out of the verdict.
  RunnerConfig config = faulty("hold-ms=5000");
  config.max_concurrent = 2;
  constexpr auto kLimit = 1000ms;
  std::vector<std::thread> callers;
  std::vector<Clock::duration> took(8);
  std::vector<std::optional<ExtractError>> errors(8);
  const std::string docx = sample_docx();
  for (int i = 0; i < 8; ++i) {
    callers.emplace_back([&, i] {
      std::string bytes = docx;
      const auto start = Clock::now();
      auto r = extract_with_limits(std::move(bytes), "docx", ExtractLimits{MAX_EXTRACTED_BYTES, kLimit, &config});
      took[i] = Clock::now() - start;
      if (!r) errors[i] = r.error();
    });
  }
  for (auto& t : callers) t.join();
  for (int i = 0; i < 8; ++i) {
    ASSERT_TRUE(errors[i]) << i;
    EXPECT_EQ(*errors[i], ExtractError::timed_out(kLimit)) << i;
    EXPECT_GE(took[i], kLimit) << i;
    EXPECT_LT(took[i], 2 * kLimit) << i;
  }
  EXPECT_EQ(count_children(), 0);
}


TEST(ExtractFile, RegularFilesAndRefusals) {
  TempDir dir{"doc-extract"};
  const auto write = [&](const std::string& name, const std::string& bytes) {
    std::ofstream(dir.path() / name, std::ios::binary) << bytes;
    return dir.path() / name;
  };
  auto ok = extract_file(write("Report.DOCX", sample_docx()), kIndex);
  ASSERT_TRUE(ok) << ok.error().text();
  EXPECT_EQ(ok->text, "Hello from the helper\n");

  auto missing = extract_file(dir.path() / "absent.docx", kIndex);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), ExtractError::parse("No such file or directory (os error 2)"));

  EXPECT_EQ(extract_file(write("notes.txt", "x"), kIndex).error(), ExtractError::unsupported("txt"));
  EXPECT_EQ(extract_file(write(".docx", sample_docx()), kIndex).error(), ExtractError::unsupported(""));
  EXPECT_EQ(extract_file(write("archive.tar.", "x"), kIndex).error(), ExtractError::unsupported(""));

  // The size the metadata reports is checked before the file is read: a sparse file of one
  // byte over the limit.
  const auto sparse = dir.path() / "huge.docx";
  {
    const int fd = ::open(sparse.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(MAX_EXTRACTED_BYTES + 1)), 0);
    ::close(fd);
  }
  EXPECT_EQ(extract_file(sparse, kIndex).error(), ExtractError::too_large(MAX_EXTRACTED_BYTES + 1, MAX_EXTRACTED_BYTES));
  auto exact = write("exact.csv", "h\nv\n");
  EXPECT_TRUE(extract_file(exact, ExtractLimits{4, 10s, &test_helper()}));
  EXPECT_EQ(extract_file(exact, ExtractLimits{3, 10s, &test_helper()}).error(), ExtractError::too_large(4, 3));

  // A FIFO would block a reader forever; a directory is not a document either.
  const auto fifo = dir.path() / "pipe.csv";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  EXPECT_EQ(extract_file(fifo, kIndex).error(), ExtractError::parse("not a regular file"));
  std::filesystem::create_directory(dir.path() / "folder.docx");
  EXPECT_EQ(extract_file(dir.path() / "folder.docx", kIndex).error(), ExtractError::parse("not a regular file"));
  EXPECT_EQ(count_children(), 0);
}

TEST(HostileInput, BoundedInTheHelper) {
  // Zip bomb: 60 MB of paragraphs in well under a megabyte.
  std::string xml = fixture::word_document("");
  std::string filler;
  filler.reserve(60'000'000);
  while (filler.size() < 60'000'000) filler += "<w:p/>";
  xml.insert(xml.find("</w:body>"), filler);
  filler = std::string();
  const std::string bomb = fixture::make_zip({{"word/document.xml", xml}});
  xml = std::string();
  ASSERT_LT(bomb.size(), 1'000'000u);
  // Under a tight address-space limit a reader that grew past it would die and answer
  // "extractor thread panicked" instead (sanitizer builds apply no such limit).
  RunnerConfig tight = test_helper();
  tight.memory_limit_bytes = 256u << 20;
  auto fd = memory_file_from(bomb);
  ASSERT_TRUE(fd);
  RunStats stats;
  auto r = run_helper(*fd, bomb.size(), "docx", kHostile.timeout, &tight, &stats);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), ExtractError::too_large(MAX_EXTRACTED_BYTES + 1, MAX_EXTRACTED_BYTES));
  EXPECT_FALSE(stats.killed_at_deadline);

  // Many tables with a long header each: a small page that would render to gigabytes.
  std::string table = "<table><tr><th>" + std::string(2000, 'H') + "</th><th>b</th></tr>";
  for (int i = 0; i < 5000; ++i) table += "<tr><td>x</td></tr>";
  table += "</table>";
  std::string page;
  for (int t = 0; t < 30; ++t) page += table + "<p>between</p>";
  ASSERT_LT(page.size(), 5'000'000u);
  // Refused for its size, not ended at the deadline.
  auto amplified = extract_with_limits(page, "html", kHostile);
  ASSERT_FALSE(amplified);
  EXPECT_EQ(amplified.error().kind, ExtractErrorKind::TooLarge);
  EXPECT_EQ(amplified.error().limit, MAX_EXTRACTED_BYTES);

  // Billion laughs and an external entity in a DOCX body.
  std::string laughs = "<?xml version=\"1.0\"?><!DOCTYPE d [<!ENTITY a \"aaaaaaaaaa\">";
  std::string prev = "a";
  for (int i = 0; i < 9; ++i) {
    const std::string name = "e" + std::to_string(i);
    laughs += "<!ENTITY " + name + " \"";
    for (int k = 0; k < 10; ++k) laughs += "&" + prev + ";";
    laughs += "\">";
    prev = name;
  }
  laughs += "<!ENTITY x SYSTEM \"file:///etc/passwd\">]>";
  laughs += "<w:document xmlns:w=\"urn:w\"><w:body><w:p><w:r><w:t>safe&" + prev + ";&x;</w:t></w:r></w:p></w:body></w:document>";
  auto lol = extract_with_limits(fixture::make_zip({{"word/document.xml", laughs}}), "docx", kIndex);
  ASSERT_TRUE(lol) << lol.error().text();
  EXPECT_EQ(lol->text, "safe\n");
  EXPECT_EQ(count_children(), 0);
}

TEST(HostileInput, CsvRecordOfMillionsOfFields) {
  // 25 million fields in one record, as a data row and as the header: the cap applies while
  // the fields are read, well before the helper's memory limit. What is checked is the cap, not
  // the time limit, so the wait is a hang bound: 50 MB through the helper can take over 10 s on
  // a loaded machine.
  std::string data_row = "h\n";
  data_row.reserve(50'000'010);
  for (int i = 0; i < 25'000'000; ++i) data_row += "a,";
  auto wide_row = extract_with_limits(std::move(data_row), "csv", kHostile);
  ASSERT_FALSE(wide_row);
  EXPECT_EQ(wide_row.error().kind, ExtractErrorKind::TooLarge) << wide_row.error().text();
  EXPECT_EQ(wide_row.error().limit, MAX_EXTRACTED_BYTES);

  std::string header(25'000'000, ',');
  header += "\nx\n";
  auto wide_header = extract_with_limits(std::move(header), "csv", kHostile);
  ASSERT_FALSE(wide_header);
  EXPECT_EQ(wide_header.error().kind, ExtractErrorKind::TooLarge) << wide_header.error().text();
  EXPECT_EQ(count_children(), 0);
}
