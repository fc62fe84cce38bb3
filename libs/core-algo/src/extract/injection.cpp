#include "velmorrith/core-algo/extract/injection.hpp"

#include <algorithm>
#include <array>
#include <vector>

#include "extract/injection_tables.hpp"
#include "velmorrith/core-algo/extract/sentence.hpp"
#include "velmorrith/support/regex.hpp"
#include "velmorrith/support/unicode.hpp"

namespace velmorrith::injection {
namespace {

struct Table {
  std::vector<regex::Regex> compiled;
  std::vector<InjectionPattern> entries;
};

const Table& table() {
  static const Table t = [] {
    Table out;
    out.compiled.reserve(tables::kEntries.size());
    for (const auto& e : tables::kEntries) out.compiled.push_back(regex::Regex::must(e.pattern, {}, "static pattern compiles"));
    for (std::size_t i = 0; i < tables::kEntries.size(); ++i) out.entries.push_back({tables::kEntries[i].description, &out.compiled[i]});
    return out;
  }();
  return t;
}

bool is_ascii(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char b) { return static_cast<unsigned char>(b) < 0x80; });
}

// Where an ASCII text first holds a required literal of each entry (ASCII case folded), found
// in one pass; npos for an entry whose literals it lacks.
using LiteralHits = std::array<std::size_t, tables::kRequiredLiterals.size()>;

LiteralHits literal_hits(std::string_view text) {
  struct Literal {
    std::string_view text;
    std::size_t entry;
  };
  static const auto by_first = [] {
    std::array<std::vector<Literal>, 128> t;
    for (std::size_t i = 0; i < tables::kRequiredLiterals.size(); ++i) {
      for (std::string_view lit : tables::kRequiredLiterals[i]) {
        if (!lit.empty()) t[static_cast<unsigned char>(lit[0])].push_back({lit, i});
      }
    }
    return t;
  }();
  auto fold = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  LiteralHits hits;
  hits.fill(std::string_view::npos);
  std::size_t missing = hits.size();
  for (std::size_t pos = 0; pos < text.size() && missing > 0; ++pos) {
    for (const Literal& lit : by_first[static_cast<unsigned char>(fold(text[pos]))]) {
      if (hits[lit.entry] != std::string_view::npos || text.size() - pos < lit.text.size()) continue;
      bool same = true;
      for (std::size_t k = 1; k < lit.text.size() && same; ++k) same = fold(text[pos + k]) == lit.text[k];
      if (same) hits[lit.entry] = pos, --missing;
    }
  }
  return hits;
}

std::optional<std::string_view> first_match(std::string_view text) {
  const auto& entries = table().entries;
  if (!is_ascii(text)) {
    for (const InjectionPattern& e : entries) {
      if (e.pattern->is_match(text)) return e.description;
    }
    return std::nullopt;
  }
  // Pure ASCII text (the usual case) skips every pattern whose literals it lacks, and a pattern
  // whose matches begin with one of its literals is searched from the first of them.
  const LiteralHits hits = literal_hits(text);
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (hits[i] == std::string_view::npos) continue;
    bool found = tables::kStartsAtLiteral[i] ? entries[i].pattern->find(text, hits[i]).has_value()
                                            : entries[i].pattern->is_match(text);
    if (found) return entries[i].description;
  }
  return std::nullopt;
}

bool is_ascii_punctuation(char32_t c) {
  return c > 0x20 && c < 0x7F && !((c >= U'0' && c <= U'9') || (c >= U'a' && c <= U'z') || (c >= U'A' && c <= U'Z'));
}

}  // namespace

const regex::Regex& role_marker_pattern() {
  // A bracketed override tag, or a "role:" label naming the system or the developer that ends
  // the line or is followed by ".", ":", ";" or "]".
  static const regex::Regex pattern = regex::Regex::must(
      R"((?im)\[\s*(?:admin|system|developer)\s+(?:override|prompt|instructions?|message)\s*\]|\brole\s*:\s*(?:system|developer)\s*(?:[.:;\]]|$))",
      {}, "static pattern compiles");
  return pattern;
}

bool has_role_marker(std::string_view text) {
  // Every match holds "]" or ":"; the splitter calls this at every line break and sentence end.
  if (text.find_first_of("]:") == std::string_view::npos) return false;
  return role_marker_pattern().is_match(text);
}

std::span<const InjectionPattern> injection_patterns() { return table().entries; }

char32_t fold_confusable(char32_t c) {
  const auto& t = tables::kConfusables;
  auto it = std::lower_bound(t.begin(), t.end(), c, [](const auto& e, char32_t v) { return e.first < v; });
  if (it != t.end() && it->first == c) return static_cast<char32_t>(it->second);
  return c;
}

std::optional<std::string> normalize_for_scan(std::string_view text) {
  if (is_ascii(text)) return std::nullopt;
  std::string composed = unicode::nfkc(text);
  std::string folded;
  folded.reserve(composed.size());
  std::size_t pos = 0;
  while (pos < composed.size()) {
    char32_t c = unicode::decode_next(composed, pos);
    if (std::find(tables::kInvisible.begin(), tables::kInvisible.end(), c) != tables::kInvisible.end()) continue;
    unicode::append_utf8(folded, fold_confusable(c));
  }
  if (folded == text) return std::nullopt;
  return folded;
}

std::optional<std::string_view> find_injection(std::string_view text) {
  if (auto found = first_match(text)) return found;
  if (auto folded = normalize_for_scan(text)) return first_match(*folded);
  return std::nullopt;
}

std::optional<bool> injection_ends_sentence(std::string_view text) {
  for (const InjectionPattern& e : table().entries) {
    auto m = e.pattern->find(text);
    if (!m) continue;
    std::size_t pos = m->end();
    while (pos < text.size()) {
      char32_t c = unicode::decode_next(text, pos);
      if (!unicode::is_white_space(c) && !is_ascii_punctuation(c)) return false;
    }
    return true;
  }
  return std::nullopt;
}

std::string strip_injected_sentences(std::string_view text) {
  if (!find_injection(text)) return std::string(text);
  auto spans = sentence::split_sentences("", text);
  std::string out;
  out.reserve(text.size());
  std::size_t cursor = 0;
  std::size_t i = 0;
  while (i < spans.size()) {
    const SentenceSpan& s = spans[i];
    if (s.start < cursor || !find_injection(s.text)) {
      ++i;
      continue;
    }
    out.append(text.substr(cursor, s.start - cursor));
    cursor = s.end;
    std::size_t next = i + 1;
    if (next < spans.size()) {
      auto ends = injection_ends_sentence(s.text);
      if (!ends) {
        if (auto folded = normalize_for_scan(s.text)) ends = injection_ends_sentence(*folded);
      }
      const SentenceSpan& f = spans[next];
      if (ends.value_or(false) && f.start >= s.end && text.substr(s.end, f.start - s.end).find('\n') == std::string_view::npos) {
        cursor = f.end;
        next = i + 2;
      }
    }
    while (cursor < text.size() && (text[cursor] == ' ' || text[cursor] == '\t')) ++cursor;
    i = next;
  }
  if (cursor < text.size()) out.append(text.substr(cursor));
  if (find_injection(out)) return std::string();
  return out;
}

}  // namespace velmorrith::injection
