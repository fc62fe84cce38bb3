// Mutated index files against both readers: never a crash or an exception, and every index
// they accept writes back to text they read to the same index.
#include <gtest/gtest.h>

#include "velmorrith/kept-conversations/kept_store.hpp"
#include "velmorrith/kept-conversations/originals_cache.hpp"
#include "velmorrith/support_testing/fuzz_rng.hpp"

namespace {

namespace kc = velmorrith::kept_conversations;

using Rng = velmorrith::testing::FuzzRng;

// Makes one to four random edits to a copy of the text. They work on bytes, not on JSON tokens, so
// a result may be broken anywhere or still parse.
std::string mutate(std::string s, Rng& rng) {
  // The long number is 2^64, one more than a 64-bit unsigned integer holds, and the byte 0xff
  // never occurs in valid UTF-8.
  static constexpr std::string_view kPieces[] = {"{", "}", "[", "]", ",", ":", "\"", "-1", "1.5", "18446744073709551616",
                                                 "null", "true", "\"kind\"", "\"note\"", "\\u0000", "\xff", " "};
  const std::size_t edits = 1 + rng.below(4);
  // Erasing can empty the text, which leaves no position to pick, so the loop stops early.
  for (std::size_t i = 0; i < edits && !s.empty(); ++i) {
    const std::size_t at = rng.below(s.size());
    switch (rng.below(3)) {
      // A count that runs past the end is cut there: at the last byte, erasing 8 removes one.
      case 0: s.erase(at, 1 + rng.below(8)); break;
      case 1: s.insert(at, kPieces[rng.below(std::size(kPieces))]); break;
      default: s[at] = static_cast<char>(rng.below(256)); break;
    }
  }
  return s;
}

TEST(IndexFuzz, KeptReaderNeverThrowsAndRoundTrips) {
  // Only the first entry has "pinned", so edits start from both the written and the absent form.
  const std::string seed =
      R"({"entries":{"note:n":{"kind":"note","id":"n","kept_at_ms":1,"turns":2,"stored_bytes":33,"pinned":true},)"
      R"("conversation:c":{"kind":"conversation","id":"c","kept_at_ms":9,"turns":0,"stored_bytes":40}}})";
  Rng rng(29);
  for (int i = 0; i < 20000; ++i) {
    const std::string text = mutate(seed, rng);
    auto idx = kc::parse_kept_index(text);
    // Refusing a mutated text is a correct answer; only accepted ones go on to the round trip.
    if (!idx) continue;
    auto again = kc::parse_kept_index(kc::write_kept_index(*idx));
    ASSERT_TRUE(again) << text;
    EXPECT_EQ(again->entries, idx->entries) << text;
  }
}

TEST(IndexFuzz, OriginalsReaderNeverThrowsAndRoundTrips) {
  // Sealing adds 32 bytes, hence 1 and 33, 0 and 32. The pinned "z" belongs to no entry.
  const std::string seed =
      R"({"entries":{"d1":{"knowledge_base_id":"k","bytes":1,"stored_bytes":33,"last_opened_ms":5},)"
      R"("d2":{"knowledge_base_id":"j","bytes":0,"stored_bytes":32,"last_opened_ms":7}},"pinned":["k","z"]})";
  Rng rng(16);
  for (int i = 0; i < 20000; ++i) {
    const std::string text = mutate(seed, rng);
    auto idx = kc::parse_originals_index(text);
    if (!idx) continue;
    auto again = kc::parse_originals_index(kc::write_originals_index(*idx));
    ASSERT_TRUE(again) << text;
    EXPECT_EQ(again->entries, idx->entries) << text;
    EXPECT_EQ(again->pinned, idx->pinned) << text;
  }
}

}  // namespace
