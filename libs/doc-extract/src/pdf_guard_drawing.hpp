#pragma once
// What drawing the pages costs beyond measuring each stream once: the forms that content's Do
// operators name (`DrawnNames`, gathered while a stream is measured), every stream drawn again
// (on another page, named twice in Contents, a form drawn by many Do operators) counted again,
// and the resource entries each page and form loads.
//
// What a reader may expect here: counts over what the pages reach, bounded by the budget and by
// the work they take. What must not be here: which objects the pages reach (pdf_guard_pages.hpp)
// or how a stream is measured (pdf_guard_streams.hpp). Internal to the guard; runs only inside
// velmorrith-extract (and the tests).
#include "velmorrith/doc-extract/extract.hpp"

#include "pdf_guard_pages.hpp"

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace velmorrith::pdf_guard::detail {

// The XObject names that the Do operators of content draw, with how often each is drawn: the
// most of any reading of the content. `overflow` is set past kMaxNames different names: what
// the names cost is their memory here (each is also one step of the form walk, which has a
// budget of its own), so the bound is far above what a page drawing thousands of forms needs.
struct DrawnNames {
  static constexpr std::size_t kMaxNames = 65'536;
  std::map<std::string, std::uint64_t> counts;
  bool overflow = false;

  // Adds the names of one reading of the content: each name's count is the most of any reading.
  void add_reading(std::string_view content);
};

// Counts every drawing of a stream beyond its first with the stream's decoded length (each is
// decoded again), on top of `total`, and refuses the document as soon as the total passes the
// budget. What is drawn: each stream once for every page on which it stands in Contents (an
// array naming it twice draws it twice) or as an annotation's appearance, and the forms the Do
// operators of each drawing name (`names`). `lengths` holds what each ordinary stream added
// to the total when it was measured; other streams cost nothing more.
std::optional<doc_extract::ExtractError> count_content_uses(const PageWalk& walk,
                                                            const std::map<QPDFObjGen, DrawnNames>& names,
                                                            const std::map<QPDFObjGen, std::uint64_t>& lengths,
                                                            std::uint64_t& total);

}  // namespace velmorrith::pdf_guard::detail
