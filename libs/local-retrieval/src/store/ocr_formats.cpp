/*
 * Converts text-recognition results to and from the texts kept in database columns. Hard pages use
 * a compact "page:reason" list joined by commas; page texts and cloud pages are JSON. Decoders
 * report no errors: the hard-page decoder skips a bad piece, while the two JSON decoders give up
 * the whole value and return an empty list or none. Encoders and decoders must change together,
 * because stored rows outlive a run.
 */
#include "store/ocr_formats.hpp"

#include <charconv>
#include <cstdint>
#include <limits>

#include "velmorrith/support/json.hpp"

namespace velmorrith::store::ocr_format {

namespace {

// The only reasons that are written. None holds a comma or a colon, which keeps the list
// splittable; a new reason must keep to that.
bool is_stored_reason(std::string_view reason) {
  return reason == "table" || reason == "figure" || reason == "no_text" || reason == "unclear";
}

// An unsigned 32-bit decimal with an optional leading "+", nothing else.
std::optional<std::uint32_t> parse_page_number(std::string_view text) {
  // std::from_chars does not accept a plus sign, so one is taken off here: "+7" gives 7, while
  // "++7" fails the digit check.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  for (char ch : text) {
    if (ch < '0' || ch > '9') return std::nullopt;
  }
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  // Parsing into 64 bits lets a value just too large be seen and refused: 4294967296 gives none
  // and does not wrap to 0.
  if (value > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
  return static_cast<std::uint32_t>(value);
}

}  // namespace

std::string encode_hard_pages(std::span<const HardPage> pages) {
  std::string out;
  for (const HardPage& page : pages) {
    if (!is_stored_reason(page.reason)) continue;
    // Testing the output, not the index, avoids a leading comma when the first pages were skipped.
    if (!out.empty()) out.push_back(',');
    out.append(std::to_string(page.page)).push_back(':');
    out.append(page.reason);
  }
  return out;
}

// Reads "3:table,x:figure,5:unclear" as pages 3 and 5: the middle piece has no valid number and is
// skipped. The reason is taken as it stands, without the check the encoder makes.
std::vector<HardPage> decode_hard_pages(std::string_view text) {
  std::vector<HardPage> out;
  if (text.empty()) return out;
  for (;;) {
    std::size_t comma = text.find(',');
    // Without a further comma the length is npos, so the piece is the whole rest and the loop ends
    // after it.
    std::string_view piece = text.substr(0, comma);
    std::size_t colon = piece.find(':');
    if (colon != std::string_view::npos) {
      if (auto number = parse_page_number(piece.substr(0, colon))) {
        out.push_back(HardPage{*number, std::string(piece.substr(colon + 1))});
      }
    }
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  return out;
}

std::string encode_page_texts(std::span<const std::string> texts) {
  json::Writer w;
  w.begin_array();
  for (const std::string& t : texts) w.value(t);
  w.end_array();
  return w.take();
}

std::vector<std::string> decode_page_texts(const std::optional<std::string>& text) {
  if (!text) return {};
  auto value = json::parse(*text);
  if (!value) return {};
  const json::Array* array = value->if_array();
  if (array == nullptr) return {};
  std::vector<std::string> out;
  out.reserve(array->size());
  for (const json::Value& element : *array) {
    const std::string* s = element.if_string();
    // One element that is not a string voids the list; skipping it would shift every later text to
    // another position.
    if (s == nullptr) return {};
    out.push_back(*s);
  }
  return out;
}

std::string encode_cloud_pages(const CloudPages& pages) {
  json::Writer w;
  w.begin_object();
  w.key("model_id").value(pages.model_id);
  w.key("pages").begin_array();
  for (const CloudPage& page : pages.pages) {
    w.begin_object();
    w.key("page").value(page.page);
    w.key("text").value(page.text);
    w.end_object();
  }
  w.end_array();
  w.end_object();
  return w.take();
}

std::optional<CloudPages> decode_cloud_pages(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  auto value = json::parse(*text);
  if (!value) return std::nullopt;
  auto model_id = json::get_string(*value, "model_id");
  auto pages = json::get_array(*value, "pages");
  if (!model_id || !pages) return std::nullopt;
  CloudPages out;
  out.model_id = std::string(*model_id);
  for (const json::Value& entry : **pages) {
    // The upper bound makes the cast to 32 bits below lossless.
    auto page = json::get_uint(entry, "page", 0, std::numeric_limits<std::uint32_t>::max());
    auto page_text = json::get_string(entry, "text");
    if (!page || !page_text) return std::nullopt;
    out.pages.push_back(CloudPage{static_cast<std::uint32_t>(*page), std::string(*page_text)});
  }
  // An object with no pages counts as no cloud reading, so encoding an empty list and decoding it
  // gives none.
  if (out.pages.empty()) return std::nullopt;
  return out;
}

}  // namespace velmorrith::store::ocr_format
