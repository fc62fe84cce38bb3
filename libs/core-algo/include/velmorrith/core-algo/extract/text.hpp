#pragma once
// Small text utilities shared by the text tools: character classes, trims that return slices
// of their input, and a few word-level operations.
//
// Character classes (over Unicode scalar values):
//   alphanumeric    Unicode Alphabetic, or general category Nd, Nl or No
//   word character  alphanumeric or "_"
//   white space     Unicode White_Space
// Every trim returns a slice of its input (same storage, narrowed bounds); a text made only of
// removed characters becomes empty. Everything here is pure and safe on any thread.

#include <bit>
#include <limits>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace velmorrith::text {

bool is_alphanumeric(char32_t c);
bool is_word_char(char32_t c);  // alphanumeric or "_"

// ---- Trims of both ends: remove every character that is not alphanumeric ...
std::string_view trim_non_alnum(std::string_view s);
// ... or neither alphanumeric nor ...
std::string_view trim_alnum_apostrophe(std::string_view s);       // ... "'"
std::string_view trim_alnum_hyphen(std::string_view s);           // ... "-"
std::string_view trim_alnum_ampersand(std::string_view s);        // ... "&"
std::string_view trim_word_edges(std::string_view s);             // ... "-" nor "'"
std::string_view trim_alnum_quotes(std::string_view s);           // ... "'" nor U+2019
std::string_view trim_alnum_underscore_hash(std::string_view s);  // ... "_" nor "#"

// ---- Trims of both ends that remove a fixed set.
std::string_view trim_separators(std::string_view s);  // ";" and ","
// ASCII ! " ' ( ) , . : ; ? and the backquote
std::string_view trim_punctuation(std::string_view s);
std::string_view trim_quotes_brackets(std::string_view s);  // " ( ) , : ;

// ---- Trims of the end only.
std::string_view trim_end_non_alnum(std::string_view s);
std::string_view trim_end_space_comma_hyphen(std::string_view s);  // white space, "," and "-"
// Removes from the end any character (code point) found in `set` (one to three characters,
// UTF-8), e.g. trim_end_of_set(s, ".!,").
std::string_view trim_end_of_set(std::string_view s, std::string_view set);

// ---- Trims of the start only.
std::string_view trim_start_bullets(std::string_view s);      // white space, "*" and "-"
std::string_view trim_start_list_marks(std::string_view s);   // white space, "*", "+" and "-"
// every character that is neither alphanumeric nor the backquote nor "#"
std::string_view trim_start_to_word(std::string_view s);
std::string_view trim_start_space_punct(std::string_view s);  // white space, ",", "-" and ":"

// ---- Lines.

// The lines of a text: cut at "\n", each without one trailing "\r"; a final "\n" gives no
// empty last line, so an empty text has none. Slices of the text.
std::vector<std::string_view> split_lines(std::string_view text);

// ---- Word operations.

// Whether `word` equals (byte for byte) one of the pieces of `text` cut at every character that
// is not alphanumeric ("_" included). The empty word is never found.
bool contains_word(std::string_view text, std::string_view word);

// The candidates, in order, that are distinctive across `lists`: longer than 2 characters and,
// when there are at least 2 lists, found (subject_check::list_has_word on the lower-cased
// candidate) in at most half of them. The result holds the candidates' own slices.
std::vector<std::string_view> distinctive_words(std::span<const std::string_view> candidates,
                                                std::span<const std::vector<std::string>> lists);

// The first word that begins with an ASCII capital, is in `list_a`, and is missing from at
// least one list of the (non-empty) `group_b`; byte comparisons throughout.
std::optional<std::string_view> find_capitalised_missing_word(
    std::span<const std::string_view> words, std::span<const std::string> list_a,
    std::span<const std::vector<std::string>> group_b);

// Total order of 64-bit floats: negative numbers below positive, -0 below +0, every NaN above
// everything whatever its sign bit (0.0/0.0 on x86 has it set), and NaNs equal to each other.
inline bool total_order_less(double a, double b) {
  auto key = [](double d) {
    if (d != d) return std::numeric_limits<std::int64_t>::max();
    auto bits = std::bit_cast<std::int64_t>(d);
    return bits ^ static_cast<std::int64_t>(static_cast<std::uint64_t>(bits >> 63) >> 1);
  };
  return key(a) < key(b);
}

// IEEE 754 totalOrder of 64-bit floats: -NaN below every number, +NaN above, -0 below +0. The
// rankings that promise that order (question similarity among them) use this one; the best-score
// pick above ranks every NaN highest instead.
inline bool ieee_total_order_less(double a, double b) {
  auto key = [](double d) {
    auto bits = std::bit_cast<std::int64_t>(d);
    return bits ^ static_cast<std::int64_t>(static_cast<std::uint64_t>(bits >> 63) >> 1);
  };
  return key(a) < key(b);
}

template <class V>
struct ScoredText {
  std::string_view text;
  V value;
};

template <class V>
struct BestScore {
  V value;
  double score = 0.0;
};

// Scores each candidate against `reference` with `scorer(candidate_text, reference)`, which
// returns an optional-like result (std::optional<double> or std::expected<double, E>); a failed
// scoring leaves the candidate out. A candidate whose score is not below the best so far (by
// the total order above) becomes the best, so among equal scores the later one wins.
template <class V, class Scorer>
std::optional<BestScore<V>> best_scored(const std::vector<ScoredText<V>>& candidates,
                                        std::string_view reference, Scorer&& scorer,
                                        std::optional<BestScore<V>> best) {
  for (const auto& candidate : candidates) {
    auto score = scorer(candidate.text, reference);
    if (!score) continue;
    double s = static_cast<double>(*score);
    if (best && total_order_less(s, best->score)) continue;
    best = BestScore<V>{candidate.value, s};
  }
  return best;
}

}  // namespace velmorrith::text
