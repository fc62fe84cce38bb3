// The PDF load guard against decoded sizes, on hand-written documents.
#include "velmorrith/doc-extract/pdf_guard.hpp"

#include <gtest/gtest.h>
#include <turbojpeg.h>
#include <zlib.h>

#include <malloc.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <fstream>
#include <optional>

#include "pdf_guard_testing.hpp"
#include "printers.hpp"
#include "velmorrith/doc_extract_testing/pdf_fixture.hpp"
#include "velmorrith/doc_extract_testing/pdf_shapes.hpp"

namespace pg = velmorrith::pdf_guard;
using velmorrith::doc_extract::ExtractError;
using velmorrith::doc_extract::ExtractErrorKind;
using velmorrith::doc_extract::SizeMeasure;
using pdf_fixture::PdfBuilder;
using pdf_fixture::hello_page;
using pdf_fixture::stream;
using pdf_fixture::zlib_compress;
using pdf_fixture::ascii85_encode;
using pdf_fixture::lzw_literals;

namespace {

// A one-page document with the given extra objects (stream bodies).
std::string doc_with(const std::vector<std::string>& extra) {
  return pdf_fixture::text_pdf(pdf_fixture::pages_of({""}), nullptr, extra);
}

std::string flate_stream_of_zeros(std::uint64_t n, const std::string& dict = "") {
  return stream("/Filter /FlateDecode " + dict, pdf_fixture::zlib_zeros(n));
}


std::string raw_deflate(const std::string& data) {
  z_stream zs{};
  deflateInit2(&zs, 9, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
  std::string out(deflateBound(&zs, data.size()), '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  deflate(&zs, Z_FINISH);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}

// A grey JPEG of 8 x 8 pixels whose frame header declares `width` x `height`, as a decoder
// then pads the missing rows; `progressive` marks the frame as progressive.
std::string jpeg_declaring(unsigned width, unsigned height, bool progressive = false) {
  tjhandle t = tjInitCompress();
  std::vector<unsigned char> pixels(64 * 3, 200);
  unsigned char* data = nullptr;
  unsigned long size = 0;
  tjCompress2(t, pixels.data(), 8, 0, 8, TJPF_RGB, &data, &size, TJSAMP_GRAY, 80, 0);
  std::string jpeg(reinterpret_cast<const char*>(data), size);
  tjFree(data);
  tjDestroy(t);
  const std::size_t sof = jpeg.find("\xFF\xC0");
  jpeg[sof + 1] = progressive ? '\xC2' : '\xC0';
  jpeg[sof + 5] = static_cast<char>(height >> 8);
  jpeg[sof + 6] = static_cast<char>(height);
  jpeg[sof + 7] = static_cast<char>(width >> 8);
  jpeg[sof + 8] = static_cast<char>(width);
  return jpeg;
}

// A one-page document whose page content is the given stream; `extra` become objects 5 on.
std::string page_with_content(const std::string& content, const std::vector<std::string>& extra = {}) {
  PdfBuilder b;
  b.add("<< /Type /Catalog /Pages 2 0 R >>");
  b.add("<< /Type /Pages /Kids [3 0 R] /Count 1 >>");
  b.add("<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Contents 4 0 R /Resources << >> >>");
  b.add(content);
  for (const auto& e : extra) b.add(e);
  return b.build(1);
}

}  // namespace

TEST(PdfGuard, DecodedLengthByFilter) {
  pg::StreamFilters none;
  EXPECT_EQ(pg::decoded_length("abcdef", none, 100), 6u);
  const std::string text(1000, 'x');
  EXPECT_EQ(pg::decoded_length(zlib_compress(text), {{"FlateDecode"}}, 5000), 1000u);
  // Decoding stops one byte past the cap.
  EXPECT_EQ(pg::decoded_length(zlib_compress(text), {{"FlateDecode"}}, 10), 11u);
  // A broken zlib header with valid raw DEFLATE from byte 2 is measured by the second try.
  EXPECT_EQ(pg::decoded_length("XX" + raw_deflate(text), {{"FlateDecode"}}, 5000), 1000u);
  // A zlib stream that breaks after some output counts that output, with no second try.
  std::string broken = zlib_compress(std::string(200000, 'a') + std::string(200000, 'b'), 1);
  broken.resize(broken.size() / 2);
  const auto partial = pg::decoded_length(broken, {{"FlateDecode"}}, 10'000'000);
  EXPECT_GT(partial, 0u);
  EXPECT_LT(partial, 400000u);
  // In an image stream an image codec as the last filter counts with its encoded length; a
  // filter the guard cannot measure counts as just over the cap, wherever it stands.
  EXPECT_EQ(pg::decoded_length(std::string(777, 'j'), {{"DCTDecode"}}, 1000, true), 777u);
  EXPECT_EQ(pg::decoded_length(zlib_compress(text), {{"FlateDecode", "DCT"}}, 5000, true), 1000u);
  EXPECT_EQ(pg::decoded_length("x", {{"DCTDecode", "FlateDecode"}}, 100, true), 101u);
  EXPECT_EQ(pg::decoded_length("x", {{"NoSuchDecode"}}, 100), 101u);
  EXPECT_EQ(pg::decoded_length(zlib_compress(text), {{"FlateDecode", "Flate"}}, 5000), 5001u);
  EXPECT_EQ(pg::decoded_length("x", {{"Crypt"}}, 100), 1u);
}

TEST(PdfGuard, AbbreviatedFiltersDecodeAsTheirFullNames) {
  const std::string text(1000, 'x');
  struct Case {
    const char* full;
    const char* abbreviated;
    std::string data;
    std::uint64_t length;
  };
  const std::string runs("\x81" "a" "\x01" "bc" "\x80" "zz", 7);  // 128 times 'a', "bc", the end
  for (const Case& c : {Case{"FlateDecode", "Fl", zlib_compress(text), 1000},
                        Case{"LZWDecode", "LZW", lzw_literals(text, true), 1000},
                        Case{"ASCII85Decode", "A85", ascii85_encode(text), 1000},
                        Case{"ASCIIHexDecode", "AHx", "41 42\n43>44", 3},
                        Case{"RunLengthDecode", "RL", runs, 130}}) {
    EXPECT_EQ(pg::decoded_length(c.data, {{c.full}}, 5000), c.length) << c.full;
    EXPECT_EQ(pg::decoded_length(c.data, {{c.abbreviated}}, 5000), c.length) << c.abbreviated;
    // Past a cap of 2 decoding stops, at most one ASCII85 group beyond it.
    const std::uint64_t capped = pg::decoded_length(c.data, {{c.abbreviated}}, 2);
    EXPECT_GT(capped, 2u) << c.abbreviated;
    EXPECT_LE(capped, 6u) << c.abbreviated;
  }
}

TEST(PdfGuard, TextFiltersReadWhiteSpaceAsTheLibrariesDo) {
  // poppler skips PDF white space (NUL among it) in ASCII85 and reads every other byte but '~'
  // as a digit; qpdf skips C white space (vertical tab among it) and stops at anything else.
  // The longer of the two readings counts.
  const std::string two = "9jqo^9jqo^";  // two groups, 8 bytes
  struct Case {
    std::string data;
    std::uint64_t length;
  };
  for (const Case& c : {Case{std::string(1, '\0') + two, 8}, Case{"\v" + two, 8}, Case{std::string("9jqo^\0\t\n\f\r 9jqo^", 16), 8},
                        Case{"9jqo^\x80\x80\x80\x80\x80", 8}, Case{"9jzqo^", 4}, Case{"9jqo^~9jqo^", 4}}) {
    EXPECT_EQ(pg::decoded_length(c.data, {{"ASCII85Decode"}}, 100), c.length) << testing::PrintToString(c.data);
  }
  // ASCIIHex: both skip C white space; poppler reads a stray byte (NUL among them) as a 0 digit.
  for (const Case& c : {Case{"\v41>", 1}, Case{"4\f1 4\r2>", 2}, Case{std::string("\0" "41", 3), 2},
                        Case{"41g2>", 2}, Case{"4>", 1}, Case{"414", 2}}) {
    EXPECT_EQ(pg::decoded_length(c.data, {{"ASCIIHexDecode"}}, 100), c.length) << testing::PrintToString(c.data);
  }
  // Each reading feeds the next filter, so data that inflates only under one of them is found.
  const std::string zeros = pdf_fixture::zlib_zeros(10'000);
  for (const std::string& lead : {std::string(1, '\0'), std::string("\v")}) {
    EXPECT_EQ(pg::decoded_length(lead + ascii85_encode(zeros), {{"ASCII85Decode", "FlateDecode"}}, 100'000), 10'000u)
        << testing::PrintToString(lead);
  }
}

TEST(PdfGuard, Ascii85AndLzw) {
  struct Case { std::string data; std::uint64_t length; };
  for (const Case& c : {Case{"z", 4}, Case{"z9", 4}, Case{"9jqo^", 4}, Case{"9jqo^9j", 5}, Case{"9jqo^~>", 4},
                        Case{"~>9jqo^", 0}, Case{"9j qo\n^", 4}}) {
    EXPECT_EQ(pg::decoded_length(c.data, {{"ASCII85Decode"}}, 100), c.length) << c.data;
  }
  // The example of the PDF reference: "-----A---B".
  const std::string lzw_example("\x80\x0B\x60\x50\x22\x0C\x0C\x85\x01", 9);
  EXPECT_EQ(pg::decoded_length(lzw_example, {{"LZWDecode"}}, 100), 10u);
  EXPECT_EQ(pg::decoded_length(lzw_example, {{"LZWDecode"}}, 4), 5u);
  // Past 253 codes the two early-change settings read different code widths.
  std::string data;
  for (int i = 0; i < 600; ++i) data.push_back(static_cast<char>('a' + i % 26));
  pg::DecodeParms late_rule;
  late_rule.early_changes = {0};
  const pg::StreamFilters late{{"LZWDecode"}, {late_rule}};
  EXPECT_EQ(pg::decoded_length(lzw_literals(data, true), {{"LZWDecode"}}, 10000), 600u);
  EXPECT_NE(pg::decoded_length(lzw_literals(data, false), {{"LZWDecode"}}, 10000), 600u);
  // Where a reading asks for the late rule, both rules are measured and the longer counts.
  const std::string late_zeros = pdf_fixture::lzw_zeros(100'000, false);
  EXPECT_LT(pg::decoded_length(late_zeros, {{"LZWDecode"}}, 1'000'000), 100'000u);
  EXPECT_EQ(pg::decoded_length(late_zeros, late, 1'000'000), 100'000u);
  EXPECT_EQ(pg::decoded_length(pdf_fixture::lzw_zeros(100'000, true), late, 1'000'000), 100'000u);
  // ASCII85 over Flate: both stages decoded.
  EXPECT_EQ(pg::decoded_length("z", {{"ASCII85Decode", "FlateDecode"}}, 100), 0u);
}

TEST(PdfGuard, BudgetOfOrdinaryStreams) {
  std::uint64_t total = 0;
  const std::string exact = pdf_fixture::zlib_zeros(pg::DECODED_BUDGET);
  EXPECT_FALSE(pg::check_stream(exact, {{"FlateDecode"}}, false, total));
  EXPECT_EQ(total, pg::DECODED_BUDGET);
  EXPECT_FALSE(pg::check_stream("", {}, false, total)) << "an empty stream still passes";
  std::uint64_t t2 = total;
  auto err = pg::check_stream(zlib_compress("x"), {{"FlateDecode"}}, false, t2);
  ASSERT_TRUE(err);
  EXPECT_EQ(*err, ExtractError::too_large(52'428'801, 52'428'800));
  t2 = total;
  err = pg::check_stream("12345", {}, false, t2);
  EXPECT_EQ(*err, ExtractError::too_large(52'428'805, 52'428'800)) << "unfiltered: raw length";
  // Images have their own limit and leave the total alone.
  std::uint64_t t3 = 7;
  EXPECT_FALSE(pg::check_stream(pdf_fixture::zlib_zeros(pg::IMAGE_DECODED_LIMIT), {{"FlateDecode"}}, true, t3));
  EXPECT_EQ(t3, 7u);
  err = pg::check_stream(pdf_fixture::zlib_zeros(pg::IMAGE_DECODED_LIMIT + 10), {{"FlateDecode"}}, true, t3);
  EXPECT_EQ(*err, ExtractError::too_large(160'000'001, 160'000'000));
}

TEST(PdfGuard, LoadsAndRefusesWholeDocuments) {
  // No streams at all.
  PdfBuilder b;
  b.add("<< /Type /Catalog /Pages 2 0 R >>");
  b.add("<< /Type /Pages /Kids [] /Count 0 >>");
  auto empty = pg::load_guarded(b.build(1));
  ASSERT_TRUE(empty) << empty.error().text();
  EXPECT_FALSE(empty->encrypted);

  // Exactly the budget passes, twice in a row on one thread; one more byte fails.
  const std::string at_budget = doc_with({flate_stream_of_zeros(pg::DECODED_BUDGET)});
  EXPECT_TRUE(pg::load_guarded(at_budget));
  EXPECT_TRUE(pg::load_guarded(at_budget));
  auto over = pg::load_guarded(doc_with({flate_stream_of_zeros(pg::DECODED_BUDGET), stream("/Filter /FlateDecode", zlib_compress("y"))}));
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error(), ExtractError::too_large(52'428'801, 52'428'800));

  // An image stream of 160,000,001 bytes; a Subtype given by reference is no image.
  const std::string big_image = pdf_fixture::zlib_zeros(pg::IMAGE_DECODED_LIMIT + 1);
  over = pg::load_guarded(doc_with({stream("/Subtype /Image /Filter /FlateDecode", big_image)}));
  EXPECT_EQ(over.error(), ExtractError::too_large(160'000'001, 160'000'000));
  over = pg::load_guarded(doc_with({"/Image", stream("/Subtype 4 0 R /Filter /FlateDecode",
                                                     pdf_fixture::zlib_zeros(60'000'000))}));
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().limit, 52'428'800u);

  // Not a PDF: qpdf's message.
  auto bad = pg::load_guarded("this is not a PDF at all");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind, ExtractErrorKind::Parse);
  EXPECT_FALSE(bad.error().message.empty());
}

TEST(PdfGuard, EncryptedStreamsAreMeasuredDecrypted) {
  // Encrypted with an empty user password: the ciphertext does not inflate, the plain text
  // does, so only a guard that decrypts sees the 60 MB of the page's content.
  const std::string plain = page_with_content(flate_stream_of_zeros(60'000'000));
  const std::string enc = pdf_fixture::encrypt(plain, "", "owner-secret");
  auto r = pg::load_guarded(enc);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, ExtractErrorKind::TooLarge);
  EXPECT_EQ(r.error().limit, pg::DECODED_BUDGET);

  auto ok = pg::load_guarded(pdf_fixture::encrypt(doc_with({flate_stream_of_zeros(1000)}), "", "owner-secret"));
  ASSERT_TRUE(ok) << ok.error().text();
  EXPECT_TRUE(ok->encrypted);

  auto locked = pg::load_guarded(pdf_fixture::encrypt(plain, "user-secret", "owner-secret"));
  ASSERT_FALSE(locked);
  EXPECT_EQ(locked.error().kind, ExtractErrorKind::PasswordProtected);
}

namespace {

// How much more the sanitizers keep resident than a plain build: AddressSanitizer its quarantine
// of freed buffers (about twice), ThreadSanitizer its shadow of every byte touched (up to about
// five times). Each memory bound below is a plain build's, times this.
#if defined(__SANITIZE_THREAD__)
constexpr int kResidentFactor = 5;
#elif defined(__SANITIZE_ADDRESS__)
constexpr int kResidentFactor = 2;
#else
constexpr int kResidentFactor = 1;
#endif

// Peak resident memory of this process since the last reset, and the reset.
std::uint64_t status_kib(const char* key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with(key)) return std::stoull(line.substr(std::strlen(key)));
  }
  return 0;
}
void reset_peak_memory() { std::ofstream("/proc/self/clear_refs") << "5"; }

// A small file whose decoding would pass the budget: the guard refuses it as too large before
// any stream is decoded.
void expect_over_budget(std::string_view what, const std::string& pdf) {
  ASSERT_LT(pdf.size(), 300'000u) << what;
  auto r = pg::load_guarded(pdf);
  if (r) {
    ADD_FAILURE() << what << ": loaded";
    return;
  }
  EXPECT_EQ(r.error().kind, ExtractErrorKind::TooLarge) << what << ": " << r.error().text();
  EXPECT_EQ(r.error().limit, pg::DECODED_BUDGET) << what;
}

}  // namespace

TEST(PdfGuard, ObjectStreamsAreMeasuredBeforeAnyLibraryInflatesThem) {
  // A small, well-formed object-stream document loads and keeps its catalog.
  auto small = pg::load_guarded(pdf_fixture::object_stream_pdf(1000));
  ASSERT_TRUE(small) << small.error().text();

  // The catalog sits in front of a gibibyte of zeros: refused quickly and without inflating it.
  const std::string bomb = pdf_fixture::object_stream_pdf(std::uint64_t{1} << 30);
  ASSERT_LT(bomb.size(), 2'000'000u);
  reset_peak_memory();
  const std::uint64_t before_kib = status_kib("VmRSS:");
  auto r = pg::load_guarded(bomb);
  const std::uint64_t peak_kib = status_kib("VmHWM:");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, ExtractErrorKind::TooLarge) << r.error().text();
  EXPECT_EQ(r.error().limit, pg::DECODED_BUDGET);
  // The measure stops at the budget rather than inflating the whole gibibyte to count it.
  EXPECT_LE(r.error().size, pg::DECODED_BUDGET + 1);
  // A plain build keeps about 65 MiB resident here (the budget's measure and its copies); a
  // gibibyte inflated to count it would be far past the bound in every build.
  EXPECT_LT(peak_kib - std::min(peak_kib, before_kib), 100u * 1024 * kResidentFactor)
      << "KiB above the resident size before";

  // The size failure is reported even when the bytes would not load afterwards.
  const std::string broken = "%PDF-1.4\n1 0 obj\n" + flate_stream_of_zeros(60'000'000) + "\nendobj\n";
  auto unloadable = pg::load_guarded(broken);
  ASSERT_FALSE(unloadable);
  EXPECT_EQ(unloadable.error().kind, ExtractErrorKind::TooLarge) << unloadable.error().text();
}

TEST(PdfGuard, EverySpellingOfABombIsRefused) {
  // Each bomb is refused like its spelled-out twin: abbreviated names, data behind white space
  // only one library skips, an escaped name, a filter nothing here can measure.
  const std::string zeros = pdf_fixture::zlib_zeros(60'000'000);
  const std::uint64_t padding = 60'000'000;
  struct Case {
    const char* what;
    std::string pdf;
  };
  const Case cases[] = {
      {"FlateDecode", doc_with({stream("/Filter /FlateDecode", zeros)})},
      {"Fl", doc_with({stream("/Filter /Fl", zeros)})},
      {"escaped name", doc_with({stream("/Filter /Fl#61teDecode", zeros)})},
      {"ASCII85 after NUL", doc_with({stream("/Filter [/ASCII85Decode /FlateDecode]", '\0' + ascii85_encode(zeros))})},
      {"AHx after vertical tab",
       doc_with({stream("/Filter [/AHx /Fl]", "\v" + pdf_fixture::hex_encode(zeros))})},
      {"RunLength", doc_with({stream("/Filter /RL", std::string(1'000'000, '\x81'))})},  // 128 bytes a pair
      {"unknown filter", doc_with({stream("/Filter /NoSuchDecode", "x")})},
      {"object stream Fl", pdf_fixture::object_stream_pdf(padding, "/Fl")},
      {"object stream ASCII85 after vertical tab",
       pdf_fixture::object_stream_pdf(padding, "[/A85 /FlateDecode]",
                                      [](const std::string& s) { return "\v" + ascii85_encode(s); })},
  };
  for (const Case& c : cases) {
    auto r = pg::load_guarded(c.pdf);
    if (r) {
      ADD_FAILURE() << c.what << ": loaded";
      continue;
    }
    EXPECT_EQ(r.error().kind, ExtractErrorKind::TooLarge) << c.what << ": " << r.error().text();
    EXPECT_EQ(r.error().limit, pg::DECODED_BUDGET) << c.what;
  }
  // The same filters over small data still load.
  auto small = pg::load_guarded(doc_with({stream("/Filter /Fl", zlib_compress("BT ET")),
                                          stream("/Filter [/A85 /Fl]", '\0' + ascii85_encode(zlib_compress("q Q")))}));
  EXPECT_TRUE(small) << small.error().text();
  auto small_objects = pg::load_guarded(pdf_fixture::object_stream_pdf(1000, "/Fl"));
  EXPECT_TRUE(small_objects) << small_objects.error().text();
}

TEST(PdfGuard, CodecsPredictorsAndDamagedFlateAreMeasured) {
  // A JPEG counts with the frame it declares (three times for a progressive one), wherever its
  // frame header stands; in an image stream with its encoded length.
  const std::string jpeg = jpeg_declaring(1000, 2000);
  EXPECT_EQ(pg::decoded_length(jpeg, {{"DCTDecode"}}, 10'000'000), 2'000'000u);
  EXPECT_EQ(pg::decoded_length("junk" + jpeg_declaring(1000, 2000, true), {{"DCT"}}, 10'000'000), 6'000'000u);
  EXPECT_EQ(pg::decoded_length(jpeg, {{"DCTDecode"}}, 10'000'000, true), jpeg.size());
  // CCITTFax, JBIG2 and JPX are measured only as images.
  for (const char* codec : {"CCITTFaxDecode", "CCF", "JBIG2Decode", "JPXDecode"}) {
    EXPECT_EQ(pg::decoded_length("xyz", {{codec}}, 100), 101u) << codec;
    EXPECT_EQ(pg::decoded_length("xyz", {{codec}}, 100, true), 3u) << codec;
  }
  // A predictor holds a row of Columns x Colors x BitsPerComponent bits with a pixel ahead of it,
  // and reads each raw row into ints (four bytes a byte).
  const std::string hundred = zlib_compress(std::string(100, '\0'));
  pg::DecodeParms png;
  png.predicted = true;
  png.columns = 10;
  png.colors = 3;
  png.bits_per_component = 16;
  EXPECT_EQ(pg::decoded_length(hundred, {{"FlateDecode"}, {png}}, 1000), 100u + (60 + 6) + 4 * 60);
  png.columns = 100'000'000;
  EXPECT_EQ(pg::decoded_length(hundred, {{"FlateDecode"}, {png}}, pg::DECODED_BUDGET), pg::DECODED_BUDGET + 1);
  // ... and cannot feed another filter.
  png.columns = 1;
  EXPECT_EQ(pg::decoded_length(hundred, {{"FlateDecode", "FlateDecode"}, {png}}, 1000), 1001u);
  // zlib stops at a copy reaching back before the data; the rest counts with the most an
  // inflater that goes on could make of it. A wrong checksum alone changes nothing.
  const std::string refused = pdf_fixture::flate_refused_part_way(1'000'000);
  EXPECT_GT(pg::decoded_length(refused, {{"FlateDecode"}}, 100'000'000), 1'000'000u);
  // poppler also takes a header whose window is too large for zlib; the retry from byte 2 is
  // then bounded the same way. A header no reader takes leaves the retry's output alone.
  std::string wide_window = refused;
  wide_window[0] = '\x88';
  wide_window[1] = '\x1C';
  EXPECT_GT(pg::decoded_length(wide_window, {{"FlateDecode"}}, 100'000'000), 1'000'000u);
  std::string no_header = refused;
  no_header[0] = '\x77';
  EXPECT_LT(pg::decoded_length(no_header, {{"FlateDecode"}}, 100'000'000), 1'000u);
  std::string bad_check = zlib_compress(std::string(5000, 'q'));
  bad_check.back() ^= 1;
  EXPECT_EQ(pg::decoded_length(bad_check, {{"FlateDecode"}}, 100'000), 5000u);
  // Chains longer than any document's are not measured.
  EXPECT_EQ(pg::decoded_length("x", {std::vector<std::string>(9, "Crypt")}, 100), 101u);
}

TEST(PdfGuard, InlineImagesCountWhatAReaderPullsThroughThem) {
  struct Case {
    std::string content;
    std::uint64_t cost;
  };
  const Case cases[] = {
      {"q BI /W 10 /H 4 /CS /RGB /BPC 8 ID abc EI Q", 4 * 30},
      {"BI /Width 9 /Height 2 /ImageMask true ID ab EI", 2 * 2},
      {"BI /W 10 /H 10 /CS /Cs1 /BPC 8 ID x EI", 10 * 10 * 32},  // a named space: up to 32
      {"BI /W 3 /H 3 /CS /G ID x EI", 3 * 6},                     // no bits: up to 16
      {"BI /H 10 /CS /G /BPC 8 ID x EI", 0},                      // no width: not read
      {"BI /W 2 /H 2 /CS /G /BPC 8 ID xxxx EI BI /W 3 /H 1 /CS /G /BPC 8 ID xyz EI", 4 + 3},
      {"BI /W 8 /H 1 /IM true /F /CCF /DP << /Columns 8 >> ID x EI", 1 + 8 * 10},
      {"BI /W 8 /H 1 /IM true /F [/AHx /CCF] ID x EI", 1 + 8 * 1730},
      {"(xBI) Tj OBI /W 10 /H 10 ID", 0},  // not the operator
  };
  for (const Case& c : cases) EXPECT_EQ(pg::inline_image_cost(c.content, 1'000'000), c.cost) << c.content;
  // The JPEG decoder reads on past EI for its frame; JBIG2 and JPX are not measured.
  EXPECT_EQ(pg::inline_image_cost("BI /W 1 /H 1 /CS /G /BPC 8 /F /DCT ID x EI " + jpeg_declaring(100, 50), 1'000'000),
            1u + 5000);
  EXPECT_GT(pg::inline_image_cost("BI /W 1 /H 1 /F /JBIG2Decode ID x EI", 1000), 1000u);
}

TEST(PdfGuard, EveryWayToSpellAStreamIsMeasured) {
  // Each page content decodes (or makes its reader work through) more than the budget, in a
  // spelling both libraries read: references, parameter arrays, the short keys, codecs, inline
  // images, predictor rows, Flate that only zlib gives up on.
  const std::string zeros = pdf_fixture::zlib_zeros(60'000'000);
  const std::string late = pdf_fixture::lzw_zeros(60'000'000, false);
  struct Case {
    const char* what;
    std::string pdf;
  };
  const Case cases[] = {
      {"Filter by reference", page_with_content(stream("/Filter 5 0 R", zeros), {"/FlateDecode"})},
      {"Filter array item by reference", page_with_content(stream("/Filter [5 0 R]", zeros), {"/FlateDecode"})},
      {"Filter under F", page_with_content(stream("/F /FlateDecode", zeros))},
      {"object stream Filter by reference", pdf_fixture::object_stream_pdf(60'000'000, "6 0 R", nullptr, "/FlateDecode")},
      {"DecodeParms array", page_with_content(stream("/Filter [/LZWDecode] /DecodeParms [<< /EarlyChange 0 >>]", late))},
      {"DecodeParms by reference", page_with_content(stream("/Filter /LZWDecode /DecodeParms 5 0 R", late), {"<< /EarlyChange 0 >>"})},
      {"EarlyChange by reference",
       page_with_content(stream("/Filter /LZWDecode /DecodeParms << /EarlyChange 5 0 R >>", late), {"0"})},
      {"DecodeParms under DP", page_with_content(stream("/Filter /LZWDecode /DP << /EarlyChange 0 >>", late))},
      {"Flate refused part-way", page_with_content(stream("/Filter /FlateDecode", pdf_fixture::flate_refused_part_way(30'000'000)))},
      {"DCT content", page_with_content(stream("/Filter /DCTDecode", jpeg_declaring(8000, 8000)))},
      {"CCITTFax content", page_with_content(stream("/Filter /CCITTFaxDecode /DecodeParms << /K -1 /Columns 60000 >>",
                                                    std::string(100, '\xFF')))},
      {"JBIG2 content", page_with_content(stream("/Filter /JBIG2Decode", std::string(30, '\x01')))},
      {"JPX content", page_with_content(stream("/Filter /JPXDecode", std::string(30, '\x01')))},
      {"inline image", page_with_content(stream("", "BI /W 8000 /H 8000 /CS /G /BPC 8 /F /Fl ID " + zlib_compress("x") + " EI"))},
      {"inline DCT image",
       page_with_content(stream("", "BI /W 1 /H 1 /CS /G /BPC 8 /F /DCT ID " + jpeg_declaring(8000, 8000) + " EI"))},
      {"inline image in a Flate content stream",
       page_with_content(stream("/Filter /FlateDecode", zlib_compress("q BI /W 8000 /H 8000 /CS /G /BPC 8 ID x EI Q")))},
      {"predictor rows",
       page_with_content(stream("/Filter /FlateDecode /DecodeParms << /Predictor 12 /Columns 100000000 /BitsPerComponent 16 >>",
                                zlib_compress(std::string(100, '\0'))))},
      {"an image stream drawn as page content",
       page_with_content(stream("/Subtype /Image /Width 8 /Height 8 /Filter /DCTDecode", jpeg_declaring(8000, 8000)))},
      {"an image stream drawn as an annotation's appearance",
       [] {
         PdfBuilder b;
         b.add("<< /Type /Catalog /Pages 2 0 R >>");
         b.add("<< /Type /Pages /Kids [3 0 R] /Count 1 >>");
         b.add("<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Annots [<< /Type /Annot /Subtype /Square "
               "/Rect [0 0 10 10] /AP << /N 4 0 R >> >>] >>");
         b.add(stream("/Subtype /Image /Width 8 /Height 8 /Filter /CCITTFaxDecode", std::string(100, '\xFF')));
         return b.build(1);
       }()},
      {"TIFF predictor rows in an array",
       page_with_content(stream("/Filter [/FlateDecode] /DecodeParms [<< /Predictor 2 /Columns 10000000 /Colors 4 >>]",
                                zlib_compress(std::string(100, '\0'))))},
  };
  for (const Case& c : cases) {
    expect_over_budget(c.what, c.pdf);
  }
  // The same spellings over small data still load.
  const std::string content = "BT ET q BI /W 16 /H 16 /CS /G /BPC 8 ID " + std::string(256, 'x') + " EI Q";
  const Case small[] = {
      {"Filter by reference", page_with_content(stream("/Filter 5 0 R", zlib_compress(content)), {"/FlateDecode"})},
      {"DecodeParms array",
       page_with_content(stream("/Filter [/LZWDecode] /DecodeParms [<< /EarlyChange 0 >>]", lzw_literals(content, false)))},
      {"predictor", page_with_content(stream("/Filter /FlateDecode /DecodeParms << /Predictor 12 /Columns 40 >>",
                                             zlib_compress(std::string(41 * 4, '\0'))))},
      {"a large JPEG image drawn as an image",
       page_with_content(stream("", "q /Im1 Do Q"),
                         {stream("/Subtype /Image /Width 8000 /Height 8000 /Filter /DCTDecode", jpeg_declaring(8000, 8000))})},
      {"a JPEG thumbnail without a Subtype", doc_with({stream("/Filter /DCTDecode /Width 100 /Height 100",
                                                              jpeg_declaring(100, 100))})},
      {"object stream Filter by reference", pdf_fixture::object_stream_pdf(1000, "6 0 R", nullptr, "/FlateDecode")},
  };
  for (const Case& c : small) {
    auto r = pg::load_guarded(c.pdf);
    EXPECT_TRUE(r) << c.what << ": " << r.error().text();
  }
}

namespace {

// A document of `pages` page objects (each listed `listed` times in the page tree) whose
// Contents is `contents`; object 4 is `content`. Null objects pad the file so that its object
// count admits every page the tree lists.
std::string pages_drawing(const std::string& content, const std::string& contents, int pages, int listed) {
  PdfBuilder b;
  b.add("<< /Type /Catalog /Pages 2 0 R >>");
  const int tree = b.reserve();
  b.add("<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>");
  b.add(content);
  std::string kids;
  for (int p = 0; p < pages; ++p) {
    const int page = b.add("<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Contents " + contents +
                           " /Resources << /Font << /F1 3 0 R >> >> >>");
    for (int k = 0; k < listed; ++k) kids += std::to_string(page) + " 0 R ";
  }
  for (int k = 0; k < pages * listed; ++k) b.add("null");
  b.set(tree, "<< /Type /Pages /Kids [" + kids + "] /Count " + std::to_string(pages * listed) + " >>");
  return b.build(1);
}

std::string times(const std::string& s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s + " ";
  return out;
}

}  // namespace

TEST(PdfGuard, EveryReadingAndEveryUseOfAStreamIsCounted) {
  // Each decodes, or makes the text reader work through, more than the budget as poppler reads
  // it: an LZW EarlyChange other than 0 and 1 (poppler moves its code-width steps by the value),
  // a predictor named 0 or below (poppler builds one for anything but 1), an inline image sized by
  // real numbers, a stream drawn many times over.
  const std::string million = pdf_fixture::zlib_zeros(1'000'000);
  const std::string drawn = stream("/Filter /FlateDecode", million);
  struct Case {
    std::string what;
    std::string pdf;
  };
  std::vector<Case> cases;
  cases.push_back({"EarlyChange 2", page_with_content(stream("/Filter /LZWDecode /DecodeParms << /EarlyChange 2 >>",
                                                              pdf_fixture::lzw_zeros_with_early_change(60'000'000, 2)))});
  for (const int early : {3, -1, -100, 5000}) {
    cases.push_back({"EarlyChange " + std::to_string(early) + " behind Flate",
                     page_with_content(stream("/Filter [/FlateDecode /LZWDecode] /DecodeParms [null << /EarlyChange " +
                                                  std::to_string(early) + " >>]",
                                              zlib_compress(pdf_fixture::lzw_zeros_with_early_change(60'000'000, early), 9)))});
  }
  for (const char* predictor : {"0", "-1", "-100"}) {
    cases.push_back({std::string("Predictor ") + predictor,
                     page_with_content(stream(std::string("/Filter /FlateDecode /DecodeParms << /Predictor ") + predictor +
                                                  " /Columns 100000000 >>",
                                              zlib_compress("BT ET")))});
  }
  cases.push_back({"inline image of real width and height",
                   page_with_content(stream("", "BI /W 8000.0 /H 8000.0 /CS /G /BPC 8 /F /Fl ID " + zlib_compress("x") + " EI"))});
  cases.push_back({"inline image with Width beside W",
                   page_with_content(stream("", "BI /W 1 /Width 8000 /H 8000 /CS /G /BPC 8 ID x EI"))});
  cases.push_back({"inline image header with a stray token",
                   page_with_content(stream("", "BI /W 8000 /H 8000 /CS /G /BPC 8 junk ID x EI"))});
  cases.push_back({"a Contents array naming one stream 60 times", pages_drawing(drawn, "[" + times("4 0 R", 60) + "]", 1, 1)});
  cases.push_back({"60 pages drawing one stream", pages_drawing(drawn, "4 0 R", 60, 1)});
  cases.push_back({"one page listed 60 times", pages_drawing(drawn, "4 0 R", 1, 60)});
  cases.push_back({"a subtree listed 6 times", [&] {
                     PdfBuilder b;
                     b.add("<< /Type /Catalog /Pages 2 0 R >>");
                     b.add("<< /Type /Pages /Kids [" + times("5 0 R", 6) + "] /Count 60 >>");
                     b.add("<< /Type /Page /Parent 5 0 R /MediaBox [0 0 612 792] /Contents 4 0 R >>");
                     b.add(drawn);
                     b.add("<< /Type /Pages /Parent 2 0 R /Kids [" + times("3 0 R", 10) + "] /Count 10 >>");
                     for (int k = 0; k < 60; ++k) b.add("null");
                     return b.build(1);
                   }()});
  cases.push_back({"a Filter name packed in an object stream", pdf_fixture::packed_filter_pdf(pdf_fixture::zlib_zeros(60'000'000))});
  {
    // poppler finds the object stream through the cross-reference, whatever its Type says.
    std::string untyped = pdf_fixture::packed_filter_pdf(pdf_fixture::zlib_zeros(60'000'000));
    const std::size_t at = untyped.find("/Type /ObjStm");
    untyped.replace(at, 13, std::string(13, ' '));
    cases.push_back({"a Filter name packed in an object stream without its Type", untyped});
  }
  const std::string form = stream("/Type /XObject /Subtype /Form /BBox [0 0 1 1] /Filter /FlateDecode", million);
  cases.push_back({"a form drawn 60 times", [&] {
                     PdfBuilder b;
                     b.add("<< /Type /Catalog /Pages 2 0 R >>");
                     b.add("<< /Type /Pages /Kids [3 0 R] /Count 1 >>");
                     b.add("<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Contents 4 0 R "
                           "/Resources << /XObject << /X0 5 0 R >> >> >>");
                     b.add(stream("", "q " + times("/X0 Do", 60) + "Q"));
                     b.add(form);
                     return b.build(1);
                   }()});
  // The page's resources name X0 only: the outer form's own resources lack X1, which poppler
  // then looks up in the page's.
  cases.push_back({"a form drawing a form, each 8 times",
                   [&] {
                     PdfBuilder b;
                     b.add("<< /Type /Catalog /Pages 2 0 R >>");
                     b.add("<< /Type /Pages /Kids [3 0 R] /Count 1 >>");
                     b.add("<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Contents 4 0 R "
                           "/Resources << /XObject << /X0 5 0 R /X1 6 0 R >> >> >>");
                     b.add(stream("", times("/X0 Do", 8)));
                     b.add(stream("/Type /XObject /Subtype /Form /BBox [0 0 1 1] /Resources << >>", times("/X1 Do", 8)));
                     b.add(form);
                     return b.build(1);
                   }()});
  for (const Case& c : cases) {
    expect_over_budget(c.what, c.pdf);
  }
  // The same spellings over small data, and streams drawn a few times, still load.
  const std::string small = stream("/Filter /FlateDecode", zlib_compress("BT /F1 12 Tf 72 720 Td (drawn) Tj ET"));
  const Case loads[] = {
      {"EarlyChange 2", page_with_content(stream("/Filter /LZWDecode /DecodeParms << /EarlyChange 2 >>",
                                                 pdf_fixture::lzw_zeros_with_early_change(10'000, 2)))},
      {"Predictor 0", page_with_content(stream("/Filter /FlateDecode /DecodeParms << /Predictor 0 /Columns 40 >>",
                                               zlib_compress(std::string(40 * 4, ' '))))},
      {"inline image of real width and height",
       page_with_content(stream("", "BI /W 16.0 /H 16.0 /CS /G /BPC 8 ID " + std::string(256, 'x') + " EI"))},
      {"a Contents array naming one stream twice", pages_drawing(small, "[4 0 R 4 0 R]", 1, 1)},
      {"a page listed 3 times", pages_drawing(small, "4 0 R", 1, 3)},
      {"a Filter name packed in an object stream",
       pdf_fixture::packed_filter_pdf(zlib_compress("BT /F1 12 Tf 72 720 Td (packed) Tj ET"))},
      {"30 pages each drawing a form of its own under one name", [&] {
         PdfBuilder b;
         b.add("<< /Type /Catalog /Pages 2 0 R >>");
         const int tree = b.reserve();
         const int content = b.add(stream("", "/X0 Do"));
         std::string kids;
         for (int p = 0; p < 30; ++p) {
           const int own = b.add(stream("/Type /XObject /Subtype /Form /BBox [0 0 1 1] /Filter /FlateDecode", million));
           kids += std::to_string(b.add("<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Contents " +
                                        std::to_string(content) + " 0 R /Resources << /XObject << /X0 " +
                                        std::to_string(own) + " 0 R >> >> >>")) +
                   " 0 R ";
         }
         b.set(tree, "<< /Type /Pages /Kids [" + kids + "] /Count 30 >>");
         return b.build(1);
       }()},
  };
  for (const Case& c : loads) {
    auto r = pg::load_guarded(c.pdf);
    EXPECT_TRUE(r) << c.what << ": " << r.error().text();
  }
  // Each LZW reading is decoded: the EarlyChange-2 data measures its full length.
  pg::DecodeParms two;
  two.early_changes = {2};
  EXPECT_EQ(pg::decoded_length(pdf_fixture::lzw_zeros_with_early_change(100'000, 2), {{"LZWDecode"}, {two}}, 1'000'000),
            100'000u);
}

namespace {

// `pages` pages under a chain of `depth` Pages nodes, each page drawing `content` (object 3).
std::string deep_page_tree(int depth, int pages, const std::string& content) {
  PdfBuilder b;
  b.add("<< /Type /Catalog /Pages 2 0 R >>");
  const int root = b.reserve();
  b.add(content);
  int node = root;
  for (int d = 1; d < depth; ++d) {
    const int next = b.reserve();
    b.set(node, "<< /Type /Pages /Kids [" + std::to_string(next) + " 0 R] /Count " + std::to_string(pages) + " >>");
    node = next;
  }
  std::string kids;
  for (int p = 0; p < pages; ++p) {
    kids += std::to_string(b.add("<< /Type /Page /Parent " + std::to_string(node) +
                                 " 0 R /MediaBox [0 0 612 792] /Contents 3 0 R /Resources << >> >>")) +
            " 0 R ";
  }
  b.set(node, "<< /Type /Pages /Kids [" + kids + "] /Count " + std::to_string(pages) + " >>");
  return b.build(1);
}

// One page whose resources name `forms` forms, each drawn by `content` as it says.
std::string page_of_forms(const std::string& content, int forms, const std::function<std::string(int)>& form_body) {
  PdfBuilder b;
  b.add("<< /Type /Catalog /Pages 2 0 R >>");
  b.add("<< /Type /Pages /Kids [3 0 R] /Count 1 >>");
  const int page = b.reserve();
  b.add(stream("/Filter /FlateDecode", zlib_compress(content)));
  std::string xobjects;
  for (int f = 0; f < forms; ++f) xobjects += "/X" + std::to_string(f) + " " + std::to_string(b.add(form_body(f))) + " 0 R ";
  b.set(page, "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Contents 4 0 R /Resources << /XObject << " +
                  xobjects + ">> >> >>");
  return b.build(1);
}

}  // namespace

// A page tree too deep to walk is refused whatever it draws, not walked in part: pages hidden
// below the depth would be drawn by the reader and never counted. The refusal says that the
// tree is too deep, not that some byte count passed a limit. A deep tree within the depth is
// walked whole, so what its pages draw counts.
TEST(PdfGuard, PageTreesOfAnyDepthAreCountedOrRefused) {
  const std::string big = stream("/Filter /FlateDecode", pdf_fixture::zlib_zeros(1'000'000));
  const std::string small = stream("", "BT /F1 12 Tf 72 720 Td (deep) Tj ET");
  for (const auto& [what, pdf] : {std::pair{"1,100 deep, 60 pages of 1 MB", deep_page_tree(1100, 60, big)},
                                  std::pair{"1,100 deep, one small page", deep_page_tree(1100, 1, small)}}) {
    auto r = pg::load_guarded(pdf);
    ASSERT_FALSE(r) << what;
    EXPECT_EQ(r.error(), ExtractError::too_large(1025, 1024, SizeMeasure::PageTreeLevels)) << what;
    EXPECT_EQ(r.error().text(), "the page tree is more than 1024 levels deep") << what;
  }
  expect_over_budget("1,000 deep, 60 pages of 1 MB", deep_page_tree(1000, 60, big));
  auto loaded = pg::load_guarded(deep_page_tree(1000, 3, small));
  EXPECT_TRUE(loaded) << loaded.error().text();
}

namespace {

// `pages` pages side by side under the root, each drawing `content` (object 4) with the font F1.
std::string wide_page_tree(int pages, const std::string& content) { return pages_drawing(content, "4 0 R", pages, 1); }

// A root whose Kids are `nodes` empty page-tree nodes, then one page.
std::string wide_tree_of_nodes(int nodes) {
  PdfBuilder b;
  b.add("<< /Type /Catalog /Pages 2 0 R >>");
  const int tree = b.reserve();
  const int content = b.add(stream("", "BT /F1 12 Tf 72 720 Td (last) Tj ET"));
  std::string kids;
  for (int n = 0; n < nodes; ++n) kids += std::to_string(b.add("<< /Type /Pages /Parent 2 0 R /Kids [] /Count 0 >>")) + " 0 R ";
  kids += std::to_string(b.add("<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Contents " + std::to_string(content) +
                               " 0 R >>")) + " 0 R";
  b.set(tree, "<< /Type /Pages /Kids [" + kids + "] /Count 1 >>");
  return b.build(1);
}

// A root whose Kids array names a million objects that do not exist, its node in the file as
// written or packed in an object stream.
std::string million_kids(bool packed) {
  PdfBuilder b;
  b.add("<< /Type /Catalog /Pages 2 0 R >>");
  std::string kids;
  for (int k = 0; k < 1'000'000; ++k) kids += std::to_string(10 + k) + " 0 R ";
  b.add("<< /Type /Pages /Kids [" + kids + "] /Count 1 >>");
  return packed ? b.build_packed(1, {2}) : b.build(1);
}

// Peak resident memory (KiB) that `stage` adds, run in a forked child of its own so that no
// memory freed earlier in this process serves it; -1 when it cannot be measured.
long peak_kib_in_child(const std::function<void()>& stage) {
  int fds[2];
  if (::pipe(fds) != 0) return -1;
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(fds[0]);
    ::malloc_trim(0);
    reset_peak_memory();
    const long start = static_cast<long>(status_kib("VmRSS:"));
    stage();
    const long grown = static_cast<long>(status_kib("VmHWM:")) - start;
    (void)!::write(fds[1], &grown, sizeof grown);
    ::_exit(0);
  }
  ::close(fds[1]);
  long grown = -1;
  if (child < 0 || ::read(fds[0], &grown, sizeof grown) != static_cast<ssize_t>(sizeof grown)) grown = -1;
  ::close(fds[0]);
  if (child > 0) ::waitpid(child, nullptr, 0);
  return grown;
}

}  // namespace

// A tree of many pages side by side is walked only as far as the count shows that it is too
// large to read, whatever its width: refused in pages, or in bytes once the pages that share one
// big stream pass the budget, before the PDF reader has resolved the rest of the tree. Up to the
// page limit the tree is read.
TEST(PdfGuard, WidePageTreesAreRefusedAsSoonAsTheCountShowsIt) {
  const std::string small = stream("", "BT /F1 12 Tf 72 720 Td (wide) Tj ET");
  const std::string big = stream("/Filter [/FlateDecode /FlateDecode]",
                                 zlib_compress(pdf_fixture::zlib_zeros(40 * 1'048'576), 9));
  const std::uint64_t max = pg::MAX_PAGES;
  struct Case {
    const char* what;
    std::string pdf;
    std::optional<ExtractError> refusal;  // none: loads
    std::uint64_t most_steps;             // of the walk
  };
  const Case cases[] = {
      {"the page limit", wide_page_tree(static_cast<int>(max), small), std::nullopt, max + 1},
      {"one page past it", wide_page_tree(static_cast<int>(max) + 1, small),
       ExtractError::too_large(max + 1, max, SizeMeasure::Pages), max + 1},
      {"100,000 pages", wide_page_tree(100'000, small), ExtractError::too_large(100'000, max, SizeMeasure::Pages), max + 1},
      {"100,000 pages of a 40 MiB stream", wide_page_tree(100'000, big),
       ExtractError::too_large(100'000, max, SizeMeasure::Pages), max + 1},
      // The second drawing of the stream passes the budget.
      {"5,000 pages of a 40 MiB stream", wide_page_tree(5'000, big),
       ExtractError::too_large(2 * 40 * 1'048'576, pg::DECODED_BUDGET), 5'001},
      // The nodes' values pass their bound before the walk's steps do.
      {"100,000 empty nodes", wide_tree_of_nodes(100'000),
       ExtractError::too_large(40 * max + 1, 40 * max, SizeMeasure::Values), 5 * max + 1},
      // Refused before qpdf parses the array (some 300 bytes a reference).
      {"a Kids array of a million references", million_kids(false),
       ExtractError::too_large(20 * max + 1, 20 * max, SizeMeasure::PageTreeEntries), 0},
      // Packed, the array is one of the object stream's objects, all parsed at once.
      {"the same packed in an object stream", million_kids(true),
       ExtractError::too_large(40 * max + 1, 40 * max, SizeMeasure::Values), 0},
  };
  for (const Case& c : cases) {
    auto r = pg::load_guarded(c.pdf);
    if (c.refusal) {
      ASSERT_FALSE(r) << c.what;
      EXPECT_EQ(r.error(), *c.refusal) << c.what << ": " << r.error().text();
    } else {
      EXPECT_TRUE(r) << c.what << ": " << r.error().text();
    }
    EXPECT_LE(pg::testing::page_tree_steps(), c.most_steps) << c.what;
  }
  EXPECT_EQ(ExtractError::too_large(100'000, max, SizeMeasure::Pages).text(), "100000 pages is over the 10000 page limit");

  // The reader resolves the pages it is asked about and no more: the guard's memory for 100,000
  // pages is that of the first ten thousand, not of all of them (which took about 300 MB), and
  // a million references are refused unread (parsed, they took about 300 MB).
  for (const auto& [what, pdf] : {std::pair{"100,000 pages", wide_page_tree(100'000, small)},
                                  std::pair{"a million references", million_kids(false)}}) {
    const long peak = peak_kib_in_child([&] { (void)pg::load_guarded(pdf); });
    ASSERT_GE(peak, 0) << what;
    EXPECT_LT(peak, 128 * 1024 * kResidentFactor) << what << ": KiB";
  }
}

// Valid pages that draw many forms: 5,000 distinct small forms on one page, and forms nested 120
// deep, each drawn once, are read. What stands for their cost (the names kept, the steps of the
// form walk) still refuses a content naming more forms than any page draws.
TEST(PdfGuard, ManyAndDeeplyNestedFormsAreRead) {
  const auto small_form = [](int) { return stream("/Type /XObject /Subtype /Form /BBox [0 0 1 1]", "0 0 1 1 re f"); };
  std::string draws;
  for (int f = 0; f < 5000; ++f) draws += "/X" + std::to_string(f) + " Do\n";
  auto many = pg::load_guarded(page_of_forms(draws, 5000, small_form));
  EXPECT_TRUE(many) << many.error().text();

  // Form f draws form f+1 through its own resources.
  PdfBuilder b;
  b.add("<< /Type /Catalog /Pages 2 0 R >>");
  b.add("<< /Type /Pages /Kids [3 0 R] /Count 1 >>");
  b.add("<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Contents 4 0 R /Resources << /XObject << /F 5 0 R >> >> >>");
  b.add(stream("", "/F Do"));
  constexpr int kDepth = 120;
  for (int f = 0; f < kDepth; ++f) {
    const std::string inner = f + 1 < kDepth ? "/Resources << /XObject << /F " + std::to_string(6 + f) + " 0 R >> >>" : "";
    b.add(stream("/Type /XObject /Subtype /Form /BBox [0 0 1 1] " + inner, f + 1 < kDepth ? "/F Do" : "0 0 1 1 re f"));
  }
  auto nested = pg::load_guarded(b.build(1));
  EXPECT_TRUE(nested) << nested.error().text();

  std::string too_many;
  for (int f = 0; f < 70'000; ++f) too_many += "/X" + std::to_string(f) + " Do\n";
  expect_over_budget("a content naming 70,000 forms", page_of_forms(too_many, 1, small_form));
}

namespace {

// An array of `n` references to objects the file does not hold, the page first when `page`.
std::string missing_references(int n, bool page = false) {
  std::string out = page ? "[3 0 R " : "[";
  for (int k = 0; k < n; ++k) out += std::to_string(1'000'000 + k) + " 0 R ";
  return out + "]";
}

}  // namespace

// A valid page in a file that also holds 200,000 small objects no page uses is read, and the
// guard resolves only what the page reaches: its memory is the cross-reference's, not that of
// every object resolved (which took some 200 MB). A stream no page reaches is not measured
// through qpdf either, so a bomb hidden in an encrypted file's unused object costs nothing.
TEST(PdfGuard, ObjectsNoPageUsesAreNeitherResolvedNorMeasured) {
  PdfBuilder b = hello_page();
  for (int i = 0; i < 200'000; ++i) b.add("<< /A 1 >>");
  const std::string pdf = b.build(1);
  auto loaded = pg::load_guarded(pdf);
  ASSERT_TRUE(loaded) << loaded.error().text();
  const long peak = peak_kib_in_child([&] { (void)pg::load_guarded(pdf); });
  ASSERT_GE(peak, 0);
  EXPECT_LT(peak, 80 * 1024 * kResidentFactor) << "KiB";

  // Encrypted, the unused stream's plain text would inflate to 60 MB; the page's does not.
  const std::string unused_bomb = pdf_fixture::encrypt(doc_with({flate_stream_of_zeros(60'000'000)}), "", "owner");
  auto encrypted = pg::load_guarded(unused_bomb);
  ASSERT_TRUE(encrypted) << encrypted.error().text();
  EXPECT_TRUE(encrypted->encrypted);
}

// The guard holds the caller's bytes, not a copy of them: loading a file of 40 MB (white space
// after its objects) adds no 40 MB. A string handed over is kept without a copy.
TEST(PdfGuard, TheDocumentReadsFromTheCallersBytes) {
  const std::string pdf = hello_page().build(1);
  const std::size_t tail = pdf.find("xref");
  std::string padded = pdf.substr(0, tail) + std::string(40'000'000, ' ');
  // The table's offsets stand before the padding; startxref moves with it.
  const std::size_t moved = padded.size();
  padded += pdf.substr(tail, pdf.rfind("startxref") - tail) + "startxref\n" + std::to_string(moved) + "\n%%EOF\n";
  auto loaded = pg::load_guarded(padded);
  ASSERT_TRUE(loaded) << loaded.error().text();
  EXPECT_EQ(loaded->bytes.data(), padded.data());
  const long peak = peak_kib_in_child([&] { (void)pg::load_guarded(padded); });
  ASSERT_GE(peak, 0);
  EXPECT_LT(peak, 20 * 1024 * kResidentFactor) << "KiB";

  std::string handed = padded;
  const char* at = handed.data();
  auto kept = pg::load_guarded(std::move(handed));
  ASSERT_TRUE(kept) << kept.error().text();
  EXPECT_EQ(kept->bytes.data(), at);
}

// Every object the guard resolves is admitted first by the references and values qpdf would
// parse for it: a Kids array or an Annots array given by reference, one object past 200,000
// references or objects past 400,000 values together, is refused before it is parsed (some
// hundred bytes a value), with its cause. Arrays of missing objects within the bounds cost only the walk.
TEST(PdfGuard, ReferenceArraysAreCountedBeforeTheyAreParsed) {
  const std::uint64_t wide = 20 * pg::MAX_PAGES, all = 40 * pg::MAX_PAGES;
  auto with = [](PdfBuilder b, const std::vector<std::string>& extra) {
    for (const auto& e : extra) b.add(e);
    return b.build(1);
  };
  struct Case {
    const char* what;
    std::string pdf;
    ExtractError refusal;
  };
  const Case cases[] = {
      {"an indirect Kids array of 300,000 references", with(hello_page("", "6 0 R"), {missing_references(300'000, true)}),
       ExtractError::too_large(wide + 1, wide, SizeMeasure::PageTreeEntries)},
      {"an indirect Annots array of 300,000 references",
       with(hello_page("/Annots 6 0 R"), {missing_references(300'000)}),
       ExtractError::too_large(wide + 1, wide, SizeMeasure::References)},
      {"an annotation of 300,000 references",
       with(hello_page("/Annots [6 0 R]"), {"<< /Subtype /Link /Rect [0 0 1 1] /Dests " + missing_references(300'000) + " >>"}),
       ExtractError::too_large(wide + 1, wide, SizeMeasure::References)},
      {"three arrays of 190,000 references each",
       with(hello_page("/Annots 6 0 R /B 7 0 R /Thumb 8 0 R"), std::vector<std::string>(3, missing_references(190'000))),
       ExtractError::too_large(all + 1, all, SizeMeasure::Values)},
  };
  for (const Case& c : cases) {
    auto r = pg::load_guarded(c.pdf);
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(r.error(), c.refusal) << c.what << ": " << r.error().text();
    const long peak = peak_kib_in_child([&] { (void)pg::load_guarded(c.pdf); });
    ASSERT_GE(peak, 0) << c.what;
    EXPECT_LT(peak, 32 * 1024 * kResidentFactor) << c.what << ": KiB";
  }
  EXPECT_EQ(ExtractError::too_large(wide + 1, wide, SizeMeasure::References).text(),
            "the pages refer to more than 200000 objects");

  // Within the bounds the arrays are read: 150,000 missing annotations are no page's cost.
  auto read = pg::load_guarded(with(hello_page("/Annots 6 0 R"), {missing_references(150'000)}));
  EXPECT_TRUE(read) << read.error().text();
}

// Cross-reference sections that name object numbers far past the file's objects are refused
// before any library makes an entry for them (the PDF reader makes one of 40 bytes for every
// number up to the highest): table subsections, a trailer's Size, a cross-reference stream's
// Index. A file naming exactly the limit is read.
TEST(PdfGuard, CrossReferencesAreMeasuredByTheNumbersTheyName) {
  const std::string page = hello_page().build(1);
  const std::size_t trailer = page.rfind("trailer");
  auto subsections = [&](int n, std::uint64_t spread) {
    std::string extra;
    for (int k = 0; k < n; ++k) extra += std::to_string(100 + k * (spread / n)) + " 1\n0000000000 65535 f \n";
    return page.substr(0, trailer) + extra + page.substr(trailer);
  };
  auto sized = [&](std::uint64_t size) {
    std::string pdf = page;
    const std::size_t at = pdf.find("/Size ", trailer) + 6;
    return pdf.replace(at, pdf.find(' ', at) - at, std::to_string(size));
  };
  // The stream's rows cover objects 0 to 7; a second range names one more at 2^31 - 648.
  std::string indexed = hello_page().build_packed(1, {1, 2, 3});
  const std::size_t widths = indexed.find("/W [1 4 2]");
  ASSERT_NE(widths, std::string::npos);
  indexed.insert(widths, "/Index [0 8 2147483000 1] ");
  const std::uint64_t limit = pg::MAX_XREF_ENTRIES;
  struct Case {
    const char* what;
    std::string pdf;
    std::uint64_t entries;  // 0: read
  };
  const Case cases[] = {
      {"100,000 free subsections up to 2^31", subsections(100'000, (std::uint64_t{1} << 31) - 200),
       100 + 99'999 * (((std::uint64_t{1} << 31) - 200) / 100'000) + 1},
      {"a trailer's Size of ten million", sized(10'000'000), 10'000'000},
      {"a trailer's Size at the limit", sized(limit), 0},
      {"a stream's Index range at 2^31", indexed, 2'147'483'001},
  };
  for (const Case& c : cases) {
    auto r = pg::load_guarded(c.pdf);
    if (c.entries == 0) {
      EXPECT_TRUE(r) << c.what << ": " << r.error().text();
      continue;
    }
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(r.error(), ExtractError::too_large(c.entries, limit, SizeMeasure::XrefEntries)) << c.what << ": "
                                                                                             << r.error().text();
  }
  EXPECT_EQ(ExtractError::too_large(10'000'000, limit, SizeMeasure::XrefEntries).text(),
            "the cross-reference table numbers 10000000 objects, over the 4194304 object limit");
}

// Keywords nested in what a parse of another reads, and one value many streams refer to: the
// guard's reading of the bytes is one pass (or a cache) whatever the nesting or the sharing.
// Each of these valid files took the guard from 1 to over 10 seconds, growing with the square
// of its size; read in one pass, each takes a few milliseconds.
TEST(PdfGuard, NestedAndSharedValuesAreReadInOnePass) {
  struct Case {
    const char* what;
    std::string pdf;
  };
  const Case cases[] = {
      {"30,000 trailers nested through their strings", pdf_shapes::nested_trailers(30'000)},
      {"the same never closed", pdf_shapes::nested_trailers(30'000, false)},
      {"30,000 trailers behind comments of one line", pdf_shapes::commented_trailers(30'000)},
      {"30,000 trailers opening hex strings", pdf_shapes::hex_trailers(30'000)},
      {"5,000 Filters referring to one string of 1 MB", pdf_shapes::shared_filter_reference(5'000, 1'000'000)},
      {"20,000 Filters referring to headers nested in one string", pdf_shapes::nested_definitions(20'000)},
  };
  for (const Case& c : cases) {
    const auto start = std::chrono::steady_clock::now();
    auto r = pg::load_guarded(c.pdf);
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_TRUE(r) << c.what << ": " << r.error().text();
    // A bound far above the linear reading's milliseconds and far below the quadratic one's.
    EXPECT_LT(took, std::chrono::milliseconds(1000)) << c.what;
  }
}

// Words inside stream data ("N G obj" in a page's text, an attached PDF's own objects) are no
// object headers of the file: a valid page is never refused for its words. Only a file whose
// damaged cross-reference a reader rebuilds from the bytes meets them, and then they count.
TEST(PdfGuard, WordsInStreamDataAreNoObjectHeaders) {
  for (const auto& [what, pdf] : {std::pair{"a page showing 4194304 0 obj", pdf_shapes::page_showing_header(4'194'304)},
                                  std::pair{"an attached PDF's object 5000000", pdf_shapes::attached_pdf_numbered(5'000'000)}}) {
    auto r = pg::load_guarded(pdf);
    EXPECT_TRUE(r) << what << ": " << r.error().text();
  }
  // The same page with its table's offset broken: the table is rebuilt from every header.
  std::string damaged = pdf_shapes::page_showing_header(50'000'000);
  const std::size_t at = damaged.rfind("startxref\n") + 10;
  damaged.replace(at, damaged.find('\n', at) - at, "17");
  auto r = pg::load_guarded(damaged);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), ExtractError::too_large(50'000'001, pg::MAX_XREF_ENTRIES, SizeMeasure::XrefEntries))
      << r.error().text();
}

// A trailer's or a cross-reference stream's dictionary is read whole by both libraries as the
// file opens: one that holds more values than MAX_XREF_VALUES (an Index of 100,000 empty ranges,
// an ID array of 300,000 numbers) is refused before either reads it; a few ranges are read.
TEST(PdfGuard, ACrossReferenceDictionaryIsBoundedByItsValues) {
  const std::uint64_t limit = pg::MAX_XREF_VALUES;
  EXPECT_TRUE(pg::load_guarded(pdf_shapes::index_pairs(10)));
  auto pairs = pg::load_guarded(pdf_shapes::index_pairs(100'000));
  ASSERT_FALSE(pairs);
  EXPECT_EQ(pairs.error().measure, SizeMeasure::XrefValues) << pairs.error().text();
  EXPECT_EQ(pairs.error().limit, limit);
  EXPECT_GE(pairs.error().size, 2 * 100'001u);
  std::string id = "/ID [";
  for (int i = 0; i < 300'000; ++i) id += "1 ";
  auto ids = pg::load_guarded(hello_page().build(1, id + "] "));
  ASSERT_FALSE(ids);
  EXPECT_EQ(ids.error().measure, SizeMeasure::XrefValues) << ids.error().text();
  EXPECT_EQ(ids.error().text(), "a cross-reference dictionary holds more than 200000 values");
}

// Each link annotation is a dictionary of some twenty values that qpdf holds once parsed: the
// values of what the pages reach are bounded in all (with their cause), and an object stream of
// many annotations counts as its values, not as one object of too many references.
TEST(PdfGuard, LinkAnnotationsCountByTheirValues) {
  auto few = pg::load_guarded(pdf_shapes::link_pages(10, 200));
  ASSERT_TRUE(few) << few.error().text();
  EXPECT_EQ(few->pages->size(), 10u);
  const std::string packed = pdf_shapes::links_in_one_object_stream(3, 25'000);
  auto many = pg::load_guarded(packed);
  ASSERT_FALSE(many);
  EXPECT_EQ(many.error(), ExtractError::too_large(40 * pg::MAX_PAGES + 1, 40 * pg::MAX_PAGES, SizeMeasure::Values))
      << many.error().text();
  EXPECT_EQ(many.error().text(), "the objects of the pages hold more than 400000 values");
  const long peak = peak_kib_in_child([&] { (void)pg::load_guarded(packed); });
  ASSERT_GE(peak, 0);
  EXPECT_LT(peak, 64 * 1024 * kResidentFactor) << "KiB";

  // 21 objects of 10,000 references each in one object stream: no object holds too many, and
  // all of them together are within the values' bound.
  std::string named;
  for (int i = 0; i < 21; ++i) named += "/A" + std::to_string(i) + " " + std::to_string(6 + i) + " 0 R ";
  PdfBuilder b = hello_page(named);
  std::vector<int> arrays;
  for (int i = 0; i < 21; ++i) arrays.push_back(b.add(missing_references(10'000)));
  auto spread = pg::load_guarded(b.build_packed(1, arrays));
  EXPECT_TRUE(spread) << spread.error().text();
}

// A resource dictionary shared by many pages is read again for every page, and each entry of a
// Font dictionary makes a font: what the pages' reading loads is counted page by page, and a
// file past it is refused with its cause.
TEST(PdfGuard, SharedResourcesCountForEveryPageThatLoadsThem) {
  for (const auto& [what, pdf] : {std::pair{"100 pages sharing 100 fonts", pdf_shapes::shared_fonts(100, 100)},
                                  std::pair{"100 pages sharing 100 forms", pdf_shapes::shared_xobjects(100, 100, 5)}}) {
    auto r = pg::load_guarded(pdf);
    EXPECT_TRUE(r) << what << ": " << r.error().text();
  }
  struct Case {
    const char* what;
    std::string pdf;
    std::uint64_t limit;
  };
  const Case cases[] = {
      {"1,000 pages sharing 1,000 fonts", pdf_shapes::shared_fonts(1'000, 1'000), 25 * pg::MAX_PAGES},
      {"1,000 pages sharing 5,000 forms", pdf_shapes::shared_xobjects(1'000, 5'000, 5), 250 * pg::MAX_PAGES},
  };
  for (const Case& c : cases) {
    auto r = pg::load_guarded(c.pdf);
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(r.error().measure, SizeMeasure::ResourceEntries) << c.what << ": " << r.error().text();
    EXPECT_EQ(r.error().limit, c.limit) << c.what;
    EXPECT_GT(r.error().size, c.limit) << c.what;
  }
  EXPECT_EQ(ExtractError::too_large(250'001, 250'000, SizeMeasure::ResourceEntries).text(),
            "the pages load more than 250000 resource entries");
}

// The pages the guard counted are the reader's: each listing of a page counts, and no page past
// the root's Count does (the walks of the pages for their images keep to it).
TEST(PdfGuard, TheLoadedDocumentTellsThePagesItCounted) {
  auto repeated = pg::load_guarded(pdf_fixture::repeated_page_pdf(2));
  ASSERT_TRUE(repeated) << repeated.error().text();
  EXPECT_EQ(repeated->pages->size(), 2u);
  // Nor more than the file has objects, as the text reader takes them.
  auto past = pg::load_guarded(pdf_fixture::repeated_page_pdf(5));
  ASSERT_TRUE(past) << past.error().text();
  EXPECT_EQ(past->pages->size(), 3u);
  PdfBuilder b = hello_page("", "[3 0 R 6 0 R]");
  b.add("<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] >>");
  auto counted = pg::load_guarded(b.build(1));
  ASSERT_TRUE(counted) << counted.error().text();
  EXPECT_EQ(counted->pages->size(), 1u);
}
