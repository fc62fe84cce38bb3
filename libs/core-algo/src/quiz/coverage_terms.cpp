// Content tokens and the facts of an answer sentence that the reference texts do not state.

#include <algorithm>
#include <array>
#include <unordered_map>
#include <unordered_set>

#include "extract/policy_text.hpp"
#include "policy/turn/language_gate_lists.hpp"
#include "quiz/coverage_internal.hpp"
#include "velmorrith/core-algo/extract/sentence.hpp"
#include "velmorrith/core-algo/policy/answer/sentence_support.hpp"
#include "velmorrith/core-algo/extract/words.hpp"
#include "velmorrith/core-algo/quiz/coverage.hpp"
#include "velmorrith/support/unicode.hpp"

namespace velmorrith::coverage {
namespace {

using turn_policy::detail::lower;

struct WordValue {
  std::string_view word;
  std::uint64_t value;
};

constexpr std::array<WordValue, 29> kNumberWords = {{
    {"zero", 0},      {"one", 1},        {"two", 2},        {"three", 3},     {"four", 4},      {"five", 5},
    {"six", 6},       {"seven", 7},      {"eight", 8},      {"nine", 9},      {"ten", 10},      {"eleven", 11},
    {"twelve", 12},   {"thirteen", 13},  {"fourteen", 14},  {"fifteen", 15},  {"sixteen", 16},  {"seventeen", 17},
    {"eighteen", 18}, {"nineteen", 19},  {"twenty", 20},    {"thirty", 30},   {"forty", 40},    {"fifty", 50},
    {"sixty", 60},    {"seventy", 70},   {"eighty", 80},    {"ninety", 90},   {"hundred", 100}}};

// Full names, three-letter and four-letter beginnings.
constexpr std::array<WordValue, 32> kMonths = {{
    {"january", 1}, {"february", 2}, {"march", 3},     {"april", 4},    {"may", 5},       {"june", 6},
    {"july", 7},    {"august", 8},   {"september", 9}, {"october", 10}, {"november", 11}, {"december", 12},
    {"jan", 1},     {"feb", 2},      {"mar", 3},       {"apr", 4},      {"jun", 6},       {"jul", 7},
    {"aug", 8},     {"sep", 9},      {"oct", 10},      {"nov", 11},     {"dec", 12},      {"janu", 1},
    {"febr", 2},    {"marc", 3},     {"apri", 4},      {"augu", 8},     {"sept", 9},      {"octo", 10},
    {"nove", 11},   {"dece", 12}}};

bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }
bool is_ascii_alnum(char c) { return is_ascii_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

template <class Pred>
bool all_chars(std::string_view text, Pred pred) {
  for (std::size_t p = 0; p < text.size();) {
    if (!pred(unicode::decode_next(text, p))) return false;
  }
  return true;
}

template <class Pred>
bool any_char(std::string_view text, Pred pred) {
  for (std::size_t p = 0; p < text.size();) {
    if (pred(unicode::decode_next(text, p))) return true;
  }
  return false;
}

char32_t first_char(std::string_view text) {
  std::size_t p = 0;
  return text.empty() ? U'\0' : unicode::decode_next(text, p);
}

bool is_upper(char32_t c) { return unicode::is_uppercase(c); }

// At least two characters, every one upper-case.
bool all_upper_word(std::string_view w) { return unicode::char_count(w) >= 2 && all_chars(w, is_upper); }

// The word of a source or a sentence: cut to its word characters, leading "#" dropped, and a
// possessive "'s" (or "’s") removed.
std::string_view strip_word(std::string_view raw) {
  std::string_view w = sentence::trim_to_word_chars(raw);
  while (!w.empty() && w.front() == '#') w.remove_prefix(1);
  if (w.ends_with("'s")) {
    w.remove_suffix(2);
  } else if (w.ends_with("\u2019s")) {
    w.remove_suffix(4);
  }
  return w;
}

// "10-minute", "2.5-hour": digits before a "-" and letters after it.
bool is_measure(std::string_view w) {
  for (std::size_t dash = w.find('-'); dash != std::string_view::npos; dash = w.find('-', dash + 1)) {
    const std::string_view before = w.substr(0, dash);
    const std::string_view after = w.substr(dash + 1);
    const bool numeric_before =
        std::all_of(before.begin(), before.end(), [](char c) { return is_ascii_digit(c) || c == ',' || c == '.'; });
    if (numeric_before && !after.empty() && all_chars(after, [](char32_t c) { return unicode::is_alphabetic(c); })) {
      return true;
    }
  }
  return false;
}

struct Term {
  bool number = false;
  std::string text;
};

}  // namespace

std::vector<std::string> content_tokens(std::string_view text) { return words::content_terms(text); }

std::vector<std::string> numbers_in(std::string_view word) {
  const std::string text = sentence_support::drop_digit_commas(word);
  std::vector<std::string> out;
  std::string current;
  auto end_number = [&] {
    if (!current.empty()) out.push_back(normalize_number(current));
    current.clear();
  };
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (is_ascii_digit(c)) {
      current.push_back(c);
    } else if (c == '.' && !current.empty() && i + 1 < text.size() && is_ascii_digit(text[i + 1])) {
      current.push_back(c);
    } else {
      // A "." with no number before it is passed over; anything else ends the number. Bytes of
      // a multi-byte character are never digits or ".", so walking bytes is walking characters.
      end_number();
    }
  }
  end_number();
  return out;
}

std::string normalize_number(std::string_view digits) {
  const std::size_t dot = digits.find('.');
  std::string_view integer = digits.substr(0, dot);
  std::string_view fraction = dot == std::string_view::npos ? std::string_view{} : digits.substr(dot + 1);
  while (!integer.empty() && integer.front() == '0') integer.remove_prefix(1);
  while (!fraction.empty() && fraction.back() == '0') fraction.remove_suffix(1);
  std::string out = integer.empty() ? std::string("0") : std::string(integer);
  if (!fraction.empty()) {
    out.push_back('.');
    out.append(fraction);
  }
  return out;
}

namespace {

// Every word of a source passes the table lookups, so each table is a hash map rather than a scan.
using WordMap = std::unordered_map<std::string_view, std::uint64_t>;

template <std::size_t N>
WordMap word_map(const std::array<WordValue, N>& table) {
  WordMap m;
  for (const auto& [w, v] : table) m.emplace(w, v);
  return m;
}

std::optional<std::uint64_t> find_word(const WordMap& map, std::string_view low) {
  const auto it = map.find(low);
  if (it == map.end()) return std::nullopt;
  return it->second;
}

// The table lookups on a word already lower-cased.
std::optional<std::uint64_t> number_word_of_lower(std::string_view low) {
  static const WordMap table = word_map(kNumberWords);
  return find_word(table, low);
}

std::optional<unsigned> month_of_lower(std::string_view word, std::string_view low) {
  if (word.empty() || !is_upper(first_char(word))) return std::nullopt;
  static const WordMap table = word_map(kMonths);
  const auto month = find_word(table, low);
  if (!month) return std::nullopt;
  return static_cast<unsigned>(*month);
}

// turn_policy::detail::lower into a buffer the caller keeps, so a pass over many words does not
// build a string per word.
void lower_into(std::string& out, std::string_view w) {
  if (!turn_policy::detail::is_ascii(w)) {
    out = lower(w);
    return;
  }
  out.assign(w);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
}

// Every entry of both tables is at most 9 bytes, and lower-casing shrinks a text at most
// threefold, so a longer word needs no lower-cased copy.
constexpr std::size_t kLongestEntry = 3 * 9;

}  // namespace

std::optional<std::uint64_t> number_word_value(std::string_view word) {
  if (word.size() > kLongestEntry) return std::nullopt;
  return number_word_of_lower(lower(word));
}

std::optional<unsigned> month_number(std::string_view word) {
  if (word.size() > kLongestEntry) return std::nullopt;
  return month_of_lower(word, lower(word));
}

bool looks_like_code(std::string_view word) {
  if (word.find('_') != std::string_view::npos) return true;
  char32_t prev = 0;
  for (std::size_t p = 0; p < word.size();) {
    const char32_t c = unicode::decode_next(word, p);
    if (prev != 0 && unicode::is_lowercase(prev) && unicode::is_uppercase(c)) return true;
    prev = c;
  }
  const std::size_t dot = word.rfind('.');
  if (dot != std::string_view::npos && dot != 0) {
    const std::string_view ext = word.substr(dot + 1);
    const std::string_view stem = word.substr(0, dot);
    const bool ext_ok = !ext.empty() && ext.size() <= 4 && std::all_of(ext.begin(), ext.end(), is_ascii_alnum);
    const bool stem_ok =
        all_chars(stem, [](char32_t c) { return c == U'-' || c == U'.' || unicode::is_alphanumeric(c); });
    if (ext_ok && stem_ok && unicode::char_count(word) >= 4) return true;
  }
  return word.find('-') != std::string_view::npos && std::any_of(word.begin(), word.end(), is_ascii_digit);
}

bool looks_german(std::string_view text) {
  std::size_t german = 0;
  std::string low;
  for (std::string_view w : turn_policy::detail::runs_of(text, [](char32_t c) { return unicode::is_alphabetic(c); })) {
    if (all_upper_word(w)) continue;
    // The language gates' stop words: the function words of each language.
    static const std::unordered_set<std::string_view> english(std::begin(language_gate::lists::kEnglishStopWords),
                                                              std::end(language_gate::lists::kEnglishStopWords));
    static const std::unordered_set<std::string_view> germanic(std::begin(language_gate::lists::kGermanStopWords),
                                                               std::end(language_gate::lists::kGermanStopWords));
    lower_into(low, w);
    if (english.contains(low)) return false;
    if (germanic.contains(low)) ++german;
  }
  return german >= 2;
}

SourceIndex source_index(std::span<const std::string> reference_texts, std::string_view question) {
  SourceIndex index;
  std::string low;
  // What a piece adds depends on the piece alone, and sources repeat their words: each distinct
  // piece is read once.
  std::unordered_set<std::string_view> seen;
  auto add_word = [&](std::string_view raw) {
    if (!seen.insert(raw).second) return;
    const std::string_view w = strip_word(raw);
    if (std::any_of(w.begin(), w.end(), is_ascii_digit)) {
      for (std::string& n : numbers_in(w)) index.known_numbers.insert(std::move(n));
    }
    lower_into(low, w);
    if (auto v = number_word_of_lower(low)) {
      index.known_numbers.insert(std::to_string(*v));
    } else if (auto m = month_of_lower(w, low)) {
      index.known_numbers.insert(std::to_string(*m));
    }
    // Sources repeat their words: most are known already and need no copy.
    if (!index.known_words.contains(low)) index.known_words.insert(low);
  };
  auto add_source = [&](std::string_view source) {
    // The pieces between white space, as unicode::split_white_space cuts them, one at a time.
    std::size_t pos = 0, start = std::string_view::npos;
    while (pos < source.size()) {
      const std::size_t at = pos;
      const unsigned char b = static_cast<unsigned char>(source[pos]);
      // ASCII white space is tab to carriage return and the space.
      const bool space = b < 0x80 ? (++pos, (b >= 9 && b <= 13) || b == ' ')
                                  : unicode::is_white_space(unicode::decode_next(source, pos));
      if (space) {
        if (start != std::string_view::npos) add_word(source.substr(start, at - start));
        start = std::string_view::npos;
      } else if (start == std::string_view::npos) {
        start = at;
      }
    }
    if (start != std::string_view::npos) add_word(source.substr(start));
    index.all_text += lower(source);
    index.all_text.push_back('\n');
  };
  for (const std::string& text : reference_texts) add_source(text);
  add_source(question);
  for (char32_t c : word_initials(index.all_text)) index.initials.push_back(c < 0x80 ? static_cast<char>(c) : '\x01');
  return index;
}

std::vector<std::string> unsupported_terms(std::string_view sentence, std::span<const std::string> reference_texts,
                                           std::string_view question, bool check_number_words) {
  return unsupported_terms(sentence, source_index(reference_texts, question), check_number_words);
}

std::vector<std::string> unsupported_terms(std::string_view sentence, const SourceIndex& index,
                                           bool check_number_words) {
  const bool german = looks_german(sentence);
  std::vector<std::string> out;
  TextSet reported;
  // A long answer repeats its words; each name is looked up in the sources once.
  std::unordered_map<std::string, bool> name_known;
  auto known = [&](const Term& term, std::string_view w) {
    if (term.number) return index.known_numbers.contains(term.text);
    if (auto it = name_known.find(term.text); it != name_known.end()) return it->second;
    bool found = index.known_words.contains(term.text) || detail::contains(index.all_text, term.text);
    if (!found && all_upper_word(w) && unicode::char_count(term.text) >= 3 &&
        std::all_of(term.text.begin(), term.text.end(), [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); })) {
      found = detail::contains(index.initials, term.text);
    }
    name_known.emplace(term.text, found);
    return found;
  };

  const std::vector<std::string_view> raw_words = unicode::split_white_space(sentence);
  std::vector<Term> terms;
  std::string low;
  for (std::size_t i = 0; i < raw_words.size(); ++i) {
    const std::string_view raw = raw_words[i];
    const std::string_view w = strip_word(raw);
    const std::string_view marked = sentence::trim_leading_non_word(raw);
    const bool code_mark = !marked.empty() && (marked.front() == '`' || marked.front() == '#');
    terms.clear();
    // The word lower-cased once for both tables (number_word_value and month_number).
    const bool short_word = w.size() <= kLongestEntry;
    if (short_word) lower_into(low, w);
    if (check_number_words && short_word) {
      if (auto v = number_word_of_lower(low); v && *v != 1) terms.push_back({true, std::to_string(*v)});
    }
    if (!w.empty()) {
      // Only a word with an ASCII digit holds a number.
      std::vector<std::string> numbers;
      if (std::any_of(w.begin(), w.end(), is_ascii_digit)) numbers = numbers_in(w);
      if (!numbers.empty()) {
        for (std::string& n : numbers) terms.push_back({true, std::move(n)});
        if (any_char(w, [](char32_t c) { return unicode::is_alphabetic(c); }) && looks_like_code(w) && !is_measure(w)) {
          terms.push_back({false, lower(w)});
        }
      } else if (auto m = short_word ? month_of_lower(w, low) : std::nullopt; i != 0 && m) {
        terms.push_back({true, std::to_string(*m)});
      } else {
        const bool name_shape =
            i != 0 && unicode::char_count(w) >= 2 && (german ? all_chars(w, is_upper) : is_upper(first_char(w)));
        if (code_mark || looks_like_code(w) || name_shape) terms.push_back({false, lower(w)});
      }
    }
    for (const Term& term : terms) {
      if (known(term, w)) continue;
      if (reported.emplace(w).second) out.emplace_back(w);
    }
  }
  return out;
}

}  // namespace velmorrith::coverage
