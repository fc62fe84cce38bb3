#include "velmorrith/core-algo/extract/sentence.hpp"

#include <algorithm>
#include <array>
#include <optional>

#include "velmorrith/core-algo/extract/injection.hpp"
#include "velmorrith/support/unicode.hpp"

namespace velmorrith::sentence {
namespace {

// The words that may follow the first word of a title line in lower case.
constexpr std::array<std::string_view, 17> kConnectors = {
    "a", "an", "and", "as", "at", "by", "for", "from", "in", "of", "on", "or", "per", "the", "to", "vs", "with"};

// Abbreviations that do not end a sentence (compared with the lower-cased last word, which
// ends with the full stop itself). "ms." is handled apart: only "Ms." is the title.
constexpr std::array<std::string_view, 13> kAbbreviations = {
    "vs.", "mr.", "dr.", "sr.", "jr.", "st.", "no.", "e.g.", "i.e.", "etc.", "mrs.", "fig.", "prof."};
constexpr std::string_view kApprox = "approx.";

bool is_ascii_space_byte(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

bool is_letter(char32_t c) { return unicode::is_alphabetic(c); }

bool is_abbreviation(std::string_view piece) {
  // The last word: what follows the last white-space character of the piece.
  std::size_t word_start = 0;
  for (std::size_t pos = piece.size(); pos > 0;) {
    std::size_t prev = pos;
    if (unicode::is_white_space(unicode::decode_prev(piece, prev))) {
      word_start = pos;
      break;
    }
    pos = prev;
  }
  std::string_view word = trim_leading_non_alnum(piece.substr(word_start));
  // Entries are at most 7 bytes and lower-casing shrinks a character at most threefold (the
  // Kelvin sign becomes "k"), so longer words need no lower-cased copy.
  if (word.size() > 3 * kApprox.size()) return false;
  std::string lower = unicode::to_lower(word);
  if (lower == "ms.") return word.starts_with('M');
  if (lower == kApprox) return true;
  return std::find(kAbbreviations.begin(), kAbbreviations.end(), lower) != kAbbreviations.end();
}

class Splitter {
 public:
  Splitter(std::string_view source, std::string_view text) : source_(source), text_(text) {}

  std::vector<SentenceSpan> run() {
    const std::size_t n = text_.size();
    std::size_t i = 0;
    while (i < n) {
      const char b = text_[i];
      if (b == '\n') {
        if (auto k = blank_line_end(i)) {
          emit(s_, i);
          set_sentence_start(*k + 1);
          l_ = *k + 1;
          i = *k + 1;
          continue;
        }
        const std::size_t m = std::max(l_, s_);
        const std::string_view line = text_.substr(m, i - m);
        if (blank_before(m) && is_title_line(line) && next_starts_title_follower(i + 1)) {
          emit(s_, i);
          set_sentence_start(i + 1);
          l_ = i + 1;
        } else if (injection::has_role_marker(line)) {
          emit(s_, i);
          set_sentence_start(i + 1);
          l_ = i + 1;
        } else {
          l_ = i + 1;
        }
      } else if (b == '.' || b == '!' || b == '?') {
        if (breaks_at(i)) {
          emit(s_, i + 1);
          set_sentence_start(i + 1);
        }
      }
      ++i;
    }
    emit(s_, n);
    return std::move(spans_);
  }

 private:
  // The line feed ending a blank line that starts right after the line feed at i, if any: only
  // spaces and tabs may lie between the two line feeds.
  std::optional<std::size_t> blank_line_end(std::size_t i) const {
    std::size_t k = i + 1;
    while (k < text_.size() && (text_[k] == ' ' || text_[k] == '\t')) ++k;
    if (k < text_.size() && text_[k] == '\n') return k;
    return std::nullopt;
  }

  // Whether the input from the sentence start to m is only white space. Remembers how far it
  // has looked, so a sentence of many white-space-only lines is scanned once.
  bool blank_before(std::size_t m) {
    while (blank_upto_ < m) {
      std::size_t next = blank_upto_;
      if (!unicode::is_white_space(unicode::decode_next(text_, next))) return false;
      blank_upto_ = next;
    }
    return true;
  }

  void set_sentence_start(std::size_t s) {
    s_ = s;
    blank_upto_ = s;
  }

  // The text after the line break, with leading white space skipped, is not empty and begins
  // with an uppercase character or an ASCII digit.
  bool next_starts_title_follower(std::size_t from) const {
    std::size_t pos = from;
    while (pos < text_.size()) {
      std::size_t next = pos;
      char32_t c = unicode::decode_next(text_, next);
      if (!unicode::is_white_space(c)) return unicode::is_uppercase(c) || (c >= U'0' && c <= U'9');
      pos = next;
    }
    return false;
  }

  bool breaks_at(std::size_t i) const {
    // Inside a Markdown table row no mark ends a sentence.
    if (unicode::trim_start(text_.substr(l_, i - l_)).starts_with('|')) return false;
    // The mark must be followed by ASCII white space or end the text.
    if (i + 1 < text_.size() && !is_ascii_space_byte(text_[i + 1])) return false;
    if (is_abbreviation(text_.substr(s_, i + 1 - s_))) return false;
    // A line holding a role marker ends at its line feed instead.
    const std::size_t m = std::max(l_, s_);
    if (injection::has_role_marker(text_.substr(m, i + 1 - m))) return false;
    return true;
  }

  void emit(std::size_t a, std::size_t b) {
    if (b <= a) return;
    std::string_view piece = text_.substr(a, b - a);
    std::string_view trimmed = unicode::trim(piece);
    if (trimmed.empty()) return;
    const std::size_t start = a + static_cast<std::size_t>(trimmed.data() - piece.data());
    spans_.push_back(SentenceSpan{std::string(source_), std::string(trimmed), start, start + trimmed.size(),
                                  spans_.size()});
  }

  std::string_view source_;
  std::string_view text_;
  std::size_t s_ = 0;           // sentence start
  std::size_t l_ = 0;           // line start
  std::size_t blank_upto_ = 0;  // text_[s_, blank_upto_) is known to be white space
  std::vector<SentenceSpan> spans_;
};

}  // namespace

std::vector<SentenceSpan> split_sentences(std::string_view source, std::string_view text) {
  return Splitter(source, text).run();
}

bool heading_level(std::string_view line) {
  std::string_view t = unicode::trim_start(line);
  std::size_t hashes = 0;
  while (hashes < t.size() && t[hashes] == '#') ++hashes;
  if (hashes < 1 || hashes > 6) return false;
  return hashes == t.size() || t[hashes] == ' ';
}

bool is_contents_line(std::string_view line) {
  std::string_view r = unicode::trim(line);
  while (!r.empty() && (r.front() == ' ' || r.front() == '*' || r.front() == '+' || r.front() == '-')) r.remove_prefix(1);
  if (r.starts_with("[") && r.ends_with(")") && r.find("](") != std::string_view::npos) return true;
  if (r.find("....") != std::string_view::npos) return true;
  auto words = unicode::split_white_space(r);
  if (words.size() < 2 || words.size() > 8) return false;
  for (char c : words.back()) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

bool is_title_line(std::string_view line) {
  std::string_view t = unicode::trim(line);
  if (t.empty() || t.find('\n') != std::string_view::npos) return false;
  {
    std::size_t pos = 0;
    if (!is_letter(unicode::decode_next(t, pos))) return false;
  }
  for (std::size_t pos = 0; pos < t.size();) {
    char32_t c = unicode::decode_next(t, pos);
    if (!(is_letter(c) || c == U' ' || c == U'&' || c == U'\'' || c == U'-' || c == U'\u2019')) return false;
  }
  std::vector<std::string_view> words = unicode::split_white_space(t);
  if (words.size() < 2 || words.size() > 8) return false;
  for (std::size_t w = 0; w < words.size(); ++w) {
    std::size_t pos = 0;
    char32_t c = unicode::decode_next(words[w], pos);
    const bool passes_by_first = (c >= U'A' && c <= U'Z') || !is_letter(c) || (c >= 0x80 && unicode::is_uppercase(c));
    if (passes_by_first) continue;
    if (w == 0) return false;
    std::string lower = unicode::to_lower(words[w]);
    if (std::find(kConnectors.begin(), kConnectors.end(), lower) == kConnectors.end()) return false;
  }
  return true;
}

std::string_view trim_leading_non_alnum(std::string_view text) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t next = pos;
    if (unicode::is_alphanumeric(unicode::decode_next(text, next))) break;
    pos = next;
  }
  return text.substr(pos);
}

}  // namespace velmorrith::sentence

namespace velmorrith::sentence {
namespace {

bool is_word_char(char32_t c) { return c == U'_' || c == U'#' || unicode::is_alphanumeric(c); }

}  // namespace

std::string_view trim_to_word_chars(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    std::size_t next = begin;
    if (is_word_char(unicode::decode_next(text, next))) break;
    begin = next;
  }
  std::size_t end = text.size();
  while (end > begin) {
    std::size_t prev = end;
    if (is_word_char(unicode::decode_prev(text, prev))) break;
    end = prev;
  }
  return text.substr(begin, end - begin);
}

std::string_view trim_leading_non_word(std::string_view text) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t next = pos;
    const char32_t c = unicode::decode_next(text, next);
    if (c == U'`' || c == U'#' || unicode::is_alphanumeric(c)) break;
    pos = next;
  }
  return text.substr(pos);
}

}  // namespace velmorrith::sentence
