#pragma once
// The one way the extraction layer opens a PDF: measure every stream the file's bytes hold
// (before any library reads them), load the document with qpdf, measure its object streams
// before anything inside them is resolved and then every stream it holds, and refuse it when
// they decode to more than the fixed caps. Sizes are measured on the decrypted, decoded
// data (the stream bytes are decrypted with the empty password first), never on what the file
// states, and decoding stops one byte past the cap, so a stream that would inflate to
// gigabytes costs at most the remaining budget.
//
// Runs only inside velmorrith-extract (and the tests). Thread safety: every call is
// independent; all state of a load lives in that call.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "velmorrith/doc-extract/extract.hpp"

class QPDF;

namespace velmorrith::pdf_guard {

// All ordinary (non-image) streams of one document together.
inline constexpr std::uint64_t DECODED_BUDGET = 52'428'800;
// One image stream alone (decimal, not MiB); images do not count towards the budget.
inline constexpr std::uint64_t IMAGE_DECODED_LIMIT = 160'000'000;

// A document that passed the guard. The qpdf document reads from `bytes`, which it keeps.
struct LoadedPdf {
  std::shared_ptr<const std::string> bytes;
  std::shared_ptr<QPDF> qpdf;
  bool encrypted = false;  // the trailer names an encryption dictionary (opened with "")
};

// Loads and measures. Errors: TooLarge {total, DECODED_BUDGET} or {image size,
// IMAGE_DECODED_LIMIT}; PasswordProtected when the file is encrypted and does not open with
// the empty password (its streams can be neither measured nor read); Parse with qpdf's
// message when the bytes cannot be loaded. A size failure wins over a later load failure.
[[nodiscard]] std::expected<LoadedPdf, doc_extract::ExtractError> load_guarded(std::string_view bytes);

// The decoding steps of one stream as the guard reads them from its dictionary: "Filter"
// names (without the slash) in order, and the LZW early-change switch from "DecodeParms".
struct StreamFilters {
  std::vector<std::string> names;
  bool lzw_early_change = true;
};

// The decoded length of `raw` when it is at most `cap`; a result above cap only says that the
// data is over it. FlateDecode (zlib, or raw DEFLATE from byte 2 when zlib yields nothing),
// LZWDecode, ASCII85Decode, ASCIIHexDecode and RunLengthDecode are decoded, under their full
// names and their abbreviations; the two text filters as qpdf and as poppler read them, and the
// longer reading counts. An image codec as the last filter counts with its encoded length; any
// other filter, or an image codec before another filter, cannot be measured and counts as over
// the cap. Broken data is no error: what decoded before the fault counts.
std::uint64_t decoded_length(std::string_view raw, const StreamFilters& filters, std::uint64_t cap);

// One stream against the caps; `decoded_total` is the running total of ordinary streams and
// is updated (saturating) whether or not the check fails.
std::optional<doc_extract::ExtractError> check_stream(std::string_view raw, const StreamFilters& filters,
                                                      bool is_image, std::uint64_t& decoded_total);

}  // namespace velmorrith::pdf_guard
