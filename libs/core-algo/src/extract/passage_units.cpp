#include "velmorrith/core-algo/extract/passage_units.hpp"

#include "extract/char_kit.hpp"
#include "velmorrith/core-algo/extract/injection.hpp"

namespace velmorrith::sentence {
namespace {

namespace kit = extract::kit;

bool is_closer(char32_t c) {
  return c == U'"' || c == U'\'' || c == U')' || c == U']' || c == 0x2019 || c == 0x201D;
}

bool is_capital(char32_t c) { return (c >= U'A' && c <= U'Z') || (c >= 0xC0 && unicode::is_uppercase(c)); }

std::string_view drop_hashes(std::string_view s) {
  s = unicode::trim(s);
  while (!s.empty() && s.front() == '#') s.remove_prefix(1);
  return unicode::trim(s);
}

// Walks the text across HTML comments; returns whether some text outside comments holds an
// alphanumeric character, and leaves `in_comment` as the scan ends.
bool has_content(std::string_view text, bool& in_comment) {
  bool content = false;
  std::size_t pos = 0;
  while (true) {
    if (!in_comment) {
      std::size_t open = text.find("<!--", pos);
      std::string_view piece = text.substr(pos, open == std::string_view::npos ? std::string_view::npos : open - pos);
      if (!content && kit::has_alnum(piece)) content = true;
      if (open == std::string_view::npos) return content;
      pos = open + 4;
      in_comment = true;
    } else {
      std::size_t close = text.find("-->", pos);
      if (close == std::string_view::npos) return content;
      pos = close + 3;
      in_comment = false;
    }
  }
}

bool is_passage_title(std::span<const SentenceSpan> spans, std::size_t p) {
  const SentenceSpan& s = spans[p];
  if (s.index != 0 || p + 1 >= spans.size() || spans[p + 1].source != s.source) return false;
  std::string_view t = unicode::trim(s.text);
  if (t.find('\n') != std::string_view::npos) return false;
  std::size_t words = unicode::count_words(t);
  if (words < 2 || words > 12) return false;
  if (!unicode::is_alphabetic(kit::first_char(t))) return false;
  char32_t last = kit::last_char(t);
  return last != U'.' && last != U'!' && last != U'?';
}

}  // namespace

bool ends_with_question(std::string_view text) {
  std::string_view t = unicode::trim_end(text);
  while (!t.empty()) {
    std::size_t prev = t.size();
    char32_t c = unicode::decode_prev(t, prev);
    if (!is_closer(c)) break;
    if (prev == 0) return false;  // made only of closing characters
    t = t.substr(0, prev);
  }
  if (t.empty() || t.back() != '?' || t.size() == 1) return false;
  return kit::alnum(kit::char_before(t, t.size() - 1));
}

std::optional<std::size_t> last_capitalised_line_start(std::string_view text) {
  std::size_t pos = text.size();
  while (pos > 0) {
    std::size_t nl = text.rfind('\n', pos - 1);
    if (nl == std::string_view::npos) return std::nullopt;
    std::string_view rest = trim_leading_non_alnum(text.substr(nl + 1));
    if (!rest.empty() && is_capital(kit::first_char(rest))) return nl + 1;
    pos = nl;
  }
  return std::nullopt;
}

std::string last_question_line(std::string_view text) {
  std::string_view t = drop_hashes(text);
  auto k = last_capitalised_line_start(t);
  if (!k) return std::string(t);
  if (kit::has_alnum(t.substr(0, *k))) return std::string(unicode::trim(t.substr(*k)));
  return std::string(t);
}

std::vector<PassageUnit> passage_units(std::span<const SentenceSpan> spans) {
  std::vector<PassageUnit> out;
  out.reserve(spans.size());
  bool comment = false;
  std::optional<std::string> heading;
  std::string trail;
  for (std::size_t p = 0; p < spans.size(); ++p) {
    const SentenceSpan& s = spans[p];
    bool in_comment = comment && s.index != 0;
    bool content = has_content(s.text, in_comment);
    comment = in_comment;
    if (s.index == 0) {
      heading.reset();
      trail.clear();
    }
    bool prev_question = p > 0 && spans[p - 1].index + 1 == s.index && ends_with_question(spans[p - 1].text);
    bool title = is_passage_title(spans, p);
    if (heading_level(s.text) || title || (is_title_line(s.text) && !prev_question)) {
      if (!content) continue;
      std::string h(drop_hashes(s.text));
      if (!ends_with_question(h)) trail += h + "\n";
      heading = std::move(h);
      continue;
    }
    if (!content || injection::find_injection(s.text)) continue;
    PassageUnit u{s.source, s.text, s.start, s.end, s.index, trail, heading, std::nullopt};
    if (ends_with_question(s.text)) {
      if (!prev_question) continue;
      auto k = last_capitalised_line_start(s.text);
      if (!k) continue;
      std::string_view part = unicode::trim_end(std::string_view(s.text).substr(0, *k));
      if (!kit::has_alnum(part)) continue;
      u.text = std::string(part);
      u.end = u.start + u.text.size();
    }
    if (prev_question) u.question = last_question_line(spans[p - 1].text);
    out.push_back(std::move(u));
  }
  return out;
}

}  // namespace velmorrith::sentence
