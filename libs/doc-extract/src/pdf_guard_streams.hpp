#pragma once
// What one stream costs a reader, as the PDF guard measures it: its dictionary read as either
// PDF library reads it (references followed, the short keys F and DP, the array and dictionary
// forms of the parameters, the most demanding reading kept), its filter chain decoded stage by
// stage within the cap, what the image codecs and predictors hold, and the inline images of
// decoded content. The public face of the measure (decoded_length, inline_image_cost,
// check_stream) is in pdf_guard.hpp; this is what the guard's other passes share.
//
// What a reader may expect here: one stream at a time, from its raw (decrypted) bytes and its
// filters. What must not be here: finding the streams or deciding which a reader reaches
// (pdf_guard_bytes.hpp, pdf_guard_pages.hpp), counting drawings again (pdf_guard_drawing.hpp).
// Internal to the guard; runs only inside velmorrith-extract (and the tests).
#include "velmorrith/doc-extract/extract.hpp"
#include "velmorrith/doc-extract/pdf_guard.hpp"

#include "pdf_guard_syntax.hpp"

#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>

class QPDFObjectHandle;

namespace velmorrith::pdf_guard::detail {

struct DrawnNames;

// Looks up the definitions of an indirect object; none when the guard cannot know its value.
using Resolver = std::function<std::optional<Value>(const Value& reference)>;

// The filters and parameters of a stream dictionary read from the bytes ("Filter", else "F";
// "DecodeParms" and "DP"), references followed through `resolve` (none: a reference makes the
// filters unreadable).
StreamFilters stream_filters_from(const Value& dict, const Resolver& resolve);

// A stream dictionary as qpdf holds it, references resolved by qpdf; a dictionary of more than
// Value::kMaxKept values is unreadable.
StreamFilters filters_of(QPDFObjectHandle dict);

// "Subtype" as stored: a reference to the name Image does not make an image.
bool is_image_stream(QPDFObjectHandle dict);

enum class Filter { Flate, Lzw, Ascii85, AsciiHex, RunLength, Crypt, Dct, Ccitt, Jbig2, Jpx, Unknown };

// A filter by its full name or the abbreviation that inline images use and both libraries
// accept anywhere.
Filter filter_named(std::string_view name);

// check_stream, and the names that the content's Do operators draw into `names` when given.
std::optional<doc_extract::ExtractError> check_stream_drawing(std::string_view raw, const StreamFilters& filters,
                                                              bool is_image, std::uint64_t& decoded_total,
                                                              DrawnNames* names);

}  // namespace velmorrith::pdf_guard::detail
