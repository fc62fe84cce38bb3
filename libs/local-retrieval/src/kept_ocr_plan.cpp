// The queue and the plans of kept-folder text recognition, and the page images of a plan.

#include <algorithm>
#include <cctype>
#include <system_error>

#include <fmt/core.h>

#include "velmorrith/doc-extract/extract.hpp"
#include "velmorrith/folder-index/walk.hpp"
#include "velmorrith/doc-extract/page_images.hpp"
#include "velmorrith/doc-extract/page_layout.hpp"
#include "velmorrith/local-retrieval/kept_file.hpp"
#include "velmorrith/local-retrieval/kept_ocr.hpp"
#include "velmorrith/support/hash.hpp"
#include "velmorrith/support/shutting_down.hpp"
#include "velmorrith/support/try.hpp"
#include "velmorrith/support/unicode.hpp"

namespace velmorrith::kept_ocr {

using store::IndexError;

namespace {

constexpr pdf_images::ImageLimits kImageLimits{50, 50, kPageImageMaxPixels};
// One limit for each of the three PDF steps: taking out the text, planning the images and
// rendering one of them. Each step gets its own ten seconds.
constexpr doc_extract::ExtractLimits kPlanLimits{kMaxFileBytes, std::chrono::seconds(10)};

// The lower-cased (ASCII) extension of the path's last component; empty when there is none.
std::string lower_extension(std::string_view relative_path) {
  const std::size_t slash = relative_path.rfind('/');
  const std::string_view name = slash == std::string_view::npos ? relative_path : relative_path.substr(slash + 1);
  const std::size_t dot = name.rfind('.');
  // A leading dot is part of the name, so ".env" has no extension. "a.tar.GZ" gives "gz", and
  // "v1.2/readme" gives nothing because the folder's dot was cut off above.
  if (dot == std::string_view::npos || dot == 0) return {};
  std::string ext(name.substr(dot + 1));
  for (char& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return ext;
}

// Both plan_pages and page_image branch on this, so a file planned as a picture is also served as
// one.
bool is_picture(std::string_view relative_path) {
  return doc_extract::is_image_extension(lower_extension(relative_path));
}

std::string as_string(const Bytes& bytes) { return std::string(bytes.begin(), bytes.end()); }

// Turns a database error into an IndexError, so store calls can be used with the VEL_ macros in
// functions that return one.
template <class T>
std::expected<T, IndexError> db(store::DbResult<T> r) {
  if (!r) return std::unexpected(IndexError(std::move(r.error())));
  return std::move(*r);
}

// A separate overload, since a void result has no value to move out.
std::expected<void, IndexError> db(store::DbResult<void> r) {
  if (!r) return std::unexpected(IndexError(std::move(r.error())));
  return {};
}

// Running out of time is filed with "too_large"; a parse error, like a kind not listed, ends as
// "corrupt".
std::string_view category_of(doc_extract::ExtractErrorKind kind) {
  using K = doc_extract::ExtractErrorKind;
  switch (kind) {
    case K::TooLarge:
    case K::Timeout:
      return "too_large";
    case K::PasswordProtected:
      return "encrypted";
    case K::Unsupported:
      return "unsupported_type";
    case K::NoTextLayer:
      return "no_text";
    case K::Parse:
      break;
  }
  return "corrupt";
}

// A picture becomes a plan with one image page. Its size is checked before it is decoded, so an
// oversized one is turned down without that work.
std::expected<OcrPlan, PlanIssue> plan_picture(const OcrFileArg& file, const Bytes& bytes) {
  const std::string_view view(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  auto size = page_layout::image_dimensions(view);
  if (!size) return std::unexpected(PlanIssue{"this image couldn't be read: " + size.error(), "corrupt"});
  const auto [w, h] = *size;
  if (w == 0 || h == 0) return std::unexpected(PlanIssue{"this image couldn't be read", "corrupt"});
  // Widened before multiplying: in 32 bits, 65536 × 65536 would wrap to 0 and pass.
  if (std::uint64_t{w} * h > kPageImageMaxPixels) {
    return std::unexpected(PlanIssue{fmt::format("this image is too large to read ({} \u00d7 {})", w, h), "too_large"});
  }
  // The pixels are thrown away; decoding here only finds a damaged image now instead of during
  // reading.
  if (auto decoded = page_layout::decode_grey_image(view, kPageImageMaxPixels); !decoded) {
    return std::unexpected(PlanIssue{"this image couldn't be read: " + decoded.error(), "corrupt"});
  }
  OcrPlan job{file, {}, {}, true};
  PagePlan page;
  page.kind = PagePlan::Kind::Image;
  page.page = 1;
  // Index 0 and not a figure is the one reference page_image accepts for a picture.
  page.image = ImageRef{false, 0};
  job.pages.push_back(std::move(page));
  return job;
}

// Builds a page list from two sources: the text blocks, one per page, and the planner's entries
// for scans and figures. Either may be empty, but not both.
std::expected<OcrPlan, PlanIssue> plan_pdf(const OcrFileArg& file, Bytes bytes, const doc_extract::RunnerConfig* runner) {
  std::string pdf = as_string(bytes);
  // Frees the first copy at once, so a large PDF isn't held twice while it is being worked on.
  Bytes().swap(bytes);
  std::vector<std::string> blocks;
  auto text = doc_extract::extract_with_limits(pdf, "pdf", kPlanLimits.on(runner));
  if (text) {
    for (doc_extract::TextBlock b : text->section_blocks()) blocks.emplace_back(b);
  } else if (text.error().kind != doc_extract::ExtractErrorKind::NoTextLayer) {
    // A missing text layer is no failure here: a scanned PDF goes on with no blocks and relies on
    // the planner. Other extraction errors end the plan.
    return std::unexpected(PlanIssue{text.error().text(), std::string(category_of(text.error().kind))});
  }
  std::vector<bool> has_text;
  has_text.reserve(blocks.size());
  // A block of nothing but white space counts as a page without text.
  for (const std::string& b : blocks) has_text.push_back(!unicode::trim(b).empty());

  // A planner that fails or runs out of time leaves the scans unplanned, not the file unread.
  std::vector<pdf_images::PlanEntry> entries;
  if (auto plan = doc_extract::run_extractor_thread(std::move(pdf), kPlanLimits.on(runner), kImageLimits, has_text)) {
    entries = std::move(*plan);
  }
  std::uint32_t page_count = static_cast<std::uint32_t>(std::min<std::size_t>(blocks.size(), UINT32_MAX));
  // Scans can lie past the last text block: three blocks and an entry for page 5 make five pages.
  for (const auto& e : entries) page_count = std::max(page_count, e.page);
  if (page_count == 0) return std::unexpected(PlanIssue{"no text layer found (scanned or image-only)", "no_text"});

  // Entries by page, once: the planner's order is kept within a page.
  std::vector<std::vector<const pdf_images::PlanEntry*>> scans(page_count + 1), figures(page_count + 1);
  // Pages count from 1, so slot 0 stays unused and an entry for page 0 is passed over. The lists
  // hold pointers into `entries`, which must not change until the plan is built.
  for (const auto& e : entries) {
    if (e.page == 0 || e.page > page_count) continue;
    (e.figure ? figures : scans)[e.page].push_back(&e);
  }
  // `has_text` travels with the plan because page_image needs the same list to find an image by
  // its index again.
  OcrPlan job{file, has_text, {}, false};
  for (std::uint32_t n = 1; n <= page_count; ++n) {
    PagePlan page;
    page.page = n;
    // A scan goes before text: a page with both is read from its image and its text block is left
    // out. Only the first scan entry of a page is used, even when that one carries a reason to
    // skip and a later one doesn't.
    if (!scans[n].empty()) {
      const auto& e = *scans[n].front();
      if (e.reason) {
        page.kind = PagePlan::Kind::Skipped;
        page.reason = *e.reason;
      } else {
        page.kind = PagePlan::Kind::Image;
        page.image = ImageRef{false, e.index};
      }
    } else if (n <= blocks.size()) {
      // The block can be moved out because `has_text` was worked out from it earlier. Figures are
      // attached only to pages planned as text.
      page.kind = PagePlan::Kind::Text;
      page.text = std::move(blocks[n - 1]);
      for (const auto* f : figures[n]) {
        FigurePlan figure;
        if (f->reason) {
          figure.skipped_reason = *f->reason;
        } else {
          figure.image = ImageRef{true, f->index};
        }
        page.figures.push_back(std::move(figure));
      }
    } else {
      // A page with neither a block nor a scan gets no entry, so page numbers in the plan can have
      // gaps: with no text and scans on pages 1 and 3, page 2 is missing.
      continue;
    }
    job.pages.push_back(std::move(page));
  }
  return job;
}

// Settles a file that cannot be planned: read, with one skipped page and its file issue, as
// long as the row still holds this content.
std::expected<void, IndexError> settle_unplannable(StoreLock& store, const OcrFileArg& key, const std::string& tag,
                                                   const PlanIssue& issue) {
  // One guard covers both writes, so no other user of the lock gets in between the row and its
  // issue.
  VEL_ASSIGN_OR_RETURN(auto guard, store::lock(store));
  VEL_ASSIGN_OR_RETURN(const bool changed, db(guard->finish_ocr(key, {.engine = tag, .skipped_pages = 1})));
  if (!changed) return {};
  VEL_TRY(guard->record_file_issue(key.source_id,
                                   store::FileIssue{key.relative_path, "skipped", issue.reason, issue.category}));
  return {};
}

}  // namespace

// Accepts 1 to 100 bytes of ASCII letters, digits and the five marks below. The test against 0x80
// comes first so that a locale can't let isalnum accept higher bytes.
bool is_safe_item_id(std::string_view id) {
  if (id.empty() || id.size() > 100) return false;
  return std::all_of(id.begin(), id.end(), [](char c) {
    const auto u = static_cast<unsigned char>(c);
    return (u < 0x80 && std::isalnum(u)) || c == '.' || c == '_' || c == '+' || c == '/' || c == '-';
  });
}

// The pipeline suffix is part of the tag, so changing either the engine or the suffix gives a new
// tag, which next_job uses to requeue files read under another.
std::string engine_tag(std::string_view engine) { return fmt::format("{}+{}", engine, kPipelineSuffix); }

bool is_hard_page_reason(std::string_view reason) {
  return reason == "no_text" || reason == "unclear" || reason == "figure" || reason == "table";
}

// An empty result means the file no longer has the content the row was made for; callers treat
// that as normal. Errors are kept for the database and for a file that is there but can't be read.
std::expected<std::optional<Bytes>, IndexError> resolve_kept_file(StoreLock& store, const OcrFileArg& file) {
  std::optional<std::string> root;
  {
    // The lock covers only the two lookups; reading and hashing the file happen after it is
    // released.
    VEL_ASSIGN_OR_RETURN(auto guard, store::lock(store));
    VEL_ASSIGN_OR_RETURN(const bool exists, db(guard->ocr_file_exists(file)));
    if (!exists) return std::optional<Bytes>{};
    VEL_ASSIGN_OR_RETURN(root, db(guard->kept_root_path(file.source_id)));
  }
  if (!root) return std::optional<Bytes>{};
  // One descriptor from the root down: the bytes hashed are the bytes that were read.
  auto bytes = kept_file::read_in_folder(*root, file.relative_path);
  if (!bytes) {
    // Compared word for word with the text kept_file uses for a failed read. If the two drift
    // apart, a passing disk error looks like a missing file, and next_job deletes its row.
    if (bytes.error() == "the file couldn't be read") {
      return std::unexpected(IndexError::read(file.relative_path, std::make_error_code(std::errc::io_error)));
    }
    return std::optional<Bytes>{};  // outside the folder, a link, a directory, too large or gone
  }
  const std::string_view view(reinterpret_cast<const char*>(bytes->data()), bytes->size());
  // An edited file has another hash and is treated as gone, so a reading is never tied to content
  // it wasn't made from.
  if (hash::sha256_hex(view) != file.content_hash) return std::optional<Bytes>{};
  return std::optional<Bytes>(std::move(*bytes));
}

std::expected<OcrPlan, PlanIssue> plan_pages(const OcrFileArg& file, Bytes bytes,
                                             const doc_extract::RunnerConfig* runner) {
  if (is_picture(file.relative_path)) return plan_picture(file, bytes);
  return plan_pdf(file, std::move(bytes), runner);
}

// Returns the first waiting file that can be planned, or nothing once the queue is empty. Files
// that are gone or can't be planned are settled on the way, which is why it loops. The lock is
// taken anew for each store step and not held while a file is read or planned.
std::expected<std::optional<OcrPlan>, IndexError> next_job(StoreLock& store, std::string_view engine,
                                                           std::stop_token stop,
                                                           const doc_extract::RunnerConfig* runner) {
  const std::string tag = engine_tag(engine);
  {
    VEL_ASSIGN_OR_RETURN(auto guard, store::lock(store));
    // Done once, before the loop, so files read under another tag are already waiting when the
    // first key is fetched.
    VEL_TRY(db(guard->requeue_other_engines(tag)));
  }
  for (;;) {
    // Looked at before each queued file: a queue of files gone from a slow disk, or of files
    // that cannot be planned, is left as it is once the program ends.
    if (folder_index::stop_seen(stop)) return std::unexpected(IndexError::message(std::string(support::kShuttingDownText)));
    std::optional<OcrFileArg> key;
    {
      VEL_ASSIGN_OR_RETURN(auto guard, store::lock(store));
      VEL_ASSIGN_OR_RETURN(key, db(guard->next_waiting_ocr()));
    }
    if (!key) return std::optional<OcrPlan>{};
    VEL_ASSIGN_OR_RETURN(std::optional<Bytes> bytes, resolve_kept_file(store, *key));
    if (!bytes) {
      // Gone or changed: the indexer queues it again if it comes back.
      VEL_ASSIGN_OR_RETURN(auto guard, store::lock(store));
      VEL_TRY(db(guard->delete_ocr_row(*key)));
      continue;
    }
    auto plan = plan_pages(*key, std::move(*bytes), runner);
    // Nothing is written for a file that planned well; its row changes when the reading is
    // finished.
    if (plan) return std::optional<OcrPlan>(std::move(*plan));
    // Looked at again because planning takes time: during a shutdown a failed plan is not recorded
    // as the file's fault, and the row stays for the next start.
    if (folder_index::stop_seen(stop)) return std::unexpected(IndexError::message(std::string(support::kShuttingDownText)));
    // Settling takes the file out of the way; without it the next round could fetch the same one
    // again.
    VEL_TRY(settle_unplannable(store, *key, tag, plan.error()));
  }
}

// Plans a cloud read for a file that has local page texts and hard pages left. An empty result
// covers no reading, nothing hard, changed content and a failed plan alike; unlike next_job, it
// records no issue for the last.
std::expected<std::optional<CloudPlan>, IndexError> cloud_plan(StoreLock& store, const OcrFileArg& file,
                                                               const doc_extract::RunnerConfig* runner) {
  std::optional<store::OcrReading> reading;
  {
    VEL_ASSIGN_OR_RETURN(auto guard, store::lock(store));
    VEL_ASSIGN_OR_RETURN(reading, db(guard->ocr_result(file)));
  }
  if (!reading || reading->hard_pages.empty()) return std::optional<CloudPlan>{};
  if (reading->page_texts.empty()) {
    // A cloud read is laid over a local one: without page texts the file is read again first.
    VEL_ASSIGN_OR_RETURN(auto guard, store::lock(store));
    VEL_TRY(db(guard->requeue_ocr(file)));
    return std::optional<CloudPlan>{};
  }
  VEL_ASSIGN_OR_RETURN(std::optional<Bytes> bytes, resolve_kept_file(store, file));
  if (!bytes) return std::optional<CloudPlan>{};
  // Taken now, because the bytes are moved into the planner on the next line.
  const std::uint64_t size = bytes->size();
  auto plan = plan_pages(file, std::move(*bytes), runner);
  if (!plan) return std::optional<CloudPlan>{};
  return std::optional<CloudPlan>(CloudPlan{std::move(*plan), std::move(reading->page_texts),
                                            std::move(reading->hard_pages),
                                            lower_extension(file.relative_path) == "pdf", size});
}

// Fetches one image of an earlier plan. `has_text`, `index` and `figure` must come from that plan,
// since the PDF is gone through again to find the image. The content hash is checked again as
// well, so an index can't be applied to a changed file.
std::expected<PageImage, IndexError> page_image(StoreLock& store, const OcrFileArg& file, std::vector<bool> has_text,
                                                std::uint64_t index, bool figure,
                                                const doc_extract::RunnerConfig* runner) {
  VEL_ASSIGN_OR_RETURN(std::optional<Bytes> bytes, resolve_kept_file(store, file));
  if (!bytes) return PageImage{};
  if (is_picture(file.relative_path)) {
    if (index != 0 || figure) return PageImage{};
    return PageImage{PageImage::Kind::Image, std::move(*bytes), {}};
  }
  auto rendered = doc_extract::run_with_deadline(as_string(*bytes), kPlanLimits.on(runner), kImageLimits, std::move(has_text),
                                                 figure, index);
  // A render that fails or runs out of time becomes a skipped page with its reason, not an error,
  // so the rest of the file can still be read.
  if (!rendered) return PageImage{PageImage::Kind::Skipped, {}, rendered.error().text()};
  if (!*rendered) return PageImage{};
  const auto& outcome = **rendered;
  switch (outcome.kind) {
    case pdf_images::PageImageOutcome::Kind::Image:
      return PageImage{PageImage::Kind::Image, Bytes(outcome.image.data.begin(), outcome.image.data.end()), {}};
    case pdf_images::PageImageOutcome::Kind::Skipped:
      return PageImage{PageImage::Kind::Skipped, {}, outcome.reason};
    case pdf_images::PageImageOutcome::Kind::Pending:
      break;
  }
  return PageImage{PageImage::Kind::Skipped, {}, "the page image was not produced"};
}

// Goes by the leading bytes, not a file name. PNG and JPEG pass through unchanged; other formats
// are encoded anew as PNG, and what can't be encoded gives nothing.
std::optional<MimeImage> image_mime(std::span<const std::uint8_t> bytes) {
  static constexpr std::uint8_t kPng[] = {0x89, 0x50, 0x4E, 0x47};
  static constexpr std::uint8_t kJpeg[] = {0xFF, 0xD8, 0xFF};
  // The length is tested first, since std::equal would read past the end of a shorter input.
  if (bytes.size() >= 4 && std::equal(std::begin(kPng), std::end(kPng), bytes.begin())) {
    return MimeImage{Bytes(bytes.begin(), bytes.end()), "image/png"};
  }
  if (bytes.size() >= 3 && std::equal(std::begin(kJpeg), std::end(kJpeg), bytes.begin())) {
    return MimeImage{Bytes(bytes.begin(), bytes.end()), "image/jpeg"};
  }
  const std::string_view view(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  try {
    auto png = page_layout::encode_image(view, kPageImageMaxPixels);
    if (!png) return std::nullopt;
    return MimeImage{Bytes(png->begin(), png->end()), "image/png"};
  } catch (...) {
    return std::nullopt;
  }
}

}  // namespace velmorrith::kept_ocr
