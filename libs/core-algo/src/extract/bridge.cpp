/*
 * Finds the capitalised or hyphenated terms in an answer that could lead on to a further passage,
 * and checks whether such a passage is in scope. Text is split into tokens, each token is trimmed
 * and tested, and neighbouring terms are joined into phrases. When the answer is a list and the
 * question's own terms point to exactly one item, the phrases come from that item; otherwise they
 * come from the whole answer. The phrases then serve as whole-word filters on passages.
 */
#include "velmorrith/core-algo/extract/bridge.hpp"

#include <array>

#include "extract/char_kit.hpp"
#include "velmorrith/core-algo/extract/word_filters.hpp"
#include "velmorrith/core-algo/extract/words.hpp"

namespace velmorrith::bridge {
namespace {

namespace kit = extract::kit;

// Compared with exact case: "The" is refused as a term, while "THE" is not in the list and passes.
constexpr std::array<std::string_view, 65> kCapitalisedStopWords = {
    "The",     "A",        "An",        "I",        "It",     "Its",      "This",   "That",   "These",   "Those",
    "Each",    "Every",    "At",        "In",       "On",     "For",      "If",     "When",   "Where",   "Who",
    "What",    "Which",    "How",       "Why",      "My",     "Our",      "We",     "He",     "She",     "His",
    "Her",     "They",     "Their",     "And",      "Or",     "But",      "Is",     "Are",    "Was",     "Were",
    "Do",      "Does",     "Did",       "Can",      "Yes",    "No",       "January", "February", "March", "April",
    "May",     "June",     "July",      "August",   "September", "October", "November", "December", "Monday",
    "Tuesday", "Wednesday", "Thursday", "Friday",   "Saturday", "Sunday"};
static_assert(kCapitalisedStopWords.size() == 65);

// The hyphen counts as part of a word, so "art" is not a whole word inside "state-of-the-art".
bool word_char(char32_t c) { return c == U'-' || kit::alnum(c); }

bool has_letter(std::string_view s) {
  std::size_t pos = 0;
  while (pos < s.size()) {
    if (unicode::is_alphabetic(unicode::decode_next(s, pos))) return true;
  }
  return false;
}

// Passes only for a hyphenated token whose parts are all non-empty and alphanumeric.
bool hyphen_test(std::string_view t) {
  if (t.find('-') == std::string_view::npos) return false;
  std::size_t from = 0;
  while (true) {
    std::size_t dash = t.find('-', from);
    std::string_view part = t.substr(from, dash == std::string_view::npos ? std::string_view::npos : dash - from);
    // Catches a leading, trailing or doubled hyphen: "-a", "a-" and "a--b" all produce an empty
    // part.
    if (part.empty()) return false;
    std::size_t pos = 0;
    while (pos < part.size()) {
      if (!kit::alnum(unicode::decode_next(part, pos))) return false;
    }
    if (dash == std::string_view::npos) return true;
    from = dash + 1;
  }
}

// Splits at every "," and ";", then each piece at every " and ".
std::vector<std::string_view> answer_items(std::string_view text) {
  std::vector<std::string_view> items;
  for (std::string_view piece : kit::runs(text, [](char32_t c) { return c != U',' && c != U';'; })) {
    std::size_t from = 0;
    while (true) {
      std::size_t at = piece.find(" and ", from);
      items.push_back(piece.substr(from, at == std::string_view::npos ? std::string_view::npos : at - from));
      if (at == std::string_view::npos) break;
      // Skips the five bytes of " and ". In "Rome, Paris, and Oslo" the last piece is " and Oslo",
      // which gives an empty item and "Oslo"; the empty one is dropped below.
      from = at + 5;
    }
  }
  std::vector<std::string_view> kept;
  for (std::string_view item : items) {
    if (!unicode::trim(item).empty()) kept.push_back(item);
  }
  return kept;
}

}  // namespace

bool contains_whole_word(std::string_view text, std::string_view word) {
  if (word.empty()) return false;
  return kit::find_counted(text, word, [&](std::size_t s, std::size_t e) {
    // At either end of the text the neighbour is 0, which is no word character, so a match there
    // counts. In "start art" the hit inside "start" is rejected and the later one accepted.
    return !word_char(kit::char_before(text, s)) && !word_char(kit::char_at(text, e));
  });
}

// Only letters can fail the test, so an empty text or "42" also gives true.
bool is_all_caps(std::string_view text) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    char32_t c = unicode::decode_next(text, pos);
    if (unicode::is_alphabetic(c) && !unicode::is_uppercase(c)) return false;
  }
  return true;
}

std::string_view trim_term_token(std::string_view token) {
  // Punctuation has to go first, or the possessive would not be at the end: "(Rome's)," becomes
  // "Rome's" and then "Rome".
  return kit::drop_possessive(kit::trim_if(token, [](char32_t c) { return !word_char(c); }));
}

bool is_term_token(std::string_view token) {
  if (!has_letter(token) || token.size() == 1) return false;
  bool hyphen_ok = hyphen_test(token);
  if (!unicode::is_uppercase(kit::first_char(token))) return hyphen_ok;
  // No stop word contains a hyphen, so a match here always ends in false.
  if (kit::one_of(token, kCapitalisedStopWords)) return hyphen_ok;
  return true;
}

std::vector<std::string> question_term_words(std::string_view question) {
  std::vector<std::string> out;
  auto tokens = unicode::split_white_space(question);
  for (std::size_t i = 0; i < tokens.size(); ++i) {
    std::string_view t = trim_term_token(tokens[i]);
    if (!is_term_token(t)) continue;
    // The first token is usually capitalised for its position alone, so it counts only when a
    // hyphen marks it as a term.
    if (i == 0 && t.find('-') == std::string_view::npos) continue;
    for (std::string& w : velmorrith::words::hyphen_words_lower(t)) out.push_back(std::move(w));
  }
  return out;
}

std::vector<std::string> term_runs(std::string_view text) {
  std::vector<std::string> out;
  std::vector<std::string_view> run;
  auto close = [&] {
    if (run.empty()) return;
    std::string phrase;
    for (std::size_t i = 0; i < run.size(); ++i) {
      if (i > 0) phrase += ' ';
      phrase += run[i];
    }
    // Repeats are dropped by exact text, and phrases stay in order of first appearance.
    if (std::find(out.begin(), out.end(), phrase) == out.end()) out.push_back(std::move(phrase));
    run.clear();
  };
  for (std::string_view raw : unicode::split_white_space(text)) {
    std::string_view t = trim_term_token(raw);
    // A number can extend a run but not open one: "Apollo 11" stays together, while "11 Apollo"
    // gives just "Apollo". The check for an empty token matters because all_of is true for an
    // empty range.
    if (!run.empty() && !t.empty()) {
      bool digits = std::all_of(t.begin(), t.end(), [](char c) { return c >= '0' && c <= '9'; });
      if (digits || is_term_token(t)) {
        run.push_back(t);
      } else {
        close();
      }
    } else if (is_term_token(t)) {
      run.push_back(t);
    } else {
      close();
    }
    // The token joins its run before its punctuation is looked at, so "Rome, Paris" closes after
    // "Rome" and yields two phrases.
    char last = raw.back();
    if (last == ',' || last == '.' || last == '(' || last == ')' || last == ':' || last == ';' || raw.front() == '(') close();
  }
  close();
  return out;
}

std::string strip_parenthesized(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  long depth = 0;
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t at = pos;
    char32_t c = unicode::decode_next(text, pos);
    if (c == U'(') ++depth;
    if (c == U')') --depth;
    // The depth is already updated here, so an opening bracket is dropped with its contents; the
    // closing one brings the depth back to 0 and needs its own test.
    if (depth == 0 && c != U')') out.append(text.substr(at, pos - at));
  }
  return out;
}

std::vector<std::string> bridge_phrases(std::string_view answer, std::string_view question) {
  auto question_words = velmorrith::words::hyphen_words_lower(question);
  auto terms = question_term_words(question);
  // The items are views into this string, so it must stay alive as long as they are used.
  std::string stripped = strip_parenthesized(answer);
  auto items = answer_items(stripped);
  std::vector<std::vector<std::string>> item_runs;
  bool list_mode = items.size() >= 2;
  for (std::string_view item : items) {
    item_runs.push_back(term_runs(item));
    // One item with fewer than two phrases turns list mode off for the whole answer, since each
    // item is expected to pair a term with something else.
    if (item_runs.back().size() < 2) list_mode = false;
  }
  std::size_t selected = 0, which = 0;
  for (std::size_t i = 0; i < items.size(); ++i) {
    auto words = velmorrith::words::hyphen_words_lower(items[i]);
    bool shares = std::any_of(words.begin(), words.end(), [&](const std::string& w) {
      return std::find(terms.begin(), terms.end(), w) != terms.end();
    });
    if (shares) ++selected, which = i;
  }
  // For "Rome in Italy, Paris in France" and a question whose only term is "paris", the second
  // item alone is selected and only "Paris" and "France" go to the filter. With no item or several
  // selected, or nothing left after filtering, the whole answer is used, bracketed text included.
  if (list_mode && selected == 1) {
    auto kept = answer_check::missing_terms_filter(item_runs[which], question_words);
    if (!kept.empty()) return kept;
  }
  return answer_check::missing_terms_filter(term_runs(answer), question_words);
}

bool scope_has_passage(std::span<const ScopePassage> first, std::span<const ScopePassage> second, std::size_t skip,
                       std::span<const std::string> phrases, std::string_view target_id) {
  for (const ScopePassage& p : first) {
    if (p.id == target_id) return true;
  }
  // Unlike the first list, these passages need a phrase in their text as well as the right id.
  // With no phrases, or a skip at or past the end, this list cannot match.
  for (std::size_t i = skip; i < second.size(); ++i) {
    bool holds = std::any_of(phrases.begin(), phrases.end(),
                             [&](const std::string& ph) { return contains_whole_word(second[i].text, ph); });
    if (holds && second[i].id == target_id) return true;
  }
  return false;
}

}  // namespace velmorrith::bridge
