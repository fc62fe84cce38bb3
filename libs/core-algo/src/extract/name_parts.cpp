#include "velmorrith/core-algo/extract/name_parts.hpp"

#include <array>

#include "extract/char_kit.hpp"
#include "velmorrith/core-algo/extract/contrast.hpp"

namespace velmorrith::name_parts {
namespace {

constexpr std::array<std::string_view, 19> kCalendarWords = {
    "january", "february", "march",    "april",    "may",    "june",     "july",
    "august",  "september", "october", "november", "december", "monday", "tuesday",
    "wednesday", "thursday", "friday", "saturday", "sunday"};
static_assert(kCalendarWords.size() == 19);

bool opens_part(char32_t c) { return c == 0 || unicode::is_white_space(c) || c == U'(' || c == U'"' || c == U'\''; }

bool closes_part(char32_t c) {
  if (c == 0 || unicode::is_white_space(c)) return true;
  switch (c) {
    case U'.': case U',': case U';': case U':': case U'!': case U'?': case U')': case U'"': case U'\'':
      return true;
    default:
      return false;
  }
}

}  // namespace

bool is_name_word(std::string_view word) {
  if (unicode::char_count(word) < 2) return false;
  if (!unicode::is_uppercase(extract::kit::first_char(word))) return false;
  if (extract::kit::has_ascii_digit(word)) return false;
  bool lower = false;
  std::size_t pos = 0;
  while (pos < word.size() && !lower) lower = unicode::is_lowercase(unicode::decode_next(word, pos));
  if (!lower) return false;
  return !extract::kit::one_of(unicode::to_lower(word), kCalendarWords);
}

std::string light_stem(std::string_view word) {
  if (unicode::char_count(word) < 5) return std::string(word);
  std::string_view w = word;
  if (w.ends_with("ing")) {
    w.remove_suffix(3);
  } else if (w.ends_with("ed") || w.ends_with("es")) {
    w.remove_suffix(2);
  } else if (w.ends_with("s")) {
    w.remove_suffix(1);
  }
  if (w.ends_with("e")) w.remove_suffix(1);
  return std::string(w);
}

bool mentions_name_part(std::span<const std::string> texts, std::string_view part) {
  std::string p = unicode::to_lower(part);
  for (const std::string& t : texts) {
    std::string_view text = t;
    bool found = extract::kit::find_counted(text, p, [&](std::size_t s, std::size_t e) {
      return opens_part(extract::kit::char_before(text, s)) && closes_part(extract::kit::char_at(text, e));
    });
    if (found) return true;
  }
  return false;
}

std::vector<std::string_view> name_words(std::string_view text) {
  std::vector<std::string_view> out;
  for (std::string_view piece : unicode::split_white_space(text)) {
    out.push_back(extract::kit::drop_possessive(extract::kit::trim_non_alnum(piece)));
  }
  return out;
}

std::vector<bool> partial_name_flags(std::string_view question, std::span<const std::string> sentences) {
  std::vector<bool> flags(sentences.size(), false);
  auto words = name_words(question);
  std::vector<std::vector<std::string>> names;
  std::vector<std::string> run;
  auto close = [&] {
    if (run.size() >= 2) names.push_back(run);
    run.clear();
  };
  for (std::size_t i = 1; i < words.size(); ++i) {
    if (is_name_word(words[i])) {
      run.emplace_back(words[i]);
    } else {
      close();
    }
  }
  close();
  for (const auto& name : names) {
    if (!mentions_name_part(sentences, name[0])) continue;
    bool later_named = false;
    for (std::size_t k = 1; k < name.size() && !later_named; ++k) later_named = mentions_name_part(sentences, name[k]);
    if (later_named) continue;
    std::vector<bool> later(sentences.size(), false);
    bool any_later = false;
    for (std::size_t s = 0; s < sentences.size(); ++s) {
      for (std::size_t k = 1; k < name.size() && !later[s]; ++k) later[s] = contrast::contains_whole_phrase(sentences[s], name[k]);
      any_later = any_later || later[s];
    }
    if (!any_later) continue;
    for (std::size_t s = 0; s < sentences.size(); ++s) {
      if (!later[s] && contrast::contains_whole_phrase(sentences[s], name[0])) flags[s] = true;
    }
  }
  return flags;
}

}  // namespace velmorrith::name_parts
