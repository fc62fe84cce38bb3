#pragma once
// The object-level pieces of the PDF image reader: which images a page draws large (figure
// candidates), the small lookups around page resources and image objects, and decoding one
// image object into an image file.
//
// Callers hold a qpdf document loaded through the PDF guard and include qpdf's headers
// themselves; this header only names qpdf's types. Nothing here throws: unreadable objects
// are skipped or reported as a message text.

#include <compare>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "velmorrith/doc-extract/pdf_images.hpp"

class QPDF;
class QPDFObjectHandle;

namespace velmorrith::pdf_images {

// A PDF object reference.
struct ObjectId {
  std::uint32_t number = 0;
  std::uint16_t generation = 0;
  auto operator<=>(const ObjectId&) const = default;
};

// Form XObjects are entered while the nesting depth is at most this (four levels).
inline constexpr unsigned MAX_FORM_DEPTH = 3;
// Content operations walked inside Form XObjects, and in page content that several pages share,
// per document. A form drawn many times inside forms drawn many times multiplies; past this
// budget such content is no longer walked, so a crafted file cannot make one request run away.
inline constexpr std::uint64_t FORM_WORK_BUDGET = 10'000'000;

// What one figure walk over a document keeps, so that nothing shared is redone per use: Form
// XObjects and page content drawn by several pages, each parsed at most once however often it
// is drawn; name tables and image lists of resources that pages share; and the work budget
// spent on repeated content. One per document walk; not shared between threads. `pages` are
// the document's pages as the guard walked them (pdf_guard::LoadedPdf::pages): how many of them
// draw each content decides what is kept, and no other page is read for it.
class FormCache {
 public:
  explicit FormCache(std::shared_ptr<const std::vector<QPDFObjectHandle>> pages = nullptr);
  ~FormCache();
  FormCache(const FormCache&) = delete;
  FormCache& operator=(const FormCache&) = delete;

  std::uint64_t work_done() const;  // operations walked inside forms and repeated content so far
  std::uint64_t forms_parsed() const;

  struct Impl;
  Impl& impl() { return *impl_; }

 private:
  std::unique_ptr<Impl> impl_;
};

// The images drawn on the page covering at least a fifth of its MediaBox area, in the order in
// which each was first drawn; when the page content cannot be decoded, the page's image
// resources of at least 300 × 300 pixels.
std::vector<ObjectId> figure_candidates(QPDF& doc, ObjectId page, FormCache& forms);

// |(x1 − x0) × (y1 − y0)| of the page's MediaBox, inherited through up to 32 dictionaries.
std::optional<double> page_area(QPDF& doc, ObjectId page);

// The page's own Resources dictionary, else the inherited one; a null handle when neither.
QPDFObjectHandle page_resources(QPDFObjectHandle page);

// (name, object) of the resources' XObject entries that are references, in dictionary order.
std::vector<std::pair<std::string, ObjectId>> xobject_names(QPDFObjectHandle resources);

// The XObjects of the resources whose Subtype is Image.
std::vector<ObjectId> resource_images(QPDF& doc, QPDFObjectHandle resources);
// The same, but empty for shared resources already listed through this cache.
std::vector<ObjectId> unlisted_resource_images(QPDF& doc, QPDFObjectHandle resources, FormCache& forms);

// A stream's direct Subtype name (with its slash), else nothing.
std::optional<std::string> xobject_subtype(QPDF& doc, ObjectId id);

// The direct integer Width and Height of an XObject with a Subtype, else nothing.
std::optional<std::pair<std::int64_t, std::int64_t>> xobject_size(QPDF& doc, ObjectId id);

// What the decoder needs to know of one image object.
struct ImageXObject {
  ObjectId id;
  std::int64_t width = 0;
  std::int64_t height = 0;
  std::optional<std::int64_t> bits_per_component;
  std::optional<std::vector<std::string>> filters;  // names without the slash
};

// The record of a figure's image object; nothing when it is not an XObject stream with direct
// integer Width and Height.
std::optional<ImageXObject> describe_figure_image(QPDF& doc, ObjectId id);

// One image object as an image file: JPEG bytes passed through, else binary PGM or PPM.
// Size and pixel budget are checked before any stream data is read.
[[nodiscard]] std::expected<PageImage, std::string> decode_image_xobject(QPDF& doc, std::uint32_t page,
                                                                         const ImageXObject& image,
                                                                         const ImageLimits& limits);

}  // namespace velmorrith::pdf_images
