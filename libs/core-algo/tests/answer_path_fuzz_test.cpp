// Random-input checks of the answer path's text functions: the question rewrites, the
// respelling and heard match are total on any text, never emit malformed UTF-8, and every piece
// they cut from their input starts and ends on a character boundary. Fixed seeds keep the runs
// reproducible; the counts keep them quick under the sanitizers.

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "velmorrith/core-algo/extract/words.hpp"
#include "velmorrith/core-algo/policy/turn/detection.hpp"
#include "velmorrith/core-algo/policy/turn/heard_match.hpp"
#include "velmorrith/core-algo/policy/turn/live_pipeline.hpp"
#include "velmorrith/core-algo/policy/turn/normalize.hpp"
#include "velmorrith/support/unicode.hpp"

namespace velmorrith {
namespace {

// Characters whose lower- or upper-case forms change length, separators the rewrites cut at,
// and apostrophes of both kinds.
constexpr char32_t kSpecial[] = {U' ',      U' ',      U' ',      U'\t',     U'\n',     U'\r',     U'\u00A0',
                                 U'?',      U'?',      U',',      U'.',      U'!',      U':',      U';',
                                 U'\'',     U'\u2019', U'#',      U'|',      U'-',      U'*',      U'(',
                                 U'\u0130', U'\u212A', U'\u00DF', U'\u03A3', U'\uFB01', U'\u0149', U'\u1E9E',
                                 U'\u0300', U'\U0001F600'};

constexpr std::string_view kWords[] = {
    "okay",  "so",     "moving", "on",     "to",   "the",   "this", "that",  "those", "of",    "team",  "teams",
    "it",    "its",    "they",   "their",  "how",  "what",  "which", "does", "in",    "Falcon", "Oslo", "kuber",
    "netes", "kubernetes", "docka", "docker", "grafanna", "grafana", "falcon's", "let's talk about", "İstanbul",
    "\u212Aelvin", "2019", "was", "released", "and", "now,", "plan", "tier", "I'm"};

// Joins 0 to 24 pieces: about half are words, a quarter special characters and a quarter arbitrary
// code points. Zero pieces give "" or "?", so empty input is part of the runs too.
std::string random_text(std::mt19937_64& rng) {
  std::string s;
  const int n = std::uniform_int_distribution<int>(0, 24)(rng);
  for (int i = 0; i < n; ++i) {
    switch (std::uniform_int_distribution<int>(0, 3)(rng)) {
      case 0:
        unicode::append_utf8(s, kSpecial[std::uniform_int_distribution<std::size_t>(0, std::size(kSpecial) - 1)(rng)]);
        break;
      case 1: {
        // The range ends far below the surrogates at 0xD800, so each draw is a code point that
        // UTF-8 can encode, in one to three bytes.
        const auto c = std::uniform_int_distribution<std::uint32_t>(0x20, 0x2FFF)(rng);
        unicode::append_utf8(s, static_cast<char32_t>(c));
        break;
      }
      default:
        // Only words get a space before them. Characters stick to what precedes them, while
        // "kuber" followed by "netes" becomes "kuber netes", the split form the repairs look for.
        if (!s.empty()) s.push_back(' ');
        s += kWords[std::uniform_int_distribution<std::size_t>(0, std::size(kWords) - 1)(rng)];
    }
  }
  if (std::uniform_int_distribution<int>(0, 1)(rng)) s += "?";
  return s;
}

// Compares addresses, not characters: a piece passes only if it views the buffer of the whole, so
// an equal copy held elsewhere fails.
bool is_piece_of(std::string_view whole, std::string_view piece) {
  // Must come before the subtraction, which would wrap to a huge offset for a piece that starts
  // ahead of the whole.
  if (piece.data() < whole.data() || piece.data() + piece.size() > whole.data() + whole.size()) return false;
  const std::size_t at = static_cast<std::size_t>(piece.data() - whole.data());
  return unicode::is_char_boundary(whole, at) && unicode::is_char_boundary(whole, at + piece.size());
}

// Takes the text by reference because the cut pieces are compared with this very buffer. An empty
// optional is an accepted outcome for each rewrite; only the results that do come back are
// checked.
void check_rewrites(const std::string& text, const std::string& other) {
  if (auto split = live_pipeline::split_question_clause(text)) {
    EXPECT_TRUE(is_piece_of(text, split->lead_in));
    EXPECT_TRUE(unicode::is_valid_utf8(split->question));
  }
  for (const auto& t : live_pipeline::capitalised_terms(text)) EXPECT_TRUE(unicode::is_valid_utf8(t));
  if (auto s = live_pipeline::strip_lead_in(text)) {
    EXPECT_TRUE(unicode::is_valid_utf8(*s));
  }
  if (auto c = live_pipeline::carry_topic(text)) {
    EXPECT_TRUE(unicode::is_valid_utf8(c->second));
  }
  if (auto shift = live_pipeline::detect_topic_shift(text)) {
    EXPECT_TRUE(unicode::is_valid_utf8(shift->second));
    // Feeds one rewrite's output into the next, a pairing that two unrelated random texts would
    // rarely produce.
    if (auto q = live_pipeline::compose_context_query(shift->first, shift->second)) {
      EXPECT_TRUE(unicode::is_valid_utf8(*q));
    }
  }
  if (auto q = live_pipeline::compose_context_query(text, other)) {
    EXPECT_TRUE(unicode::is_valid_utf8(*q));
  }
  const std::string half(unicode::truncate_bytes(other, other.size() / 2));
  EXPECT_TRUE(unicode::is_valid_utf8(live_pipeline::build_search_query(other, text, half)));
  // The two calls after this have their results dropped; they are run for exceptions and crashes
  // only.
  const std::vector<std::string_view> hints = {other};
  (void)live_pipeline::is_self_contained(text, other, hints);
  (void)detection::lexical_question_check(text);
  for (const auto& w : words::content_terms(text)) EXPECT_TRUE(unicode::is_valid_utf8(w));
  for (std::string_view p : words::clause_pieces(text, ',', ';')) EXPECT_TRUE(is_piece_of(text, p));
}

// Needs at least one passage, since passages[0] is read below.
void check_repairs(const std::string& question, const std::vector<std::string>& passages,
                   const heard_match::KnownWords& known) {
  const std::vector<std::string_view> views(passages.begin(), passages.end());
  EXPECT_TRUE(unicode::is_valid_utf8(normalize::normalize_question(question, views)));
  const auto matches = heard_match::match_heard(question, views, known);
  EXPECT_TRUE(unicode::is_valid_utf8(heard_match::apply_heard_matches(question, matches)));
  EXPECT_TRUE(unicode::is_valid_utf8(heard_match::apply_heard_matches(passages[0], matches)));
  // Random text may yield no match at all, so these fixed pairs make sure that replacement runs
  // with a non-empty list, one entry spanning a space.
  const std::vector<heard_match::HeardMatch> forced = {{"kuber netes", "kubernetes"}, {"docka", "docker"}};
  EXPECT_TRUE(unicode::is_valid_utf8(heard_match::apply_heard_matches(question, forced)));
}

TEST(AnswerPathFuzz, RewritesAreTotalAndCutOnBoundaries) {
  // The engine's sequence is fixed by the standard but the distributions' mapping is not, so
  // another standard library can draw other texts from this seed.
  std::mt19937_64 rng(27);
  for (int i = 0; i < 3000; ++i) {
    const std::string text = random_text(rng);
    const std::string other = random_text(rng);
    SCOPED_TRACE(text);
    ASSERT_NO_THROW(check_rewrites(text, other));
  }
}

TEST(AnswerPathFuzz, RespellingAndHeardMatchAreTotal) {
  std::mt19937_64 rng(2027);
  // Each of these is also in kWords, so questions mix known words with unknown ones.
  const heard_match::KnownWords known = {"the", "so", "on", "to", "it", "and", "team", "plan", "how", "what", "was"};
  for (int i = 0; i < 2000; ++i) {
    // Only the question is lowered; passages keep their capitals, so matching has to work across
    // case.
    const std::string question = unicode::to_lower(random_text(rng));
    const std::vector<std::string> passages = {random_text(rng), random_text(rng), random_text(rng)};
    SCOPED_TRACE(question);
    ASSERT_NO_THROW(check_repairs(question, passages, known));
  }
}

}  // namespace
}  // namespace velmorrith
