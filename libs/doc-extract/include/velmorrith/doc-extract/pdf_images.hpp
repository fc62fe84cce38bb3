#pragma once
// Images of a PDF for text recognition: the scanned page of each page without a text layer
// (its largest image object) and the pictures drawn large on pages with text (figures).
//
// Planning lists every scan and figure, planned or skipped with a reason, without decoding a
// pixel; rendering walks the document the same way and decodes just the one entry chosen by
// its position. Each call loads the document afresh through the PDF guard and keeps nothing.
// Runs only inside velmorrith-extract (and the tests); the main program asks for plans and
// images through page_images.hpp. Every call is independent and safe on any thread.

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "velmorrith/doc-extract/extract.hpp"

namespace velmorrith::pdf_images {

// What one request may do. The kept-folder reader and the indexer pass 50, 50 and 40,000,000.
struct ImageLimits {
  std::uint64_t page_limit = 50;           // scans listed normally
  std::uint64_t figure_limit = 50;         // figures listed normally
  std::uint64_t max_pixels = 40'000'000;   // largest width × height decoded
};

enum class PageImageFormat : std::uint8_t {
  Jpeg = 0,  // the image object's own JPEG bytes
  Pgm = 1,   // binary PGM ("P5")
  Ppm = 2,   // binary PPM ("P6")
};

// A complete image file in memory.
struct PageImage {
  std::string data;
  std::uint32_t page = 0;  // 1-based
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  PageImageFormat format = PageImageFormat::Pgm;
  bool operator==(const PageImage&) const = default;
};

// What a walk made of one scan or figure.
struct PageImageOutcome {
  enum class Kind : std::uint8_t { Image, Skipped, Pending };
  Kind kind = Kind::Pending;
  PageImage image;      // Image only
  std::string reason;   // Skipped only: why it was not (or could not be) read
  std::uint32_t page = 0;

  static PageImageOutcome rendered(PageImage image);
  static PageImageOutcome skipped(std::string reason, std::uint32_t page);
  static PageImageOutcome pending(std::uint32_t page);
  bool operator==(const PageImageOutcome&) const = default;
};

// One entry of a plan. (figure, index) is the handle by which the image is asked for later.
struct PlanEntry {
  std::optional<std::string> reason;  // set for a skipped entry
  std::uint64_t index = 0;            // position within its own list (scans or figures)
  std::uint32_t page = 0;
  bool figure = false;
  bool operator==(const PlanEntry&) const = default;
};

// The page texts the walks expect from per-page "has text" flags: "text" or the empty text.
std::vector<std::string> page_texts_from_flags(std::span<const bool> has_text);

// The scans (in page order) followed by the figures (in page order). A page has text when its
// entry exists and is not blank. Errors: the guard's, and PasswordProtected for any encrypted
// document (the empty password is not tried).
[[nodiscard]] std::expected<std::vector<PlanEntry>, doc_extract::ExtractError> plan_images(
    std::string_view pdf, std::span<const std::string> page_texts, const ImageLimits& limits);

// The entry at `index` of the figure list (figure set) or the scan list, decoded: Image, or
// Skipped with the reason it could not be produced; nothing when the list is shorter. The
// same bytes, texts and limits give the same positions as plan_images.
[[nodiscard]] std::expected<std::optional<PageImageOutcome>, doc_extract::ExtractError> render_planned_image(
    std::string_view pdf, std::span<const std::string> page_texts, const ImageLimits& limits, bool figure,
    std::uint64_t index);

}  // namespace velmorrith::pdf_images
