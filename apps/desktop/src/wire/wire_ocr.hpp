#pragma once
// The wire form of kept-folder text recognition: the argument records the reading window and
// the cloud reader send (camelCase keys, read as objects or as arrays in field order), and the
// plans the native side answers (snake_case keys, in the order written here, optional values
// as null). Readers return the reason without any prefix; the command adds its context.

#include <expected>
#include <string>

#include "velmorrith/local-retrieval/kept_ocr.hpp"
#include "velmorrith/support/json.hpp"

namespace velmorrith::desktop::wire {

// "sourceId", "relativePath", "contentHash".
[[nodiscard]] std::expected<kept_ocr::OcrFileArg, std::string> read_ocr_file_arg(const json::Value& v);
// "page" (u32), "reason" (text; the command checks the reason itself).
[[nodiscard]] std::expected<store::HardPage, std::string> read_hard_page(const json::Value& v);
// "figure", "index" (u64), or [figure, index].
[[nodiscard]] std::expected<kept_ocr::ImageRef, std::string> read_image_ref(const json::Value& v);
// "page" (u32), "text".
[[nodiscard]] std::expected<store::CloudPage, std::string> read_cloud_page(const json::Value& v);
// A list of booleans (the plan's "has_text" sent back).
[[nodiscard]] std::expected<std::vector<bool>, std::string> read_flags(const json::Value& v);

struct OcrFinishArg {
  kept_ocr::OcrFileArg file;
  std::vector<std::string> pages;
  std::string engine;
  std::vector<store::HardPage> hard_pages;
  std::uint32_t low_confidence_pages = 0;
  std::uint32_t skipped_pages = 0;
};
// "file", "pages", "engine", "hardPages", "lowConfidencePages" (u32), "skippedPages" (u32).
[[nodiscard]] std::expected<OcrFinishArg, std::string> read_ocr_finish_arg(const json::Value& v);

struct CloudFinishArg {
  kept_ocr::OcrFileArg file;
  std::string model_id;
  std::vector<store::CloudPage> pages;
};
// "file", "modelId", "pages" (the order of the array form).
[[nodiscard]] std::expected<CloudFinishArg, std::string> read_cloud_finish_arg(const json::Value& v);

// source_id, relative_path, content_hash, has_text, pages, image_file. A page is
// {"kind":"text","page","text","figures":[{"image","skipped_reason"}]},
// {"kind":"image","page","image":{"figure","index"}} or {"kind":"skipped","page","reason"}.
[[nodiscard]] std::string write_ocr_plan(const kept_ocr::OcrPlan& job);
// plan, page_texts, hard_pages ({"page","reason"}), pdf, bytes.
[[nodiscard]] std::string write_cloud_plan(const kept_ocr::CloudPlan& plan);

}  // namespace velmorrith::desktop::wire
