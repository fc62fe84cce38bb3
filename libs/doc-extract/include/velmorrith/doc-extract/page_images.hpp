#pragma once
// Page images of a PDF for text recognition, asked for from the main program: the plan of the
// scans and figures, and one planned image decoded. Like extract_with_limits, the size test
// comes first (TooLarge, nothing started); the work then runs in a velmorrith-extract child
// under the same resource limits, and the caller waits at most limits.timeout: Timeout carrying
// that limit when it runs out, Parse "extractor thread panicked" when the child fails or
// answers anything malformed, otherwise the result of pdf_images::plan_images or
// pdf_images::render_planned_image unchanged. No child outlives its call.
//
// `has_text` holds one flag per page in page order (whether that page's extracted text is not
// blank); pages past its end count as pages without text.
//
// Thread safety: may be called from any number of threads at once. The calls block; run them
// on a worker or blocking-pool thread, never on an event loop.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "velmorrith/doc-extract/extract.hpp"
#include "velmorrith/doc-extract/pdf_images.hpp"

namespace velmorrith::doc_extract {

// The plan: the scans followed by the figures, each planned or skipped with its reason.
[[nodiscard]] std::expected<std::vector<pdf_images::PlanEntry>, ExtractError> run_extractor_thread(
    std::string pdf, ExtractLimits limits, pdf_images::ImageLimits image_limits, std::vector<bool> has_text);

// The entry at `index` of the figure list (`figure` set) or the scan list: Image, or Skipped
// with the reason it could not be produced; nothing when the list is shorter. The same bytes,
// flags and limits give the same positions as run_extractor_thread.
[[nodiscard]] std::expected<std::optional<pdf_images::PageImageOutcome>, ExtractError> run_with_deadline(
    std::string pdf, ExtractLimits limits, pdf_images::ImageLimits image_limits, std::vector<bool> has_text,
    bool figure, std::uint64_t index);

}  // namespace velmorrith::doc_extract
