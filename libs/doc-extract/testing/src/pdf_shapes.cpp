/*
 * Builds PDFs that are small or regular in themselves but make a reader repeat work: nested
 * look-alike trailers, one object shared by many users, very many links, or text that resembles
 * object headers. Most shapes start from the one-page hello document or from an empty builder,
 * reserve numbers where objects refer to each other, and finish with the catalog as object 1.
 * Sizes come from the caller, so a test can scale a shape and compare the cost.
 */
#include "velmorrith/doc_extract_testing/pdf_shapes.hpp"

#include <qpdf/Buffer.hh>
#include <qpdf/QPDF.hh>
#include <qpdf/QPDFWriter.hh>

#include <memory>
#include <vector>

#include "velmorrith/doc_extract_testing/pdf_fixture.hpp"

namespace pdf_shapes {

using pdf_fixture::PdfBuilder;
using pdf_fixture::hello_page;
using pdf_fixture::stream;

namespace {

std::string times(const std::string& s, int n) {
  std::string out;
  out.reserve(s.size() * static_cast<std::size_t>(n));
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

std::string with_object(const std::string& body) {
  // The body becomes object 6. Nothing refers to it, so a reader that follows references from the
  // catalog does not reach it, while one that scans the bytes does.
  PdfBuilder b = hello_page();
  b.add(body);
  return b.build(1);
}

const char* kFont = "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica /Encoding /WinAnsiEncoding >>";
const char* kText = "BT /F1 12 Tf 72 720 Td (hello world) Tj ET";

std::string link(int k, int page) {
  // The left edge wraps at 500 to keep the box on a page 612 wide: link 1234 spans 234 to 239. The
  // number in the URI stays unique.
  return "<< /Type /Annot /Subtype /Link /Rect [" + std::to_string(k % 500) + " 10 " + std::to_string(k % 500 + 5) +
         " 20] /Border [0 0 0] /A << /S /URI /URI (http://example.com/" + std::to_string(k) + ") >> /P " +
         std::to_string(page) + " 0 R >>";
}

// `pdf` as qpdf writes it with object streams.
std::string with_object_streams(const std::string& pdf) {
  QPDF q;
  q.processMemoryFile("shape", pdf.data(), pdf.size());
  QPDFWriter w(q);
  w.setOutputMemory();
  // Lets qpdf gather the objects that may be packed into object streams, with a cross-reference
  // stream to match.
  w.setObjectStreamMode(qpdf_o_generate);
  w.write();
  // getBuffer hands over ownership, so the pointer has to be held and freed here.
  const std::unique_ptr<Buffer> out(w.getBuffer());
  return std::string(reinterpret_cast<const char*>(out->getBuffer()), out->getSize());
}

}  // namespace

std::string nested_trailers(int n, bool closed) {
  // With n = 2 and closed the body is (trailer<</S(trailer<</S()>>)>>), a single balanced string.
  // Unclosed, only one of the n + 1 parentheses is matched, so the string runs on past the end of
  // the object.
  return with_object("(" + times("trailer<</S(", n) + (closed ? times(")>>", n) : "") + ")");
}

// Everything from the first % to the newline is one comment, so the object is just << /A 1 >>.
// Read from any inner keyword, the rest of the line is again a comment.
std::string commented_trailers(int n) { return with_object("<< /A 1 %" + times("trailer<</S 1 %", n) + "\n>>"); }

// There is a single ">" at the very end, so a hex string begun at any level runs through all the
// levels after it.
std::string hex_trailers(int n) { return with_object("[<" + times("trailer<</S<", n) + ">]"); }

std::string shared_filter_reference(int streams, int string_bytes) {
  PdfBuilder b = hello_page();
  const int big = b.add("(" + std::string(static_cast<std::size_t>(string_bytes), 'a') + ")");
  // Each stream costs a few bytes but points its filter at the same long string, so resolving the
  // filter anew for each stream reads that string again.
  for (int i = 0; i < streams; ++i) b.add(stream("/Filter " + std::to_string(big) + " 0 R", "x"));
  return b.build(1);
}

std::string nested_definitions(int n) {
  PdfBuilder b = hello_page();
  std::string nested = "(";
  // For n = 2 this gives (3000000 0 obj (3000001 0 obj ())). The headers exist only as text within
  // one string, and the cross-reference table lists none of these numbers.
  for (int k = 0; k < n; ++k) nested += std::to_string(3'000'000 + k) + " 0 obj (";
  nested += times(")", n + 1);
  b.add(nested);
  // Each stream asks for one of those numbers as its filter, so a reader has a reason to look for
  // all of them.
  for (int k = 0; k < n; ++k) b.add(stream("/Filter " + std::to_string(3'000'000 + k) + " 0 R", "x"));
  return b.build(1);
}

std::string link_pages(int pages, int per_page) {
  PdfBuilder b;
  b.add("<< /Type /Catalog /Pages 2 0 R >>");
  const int tree = b.reserve();
  const int content = b.add(stream("", kText));
  const int font = b.add(kFont);
  std::string kids;
  for (int p = 0; p < pages; ++p) {
    // The page is reserved before its links because each link names its page and the page lists
    // its links.
    const int page = b.reserve();
    std::string annots;
    for (int a = 0; a < per_page; ++a) annots += std::to_string(b.add(link(p * per_page + a, page))) + " 0 R ";
    b.set(page, "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Contents " + std::to_string(content) +
                    " 0 R /Resources << /Font << /F1 " + std::to_string(font) + " 0 R >> >> /Annots [" + annots + "] >>");
    kids += std::to_string(page) + " 0 R ";
  }
  b.set(tree, "<< /Type /Pages /Kids [" + kids + "] /Count " + std::to_string(pages) + " >>");
  return with_object_streams(b.build(1));
}

std::string links_in_one_object_stream(int pages, int annotations) {
  PdfBuilder b;
  b.add("<< /Type /Catalog /Pages 2 0 R >>");
  const int tree = b.reserve();
  const int content = b.add(stream("", kText));
  const int font = b.add(kFont);
  std::vector<int> page_numbers, packed;
  // All page numbers are taken before the first link, so the links can be dealt out across pages
  // in any order.
  for (int p = 0; p < pages; ++p) page_numbers.push_back(b.reserve());
  std::vector<std::string> annots(static_cast<std::size_t>(pages));
  for (int a = 0; a < annotations; ++a) {
    // Links go round the pages in turn: with 2 pages, links 0, 2 and 4 land on the first and 1 and
    // 3 on the second. `pages` must be above 0 for the remainder.
    const int page = page_numbers[static_cast<std::size_t>(a % pages)];
    const int n = b.add(link(a, page));
    packed.push_back(n);
    annots[static_cast<std::size_t>(a % pages)] += std::to_string(n) + " 0 R ";
  }
  std::string kids;
  for (int p = 0; p < pages; ++p) {
    b.set(page_numbers[static_cast<std::size_t>(p)],
          "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Contents " + std::to_string(content) +
              " 0 R /Resources << /Font << /F1 " + std::to_string(font) + " 0 R >> >> /Annots [" +
              annots[static_cast<std::size_t>(p)] + "] >>");
    kids += std::to_string(page_numbers[static_cast<std::size_t>(p)]) + " 0 R ";
  }
  b.set(tree, "<< /Type /Pages /Kids [" + kids + "] /Count " + std::to_string(pages) + " >>");
  // Only the links are packed, all in one object stream, so every page with links depends on that
  // same stream.
  return b.build_packed(1, packed);
}

std::string index_pairs(int pairs) {
  std::string pdf = hello_page().build_packed(1, {1, 2, 3});
  // The stream's rows cover objects 0 to 7.
  pdf.insert(pdf.find("/W [1 4 2]"), "/Index [0 8 " + times("8 0 ", pairs) + "] ");
  return pdf;
}

std::string shared_fonts(int pages, int entries) {
  PdfBuilder b;
  b.add("<< /Type /Catalog /Pages 2 0 R >>");
  const int tree = b.reserve();
  const int content = b.add(stream("", kText));
  const int font = b.add(kFont);
  std::string fonts = "<< /F1 " + std::to_string(font) + " 0 R ";
  // Every name leads to the same font object, and all pages share the dictionary. `entries`
  // includes F1, so 3 gives F1, G1 and G2.
  for (int e = 1; e < entries; ++e) fonts += "/G" + std::to_string(e) + " " + std::to_string(font) + " 0 R ";
  const int dict = b.add(fonts + ">>");
  std::string kids;
  for (int p = 0; p < pages; ++p) {
    kids += std::to_string(b.add("<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Contents " +
                                 std::to_string(content) + " 0 R /Resources << /Font " + std::to_string(dict) +
                                 " 0 R >> >>")) +
            " 0 R ";
  }
  b.set(tree, "<< /Type /Pages /Kids [" + kids + "] /Count " + std::to_string(pages) + " >>");
  return b.build(1);
}

std::string shared_xobjects(int pages, int entries, int drawn) {
  PdfBuilder b;
  b.add("<< /Type /Catalog /Pages 2 0 R >>");
  const int tree = b.reserve();
  const int font = b.add(kFont);
  const int form = b.add(stream("/Type /XObject /Subtype /Form /BBox [0 0 1 1]", "0 0 1 1 re f"));
  std::string forms = "<< ";
  for (int e = 0; e < entries; ++e) forms += "/X" + std::to_string(e) + " " + std::to_string(form) + " 0 R ";
  const int dict = b.add(forms + ">>");
  std::string kids;
  for (int p = 0; p < pages; ++p) {
    std::string draws = std::string(kText) + "\n";
    // Each page continues where the one before stopped: with 5 entries and 3 drawn, the first page
    // uses X0 to X2 and the second X3, X4 and X0. `entries` must be above 0 when anything is
    // drawn.
    for (int d = 0; d < drawn; ++d) draws += "/X" + std::to_string((p * drawn + d) % entries) + " Do\n";
    const int content = b.add(stream("", draws));
    kids += std::to_string(b.add("<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Contents " +
                                 std::to_string(content) + " 0 R /Resources << /Font << /F1 " + std::to_string(font) +
                                 " 0 R >> /XObject " + std::to_string(dict) + " 0 R >> >>")) +
            " 0 R ";
  }
  b.set(tree, "<< /Type /Pages /Kids [" + kids + "] /Count " + std::to_string(pages) + " >>");
  return b.build(1);
}

std::string page_showing_header(std::uint64_t number) {
  PdfBuilder b;
  b.add("<< /Type /Catalog /Pages 2 0 R >>");
  b.add("<< /Type /Pages /Kids [3 0 R] /Count 1 >>");
  b.add("<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Contents 4 0 R /Resources << /Font << /F1 5 0 R >> >> >>");
  // The content is stored uncompressed, so the words that look like an object header appear
  // literally in the file's bytes though they are only text on the page.
  b.add(stream("", "BT /F1 12 Tf 72 720 Td (see " + std::to_string(number) + " 0 obj here) Tj ET"));
  b.add(kFont);
  return b.build(1);
}

std::string attached_pdf_numbered(std::uint64_t number) {
  // The inner file has its own object header and trailer but no cross-reference table. Stored
  // without a filter, both are visible to a scan of the outer file, where they must not count.
  const std::string attached = "%PDF-1.4\n" + std::to_string(number) + " 0 obj\n<< /Type /Catalog >>\nendobj\ntrailer\n<< /Size " +
                               std::to_string(number + 1) + " /Root " + std::to_string(number) + " 0 R >>\n%%EOF\n";
  PdfBuilder b = hello_page();
  const int file = b.add(stream("/Type /EmbeddedFile", attached));
  b.add("<< /Type /Filespec /F (attached.pdf) /EF << /F " + std::to_string(file) + " 0 R >> >>");
  return b.build(1);
}

}  // namespace pdf_shapes
