/*
 * Text filters used around coverage grading: they spell out unit tokens, drop headings, title
 * lines and very short lines, drop items that carry no text, and collect the first character of
 * each word. Each function works on its arguments alone and keeps no state. The vector filters
 * take their input by value, so kept strings are moved out or edited in place.
 */
#include "velmorrith/core-algo/quiz/coverage.hpp"

#include <algorithm>

#include "velmorrith/core-algo/extract/sentence.hpp"
#include "velmorrith/core-algo/extract/words.hpp"
#include "velmorrith/support/unicode.hpp"

namespace velmorrith::coverage {

std::vector<std::string> unit_words(std::vector<std::string> tokens) {
  for (std::string& t : tokens) {
    for (const auto& [abbreviation, name] : kUnitNames) {
      if (t == abbreviation) {
        t = name;
        // Stopping here keeps the new name from being matched against later rows.
        break;
      }
    }
  }
  return tokens;
}

std::vector<std::string> body_lines(std::vector<std::string> lines) {
  std::vector<std::string> kept;
  for (std::string& line : lines) {
    if (sentence::heading_level(line) || sentence::is_title_line(line)) continue;
    // The coverage splitter only stems these words, which leaves their count.
    if (words::alnum_words(line).size() <= 2) continue;
    kept.push_back(std::move(line));
  }
  return kept;
}

std::vector<std::string> item_texts(std::vector<std::pair<std::string, std::string>> items) {
  std::vector<std::string> kept;
  for (auto& [marker, text] : items) {
    std::string().swap(marker);
    bool alnum = false;
    for (std::size_t p = 0; p < text.size() && !alnum;) alnum = unicode::is_alphanumeric(unicode::decode_next(text, p));
    if (!alnum) continue;
    // Only this view is shortened: "12.)" is dropped as a number, while "12 km." is kept with its
    // dot.
    std::string_view rest = text;
    while (!rest.empty() && (rest.back() == '.' || rest.back() == ')')) rest.remove_suffix(1);
    const bool list_number = !rest.empty() && std::all_of(rest.begin(), rest.end(), [](char c) { return c >= '0' && c <= '9'; });
    if (!list_number) kept.push_back(std::move(text));
  }
  return kept;
}

std::vector<char32_t> word_initials(std::string_view text) {
  std::vector<char32_t> out;
  bool in_word = false;
  for (std::size_t p = 0; p < text.size();) {
    const char32_t c = unicode::decode_next(text, p);
    const bool alnum = unicode::is_alphanumeric(c);
    if (alnum && !in_word) out.push_back(c);
    // Any other character ends a word, so "well-known" gives w and k.
    in_word = alnum;
  }
  return out;
}

}  // namespace velmorrith::coverage
