// Kept-folder text recognition in the library: the queue and the plans over real files and a
// real store, page images through the real extraction helper, and both finishes with a
// deterministic embedder, including a store failure injected by a trigger.

#include <gtest/gtest.h>
#include <zlib.h>

#include <cmath>
#include <fstream>

#include "dense_test_util.hpp"
#include "velmorrith/doc-extract/extract.hpp"
#include "velmorrith/folder-index/walk.hpp"
#include "velmorrith/doc_extract_testing/pdf_fixture.hpp"
#include "velmorrith/local-retrieval/embedding.hpp"
#include "velmorrith/local-retrieval/inference.hpp"
#include "velmorrith/local-retrieval/kept_ocr.hpp"
#include "velmorrith/local_retrieval_testing/folder_store.hpp"
#include "velmorrith/local_retrieval_testing/sine_embedding.hpp"
#include "velmorrith/support/hash.hpp"

namespace {

using namespace velmorrith;
namespace fs = std::filesystem;
using dense_testing::TempDir;
using kept_ocr::FinishOutcome;
using kept_ocr::OcrFileArg;
using kept_ocr::PagePlan;
using store::CloudPage;
using store::CloudPages;
using store::HardPage;

const char* kSource = "src-1";

// Long enough to be recognized as English by the finishes. The word "quarterly" also serves as a
// marker: the rollback test searches the chunks for it.
const std::string kEnglish =
    "The quarterly report explains how the team shipped the new search feature and what it learned. "
    "It covers the plan, the schedule and the lessons for the next release of the product.";
// Real Greek prose, so the finish has text to judge and must reject it for its language rather
// than for being empty.
const std::string kGreek =
    "Η ομάδα έγραψε την αναφορά χθες και θέλει να τη συζητήσει αύριο με όλους τους συναδέλφους της εταιρείας. "
    "Τα αποτελέσματα θα έρθουν την επόμενη εβδομάδα επειδή λείπουν ακόμη τα δεδομένα από το σύστημα.";

// A PNG of only its signature and header chunk: enough for the header-only size test.
std::string png_header(std::uint32_t w, std::uint32_t h) {
  // PNG stores its integers with the most significant byte first, whatever the machine's own
  // order.
  auto be32 = [](std::uint32_t v) {
    return std::string{static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8),
                       static_cast<char>(v)};
  };
  // Type, width, height and five more bytes: bit depth 8, gray, and zeros for the remaining
  // settings. The explicit length 5 is needed because the literal contains NUL bytes, which would
  // otherwise end the string after the first byte.
  std::string body = "IHDR" + be32(w) + be32(h) + std::string("\x08\x00\x00\x00\x00", 5);
  // A chunk's checksum covers its type and data but not its length field, so it is taken over
  // body, which starts at "IHDR".
  const auto crc = static_cast<std::uint32_t>(
      ::crc32(0, reinterpret_cast<const Bytef*>(body.data()), static_cast<uInt>(body.size())));
  auto empty_chunk = [&](const std::string& type) {
    return be32(0) + type + be32(static_cast<std::uint32_t>(::crc32(0, reinterpret_cast<const Bytef*>(type.data()), 4)));
  };
  // The length field counts data only: 4 + 4 + 5 = 13, without the four type bytes that body also
  // holds.
  return std::string("\x89PNG\r\n\x1a\n", 8) + be32(13) + body + be32(crc) + empty_chunk("IDAT") + empty_chunk("IEND");
}

// A binary PGM ("P5") of w x h gray pixels.
std::string pgm(std::uint32_t w, std::uint32_t h, unsigned char value = 200) {
  // Widening w to size_t before multiplying keeps the pixel count from wrapping at 32 bits.
  return "P5\n" + std::to_string(w) + " " + std::to_string(h) + "\n255\n" + std::string(std::size_t{w} * h, static_cast<char>(value));
}

class KeptOcr : public ::testing::Test {
 protected:
  void SetUp() override {
    // The temporary directory may itself be reached through a link; the canonical form keeps the
    // recorded root comparable with resolved paths.
    root_ = fs::canonical(dir_.path()) / "folder";
    auto opened = local_retrieval_testing::open_folder_store(dir_.path(), kSource, root_, /*record_root=*/true);
    ASSERT_TRUE(opened.has_value()) << opened.error();
    store_ = std::move(*opened);
    // A tiny vocabulary is enough, because the sine session stands in for a model and the tests
    // check which chunks exist, not how well they match. Words outside it become [UNK].
    std::ofstream(dir_.path() / "vocab.txt") << "[PAD]\n[UNK]\n[CLS]\n[SEP]\n[MASK]\nthe\nreport\nplan\n";
    auto tok = embedding::build_bert_tokenizer(dir_.path() / "vocab.txt");
    ASSERT_TRUE(tok.has_value());
    embedder_ = embedding::Embedder::from_parts(*tok, std::make_unique<embedding_testing::SineSession>());
  }

  // Writes the file and queues it at its content's hash.
  OcrFileArg queue(const std::string& rel, const std::string& content) {
    write(rel, content);
    OcrFileArg key{kSource, rel, hash::sha256_hex(content)};
    // The guard lives only until the helper returns. Tests that call the store directly put their
    // guard in a block for the same reason: it is gone before the next helper or kept_ocr call
    // locks the store again.
    auto guard = store_->lock();
    EXPECT_TRUE((*guard)->queue_ocr(key.source_id, key.relative_path, key.content_hash).has_value());
    return key;
  }
  void write(const std::string& rel, const std::string& content) {
    fs::create_directories((root_ / rel).parent_path());
    std::ofstream(root_ / rel, std::ios::binary) << content;
  }
  void exec(const std::string& sql) {
    auto guard = store_->lock();
    ASSERT_TRUE((*guard)->connection().execute_batch(sql).has_value()) << sql;
  }
  std::int64_t count(const std::string& sql) {
    // Yields -1 when there is no row or the value can't be read, so such a failure can't pass for
    // a count of 0.
    auto guard = store_->lock();
    auto st = (*guard)->connection().prepare(sql);
    EXPECT_TRUE(st.has_value()) << sql;
    auto row = st->step();
    return row && *row ? st->int64(0).value_or(-1) : -1;
  }
  std::string text(const std::string& sql) {
    auto guard = store_->lock();
    auto st = (*guard)->connection().prepare(sql);
    EXPECT_TRUE(st.has_value()) << sql;
    auto row = st->step();
    return row && *row ? st->optional_text(0).value_or(std::nullopt).value_or("<null>") : "<none>";
  }
  std::vector<store::FileIssue> issues() {
    auto guard = store_->lock();
    return (*guard)->file_issues(kSource).value_or(std::vector<store::FileIssue>{});
  }
  std::optional<kept_ocr::OcrPlan> next(std::string_view engine = "e1") {
    // A failed call is reported as a test failure here and then returned as nullopt, so for
    // callers nullopt means an empty queue.
    auto r = kept_ocr::next_job(*store_, engine, {}, &helper_);
    EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().to_string());
    return r ? *r : std::nullopt;
  }
  FinishOutcome local(const OcrFileArg& key, std::vector<std::string> pages, std::vector<HardPage> hard = {}) {
    // Finishes with engine "e1", the default of next(). On an error the test is marked as failed
    // and a default outcome is returned, so callers can compare the kind without unwrapping.
    auto r = kept_ocr::finish_local(*store_, *embedder_, key, std::move(pages), {"e1", std::move(hard), 0, 0},
                                    std::nullopt);
    EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().to_string());
    return r ? *r : FinishOutcome{};
  }
  void allow_cloud() {
    // Sets up an account, then consent for this source, then the reading switch itself. The last
    // call also returns a bool, which must be true for the switch to have taken effect.
    auto guard = store_->lock();
    ASSERT_TRUE((*guard)->set_account("u1").has_value());
    ASSERT_TRUE((*guard)->set_cloud_read_consent(kSource, "c1").has_value());
    ASSERT_TRUE(*(*guard)->set_cloud_reading(kSource, true));
  }
  // A real PNG of w x w gray pixels.
  static std::string png_page(std::uint32_t w = 4) {
    // image_mime re-encodes formats other than PNG and JPEG as PNG, so passing it a PGM gives a
    // complete, decodable picture. Different widths give different bytes and therefore different
    // content hashes.
    const std::string gray = pgm(w, w);
    auto png = kept_ocr::image_mime(kept_ocr::Bytes(gray.begin(), gray.end()));
    return png ? std::string(png->bytes.begin(), png->bytes.end()) : std::string();
  }

  // Members are destroyed in reverse order, so the store is closed before the directory that holds
  // it goes away.
  TempDir dir_;
  fs::path root_;
  std::unique_ptr<kept_ocr::StoreLock> store_;
  std::shared_ptr<embedding::Embedder> embedder_;
  // The plans and page images are made in the shipped helper.
  const doc_extract::RunnerConfig helper_ =
      local_retrieval_testing::helper_environment(VELMORRITH_EXTRACT_HELPER).extraction;
};

TEST(KeptOcrIds, SafeItemIdTable) {
  struct Case {
    std::string id;
    bool ok;
  };
  // The length limit is inclusive: 100 characters pass and 101 fail. Spaces, line breaks and bytes
  // outside ASCII are refused, as is the empty id.
  const Case cases[] = {
      {"", false},           {std::string(100, 'a'), true}, {std::string(101, 'a'), false}, {"tess 5", false},
      {"a1.b_c+d/e-f", true}, {"\xc3\xa9", false},            {"tesseract-5.3.0", true},       {"a\nb", false},
  };
  for (const auto& c : cases) EXPECT_EQ(kept_ocr::is_safe_item_id(c.id), c.ok) << c.id;
  // The tag joins the engine with the versions of the chunker, extraction and recognition steps. A
  // change in one of them changes the tag, which makes rows read under the old one count as
  // another engine's.
  EXPECT_EQ(kept_ocr::engine_tag("e"), "e+chunker-11+extract-6+ocr-1");
}

TEST_F(KeptOcr, EmptyQueueGivesNothing) { EXPECT_FALSE(next().has_value()); }

TEST_F(KeptOcr, RowsReadByAnotherEngineGoBack) {
  const auto key = queue("a.png", png_page());
  {
    auto guard = store_->lock();
    // The stored value has to be the full tag, not the bare "a", because next_job compares it with
    // the tag it builds from the engine name it is given.
    ASSERT_TRUE(*(*guard)->finish_ocr(key, {.engine = kept_ocr::engine_tag("a")}));
  }
  EXPECT_FALSE(next("a").has_value());  // same engine, same pipeline: stays read
  EXPECT_EQ(text("SELECT state FROM ocr_files"), "read");
  auto job = next("b");
  ASSERT_TRUE(job.has_value());
  EXPECT_EQ(job->file, key);
  // The row went back to waiting as part of next("b"); handing out the job does not mark it as
  // read.
  EXPECT_EQ(text("SELECT state FROM ocr_files"), "waiting");
  // A row without an engine is always another engine's.
  exec("UPDATE ocr_files SET state = 'read', engine = NULL");
  EXPECT_TRUE(next("a").has_value());
}

TEST_F(KeptOcr, OldestFirstAndChangedFilesAreDropped) {
  const auto first = queue("first.png", png_page());
  const auto second = queue("second.png", png_page());
  // A job that is handed out keeps its row, so the next call looks at first.png again and can
  // notice the edit.
  EXPECT_EQ(next()->file, first);
  // The 5 x 5 picture no longer has the hash the row was queued with, so the row is dropped and
  // the queue moves on to second.png.
  write("first.png", png_page(5));  // edited after it was queued
  auto job = next();
  ASSERT_TRUE(job.has_value());
  EXPECT_EQ(job->file, second);
  EXPECT_EQ(count("SELECT COUNT(*) FROM ocr_files WHERE relative_path = 'first.png'"), 0);
}

// The queue's loop hears the stop before each file it takes, also among files that are gone
// (each one a slow open on a slow disk): what it had not reached stays queued.
TEST_F(KeptOcr, AStopEndsTheQueuesLoopAtItsNextFile) {
  for (int i = 0; i < 20; ++i) {
    const std::string rel = "gone-" + std::to_string(i) + ".png";
    queue(rel, png_page());
    fs::remove(root_ / rel);
  }
  int asked = 0;
  std::stop_source stop;
  const folder_index::testing::LookingAtStops looking([&] {
    // Runs each time the loop looks at its stop token. Looks one to five pass and each is followed
    // by one missing file being dropped; the sixth look raises the stop.
    if (++asked > 5) stop.request_stop();
  });
  auto r = kept_ocr::next_job(*store_, "e1", stop.get_token(), &helper_);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().to_string(), "the program is shutting down");
  // 20 queued files less the 5 dropped before the stop leave 15.
  EXPECT_EQ(count("SELECT COUNT(*) FROM ocr_files"), 15);
  // Without a stop, the same loop clears the remaining 15 missing files in one call and finds no
  // job.
  EXPECT_FALSE(next().has_value());
  EXPECT_EQ(count("SELECT COUNT(*) FROM ocr_files"), 0);
}

TEST_F(KeptOcr, ALinkSwappedInIsNeverFollowed) {
  const std::string content = png_page();
  const auto key = queue("l.png", content);
  // Same bytes outside the folder, reached through a link where the queued file was.
  std::ofstream(dir_.path() / "outside.png", std::ios::binary) << content;
  fs::remove(root_ / "l.png");
  // Since the bytes are identical, the content hash would still match; only refusing the link
  // itself keeps this file out.
  fs::create_symlink(dir_.path() / "outside.png", root_ / "l.png");
  auto bytes = kept_ocr::resolve_kept_file(*store_, key);
  ASSERT_TRUE(bytes.has_value());
  // The outer value says that the lookup worked, the inner one that there is no usable file. A
  // swapped link is thus an ordinary "gone", not an error.
  EXPECT_FALSE(bytes->has_value());
  EXPECT_FALSE(next().has_value());
  EXPECT_EQ(count("SELECT COUNT(*) FROM ocr_files"), 0);
}

TEST_F(KeptOcr, OversizeFilesLeaveTheQueueWithoutIssue) {
  // One byte over the limit. The row is deleted rather than settled as read, and no issue is
  // recorded, unlike the password-protected file further down.
  const std::string big(kept_ocr::kMaxFileBytes + 1, 'x');
  queue("big.pdf", big);
  EXPECT_FALSE(next().has_value());
  EXPECT_EQ(count("SELECT COUNT(*) FROM ocr_files"), 0);
  EXPECT_TRUE(issues().empty());
}

TEST_F(KeptOcr, PicturePlansAndTheirRefusals) {
  struct Case {
    std::string name, bytes;
    std::optional<kept_ocr::PlanIssue> issue;
  };
  // An empty reason means that only the category and the common "this image" opening are checked.
  // 53 x 754717 is 40,000,001 pixels, one more than forty million, and header-only data is enough
  // to have it refused by its size. A width of zero counts as corrupt, not as too large.
  const Case cases[] = {
      {"scan.PNG", png_header(2, 2), std::nullopt},  // header only: the decode refuses it below
      {"over.png", png_header(53, 754717), kept_ocr::PlanIssue{"this image is too large to read (53 \u00d7 754717)", "too_large"}},
      {"flat.png", png_header(0, 7), kept_ocr::PlanIssue{"", "corrupt"}},
      {"junk.jpg", "not an image", kept_ocr::PlanIssue{"", "corrupt"}},
  };
  for (const auto& c : cases) {
    auto plan = kept_ocr::plan_pages(OcrFileArg{kSource, c.name, "h"},
                                     kept_ocr::Bytes(c.bytes.begin(), c.bytes.end()));
    // This case has no issue to compare with, so it must leave the loop before c.issue is
    // dereferenced below.
    if (c.name == "scan.PNG") {
      // A header without pixels is no readable picture either.
      ASSERT_FALSE(plan.has_value());
      EXPECT_EQ(plan.error().category, "corrupt");
      EXPECT_TRUE(plan.error().reason.starts_with("this image couldn't be read: ")) << plan.error().reason;
      continue;
    }
    ASSERT_FALSE(plan.has_value()) << c.name;
    EXPECT_EQ(plan.error().category, c.issue->category) << c.name;
    if (!c.issue->reason.empty()) {
      EXPECT_EQ(plan.error().reason, c.issue->reason);
    }
    EXPECT_TRUE(plan.error().reason.starts_with("this image")) << plan.error().reason;
  }
  // A real picture: one image page, no text flags.
  const std::string gray = pgm(8, 8);
  auto image = kept_ocr::image_mime(kept_ocr::Bytes(gray.begin(), gray.end()));
  ASSERT_TRUE(image.has_value());
  // plan_pages takes the bytes directly and needs no queued row, so the placeholder hash "h" is
  // enough. The name has two extensions, and the picture is still planned as an image.
  auto plan = kept_ocr::plan_pages(OcrFileArg{kSource, "p.jpeg.png", "h"}, image->bytes);
  ASSERT_TRUE(plan.has_value());
  EXPECT_TRUE(plan->image_file);
  // Per-page text flags belong to documents; for a picture file the list is empty instead of
  // holding one false.
  EXPECT_TRUE(plan->has_text.empty());
  ASSERT_EQ(plan->pages.size(), 1u);
  EXPECT_EQ(plan->pages[0].kind, PagePlan::Kind::Image);
  EXPECT_EQ(plan->pages[0].page, 1u);
  EXPECT_EQ(plan->pages[0].image, (kept_ocr::ImageRef{false, 0}));
}

TEST_F(KeptOcr, PasswordProtectedPdfIsSettledAsAnIssue) {
  queue("locked.pdf", pdf_fixture::encrypt(pdf_fixture::text_pdf(pdf_fixture::pages_of({kEnglish})), "pw", "owner"));
  // There is no job to hand out, but the row is kept and settled: it becomes read with one skipped
  // page, and the issue explains why.
  EXPECT_FALSE(next().has_value());
  EXPECT_EQ(text("SELECT state FROM ocr_files"), "read");
  EXPECT_EQ(count("SELECT skipped_pages FROM ocr_files"), 1);
  auto found = issues();
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0], (store::FileIssue{"locked.pdf", "skipped", "the file is password-protected", "encrypted"}));
}

TEST_F(KeptOcr, TextOnPagesOneAndThree) {
  const auto key = queue("mixed.pdf", pdf_fixture::text_pdf(pdf_fixture::pages_of({"alpha words", "", "gamma words"})));
  auto job = next();
  ASSERT_TRUE(job.has_value());
  EXPECT_FALSE(job->image_file);
  // The flags line up with pages by index from 0, while each plan's page number counts from 1, so
  // pages[1] is page 2.
  EXPECT_EQ(job->has_text, (std::vector<bool>{true, false, true}));
  ASSERT_EQ(job->pages.size(), 3u);
  EXPECT_EQ(job->pages[0].kind, PagePlan::Kind::Text);
  EXPECT_NE(job->pages[0].text.find("alpha"), std::string::npos);
  EXPECT_EQ(job->pages[2].kind, PagePlan::Kind::Text);
  EXPECT_NE(job->pages[2].text.find("gamma"), std::string::npos);
  EXPECT_EQ(job->pages[1].page, 2u);
  for (const auto& p : job->pages) EXPECT_TRUE(p.figures.empty());
}

TEST(KeptOcrMerge, WorkedExamples) {
  // Stored cloud page 2 "B" over local a, b, c with hard pages 2 (unclear) and 3 (table).
  auto merged = kept_ocr::merge_cloud_pages(std::vector<std::string>{"a", "b", "c"},
                                            std::vector<HardPage>{{2, "unclear"}, {3, "table"}},
                                            CloudPages{"m", {{2, "B"}}});
  // Page 2 takes the cloud text, which gains a line break because it had none. In the next example
  // "E\n" already ends with one and stays as it is.
  EXPECT_EQ(merged.page_texts, (std::vector<std::string>{"a", "B\n", "c"}));
  // Page 2 is no longer hard once a cloud text covers it; page 3 has none and keeps its entry.
  EXPECT_EQ(merged.hard_pages, (std::vector<HardPage>{{3, "table"}}));
  // A cloud page beyond the file grows it with empty pages; page 0 is ignored.
  merged = kept_ocr::merge_cloud_pages(std::vector<std::string>{"a", "b", "c"}, {}, CloudPages{"m", {{0, "z"}, {5, "E\n"}}});
  // Page 5 over three local pages: page 4 is filled with an empty text so that every text still
  // sits at its page number less one.
  EXPECT_EQ(merged.page_texts, (std::vector<std::string>{"a", "b", "c", "", "E\n"}));
  // Reads: one entry per page, the later wins, ascending order, the new model.
  auto reads = kept_ocr::merge_cloud_reads(std::nullopt, CloudPages{"m1", {{5, "five"}, {2, "two"}, {5, "FIVE"}}});
  // Page 5 arrives twice, as "five" and then "FIVE"; the later text is kept, and page 2 moves
  // ahead of it.
  EXPECT_EQ(reads, (CloudPages{"m1", {{2, "two"}, {5, "FIVE"}}}));
  reads = kept_ocr::merge_cloud_reads(CloudPages{"old", {{1, "one"}, {2, "two"}}}, CloudPages{"new", {{3, "3"}, {1, "1"}}});
  // Page 1 is replaced, page 2 survives from the earlier read, and page 3 is added. The model is
  // the newer one, even for the page that was kept.
  EXPECT_EQ(reads, (CloudPages{"new", {{1, "1"}, {2, "two"}, {3, "3"}}}));
}

TEST(KeptOcrMime, FormatsTable) {
  const std::string gray = pgm(3, 2);
  struct Case {
    std::string bytes;
    std::optional<std::string> mime;
    bool unchanged;
  };
  // The leading bytes alone decide: four for PNG and three for JPEG, with one byte fewer giving no
  // result. Recognized files pass through unchanged without being decoded, so these stubs are
  // accepted; the PGM is decoded and written anew as PNG.
  const Case cases[] = {
      {std::string("\x89PNG", 4), "image/png", true},
      {std::string("\xFF\xD8\xFF", 3), "image/jpeg", true},
      {std::string("\xFF\xD8", 2), std::nullopt, false},
      {std::string("\x89PN", 3), std::nullopt, false},
      {gray, "image/png", false},
      {"", std::nullopt, false},
  };
  for (const auto& c : cases) {
    auto out = kept_ocr::image_mime(kept_ocr::Bytes(c.bytes.begin(), c.bytes.end()));
    ASSERT_EQ(out.has_value(), c.mime.has_value()) << c.bytes.size();
    if (!out) continue;
    EXPECT_EQ(out->mime, *c.mime);
    if (c.unchanged) {
      EXPECT_EQ(std::string(out->bytes.begin(), out->bytes.end()), c.bytes);
    } else {
      EXPECT_EQ(std::string(out->bytes.begin(), out->bytes.begin() + 4), "\x89PNG");
    }
  }
}

TEST_F(KeptOcr, PageImagesOfAPictureFile) {
  const std::string gray = pgm(8, 8);
  // Gray PGM bytes under a .png name. The page image returns the file exactly as it is, so the
  // comparison with gray below also shows that nothing is converted at this step.
  const auto key = queue("p.png", gray);
  struct Case {
    std::uint64_t index;
    bool figure;
    kept_ocr::PageImage::Kind kind;
  };
  // A picture file has a single page image at index 0. Index 1 and a request for a figure both
  // answer Missing, which is a normal result and not an error.
  for (const Case& c : {Case{0, false, kept_ocr::PageImage::Kind::Image}, Case{1, false, kept_ocr::PageImage::Kind::Missing},
                        Case{0, true, kept_ocr::PageImage::Kind::Missing}}) {
    auto image = kept_ocr::page_image(*store_, key, {}, c.index, c.figure, &helper_);
    ASSERT_TRUE(image.has_value());
    EXPECT_EQ(image->kind, c.kind) << c.index << c.figure;
    if (c.kind == kept_ocr::PageImage::Kind::Image) {
      EXPECT_EQ(std::string(image->bytes.begin(), image->bytes.end()), gray);
    }
  }
  write("p.png", pgm(9, 9));
  // The key still carries the hash of the 8 x 8 content, so the rewritten file no longer answers
  // to it.
  EXPECT_EQ(kept_ocr::page_image(*store_, key, {}, 0, false, &helper_)->kind, kept_ocr::PageImage::Kind::Missing);
}

TEST_F(KeptOcr, LocalFinishIndexesWithPageNumbers) {
  // These bytes are no readable PDF. The finish works from the page texts it is given, so it needs
  // only the path and the hash to match.
  const auto key = queue("scan.pdf", "%PDF-1.4 stand-in");
  // The empty second page holds its place in the list, so the text after it is indexed as page 3
  // and not as page 2.
  auto out = local(key, {kEnglish, "", kEnglish + " Page three."}, {{2, "no_text"}});
  EXPECT_EQ(out.kind, FinishOutcome::Kind::Indexed);
  EXPECT_GT(out.chunks, 0u);
  EXPECT_EQ(text("SELECT state FROM ocr_files"), "read");
  EXPECT_EQ(text("SELECT engine FROM ocr_files"), "e1+chunker-11+extract-6+ocr-1");
  EXPECT_EQ(text("SELECT hard_pages FROM ocr_files"), "2:no_text");
  EXPECT_GT(count("SELECT COUNT(*) FROM chunks WHERE page = 3 AND version_removed IS NULL"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM chunks WHERE page = 2"), 0);
}

TEST_F(KeptOcr, LocalFinishOutcomesTable) {
  struct Case {
    std::vector<std::string> pages;
    FinishOutcome::Kind kind;
    bool not_english;
    std::optional<std::string> category;
  };
  const Case cases[] = {
      {{" ", "\n"}, FinishOutcome::Kind::NoText, false, "no_text"},
      {{kGreek}, FinishOutcome::Kind::NoText, true, "not_english"},
      {{kEnglish}, FinishOutcome::Kind::Indexed, false, std::nullopt},
  };
  int n = 0;
  for (const auto& c : cases) {
    const std::string rel = "f" + std::to_string(n++) + ".pdf";
    const auto key = queue(rel, rel);
    // Earlier chunks of the file go when the reading finds nothing searchable.
    ASSERT_EQ(local(key, {kEnglish}).kind, FinishOutcome::Kind::Indexed);
    // Puts the row back in the queue so the second finish meets a waiting file that already has
    // live chunks.
    exec("UPDATE ocr_files SET state = 'waiting'");
    auto out = local(key, c.pages);
    EXPECT_EQ(out.kind, c.kind) << rel;
    EXPECT_EQ(out.not_english, c.not_english) << rel;
    // Removed chunks may keep their rows with version_removed set, so only those where it is NULL
    // count as searchable.
    const auto live = count("SELECT COUNT(*) FROM chunks WHERE relative_path = '" + rel + "' AND version_removed IS NULL");
    std::optional<std::string> category;
    for (const auto& i : issues()) {
      if (i.relative_path == rel) category = i.category;
    }
    EXPECT_EQ(category, c.category) << rel;
    EXPECT_EQ(live > 0, c.kind == FinishOutcome::Kind::Indexed) << rel;
  }
}

TEST_F(KeptOcr, LocalFinishOverStoredCloudPages) {
  const auto key = queue("m.pdf", "m");
  {
    auto guard = store_->lock();
    // The cloud text for page 2 is stored before any local reading, so the local finish has to
    // merge it in by itself.
    ASSERT_TRUE(*(*guard)->set_cloud_pages(key, CloudPages{"m", {{2, kEnglish}}}, {}));
  }
  ASSERT_EQ(local(key, {kEnglish, "b", "c words"}, {{2, "unclear"}, {3, "table"}}).kind, FinishOutcome::Kind::Indexed);
  // Hard page 2 is covered by the stored cloud text and drops out; page 3 is still open.
  EXPECT_EQ(text("SELECT hard_pages FROM ocr_files"), "3:table");
  // The row keeps the local texts unmerged: page 2 is still "b" here, although its chunks come
  // from the cloud text. Later merges can then start again from the local reading.
  EXPECT_EQ(text("SELECT page_texts FROM ocr_files"), R"(["The quarterly report explains how the team shipped the new search feature and what it learned. It covers the plan, the schedule and the lessons for the next release of the product.","b","c words"])");
  EXPECT_GT(count("SELECT COUNT(*) FROM chunks WHERE page = 2 AND read_with_cloud = 1"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM chunks WHERE page <> 2 AND read_with_cloud = 1"), 0);
}

TEST_F(KeptOcr, FinishesOfAFileThatMovedOnAreStale) {
  const auto key = queue("s.pdf", "one");
  // Queuing the same path again replaces the hash in its row, so key now describes content the
  // store no longer expects.
  queue("s.pdf", "two");  // queued again at new content while it was read
  EXPECT_EQ(local(key, {kEnglish}).kind, FinishOutcome::Kind::Stale);
  EXPECT_EQ(count("SELECT COUNT(*) FROM chunks"), 0);
  // The newer content still waits for its own reading; a stale finish must not mark it as read.
  EXPECT_EQ(text("SELECT state FROM ocr_files"), "waiting");
  auto cloud = kept_ocr::finish_cloud(*store_, *embedder_, key, CloudPages{"m", {{1, "x"}}}, std::nullopt);
  ASSERT_TRUE(cloud.has_value());
  EXPECT_EQ(cloud->kind, FinishOutcome::Kind::Stale);
}

TEST_F(KeptOcr, AStoreFailureInAFinishLeavesTheFileAsItWas) {
  const auto key = queue("t.pdf", "t");
  ASSERT_EQ(local(key, {"first words of the report"}).kind, FinishOutcome::Kind::Indexed);
  exec("UPDATE ocr_files SET state = 'waiting'");
  const auto chunks_before = count("SELECT COUNT(*) FROM chunks");
  const auto version_before = count("SELECT current_version FROM sources");
  // The row's last write fails after the chunks were written: nothing of the finish may stay.
  exec("CREATE TEMP TRIGGER fail_finish BEFORE UPDATE OF state ON ocr_files BEGIN SELECT RAISE(ABORT, 'disk full'); END");
  auto out = kept_ocr::finish_local(*store_, *embedder_, key, {kEnglish}, {"e1", {}, 0, 0}, std::nullopt);
  ASSERT_FALSE(out.has_value());
  EXPECT_NE(out.error().to_string().find("disk full"), std::string::npos) << out.error().to_string();
  EXPECT_EQ(count("SELECT COUNT(*) FROM chunks"), chunks_before);
  // The source's version is part of the same all-or-nothing write, so it must not move forward
  // when the chunks are rolled back.
  EXPECT_EQ(count("SELECT current_version FROM sources"), version_before);
  EXPECT_EQ(text("SELECT state FROM ocr_files"), "waiting");
  // "quarterly" occurs only in the text of the failed finish, so this catches new chunks even if
  // the total count happened to stay equal.
  EXPECT_EQ(count("SELECT COUNT(*) FROM chunks WHERE text LIKE '%quarterly%'"), 0);
}

TEST_F(KeptOcr, CloudFinishMergesAndNeedsConsentToTheEnd) {
  const auto key = queue("c.pdf", "c");
  ASSERT_EQ(local(key, {kEnglish, "b", "c words"}, {{2, "unclear"}, {3, "table"}}).kind, FinishOutcome::Kind::Indexed);
  // Without consent the final check refuses the write.
  auto refused = kept_ocr::finish_cloud(*store_, *embedder_, key, CloudPages{"m", {{2, kEnglish}}}, std::nullopt);
  ASSERT_TRUE(refused.has_value());
  // Lacking consent is reported as Stale, not as an error, and the cloud text is not stored.
  EXPECT_EQ(refused->kind, FinishOutcome::Kind::Stale);
  EXPECT_EQ(text("SELECT cloud_pages FROM ocr_files"), "<null>");
  allow_cloud();
  // The pages are given as 5 then 2 and stored in ascending order. Page 5 lies beyond the three
  // local pages, so the merge grows the file to five.
  auto out = kept_ocr::finish_cloud(*store_, *embedder_, key, CloudPages{"m2", {{5, "page five"}, {2, kEnglish}}},
                                    std::nullopt);
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(out->kind, FinishOutcome::Kind::Indexed);
  EXPECT_EQ(text("SELECT cloud_pages FROM ocr_files"),
            R"({"model_id":"m2","pages":[{"page":2,"text":")" + kEnglish + R"("},{"page":5,"text":"page five"}]})");
  // Only page 2 was settled by the cloud text; page 3 was not among the pages read and stays hard.
  EXPECT_EQ(text("SELECT hard_pages FROM ocr_files"), "3:table");
  EXPECT_GT(count("SELECT COUNT(*) FROM chunks WHERE page = 2 AND read_with_cloud = 1 AND version_removed IS NULL"), 0);
}

TEST_F(KeptOcr, CloudPlanNeedsHardPagesAndStoredTexts) {
  const auto key = queue("p.png", pgm(8, 8));
  {
    auto guard = store_->lock();
    // Marks the file as read without hard pages, so there is nothing to ask the cloud for and the
    // row stays as it is.
    ASSERT_TRUE(*(*guard)->finish_ocr(key, {.engine = "e"}));
  }
  EXPECT_FALSE(kept_ocr::cloud_plan(*store_, key, &helper_)->has_value());  // no hard pages
  EXPECT_EQ(text("SELECT state FROM ocr_files"), "read");
  {
    auto guard = store_->lock();
    ASSERT_TRUE(*(*guard)->finish_ocr(key, {.engine = "e", .hard_pages = {{1, "no_text"}}}));
  }
  EXPECT_FALSE(kept_ocr::cloud_plan(*store_, key, &helper_)->has_value());  // hard pages, no texts: read again
  // A cloud text can only be merged over stored local texts. With hard pages but no texts, the row
  // goes back to waiting so that a local reading can supply them.
  EXPECT_EQ(text("SELECT state FROM ocr_files"), "waiting");
  {
    auto guard = store_->lock();
    // One empty text for the one page is enough: what counts is that texts were stored, not that
    // they say something.
    ASSERT_TRUE(*(*guard)->finish_ocr(key, {.engine = "e", .hard_pages = {{1, "no_text"}}, .page_texts = {""}}));
  }
  auto plan = kept_ocr::cloud_plan(*store_, key, &helper_);
  // Checks both layers before unwrapping: the call must succeed and it must also hold a plan.
  ASSERT_TRUE(plan.has_value() && plan->has_value());
  EXPECT_FALSE((*plan)->pdf);
  // The size of the file itself: an 11-byte header and 64 pixels, 75 bytes in all.
  EXPECT_EQ((*plan)->bytes, pgm(8, 8).size());
  EXPECT_EQ((*plan)->hard_pages, (std::vector<HardPage>{{1, "no_text"}}));
  EXPECT_TRUE((*plan)->plan.image_file);
}

}  // namespace
