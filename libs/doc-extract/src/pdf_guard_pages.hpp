#pragma once
// The pages of a PDF as its text reader takes them, and every object a reader of those pages
// may resolve, found through qpdf without letting qpdf parse more than the guard admits: each
// object is admitted by the references and values its text holds before qpdf resolves it, the
// page tree walk is bounded in pages, depth and steps, and what the pages reach is all that is
// resolved, however many objects the file holds.
//
// What a reader may expect here: the walk and the reach, each refused as soon as it shows a
// bound passed. What must not be here: measuring streams (pdf_guard_streams.hpp), counting the
// drawings of what the pages reach (pdf_guard_drawing.hpp), and anything read from the file's
// bytes before qpdf loads them (pdf_guard_bytes.hpp). Internal to the guard; runs only inside
// velmorrith-extract (and the tests).
#include "velmorrith/doc-extract/extract.hpp"

#include <qpdf/QPDFObjGen.hh>
#include <qpdf/QPDFObjectHandle.hh>
#include <qpdf/QPDFXRefEntry.hh>

#include <cstdint>
#include <expected>
#include <map>
#include <set>
#include <string_view>
#include <vector>

class QPDF;

namespace velmorrith::pdf_guard::detail {

// `visit` on each item of an array, each value of a dictionary, or on `h` itself.
template <typename Visit>
void for_each_member(QPDFObjectHandle h, const Visit& visit) {
  if (h.isArray()) {
    for (QPDFObjectHandle item : h.getArrayAsVector()) visit(item);
  } else if (h.isDictionary()) {
    for (auto& [key, value] : h.getDictAsMap()) visit(value);
  } else {
    visit(h);
  }
}

// The pages of the document as the text reader walks its page tree: a node met again on another
// path is entered again (only a node among its own ancestors is not), so a page or a subtree
// listed k times is k pages, up to the page count poppler accepts (the root's Count, at most the
// number of objects).
struct PageWalk {
  std::uint64_t count = 0;                       // the pages a reader takes, each listing counted
  std::vector<QPDFObjectHandle> pages;          // each page once, in the order first met
  std::map<QPDFObjGen, std::uint64_t> listings;  // how often the tree lists each indirect page
  std::set<QPDFObjGen> nodes;                    // the indirect nodes entered
  // The objects that hold the pages met: each indirect page, and for a page written in a Kids
  // array the nearest indirect node above it (or the catalog).
  std::set<QPDFObjGen> holders;
  std::vector<QPDFObjectHandle> listed;  // every listing of a page, in the tree's order
};

// What a reader of the pages reaches: the walk of the page tree, the objects the pages reach in
// (number, generation) order, and the streams among them a reader draws as content whatever
// their dictionaries say.
struct PagesReached {
  PageWalk walk;
  std::set<QPDFObjGen> objects;
  std::set<QPDFObjGen> drawn;
};

// The page tree walked before anything else resolves its pages (a tree too wide or too deep to
// read is refused before the reader has spent memory on all of it), then the objects the pages
// reach, and nothing else however many the file holds: the text reader resolves and decodes no
// other. `xref` is the document's cross-reference, its object streams measured within the
// budget; `max_object` is the highest object number it names.
std::expected<PagesReached, doc_extract::ExtractError> reach_pages(QPDF& q, std::string_view bytes,
                                                                   const std::map<QPDFObjGen, QPDFXRefEntry>& xref,
                                                                   std::uint64_t max_object);

}  // namespace velmorrith::pdf_guard::detail
