/*
 * Finds the names a question mentions as a point of contrast, as in "after X" or "replaced X", and
 * tests whether a text speaks of them. contrast_targets reads the question and keeps each name
 * with its cue; matches_any_phrase uses both, so that a text repeating the same contrast is not a
 * match. Two separate helpers read the numbers in an opening "since" clause and look for a
 * contrast word just before some position.
 */
#include "velmorrith/core-algo/extract/contrast.hpp"

#include <array>

#include "extract/char_kit.hpp"
#include "velmorrith/core-algo/extract/name_parts.hpp"

namespace velmorrith::contrast {
namespace {

namespace kit = extract::kit;

constexpr std::array<std::string_view, 12> kContrastWords = {
    "no", "not", "than", "after", "since", "before", "unlike", "except", "besides", "instead", "replaced", "replacing"};
static_assert(kContrastWords.size() == 12);

bool is_letter_run(std::string_view w) {
  std::size_t pos = 0;
  while (pos < w.size()) {
    if (!unicode::is_alphabetic(unicode::decode_next(w, pos))) return false;
  }
  return true;
}

// Accepts digits with separators, such as "1,000" or "3.5", but not "v2". An empty word passes
// too, so since_anchors checks for a digit first.
bool is_number_word(std::string_view w) {
  return std::all_of(w.begin(), w.end(), [](char c) { return (c >= '0' && c <= '9') || c == ',' || c == '.'; });
}

}  // namespace

// Ignores case and needs a character other than a letter or digit, or the edge of the text, on
// both sides. "pool" is found in "Pool-size" but not in "pooling". The offsets belong to the
// lowered copies and don't leave this function.
bool contains_whole_phrase(std::string_view text, std::string_view phrase) {
  std::string t = unicode::to_lower(text);
  std::string p = unicode::to_lower(phrase);
  std::string_view tv = t;
  return kit::find_counted(tv, p, [&](std::size_t s, std::size_t e) {
    return !kit::alnum(kit::char_before(tv, s)) && !kit::alnum(kit::char_at(tv, e));
  });
}

std::vector<ContrastTarget> contrast_targets(std::string_view question) {
  std::vector<ContrastTarget> out;
  auto tokens = unicode::split_white_space(question);
  std::vector<std::string_view> words;
  words.reserve(tokens.size());
  // `words` runs parallel to `tokens`: the same index gives the bare word and the word with its
  // punctuation, which is needed further down.
  for (std::string_view t : tokens) words.push_back(kit::drop_possessive(kit::trim_non_alnum(t)));
  for (std::size_t i = 0; i < words.size(); ++i) {
    std::string w = unicode::to_lower(words[i]);
    bool cue = w == "before" || w == "replaced" || w == "replacing";
    if (w == "after") {
      cue = true;
      if (i > 0) {
        std::string prev = unicode::to_lower(words[i - 1]);
        // "look after", "looked after" and "named after" express no contrast.
        if ((prev.size() >= 4 && prev.starts_with("look")) || prev == "named") cue = false;
      }
    }
    if (!cue) continue;
    std::size_t s = i + 1;
    if (s < words.size()) {
      std::string a = unicode::to_lower(words[s]);
      if (a == "the" || a == "an" || a == "a") s = i + 2;
    }
    std::size_t e = s;
    while (e < words.size() && name_parts::is_name_word(words[e])) ++e;
    if (e == s) continue;
    // A name that runs straight on into another word is dropped: "after X started" is about an
    // event, not about X. Punctuation after the name, as in "after X, what", or a following "one"
    // or "ones" keeps it.
    if (e < words.size() && kit::alnum(kit::last_char(tokens[e - 1]))) {
      std::string next = unicode::to_lower(words[e]);
      if (next != "one" && next != "ones") continue;
    }
    std::string name;
    for (std::size_t k = s; k < e; ++k) {
      if (k > s) name += ' ';
      name += words[k];
    }
    out.push_back({std::move(name), std::move(w)});
  }
  return out;
}

bool matches_any_phrase(std::span<const ContrastTarget> targets, std::string_view text) {
  for (const ContrastTarget& t : targets) {
    if (!contains_whole_phrase(text, t.name)) continue;
    // With target X and cue "after", "X starts first" matches while "runs after X" doesn't. A
    // single "after X" rules this target out even if X also occurs elsewhere in the text.
    if (!contains_whole_phrase(text, t.cue + " " + t.name)) return true;
  }
  return false;
}

bool mentions_contrast_target(std::string_view question, std::string_view text) {
  return matches_any_phrase(contrast_targets(question), text);
}

// Takes the words with digits from a clause that opens the question and ends at the first ", ".
// "Since the 3.5 update, what changed?" gives "3.5 update", and "Since v2, ..." gives "v2".
// Without the opening word or the comma the list is empty.
std::vector<std::string> since_anchors(std::string_view question) {
  std::string_view rest = unicode::trim_start(question);
  if (rest.size() < 6) return {};
  std::string head(rest.substr(0, 6));
  for (char& c : head) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  if (head != "since ") return {};
  rest.remove_prefix(6);
  // Searching for the comma together with a space keeps a number such as "1,000" from ending the
  // clause.
  std::size_t comma = rest.find(", ");
  if (comma == std::string_view::npos) return {};
  std::vector<std::string_view> words;
  for (std::string_view piece : unicode::split_white_space(rest.substr(0, comma))) words.push_back(kit::trim_non_alnum(piece));
  std::vector<std::string> out;
  for (std::size_t i = 0; i < words.size(); ++i) {
    std::string_view w = words[i];
    if (!kit::has_ascii_digit(w)) continue;
    if (is_number_word(w) && i + 1 < words.size() && is_letter_run(words[i + 1])) {
      out.push_back(std::string(w) + " " + std::string(words[i + 1]));
    } else {
      out.emplace_back(w);
    }
  }
  return out;
}

bool preceded_by_contrast_word(std::string_view before) {
  auto pieces = unicode::split_white_space(before);
  std::size_t n = pieces.size();
  // Looks at the last two words, so that an article in between does no harm: "not the" before a
  // name still counts.
  for (std::size_t k = 0; k < 2 && k < n; ++k) {
    if (kit::one_of(kit::trim_non_alnum(pieces[n - 1 - k]), kContrastWords)) return true;
  }
  return false;
}

}  // namespace velmorrith::contrast
