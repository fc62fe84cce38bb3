#pragma once
// Text recognition of one page image, in a helper child like every extraction: the page goes
// to the velmorrith-extract helper, whose child for this request alone loads the recognition
// engine (libtesseract, English data), so the extraction requests never pay for it. The child
// runs under the runner's limits and is killed at the deadline, counted from the call.
//
// Thread safety: may be called from any number of threads at once. The calls block.

#include <chrono>
#include <cstdint>
#include <expected>
#include <string>

#include "velmorrith/doc-extract/extract.hpp"

namespace velmorrith::doc_extract {

// The deadline of one page's recognition.
inline constexpr std::chrono::seconds kRecognizeTimeout{30};

struct Recognition {
  std::string text;         // UTF-8, as the engine read it
  int mean_confidence = 0;  // the engine's mean word confidence, 0 to 100
  std::string engine_version;
};

// Reads the text of a page image (PGM, PNG or JPEG; at most 40,000,000 pixels) in a child of
// `runner`'s helper (null: RunnerConfig's defaults). Timeout at the deadline; Parse with the
// helper's message when the engine is missing or the image can't be decoded; Parse "extractor
// thread panicked" for a child that ends in any other way.
[[nodiscard]] std::expected<Recognition, ExtractError> recognize_page(std::string image,
                                                                      std::chrono::nanoseconds timeout = kRecognizeTimeout,
                                                                      const RunnerConfig* runner = nullptr);

// The engine's version text ("5.3.0"), without reading anything.
[[nodiscard]] std::expected<std::string, ExtractError> recognizer_version(
    std::chrono::nanoseconds timeout = kRecognizeTimeout, const RunnerConfig* runner = nullptr);

}  // namespace velmorrith::doc_extract
