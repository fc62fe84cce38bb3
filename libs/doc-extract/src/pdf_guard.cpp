// The PDF load guard's order of passes, and the load itself. Nothing reaches a PDF library
// before the file's bytes are measured on their own, and nothing of the document is resolved
// through qpdf before it is admitted:
//  1. Where each stream's data lies, and what the cross-reference would make a reader hold: the
//     highest object number that a table subsection, a trailer's or a cross-reference stream's
//     Size, an Index range or an object header names outside stream data (the words inside
//     stream data count only once qpdf has rebuilt a damaged table from the bytes), and the
//     values of each trailer and cross-reference stream dictionary (pdf_guard_bytes.cpp).
//  2. The raw pass: every stream of the bytes measured with the capped decoders, its filters read
//     from its dictionary, references followed to the objects the bytes define, in their text or
//     packed in object streams. The ends of the file's strings, comments and hex strings are
//     indexed once, so a parse that starts inside another stays linear, and each reference is
//     resolved once however many streams name it (pdf_guard_bytes.cpp, pdf_guard_syntax.hpp).
//  3. qpdf loads the document (an encrypted one with the empty password); its object streams are
//     measured, decrypted, before anything inside them is resolved.
//  4. The page tree is walked and what its pages reach is found, every object admitted by the
//     references and values qpdf would parse for it (pdf_guard_pages.cpp).
//  5. Every stream the pages reach is measured, decrypted, as an image or as content
//     (pdf_guard_streams.cpp, decoding in pdf_guard_decoders.cpp); a stream drawn again counts
//     again, and the resource entries each page and form loads are bounded
//     (pdf_guard_drawing.cpp).
// The pages the walk took are handed on (LoadedPdf::pages): the text reader and the page-image
// plans read those and no other. A reader that runs out of memory is told as such.
//
// What a reader finds here: load_guarded and the order of its steps. What does not belong here:
// the steps themselves, each in the file named above.
#include "velmorrith/doc-extract/pdf_guard.hpp"
#include "velmorrith/support/try.hpp"

#include "pdf_guard_bytes.hpp"
#include "pdf_guard_drawing.hpp"
#include "pdf_guard_pages.hpp"
#include "pdf_guard_streams.hpp"
#include "readers.hpp"

#include <qpdf/Buffer.hh>
#include <qpdf/QPDF.hh>
#include <qpdf/QPDFExc.hh>
#include <qpdf/QPDFObjectHandle.hh>

#include <algorithm>
#include <map>
#include <memory>
#include <new>
#include <set>

namespace velmorrith::pdf_guard {

using doc_extract::ExtractError;
using doc_extract::SizeMeasure;
using namespace detail;

std::expected<LoadedPdf, ExtractError> load_guarded(std::string_view bytes) {
  // The object numbers the cross-reference names, before any library makes an entry for them.
  const StreamData stream_data(bytes);
  const XrefMeasure xref_measure = measure_xref(bytes, stream_data);
  if (xref_measure.entries > MAX_XREF_ENTRIES) {
    return std::unexpected(ExtractError::too_large(xref_measure.entries, MAX_XREF_ENTRIES, SizeMeasure::XrefEntries));
  }
  if (xref_measure.values > MAX_XREF_VALUES) {
    return std::unexpected(ExtractError::too_large(xref_measure.values, MAX_XREF_VALUES, SizeMeasure::XrefValues));
  }
  // Every stream as the file holds it, before any library decodes one (this is also what the
  // text reader, which parses the bytes itself, can decode). A size failure found here comes
  // before any load failure.
  if (auto err = measure_raw_streams(bytes)) return std::unexpected(*err);
  LoadedPdf doc;
  doc.bytes = bytes;
  try {
    auto q = std::make_shared<QPDF>();
    q->setSuppressWarnings(true);
    q->processMemoryFile("document", bytes.data(), bytes.size(), "");
    // A damaged table is rebuilt from the bytes, by the text reader too, which then meets the
    // headers inside stream data as well.
    if (xref_measure.rebuilt_entries > MAX_XREF_ENTRIES && rebuilt_table(*q)) {
      return std::unexpected(
          ExtractError::too_large(xref_measure.rebuilt_entries, MAX_XREF_ENTRIES, SizeMeasure::XrefEntries));
    }
    doc.encrypted = q->isEncrypted();
    std::uint64_t total = 0;
    // Object streams, decrypted, before anything resolves the objects inside them (qpdf
    // inflates a whole object stream to read one of its objects).
    std::set<QPDFObjGen> measured;
    // The highest object number, from the cross-reference alone (qpdf's own object count
    // resolves every object of the file first).
    std::uint64_t max_object = 0;
    const std::map<QPDFObjGen, QPDFXRefEntry> xref = q->getXRefTable();
    for (const auto& [id, entry] : xref) {
      max_object = std::max<std::uint64_t>(max_object, static_cast<std::uint64_t>(std::max(id.getObj(), 0)));
      if (entry.getType() != 2) continue;
      const QPDFObjGen stream_id(entry.getObjStreamNumber(), 0);
      if (!measured.insert(stream_id).second) continue;
      QPDFObjectHandle obj = q->getObjectByObjGen(stream_id);
      if (!obj.isStream()) continue;
      std::shared_ptr<Buffer> raw;
      try {
        raw = obj.getRawStreamData();
      } catch (const QPDFExc&) {
        continue;  // measured by the raw pass
      }
      const std::string_view data(reinterpret_cast<const char*>(raw->getBuffer()), raw->getSize());
      if (auto err = check_stream(data, filters_of(obj.getDict()), false, total)) return std::unexpected(*err);
    }
    // The page tree before anything else resolves its pages, then the objects the pages reach
    // and nothing else, each admitted before qpdf parses it.
    auto pages = reach_pages(*q, bytes, xref, max_object);
    VEL_TRY(pages);
    // Every stream among them in (number, generation) order; stream data comes back decrypted.
    // An image that a reader would draw as content counts as content.
    std::map<QPDFObjGen, std::uint64_t> lengths;  // what each ordinary stream added to the total
    std::map<QPDFObjGen, DrawnNames> names;       // the XObjects each one draws
    for (const QPDFObjGen& og : pages->objects) {
      QPDFObjectHandle obj = q->getObjectByObjGen(og);
      if (!obj.isStream() || measured.contains(og)) continue;
      QPDFObjectHandle dict = obj.getDict();
      std::shared_ptr<Buffer> raw;
      try {
        raw = obj.getRawStreamData();
      } catch (const QPDFExc&) {
        continue;  // unreadable for qpdf, so nothing decodes from it here; the raw pass measured it
      }
      const std::string_view data(reinterpret_cast<const char*>(raw->getBuffer()), raw->getSize());
      const bool image = is_image_stream(dict) && !pages->drawn.contains(obj.getObjGen());
      const std::uint64_t before = total;
      DrawnNames drawing;
      if (auto err = check_stream_drawing(data, filters_of(dict), image, total, image ? nullptr : &drawing)) {
        return std::unexpected(*err);
      }
      if (!image) lengths[obj.getObjGen()] = total - before;
      if (!drawing.counts.empty() || drawing.overflow) names.emplace(obj.getObjGen(), std::move(drawing));
    }
    // A stream drawn again is decoded again: each further use counts once more.
    if (auto err = count_content_uses(pages->walk, names, lengths, total)) return std::unexpected(*err);
    doc.pages = std::make_shared<const std::vector<QPDFObjectHandle>>(std::move(pages->walk.listed));
    doc.qpdf = std::move(q);
  } catch (const QPDFExc& e) {
    if (e.getErrorCode() == qpdf_e_password) return std::unexpected(ExtractError::password_protected());
    return std::unexpected(ExtractError::parse(e.what()));
  } catch (const std::bad_alloc&) {
    return std::unexpected(doc_extract::out_of_memory());
  } catch (const std::exception& e) {
    return std::unexpected(ExtractError::parse(e.what()));
  }
  return doc;
}

std::expected<LoadedPdf, ExtractError> load_guarded(std::string&& bytes) {
  auto owned = std::make_shared<const std::string>(std::move(bytes));
  auto doc = load_guarded(std::string_view(*owned));
  if (doc) doc->owned = std::move(owned);
  return doc;
}

}  // namespace velmorrith::pdf_guard
