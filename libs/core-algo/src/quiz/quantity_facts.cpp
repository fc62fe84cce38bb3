// The quantities a text states, normalised so that "three", "3" and "03", or "two hours" and
// "120 minutes", compare equal.

#include <algorithm>
#include <array>
#include <charconv>
#include <unordered_set>

#include "extract/policy_text.hpp"
#include "quiz/coverage_internal.hpp"
#include "velmorrith/core-algo/extract/words.hpp"
#include "velmorrith/core-algo/quiz/coverage.hpp"
#include "velmorrith/core-algo/quiz/word_set.hpp"

namespace velmorrith::coverage {
namespace {

struct WordValue {
  std::string_view word;
  std::uint64_t value;
};

// The number words of quantities; unlike the content tokens' table it knows the teens and
// "seventy" to "ninety", and unlike the unsupported-term table it knows "thousand".
constexpr std::array<WordValue, 30> kNumberWords = {{
    {"zero", 0},      {"one", 1},        {"two", 2},        {"three", 3},     {"four", 4},      {"five", 5},
    {"six", 6},       {"seven", 7},      {"eight", 8},      {"nine", 9},      {"ten", 10},      {"eleven", 11},
    {"twelve", 12},   {"thirteen", 13},  {"fourteen", 14},  {"fifteen", 15},  {"sixteen", 16},  {"seventeen", 17},
    {"eighteen", 18}, {"nineteen", 19},  {"twenty", 20},    {"thirty", 30},   {"forty", 40},    {"fifty", 50},
    {"sixty", 60},    {"seventy", 70},   {"eighty", 80},    {"ninety", 90},   {"hundred", 100}, {"thousand", 1000}}};

constexpr std::array<WordValue, 21> kOrdinalWords = {{
    {"first", 1},        {"second", 2},      {"third", 3},       {"fourth", 4},      {"fifth", 5},
    {"sixth", 6},        {"seventh", 7},     {"eighth", 8},      {"ninth", 9},       {"tenth", 10},
    {"eleventh", 11},    {"twelfth", 12},    {"thirteenth", 13}, {"fourteenth", 14}, {"fifteenth", 15},
    {"sixteenth", 16},   {"seventeenth", 17}, {"eighteenth", 18}, {"nineteenth", 19}, {"twentieth", 20},
    {"thirtieth", 30}}};

constexpr std::array<WordValue, 12> kMonths = {{{"january", 1}, {"february", 2}, {"march", 3},     {"april", 4},
                                                {"may", 5},     {"june", 6},     {"july", 7},      {"august", 8},
                                                {"september", 9}, {"october", 10}, {"november", 11}, {"december", 12}}};

constexpr std::array<WordValue, 5> kTimeUnits = {
    {{"second", 1}, {"minute", 60}, {"hour", 3600}, {"day", 86400}, {"week", 604800}}};

constexpr std::array<std::string_view, 18> kDeterminers = {"no",   "the",  "any",   "new",   "old",   "this",
                                                           "that", "each", "same",  "last",  "next",  "which",
                                                           "every", "other", "first", "third", "second", "another"};

constexpr std::array<std::string_view, 5> kRanks = {"1st", "2nd", "3rd", "4th", "5th"};

template <std::size_t N>
std::optional<std::uint64_t> value_of(const std::array<WordValue, N>& table, std::string_view word) {
  for (const auto& [w, v] : table) {
    if (w == word) return v;
  }
  return std::nullopt;
}

std::optional<std::uint64_t> number_word(std::string_view w) { return value_of(kNumberWords, w); }
std::optional<std::uint64_t> ordinal_word(std::string_view w) { return value_of(kOrdinalWords, w); }

// All ASCII digits and within 64 bits; leading zeros allowed.
std::optional<std::uint64_t> parse_number(std::string_view token) {
  if (token.empty() || !std::all_of(token.begin(), token.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  std::uint64_t value = 0;
  const auto [end, ec] = std::from_chars(token.data(), token.data() + token.size(), value);
  if (ec != std::errc{} || end != token.data() + token.size()) return std::nullopt;
  return value;
}

std::optional<std::uint64_t> time_unit_seconds(std::string_view token) {
  while (!token.empty() && token.back() == 's') token.remove_suffix(1);
  return value_of(kTimeUnits, token);
}

bool parses_as_20_or_30(std::string_view token) {
  const auto v = parse_number(token);
  return v && (*v == 20 || *v == 30);
}

// Phase 1: spelled numbers become decimal tokens flagged as built from words.
void join_number_words(const std::vector<std::string>& in, std::vector<std::string>& tokens, std::vector<bool>& flags) {
  std::uint64_t total = 0, current = 0;
  bool pending = false;
  for (std::size_t i = 0; i < in.size(); ++i) {
    const std::string& w = in[i];
    const bool ordinary_one =
        w == "one" && i > 0 && std::find(kDeterminers.begin(), kDeterminers.end(), in[i - 1]) != kDeterminers.end();
    const auto v = ordinary_one ? std::nullopt : number_word(w);
    if (v) {
      // Unsigned arithmetic wraps: "hundred hundred ..." stays defined, only meaningless.
      if (*v == 100) {
        current = std::max<std::uint64_t>(current, 1) * 100;
      } else if (*v == 1000) {
        total += std::max<std::uint64_t>(current, 1) * 1000;
        current = 0;
      } else {
        const std::uint64_t r = current % 100;
        const bool finish = (*v < 10 && r != 0 && (r <= 19 || r % 10 != 0)) || (*v >= 10 && r != 0);
        if (finish) quiz::flush_spelled_number(tokens, flags, total, current, pending);
        current += *v;
      }
      pending = true;
      continue;
    }
    if (w == "and" && pending && i + 1 < in.size() && number_word(in[i + 1])) continue;
    quiz::flush_spelled_number(tokens, flags, total, current, pending);
    tokens.push_back(w);
    flags.push_back(false);
  }
  quiz::flush_spelled_number(tokens, flags, total, current, pending);
}

// Phase 2: "nineteen ninety five" as one year, "fourteen hundred hours" as a clock time.
std::vector<std::string> join_years_and_hours(const std::vector<std::string>& tokens, const std::vector<bool>& flags) {
  auto spelled = [&](std::size_t k) -> std::optional<std::uint64_t> {
    if (k >= tokens.size() || !flags[k]) return std::nullopt;
    return parse_number(tokens[k]);
  };
  std::vector<std::string> out;
  out.reserve(tokens.size());
  for (std::size_t k = 0; k < tokens.size();) {
    const auto a = spelled(k);
    const auto b = spelled(k + 1);
    if (a && b && *b >= 10 && *b <= 99 && (*a == 19 || *a == 20) &&
        (k + 2 >= tokens.size() || !time_unit_seconds(tokens[k + 2]))) {
      out.push_back(std::to_string(*a * 100 + *b));
      k += 2;
    } else if (a && *a % 100 == 0 && *a >= 100 && *a <= 2300 && k + 1 < tokens.size() && tokens[k + 1] == "hours") {
      out.push_back(std::to_string(*a / 100));
      out.emplace_back("0");
      k += 2;
    } else {
      out.push_back(tokens[k]);
      ++k;
    }
  }
  return out;
}

}  // namespace

std::optional<DayAt> day_at(std::span<const std::string> tokens, std::size_t index) {
  if (index >= tokens.size()) return std::nullopt;
  const auto ordinal = ordinal_word(tokens[index]);
  std::uint64_t value = 0;
  if (ordinal) {
    value = *ordinal;
  } else {
    const auto n = parse_number(tokens[index]);
    if (!n || *n < 1 || *n > 31) return std::nullopt;
    value = *n;
  }
  if (index > 0 && value <= 9 && ordinal && parses_as_20_or_30(tokens[index - 1])) {
    return DayAt{static_cast<unsigned>(*parse_number(tokens[index - 1]) + value), index - 1};
  }
  return DayAt{static_cast<unsigned>(value), index};
}

namespace {

// Whether a lower-cased word can take part in a fact: every fact comes from a number (digits,
// or number words joined), a month, or a rank word, where a unit abbreviation counts as the
// unit it names ("sec" as "second"). Texts whose words are none of these state no quantity.
bool may_state_quantity(const std::string& w) {
  static const std::unordered_set<std::string_view> words = [] {
    std::unordered_set<std::string_view> out;
    for (const auto& [word, value] : kNumberWords) out.insert(word);
    for (const auto& [word, value] : kMonths) out.insert(word);
    for (std::size_t r = 0; r < kRanks.size(); ++r) out.insert(kOrdinalWords[r].word);
    // unit_words runs before the rank test: the first abbreviation that a word equals names it.
    std::unordered_set<std::string_view> seen;
    for (const auto& [abbreviation, name] : kUnitNames) {
      if (!seen.insert(abbreviation).second) continue;
      for (std::size_t r = 0; r < kRanks.size(); ++r) {
        if (name == kOrdinalWords[r].word) out.insert(abbreviation);
      }
    }
    return out;
  }();
  if (std::any_of(w.begin(), w.end(), [](char c) { return c >= '0' && c <= '9'; })) return true;
  return words.contains(w);
}

}  // namespace

TextSet quantity_facts(std::string_view text) {
  const std::vector<std::string> words = words::alnum_words(turn_policy::detail::lower(text));
  if (std::none_of(words.begin(), words.end(), may_state_quantity)) return {};
  return detail::quantity_facts_of_words(words);
}

TextSet detail::quantity_facts_of_apostrophe_words(const std::vector<std::string>& words) {
  // The two apostrophes are the only characters of these words that are not letters or digits,
  // so cutting at them gives the letter-digit words in order. UTF-8 resynchronises at every
  // lead byte, so the bytes of U+2019 inside a word are that character.
  auto for_each_piece = [&](auto&& f) {
    for (const std::string& w : words) {
      if (w.find('\'') == std::string::npos && w.find("\u2019") == std::string::npos) {
        f(w, std::string_view(w));
        continue;
      }
      std::size_t start = 0;
      for (std::size_t i = 0; i <= w.size();) {
        std::size_t cut = 0;
        if (i == w.size() || w[i] == '\'') {
          cut = 1;
        } else if (w.compare(i, 3, "\u2019") == 0) {
          cut = 3;
        }
        if (cut == 0) {
          ++i;
          continue;
        }
        if (i > start) f(w, std::string_view(w).substr(start, i - start));
        i += cut;
        start = i;
      }
    }
  };
  // Most texts state no quantity: the gate is tested before any piece is copied.
  bool may = false;
  for_each_piece([&](const std::string& whole, std::string_view piece) {
    if (!may) may = piece.size() == whole.size() ? may_state_quantity(whole) : may_state_quantity(std::string(piece));
  });
  if (!may) return {};
  std::vector<std::string> pieces;
  for_each_piece([&](const std::string&, std::string_view piece) { pieces.emplace_back(piece); });
  return quantity_facts_of_words(pieces);
}

TextSet detail::quantity_facts_of_words(const std::vector<std::string>& words) {
  std::vector<std::string> joined;
  std::vector<bool> flags;
  join_number_words(words, joined, flags);
  std::vector<std::string> tokens = unit_words(join_years_and_hours(joined, flags));

  TextSet facts;
  std::vector<bool> consumed(tokens.size(), false);
  // Phase 3: dates. Month tokens themselves stay for phase 4, which gives them nothing.
  for (std::size_t m = 0; m < tokens.size(); ++m) {
    const auto month = value_of(kMonths, tokens[m]);
    if (!month) continue;
    std::optional<std::uint64_t> day;
    std::size_t from = 0, to = 0;
    if (m + 2 < tokens.size() && parses_as_20_or_30(tokens[m + 1]) && ordinal_word(tokens[m + 2]) &&
        *ordinal_word(tokens[m + 2]) < 10) {
      day = *parse_number(tokens[m + 1]) + *ordinal_word(tokens[m + 2]);
      from = m + 1;
      to = m + 2;
    } else if (auto after = day_at(tokens, m + 1); after && after->start == m + 1) {
      day = after->day;
      from = to = m + 1;
    } else if (m >= 1) {
      const std::size_t q = (m >= 2 && tokens[m - 1] == "of") ? m - 2 : m - 1;
      if (auto before = day_at(tokens, q)) {
        day = before->day;
        from = before->start;
        to = q;
      }
    }
    if (!day) continue;
    facts.insert(std::to_string(*month));
    facts.insert(std::to_string(*day));
    for (std::size_t p = from; p <= to; ++p) consumed[p] = true;
  }
  // Phase 4: numbers, durations and ranks.
  for (std::size_t i = 0; i < tokens.size(); ++i) {
    if (consumed[i]) continue;
    if (const auto n = parse_number(tokens[i])) {
      if (i + 1 < tokens.size()) {
        if (const auto unit = time_unit_seconds(tokens[i + 1])) {
          facts.insert(std::to_string(*n * *unit) + "s");
          ++i;
          continue;
        }
      }
      facts.insert(std::to_string(*n));
      continue;
    }
    for (std::size_t r = 0; r < kRanks.size(); ++r) {
      if (tokens[i] == kOrdinalWords[r].word) facts.emplace(kRanks[r]);
    }
  }
  return facts;
}

}  // namespace velmorrith::coverage
