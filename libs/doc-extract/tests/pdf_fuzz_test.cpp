// Mutation fuzzing of the PDF guard and text reader: damaged documents must end in a value
// (a document or an ExtractError), never a crash, a hang or invalid UTF-8.
#include <gtest/gtest.h>
#include <qpdf/QPDF.hh>
#include <qpdf/QPDFObjectHandle.hh>

#include <turbojpeg.h>

#include <algorithm>
#include <random>

#include "pdf_guard_testing.hpp"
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
      // References, parameter arrays, the short keys, a predictor and inline images.
      pdf_fixture::text_pdf({{"inline", "", "", "q BI /W 4 /H 2 /CS /G /BPC 8 /F /AHx ID 0102030405060708> EI Q\n", ""}},
                            nullptr,
                            {"/FlateDecode",
                             pdf_fixture::stream("/Filter [4 0 R] /DecodeParms [<< /Predictor 12 /Columns 4 >>]",
                                                 pdf_fixture::zlib_compress(std::string(10, '\0'))),
                             pdf_fixture::stream("/F /LZW /DP << /EarlyChange 0 >>", pdf_fixture::lzw_literals("BT ET", false))}),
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

// A baseline JPEG of random pixels, grey or colour.
std::string jpeg_of(int width, int height, bool grey) {
  std::mt19937 rng(static_cast<unsigned>(width * 131 + height));
  std::vector<unsigned char> pixels(static_cast<std::size_t>(width * height * 3));
  for (auto& p : pixels) p = static_cast<unsigned char>(rng());
  tjhandle t = tjInitCompress();
  unsigned char* out = nullptr;
  unsigned long size = 0;
  tjCompress2(t, pixels.data(), width, 0, height, TJPF_RGB, &out, &size, grey ? TJSAMP_GRAY : TJSAMP_420, 75, 0);
  std::string jpeg(reinterpret_cast<const char*>(out), size);
  tjFree(out);
  tjDestroy(t);
  return jpeg;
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

// Random chains of every filter, under either spelling, with their parameters in every form a
// dictionary can give them (a dictionary or an array, direct or by reference, entries by
// reference too): the guard's two readings of the stream (from qpdf's loaded document and from
// the file's bytes) measure at least what qpdf decodes, the same on well-formed data that no
// parameter makes ambiguous. The image codecs come last; the ones qpdf cannot decode must
// count as over the cap outside an image stream.
TEST(PdfFuzz, GuardMeasuresEveryFilterAndParameterFormAsQpdfDecodes) {
  std::mt19937 rng(20261219);
  struct Kind {
    const char* full;
    const char* abbreviated;
  };
  enum { kFlate, kLzw, kA85, kAHx, kRL, kDct, kCcitt, kJbig2, kJpx };
  const Kind kinds[] = {{"FlateDecode", "Fl"},   {"LZWDecode", "LZW"},        {"ASCII85Decode", "A85"},
                        {"ASCIIHexDecode", "AHx"}, {"RunLengthDecode", "RL"}, {"DCTDecode", "DCT"},
                        {"CCITTFaxDecode", "CCF"}, {"JBIG2Decode", "JBIG2Decode"}, {"JPXDecode", "JPXDecode"}};
  constexpr std::uint64_t kCap = std::uint64_t{1} << 30;
  std::size_t compared = 0, exact = 0, codecs = 0;
  for (int round = 0; round < 600; ++round) {
    pdf_fixture::PdfBuilder b;
    b.add("<< /Type /Catalog /Pages 2 0 R >>");
    b.add("<< /Type /Pages /Kids [3 0 R] /Count 1 >>");
    b.add("<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Contents 4 0 R /Resources << >> >>");
    const int content = b.reserve();
    // Another object holding `text`, referred to by the returned reference.
    auto indirect = [&](const std::string& text) { return std::to_string(b.add(text)) + " 0 R"; };
    auto maybe_indirect = [&](const std::string& text) { return rng() % 3 == 0 ? indirect(text) : text; };

    std::vector<int> chain;
    for (std::size_t i = 0, n = 1 + rng() % 3; i < n; ++i) chain.push_back(static_cast<int>(rng() % 5));
    const int codec = rng() % 5 == 0 ? kDct + static_cast<int>(rng() % 4) : -1;
    if (codec >= 0) chain.push_back(codec);
    // Parameters: a predictor on the last stage when it is Flate or LZW, EarlyChange on LZW.
    std::vector<std::string> parms(chain.size());
    bool ambiguous = false, predicted = false;
    std::size_t columns = 0;
    std::vector<bool> late(chain.size(), false);
    for (std::size_t i = 0; i < chain.size(); ++i) {
      std::string entries;
      if (chain[i] == kLzw && rng() % 2) {
        late[i] = rng() % 2;
        ambiguous = ambiguous || late[i];
        entries += "/EarlyChange " + maybe_indirect(late[i] ? "0" : "1") + " ";
      }
      if (i + 1 == chain.size() && (chain[i] == kFlate || chain[i] == kLzw) && rng() % 3 == 0) {
        predicted = true;
        columns = 1 + rng() % 20;
        entries += "/Predictor " + maybe_indirect(rng() % 2 ? "12" : "15") + " /Columns " + std::to_string(columns) + " ";
      }
      if (chain[i] == kCcitt) entries += "/K -1 /Columns " + std::to_string(8 + rng() % 100) + " ";
      if (!entries.empty()) parms[i] = "<< " + entries + ">>";
    }

    // Compressible text, PNG-predicted rows when a predictor decodes it, or a JPEG.
    std::string plain;
    const std::size_t size = rng() % 3000;
    while (plain.size() < size) plain.append(1 + rng() % 9, static_cast<char>("abc\0\xFF"[rng() % 5]));
    std::string data = plain;
    if (predicted) {
      data.clear();
      plain.resize(plain.size() / columns * columns);
      for (std::size_t at = 0; at < plain.size(); at += columns) data += '\0' + plain.substr(at, columns);
    }
    if (codec == kDct) data = jpeg_of(1 + rng() % 40, 1 + rng() % 40, rng() % 2 == 0);
    if (codec > kDct) data = std::string(1 + rng() % 50, static_cast<char>(rng()));
    for (std::size_t i = chain.size(); i-- > 0;) {
      switch (chain[i]) {
        case kFlate: data = pdf_fixture::zlib_compress(data); break;
        case kLzw: data = pdf_fixture::lzw_literals(data, !late[i]); break;
        case kA85: data = with_spaces(pdf_fixture::ascii85_encode(data), rng); break;
        case kAHx: data = with_spaces(pdf_fixture::hex_encode(data), rng); break;
        case kRL: data = run_length_encode(data); break;
        default: break;
      }
    }
    const bool damaged = round % 3 == 2 && !data.empty();
    if (damaged) data[rng() % data.size()] = static_cast<char>(rng());

    // The dictionary: names and parameters, each form picked at random.
    std::vector<std::string> names;
    for (int k : chain) names.push_back(std::string("/") + (rng() % 2 ? kinds[k].full : kinds[k].abbreviated));
    std::string filter;
    if (names.size() == 1 && rng() % 2) {
      filter = names[0];
    } else {
      filter = "[";
      for (const auto& n : names) filter += maybe_indirect(n) + " ";
      filter += "]";
    }
    std::string decode_parms;
    const bool any_parms = std::ranges::any_of(parms, [](const std::string& p) { return !p.empty(); });
    if (any_parms) {
      if (parms.size() == 1 && rng() % 2) {
        decode_parms = parms[0];
      } else {
        decode_parms = "[";
        for (const auto& p : parms) decode_parms += (p.empty() ? std::string("null") : maybe_indirect(p)) + " ";
        decode_parms += "]";
      }
      decode_parms = "/DecodeParms " + maybe_indirect(decode_parms);
    }
    b.set(content, pdf_fixture::stream("/Filter " + maybe_indirect(filter) + " " + decode_parms, data));
    const std::string pdf = b.build(1);

    // The guard's two readings.
    const auto raw = velmorrith::pdf_guard::testing::raw_streams(pdf);
    ASSERT_EQ(raw.size(), 1u) << pdf;
    ASSERT_EQ(raw[0].first, data);
    QPDF q;
    q.setSuppressWarnings(true);
    q.processMemoryFile("fuzz", pdf.data(), pdf.size());
    QPDFObjectHandle stream = q.getObjectByID(content, 0);
    const auto loaded_filters = velmorrith::pdf_guard::testing::filters_of_dictionary(stream.getDict());
    const std::uint64_t by_bytes = velmorrith::pdf_guard::decoded_length(data, raw[0].second, kCap);
    const std::uint64_t by_document = velmorrith::pdf_guard::decoded_length(data, loaded_filters, kCap);
    if (codec > kDct) {
      EXPECT_GT(by_bytes, kCap) << "round " << round;
      EXPECT_GT(by_document, kCap) << "round " << round;
      ++codecs;
      continue;
    }
    std::size_t decoded = 0;
    try {
      decoded = stream.getStreamData(qpdf_dl_all)->getSize();
    } catch (const std::exception&) {
      continue;  // qpdf refuses the damaged data
    }
    EXPECT_GE(by_bytes, decoded) << "round " << round << "\n" << pdf.substr(0, 600);
    EXPECT_GE(by_document, decoded) << "round " << round;
    if (!damaged && !ambiguous && !predicted) {
      EXPECT_EQ(by_bytes, decoded) << "round " << round;
      EXPECT_EQ(by_document, decoded) << "round " << round;
      if (codec < 0) {
        EXPECT_EQ(decoded, plain.size()) << "round " << round;
      }
      ++exact;
    }
    if (codec == kDct) ++codecs;
    ++compared;
  }
  EXPECT_GT(compared, 400u);
  EXPECT_GT(exact, 150u);
  EXPECT_GT(codecs, 50u);
}
