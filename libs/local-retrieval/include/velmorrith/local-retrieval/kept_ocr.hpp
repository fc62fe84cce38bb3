#pragma once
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
#include <optional>
#include <span>
#include <string>
#include <vector>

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

}  // namespace velmorrith::kept_ocr
