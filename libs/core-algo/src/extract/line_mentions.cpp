#include "velmorrith/core-algo/extract/line_mentions.hpp"

#include <array>
#include <set>

#include "extract/char_kit.hpp"
#include "velmorrith/core-algo/extract/text.hpp"
#include "velmorrith/core-algo/extract/word_match.hpp"
#include "velmorrith/core-algo/extract/words.hpp"

namespace velmorrith::mentions {
namespace {

namespace kit = extract::kit;

constexpr std::array<std::string_view, 42> kOpenerWords = {
    "what", "who",  "whom", "whose", "when", "where",  "which", "why",     "how",      "is",   "are",
    "was",  "were", "do",   "does",  "did",  "can",    "could", "should",  "would",    "will", "may",
    "might", "has", "have", "had",   "in",   "on",     "at",    "for",     "of",       "the",  "a",
    "an",   "tell", "explain", "describe", "list", "name", "give", "please", "i"};
static_assert(kOpenerWords.size() == 42);

bool is_heading(std::string_view t) { return t.starts_with('#'); }
bool is_bullet(std::string_view t) { return t.starts_with("- ") || t.starts_with("* "); }
bool is_numbered(std::string_view t) {
  std::size_t mark = t.find_first_of(".)");
  if (mark == std::string_view::npos || mark < 1 || mark > 3) return false;
  return std::all_of(t.begin(), t.begin() + static_cast<long>(mark), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> out;
  std::size_t from = 0;
  while (from < text.size()) {
    std::size_t nl = text.find('\n', from);
    std::string_view line = text.substr(from, nl == std::string_view::npos ? std::string_view::npos : nl - from);
    if (nl != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    out.push_back(line);
    if (nl == std::string_view::npos) break;
    from = nl + 1;
  }
  return out;
}

bool plain_line_mentions(std::string_view line, std::string_view term) {
  std::string_view t = unicode::trim_start(line);
  if (is_heading(t) || is_bullet(t) || is_numbered(t)) return false;
  return subject_check::contains_word(line, term);
}

bool plain_lines_mention(std::span<const std::string_view> first, std::span<const std::string_view> second,
                         std::string_view term) {
  for (auto list : {first, second}) {
    for (std::string_view line : list) {
      if (plain_line_mentions(line, term)) return true;
    }
  }
  return false;
}

bool bullet_lines_mention(std::span<const std::string_view> first, std::span<const std::string_view> second,
                          std::string_view term) {
  for (auto list : {first, second}) {
    for (std::string_view line : list) {
      if (is_bullet(unicode::trim_start(line)) && subject_check::contains_phrase(line, term)) return true;
    }
  }
  return false;
}

bool same_first_five_chars(std::string_view a, std::string_view b) {
  return unicode::truncate_chars(a, 5) == unicode::truncate_chars(b, 5);
}

std::vector<std::vector<std::string>> word_lists(std::optional<std::string_view> leading,
                                                 std::span<const std::string> texts) {
  std::vector<std::vector<std::string>> out;
  if (leading) out.push_back(words::alnum_words_lower(*leading));
  for (const std::string& t : texts) out.push_back(words::alnum_words_lower(t));
  return out;
}

std::string lowercase_first(std::string_view text) {
  if (text.empty()) return std::string();
  std::size_t pos = 0;
  unicode::decode_next(text, pos);
  return unicode::to_lower(text.substr(0, pos)) + std::string(text.substr(pos));
}

bool names_listed_entity(std::string_view question, std::span<const std::string> entities) {
  if (entities.empty()) return false;
  auto pieces = kit::alnum_runs(question);
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    std::string_view w = pieces[i];
    if (i == 0 && kit::one_of(unicode::to_lower(w), kOpenerWords)) continue;
    if (unicode::char_count(w) < 3 || !unicode::is_uppercase(kit::first_char(w))) continue;
    bool lower = false;
    std::size_t pos = 0;
    while (pos < w.size() && !lower) lower = unicode::is_lowercase(unicode::decode_next(w, pos));
    if (!lower) continue;
    std::size_t m = 0;
    std::set<std::string_view> distinct;
    for (const std::string& e : entities) {
      if (!text::contains_word(e, w)) continue;
      ++m;
      distinct.insert(e);
    }
    if (2 * m >= entities.size() && distinct.size() >= 2) return true;
  }
  return false;
}

}  // namespace velmorrith::mentions
