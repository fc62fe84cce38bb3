// The page-image operations of the reading window. The queue, plans, page images and results
// live in kept_ocr_plan.cpp and kept_ocr_finish.cpp.
#include "velmorrith/local-retrieval/kept_ocr.hpp"

namespace velmorrith::kept_ocr {

namespace {

class UnavailableOps final : public PageImageOps {
 public:
  std::expected<PageLayout, std::string> page_layout(std::span<const std::uint8_t>, std::uint64_t) const override {
    return std::unexpected(std::string("page analysis is not available in this build"));
  }
  std::expected<std::vector<std::uint8_t>, std::string> prepared_page(std::span<const std::uint8_t>, std::uint64_t,
                                                                      bool, std::uint8_t) const override {
    return std::unexpected(std::string("page preparation is not available in this build"));
  }
};

}  // namespace

const PageImageOps& unavailable_page_image_ops() {
  static const UnavailableOps ops;
  return ops;
}

bool page_layout(const PageImageOps& ops, std::span<const std::uint8_t> image) {
  // The error text is dropped on purpose: the window goes on without the hint.
  try {
    auto layout = ops.page_layout(image, kPageImageMaxPixels);
    return layout && layout->grid;
  } catch (...) {
    return false;
  }
}

std::optional<std::vector<std::uint8_t>> prepared_page(const PageImageOps& ops, std::span<const std::uint8_t> image,
                                                       bool strip_lines, std::uint8_t quarter_turns) {
  try {
    auto pgm = ops.prepared_page(image, kPageImageMaxPixels, strip_lines, quarter_turns);
    if (!pgm) return std::nullopt;
    return std::move(*pgm);
  } catch (...) {
    return std::nullopt;
  }
}

}  // namespace velmorrith::kept_ocr
