// The helper's answer format: what the parent accepts and what it refuses.
#include <gtest/gtest.h>

#include "printers.hpp"
#include "protocol.hpp"

using namespace velmorrith::doc_extract;
namespace protocol = velmorrith::doc_extract::protocol;

namespace {
// Takes a document through the whole path: encoded, framed, unframed, decoded. The outer test on
// body asks whether the frame was accepted, the inner one whether it carried a success; either
// failing gives nullopt, which equals no document.
std::optional<ExtractedDocument> round_trip(const ExtractedDocument& doc) {
  const auto framed = protocol::frame_success(protocol::encode_document(doc));
  auto body = protocol::unframe(framed);
  if (!body || !*body) return std::nullopt;
  return protocol::decode_document(**body);
}
}  // namespace

TEST(Protocol, DocumentsAndErrorsRoundTrip) {
  // The length 8 is given because the text holds a NUL byte, at which a plain literal would be
  // cut. The second section starts at byte 5, just after the two-byte é, so offsets count bytes
  // and not characters.
  ExtractedDocument doc{std::string("caf\xC3\xA9\0x\n", 8), {{"page 1", 0}, {"heading: \xE2\x82\xAC", 5}}, std::nullopt};
  EXPECT_EQ(round_trip(doc), doc);
  EXPECT_EQ(round_trip(ExtractedDocument{}), ExtractedDocument{});
  // A partly read document keeps its note, the empty note included.
  doc.incomplete = "page 5 of 5 could not be read";
  EXPECT_EQ(round_trip(doc), doc);
  doc.incomplete = "";
  EXPECT_EQ(round_trip(doc), doc);
  for (const ExtractError& e : {ExtractError::too_large(7, 6), ExtractError::too_large(9, 8, SizeMeasure::Pages),
                                ExtractError::too_large(4, 3, SizeMeasure::PageTreeLevels),
                                ExtractError::too_large(4, 3, SizeMeasure::PageTreeEntries),
                                ExtractError::too_large(4, 3, SizeMeasure::References),
                                ExtractError::too_large(4, 3, SizeMeasure::XrefEntries),
                                ExtractError::too_large(4, 3, SizeMeasure::XrefValues),
                                ExtractError::too_large(4, 3, SizeMeasure::Values),
                                ExtractError::too_large(4, 3, SizeMeasure::ResourceEntries),
                                ExtractError::timed_out(std::chrono::milliseconds(1500)),
                                ExtractError::no_text_layer(), ExtractError::password_protected(),
                                ExtractError::legacy_office(), ExtractError::parse("bad \xC3\xA9"),
                                ExtractError::unsupported("")}) {
    // Two layers again: got says that the frame is well formed, and *got being false says that it
    // carries an error. A refused frame would therefore not pass for a reported error.
    auto got = protocol::unframe(protocol::frame_error(e));
    ASSERT_TRUE(got);
    ASSERT_FALSE(*got);
    EXPECT_EQ(got->error(), e);
  }
  // A size whose measure names nothing is no answer.
  std::string unknown_measure = protocol::frame_error(ExtractError::too_large(9, 8, SizeMeasure::ResourceEntries));
  // Checks that byte 30 really is the measure before it is changed. If the frame layout moves, the
  // test stops here instead of altering some other byte and passing for the wrong reason.
  ASSERT_EQ(unknown_measure[30], '\x08');
  unknown_measure[30] = '\x09';
  EXPECT_FALSE(protocol::unframe(unknown_measure));
}

TEST(Protocol, MalformedAnswersAreRefused) {
  const std::string good = protocol::frame_success(protocol::encode_document({"text", {{"page 1", 0}}, std::nullopt}));
  // The intact answer must be accepted first, or the refusals below would prove nothing.
  ASSERT_TRUE(protocol::unframe(good));
  // Every truncation, and any byte after the trailer.
  for (std::size_t n = 0; n < good.size(); ++n) EXPECT_FALSE(protocol::unframe(good.substr(0, n))) << n;
  EXPECT_FALSE(protocol::unframe(good + "x"));
  // Bodies that lie about their lengths or carry invalid UTF-8.
  const auto decode = [](std::string body) { return protocol::decode_document(body); };
  // A document body is the text's length, the text, the number of sections, the sections and the
  // partly-read mark. Here the lengths all agree, so the byte FF in the text is the one fault.
  protocol::Writer w;
  w.u64(5);
  // The literal is split because c and d are hex digits and would otherwise be taken into the \xFF
  // escape.
  w.bytes("ab\xFF" "cd");
  w.u64(0);
  w.u8(0);
  EXPECT_FALSE(decode(std::move(w).take()));
  // The partly-read mark is 0 or 1, and its note must be there, bounded and UTF-8.
  for (const std::string& tail : {std::string("\x02"), std::string("\x01"), std::string("\x01\x03\0\0\0ab"),
                                 std::string("\x01\x01\0\0\0\xC3"), std::string("\x01\xFF\xFF\xFF\xFF")}) {
    // Each tail follows a sound start, the text "a" and no sections, so the refusal has to come
    // from the tail.
    protocol::Writer t;
    t.u64(1);
    t.bytes("a");
    t.u64(0);
    t.bytes(tail);
    EXPECT_FALSE(decode(std::move(t).take())) << tail.size();
  }
  protocol::Writer many;
  many.u64(0);
  // The count has to be checked against the bytes left before room is made for the sections;
  // reserving space for this many would fail in the allocation instead of giving a refusal.
  many.u64(UINT64_MAX);  // more sections than bytes
  EXPECT_FALSE(decode(std::move(many).take()));
  // This body is complete up to and including its mark; the five bytes left over are enough to
  // refuse it.
  protocol::Writer trailing;
  trailing.u64(1);
  trailing.bytes("a");
  trailing.u64(0);
  trailing.u8(0);
  trailing.bytes("extra");
  EXPECT_FALSE(decode(std::move(trailing).take()));
  // The length alone is written, one above the cap, so the test needs no text of that size.
  protocol::Writer huge_text;
  huge_text.u64(MAX_EXTRACTED_BYTES + 1);
  EXPECT_FALSE(decode(std::move(huge_text).take()));
}

TEST(Protocol, ResultCapsOnTextAndLabels) {
  ExtractedDocument big;
  big.text.assign(MAX_EXTRACTED_BYTES + 1, 'x');
  // One byte over is enough, and the error reports the measured size together with the limit.
  EXPECT_EQ(protocol::enforce_result_caps(big).error(), ExtractError::too_large(MAX_EXTRACTED_BYTES + 1, MAX_EXTRACTED_BYTES));
  ExtractedDocument labels;
  labels.text = "x";
  const std::string label(1'000'000, 'L');
  // Each section counts as its label plus 8 bytes, so 53 of them make 53 * 1,000,008 = 53,000,424.
  // The one-byte text is not part of that sum.
  for (int i = 0; i < 53; ++i) labels.sections.push_back({label, 0});
  auto capped = protocol::enforce_result_caps(labels);
  ASSERT_FALSE(capped);
  EXPECT_EQ(capped.error(), ExtractError::too_large(53 * 1'000'008ull, MAX_EXTRACTED_BYTES));
  // One section fewer makes 52,000,416, which is within the cap. The two cases hold the limit
  // between these sums, so a changed MAX_EXTRACTED_BYTES needs new counts here.
  labels.sections.resize(52);
  EXPECT_TRUE(protocol::enforce_result_caps(labels));
}

TEST(Protocol, HelperTextsAreMadeValidUtf8) {
  // A reader's message may quote bytes of the file; it arrives mended instead of turning into a
  // helper fault.
  auto got = protocol::unframe(protocol::frame_error(ExtractError::parse("bad \xFF byte")));
  ASSERT_TRUE(got);
  ASSERT_FALSE(*got);
  // EF BF BD is U+FFFD, the replacement character; the one bad byte becomes one of them and the
  // words around it stay.
  EXPECT_EQ(got->error(), ExtractError::parse("bad \xEF\xBF\xBD byte"));
  // The note ends in the first byte of a two-byte character. Mending it is the encoder's work: a
  // decoder that replaced bytes would break the rule, tested further down, that an accepted body
  // encodes back to exactly what was read.
  ExtractedDocument doc{"t", {}, std::string("note \xC3")};
  const std::string framed = protocol::frame_success(protocol::encode_document(doc));
  auto body = protocol::unframe(framed);
  ASSERT_TRUE(body && *body);
  auto decoded = protocol::decode_document(**body);
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->incomplete, "note \xEF\xBF\xBD");
}

namespace {
namespace pi = velmorrith::pdf_images;

// The arguments are in reading order, while the braces below follow the order of PlanEntry's own
// fields.
pi::PlanEntry entry(bool figure, std::uint64_t index, std::uint32_t page, std::optional<std::string> reason = {}) {
  return {std::move(reason), index, page, figure};
}

// Builds a whole PGM or PPM file: for P5, 3, 4 and 1 channel the header "P5\n3 4\n255\n" and 12
// sample bytes. Magic and channels are separate arguments so that a test can make them disagree.
std::string pnm(const char* magic, std::uint32_t w, std::uint32_t h, std::size_t channels) {
  return std::string(magic) + "\n" + std::to_string(w) + " " + std::to_string(h) + "\n255\n" +
         std::string(std::size_t{w} * h * channels, '\x7F');
}

pi::PageImageOutcome image(pi::PageImageFormat format, std::uint32_t w, std::uint32_t h, std::string data,
                           std::uint32_t page = 3) {
  return pi::PageImageOutcome::rendered(pi::PageImage{std::move(data), page, w, h, format});
}
}  // namespace

TEST(Protocol, PlansRoundTripAndKeepTheirShape) {
  // Scans come first, then figures, each kind numbered from 0. Pages may be left out between
  // scans, and two figures may share a page. The last entry's empty reason must come back as a
  // reason, not as none.
  const std::vector<pi::PlanEntry> plan = {entry(false, 0, 1), entry(false, 1, 4, "no text and no image on this page"),
                                           entry(true, 0, 2), entry(true, 1, 2, "")};
  EXPECT_EQ(protocol::decode_plan(protocol::encode_plan(plan)), plan);
  EXPECT_EQ(protocol::decode_plan(protocol::encode_plan({})), std::vector<pi::PlanEntry>{});
  // Plans that no walk makes: a scan after a figure, an index out of turn, page 0.
  const std::vector<std::vector<pi::PlanEntry>> broken = {
      {entry(true, 0, 2), entry(false, 0, 1)},
      {entry(false, 1, 1)},
      {entry(false, 0, 1), entry(false, 0, 2)},
      {entry(true, 0, 2), entry(true, 2, 3)},
      {entry(false, 0, 0)},
  };
  // The encoder writes these plans as they are given; it is the decoder that keeps the rules.
  // Figures 0 and 2, for example, are refused because index 1 is missing between them.
  for (const auto& p : broken) EXPECT_FALSE(protocol::decode_plan(protocol::encode_plan(p))) << p.size();
  // Truncations, a trailing byte, a flag byte that is neither 0 nor 1, a count past the body.
  const std::string good = protocol::encode_plan(plan);
  for (std::size_t n = 0; n < good.size(); ++n) EXPECT_FALSE(protocol::decode_plan(good.substr(0, n))) << n;
  EXPECT_FALSE(protocol::decode_plan(good + "x"));
  std::string bad_flag = protocol::encode_plan({entry(false, 0, 1)});
  // The body opens with the entry count in 8 bytes, so byte 8 is the first one of the only entry,
  // its figure flag.
  bad_flag[8] = '\x02';
  EXPECT_FALSE(protocol::decode_plan(bad_flag));
  protocol::Writer many;
  many.u64(UINT64_MAX);
  EXPECT_FALSE(protocol::decode_plan(std::move(many).take()));
}

TEST(Protocol, RenderedImagesRoundTripWithinTheirLimits) {
  using F = pi::PageImageFormat;
  // Both 3 x 4 and 4 x 3 come to exactly 12 pixels, so the good images below also show that the
  // limit itself is allowed.
  const std::uint64_t max_pixels = 12;
  const std::vector<std::optional<pi::PageImageOutcome>> good = {
      std::nullopt,
      pi::PageImageOutcome::skipped("unsupported image encoding JPXDecode", 4),
      image(F::Pgm, 3, 4, pnm("P5", 3, 4, 1)),
      image(F::Ppm, 4, 3, pnm("P6", 4, 3, 3)),
      image(F::Jpeg, 2, 2, "\xFF\xD8 jpeg bytes"),
  };
  // Besides images and a skipped page, the list holds nullopt: an answer with no outcome is valid
  // too and must come back as such.
  for (const auto& o : good) {
    const auto decoded = protocol::decode_rendered(protocol::encode_rendered(o), max_pixels);
    ASSERT_TRUE(decoded);
    EXPECT_EQ(*decoded, o);
  }
  // Images the request's limits would not have let through, or whose file does not match.
  const std::vector<pi::PageImageOutcome> refused = {
      image(F::Pgm, 4, 4, pnm("P5", 4, 4, 1)),          // 16 pixels over the 12 asked for
      image(F::Jpeg, 0, 5, "jpeg"),                      // an empty side
      image(F::Jpeg, 2, 2, ""),                          // no file
      image(F::Pgm, 3, 4, pnm("P5", 3, 4, 1) + "x"),     // one byte too many
      image(F::Pgm, 3, 4, pnm("P5", 4, 3, 1)),          // the header's size differs
      image(F::Ppm, 3, 4, pnm("P5", 3, 4, 3)),          // the header's kind differs
      image(F::Ppm, 3, 4, pnm("P6", 3, 4, 1)),          // too few samples for colour
      image(F::Pgm, 2, 2, pnm("P5", 2, 2, 1), 0),       // page 0
      image(static_cast<F>(3), 2, 2, "data"),            // no such format
  };
  // Length alone would not catch two of these. With its sides swapped the PGM still has 12
  // samples, and P5 with three channels is as long as the P6 file expected, so the header has to
  // be compared as well.
  for (std::size_t k = 0; k < refused.size(); ++k) {
    EXPECT_FALSE(protocol::decode_rendered(protocol::encode_rendered(refused[k]), max_pixels)) << k;
  }
  const std::string body = protocol::encode_rendered(good[3]);
  for (std::size_t n = 0; n < body.size(); ++n) EXPECT_FALSE(protocol::decode_rendered(body.substr(0, n), max_pixels)) << n;
  EXPECT_FALSE(protocol::decode_rendered(body + "x", max_pixels));
  // The length 2 is needed because the string starts with a NUL byte, which would otherwise end it
  // at once.
  EXPECT_FALSE(protocol::decode_rendered(std::string("\0x", 2), max_pixels));
  // A pending entry is never an answer: kind 2 is refused.
  std::string pending = protocol::encode_rendered(pi::PageImageOutcome::skipped("r", 1));
  pending[1] = '\x02';
  EXPECT_FALSE(protocol::decode_rendered(pending, max_pixels));
}

TEST(Protocol, MutatedBodiesAreDecodedSafely) {
  // Bytes flipped, cut or repeated anywhere: the decoders refuse or return a value that
  // encodes back to what they read.
  using F = pi::PageImageFormat;
  const std::string document = protocol::encode_document({"page one\npage two\n", {{"page 1", 0}, {"page 2", 9}}, "n"});
  const std::string plan = protocol::encode_plan({entry(false, 0, 1), entry(false, 1, 3, "reason"), entry(true, 0, 2)});
  const std::string rendered = protocol::encode_rendered(image(F::Pgm, 3, 2, pnm("P5", 3, 2, 1)));
  // A fixed seed makes every run try the same mutations, so a failure can be repeated. It must not
  // be zero: the xorshift steps below would then return zero for ever.
  std::uint64_t state = 0x9E3779B97F4A7C15ull;
  const auto next = [&] {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    return state;
  };
  // Works on its own copy, which must not be empty because of the remainders by its size. A
  // mutation may leave the body as it was, by writing the same byte or repeating none, so being
  // accepted is not a failure in itself.
  const auto mutate = [&](std::string s) {
    switch (next() % 3) {
      case 0: s[next() % s.size()] = static_cast<char>(next()); break;
      case 1: s.resize(next() % s.size()); break;
      default: {
        // Repeats up to 15 bytes in place: "abcdef" at 2 with three bytes becomes "abcdecdef".
        // Near the end substr simply gives fewer.
        const std::size_t at = next() % s.size();
        s.insert(at, s.substr(at, next() % 16));
      }
    }
    return s;
  };
  for (int round = 0; round < 3000; ++round) {
    const std::string d = mutate(document);
    // Encoding back to the same bytes means that a document has one accepted form; a decoder that
    // overlooked a stray or altered byte would show up here.
    if (auto doc = protocol::decode_document(d)) {
      EXPECT_EQ(protocol::encode_document(*doc), d);
    }
    const std::string p = mutate(plan);
    if (auto got = protocol::decode_plan(p)) {
      EXPECT_EQ(protocol::encode_plan(*got), p);
    }
    const std::string r = mutate(rendered);
    // The limit of 6 is just the 3 x 2 pixels of the unchanged image, so a mutation that enlarges
    // a side goes over it.
    if (auto got = protocol::decode_rendered(r, 6)) {
      EXPECT_EQ(protocol::encode_rendered(*got), r);
    }
  }
}
