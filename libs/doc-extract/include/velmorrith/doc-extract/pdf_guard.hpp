#pragma once
// The one way the extraction layer opens a PDF. Before any PDF library reads the file, the
// guard reads its bytes on its own: what the cross-reference sections would make a reader hold
// (the highest object number they name, and the values of each trailer or cross-reference
// stream dictionary), and every stream the bytes hold, measured with the filters its dictionary
// names. Then qpdf loads the document: its object streams are measured before anything inside
// them is resolved, the page tree is walked, and every object the pages reach, and no other, is
// admitted by the references and values qpdf would parse for it before qpdf resolves it. Every
// stream among those is measured, every drawing of a stream beyond its first counts again, and
// the resource entries each page and form loads are counted. The document is refused as soon as
// one of these passes its bound. Sizes are measured on the decrypted, decoded data (the stream
// bytes are decrypted with the empty password first), never on what the file states, and
// decoding stops one byte past the cap, so a stream that would inflate to gigabytes costs at
// most the remaining budget.
//
// The guard's own reading of the bytes is linear in their size whatever they nest or share: the
// ends of the file's strings, comments and hex strings are indexed in one pass, so a parse that
// starts inside another meets them at once, and each reference a stream dictionary makes is
// resolved once however many streams name it. The bytes inside a stream's data (a page's text,
// an attached file) are content, not structure: an object header or a section there counts only
// for a reader that rebuilds a damaged cross-reference from the bytes.
//
// A stream is read in every spelling either library accepts: filters and parameters by
// reference, as arrays or dictionaries, under the short keys F and DP; what a reader holds
// besides its output (predictor rows, a JPEG frame) counts, and so does the image data that the
// inline images of content make a reader pull through. A stream drawn again (on another page, or
// named twice in one page's Contents) counts again. What the guard cannot measure for certain
// counts as over the cap.
//
// The pages the guard walked go with the document (LoadedPdf::pages): the page-image plans and
// the figure walk read those and no other. A reader that runs out of memory is told as such.
//
// Runs only inside velmorrith-extract (and the tests). Thread safety: every call is
// independent; all state of a load lives in that call.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "velmorrith/doc-extract/extract.hpp"

class QPDF;
class QPDFObjectHandle;

namespace velmorrith::pdf_guard {

// All ordinary (non-image) streams of one document together.
inline constexpr std::uint64_t DECODED_BUDGET = 52'428'800;
// One image stream alone (decimal, not MiB); images do not count towards the budget.
inline constexpr std::uint64_t IMAGE_DECODED_LIMIT = 160'000'000;
// Pages of one document, each listing of a page counted: the PDF reader holds every page it
// resolves, and reads a few thousand pages a second at best, so a longer document could be read
// neither within the memory nor within the time of one extraction.
inline constexpr std::uint64_t MAX_PAGES = 10'000;
// Object numbers a document's cross-reference may make a reader hold (the highest a section or
// a trailer's Size reaches): the PDF reader keeps an entry of some 40 bytes for every number up
// to it, free or not, so this is some 170 MB; a file of a million objects needs a quarter.
inline constexpr std::uint64_t MAX_XREF_ENTRIES = 4'194'304;
// Values one trailer or cross-reference stream dictionary may hold (an Index array of its
// ranges among them): both libraries read such a dictionary whole as the file opens, some
// hundreds of bytes a value, and a real one holds a handful of values a subsection.
inline constexpr std::uint64_t MAX_XREF_VALUES = 200'000;

// A document that passed the guard. The qpdf document reads from `bytes`: the caller's own
// (which must outlive it), or `owned` when the caller handed its string over. They are never
// copied, so a file is held in memory once.
struct LoadedPdf {
  std::string_view bytes;
  std::shared_ptr<const std::string> owned;
  std::shared_ptr<QPDF> qpdf;
  bool encrypted = false;  // the trailer names an encryption dictionary (opened with "")
  // The pages as the text reader lists them, in the tree's order (a page listed twice is there
  // twice): the ones the guard walked and measured, at most MAX_PAGES and the root's Count. No
  // later reading of the document walks any other.
  std::shared_ptr<const std::vector<QPDFObjectHandle>> pages;
};

// Loads and measures. Errors: TooLarge {total, DECODED_BUDGET} or {image size,
// IMAGE_DECODED_LIMIT}; TooLarge in pages {the tree's page count, MAX_PAGES}, or a page tree too
// deep or too large to walk (SizeMeasure::PageTreeLevels, PageTreeEntries), refused as soon as
// the walk shows it; PasswordProtected when the file is encrypted and does not open with the
// empty password (its streams can be neither measured nor read); Parse with qpdf's message when
// the bytes cannot be loaded, or saying that reading it needs more memory than an extraction
// may use when a library runs out of it. A size failure wins over a later load failure.
//
// Only what the pages reach is resolved and measured through qpdf (the objects their text
// reader resolves); the streams of the file's bytes are all measured before that. Every object
// is admitted before qpdf parses it: one whose text holds more than 200,000 references is
// refused (SizeMeasure::References, or PageTreeEntries in the page tree), and so are objects
// past 400,000 values together (SizeMeasure::Values; an object stream counts as all its
// objects). The resource entries the pages' reading loads, each page and form its own, are
// bounded too (SizeMeasure::ResourceEntries: 250,000 fonts, 2,500,000 other entries).
// Cross-reference sections that would make a reader hold more object numbers than
// MAX_XREF_ENTRIES (SizeMeasure::XrefEntries; words inside stream data count only when the
// table is rebuilt from the bytes), or a trailer or cross-reference stream dictionary of more
// than MAX_XREF_VALUES values (SizeMeasure::XrefValues), are refused before any library reads
// them. The guard's own reading of the bytes is linear in their size whatever they nest.
[[nodiscard]] std::expected<LoadedPdf, doc_extract::ExtractError> load_guarded(std::string_view bytes);
// The same on a string the document then keeps (moved, not copied).
[[nodiscard]] std::expected<LoadedPdf, doc_extract::ExtractError> load_guarded(std::string&& bytes);
[[nodiscard]] inline std::expected<LoadedPdf, doc_extract::ExtractError> load_guarded(const char* bytes) {
  return load_guarded(std::string_view(bytes));
}

// The parameters of one filter that change what it produces or holds, as the most demanding
// of the libraries' readings of "DecodeParms" (or "DP") gives them: a dictionary, an array entry,
// an indirect reference. Values missing from every reading take the filter's own defaults.
struct DecodeParms {
  static constexpr std::size_t kMaxEarlyChanges = 3;
  // The LZW EarlyChange values that some reading gives besides the default of 1 (at most
  // kMaxEarlyChanges): poppler takes any integer and moves each code-width step by it, so each
  // is measured and the longest output counts.
  std::vector<std::int32_t> early_changes;
  // Some reading names a Predictor other than 1: poppler builds a predictor for every other
  // value (0 and negative ones too), holding its rows.
  bool predicted = false;
  std::optional<std::uint64_t> columns;  // the largest Columns (predictor rows, CCITT rows)
  std::uint64_t colors = 1;
  std::uint64_t bits_per_component = 8;
};

// The decoding steps of one stream as the guard reads them from its dictionary: "Filter" names
// (without the slash) in order, and for each the parameters that matter to its measure.
struct StreamFilters {
  StreamFilters() = default;
  StreamFilters(std::vector<std::string> names_in, std::vector<DecodeParms> parms_in = {})
      : names(std::move(names_in)), parms(std::move(parms_in)) {}

  std::vector<std::string> names;
  std::vector<DecodeParms> parms;  // one per name; a missing entry takes the defaults
  // Set when the dictionary spells its filters in a way the guard cannot read for certain (an
  // unresolvable reference, a reference defined twice with different values): not measurable.
  bool unreadable = false;
};

// The decoded length of `raw` when it is at most `cap`; a result above cap only says that the
// data is over it. FlateDecode (zlib, or raw DEFLATE from byte 2 when zlib yields nothing; data
// that zlib refuses part-way counts with the most a lenient inflater could still make of the
// rest), LZWDecode (with every code-width rule that a reading's EarlyChange gives),
// ASCII85Decode, ASCIIHexDecode and RunLengthDecode are decoded, under their full names and
// their abbreviations; the two text filters as qpdf and as poppler read them, and the longer
// reading counts. A predictor adds the rows it holds. DCTDecode counts with the largest
// frame its data declares; in an image stream (`is_image`) every image codec last counts with
// its encoded length instead. CCITTFax, JBIG2 and JPX data outside an image stream, a predictor
// or an image codec before another filter, any other filter and an unreadable filter list cannot
// be measured and count as over the cap. Broken data is no error.
std::uint64_t decoded_length(std::string_view raw, const StreamFilters& filters, std::uint64_t cap,
                             bool is_image = false);

// What the inline images (BI ... ID ... EI) of decoded content make a reader do: the image data
// it reads through, from each header's width, height, colour components and bits, plus what the
// image's own filters hold. Stops counting once past `cap`.
std::uint64_t inline_image_cost(std::string_view content, std::uint64_t cap);

// One stream against the caps; `decoded_total` is the running total of ordinary streams and
// is updated (saturating) whether or not the check fails. An ordinary stream adds its decoded
// length and the cost of the inline images in it.
std::optional<doc_extract::ExtractError> check_stream(std::string_view raw, const StreamFilters& filters,
                                                      bool is_image, std::uint64_t& decoded_total);

}  // namespace velmorrith::pdf_guard
