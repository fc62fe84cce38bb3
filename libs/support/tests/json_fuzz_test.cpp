// Pseudo-random and mutated documents against the strict reader: it must never crash, every
// refusal must carry one of its fixed messages at an offset inside the input, nothing that
// nlohmann's own validator refuses may be accepted, and every accepted document must re-dump to
// text that parses back to an equal value.

#include <bit>
#include <cmath>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "velmorrith/support/json.hpp"
#include "velmorrith/support_testing/fuzz_rng.hpp"

namespace {

namespace json = velmorrith::json;

// Small deterministic generator, so every platform sees the same inputs.
using Rng = velmorrith::testing::FuzzRng;

// Writes one code point as UTF-8: U+00E9 gives C0 | 3 = C3, then 80 | 29 = A9. Nothing checks for
// surrogates or values above 10FFFF, so callers must stay out of those ranges.
void append_utf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// Makes up to 11 characters, favouring those a JSON writer must escape or encode in several bytes.
// The result is valid UTF-8, so a dumped value can be expected to read back.
std::string random_text(Rng& rng) {
  std::string s;
  const std::size_t n = rng.below(12);
  for (std::size_t i = 0; i < n; ++i) {
    switch (rng.below(6)) {
      case 0: append_utf8(s, static_cast<std::uint32_t>(rng.below(0x20))); break;  // controls, NUL
      case 1: s += "\"\\/"[rng.below(3)]; break;
      // Stops at U+D7FF, just short of the surrogates, which have no valid UTF-8 form.
      case 2: append_utf8(s, static_cast<std::uint32_t>(0x80 + rng.below(0xD800 - 0x80))); break;
      // The highest value drawn is 10000 + FFFFF = 10FFFF, the last code point.
      case 3: append_utf8(s, static_cast<std::uint32_t>(0x10000 + rng.below(0x100000))); break;
      default: s += static_cast<char>('a' + rng.below(26)); break;
    }
  }
  return s;
}

// Depth 0 gives an array or object, depths 1 to 4 any kind, and from depth 5 only scalars. That
// ends the recursion with at most five containers nested, well under the limit of 16 that check
// sets.
json::Value random_value(Rng& rng, int depth) {
  // The top level is always a container so that documents have some structure to damage.
  const std::size_t kind = depth == 0 ? 6 + rng.below(2) : depth >= 5 ? rng.below(6) : rng.below(8);
  switch (kind) {
    case 0: return json::Value();
    case 1: return json::Value(rng.chance(2));
    // The same 64 random bits serve as a signed number here and an unsigned one in the next case,
    // so both ends of the integer range can occur.
    case 2: return json::Value(static_cast<std::int64_t>(rng.next()));
    case 3: return json::Value(rng.next());
    case 4: {
      double d = 0;
      // Random bits may spell an infinity or a NaN, which JSON cannot express, so those are drawn
      // again.
      do {
        d = std::bit_cast<double>(rng.next());
      } while (!std::isfinite(d));
      // Random bits mostly give very large or very small numbers. This mixes in eighths from -125
      // to 124.875, which are exact in binary and include whole values held as doubles.
      if (rng.chance(2)) d = static_cast<double>(static_cast<std::int64_t>(rng.below(2000)) - 1000) / 8;
      return json::Value(d);
    }
    case 5: return json::Value(random_text(rng));
    case 6: {
      json::Array a;
      const std::size_t n = rng.below(6);
      for (std::size_t i = 0; i < n; ++i) a.push_back(random_value(rng, depth + 1));
      return json::Value(std::move(a));
    }
    default: {
      json::Object o;
      const std::size_t n = rng.below(6);
      for (std::size_t i = 0; i < n; ++i) {
        // Unique keys: a generated repeat would be refused, which is tested elsewhere.
        o.push_back(json::Member{random_text(rng) + "#" + std::to_string(i), random_value(rng, depth + 1)});
      }
      return json::Value(std::move(o));
    }
  }
}

// Bytes that steer a mutation towards the parser's interesting paths.
constexpr std::string_view kInteresting[] = {
    "{", "}", "[", "]", ":", ",", "\"", "\\", "\\u", "\\ud800", "\\udc00", "0", "-", ".", "e", "E", "+",
    "1e400", "true", "null", "f", " ", "\n", std::string_view("\0", 1), "\x80", "\xC3", "\xED\xA0\x80",
    "\xF4\x90", "\xEF\xBB\xBF", "/", "9999999999999999999999"};

// Applies one to four random edits: overwrite a byte, delete, insert a fragment, cut the tail,
// copy a piece elsewhere, or flip one bit. An edit may leave the text unchanged or empty.
std::string mutate(Rng& rng, std::string s) {
  const std::size_t rounds = 1 + rng.below(4);
  for (std::size_t r = 0; r < rounds; ++r) {
    // The position may equal the size, so that an insert can append. The cases that touch an
    // existing byte test for that first.
    const std::size_t at = s.empty() ? 0 : rng.below(s.size() + 1);
    switch (rng.below(6)) {
      case 0:
        if (at < s.size()) s[at] = static_cast<char>(rng.below(256));
        break;
      case 1:
        if (at < s.size()) s.erase(at, 1 + rng.below(3));
        // erase stops at the end of the string by itself, so the count may run past it.
        break;
      case 2: s.insert(at, kInteresting[rng.below(std::size(kInteresting))]); break;
      case 3: s.resize(at); break;
      case 4:
        if (at < s.size()) {
          const std::string piece = s.substr(at, 1 + rng.below(16));
          s.insert(rng.below(s.size() + 1), piece);
        }
        break;
      default:
        if (at < s.size()) s[at] = static_cast<char>(s[at] ^ (1 << rng.below(8)));
        break;
    }
  }
  return s;
}

// Messages without variable parts must match in full, and those that quote a byte, key or limit
// are matched by their beginning. A new or reworded parser message has to be added here or the
// fuzz tests fail.
bool known_message(const std::string& m) {
  static const std::vector<std::string_view> fixed = {
      "unexpected end of input",
      "invalid number",
      "number out of range",
      "invalid UTF-8 in string",
      "invalid escape in string",
      "invalid \\u escape in string",
      "unpaired surrogate in string",
      "expected a value",
      "expected a string key",
      "expected ':'",
      "expected ',' or ']'",
      "expected ',' or '}'",
      "trailing characters after the value",
  };
  for (std::string_view f : fixed) {
    if (m == f) return true;
  }
  static const std::vector<std::string_view> prefixes = {"unexpected character '", "unexpected byte 0x",
                                                         "unescaped control character U+", "duplicate key \"",
                                                         "nesting deeper than "};
  for (std::string_view p : prefixes) {
    if (m.starts_with(p)) return true;
  }
  return false;
}

// Refusals that nlohmann's validator does not make by itself.
bool stricter_than_nlohmann(const json::ParseError& e) {
  // nlohmann keeps the last of several equal keys, sets no depth limit, takes a NUL byte as the
  // end of input and skips a leading byte order mark, which starts with EF.
  return e.message.starts_with("duplicate key ") || e.message.starts_with("nesting deeper than ") ||
         e.message == "unexpected byte 0x00" || e.message == "unexpected byte 0xEF";
}

struct Tally {
  int accepted = 0;
  int refused = 0;
};

// Runs one text through both parsers. A refusal needs a known message and an offset no greater
// than the length. If nlohmann accepts what was refused, the reason must be one of the listed
// stricter rules. An accepted text goes on to the round trip.
void check(const std::string& text, Tally& tally) {
  json::Options options;
  options.max_depth = 16;
  const auto v = json::parse(text, options);
  const bool nlohmann_accepts = nlohmann::json::accept(text);
  if (!v) {
    ++tally.refused;
    EXPECT_TRUE(known_message(v.error().message)) << v.error().message;
    // The offset may equal the size, which is where an unexpected end of input lies.
    EXPECT_LE(v.error().offset, text.size()) << v.error().message;
    if (nlohmann_accepts) {
      EXPECT_TRUE(stricter_than_nlohmann(v.error())) << v.error().text();
    }
    return;
  }
  ++tally.accepted;
  EXPECT_TRUE(nlohmann_accepts);
  const std::string once = json::dump(*v);
  const auto back = json::parse(once, options);
  // A failed ASSERT leaves only this function, which is why the calling loops ask HasFailure.
  ASSERT_TRUE(back.has_value()) << back.error().text();
  EXPECT_EQ(*back, *v);
  // Dumping the value read back must give the same text, so dump and parse settle after one round.
  EXPECT_EQ(json::dump(*back), once);
}

TEST(JsonFuzz, GeneratedValuesRoundTripExactly) {
  // The seed is fixed, so a failure comes back on the next run. Changing it changes every document
  // generated.
  Rng rng(20240611);
  for (int i = 0; i < 1500; ++i) {
    const json::Value v = random_value(rng, 0);
    const std::string text = json::dump(v);
    const auto back = json::parse(text);
    ASSERT_TRUE(back.has_value()) << text << ": " << back.error().text();
    ASSERT_EQ(*back, v) << text;
  }
}

TEST(JsonFuzz, MutatedDocumentsNeverCrashAndReDumpFaithfully) {
  Rng rng(7);
  Tally tally;
  for (int i = 0; i < 4000; ++i) {
    const std::string seed = json::dump(random_value(rng, 0));
    // Starting from a valid document keeps most of the structure intact, so the damage can reach
    // deep into the parser.
    check(mutate(rng, seed), tally);
    if (testing::Test::HasFailure()) return;
  }
  // Both outcomes must have been exercised for the run to mean anything.
  EXPECT_GT(tally.accepted, 200);
  EXPECT_GT(tally.refused, 1000);
}

TEST(JsonFuzz, RandomByteStringsNeverCrash) {
  Rng rng(99);
  Tally tally;
  // Holds JSON punctuation, number characters, the letters of true, false and null, and a few
  // bytes that are invalid on their own. Strings drawn from it get further than evenly random
  // bytes would.
  constexpr std::string_view alphabet = "{}[]:,\"\\ 0123456789-+.eEtrufalsn\x01\x80\xC3\xFF";
  for (int i = 0; i < 3000; ++i) {
    std::string s;
    const std::size_t n = rng.below(24);
    for (std::size_t k = 0; k < n; ++k) {
      s += rng.chance(8) ? static_cast<char>(rng.below(256)) : alphabet[rng.below(alphabet.size())];
    }
    check(s, tally);
    if (testing::Test::HasFailure()) return;
  }
  // Only refusals are counted, because random strings seldom form a valid document.
  EXPECT_GT(tally.refused, 1000);
}

}  // namespace
