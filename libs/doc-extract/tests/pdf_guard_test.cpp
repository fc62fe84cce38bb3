// The PDF load guard against decoded sizes, on hand-written documents.
#include "velmorrith/doc-extract/pdf_guard.hpp"

#include <gtest/gtest.h>
#include <zlib.h>

#include <cstring>
#include <fstream>

#include "velmorrith/doc_extract_testing/pdf_fixture.hpp"

namespace pg = velmorrith::pdf_guard;
using velmorrith::doc_extract::ExtractError;
using velmorrith::doc_extract::ExtractErrorKind;
using pdf_fixture::PdfBuilder;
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
  // An image codec as the last filter counts with its encoded length; a filter the guard
  // cannot measure counts as just over the cap, wherever it stands.
  EXPECT_EQ(pg::decoded_length(std::string(777, 'j'), {{"DCTDecode"}}, 1000), 777u);
  EXPECT_EQ(pg::decoded_length(zlib_compress(text), {{"FlateDecode", "DCT"}}, 5000), 1000u);
  EXPECT_EQ(pg::decoded_length("x", {{"DCTDecode", "FlateDecode"}}, 100), 101u);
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
  pg::StreamFilters late{{"LZWDecode"}, false};
  EXPECT_EQ(pg::decoded_length(lzw_literals(data, true), {{"LZWDecode"}}, 10000), 600u);
  EXPECT_EQ(pg::decoded_length(lzw_literals(data, false), late, 10000), 600u);
  EXPECT_NE(pg::decoded_length(lzw_literals(data, false), {{"LZWDecode"}}, 10000), 600u);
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
  // does, so only a guard that decrypts sees the 60 MB.
  const std::string plain = doc_with({flate_stream_of_zeros(60'000'000)});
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
  EXPECT_LT(peak_kib - std::min(peak_kib, before_kib), 100u * 1024) << "KiB above the resident size before";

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
