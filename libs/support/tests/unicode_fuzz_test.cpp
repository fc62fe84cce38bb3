// Pseudo-random byte strings (fixed seed, so failures reproduce) through the Unicode kit and the
// regex wrapper: nothing may crash, read out of bounds (run it under the sanitizers), emit
// invalid UTF-8, or report an offset inside a character.

#include "velmorrith/support/regex.hpp"
#include "velmorrith/support/unicode.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <string_view>
#include <vector>

namespace u = velmorrith::unicode;
namespace rx = velmorrith::regex;

namespace {

constexpr int kStrings = 3000;

// Mixes random bytes with pieces that exercise the interesting paths: multibyte characters,
// their cut-off prefixes, white space, final sigma, ligatures and combining marks.
std::string random_text(std::mt19937& rng) {
  // Cut-off prefixes can be completed by what follows: \xE2\x82 and then \x80 reads as U+2080.
  // Other pieces stay malformed wherever they land, such as the overlong \xC0\xAF.
  static const std::vector<std::string> pieces = {
      "a", "Z", " ", "\t", "\n", "\u00a0", "\u3000", "\u2028", "\u200b", "\ufeff", "\u03a3", "\u03c3",
      "\u0391", "\u00df", "\u0130", "\ufb01", "\uff21", "e\u0301", "\u0301", "\u00e9", "\u20ac",
      "\U0001F600", "\xE2\x82", "\xF0\x9F\x98", "\xC3", "\x80", "\xBF", "\xED\xA0\x80", "\xF4\x90\x80\x80",
      "\xC0\xAF", "\xE0\x80\xAF", "\xFF", "9", "\u0663", "_", ".", "word"};
  std::uniform_int_distribution<int> len_dist(0, 40);
  std::uniform_int_distribution<int> kind(0, 2);
  std::uniform_int_distribution<int> byte(0, 255);
  std::uniform_int_distribution<std::size_t> pick(0, pieces.size() - 1);
  std::string s;
  const int n = len_dist(rng);
  for (int i = 0; i < n; ++i) {
    // One draw in three adds a single random byte, the other two a whole piece; 40 pieces of at
    // most four bytes keep a string to 160 bytes.
    if (kind(rng) == 0) {
      s.push_back(static_cast<char>(byte(rng)));
    } else {
      s += pieces[pick(rng)];
    }
  }
  return s;
}

// Surrogates D800 to DFFF are not characters, so a decoder has to give something else for bytes
// that spell them.
bool is_scalar(char32_t c) { return c <= 0x10FFFF && !(c >= 0xD800 && c <= 0xDFFF); }

// Compares addresses, not text: a result has to be a view into the input, and only then does
// offset_of give a meaningful offset.
bool inside(std::string_view outer, std::string_view inner) {
  return inner.data() >= outer.data() && inner.data() + inner.size() <= outer.data() + outer.size();
}

std::size_t offset_of(std::string_view outer, std::string_view inner) {
  return static_cast<std::size_t>(inner.data() - outer.data());
}

void check_text_kit(std::string_view s) {
  // Forward and backward decoding agree, always advance, and stop on boundaries.
  std::u32string forward;
  // The loop header has no step: decode_next moves pos, and the check that it grew keeps a decoder
  // that stands still from looping forever.
  for (std::size_t pos = 0; pos < s.size();) {
    const std::size_t before = pos;
    const char32_t c = u::decode_next(s, pos);
    ASSERT_GT(pos, before);
    ASSERT_LE(pos, s.size());
    ASSERT_TRUE(is_scalar(c));
    ASSERT_TRUE(u::is_char_boundary(s, pos));
    forward.push_back(c);
  }
  std::u32string backward;
  for (std::size_t pos = s.size(); pos > 0;) backward.insert(backward.begin(), u::decode_prev(s, pos));
  ASSERT_EQ(forward, backward);
  ASSERT_EQ(u::char_count(s), forward.size());

  const std::string clean = u::sanitize_utf8(s);
  ASSERT_TRUE(u::is_valid_utf8(clean));
  ASSERT_EQ(clean, u::from_u32(forward));
  // Cleaning changes a string only if it was malformed, and a second cleaning changes nothing.
  ASSERT_EQ(u::is_valid_utf8(s), clean == s);
  ASSERT_EQ(u::sanitize_utf8(clean), clean);

  for (const std::string& out : {u::to_lower(s), u::to_upper(s), u::nfkc(s), u::nfd(s)}) {
    ASSERT_TRUE(u::is_valid_utf8(out));
  }
  // Malformed bytes count as U+FFFD before the mapping, so raw and cleaned text give the same
  // result.
  ASSERT_EQ(u::to_lower(s), u::to_lower(clean));
  ASSERT_EQ(u::nfkc(s), u::nfkc(clean));

  for (std::string_view t : {u::trim(s), u::trim_start(s), u::trim_end(s)}) {
    ASSERT_TRUE(inside(s, t));
    ASSERT_TRUE(u::is_char_boundary(s, offset_of(s, t)));
    ASSERT_TRUE(u::is_char_boundary(s, offset_of(s, t) + t.size()));
  }
  ASSERT_TRUE(u::is_valid_utf8(u::trim(clean)));

  const auto words = u::split_white_space(s);
  ASSERT_EQ(words.size(), u::count_words(s));
  for (std::string_view w : words) {
    ASSERT_FALSE(w.empty());
    ASSERT_TRUE(inside(s, w));
    ASSERT_TRUE(u::is_char_boundary(s, offset_of(s, w)));
    ASSERT_TRUE(u::is_char_boundary(s, offset_of(s, w) + w.size()));
  }

  // Runs one past the end, so that a limit larger than the text is tried as well; the offsets in
  // between may fall inside a character.
  for (std::size_t n = 0; n <= s.size() + 1; ++n) {
    const std::string_view tb = u::truncate_bytes(s, n);
    ASSERT_LE(tb.size(), n);
    ASSERT_TRUE(u::is_char_boundary(s, tb.size()));
    const std::string_view tc = u::truncate_chars(s, n);
    ASSERT_EQ(u::char_count(tc), std::min(n, forward.size()));
    ASSERT_TRUE(u::is_char_boundary(s, tc.size()));
    ASSERT_TRUE(u::is_valid_utf8(u::truncate_bytes(clean, n)));
    const std::size_t lo = u::floor_boundary(s, n);
    const std::size_t hi = u::ceil_boundary(s, n);
    ASSERT_LE(lo, std::min(n, s.size()));
    ASSERT_GE(hi, std::min(n, s.size()));
    ASSERT_TRUE(u::is_char_boundary(s, lo));
    ASSERT_TRUE(u::is_char_boundary(s, hi));
  }
}

void check_regex(const rx::Regex& r, std::string_view s) {
  std::size_t last = 0;
  for (const rx::Match& m : r.find_all(s)) {
    // Matches may touch but not overlap; an empty match, as x* can give, has its start equal to
    // its end.
    ASSERT_GE(m.start(), last);
    ASSERT_LE(m.start(), m.end());
    ASSERT_LE(m.end(), s.size());
    ASSERT_TRUE(u::is_char_boundary(s, m.start()));
    ASSERT_TRUE(u::is_char_boundary(s, m.end()));
    for (const rx::Group& g : m.groups) {
      if (!g.matched) continue;
      ASSERT_LE(g.end, s.size());
      ASSERT_TRUE(u::is_char_boundary(s, g.start));
      ASSERT_TRUE(u::is_char_boundary(s, g.end));
    }
    last = m.end();
  }
  ASSERT_TRUE(u::is_valid_utf8(r.replace_all(s, "<\u00e9>")));
  // The halfway offset may fall inside a character; a match must still begin on a boundary and not
  // before that offset.
  if (auto m = r.find(s, s.size() / 2)) {
    ASSERT_GE(m->start(), s.size() / 2);
    ASSERT_TRUE(u::is_char_boundary(s, m->start()));
  }
}

TEST(UnicodeFuzz, RandomBytesKeepEveryPromise) {
  // One generator feeds all the strings, so string #i depends on those drawn before it. The
  // engine's sequence is fixed by the C++ standard, but the distributions' mapping is not, so
  // another standard library may give other strings.
  std::mt19937 rng(20240611);
  const std::vector<rx::Regex> patterns = [] {
    std::vector<rx::Regex> v;
    v.push_back(rx::Regex::must(R"(\b\w+\b)"));
    v.push_back(rx::Regex::must(R"(\b\w+\b)", {.ascii_classes = true}));
    v.push_back(rx::Regex::must(R"(x*)"));
    v.push_back(rx::Regex::must(R"((?i)(σ|ss)(.*?)\s)", {.dot_all = true}));
    v.push_back(rx::Regex::must(R"([^\s]+|\s)"));
    return v;
  }();
  for (int i = 0; i < kStrings; ++i) {
    const std::string s = random_text(rng);
    SCOPED_TRACE(testing::Message() << "string #" << i);
    check_text_kit(s);
    // A failed ASSERT leaves only the helper it stands in, so the test has to look for it here and
    // stop.
    if (HasFatalFailure()) return;
    for (const rx::Regex& r : patterns) {
      check_regex(r, s);
      if (HasFatalFailure()) return;
    }
  }
}

}  // namespace
