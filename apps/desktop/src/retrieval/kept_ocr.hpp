#pragma once
// The command bodies of kept-folder text recognition: the six kept_ocr_* commands of the reading
// window and the five cloud-reading commands of the main window, and the page-image operations
// the application supplies (doc-extract's page layout, run in this process on decoded pixels
// only, under the 40,000,000-pixel limit).
//
// Every asynchronous body reads its arguments, then runs its work on the runtime's blocking
// pool; no store lock is held across file reading, rendering, chunking or embedding.
//
// Cloud reading is refused, by all four file commands, unless the folder's cloud reading is
// allowed ("cloud reading is not allowed for this folder"); a cloud finish checks again in its
// final transaction.

#include "velmorrith/local-retrieval/kept_ocr.hpp"
#include "velmorrith/platform/shell.hpp"

namespace velmorrith::desktop::retrieval {

// The real page-image operations over doc-extract's page layout.
[[nodiscard]] const kept_ocr::PageImageOps& page_image_ops();

// "x-quarter-turns": visible ASCII, an optional "+", decimal digits of at most 8 bits, 0 to 3.
[[nodiscard]] std::optional<std::uint8_t> parse_quarter_turns(std::optional<std::string_view> header);
// "x-strip-lines": exactly "1".
[[nodiscard]] bool parse_strip_lines(std::optional<std::string_view> header);

void kept_ocr_next(platform::shell::CommandRequest req);
void kept_ocr_page_image(platform::shell::CommandRequest req);
void kept_ocr_page_layout(platform::shell::CommandRequest req);
void kept_ocr_prepared_page(platform::shell::CommandRequest req);
void kept_ocr_finish(platform::shell::CommandRequest req);
void kept_ocr_idle(platform::shell::CommandRequest req);

void folder_set_cloud_reading(platform::shell::CommandRequest req);
void kept_cloud_plan(platform::shell::CommandRequest req);
void kept_cloud_file(platform::shell::CommandRequest req);
void kept_cloud_image(platform::shell::CommandRequest req);
void kept_cloud_finish(platform::shell::CommandRequest req);

}  // namespace velmorrith::desktop::retrieval
