/*
 * Decides whether a question about code is answered by a function declared in a passage. A text
 * range is first resolved to a declaration line, either inside it or next to it when it holds only
 * comments; the line must then look callable, and its name is taken from it. The name is compared
 * with the question either as a whole identifier or as a set of stemmed words. Names and lines are
 * returned as views into the passage, so the passage must outlive them.
 */
#include "velmorrith/core-algo/extract/code.hpp"

#include <algorithm>
#include <array>
#include <vector>

#include "extract/answer_word_lists.hpp"
#include "velmorrith/core-algo/extract/text.hpp"
#include "velmorrith/support/unicode.hpp"

namespace velmorrith::extract {
namespace {

constexpr std::array<std::string_view, 30> kDeclarationStarters = {
    "pub",    "export", "async",     "fn",      "func",     "def",      "function", "class",
    "interface", "struct", "enum",   "type",    "const",    "let",      "var",      "static",
    "public", "private", "protected", "final",  "impl",     "trait",    "abstract", "fun",
    "val",    "override", "internal", "suspend", "sealed",  "object"};

constexpr std::array<std::string_view, 48> kNameSkipWords = {
    "pub",    "crate",   "export",  "default", "async",    "fn",       "func",      "def",
    "function", "class", "interface", "struct", "enum",    "type",     "const",     "let",
    "var",    "static",  "public",  "private", "protected", "internal", "final",    "impl",
    "trait",  "abstract", "fun",    "val",     "override", "suspend",  "data",      "object",
    "sealed", "open",    "inline",  "readonly", "virtual", "unsafe",   "extern",    "mut",
    "void",   "int",     "bool",    "string",  "decimal",  "double",   "float",     "long"};

constexpr std::array<std::string_view, 9> kTypeDeclarationWords = {
    "enum", "type", "impl", "class", "trait", "struct", "record", "object", "interface"};

// The sufficiency stop words: the code question words share them.
constexpr const auto& kStopWords = answer_words::kSufficiencyStopWords;

// Dropped from names and questions alike, so they never help or hinder a match. The lookup comes
// before stemming, which is why inflected forms are listed one by one.
constexpr std::array<std::string_view, 39> kCodeQuestionWords = {
    "implement", "implemented", "implements", "implementation", "implementing", "define",
    "defined",   "defines",     "definition", "declared",       "declare",      "located",
    "locate",    "location",    "lives",      "live",           "function",     "functions",
    "method",    "methods",     "class",      "classes",        "module",       "modules",
    "code",      "file",        "files",      "logic",          "find",         "show",
    "computed",  "calculated",  "parsed",     "handled",        "generated",    "called",
    "triggered", "made",        "done"};

// Exact and case-sensitive, so callers that want case ignored must lower the word first.
template <std::size_t N>
bool in(const std::array<std::string_view, N>& list, std::string_view w) {
  return std::find(list.begin(), list.end(), w) != list.end();
}

}  // namespace

namespace detail {
namespace {

std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> out;
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t nl = text.find('\n', pos);
    std::size_t end = nl == std::string_view::npos ? text.size() : nl;
    std::string_view line = text.substr(pos, end - pos);
    // A carriage return is removed only as part of a line break; on a last line with no newline it
    // stays. A newline at the very end of the text adds no empty line.
    if (nl != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    out.push_back(line);
    if (nl == std::string_view::npos) break;
    pos = nl + 1;
  }
  return out;
}

bool is_blank(std::string_view line) { return unicode::trim(line).empty(); }

// Maximal runs of word characters (alphanumeric or "_").
template <class Fn>
void for_each_word(std::string_view text, Fn&& fn) {
  std::size_t pos = 0;
  std::size_t word_start = std::string_view::npos;
  while (pos < text.size()) {
    std::size_t next = pos;
    char32_t c = unicode::decode_next(text, next);
    if (text::is_word_char(c)) {
      if (word_start == std::string_view::npos) word_start = pos;
    } else if (word_start != std::string_view::npos) {
      // A true result from the callback ends the scan. The last word is handled after the loop,
      // where nothing remains to stop and the result is ignored.
      if (fn(text.substr(word_start, pos - word_start))) return;
      word_start = std::string_view::npos;
    }
    pos = next;
  }
  if (word_start != std::string_view::npos) fn(text.substr(word_start));
}

bool has_type_declaration_word(std::string_view line) {
  bool found = false;
  // The assignment is also the stop signal. Without stopping at the first hit, a later ordinary
  // word would set the flag back to false.
  for_each_word(line, [&](std::string_view w) { return found = in(kTypeDeclarationWords, w); });
  return found;
}

// The callable shape of a declaration line: a "(" before the first "{" or "=", and no word
// that declares a type.
bool has_callable_shape(std::string_view line) {
  // In "const limit = max(a, b)" the bracket comes after "=", so it belongs to a call in the value
  // and the line is not callable. "fn parse(x) {" passes.
  std::string_view head = line.substr(0, std::min(line.find_first_of("{="), line.size()));
  if (head.find('(') == std::string_view::npos) return false;
  // The whole line is searched, not just the part before the brace, so a parameter called "type"
  // also rules the line out.
  return !has_type_declaration_word(line);
}

std::unordered_set<std::string> content_word_set(std::string_view text) {
  std::unordered_set<std::string> out;
  code::content_words(text, out);
  return out;
}

bool all_in(const std::unordered_set<std::string>& p, const std::unordered_set<std::string>& q) {
  // An empty first set gives true, so callers require at least two words in it before they ask.
  return std::all_of(p.begin(), p.end(), [&](const std::string& w) { return q.contains(w); });
}

}  // namespace
}  // namespace detail

bool is_list_or_quote_marker(std::string_view line) {
  std::string_view t = unicode::trim_start(line);
  // The "#" prefix also covers attribute lines such as "#[test]", so a search can step over them
  // to the declaration below.
  return t.starts_with("//") || t.starts_with("/*") || t.starts_with('*') || t.starts_with('#') ||
         t.starts_with("\"\"\"") || t.starts_with("'''");
}

namespace span {

bool is_declaration_line(std::string_view line) {
  std::string_view t = unicode::trim_start(line);
  std::size_t pos = 0;
  while (pos < t.size()) {
    std::size_t next = pos;
    if (!text::is_word_char(unicode::decode_next(t, next))) break;
    pos = next;
  }
  // Only the first word is looked up, so "pub(crate) fn load" qualifies through "pub". A line that
  // starts with punctuation yields an empty word, which is not in the list.
  if (in(kDeclarationStarters, t.substr(0, pos))) return true;
  // Gets the untrimmed line, because a constant counts only when it is not indented.
  return code::is_constant_assignment(line);
}

}  // namespace span

namespace named_symbol {

std::string stem(std::string_view word) {
  const std::size_t n = word.size();
  // The order matters: "queries" must become "query" here before the plain "s" rule could make it
  // "querie". The length limits leave at least three bytes, so "ring" and "red" stay whole. The
  // result need not be a real word ("parsing" gives "pars"), as both sides of a comparison are
  // stemmed alike.
  if (n >= 5 && word.ends_with("ies")) return std::string(word.substr(0, n - 3)) + "y";
  if (n >= 6 && word.ends_with("ing")) return std::string(word.substr(0, n - 3));
  if (n >= 5 && word.ends_with("ed")) return std::string(word.substr(0, n - 2));
  if (n >= 4 && word.ends_with('s') && !word.ends_with("ss")) return std::string(word.substr(0, n - 1));
  return std::string(word);
}

}  // namespace named_symbol

namespace code {

bool is_constant_assignment(std::string_view line) {
  if (line.empty()) return false;
  {
    std::size_t pos = 0;
    if (unicode::is_white_space(unicode::decode_next(line, pos))) return false;
  }
  const std::size_t e = line.find('=');
  if (e == std::string_view::npos) return false;
  // A comparison such as "MAX == 3" is not an assignment.
  if (e + 1 < line.size() && line[e + 1] == '=') return false;
  std::size_t colon = line.substr(0, e).find(':');
  // A type note is cut off before the name is checked: "MAX_SIZE: int = 10" leaves "MAX_SIZE". A
  // colon after the "=" belongs to the value and is not considered.
  std::string_view name = unicode::trim(line.substr(0, colon == std::string_view::npos ? e : colon));
  if (name.size() < 2 || name[0] < 'A' || name[0] > 'Z') return false;
  return std::all_of(name.begin(), name.end(),
                     [](char c) { return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_'; });
}

std::optional<std::string_view> declared_name(std::string_view line) {
  std::string_view t = unicode::trim(line);
  // Everything from the first of these marks on is parameters, a type, a body or a value, so only
  // the words before it can supply the name.
  std::string_view head = t.substr(0, std::min(t.find_first_of(";{(:="), t.size()));
  long depth = 0;
  std::optional<std::string_view> result;
  std::size_t word_start = std::string_view::npos;
  auto judge = [&](std::string_view w) {
    if (depth != 0 || in(kNameSkipWords, w)) return;
    std::size_t p = 0;
    char32_t c = unicode::decode_next(w, p);
    if ((c < 0x80 && ((c >= U'a' && c <= U'z') || (c >= U'A' && c <= U'Z') || c == U'_')) ||
        (c >= 0x80 && unicode::is_alphabetic(c))) {
      // Each accepted word replaces the one before, so the last wins: "public List<Item>
      // loadItems(" gives first "List" and then "loadItems". "Item" is passed over because it sits
      // inside the angle brackets.
      result = w;
    }
  };
  std::size_t pos = 0;
  while (pos < head.size()) {
    std::size_t next = pos;
    char32_t c = unicode::decode_next(head, next);
    if (text::is_word_char(c)) {
      if (word_start == std::string_view::npos) word_start = pos;
    } else {
      if (word_start != std::string_view::npos) {
        // The word is judged before the bracket changes the depth. In "fn map<T>(" this lets "map"
        // be seen at depth 0 and "T" at depth 1.
        judge(head.substr(word_start, pos - word_start));
        word_start = std::string_view::npos;
      }
      if (c == U'<' || c == U'[') ++depth;
      else if (c == U'>' || c == U']') --depth;
    }
    pos = next;
  }
  // A name directly before "(" runs to the end of the head, so it is judged here and not in the
  // loop.
  if (word_start != std::string_view::npos) judge(head.substr(word_start));
  return result;
}

std::string split_identifier(std::string_view identifier) {
  std::string out;
  auto add_part = [&out](std::string_view part) {
    std::string lower = unicode::to_lower(part);
    if (lower.empty()) return;
    if (!out.empty()) out += ' ';
    out += lower;
  };
  std::size_t piece_start = 0;
  // The bound includes the full length so that a trailing underscore ends in an empty piece and a
  // normal exit.
  while (piece_start <= identifier.size()) {
    std::size_t us = identifier.find('_', piece_start);
    std::string_view piece =
        identifier.substr(piece_start, (us == std::string_view::npos ? identifier.size() : us) - piece_start);
    if (!piece.empty()) {
      // Working on whole characters lets the neighbours of a letter be read by index, whatever
      // their length in UTF-8.
      std::u32string chars = unicode::to_u32(piece);
      std::size_t part_start = 0;  // in characters
      for (std::size_t i = 1; i < chars.size(); ++i) {
        const char32_t c = chars[i];
        if (!unicode::is_uppercase(c)) continue;
        const char32_t prev = chars[i - 1];
        // A capital starts a new part after a lower-case letter or digit, or when it ends a row of
        // capitals and a lower-case letter follows. "parseHTTPResponse" becomes "parse http
        // response": the "R" follows "P" but comes before "e". "utf8Decode" becomes "utf8 decode".
        const bool boundary = unicode::is_lowercase(prev) || (prev >= U'0' && prev <= U'9') ||
                              (unicode::is_uppercase(prev) && i + 1 < chars.size() && unicode::is_lowercase(chars[i + 1]));
        if (boundary) {
          add_part(unicode::from_u32(std::u32string_view(chars).substr(part_start, i - part_start)));
          part_start = i;
        }
      }
      add_part(unicode::from_u32(std::u32string_view(chars).substr(part_start)));
    }
    if (us == std::string_view::npos) break;
    piece_start = us + 1;
  }
  return out;
}

// Adds to the given set without clearing it. Repeated words collapse, also when only their stems
// agree.
void content_words(std::string_view text, std::unordered_set<std::string>& out) {
  std::size_t pos = 0;
  std::size_t piece_start = 0;
  auto take = [&](std::string_view piece) {
    if (piece.empty()) return;
    std::string lower = unicode::to_lower(piece);
    // The length is counted in characters, so a single accented letter is dropped although it
    // takes two bytes.
    if (unicode::char_count(lower) < 2 || in(kStopWords, lower) || in(kCodeQuestionWords, lower)) return;
    out.insert(named_symbol::stem(lower));
  };
  while (pos < text.size()) {
    std::size_t next = pos;
    if (!text::is_alphanumeric(unicode::decode_next(text, next))) {
      take(text.substr(piece_start, pos - piece_start));
      piece_start = next;
    }
    pos = next;
  }
  take(text.substr(piece_start));
}

bool looks_like_code_question(std::string_view question) {
  std::vector<std::string> words;
  std::size_t pos = 0;
  std::size_t run = std::string_view::npos;
  auto flush = [&](std::size_t end) {
    if (run != std::string_view::npos) words.push_back(unicode::to_lower(question.substr(run, end - run)));
    run = std::string_view::npos;
  };
  while (pos < question.size()) {
    std::size_t next = pos;
    if (text::is_alphanumeric(unicode::decode_next(question, next))) {
      if (run == std::string_view::npos) run = pos;
    } else {
      flush(pos);
    }
    pos = next;
  }
  flush(question.size());
  // Writing the bound as i + 1 avoids unsigned wrap-around when there are no words. The pair may
  // stand anywhere in the question: "in which function" counts.
  for (std::size_t i = 0; i + 1 < words.size(); ++i) {
    if ((words[i] == "what" || words[i] == "which") && (words[i + 1] == "function" || words[i + 1] == "method")) {
      return true;
    }
  }
  // "where" must come first and be followed by at least two more words, so "where is" alone does
  // not qualify.
  return !words.empty() && words[0] == "where" && words.size() >= 3;
}

std::optional<std::string_view> declaration_line_of(std::string_view passage, std::size_t start, std::size_t end) {
  // Offsets come from code units of the same passage; clamp rather than read outside it.
  end = std::min(end, passage.size());
  // The end is limited first because the start is limited by it; substr would throw on a start
  // beyond the passage.
  start = std::min(start, end);
  const std::string_view region = passage.substr(start, end - start);
  const std::vector<std::string_view> region_lines = detail::lines_of(region);
  bool has_code = false;
  for (std::string_view line : region_lines) {
    if (detail::is_blank(line) || is_list_or_quote_marker(line)) continue;
    // A declaration is accepted even after other code lines in the range. Code without any
    // declaration ends the search, so the lines around it are not consulted.
    if (span::is_declaration_line(line)) return line;
    has_code = true;
  }
  if (has_code) return std::nullopt;

  std::string_view lead = unicode::trim_start(region);
  // A docstring sits below the declaration it describes, so the search goes backwards and only the
  // nearest non-blank line is considered.
  if (lead.starts_with("\"\"\"") || lead.starts_with("'''")) {
    const std::vector<std::string_view> before = detail::lines_of(passage.substr(0, start));
    for (auto it = before.rbegin(); it != before.rend(); ++it) {
      if (detail::is_blank(*it)) continue;
      if (span::is_declaration_line(*it)) return *it;
      return std::nullopt;
    }
    return std::nullopt;
  }

  std::string_view after = passage.substr(end);
  const std::size_t nl = after.find('\n');
  if (nl == std::string_view::npos) return std::nullopt;
  // Other comments stand above their declaration. The rest of the line on which the range ends is
  // skipped, then blank and comment lines; the first code line after them decides.
  for (std::string_view line : detail::lines_of(after.substr(nl + 1))) {
    if (detail::is_blank(line) || is_list_or_quote_marker(line)) continue;
    if (span::is_declaration_line(line)) return line;
    return std::nullopt;
  }
  return std::nullopt;
}

std::optional<std::string_view> callable_name(std::string_view passage, const sentence::SentenceSpan& unit) {
  auto d = declaration_line_of(passage, unit.start, unit.end);
  if (!d || !detail::has_callable_shape(*d)) return std::nullopt;
  return declared_name(*d);
}

std::optional<std::string_view> callable_named_in_question(std::string_view question, std::string_view passage,
                                                           const sentence::SentenceSpan& unit) {
  auto n = callable_name(passage, unit);
  if (!n) return std::nullopt;
  auto ascii_ieq = [](std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
      auto fold = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
      if (fold(a[i]) != fold(b[i])) return false;
    }
    return true;
  };
  bool named = false;
  // As with the type words, the scan has to stop at the hit, or the next word would clear the
  // flag.
  detail::for_each_word(question, [&](std::string_view w) { return named = ascii_ieq(w, *n); });
  if (!named) return std::nullopt;
  // A name of one part, such as "load", may be just an ordinary word in the question.
  // "load_config" splits into "load config", and the space shows it has several parts.
  if (split_identifier(*n).find(' ') == std::string::npos) return std::nullopt;
  return n;
}

bool question_names_callable(std::string_view question, std::string_view passage,
                             const sentence::SentenceSpan& unit) {
  auto n = callable_name(passage, unit);
  if (!n) return false;
  const auto p = detail::content_word_set(split_identifier(*n));
  // One shared word is too weak as evidence. "parse_config_file" still has two, "parse" and
  // "config", after "file" is dropped, and "Which function parses the config?" contains both once
  // "parses" is stemmed.
  if (p.size() < 2) return false;
  return detail::all_in(p, detail::content_word_set(question));
}

bool code_search_terms(std::string_view question, std::string_view chunk_text) {
  if (!looks_like_code_question(question)) return false;
  // The question's words are the same for each line, so they are collected once before the loop.
  const auto q = detail::content_word_set(question);
  for (std::string_view line : detail::lines_of(chunk_text)) {
    if (is_list_or_quote_marker(line) || !span::is_declaration_line(line)) continue;
    if (!detail::has_callable_shape(line)) continue;
    auto n = declared_name(line);
    if (!n) continue;
    const auto p = detail::content_word_set(split_identifier(*n));
    // A line that fails a test only moves the search on; false is returned once no line in the
    // chunk has matched.
    if (p.size() < 2) continue;
    if (detail::all_in(p, q)) return true;
  }
  return false;
}

}  // namespace code
}  // namespace velmorrith::extract
