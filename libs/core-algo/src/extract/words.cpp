/*
 * Cuts text into words, terms and clauses for matching, and computes passage features from them.
 * The word cutters share runs_of and differ in which characters they keep and whether they
 * lower-case the result. content_terms goes further: it maps number words and unit abbreviations,
 * drops stop words and short words, then stems, so "5 mins" and "five minutes" both give "5" and
 * "minute". passage_features compares such terms with the question's, which must therefore be cut
 * the same way. The lookup tables are built once, on first use.
 */
#include "velmorrith/core-algo/extract/words.hpp"

#include <algorithm>
#include <array>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include "extract/words_lists.hpp"
#include "extract/policy_text.hpp"
#include "velmorrith/core-algo/extract/code.hpp"
#include "velmorrith/core-algo/extract/code_units.hpp"
#include "velmorrith/support/unicode.hpp"

namespace velmorrith::words {
namespace {

using turn_policy::detail::in_list;
using turn_policy::detail::lower;
using turn_policy::detail::runs_of;

bool alnum(char32_t c) { return turn_policy::detail::is_alnum(c); }

template <class Pred>
std::vector<std::string> lower_runs_of(std::string_view text, Pred keep) {
  std::vector<std::string> out;
  for (std::string_view r : runs_of(text, keep)) out.push_back(lower(r));
  return out;
}

// Copies the runs, which are views into the text, so the result may outlive it; case is kept.
template <class Pred>
std::vector<std::string> owned_runs_of(std::string_view text, Pred keep) {
  std::vector<std::string> out;
  for (std::string_view r : runs_of(text, keep)) out.emplace_back(r);
  return out;
}

bool has_ascii_digit(std::string_view w) {
  return std::any_of(w.begin(), w.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool all_ascii_digits(std::string_view w) {
  // The empty test matters because all_of is true on an empty range.
  return !w.empty() && std::all_of(w.begin(), w.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The number words first, then the unit abbreviations: a word in both lists maps as the
// first list says, as a scan of the two in that order would.
std::string_view mapped(std::string_view word) {
  // The keys and values are views of string literals, so they stay valid for the whole run.
  // emplace leaves an existing key alone, which is what gives the first list priority.
  static const std::unordered_map<std::string_view, std::string_view> map = [] {
    std::unordered_map<std::string_view, std::string_view> m;
    for (const auto& [from, to] : lists::kNumberWords) m.emplace(from, to);
    for (const auto& [from, to] : lists::kUnitAbbreviations) m.emplace(from, to);
    return m;
  }();
  const auto it = map.find(word);
  // A word without an entry comes back as the caller's own view, valid only as long as the
  // caller's buffer.
  return it == map.end() ? word : it->second;
}

bool is_ascii(std::string_view s) {
  // The cast is needed where char is signed: bytes from 0x80 up would be negative there and pass
  // the test.
  return std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// Calls f(run, ascii) for each maximal run of letters and digits, as runs_of(text, alnum)
// cuts them.
template <class F>
void for_each_alnum_run(std::string_view s, F f) {
  for (std::string_view run : runs_of(s, alnum)) f(run, is_ascii(run));
}

// Passages run to kilobytes, so the stop list is a hash set rather than a scan per word.
bool is_term_stop_word(std::string_view word) {
  static const std::unordered_set<std::string_view> set(std::begin(lists::kTermStopWords),
                                                        std::end(lists::kTermStopWords));
  return set.contains(word);
}

// mapped(word) and whether that is a stop word, in one lookup: the table holds every word
// that maps to another and every stop word; any other word maps to itself and is no stop word.
std::pair<std::string_view, bool> mapped_and_stop(std::string_view word) {
  // The stop test is on the mapped word: "one" is in the stop list but becomes "1", which is not,
  // so it is kept as a number.
  static const std::unordered_map<std::string_view, std::pair<std::string_view, bool>> table = [] {
    std::unordered_map<std::string_view, std::pair<std::string_view, bool>> m;
    for (const auto& [from, to] : lists::kNumberWords) m.emplace(from, std::pair(mapped(from), is_term_stop_word(mapped(from))));
    for (const auto& [from, to] : lists::kUnitAbbreviations) m.emplace(from, std::pair(mapped(from), is_term_stop_word(mapped(from))));
    for (std::string_view stop : lists::kTermStopWords) m.emplace(stop, std::pair(mapped(stop), is_term_stop_word(mapped(stop))));
    return m;
  }();
  const auto it = table.find(word);
  return it == table.end() ? std::pair(word, false) : it->second;
}

}  // namespace

std::vector<std::string> alnum_words_lower(std::string_view text) { return lower_runs_of(text, alnum); }

// A hyphen counts as a word character, so "state-of-the-art" stays one word and a hyphen standing
// alone is a word too.
std::vector<std::string> hyphen_words_lower(std::string_view text) {
  return lower_runs_of(text, [](char32_t c) { return c == U'-' || alnum(c); });
}

std::vector<std::string> content_terms(std::string_view text) {
  std::vector<std::string> out;
  // About one term per eight bytes of prose: one allocation instead of a doubling series.
  out.reserve(text.size() / 8 + 1);
  // One buffer serves all the runs. The word looked up below may be a view into it, so stem must
  // copy it out before the next run overwrites it.
  std::string low;
  for_each_alnum_run(text, [&](std::string_view piece, bool ascii) {
    if (ascii) {
      low.assign(piece);
      for (char& c : low) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      }
    } else {
      low = lower(piece);
    }
    const auto [word, stop] = mapped_and_stop(low);
    if (stop) return;
    // The length is in bytes and is taken after mapping: "ms" has already become "millisecond" and
    // passes, "ab" is dropped, and "7" stays because it is all digits.
    if (word.size() < 3 && !all_ascii_digits(word)) return;
    out.push_back(stem(word));
  });
  return out;
}

// Strips at most one suffix, by the first rule that fits, so "settings" gives "setting" and not
// "sett". The minimum lengths leave at least four bytes: "missing" becomes "miss", while "string"
// is too short to change. Endings are matched in lower case.
std::string stem(std::string_view word) {
  const std::size_t n = word.size();
  if (n >= 7 && word.ends_with("ing")) return std::string(word.substr(0, n - 3));
  if (n >= 6 && word.ends_with("ed")) return std::string(word.substr(0, n - 2));
  if (n >= 5 && word.ends_with('s') && !word.ends_with("ss")) return std::string(word.substr(0, n - 1));
  return std::string(word);
}

// Looks at the original case before lower-casing: "AB-12" gives "ab-12", while "ab-12" and "12-AB"
// are skipped because they do not start with an ASCII capital.
std::vector<std::string> coded_identifiers(std::string_view text) {
  std::vector<std::string> out;
  for (std::string_view w : runs_of(text, [](char32_t c) { return c == U'-' || alnum(c); })) {
    if (w.front() >= 'A' && w.front() <= 'Z' && has_ascii_digit(w)) out.push_back(lower(w));
  }
  return out;
}

std::vector<std::string> significant_words(std::string_view text) {
  std::vector<std::string> out;
  // Dots are kept inside a run so that "v2.5" survives whole; those at the ends, such as a full
  // stop, are stripped below. A run of dots alone ends up empty and fails both tests.
  for (std::string_view w : runs_of(text, [](char32_t c) { return c == U'.' || alnum(c); })) {
    while (!w.empty() && w.front() == '.') w.remove_prefix(1);
    while (!w.empty() && w.back() == '.') w.remove_suffix(1);
    if (unicode::char_count(w) >= 4 || has_ascii_digit(w)) out.push_back(lower(w));
  }
  return out;
}

// Accepts the straight and the curly apostrophe but does not unify them, so the two spellings of
// "don't" stay different words.
std::vector<std::string> apostrophe_words(std::string_view text) {
  return owned_runs_of(text, [](char32_t c) { return c == U'\'' || c == U'\u2019' || alnum(c); });
}

std::vector<std::string> alnum_words(std::string_view text) { return owned_runs_of(text, alnum); }

bool is_relative_period(std::string_view first, std::string_view second) {
  return in_list(lists::kRelativeWords, first) && in_list(lists::kPeriodWords, second);
}

// Joins all runs with nothing between them, so punctuation, spacing and the split between texts do
// not count: {"Wi-Fi", "6"} and {"WiFi 6"} both give "wifi6".
std::string compact_key(std::span<const std::string> texts) {
  std::string out;
  for (const std::string& t : texts) {
    for (std::string_view r : runs_of(t, alnum)) out += lower(r);
  }
  return out;
}

// Splits at either separator and then at " and ": with ',' and ';', "red, blue and green" gives
// three pieces. The pieces are trimmed views into text, which must outlive them; blank ones are
// dropped.
std::vector<std::string_view> clause_pieces(std::string_view text, char a, char b) {
  std::vector<std::string_view> out;
  auto keep = [&](std::string_view piece) {
    piece = unicode::trim(piece);
    if (!piece.empty()) out.push_back(piece);
  };
  const char separators[2] = {a, b};
  std::size_t from = 0;
  // Since from moves one past each cut, it reaches size() + 1 after the last piece, and that ends
  // the loop. A text ending in a separator gives one more, empty piece, which keep discards.
  while (from <= text.size()) {
    std::size_t cut = text.find_first_of(std::string_view(separators, 2), from);
    if (cut == std::string_view::npos) cut = text.size();
    std::string_view piece = text.substr(from, cut - from);
    for (std::size_t at; (at = piece.find(" and ")) != std::string_view::npos;) {
      keep(piece.substr(0, at));
      piece.remove_prefix(at + 5);
    }
    keep(piece);
    from = cut + 1;
  }
  return out;
}

// Keeps, in order, the candidates that match none of the question's contrast targets. The results
// are the caller's views, not copies.
std::vector<std::string_view> contrast_filter(std::string_view question, std::span<const std::string_view> candidates) {
  const std::vector<contrast::ContrastTarget> targets = contrast::contrast_targets(question);
  std::vector<std::string_view> out;
  for (std::string_view c : candidates) {
    if (!contrast::matches_any_phrase(targets, c)) out.push_back(c);
  }
  return out;
}

std::vector<std::string> marker_line_cleaner(std::string_view text) {
  std::vector<std::string> out;
  std::size_t from = 0;
  while (from < text.size()) {
    std::size_t end = text.find('\n', from);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(from, end - from);
    // Removes the rest of a CRLF line end first, so the marker test sees the bare line.
    if (line.ends_with('\r')) line.remove_suffix(1);
    std::string cleaned = extract::is_list_or_quote_marker(line) ? extract::code::strip_html_tags(line)
                                                                 : std::string(unicode::trim(line));
    if (!cleaned.empty()) out.push_back(std::move(cleaned));
    from = end + 1;
  }
  return out;
}

// Gives one feature row per passage, in passage order. Inputs that are absent, such as a missing
// outcome or a short score list, leave their features at 0.
std::vector<PassageFeatures> passage_features(std::span<const std::string> question_terms,
                                              std::span<const PassageRef> passages,
                                              std::span<const double> scores, std::size_t first_rank,
                                              double top_score, const std::optional<AnswerSignals>& outcome,
                                              std::span<const std::string> answer_chunks) {
  auto unit = [](double v) { return std::clamp(v, 0.0, 1.0); };
  std::vector<PassageFeatures> out;
  out.reserve(passages.size());
  for (std::size_t i = 0; i < passages.size(); ++i) {
    const PassageRef& p = passages[i];
    PassageFeatures f{};
    // Ranks count from zero across calls: with first_rank 10, the second passage gets 1/12.
    f[0] = 1.0 / static_cast<double>(first_rank + i + 1);
    const double score = i < scores.size() ? scores[i] : 0.0;
    // The guard avoids dividing by zero, and the clamp keeps a score above top_score at 1.
    f[1] = top_score > 0.0 ? unit(score / top_score) : 0.0;
    if (outcome) {
      for (const ListedChunk& listed : outcome->listed) {
        // The first entry for a chunk wins. f[3] tells a chunk listed with value 0 from one that
        // is not listed.
        if (listed.chunk_id != p.chunk_id) continue;
        f[2] = unit(listed.value);
        f[3] = 1.0;
        break;
      }
    }
    f[4] = std::find(answer_chunks.begin(), answer_chunks.end(), p.chunk_id) != answer_chunks.end() ? 1.0 : 0.0;
    f[5] = f[4] == 1.0 && outcome ? outcome->probability : 0.0;
    if (!question_terms.empty()) {
      const std::vector<std::string> terms = content_terms(p.text);
      // The set holds views into terms, so terms must stay alive and unchanged while it is used.
      const std::unordered_set<std::string_view> have(terms.begin(), terms.end());
      const auto found = std::count_if(question_terms.begin(), question_terms.end(),
                                       [&](const std::string& t) { return have.contains(t); });
      // Repeated question terms count each time: for "disk", "disk", "size", a passage with only
      // "disk" gets 2/3.
      f[6] = static_cast<double>(found) / static_cast<double>(question_terms.size());
    }
    out.push_back(f);
  }
  return out;
}

}  // namespace velmorrith::words
