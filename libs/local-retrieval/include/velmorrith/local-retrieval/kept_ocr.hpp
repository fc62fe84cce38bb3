#pragma once
// Text recognition of the scanned files of kept folders, the native half: the queue and the
// plan of one file, its page images, and the two ways a reading comes back (a local engine's
// page texts, or a cloud model's pages laid over them), stored and indexed like any file.
//
// Operations that take the store lock hold it only around their own statements, never while
// a file is read, planned, rendered, chunked or embedded; every statement after such a gap
// names the row by its content hash, so a file queued again meanwhile is never written over.
// The final checks and writes of each finish are one transaction.
//
// Thread safety: every function may run on any thread; the store lock serialises the store.
// The blocking ones (reading, planning, rendering, embedding) belong on a worker thread.
//
// Page images for kept-folder text recognition: whether a page is ruled as a grid, and a
// clean gray copy of it for the recogniser. Every failure of the page analysis becomes the
// neutral answer (false, or nothing), so recognition goes on without the hint or the copy.
//
// The analysis itself belongs to the document extractor, a library this one links; it is
// reached through `PageImageOps`, which the application supplies, so it runs in the extractor's
// helper process and not here. Without one (or with `unavailable_page_image_ops()`), both
// operations give their neutral answers.
//
// Thread safety: the operations touch no store and take no lock; they may run side by side as
// long as the `PageImageOps` implementation allows it.

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "velmorrith/doc-extract/extract.hpp"
#include "velmorrith/local-retrieval/bundle_parts.hpp"
#include "velmorrith/local-retrieval/store/errors.hpp"
#include "velmorrith/local-retrieval/store/records.hpp"
#include "velmorrith/local-retrieval/store/store.hpp"
#include "velmorrith/local-retrieval/store/store_lock.hpp"
#include "velmorrith/support/mutex.hpp"

namespace velmorrith::embedding {
class Embedder;
}

namespace velmorrith::kept_ocr {

// The largest image, width times height in pixels, that the decoder may open.
inline constexpr std::uint64_t kPageImageMaxPixels = 40'000'000;

// What the page analysis finds about the ruling lines of a page.
struct PageLayout {
  std::uint32_t horizontal_rules = 0;
  std::uint32_t vertical_rules = 0;  // those that cross more than one horizontal rule
  bool grid = false;
};

// The page-image functions of the document extractor.
class PageImageOps {
 public:
  virtual ~PageImageOps() = default;
  // Decodes the image (refusing more than `max_pixels`) and analyses its rules.
  virtual std::expected<PageLayout, std::string> page_layout(std::span<const std::uint8_t> image,
                                                             std::uint64_t max_pixels) const = 0;
  // Decodes, turns clockwise by `quarter_turns` (two low bits), optionally strips ruling
  // lines, and writes a binary PGM ("P5").
  virtual std::expected<std::vector<std::uint8_t>, std::string> prepared_page(std::span<const std::uint8_t> image,
                                                                              std::uint64_t max_pixels,
                                                                              bool strip_lines,
                                                                              std::uint8_t quarter_turns) const = 0;
};

// An implementation whose every call fails, for builds without the document extractor.
const PageImageOps& unavailable_page_image_ops();

// True when the page is ruled as a grid; false for any failure.
bool page_layout(const PageImageOps& ops, std::span<const std::uint8_t> image);

// The PGM bytes of the prepared page; nothing for any failure.
std::optional<std::vector<std::uint8_t>> prepared_page(const PageImageOps& ops, std::span<const std::uint8_t> image,
                                                       bool strip_lines, std::uint8_t quarter_turns);

// ---------------------------------------------------------------- ids, keys and limits

using StoreLock = store::StoreLock;
using Bytes = std::vector<std::uint8_t>;
// The key of one queued file: source id, relative path and the content hash it was queued at.
using OcrFileArg = store::OcrFileKey;

// The pipeline versions that end every engine tag: a change of any sends results back.
inline constexpr std::string_view kPipelineSuffix = "chunker-11+extract-6+ocr-1";
// Largest file read for planning or served (equal is accepted).
inline constexpr std::uint64_t kMaxFileBytes = 52'428'800;
// Most text one local reading may bring (equal is accepted).
inline constexpr std::uint64_t kMaxFinishTextBytes = 33'554'432;
// Cloud pages: page numbers 1 to this, texts of at most kMaxCloudPageBytes.
inline constexpr std::uint32_t kMaxCloudPage = 10'000;
inline constexpr std::uint64_t kMaxCloudPageBytes = 131'072;

// 1 to 100 bytes, each an ASCII letter or digit or one of . _ + / -. Such ids are stored and
// compared, never used as paths.
[[nodiscard]] bool is_safe_item_id(std::string_view id);
// engine + "+" + kPipelineSuffix.
[[nodiscard]] std::string engine_tag(std::string_view engine);
// "no_text", "unclear", "figure" or "table", exactly.
[[nodiscard]] bool is_hard_page_reason(std::string_view reason);

// ---------------------------------------------------------------- plans

// One image of a plan: an entry of the scan list (figure false) or of the figure list.
using ImageRef = bundle_parts::ImageRef;

// A figure of a text page: exactly one of the two is set.
struct FigurePlan {
  std::optional<ImageRef> image;
  std::optional<std::string> skipped_reason;
  friend bool operator==(const FigurePlan&, const FigurePlan&) = default;
};

struct PagePlan {
  enum class Kind { Text, Image, Skipped };
  Kind kind = Kind::Image;
  std::uint32_t page = 0;         // 1-based
  std::string text;               // Text: the page's own text layer
  std::vector<FigurePlan> figures; // Text
  ImageRef image;                 // Image
  std::string reason;             // Skipped
  friend bool operator==(const PagePlan&, const PagePlan&) = default;
};

// The plan of one file.
struct OcrPlan {
  OcrFileArg file;
  std::vector<bool> has_text;  // one flag per text-layer page; empty for a picture file
  std::vector<PagePlan> pages;  // ascending page order
  bool image_file = false;
  friend bool operator==(const OcrPlan&, const OcrPlan&) = default;
};

// Why a file cannot be planned; category one of too_large, no_text, encrypted, corrupt,
// unsupported_type.
struct PlanIssue {
  std::string reason;
  std::string category;
  friend bool operator==(const PlanIssue&, const PlanIssue&) = default;
};

// What a cloud read may take of one file.
struct CloudPlan {
  OcrPlan plan;
  std::vector<std::string> page_texts;
  std::vector<store::HardPage> hard_pages;
  bool pdf = false;
  std::uint64_t bytes = 0;
};

// The file's bytes while it is exactly the queued content inside its live kept folder: read
// through one descriptor opened below the root without following links (so a link swapped in
// after a check cannot lead outside), at most the limit plus one byte, and hashed as read.
// Nothing when the row, the folder or the file is gone, or the content differs.
[[nodiscard]] std::expected<std::optional<Bytes>, store::IndexError> resolve_kept_file(StoreLock& store,
                                                                                      const OcrFileArg& file);

// The plan of a picture file (png, jpg, jpeg, any case) or of anything else as a PDF, read in
// `runner`'s document helper (null: the default one), as every read below.
[[nodiscard]] std::expected<OcrPlan, PlanIssue> plan_pages(const OcrFileArg& file, Bytes bytes,
                                                          const doc_extract::RunnerConfig* runner = nullptr);

// Requeues rows read under another engine tag, then plans the oldest waiting file of a live
// kept folder. Files that are gone are dropped from the queue and files that cannot be planned
// are settled as skipped file issues on the way; nothing when no file is left. A plan that
// failed once `stop` is requested (the program is ending and cut the reading short) settles
// nothing: the file keeps waiting and the error is "the program is shutting down". `stop` is
// also looked at before each queued file, with the same end. Empty: never stops.
[[nodiscard]] std::expected<std::optional<OcrPlan>, store::IndexError> next_job(
    StoreLock& store, std::string_view engine, std::stop_token stop = {},
    const doc_extract::RunnerConfig* runner = nullptr);

// The cloud plan of a read file with hard pages. A file read without stored page texts goes
// back to the queue instead (nothing).
[[nodiscard]] std::expected<std::optional<CloudPlan>, store::IndexError> cloud_plan(
    StoreLock& store, const OcrFileArg& file, const doc_extract::RunnerConfig* runner = nullptr);

// ---------------------------------------------------------------- page images

struct PageImage {
  enum class Kind { Image, Skipped, Missing };
  Kind kind = Kind::Missing;
  Bytes bytes;         // Image
  std::string reason;  // Skipped
};

// One image of the file's plan, produced afresh from the file: a picture file's own bytes, or
// the scan or figure entry at `index` rendered from the PDF with the plan's `has_text` flags.
[[nodiscard]] std::expected<PageImage, store::IndexError> page_image(StoreLock& store, const OcrFileArg& file,
                                                                    std::vector<bool> has_text, std::uint64_t index,
                                                                    bool figure,
                                                                    const doc_extract::RunnerConfig* runner = nullptr);

struct MimeImage {
  Bytes bytes;
  std::string mime;  // "image/png" or "image/jpeg"
};
// PNG and JPEG pass as they are; anything else the decoder reads becomes PNG.
[[nodiscard]] std::optional<MimeImage> image_mime(std::span<const std::uint8_t> bytes);

// ---------------------------------------------------------------- results

struct MergedPages {
  std::vector<std::string> page_texts;
  std::vector<store::HardPage> hard_pages;
};
// Lays the cloud pages over the page texts (a line feed appended to a cloud text that lacks
// one; the list grows with empty pages up to a later cloud page; page 0 ignored) and drops the
// hard pages they cover.
[[nodiscard]] MergedPages merge_cloud_pages(std::span<const std::string> page_texts,
                                            std::span<const store::HardPage> hard_pages,
                                            const std::optional<store::CloudPages>& cloud_pages);
// Adds new cloud pages to the stored ones: one entry per page (the later wins), ascending
// page order, the new model id.
[[nodiscard]] store::CloudPages merge_cloud_reads(const std::optional<store::CloudPages>& stored,
                                                  const store::CloudPages& added);

// The file issue of a file that is not in English.
[[nodiscard]] store::FileIssue not_english_issue(std::string_view relative_path);
// The file issue of a reading that found nothing searchable.
[[nodiscard]] store::FileIssue no_text_issue(std::string_view relative_path);

struct FinishOutcome {
  enum class Kind { Indexed, NoText, Stale };
  Kind kind = Kind::Stale;
  bool not_english = false;
  std::uint64_t chunks = 0;
};
// "indexed", "no_text" or "stale".
[[nodiscard]] std::string_view outcome_text(FinishOutcome::Kind kind);

// What a local engine reports beside its page texts.
struct LocalFindings {
  std::string engine;  // the engine id (not yet the tag)
  std::vector<store::HardPage> hard_pages;
  std::uint32_t low_confidence_pages = 0;
  std::uint32_t skipped_pages = 0;
};

// Stores a local reading: stored cloud pages laid over the new texts, chunked, embedded and
// written with the row marked read, all in one transaction; Stale when the folder was revoked
// or the row moved on meanwhile.
[[nodiscard]] std::expected<FinishOutcome, store::IndexError> finish_local(StoreLock& store,
                                                                          const embedding::Embedder& embedder,
                                                                          const OcrFileArg& file,
                                                                          std::vector<std::string> page_texts,
                                                                          const LocalFindings& findings,
                                                                          store::PinnedVersion pinned);

// Stores a cloud reading over the file's local one and re-indexes the file; Stale when there
// is no local reading at that content, or when the folder was revoked, the row moved on or the
// folder's cloud reading was withdrawn before the final write.
[[nodiscard]] std::expected<FinishOutcome, store::IndexError> finish_cloud(StoreLock& store,
                                                                          const embedding::Embedder& embedder,
                                                                          const OcrFileArg& file,
                                                                          const store::CloudPages& pages,
                                                                          store::PinnedVersion pinned);

}  // namespace velmorrith::kept_ocr
