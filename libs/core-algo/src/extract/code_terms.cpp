/*
 * Turns source text, paths and questions into terms that can be compared as plain strings.
 * Identifiers are split into parts, the parts are stemmed, and stop terms are dropped. The index
 * side joins its terms with single spaces and adds acronyms, path terms and quoted text; the query
 * side keeps each term once and builds no acronyms. term_overlap then cuts the joined string at
 * those spaces and counts the query terms found in it. Both sides share append_terms, so a change
 * to the splitting or stemming has to reach both or their terms stop matching.
 */
#include "velmorrith/core-algo/extract/code_terms.hpp"

#include <algorithm>
#include <array>
#include <unordered_set>

#include "velmorrith/core-algo/extract/code.hpp"

namespace velmorrith::code_terms {
namespace {

// Compared with finished terms, after stemming and after acronyms are built. An acronym that
// happens to spell "is" or "do" is therefore dropped as well.
constexpr std::array<std::string_view, 57> kStopTerms = {
    "the",   "a",     "an",     "is",    "do",     "does",    "we",   "i",     "my",     "can",
    "how",   "what",  "which",  "who",   "it",     "its",     "to",   "of",    "in",     "on",
    "for",   "and",   "or",     "if",    "before", "them",    "by",   "like",  "s",      "still",
    "get",   "be",    "this",   "that",  "with",   "as",      "at",   "from",  "are",    "most",
    "first", "only",  "when",   "there", "app",    "user",    "system", "any", "will",   "should",
    "happen", "happens", "they", "their", "you",   "your",    "me"};

bool is_stop_term(std::string_view t) { return std::find(kStopTerms.begin(), kStopTerms.end(), t) != kStopTerms.end(); }

// Tests single bytes, so a byte of a multi-byte letter ends the run just as a space does.
bool is_ident_byte(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Strips one ending at most, and the length limits keep short words whole. "parsing", "parsed" and
// "parses" all become "pars"; a stem need not be a word, as long as both sides get the same one.
// "es" is tested before "s", so "caches" gives "cach" and not "cache".
std::string stem_part(std::string_view p) {
  const std::size_t n = p.size();
  if (n < 5) return std::string(p);
  if (n >= 7 && p.ends_with("ing")) return std::string(p.substr(0, n - 3));
  if (n >= 6 && (p.ends_with("ed") || p.ends_with("es"))) return std::string(p.substr(0, n - 2));
  if (p.ends_with('s')) return std::string(p.substr(0, n - 1));
  return std::string(p);
}

// Takes one unbroken run of identifier bytes. `parts` holds views into the local `split`, so the
// terms are copied into strings before it goes out of scope.
void append_run_terms(std::string_view run, bool with_acronyms, std::vector<std::string>& out) {
  const std::string split = extract::code::split_identifier(run);
  std::vector<std::string_view> parts;
  std::string_view rest = split;
  while (!rest.empty()) {
    std::size_t sp = rest.find(' ');
    std::string_view piece = rest.substr(0, sp);
    rest = sp == std::string_view::npos ? std::string_view{} : rest.substr(sp + 1);
    // Digits and non-digits become parts of their own: "utf8" gives "utf" and "8".
    std::size_t i = 0;
    while (i < piece.size()) {
      std::size_t j = i + 1;
      while (j < piece.size() && is_digit(piece[j]) == is_digit(piece[i])) ++j;
      parts.push_back(piece.substr(i, j - i));
      i = j;
    }
  }
  if (with_acronyms && parts.size() >= 2) {
    // Joins the first characters of two and then of three neighbouring parts. The parts "http",
    // "request" and "pool" add "hr", "rp" and "hrp". No part is empty, so front() is valid.
    for (std::size_t window = 2; window <= 3; ++window) {
      for (std::size_t s = 0; s + window <= parts.size(); ++s) {
        std::string acronym;
        for (std::size_t k = s; k < s + window; ++k) acronym += parts[k].front();
        out.push_back(std::move(acronym));
      }
    }
  }
  for (std::string_view part : parts) {
    // A part of one character makes no term of its own but has already lent its letter to the
    // acronyms: "utf8" yields "u8" and "utf", not "8".
    if (part.size() >= 2) out.push_back(stem_part(part));
  }
}

// Appends the terms of `text` to `out` and drops the stop terms among the new ones only; what
// `out` held before is left alone. Filtering the whole list on every call would make a chunk
// with many quoted pieces cost the square of their number.
void append_terms(std::string_view text, bool with_acronyms, std::vector<std::string>& out) {
  const std::size_t first_new = out.size();
  std::size_t i = 0;
  while (i < text.size()) {
    if (!is_ident_byte(text[i])) {
      ++i;
      continue;
    }
    std::size_t j = i;
    while (j < text.size() && is_ident_byte(text[j])) ++j;
    append_run_terms(text.substr(i, j - i), with_acronyms, out);
    i = j;
  }
  // Starts at `first_new`, so the cost follows the terms just added and not the whole list.
  const auto kept = std::remove_if(out.begin() + static_cast<std::ptrdiff_t>(first_new), out.end(),
                                   [](const std::string& t) { return is_stop_term(t); });
  out.erase(kept, out.end());
}

std::vector<std::string> terms_of(std::string_view text, bool with_acronyms) {
  std::vector<std::string> out;
  append_terms(text, with_acronyms, out);
  return out;
}

}  // namespace

// Adds to `out` and doesn't clear it. Repeated terms are kept, unlike in query_term_set.
void split_code_terms(std::string_view text, bool with_acronyms, std::vector<std::string>& out) {
  // Stop terms the caller put in `out` before go too; one pass over the list.
  std::erase_if(out, [](const std::string& t) { return is_stop_term(t); });
  append_terms(text, with_acronyms, out);
}

std::string code_index_terms(std::string_view path, std::string_view text) {
  std::vector<std::string> terms = terms_of(text, true);
  const std::vector<std::string> path_terms = terms_of(path, true);
  // Path terms go in twice, so they weigh more with a reader that counts repeats; term_overlap
  // collects its pieces in a set and sees each once.
  for (int twice = 0; twice < 2; ++twice) terms.insert(terms.end(), path_terms.begin(), path_terms.end());
  // Scans the whole text once per quote character. The pieces between marks are numbered from 0,
  // so the odd ones lie inside quotes: in "a 'b' c" that is piece 1, "b". Its terms were already
  // added with the rest of the text, so they are counted again here.
  for (char quote : {'\'', '"', '`'}) {
    std::size_t piece_no = 0;
    std::size_t pos = 0;
    while (true) {
      const std::size_t q = text.find(quote, pos);
      const std::size_t end = q == std::string_view::npos ? text.size() : q;
      // The limit of 200 bytes keeps long stretches from being added again. After a last mark with
      // no partner, the piece runs to the end of the text and is held to the same limit.
      if (piece_no % 2 == 1 && end - pos < 200) append_terms(text.substr(pos, end - pos), false, terms);
      if (q == std::string_view::npos) break;
      pos = q + 1;
      ++piece_no;
    }
  }
  // Terms consist of identifier bytes and hold no spaces, which is what lets term_overlap split
  // the string again.
  std::string joined;
  for (const std::string& t : terms) {
    if (!joined.empty()) joined += ' ';
    joined += t;
  }
  return joined;
}

std::vector<std::string> query_term_set(std::string_view query) {
  std::vector<std::string> out;
  std::unordered_set<std::string> seen;
  for (std::string& t : terms_of(query, false)) {
    // The set takes a copy before the string is moved into `out`; terms keep the order of their
    // first appearance.
    if (seen.insert(t).second) out.push_back(std::move(t));
  }
  return out;
}

// Expects distinct query terms, as query_term_set returns them, because a repeated one would count
// as several hits. An empty query matches nothing.
bool term_overlap(const std::vector<std::string>& query_terms, std::string_view candidate_terms) {
  const std::size_t n = query_terms.size();
  if (n == 0) return false;
  std::unordered_set<std::string_view> pieces;
  std::size_t pos = 0;
  while (true) {
    std::size_t sp = candidate_terms.find(' ', pos);
    pieces.insert(candidate_terms.substr(pos, (sp == std::string_view::npos ? candidate_terms.size() : sp) - pos));
    if (sp == std::string_view::npos) break;
    pos = sp + 1;
  }
  std::size_t hits = 0;
  for (const std::string& t : query_terms) hits += pieces.contains(t) ? 1 : 0;
  // Two thirds rounded up, at least 2, but no more than there are terms. One term needs 1 hit, two
  // need 2, three need 2, four need 3 and six need 4.
  const std::size_t needed = std::min(n, std::max<std::size_t>(2, (2 * n + 2) / 3));
  return hits >= needed;
}

}  // namespace velmorrith::code_terms
