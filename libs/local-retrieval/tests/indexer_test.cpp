#include "velmorrith/local-retrieval/indexer.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <condition_variable>
#include <fstream>
#include <future>
#include <mutex>
#include <optional>
#include <thread>

#include "dense_test_util.hpp"
#include "velmorrith/doc-extract/extract.hpp"
#include "velmorrith/doc-extract/recognize.hpp"
#include "velmorrith/doc_extract_testing/fault_switch.hpp"
#include "velmorrith/doc_extract_testing/pdf_fixture.hpp"
#include "velmorrith/doc_extract_testing/zip_fixture.hpp"
#include "velmorrith/local_retrieval_testing/folder_store.hpp"
#include "velmorrith/local_retrieval_testing/full_disk_vfs.hpp"
#include "velmorrith/local_retrieval_testing/sine_embedding.hpp"
#include "velmorrith/support/hash.hpp"
#include "velmorrith/support_testing/namespace_root.hpp"

namespace {

using namespace velmorrith;
namespace fs = std::filesystem;
using dense_testing::TempDir;
using indexer::IndexReport;
using indexer::StoreLock;

const char* kSource = "src-1";

// The sine embedding model (local_retrieval_testing), counting its runs, with a hook and a fault.
class CountingSession final : public inference::Session {
 public:
  std::atomic<int> runs{0};
  std::function<void()> before_run;  // a test's hook (a pause, a fault)
  bool fail = false;

  std::expected<std::vector<inference::FloatOutput>, std::string> run(
      std::span<const inference::Int64Input> in) override {
    ++runs;
    if (before_run) before_run();
    if (fail) return std::unexpected(std::string("scripted failure"));
    return embedding_testing::sine_embedding(in);
  }
};

std::string vocab() {
  std::string v = "[PAD]\n[UNK]\n[CLS]\n[SEP]\n[MASK]\n";
  for (const char* w : {"the", "cat", "sat", "on", "mat", "report", "page", "one", "two", "three", "shared",
                        "paragraph", "fn", "main"}) {
    v += std::string(w) + "\n";
  }
  return v;
}

const std::string kEnglish =
    "The quarterly report explains how the team shipped the new search feature and what it learned. "
    "It covers the plan, the schedule and the lessons for the next release of the product.";
const std::string kGerman =
    "Die Mitarbeiter haben den Bericht gestern geschrieben und sie wollen ihn morgen mit dem Team besprechen. "
    "Wir werden die Ergebnisse nicht vor der nächsten Woche bekommen, weil die Daten noch fehlen. "
    "Das ist für uns sehr wichtig und wir müssen es bald machen. Der Kunde wartet auf eine Antwort von uns.";

class IndexerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = dir_.path() / "folder";
    auto opened = local_retrieval_testing::open_folder_store(dir_.path(), kSource, root_, /*record_root=*/false);
    ASSERT_TRUE(opened.has_value()) << opened.error();
    store_ = std::move(*opened);
    auto tok = embedding::build_bert_tokenizer(dir_.write("vocab.txt", vocab()));
    ASSERT_TRUE(tok.has_value()) << tok.error();
    auto session = std::make_unique<CountingSession>();
    session_ = session.get();
    embedder_ = embedding::Embedder::from_parts(*tok, std::move(session));
  }

  void write(const std::string& rel, const std::string& content) {
    const fs::path p = root_ / rel;
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << content;
  }

  indexer::IndexResult index(std::vector<std::string> paths) {
    return indexer::index_batch(*store_, *embedder_, kSource, root_, paths, {.env = env_});
  }

  IndexReport must_index(std::vector<std::string> paths) {
    auto r = index(std::move(paths));
    EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().to_string());
    return r ? *r : IndexReport{};
  }

  template <class... Args>
  std::int64_t count(std::string_view sql, const Args&... args) {
    return local_retrieval_testing::count_rows(*store_, sql, args...);
  }
  std::int64_t live_chunks(const std::string& rel) {
    return count("SELECT COUNT(*) FROM chunks WHERE source_id = ?1 AND relative_path = ?2 AND version_removed IS NULL",
                 std::string(kSource), rel);
  }
  std::int64_t all_live_chunks() {
    return count("SELECT COUNT(*) FROM chunks WHERE version_removed IS NULL");
  }
  std::int64_t has_hash(const std::string& rel) {
    return count("SELECT COUNT(*) FROM file_hashes WHERE source_id = ?1 AND relative_path = ?2", std::string(kSource),
                 rel);
  }
  std::vector<store::FileIssue> issues() {
    auto guard = store_->lock();
    auto r = (*guard)->file_issues(kSource);
    EXPECT_TRUE(r.has_value());
    return r ? *r : std::vector<store::FileIssue>{};
  }
  std::optional<store::FileIssue> issue_of(const std::string& rel) {
    for (auto& i : issues()) {
      if (i.relative_path == rel) return i;
    }
    return std::nullopt;
  }

  TempDir dir_;
  fs::path root_;
  std::unique_ptr<StoreLock> store_;
  // Documents are read in the shipped helper.
  indexer::IndexEnvironment env_ = local_retrieval_testing::helper_environment(VELMORRITH_EXTRACT_HELPER);
  CountingSession* session_ = nullptr;
  std::shared_ptr<embedding::Embedder> embedder_;
};

TEST(ContentHashes, EmptyInputsAndPieces) {
  const std::string empty = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
  EXPECT_EQ(indexer::text_content_hash(std::span<const std::string_view>{}), empty);
  EXPECT_EQ(indexer::text_content_hash({""}), empty);
  EXPECT_EQ(indexer::text_content_hash({"a/b.md", "|", "id"}), hash::sha256_hex("a/b.md|id"));
  TempDir dir;
  const fs::path p = dir.write("zero", "");
  const int fd = ::open(p.c_str(), O_RDONLY);
  hash::Sha256 state;
  auto n = indexer::file_content_hash(fd, state);
  ::close(fd);
  ASSERT_TRUE(n.has_value());
  EXPECT_EQ(*n, 0u);
  EXPECT_EQ(hash::to_hex(state.finish()), empty);
}

// A file that comes slowly (a pipe stands in for a slow disk): the stop, asked while the hash
// waits on its read, ends the hash at its next read, long before the file's end; unstopped, the
// same file hashes whole.
TEST(ContentHashes, AStopEndsTheHashAtItsNextRead) {
  TempDir dir;
  const std::string block(8192, 'x');
  for (const bool stopped : {false, true}) {
    SCOPED_TRACE(stopped ? "stopped" : "not stopped");
    const fs::path slow = dir.path() / (stopped ? "stopped" : "whole");
    ASSERT_EQ(::mkfifo(slow.c_str(), 0600), 0);
    std::stop_source stop;
    std::atomic<bool> hashed{false};
    std::thread writer([&] {
      const int w = ::open(slow.c_str(), O_WRONLY);
      if (w < 0) return;
      for (int i = 0; i < 4; ++i) {
        if (i == 3 && stopped) stop.request_stop();
        (void)!::write(w, block.data(), block.size());
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
      // The rest of the file would come only after a long while.
      for (int i = 0; i < 200 && stopped && !hashed.load(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
      ::close(w);
    });
    const int fd = ::open(slow.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    hash::Sha256 state;
    const auto began = std::chrono::steady_clock::now();
    auto n = indexer::file_content_hash(fd, state, stop.get_token());
    const auto took = std::chrono::steady_clock::now() - began;
    hashed = true;
    writer.join();
    ::close(fd);  // after the writer, which would otherwise write into a closed pipe
    if (stopped) {
      ASSERT_FALSE(n.has_value()) << "the hash read on to the file's end";
      EXPECT_EQ(n.error(), std::errc::operation_canceled);
      EXPECT_LT(took, std::chrono::milliseconds(1000));
    } else {
      ASSERT_TRUE(n.has_value()) << n.error().message();
      EXPECT_EQ(*n, 4 * block.size());
      EXPECT_EQ(hash::to_hex(state.finish()), hash::sha256_hex(block + block + block + block));
    }
  }
}

TEST(PipelineVersion, ReadsAsTheStagesAndTheirNumbers) {
  EXPECT_EQ(indexer::pipeline_version(), "chunker-13+extract-9+ocr-1+code-1+secrets-1+language-1");
}

TEST(CodeLanguage, ByLowerCasedExtension) {
  using L = chunking::code::CodeLanguage;
  const std::vector<std::pair<std::string, std::optional<L>>> cases{
      {"a.ts", L::TypeScript}, {"a.TSX", L::TypeScript}, {"x/y.py", L::Python}, {"m.go", L::Go},
      {"lib.RS", L::Rust},     {"A.java", L::Java},      {"notes.md", std::nullopt},
      {"Makefile", std::nullopt}, {"bad.\xff\xfe", std::nullopt}};
  for (const auto& [path, want] : cases) EXPECT_EQ(indexer::code_language(path), want) << path;
  EXPECT_TRUE(indexer::is_extractable_path("a/REPORT.PDF"));
  EXPECT_TRUE(indexer::is_extractable_path("x.docx"));
  EXPECT_FALSE(indexer::is_extractable_path("notes.md"));
  EXPECT_FALSE(indexer::is_extractable_path("README"));
  EXPECT_FALSE(indexer::is_extractable_path("x.\xff"));
}

TEST(ChunkStep, GatesMasksAndCutsCode) {
  using K = indexer::ChunkOutcome::Kind;
  EXPECT_EQ(indexer::chunk_for_index("a.txt", std::vector<std::string>{" \n\t", "\xE3\x80\x80"}).kind, K::NoText);
  EXPECT_EQ(indexer::chunk_for_index("a.txt", std::vector<std::string>{""}).kind, K::NoText);
  EXPECT_EQ(indexer::chunk_for_index("a.txt", std::vector<std::string>{kGerman}).kind, K::NotEnglish);
  const std::string rust =
      "// Die Funktion gibt die Summe der beiden Zahlen zurück und wir brauchen sie für den Bericht.\n"
      "fn add(a: i32, b: i32) -> i32 {\n    a + b\n}\n\n"
      "// Der Kunde wartet auf eine Antwort von uns, weil die Daten noch fehlen.\n"
      "fn sub(a: i32, b: i32) -> i32 {\n    a - b\n}\n";
  auto code = indexer::chunk_for_index("src/lib.rs", std::vector<std::string>{rust});
  ASSERT_EQ(code.kind, K::Chunks);
  ASSERT_GE(code.chunks.size(), 2u);
  ASSERT_TRUE(code.chunks[0].code.has_value());
  EXPECT_EQ(code.chunks[0].code->language, "rust");
  EXPECT_EQ(code.chunks[0].code->line_start, 1u);
  auto masked = indexer::chunk_for_index(
      "notes.md", std::vector<std::string>{kEnglish + "\nkey: AKIAIOSFODNN7EXAMPLE and more text after it.\n"});
  ASSERT_EQ(masked.kind, K::Chunks);
  EXPECT_FALSE(masked.masked_kinds.empty());
  for (const auto& c : masked.chunks) EXPECT_EQ(c.text.find("AKIAIOSFODNN7EXAMPLE"), std::string::npos);
}

TEST(ExtractForIndex, RoutesByTypeWithoutReadingWhatItNeedNot) {
  TempDir dir;
  using K = indexer::ExtractOutcome::Kind;
  // An image is not even opened: a FIFO named like one would block an open.
  const fs::path photo = dir.path() / "PHOTO.JPG";
  ASSERT_EQ(::mkfifo(photo.c_str(), 0600), 0);
  auto img = indexer::extract_for_index(photo);
  ASSERT_TRUE(img.has_value());
  EXPECT_EQ(img->kind, K::NeedsRecognition);
  EXPECT_TRUE(img->blocks.empty());

  auto md = indexer::extract_for_index(dir.write("a.md", "# Title\n\nBody text."));
  ASSERT_TRUE(md.has_value());
  EXPECT_EQ(md->kind, K::Text);
  EXPECT_EQ(md->blocks, std::vector<std::string>{"# Title\n\nBody text."});
  auto empty = indexer::extract_for_index(dir.write("empty.txt", ""));
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(empty->blocks, std::vector<std::string>{""});
  auto bin = indexer::extract_for_index(dir.write("blob.dat", std::string("ab\xff\xfe", 4)));
  ASSERT_TRUE(bin.has_value());
  EXPECT_EQ(bin->kind, K::NotText);
  auto none = indexer::extract_for_index(dir.write("LICENSE", "plain"));
  ASSERT_TRUE(none.has_value());
  EXPECT_EQ(none->kind, K::Text);

  // What a terminal or a Markdown renderer would not show is left out of plain text: the
  // escapes and overstrikes of a formatted manual, its hyphenated breaks in text files, and
  // struck-out Markdown; source code keeps its line ends.
  const std::string manual = "Give \x1b[1m--disable-update\x1b[22m to c\bco\bon\bnf\bfigure the configura-\n   tion. ~~x~~\n";
  const std::pair<const char*, const char*> plain[] = {
      {"manual.txt", "Give --disable-update to configure the configuration. ~~x~~\n"},
      {"README", "Give --disable-update to configure the configuration. ~~x~~\n"},
      {"faq.md", "Give --disable-update to configure the configura-\n   tion. \n"},
      {"tool.py", "Give --disable-update to configure the configura-\n   tion. ~~x~~\n"},
  };
  for (const auto& [name, want] : plain) {
    auto read = indexer::extract_for_index(dir.write(name, manual));
    ASSERT_TRUE(read.has_value()) << name;
    EXPECT_EQ(read->kind, K::Text) << name;
    EXPECT_EQ(read->blocks, std::vector<std::string>{want}) << name;
  }

  // A DOCX over 50 MiB: sparse, so reading it would show as time, not disk.
  const fs::path big = dir.path() / "big.docx";
  { std::ofstream(big, std::ios::binary) << ""; }
  fs::resize_file(big, 60'000'000);
  auto large = indexer::extract_for_index(big);
  ASSERT_TRUE(large.has_value());
  EXPECT_EQ(large->kind, K::Skipped);
  EXPECT_EQ(large->category, "too_large");
  EXPECT_EQ(large->reason, doc_extract::ExtractError::too_large(60'000'000, 52'428'800).text());

  auto missing = indexer::extract_for_index(dir.path() / "absent.txt");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().kind(), store::IndexError::Kind::Read);
  EXPECT_THAT(missing.error().to_string(), ::testing::StartsWith("could not read "));
}

TEST(ExtractForIndex, PdfPagesScansAndProtection) {
  TempDir dir;
  using K = indexer::ExtractOutcome::Kind;
  doc_extract::RunnerConfig config;
  config.helper_path = VELMORRITH_EXTRACT_HELPER;
  using pdf_fixture::Page;
  const std::string image(16 * 16, '\x80');

  auto all_text = indexer::extract_for_index(
      dir.write("REPORT.PDF", pdf_fixture::text_pdf(pdf_fixture::pages_of({"page one", "page two", "page three"}))),
      &config);
  ASSERT_TRUE(all_text.has_value()) << all_text.error().to_string();
  EXPECT_EQ(all_text->kind, K::Text);
  EXPECT_EQ(all_text->blocks.size(), 3u);

  auto scans = indexer::extract_for_index(dir.write(
      "scan.pdf", pdf_fixture::text_pdf({Page{"page one", "", "", ""}, Page{"page two", "", "", ""},
                                         Page{"", image, "", ""}, Page{"", image, "", ""}})), &config);
  ASSERT_TRUE(scans.has_value());
  EXPECT_EQ(scans->kind, K::NeedsRecognition);
  ASSERT_EQ(scans->blocks.size(), 4u);

  auto nothing =
      indexer::extract_for_index(dir.write("blank.pdf", pdf_fixture::text_pdf(pdf_fixture::pages_of({""}))), &config);
  ASSERT_TRUE(nothing.has_value());
  EXPECT_EQ(nothing->kind, K::Skipped);
  EXPECT_EQ(nothing->category, "no_text");
  EXPECT_EQ(nothing->reason, doc_extract::ExtractError::no_text_layer().text());

  auto locked = indexer::extract_for_index(dir.write(
                     "locked.pdf",
                     pdf_fixture::encrypt(pdf_fixture::text_pdf(pdf_fixture::pages_of({"secret"})), "pw", "owner")),
      &config);
  ASSERT_TRUE(locked.has_value());
  EXPECT_EQ(locked->kind, K::Skipped);
  EXPECT_EQ(locked->category, "encrypted");
}

TEST_F(IndexerTest, OneBatchOfEveryKindOfFile) {
  // Earlier state: files that had chunks before this batch.
  write("gone.txt", kEnglish);
  write("german.txt", kEnglish);
  write("blank.txt", kEnglish);
  write("locked.pdf", pdf_fixture::text_pdf(pdf_fixture::pages_of({"The quarterly report page one"})));
  IndexReport first = must_index({"gone.txt", "german.txt", "blank.txt", "locked.pdf"});
  EXPECT_EQ(first.files_indexed, 4u);
  ASSERT_GT(live_chunks("gone.txt"), 0);
  ASSERT_GT(live_chunks("locked.pdf"), 0);

  fs::remove(root_ / "gone.txt");
  write("german.txt", kGerman);
  write("blank.txt", "  \n\t\n ");
  write("locked.pdf", pdf_fixture::encrypt(pdf_fixture::text_pdf(pdf_fixture::pages_of({"x"})), "pw", "owner"));
  write("code.rs", "// Die Funktion gibt die Summe der beiden Zahlen zurück und wir brauchen sie.\n"
                   "fn add(a: i32, b: i32) -> i32 {\n    a + b\n}\n");
  write("a.md", "Shared paragraph about the cat on the mat, which both files hold word for word.");
  write("b.md", "Shared paragraph about the cat on the mat, which both files hold word for word.");
  write("PHOTO.JPG", "not really a jpeg");
  write("bad.bin", std::string("\xff\xfe\xfd", 3));
  write("empty.txt", "");
  write("README", kEnglish);
  const fs::path big = root_ / "big.docx";
  { std::ofstream(big, std::ios::binary) << ""; }
  fs::resize_file(big, 60'000'000);

  const int runs_before = session_->runs;
  IndexReport r = must_index({"gone.txt", "german.txt", "blank.txt", "locked.pdf", "code.rs", "a.md", "b.md",
                              "PHOTO.JPG", "bad.bin", "empty.txt", "README", "big.docx"});
  EXPECT_TRUE(r.failed.empty());
  using Skip = std::tuple<std::string, std::string, std::string>;
  EXPECT_THAT(r.skipped,
              ::testing::UnorderedElementsAre(
                  Skip{"german.txt", "Can't be searched yet: documents are searched in English only for now",
                       "not_english"},
                  Skip{"locked.pdf", doc_extract::ExtractError::password_protected().text(), "encrypted"},
                  Skip{"big.docx", doc_extract::ExtractError::too_large(60'000'000, 52'428'800).text(), "too_large"},
                  Skip{"bad.bin", "the file is not UTF-8 text", "not_text"}));
  EXPECT_EQ(r.files_indexed, 4u);         // code.rs, a.md, b.md, README
  EXPECT_EQ(r.files_without_chunks, 1u);  // bad.bin
  EXPECT_EQ(r.files_removed, 3u);         // gone.txt, blank.txt, empty.txt
  EXPECT_EQ(r.ocr_queued, 1u);            // PHOTO.JPG
  EXPECT_EQ(r.cache_hits, 2u);            // b.md's paragraph, README's text (seen in the first run)
  EXPECT_EQ(r.chunks_embedded, 2u);       // code.rs, a.md
  EXPECT_EQ(session_->runs - runs_before, 2);
  EXPECT_EQ(r.chunks_written, static_cast<std::uint64_t>(live_chunks("code.rs") + 3));

  // Vanished: chunks and hash gone, no issue. Blank: chunks gone, hash kept.
  EXPECT_EQ(live_chunks("gone.txt"), 0);
  EXPECT_EQ(has_hash("gone.txt"), 0);
  EXPECT_FALSE(issue_of("gone.txt"));
  EXPECT_EQ(live_chunks("blank.txt"), 0);
  EXPECT_EQ(has_hash("blank.txt"), 1);
  EXPECT_EQ(live_chunks("german.txt"), 0);
  EXPECT_EQ(live_chunks("locked.pdf"), 1);  // still searchable
  EXPECT_EQ(issue_of("locked.pdf")->category, "encrypted");
  EXPECT_EQ(has_hash("bad.bin"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM ocr_files WHERE relative_path = 'PHOTO.JPG' AND state = 'waiting'"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM chunks WHERE relative_path = 'code.rs' AND code_language = 'rust'"),
            live_chunks("code.rs"));
}

TEST_F(IndexerTest, ReRunsMakeNoModelCallAndKeepRowIds) {
  write("a.md", kEnglish + "\n\nSecond paragraph with other words in it.");
  must_index({"a.md"});
  const int runs = session_->runs;
  auto ids = [&] {
    auto guard = store_->lock();
    auto st = (*guard)->connection().prepare("SELECT id FROM chunks WHERE version_removed IS NULL ORDER BY id");
    std::vector<std::string> out;
    while (st && *st->step()) out.push_back(std::string(*st->text(0)));
    return out;
  };
  const auto before = ids();
  IndexReport again = must_index({"a.md"});
  EXPECT_EQ(session_->runs, runs);
  EXPECT_EQ(again.chunks_embedded, 0u);
  EXPECT_GT(again.cache_hits, 0u);
  EXPECT_EQ(ids(), before);
  // The row id is the hash of the path, a bar and the chunker's id.
  auto chunked = indexer::chunk_for_index("a.md", std::vector<std::string>{kEnglish + "\n\nSecond paragraph with other words in it."});
  std::vector<std::string> want;
  for (const auto& c : chunked.chunks) want.push_back(indexer::text_content_hash({"a.md", "|", c.id}));
  std::sort(want.begin(), want.end());
  EXPECT_EQ(before, want);
}

TEST_F(IndexerTest, PdfScansKnownAndNew) {
  using pdf_fixture::Page;
  const std::string image(16 * 16, '\x80');
  write("REPORT.PDF", pdf_fixture::text_pdf(pdf_fixture::pages_of({"The report page one", "The report page two"})));
  write("scan.pdf", pdf_fixture::text_pdf({Page{"The report page one", "", "", ""}, Page{"The report page two", "", "", ""},
                                           Page{"", image, "", ""}, Page{"", image, "", ""}}));
  write("notext.pdf", pdf_fixture::text_pdf(pdf_fixture::pages_of({""})));
  IndexReport r = must_index({"REPORT.PDF", "scan.pdf", "notext.pdf"});
  EXPECT_EQ(r.files_indexed, 1u);
  EXPECT_EQ(r.ocr_queued, 1u);
  ASSERT_EQ(r.skipped.size(), 1u);
  EXPECT_EQ(std::get<2>(r.skipped[0]), "no_text");
  EXPECT_GT(live_chunks("scan.pdf"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM chunks WHERE relative_path = 'REPORT.PDF' AND page = 2"), 1);

  // The same scan again: its recognition row and issues stay, nothing is queued anew.
  {
    auto guard = store_->lock();
    ASSERT_TRUE((*guard)->record_file_issue(kSource, store::FileIssue{"scan.pdf", "skipped", "page 3 unreadable", "other"}).has_value());
  }
  IndexReport again = must_index({"scan.pdf"});
  EXPECT_EQ(again.ocr_queued, 0u);
  EXPECT_TRUE(issue_of("scan.pdf").has_value());
  EXPECT_EQ(count("SELECT COUNT(*) FROM ocr_files WHERE relative_path = 'scan.pdf'"), 1);
  EXPECT_EQ(has_hash("scan.pdf"), 1);
}

TEST_F(IndexerTest, ADocumentReadInPartIsIndexedAndNoted) {
  write("partial.pdf", pdf_fixture::pdf_with_unreadable_last_page());
  IndexReport r = must_index({"partial.pdf"});
  EXPECT_EQ(r.files_indexed, 1u);
  ASSERT_EQ(r.skipped.size(), 1u);
  EXPECT_EQ(std::get<0>(r.skipped[0]), "partial.pdf");
  EXPECT_FALSE(std::get<1>(r.skipped[0]).empty());
  EXPECT_EQ(std::get<2>(r.skipped[0]), "corrupt");
  EXPECT_GT(live_chunks("partial.pdf"), 0);
  EXPECT_EQ(issue_of("partial.pdf")->category, "corrupt");
}

TEST_F(IndexerTest, UnreadablePathsFailAndKeepTheirChunksAndPathsBehindALinkAreGone) {
  write("loop/x.txt", kEnglish);
  write("fifo.txt", kEnglish);
  write("huge.txt", kEnglish);
  write("next.txt", kEnglish);
  must_index({"loop/x.txt", "fifo.txt"});
  ASSERT_GT(live_chunks("loop/x.txt"), 0);
  // A directory link pointing at itself: every lookup below it fails with ELOOP.
  fs::remove_all(root_ / "loop");
  fs::create_directory_symlink("loop", root_ / "loop");
  fs::remove(root_ / "fifo.txt");
  ASSERT_EQ(::mkfifo((root_ / "fifo.txt").c_str(), 0600), 0);
  {
    std::ofstream out(root_ / "huge.txt", std::ios::binary);
    const std::string line(1000, 'a');
    for (int i = 0; i < 60'000; ++i) out << line;
  }
  fs::create_symlink(root_ / "next.txt", root_ / "link.txt");

  auto future = std::async(std::launch::async, [&] { return index({"loop/x.txt", "fifo.txt", "huge.txt", "link.txt", "next.txt"}); });
  ASSERT_EQ(future.wait_for(std::chrono::seconds(60)), std::future_status::ready) << "the batch waited on the FIFO";
  auto r = future.get();
  ASSERT_TRUE(r.has_value()) << r.error().to_string();
  ASSERT_EQ(r->failed.size(), 2u);
  EXPECT_EQ(r->failed[0].first, "fifo.txt");
  EXPECT_THAT(r->failed[0].second, ::testing::HasSubstr("not a regular file (symlink or special file)"));
  EXPECT_EQ(r->failed[1].first, "link.txt");
  ASSERT_EQ(r->skipped.size(), 1u);
  EXPECT_EQ(std::get<0>(r->skipped[0]), "huge.txt");
  EXPECT_EQ(std::get<2>(r->skipped[0]), "too_large");
  EXPECT_EQ(r->files_indexed, 1u);  // next.txt
  // Its directory is now a link: the file is no longer inside the folder, so it is gone, never
  // followed (the walk would not list it either).
  EXPECT_EQ(r->files_removed, 1u);
  EXPECT_EQ(live_chunks("loop/x.txt"), 0);
  EXPECT_EQ(has_hash("loop/x.txt"), 0);
  EXPECT_EQ(issue_of("fifo.txt")->kind, "failed");
}

TEST_F(IndexerTest, AnEmbeddingErrorFailsThatFileOnly) {
  write("a.md", kEnglish);
  write("b.md", "A different text entirely about the cat.");
  int calls = 0;
  session_->before_run = [&] { session_->fail = ++calls == 1; };
  IndexReport r = must_index({"a.md", "b.md"});
  ASSERT_EQ(r.failed.size(), 1u);
  EXPECT_EQ(r.failed[0].first, "a.md");
  EXPECT_THAT(r.failed[0].second, ::testing::StartsWith("local embedding inference failed: "));
  EXPECT_EQ(r.files_indexed, 1u);
  EXPECT_EQ(live_chunks("b.md"), 1);
  EXPECT_EQ(issue_of("a.md")->kind, "failed");
}

TEST_F(IndexerTest, EmptyBatchAndRecordedVersion) {
  IndexReport r = must_index({});
  EXPECT_EQ(r, IndexReport{});
  auto rec = indexer::record_pipeline_version(*store_, kSource, indexer::pipeline_version(), r);
  ASSERT_TRUE(rec.has_value());
  {
    auto guard = store_->lock();
    ASSERT_TRUE((*guard)->upsert_source("synced", "Base", "full").has_value());
  }
  ASSERT_TRUE(indexer::record_pipeline_version(*store_, "synced", "v", r).has_value());
  EXPECT_EQ(count("SELECT COUNT(*) FROM sources WHERE pipeline_version = ?1", indexer::pipeline_version()), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM sources WHERE pipeline_version = 'v'"), 0);
}

// A revoke or a wipe from another thread while the batch embeds: the other thread gets the
// lock during the embedding, and the batch writes nothing.
TEST_F(IndexerTest, RevokeOrWipeDuringEmbeddingEndsTheBatch) {
  for (bool wipe : {false, true}) {
    SCOPED_TRACE(wipe ? "wipe" : "revoke");
    SetUp();
    write("a.md", kEnglish);
    std::promise<void> entered, released;
    auto released_f = released.get_future().share();
    bool first = true;
    session_->before_run = [&] {
      if (!std::exchange(first, false)) return;
      entered.set_value();
      released_f.wait();
    };
    auto batch = std::async(std::launch::async, [&] { return index({"a.md"}); });
    entered.get_future().wait();
    {
      auto guard = store_->lock();  // would deadlock if the batch held it
      ASSERT_TRUE(guard.has_value());
      if (wipe) {
        ASSERT_TRUE((*guard)->wipe_all({}).has_value());
      } else {
        ASSERT_TRUE((*guard)->revoke_source(kSource).has_value());
      }
    }
    released.set_value();
    auto r = batch.get();
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), store::IndexError::Kind::Revoked);
    EXPECT_EQ(r.error().to_string(), "the folder was revoked while it was being indexed");
    EXPECT_EQ(all_live_chunks(), 0);
    EXPECT_EQ(count("SELECT COUNT(*) FROM file_hashes"), 0);
    EXPECT_EQ(count("SELECT COUNT(*) FROM embedding_cache"), 0);
  }
}

// The disk the store fills: a 2 MiB tmpfs (needs mount rights), or an ordinary folder under a
// SQLite VFS that acts as a full disk.
enum class FullDisk { Faked, Tmpfs };

class IndexerFullDiskTest : public IndexerTest, public ::testing::WithParamInterface<FullDisk> {};

struct Unmount {
  fs::path p;  // none: nothing mounted
  ~Unmount() {
    if (!p.empty()) ::umount2(p.c_str(), MNT_DETACH);
  }
};

// A store whose file system fills up during the writes ends the batch with a full disk and
// keeps what was written before.
TEST_P(IndexerFullDiskTest, AFullFileSystemEndsTheBatchAsAFullDisk) {
  const fs::path mnt = dir_.path() / "small";
  fs::create_directories(mnt);
  std::optional<local_retrieval_testing::FullDiskVfs> vfs;
  Unmount unmount;
  if (GetParam() == FullDisk::Tmpfs) {
    if (auto run = velmorrith::testing::run_as_namespace_root(); run.ran) {
      if (!run.skipped.empty()) GTEST_SKIP() << run.skipped;
      return;
    }
    if (::mount("tmpfs", mnt.c_str(), "tmpfs", 0, "size=2m") != 0) GTEST_SKIP() << "cannot mount a tmpfs here";
    unmount.p = mnt;
  } else {
    vfs.emplace();
  }
  {
    auto opened = store::Store::open(mnt / "local-retrieval.sqlite3");
    ASSERT_TRUE(opened.has_value()) << opened.error().to_string();
    ASSERT_TRUE(opened->upsert_source(kSource, root_.string(), "local_only").has_value());
    store_ = std::make_unique<StoreLock>("local index lock", std::move(*opened));
  }
  std::vector<std::string> paths;
  for (int i = 0; i < 40; ++i) {
    std::string text;
    for (int k = 0; k < 30; ++k) text += "Paragraph " + std::to_string(i) + " line " + std::to_string(k) + " of the file. ";
    write("f" + std::to_string(i) + ".txt", text);
    paths.push_back("f" + std::to_string(i) + ".txt");
  }
  const std::vector<std::string> early(paths.begin(), paths.begin() + 3);
  const IndexReport before = must_index(early);
  ASSERT_EQ(before.files_indexed, 3u);
  // Fill the rest of the file system.
  if (vfs) {
    vfs->fill();
  } else {
    std::ofstream filler(mnt / "filler", std::ios::binary);
    const std::string block(4096, 'x');
    for (int i = 0; i < 4000 && filler; ++i) filler << block;
  }
  auto r = index(std::vector<std::string>(paths.begin() + 3, paths.end()));
  ASSERT_FALSE(r.has_value());
  // Told in plain words; the engine's own stays for the diagnostics.
  EXPECT_EQ(r.error().kind(), store::IndexError::Kind::DiskFull);
  EXPECT_THAT(r.error().to_string(), ::testing::HasSubstr("There isn't enough free space on this computer"));
  ASSERT_NE(r.error().db_error(), nullptr);
  EXPECT_THAT(r.error().db_error()->to_string(), ::testing::HasSubstr("full"));
  if (vfs) vfs->drain();
  fs::remove(mnt / "filler");
  for (const std::string& p : early) {
    EXPECT_EQ(live_chunks(p), 1) << p;
    EXPECT_EQ(has_hash(p), 1) << p;
  }
}

INSTANTIATE_TEST_SUITE_P(Disks, IndexerFullDiskTest, ::testing::Values(FullDisk::Faked, FullDisk::Tmpfs),
                         [](const auto& info) { return info.param == FullDisk::Faked ? "Faked" : "Tmpfs"; });

}  // namespace

// ---------------------------------------------------------------- the first pass on workers

namespace {

// Every row a batch writes, as text, table by table in a fixed order.
std::vector<std::string> store_dump(StoreLock& lock) {
  const char* queries[] = {
      "SELECT quote(rowid)||'|'||quote(id)||'|'||quote(source_id)||'|'||quote(relative_path)||'|'||quote(ordinal)||'|'||"
      "quote(text)||'|'||quote(context_header)||'|'||quote(origin)||'|'||quote(version_added)||'|'||"
      "quote(version_removed) FROM chunks ORDER BY rowid",
      "SELECT quote(source_id)||'|'||quote(chunk_id)||'|'||quote(embedding) FROM chunk_vectors ORDER BY chunk_id",
      "SELECT quote(relative_path)||'|'||quote(content_hash) FROM file_hashes ORDER BY relative_path",
      "SELECT quote(relative_path)||'|'||quote(kind)||'|'||quote(reason)||'|'||quote(category) FROM file_issues "
      "ORDER BY relative_path",
      "SELECT quote(relative_path)||'|'||quote(kinds) FROM masked_files ORDER BY relative_path",
      "SELECT quote(relative_path)||'|'||quote(content_hash)||'|'||quote(state) FROM ocr_files ORDER BY relative_path",
      "SELECT quote(content_hash)||'|'||quote(embedding)||'|'||quote(used_at) FROM embedding_cache ORDER BY content_hash",
      "SELECT quote(id)||'|'||quote(chunk_count)||'|'||quote(file_count)||'|'||quote(current_version) FROM sources",
  };
  std::vector<std::string> out;
  auto guard = lock.lock();
  for (const char* q : queries) {
    auto st = (*guard)->connection().prepare(q);
    EXPECT_TRUE(st.has_value()) << q;
    if (!st) continue;
    out.push_back(std::string("-- ") + q);
    for (;;) {
      auto row = st->step();
      if (!row || !*row) break;
      out.push_back(st->text(0).value_or("?"));
    }
  }
  return out;
}

// The number of live threads of this process with the given name.
int threads_named(std::string_view name) {
  int n = 0;
  std::error_code ec;
  for (const auto& task : fs::directory_iterator("/proc/self/task", ec)) {
    std::ifstream in(task.path() / "comm");
    std::string comm;
    std::getline(in, comm);
    if (comm == name) ++n;
  }
  return n;
}

}  // namespace

// A batch read by four workers writes exactly what the same batch read one file after the other
// writes: chunk rows and row ids, vectors, hashes, issues, masked kinds, recognition rows and
// the embedding cache with its stamps, and the same report.
TEST_F(IndexerTest, AParallelFirstPassWritesWhatTheSerialPassWrites) {
  std::vector<std::string> paths;
  auto add = [&](const std::string& rel, const std::string& content) {
    write(rel, content);
    paths.push_back(rel);
  };
  for (int i = 0; i < 12; ++i) {
    const std::string n = std::to_string(i);
    add("notes/n" + n + ".md", "# Note " + n + "\n\n" + kEnglish + "\n\nThe cat sat on the mat " + n + ".\n\n" +
                                   "shared paragraph for every note, the same text in each file.\n");
    add("src/m" + n + ".py", "def main_" + n + "():\n    \"\"\"" + kEnglish + "\"\"\"\n    return " + n + "\n");
  }
  add("dup/a.md", kEnglish);
  add("dup/b.md", kEnglish);
  add("docs/memo.docx", doc_extract::fixture::docx("<w:p><w:r><w:t>" + kEnglish + "</w:t></w:r></w:p>"));
  add("docs/paper.pdf", pdf_fixture::text_pdf(pdf_fixture::pages_of({"Page one " + kEnglish, "Page two " + kEnglish})));
  add("docs/broken.docx", "not a zip at all");
  add("de.md", kGerman);
  add("blank.txt", "   \n\t\n");
  add("bytes.bin", std::string("\xff\xfe\x00\x01", 4));
  add("scan.png", "not really a picture");
  add("keys.md", kEnglish + "\n\napi_key = \"sk-live-0123456789abcdefghijklmnopqrstuv\"\n");
  paths.push_back("gone.md");  // named in the batch, not on disk
  std::sort(paths.begin(), paths.end());

  auto run = [&](std::size_t workers, const fs::path& store_path) {
    indexer::IndexEnvironment env = env_;
    env.prepare_workers = workers;
    auto opened = store::Store::open(store_path);
    EXPECT_TRUE(opened.has_value());
    EXPECT_TRUE(opened->upsert_source(kSource, root_.string(), "local_only").has_value());
    StoreLock lock("local index lock", std::move(*opened));
    // Two batches, so the second meets the cache the first wrote.
    const std::size_t half = paths.size() / 2;
    auto first =
        indexer::index_batch(lock, *embedder_, kSource, root_, std::span(paths).first(half), {.env = env});
    auto second =
        indexer::index_batch(lock, *embedder_, kSource, root_, std::span(paths).subspan(half), {.env = env});
    EXPECT_TRUE(first.has_value() && second.has_value());
    IndexReport report;
    if (first) report.merge(*first);
    if (second) report.merge(*second);
    {
      // The source's counts, refreshed once per batch, are those of its live rows.
      auto guard = lock.lock();
      auto st = (*guard)->connection().prepare(
          "SELECT chunk_count = (SELECT COUNT(*) FROM chunks WHERE version_removed IS NULL) AND file_count = "
          "(SELECT COUNT(DISTINCT relative_path) FROM chunks WHERE version_removed IS NULL) AND chunk_count > 0 "
          "FROM sources");
      EXPECT_TRUE(st.has_value() && st->step().value_or(false) && st->int64(0).value_or(0) == 1);
    }
    return std::pair(report, store_dump(lock));
  };
  const auto [serial_report, serial_rows] = run(1, dir_.path() / "serial.sqlite3");
  const auto [parallel_report, parallel_rows] = run(4, dir_.path() / "parallel.sqlite3");
  EXPECT_EQ(parallel_report, serial_report);
  EXPECT_EQ(parallel_rows, serial_rows);
  // The batch really had every kind of outcome in it.
  EXPECT_GT(serial_report.files_indexed, 25u);
  EXPECT_GT(serial_report.cache_hits, 0u);
  EXPECT_EQ(serial_report.ocr_queued, 1u);
  EXPECT_EQ(serial_report.files_removed, 2u);  // the blank file and the vanished one
  EXPECT_FALSE(serial_report.skipped.empty());
  EXPECT_EQ(threads_named("index-prepare"), 0);
  EXPECT_EQ(threads_named("index-embed"), 0);
}

// The texts are tokenized ahead of the runs; a text whose run failed for one file is run again,
// from the same tokens, for the next file that has it, and gets the vector a clean run gives.
TEST_F(IndexerTest, ATextWhoseRunFailedIsEmbeddedAgainForTheNextFile) {
  write("a.md", kEnglish);
  write("b.md", kEnglish);
  session_->before_run = [this] { session_->fail = session_->runs.load() == 1; };
  auto report = must_index({"a.md", "b.md"});
  ASSERT_EQ(report.failed.size(), 1u);
  EXPECT_EQ(report.failed[0].first, "a.md");
  EXPECT_EQ(report.chunks_embedded, 1u);
  EXPECT_EQ(live_chunks("b.md"), 1);
  auto expected = embedder_->embed(kEnglish);
  ASSERT_TRUE(expected.has_value());
  auto guard = store_->lock();
  auto st = (*guard)->connection().prepare(
      "SELECT v.embedding FROM chunk_vectors v JOIN chunks c ON c.source_id = v.source_id AND c.id = v.chunk_id "
      "WHERE c.relative_path = 'b.md'");
  ASSERT_TRUE(st.has_value() && st->step().value_or(false));
  EXPECT_EQ(*st->blob(0), store::encode_embedding(*expected));
}

// A stop while the workers are inside extractions that would run to their 10 s deadline ends
// the batch at once: nothing of it is written and every worker has been joined.
TEST_F(IndexerTest, AStopDuringTheParallelFirstPassWritesNothingAndJoinsTheWorkers) {
  // Every extraction spins until it is ended.
  indexer::IndexEnvironment looping = local_retrieval_testing::helper_environment(VELMORRITH_EXTRACT_TEST_HELPER);
  looping.extraction.test_fault = "loop";
  std::vector<std::string> paths;
  for (int i = 0; i < 8; ++i) {
    const std::string rel = "memo" + std::to_string(i) + ".docx";
    write(rel, doc_extract::fixture::docx("<w:p><w:r><w:t>" + kEnglish + "</w:t></w:r></w:p>"));
    paths.push_back(rel);
  }
  for (int i = 0; i < 8; ++i) {
    write("note" + std::to_string(i) + ".md", kEnglish);
    paths.push_back("note" + std::to_string(i) + ".md");
  }
  std::sort(paths.begin(), paths.end());
  std::stop_source stop;
  auto batch = std::async(std::launch::async, [&] {
    return indexer::index_batch(*store_, *embedder_, kSource, root_, paths, {.stop = stop.get_token(), .env = looping});
  });
  // Long enough for the workers to be inside their extractions.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_GT(threads_named("index-prepare"), 0);
  const auto stopped_at = std::chrono::steady_clock::now();
  stop.request_stop();
  const auto r = batch.get();
  const auto took = std::chrono::steady_clock::now() - stopped_at;
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), store::IndexError::Kind::Revoked);
  EXPECT_LT(took, std::chrono::seconds(1));
  EXPECT_EQ(threads_named("index-prepare"), 0);
  EXPECT_EQ(threads_named("index-embed"), 0);
  EXPECT_EQ(all_live_chunks(), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM file_hashes"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM file_issues"), 0);
  EXPECT_EQ(session_->runs.load(), 0);
}
