// The helper's answer format: what the parent accepts and what it refuses.
#include <gtest/gtest.h>

#include "printers.hpp"
#include "protocol.hpp"

using namespace velmorrith::doc_extract;
namespace protocol = velmorrith::doc_extract::protocol;

namespace {
std::optional<ExtractedDocument> round_trip(const ExtractedDocument& doc) {
  const auto framed = protocol::frame_success(protocol::encode_document(doc));
  auto body = protocol::unframe(framed);
  if (!body || !*body) return std::nullopt;
  return protocol::decode_document(**body);
}
}  // namespace

TEST(Protocol, DocumentsAndErrorsRoundTrip) {
  const ExtractedDocument doc{std::string("caf\xC3\xA9\0x\n", 8), {{"page 1", 0}, {"heading: \xE2\x82\xAC", 5}}};
  EXPECT_EQ(round_trip(doc), doc);
  EXPECT_EQ(round_trip(ExtractedDocument{}), ExtractedDocument{});
  for (const ExtractError& e : {ExtractError::too_large(7, 6), ExtractError::timed_out(std::chrono::milliseconds(1500)),
                                ExtractError::no_text_layer(), ExtractError::password_protected(),
                                ExtractError::legacy_office(), ExtractError::parse("bad \xC3\xA9"),
                                ExtractError::unsupported("")}) {
    auto got = protocol::unframe(protocol::frame_error(e));
    ASSERT_TRUE(got);
    ASSERT_FALSE(*got);
    EXPECT_EQ(got->error(), e);
  }
}

TEST(Protocol, MalformedAnswersAreRefused) {
  const std::string good = protocol::frame_success(protocol::encode_document({"text", {{"page 1", 0}}}));
  ASSERT_TRUE(protocol::unframe(good));
  // Every truncation, and any byte after the trailer.
  for (std::size_t n = 0; n < good.size(); ++n) EXPECT_FALSE(protocol::unframe(good.substr(0, n))) << n;
  EXPECT_FALSE(protocol::unframe(good + "x"));
  // Bodies that lie about their lengths or carry invalid UTF-8.
  const auto decode = [](std::string body) { return protocol::decode_document(body); };
  protocol::Writer w;
  w.u64(5);
  w.bytes("ab\xFF" "cd");
  w.u64(0);
  EXPECT_FALSE(decode(std::move(w).take()));
  protocol::Writer many;
  many.u64(0);
  many.u64(UINT64_MAX);  // more sections than bytes
  EXPECT_FALSE(decode(std::move(many).take()));
  protocol::Writer trailing;
  trailing.u64(1);
  trailing.bytes("a");
  trailing.u64(0);
  trailing.bytes("extra");
  EXPECT_FALSE(decode(std::move(trailing).take()));
  protocol::Writer huge_text;
  huge_text.u64(MAX_EXTRACTED_BYTES + 1);
  EXPECT_FALSE(decode(std::move(huge_text).take()));
}

TEST(Protocol, ResultCapsOnTextAndLabels) {
  ExtractedDocument big;
  big.text.assign(MAX_EXTRACTED_BYTES + 1, 'x');
  EXPECT_EQ(protocol::enforce_result_caps(big).error(), ExtractError::too_large(MAX_EXTRACTED_BYTES + 1, MAX_EXTRACTED_BYTES));
  ExtractedDocument labels;
  labels.text = "x";
  const std::string label(1'000'000, 'L');
  for (int i = 0; i < 53; ++i) labels.sections.push_back({label, 0});
  auto capped = protocol::enforce_result_caps(labels);
  ASSERT_FALSE(capped);
  EXPECT_EQ(capped.error(), ExtractError::too_large(53 * 1'000'008ull, MAX_EXTRACTED_BYTES));
  labels.sections.resize(52);
  EXPECT_TRUE(protocol::enforce_result_caps(labels));
}
