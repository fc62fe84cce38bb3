#pragma once
// Hand-written PDF fixtures for the PDF tests: objects and a cross-reference table written
// out byte by byte, plus encryption through qpdf's writer. The bodies are in
// testing/src/pdf_fixture.cpp, compiled once into doc_extract_testing.
#include <algorithm>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace pdf_fixture {

// Objects are numbered from 1 in the order they are added; object 1 is added first.
class PdfBuilder {
 public:
  int add(std::string body) {
    objects_.push_back(std::move(body));
    return static_cast<int>(objects_.size());
  }
  // Reserves a number to be filled later (for objects that refer to each other).
  int reserve() { return add(""); }
  void set(int number, std::string body) { objects_[number - 1] = std::move(body); }

  std::string build(int root, std::string extra_trailer = "") const;
  // The same objects, those numbered in `packed` inside one compressed object stream, through a
  // cross-reference stream (as PDF 1.5 writers make them). Streams cannot be packed.
  std::string build_packed(int root, const std::vector<int>& packed) const;

 private:
  std::vector<std::string> objects_;
};

std::string stream(const std::string& dict_entries, const std::string& data);

std::string zlib_compress(const std::string& data, int level = 1);

// zlib data that inflates to n zero bytes, made without holding the n bytes.
std::string zlib_zeros(std::uint64_t n);

// Two hex digits a byte, with the ">" end marker.
std::string hex_encode(const std::string& data);

// LZW with literal codes only.
std::string lzw_literals(const std::string& data, bool early);

// LZW of n zero bytes, each code one byte longer than the one before, with or without early
// change: about 1,300 to 1 when decoded with the same rule, garbage with the other.
std::string lzw_zeros(std::uint64_t n, bool early);
// The same with any EarlyChange value, as a reader that takes the integer as given reads it.
std::string lzw_zeros_with_early_change(std::uint64_t n, int early_change);

// zlib data that zlib refuses after 47 bytes (a copy reaching back before the data) while a
// lenient inflater goes on to n more zero bytes: a fixed-code block, then raw DEFLATE of zeros.
std::string flate_refused_part_way(std::uint64_t n);

// ASCII85 with "z" for zero groups and the "~>" end marker.
std::string ascii85_encode(const std::string& data);

// A one-page document whose catalog lives in an object stream reached through a
// cross-reference stream, as PDF 1.5 writers make them. The object stream holds the catalog
// followed by `padding` zero bytes, compressed; with a large padding it is a decompression
// bomb that a reader inflates as soon as it needs the catalog. `filter` is the stream's
// Filter value and `encode`, when given, is applied to the compressed bytes.
// `extra`, when given, becomes object 6 (for a Filter that refers to it).
std::string object_stream_pdf(std::uint64_t padding, const std::string& filter = "/FlateDecode",
                              std::string (*encode)(const std::string&) = nullptr,
                              const std::string& extra = "");

// A one-page document whose content stream (`compressed_content`, zlib data) gives its Filter as
// a reference to the name FlateDecode, which lives in an object stream beside the catalog, the
// page tree, the page and its font (Helvetica as F1).
std::string packed_filter_pdf(const std::string& compressed_content);

// A document whose page tree lists its one page `times` times.
std::string repeated_page_pdf(std::uint64_t times);

// Escapes a text for a PDF literal string.
std::string literal(const std::string& s);

struct Page {
  std::string text;                 // drawn with Helvetica; lines split at '\n'
  std::string image = {};           // when set: an 8-bit grey image of 16 x 16 drawn over the page
  std::string extra_resources = {};  // more entries for the page's /Resources
  std::string extra_content = {};   // appended to the content stream
  std::string mono_text = {};       // drawn with Courier below the text; lines split at '\n'
};

// A one-page document drawing "hello world" in Helvetica (objects 1 to 5: catalog, page tree,
// page, content, font), `page_extra` among the page's entries and `kids` as the tree's Kids; the
// caller's objects follow from 6, then `build(1)`.
PdfBuilder hello_page(const std::string& page_extra = "", const std::string& kids = "[3 0 R]");

// A document with one page per entry, 612 x 792 points.
std::string text_pdf(const std::vector<Page>& pages, PdfBuilder* out_builder = nullptr,
                     const std::vector<std::string>& extra_objects = {});

std::vector<Page> pages_of(const std::vector<std::string>& texts);

// Adds to `b` a page under the page tree `tree` that is only a greyscale JPEG of `width` x
// `height` pixels drawn over the whole page (612 x 792 points), with its image and content
// objects; answers the page's object number.
int add_picture_page(PdfBuilder& b, int tree, const std::string& jpeg, std::uint32_t width, std::uint32_t height);

// Five pages in the count, "one", "two", "four" and "five" readable; the third kid is a
// page-tree node that contains itself. Poppler passes over the broken node and reads the four
// real pages; the fifth page of the count cannot be loaded.
std::string pdf_with_unreadable_last_page();

// Re-writes a document with AES-256 encryption; an empty user password opens it for reading.
std::string encrypt(const std::string& pdf, const char* user, const char* owner);

}  // namespace pdf_fixture
