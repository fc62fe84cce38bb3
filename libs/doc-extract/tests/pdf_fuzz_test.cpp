// Mutation fuzzing of the PDF guard and text reader: damaged documents must end in a value
// (a document or an ExtractError), never a crash, a hang or invalid UTF-8.
#include <gtest/gtest.h>

#include <random>

#include "pdf_fixture.hpp"
#include "text_util.hpp"
#include "velmorrith/doc-extract/pdf_guard.hpp"
#include "velmorrith/doc-extract/pdf_text.hpp"

namespace {

std::vector<std::string> seeds() {
  using pdf_fixture::Page;
  return {
      pdf_fixture::text_pdf(pdf_fixture::pages_of({"first page", "second (page)", ""})),
      pdf_fixture::text_pdf({{"", std::string(256, '\x40'), "", ""}, {"words", "", "", ""}}),
      pdf_fixture::text_pdf(pdf_fixture::pages_of({"x"}), nullptr,
                            {pdf_fixture::stream("/Filter /FlateDecode", pdf_fixture::zlib_compress("BT ET")),
                             pdf_fixture::stream("/Filter [/ASCII85Decode /FlateDecode]", "z~>"),
                             pdf_fixture::stream("/Filter /LZWDecode /DecodeParms << /EarlyChange 0 >>",
                                                 std::string("\x80\x0B\x60\x50\x22\x0C\x0C\x85\x01", 9))}),
      pdf_fixture::encrypt(pdf_fixture::text_pdf(pdf_fixture::pages_of({"locked away"})), "", "owner"),
  };
}

}  // namespace

TEST(PdfFuzz, MutatedDocumentsEndInAValue) {
  std::mt19937 rng(20240611);
  std::size_t documents = 0, errors = 0;
  for (const std::string& seed : seeds()) {
    for (int round = 0; round < 150; ++round) {
      std::string bytes = seed;
      const int edits = 1 + static_cast<int>(rng() % 8);
      for (int e = 0; e < edits; ++e) {
        const std::size_t at = rng() % bytes.size();
        switch (rng() % 4) {
          case 0: bytes[at] = static_cast<char>(rng()); break;                    // flip a byte
          case 1: bytes.resize(std::max<std::size_t>(at, 1)); break;              // truncate
          case 2: bytes.insert(at, std::string(1 + rng() % 16, static_cast<char>(rng()))); break;
          default: bytes.erase(at, std::min<std::size_t>(1 + rng() % 32, bytes.size() - at)); break;
        }
        if (bytes.empty()) bytes = "%";
      }
      (void)velmorrith::pdf_guard::load_guarded(bytes);
      auto r = velmorrith::pdf::read_pdf_text(bytes);
      if (r) {
        ++documents;
        EXPECT_FALSE(velmorrith::doc_extract::find_utf8_fault(r->document.text));
        EXPECT_EQ(r->document.section_blocks().size(), r->document.sections.size());
      } else {
        ++errors;
        EXPECT_FALSE(velmorrith::doc_extract::find_utf8_fault(r.error().text()));
      }
    }
  }
  // Both outcomes must have been exercised, or the mutations are not reaching the readers.
  EXPECT_GT(documents, 0u);
  EXPECT_GT(errors, 0u);
}
