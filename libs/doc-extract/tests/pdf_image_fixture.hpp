#pragma once
// Hand-written PDFs for the page-image tests: pages with chosen content streams, XObject
// resources and media boxes, and image objects with chosen dictionaries and samples. Whether a
// page "has text" is the caller's flag, so pages need no real text.
#include <optional>
#include <string>
#include <vector>

#include "velmorrith/doc_extract_testing/pdf_fixture.hpp"

namespace pdf_image_fixture {

inline std::string ref(int n) { return std::to_string(n) + " 0 R"; }

class DocBuilder {
 public:
  DocBuilder() {
    catalog_ = b_.reserve();
    tree_ = b_.reserve();
    parent_ = tree_;
  }

  int add(std::string body) { return b_.add(std::move(body)); }
  int reserve() { return b_.reserve(); }
  void set(int n, std::string body) { b_.set(n, std::move(body)); }

  // An image stream; `dict` holds everything but Length (Subtype Image is added).
  int image(const std::string& dict, const std::string& data) {
    return add(pdf_fixture::stream("/Type /XObject /Subtype /Image " + dict, data));
  }
  // An 8-bit grey image whose samples are all `value`.
  int grey_image(int w, int h, unsigned char value = 0x80) {
    return image("/Width " + std::to_string(w) + " /Height " + std::to_string(h) +
                     " /ColorSpace /DeviceGray /BitsPerComponent 8",
                 std::string(static_cast<std::size_t>(w) * h, static_cast<char>(value)));
  }
  // A Form XObject with the given content; `dict` may add /Matrix or /Resources.
  int form(const std::string& content, const std::string& dict = "") {
    return add(pdf_fixture::stream("/Type /XObject /Subtype /Form /BBox [0 0 1 1] " + dict, content));
  }

  // A page; `xobjects` is the body of its XObject dictionary ("/Im1 5 0 R ..."), `extra` more
  // page entries. Without a media box the page inherits the tree's (none unless set).
  int page(const std::string& content, const std::string& xobjects = "",
           const std::string& media_box = "/MediaBox [0 0 612 792]", const std::string& extra = "") {
    const int contents = add(pdf_fixture::stream("", content));
    return page_with_contents(ref(contents), xobjects, media_box, extra);
  }
  int page_with_contents(const std::string& contents, const std::string& xobjects,
                         const std::string& media_box = "/MediaBox [0 0 612 792]", const std::string& extra = "") {
    const int p = add("<< /Type /Page /Parent " + ref(parent_) + " " + media_box + " /Contents " + contents +
                      " /Resources << /XObject << " + xobjects + " >> >> " + extra + " >>");
    kids_.push_back(p);
    return p;
  }

  // Pages added after this call hang below an intermediate node (for inheritance tests).
  void use_parent(int node) { parent_ = node; }
  int tree() const { return tree_; }

  // tree_entries: more entries of the root page-tree node (for example a MediaBox); `count`:
  // the root's Count when it is to differ from the pages added.
  std::string build(const std::string& tree_entries = "", const std::vector<int>& top_kids = {},
                    std::optional<std::size_t> count = std::nullopt) {
    std::string kids;
    for (int k : top_kids.empty() ? kids_ : top_kids) kids += ref(k) + " ";
    b_.set(catalog_, "<< /Type /Catalog /Pages " + ref(tree_) + " >>");
    b_.set(tree_, "<< /Type /Pages /Kids [" + kids + "] /Count " + std::to_string(count.value_or(kids_.size())) +
                      " " + tree_entries + " >>");
    return b_.build(catalog_);
  }

 private:
  pdf_fixture::PdfBuilder b_;
  int catalog_ = 0;
  int tree_ = 0;
  int parent_ = 0;
  std::vector<int> kids_;
};

// Content drawing one image over the whole 612 × 792 page.
inline std::string draw_full(const std::string& name = "/Im1") { return "q 612 0 0 792 0 0 cm " + name + " Do Q\n"; }

}  // namespace pdf_image_fixture
