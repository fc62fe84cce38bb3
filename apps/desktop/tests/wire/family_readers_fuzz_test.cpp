// Random input against the readers of the practice and session-history records, the session
// list cursor and the upload header filter: none throws, each agrees with a plainly written
// reference of its rule, and what a record reader accepts reads back the same once written.
#include <charconv>
#include <string>

#include <gtest/gtest.h>

#include "velmorrith/platform/shell.hpp"
#include "velmorrith/support/json.hpp"
#include "velmorrith/support_testing/fuzz_rng.hpp"
#include "wire/wire_kept.hpp"
#include "wire/wire_practice.hpp"

namespace {

namespace shell = velmorrith::platform::shell;
namespace json = velmorrith::json;
using namespace velmorrith::desktop;
using namespace velmorrith::desktop::wire;

using Rng = velmorrith::testing::FuzzRng;

// Gives 0 to max_len bytes. About one byte in ten is drawn from all 256 values instead of the
// alphabet, so NUL, control bytes and broken UTF-8 turn up in otherwise plausible text.
std::string pick(Rng& rng, std::string_view alphabet, std::size_t max_len) {
  std::string s;
  const std::size_t n = rng.below(max_len + 1);
  for (std::size_t i = 0; i < n; ++i) {
    if (rng.below(10) == 0) s.push_back(static_cast<char>(rng.below(256)));
    else s.push_back(alphabet[rng.below(alphabet.size())]);
  }
  return s;
}

struct CursorParts {
  std::int64_t ended = 0;
  std::string id;
};

// The cursor rule written out directly: a sign, digits that std::from_chars takes whole in 64
// bits, "|", then 1 to 64 of [A-Za-z0-9-].
std::optional<CursorParts> reference_cursor(std::string_view text) {
  // Splits at the first bar, so a second one ends up in the id and is refused there: "1|a|b" gives
  // the id "a|b".
  const auto bar = text.find('|');
  if (bar == std::string_view::npos) return std::nullopt;
  std::string_view digits = text.substr(0, bar);
  const std::string_view id = text.substr(bar + 1);
  const bool negative = !digits.empty() && digits.front() == '-';
  // Takes off one sign at most; "+-5" leaves "-5", which the digit loop refuses.
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) digits.remove_prefix(1);
  if (digits.empty()) return std::nullopt;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  // std::from_chars accepts a leading minus but no plus, so the minus goes back on and the plus
  // stays off. Converting with the sign attached also lets the smallest value,
  // -9223372036854775808, through, whose digits alone would not fit.
  const std::string number = (negative ? "-" : "") + std::string(digits);
  std::int64_t value = 0;
  auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), value);
  // A number outside 64 bits comes back as an error code and makes the whole cursor invalid; it is
  // not clamped.
  if (ec != std::errc() || end != number.data() + number.size()) return std::nullopt;
  if (id.empty() || id.size() > 64) return std::nullopt;
  for (char c : id) {
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-')) return std::nullopt;
  }
  return CursorParts{value, std::string(id)};
}

TEST(FamilyReadersFuzz, SessionCursorAgreesWithItsRule) {
  Rng rng(37);
  const std::string digits = "0123456789";
  for (int i = 0; i < 60000; ++i) {
    std::string text;
    // Three kinds of text: noise over the cursor's characters; near-valid cursors with up to 21
    // digits, more than the 19 of the largest 64-bit value, and now and then an id past 64; and
    // numbers that fit, with ids of up to 66 bytes around the length limit.
    switch (rng.below(3)) {
      case 0: text = pick(rng, "+-0123456789|aZ-_ ", 30); break;
      case 1:
        text = std::string(rng.below(3) == 0 ? "-" : rng.below(2) ? "+" : "") + pick(rng, digits, 21) + "|" +
               pick(rng, "abcXYZ019-", rng.below(8) == 0 ? 70 : 10);
        break;
      default: text = std::to_string(static_cast<std::int64_t>(rng.next())) + "|" + pick(rng, "aB3-|", 66); break;
    }
    auto got = wire::read_session_cursor(text);
    auto want = reference_cursor(text);
    // Stops the test on a disagreement, so the comparisons below read `want` only when it holds a
    // value.
    ASSERT_EQ(got.has_value(), want.has_value()) << text;
    if (got) {
      EXPECT_EQ(got->ended_at_ms, want->ended) << text;
      EXPECT_EQ(got->id, want->id) << text;
    }
  }
}

TEST(FamilyReadersFuzz, HeaderFilterKeepsOnlyVisibleAscii) {
  Rng rng(71);
  for (int i = 0; i < 20000; ++i) {
    std::string value = pick(rng, "ab 12\t+", 40);
    shell::Headers h;
    // Added in one case and looked up in another, so each round also relies on names matching
    // regardless of case.
    h.add("X-Bytes", value);
    auto got = wire::text_header(h, "x-bytes");
    bool visible = true;
    // Tab is the one control byte allowed. An empty value passes the loop untouched and must
    // therefore come back as present and empty.
    for (unsigned char c : value) visible = visible && (c == '\t' || (c >= 0x20 && c <= 0x7E));
    ASSERT_EQ(got.has_value(), visible) << value;
    if (got) {
      EXPECT_EQ(*got, value);
    }
  }
}

// A random JSON value of a small depth, biased towards the records' own keys.
json::Value random_value(Rng& rng, int depth) {
  static const std::string_view keys[] = {"id", "text", "origin", "sourceId", "relativePath", "topic", "ordinal", "slot",
                                          "label", "aboutYou", "startedAtMs", "endedAtMs", "durationSeconds",
                                          "questions", "answered", "skipped", "items", "kind", "question", "answer", "x"};
  // At depth 0 only the six scalar kinds can be drawn, which is what ends the recursion.
  switch (depth <= 0 ? rng.below(6) : rng.below(8)) {
    case 0: return json::Value(nullptr);
    case 1: return json::Value(rng.below(2) == 0);
    // Shifting right by 0 to 63 bits spreads the numbers over all magnitudes, down to 0 or -1, so
    // that small fields such as a slot also see values in their range.
    case 2: return json::Value(static_cast<std::int64_t>(rng.next()) >> rng.below(64));
    case 3: return json::Value(static_cast<double>(rng.below(1000)) / 7.0);
    // Unsigned values reach past the largest signed 64-bit integer, which a reader of a signed
    // field has to refuse without wrapping.
    case 4: return json::Value(static_cast<std::uint64_t>(rng.next()));
    // The alphabet is picked byte by byte, so the two bytes of the accented letter can come apart
    // and give invalid UTF-8.
    case 5: return json::Value(pick(rng, "ab\"\\ é", 6));
    case 6: {
      json::Array a;
      for (std::size_t n = rng.below(5); n > 0; --n) a.push_back(random_value(rng, depth - 1));
      return json::Value(std::move(a));
    }
    default: {
      json::Object o;
      // Keys are drawn with repetition and appended unchecked, so an object can hold the same key
      // twice.
      for (std::size_t n = rng.below(9); n > 0; --n) o.push_back({std::string(keys[rng.below(std::size(keys))]), random_value(rng, depth - 1)});
      return json::Value(std::move(o));
    }
  }
}

TEST(FamilyReadersFuzz, RecordReadersNeverThrowAndReadBackWhatTheyWrite) {
  Rng rng(2112);
  int questions = 0;
  for (int i = 0; i < 40000; ++i) {
    json::Value v = random_value(rng, 3);
    // Every third value is shaped like a question, so the accepting paths are reached too.
    if (i % 3 == 0) {
      json::Object o{{"id", pick(rng, "0af", 4)}, {"text", pick(rng, "ab ?", 8)}, {"origin", "asked"}};
      // `extra` points into `v`, so its members must be copied before `v` is replaced below. They
      // follow the three valid fields and can repeat them or bring a `topic` or `sourceId` of any
      // type.
      if (const json::Object* extra = v.if_object()) {
        for (const auto& member : *extra) o.push_back(member);
      }
      v = json::Value(std::move(o));
    }
    // Every reader gets every value, whatever record it resembles. For this reader and the next,
    // only a non-empty refusal text is checked.
    auto session = wire::read_new_private_session(v);
    if (!session) {
      EXPECT_FALSE(session.error().empty());
    }
    auto file = wire::read_session_file_dto(v);
    if (!file) {
      EXPECT_FALSE(file.error().empty());
    }
    auto cursor = wire::read_practice_cursor(v);
    if (cursor) {
      // If the reader refused its own written record, value() would throw and the test would fail,
      // so no separate check is needed.
      EXPECT_EQ(wire::read_practice_cursor(wire::write(*cursor)).value(), *cursor);
    }
    auto q = wire::read_practice_question(v);
    if (q) {
      ++questions;
      EXPECT_EQ(wire::read_practice_question(wire::write(*q)).value(), *q);
    }
  }
  // The generator reaches the accepting paths, not only the refusals.
  EXPECT_GT(questions, 0);
}

}  // namespace
