// Mutation fuzzing of the PDF guard and text reader: damaged documents must end in a value
// (a document or an ExtractError), never a crash, a hang or invalid UTF-8.
#include <gtest/gtest.h>
#include <qpdf/QPDF.hh>
#include <qpdf/QPDFObjectHandle.hh>

#include <random>

#include "text_util.hpp"
#include "velmorrith/doc-extract/pdf_guard.hpp"
#include "velmorrith/doc-extract/pdf_text.hpp"
#include "velmorrith/doc_extract_testing/pdf_fixture.hpp"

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

namespace {

// RunLength: repeats of three or more as one pair, everything else as literal runs.
std::string run_length_encode(const std::string& data) {
  std::string out;
  std::size_t i = 0;
  while (i < data.size()) {
    std::size_t run = 1;
    while (i + run < data.size() && run < 128 && data[i + run] == data[i]) ++run;
    if (run >= 3) {
      out += static_cast<char>(257 - run);
      out += data[i];
      i += run;
      continue;
    }
    const std::size_t n = std::min<std::size_t>(128, data.size() - i);
    out += static_cast<char>(n - 1);
    out.append(data, i, n);
    i += n;
  }
  return out + '\x80';
}

// White space both libraries skip inside the text filters, sprinkled in.
std::string with_spaces(std::string text, std::mt19937& rng) {
  static const char spaces[] = {' ', '\t', '\n', '\r', '\f'};
  for (int k = static_cast<int>(rng() % 6); k > 0 && !text.empty(); --k) {
    text.insert(rng() % text.size(), 1, spaces[rng() % 5]);
  }
  return text;
}

}  // namespace

// Random chains of every filter the guard decodes, under either spelling, measured by the
// guard and decoded by qpdf: equal on well-formed data, and never shorter on damaged data
// that qpdf still decodes.
TEST(PdfFuzz, GuardMeasuresFilterChainsAsQpdfDecodesThem) {
  std::mt19937 rng(20261217);
  QPDF q;
  q.emptyPDF();
  struct Kind {
    const char* full;
    const char* abbreviated;
  };
  const Kind kinds[] = {{"/FlateDecode", "/Fl"}, {"/LZWDecode", "/LZW"}, {"/ASCII85Decode", "/A85"},
                        {"/ASCIIHexDecode", "/AHx"}, {"/RunLengthDecode", "/RL"}};
  std::size_t compared = 0;
  for (int round = 0; round < 600; ++round) {
    // Compressible text: runs of a few letters.
    std::string plain;
    const std::size_t size = rng() % 3000;
    while (plain.size() < size) plain.append(1 + rng() % 9, static_cast<char>("abc\0\xFF"[rng() % 5]));
    const std::size_t length = 1 + rng() % 3;
    std::vector<std::size_t> chain;
    for (std::size_t i = 0; i < length; ++i) chain.push_back(rng() % 5);
    std::string data = plain;
    for (std::size_t i = chain.size(); i-- > 0;) {
      switch (chain[i]) {
        case 0: data = pdf_fixture::zlib_compress(data); break;
        case 1: data = pdf_fixture::lzw_literals(data, true); break;
        case 2: data = with_spaces(pdf_fixture::ascii85_encode(data), rng); break;
        case 3: data = with_spaces(pdf_fixture::hex_encode(data), rng); break;
        default: data = run_length_encode(data); break;
      }
    }
    const bool damaged = round % 3 == 2 && !data.empty();
    if (damaged) data[rng() % data.size()] = static_cast<char>(rng());

    velmorrith::pdf_guard::StreamFilters filters;
    QPDFObjectHandle names = QPDFObjectHandle::newArray();
    for (std::size_t k : chain) {
      const char* name = rng() % 2 ? kinds[k].full : kinds[k].abbreviated;
      names.appendItem(QPDFObjectHandle::newName(name));
      filters.names.emplace_back(name + 1);
    }
    QPDFObjectHandle stream = QPDFObjectHandle::newStream(&q, data);
    stream.getDict().replaceKey("/Filter", names);
    std::size_t decoded = 0;
    try {
      decoded = stream.getStreamData(qpdf_dl_specialized)->getSize();
    } catch (const std::exception&) {
      continue;  // qpdf refuses the damaged data
    }
    const std::uint64_t measured = velmorrith::pdf_guard::decoded_length(data, filters, std::uint64_t{1} << 30);
    if (damaged) {
      EXPECT_GE(measured, decoded) << "round " << round;
    } else {
      EXPECT_EQ(measured, decoded) << "round " << round;
      EXPECT_EQ(decoded, plain.size()) << "round " << round;
    }
    ++compared;
  }
  EXPECT_GT(compared, 400u);
}
