#pragma once
// What the PDF guard reads from the file's bytes before any PDF library reads them: where each
// stream's data lies (`StreamData`), every stream measured as the bytes hold it (the raw pass),
// and the object numbers and dictionary values the cross-reference sections would make a reader
// hold (`measure_xref`).
//
// What a reader may expect here: passes over the bytes alone, each linear in their size however
// the items nest or are shared, that keep lengths and positions, never the data. What must not
// be here: anything read through qpdf beyond its warnings (pdf_guard_pages.hpp, load_guarded),
// and the measure of one stream (pdf_guard_streams.hpp). Internal to the guard; runs only inside
// velmorrith-extract (and the tests).
#include "velmorrith/doc-extract/extract.hpp"

#include "pdf_guard_syntax.hpp"

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

class QPDF;

namespace velmorrith::pdf_guard::detail {

// Where the data of each stream of the bytes lies, in file order. Words inside it ("N G obj",
// "trailer", "xref") are the stream's content (a page's text, an attached file), which a reader
// of the file's structure passes over; only a reader that rebuilds a damaged file's
// cross-reference from the bytes meets them.
class StreamData {
 public:
  explicit StreamData(std::string_view bytes);

  // Whether `at` lies inside a stream's data.
  bool holds(std::size_t at) const {
    const auto it = std::ranges::upper_bound(spans_, at, {}, &std::pair<std::size_t, std::size_t>::first);
    return it != spans_.begin() && at < std::prev(it)->second;
  }

  // Calls `visit` (position of the keyword, inside stream data) on each place `word` stands as
  // a keyword of the bytes.
  template <typename Visit>
  void for_each_keyword(std::string_view word, Visit&& visit) const {
    for (std::size_t at = bytes_.find(word); at != std::string_view::npos; at = bytes_.find(word, at + word.size())) {
      if (keyword_at(bytes_, at, word.size())) visit(at, holds(at));
    }
  }

 private:
  std::string_view bytes_;
  std::vector<std::pair<std::size_t, std::size_t>> spans_;  // [begin, end) of each stream's data
};

// ---- Cross-reference sections, measured before any library reads them ----
//
// The PDF reader holds an entry for every object number up to the highest that the file's
// cross-reference names, free or not: the end of each table subsection, each trailer's and each
// cross-reference stream's Size, the end of each of its Index ranges, and, when it rebuilds a
// damaged table from the bytes, the number of each object header. A few bytes can name two
// billion numbers, so they are read from the bytes before anything is made for them. Every
// place outside stream data that reads as one of these counts, whether or not a reader's chain
// of sections reaches it: a valid file names no number past its objects anywhere. Inside stream
// data (a page's words, an attached file) they count only for a reader that rebuilds the table.
// Both libraries also read a trailer's or a cross-reference stream's dictionary whole before
// anything else, some hundreds of bytes a value, so the values of each count too.
struct XrefMeasure {
  std::uint64_t entries = 0;          // the highest number named outside stream data
  std::uint64_t rebuilt_entries = 0;  // the same with the words inside stream data
  std::uint64_t values = 0;           // the most values of one trailer or stream dictionary
};

// The cross-reference's reach and values, from every place outside stream data (and, for a
// rebuilt table, inside it) that reads as a section, a trailer, a cross-reference stream or an
// object header.
XrefMeasure measure_xref(std::string_view bytes, const StreamData& data);

// Whether qpdf had to rebuild the cross-reference table from the bytes (it says so among its
// warnings).
bool rebuilt_table(QPDF& q);

// The raw pass: every stream the bytes hold, in file order, against the caps (check_stream),
// its filters read from its dictionary in the bytes (references followed to the objects the
// bytes define, in the file's text or packed in its object streams, each resolved once). The
// first stream over a cap is the refusal.
std::optional<doc_extract::ExtractError> measure_raw_streams(std::string_view bytes);

}  // namespace velmorrith::pdf_guard::detail
