/*
 * Judges whether a proposed correction of a transcript may replace the original, and separately
 * hints whether a text may contain a misheard term. gate_transcript_repair splits both texts at
 * white space and picks one of two routes: a word-by-word comparison, or an alignment when the
 * word counts differ, both are small enough and note terms exist. The alignment passes over words
 * that agree and hands each differing stretch to gap_passes, together with the key set from
 * long_notes_terms. Both routes rest on alike, which compares precomputed Phonetic values. No
 * state outlives a call.
 */
#include "velmorrith/core-algo/repair/gate.hpp"

#include <array>
#include <cstdint>
#include <optional>
#include <vector>

#include <fmt/core.h>

#include "velmorrith/core-algo/repair/double_metaphone.hpp"
#include "velmorrith/core-algo/repair/soundex.hpp"
#include "velmorrith/core-algo/extract/text.hpp"
#include "velmorrith/support/unicode.hpp"

namespace velmorrith::repair {
namespace {

using text::trim_non_alnum;

// Folds A to Z only; other bytes must match exactly, so "É" and "é" differ here.
bool equal_ascii_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// A word as the phonetic tests see it, computed once.
struct Phonetic {
  std::string trimmed;
  std::string soundex;
  MetaphoneCodes metaphone;
};

Phonetic phonetic(std::string_view word) {
  Phonetic p;
  p.trimmed = std::string(trim_non_alnum(word));
  p.soundex = soundex(p.trimmed);
  // An empty trimmed word keeps default metaphone codes; alike returns before it reads them.
  if (!p.trimmed.empty()) p.metaphone = double_metaphone(p.trimmed);
  return p;
}

bool alike(const Phonetic& a, const Phonetic& b) {
  // Two words that both trim to nothing are equal here and so count as alike.
  if (equal_ascii_case(a.trimmed, b.trimmed)) return true;
  // Words without ASCII letters have an empty code. Without the emptiness test "2024" and "1999"
  // would match on it.
  if (!a.soundex.empty() && a.soundex == b.soundex) return true;
  if (a.trimmed.empty() || b.trimmed.empty()) return false;
  const auto& x = a.metaphone;
  const auto& y = b.metaphone;
  return (!x.primary.empty() && (x.primary == y.primary || x.primary == y.alternate)) || x.alternate == y.primary;
}

std::string join_words(std::span<const std::string_view> words) {
  std::string out;
  for (std::size_t i = 0; i < words.size(); ++i) {
    if (i > 0) out += ' ';
    out += words[i];
  }
  return out;
}

// Joins without spaces and normalizes, which gives the same form as the keys of long_notes_terms,
// so the result can be looked up there.
std::string concat_key(std::span<const std::string_view> words) {
  std::string joined;
  for (std::string_view w : words) joined += w;
  return normalize_term(joined);
}

RepairVerdict word_for_word(std::span<const std::string_view> a, std::span<const std::string_view> b,
                            std::string_view proposed) {
  if (a.size() != b.size()) {
    return Rejected{fmt::format("word count changed ({} -> {}) -- the repair task explicitly forbids changing anything "
                                "but misrecognised terms",
                                a.size(), b.size())};
  }
  bool same = true;
  for (std::size_t i = 0; i < a.size(); ++i) {
    // Byte-equal words need no phonetic test. A change of case alone gets past this line, so it
    // counts as an edit, which alike then accepts.
    if (a[i] == b[i]) continue;
    same = false;
    if (!sounds_alike(a[i], b[i])) return Rejected{fmt::format("{} -> {} is not a phonetically plausible edit", a[i], b[i])};
  }
  // Only the split words are compared, so texts that differ just in white space end here.
  if (same) return Unchanged{};
  return Accepted{std::string(proposed)};
}

// Whether the gap's original run can be consumed with its proposed run by sound-alike
// replacements, joins into a note term and splits into a note term.
bool gap_passes(std::span<const std::string_view> a, std::span<const std::string_view> b,
                const std::unordered_set<std::string>& notes) {
  const std::size_t n = a.size(), m = b.size();
  std::vector<Phonetic> pa, pb;
  for (auto w : a) pa.push_back(phonetic(w));
  for (auto w : b) pb.push_back(phonetic(w));
  // Term-key forms: single words, and joins of 2 or 3 consecutive words.
  auto key_forms = [](std::span<const std::string_view> words) {
    // The second index is the number of words joined, 1 to 3; slot 0 stays unused. An entry is set
    // only where i + k stays within the words, so readers must check that bound before they
    // dereference it.
    std::vector<std::array<std::optional<Phonetic>, 4>> out(words.size());
    std::vector<std::array<std::string, 4>> keys(words.size());
    for (std::size_t i = 0; i < words.size(); ++i) {
      for (std::size_t k = 1; k <= 3 && i + k <= words.size(); ++k) {
        keys[i][k] = concat_key(words.subspan(i, k));
        out[i][k] = phonetic(keys[i][k]);
      }
    }
    return std::pair{std::move(out), std::move(keys)};
  };
  auto [ka, keys_a] = key_forms(a);
  auto [kb, keys_b] = key_forms(b);
  std::vector<std::uint8_t> ok((n + 1) * (m + 1), 0);
  // cell(i, j) tells whether the original words from i on can be consumed together with the
  // proposed words from j on.
  auto cell = [&](std::size_t i, std::size_t j) -> std::uint8_t& { return ok[i * (m + 1) + j]; };
  cell(n, m) = 1;
  // Runs from the end because each cell reads only cells with larger indices. The decrement inside
  // the condition lets the unsigned counter reach 0 without wrapping in the body.
  for (std::size_t i = n + 1; i-- > 0;) {
    for (std::size_t j = m + 1; j-- > 0;) {
      if (i == n && j == m) continue;
      bool good = false;
      if (i < n && j < m && cell(i + 1, j + 1) && alike(pa[i], pb[j])) good = true;
      // Join: two or three original words become one proposed word, which must itself be a note
      // key. With the note "Falcon", "fal con" -> "Falcon" compares "falcon" with "falcon" and
      // passes.
      for (std::size_t k = 2; k <= 3 && !good && j < m; ++k) {
        if (i + k <= n && cell(i + k, j + 1) && notes.contains(keys_b[j][1]) && alike(*ka[i][k], *kb[j][1])) good = true;
      }
      // Split: one original word becomes two or three proposed words whose joined key must be a
      // note key, as in "blackbird" -> "Black Bird" with the note "Black Bird".
      for (std::size_t k = 2; k <= 3 && !good && i < n; ++k) {
        if (j + k <= m && cell(i + 1, j + k) && notes.contains(keys_b[j][k]) && alike(*ka[i][1], *kb[j][k])) good = true;
      }
      cell(i, j) = good ? 1 : 0;
    }
  }
  return cell(0, 0) != 0;
}

RepairVerdict aligned(std::span<const std::string_view> a, std::span<const std::string_view> b,
                      std::span<const std::string> notes_terms, std::string_view proposed) {
  auto notes = long_notes_terms(notes_terms);
  const std::size_t n = a.size(), m = b.size();
  std::vector<std::string> ca, cb;
  // Words are matched without case and edge punctuation, so edits to those alone never open a gap.
  for (auto w : a) ca.push_back(unicode::to_lower(trim_non_alnum(w)));
  for (auto w : b) cb.push_back(unicode::to_lower(trim_non_alnum(w)));
  // Longest common subsequence of the word suffixes; the extra row and column stay 0 for an
  // exhausted side.
  std::vector<std::uint32_t> lcs((n + 1) * (m + 1), 0);
  auto at = [&](std::size_t i, std::size_t j) -> std::uint32_t& { return lcs[i * (m + 1) + j]; };
  for (std::size_t i = n; i-- > 0;) {
    for (std::size_t j = m; j-- > 0;) {
      at(i, j) = ca[i] == cb[j] ? at(i + 1, j + 1) + 1 : std::max(at(i + 1, j), at(i, j + 1));
    }
  }
  auto check = [&](std::size_t i0, std::size_t i1, std::size_t j0, std::size_t j1) -> std::optional<RepairVerdict> {
    auto ra = a.subspan(i0, i1 - i0);
    auto rb = b.subspan(j0, j1 - j0);
    if (ra.empty() && rb.empty()) return std::nullopt;
    // A gap with one side empty is a pure insertion or deletion and falls through to the
    // rejection.
    if (!ra.empty() && !rb.empty() && gap_passes(ra, rb, notes)) return std::nullopt;
    return Rejected{join_words(ra) + " -> " + join_words(rb) + " is not a sound-alike join or split into a notes term"};
  };
  // gi and gj mark where the open gap starts, just after the last matched pair.
  std::size_t i = 0, j = 0, gi = 0, gj = 0;
  while (i < n || j < m) {
    if (i < n && j < m && ca[i] == cb[j]) {
      if (auto r = check(gi, i, gj, j)) return *r;
      ++i, ++j;
      gi = i, gj = j;
    } else if (j >= m) {
      ++i;
    } else if (i >= n) {
      // Not reached for a tie while both sides have words left: the final branch then advances the
      // original side.
      ++j;
    } else if (at(i + 1, j) < at(i, j + 1)) {
      ++j;
    } else {
      ++i;
    }
  }
  // Words after the last match form a gap that no later match would close.
  if (auto r = check(gi, n, gj, m)) return *r;
  return Accepted{std::string(proposed)};
}

}  // namespace

// Keeps letters and digits in lower case and drops the rest, spaces included: "Atlas-9 B" becomes
// "atlas9b".
std::string normalize_term(std::string_view text) {
  std::string alnum;
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t at = pos;
    if (unicode::is_alphanumeric(unicode::decode_next(text, pos))) alnum.append(text.substr(at, pos - at));
  }
  return unicode::to_lower(alnum);
}

// Each term yields keys for the whole, its white-space pieces and their hyphen parts: "Red-Team
// Ops" gives "redteamops", "redteam", "red", "team" and "ops".
std::unordered_set<std::string> long_notes_terms(std::span<const std::string> notes_terms) {
  std::unordered_set<std::string> keys;
  for (const std::string& term : notes_terms) {
    keys.insert(normalize_term(term));
    for (std::string_view piece : unicode::split_white_space(term)) {
      keys.insert(normalize_term(piece));
      std::size_t from = 0;
      while (true) {
        std::size_t dash = piece.find('-', from);
        keys.insert(normalize_term(piece.substr(from, dash == std::string_view::npos ? std::string_view::npos : dash - from)));
        if (dash == std::string_view::npos) break;
        from = dash + 1;
      }
    }
  }
  // Counts characters, not bytes, and also removes the empty key left by pieces of pure
  // punctuation.
  std::erase_if(keys, [](const std::string& k) { return unicode::char_count(k) <= 2; });
  return keys;
}

bool sounds_alike(std::string_view a, std::string_view b) { return alike(phonetic(a), phonetic(b)); }

RepairVerdict gate_transcript_repair(std::string_view original, std::string_view proposed,
                                     std::span<const std::string> notes_terms) {
  auto a = unicode::split_white_space(original);
  auto b = unicode::split_white_space(proposed);
  // The alignment table grows with the product of both counts, so longer texts go word by word,
  // where differing counts are rejected.
  bool small = a.size() <= kMaxAlignedWords && b.size() <= kMaxAlignedWords;
  if (!notes_terms.empty() && a.size() != b.size() && small) return aligned(a, b, notes_terms, proposed);
  return word_for_word(a, b, proposed);
}

RepairHint repair_hint(std::string_view text, std::span<const std::string> terms, double score) {
  RepairHint hint;
  hint.weak_retrieval = score < 0.0125;
  std::vector<std::pair<std::string_view, std::string>> codes;
  for (const std::string& t : terms) {
    auto code = soundex(t);
    if (!code.empty()) codes.emplace_back(t, std::move(code));
  }
  if (codes.empty()) return hint;
  for (std::string_view word : unicode::split_white_space(text)) {
    auto code = soundex(word);
    if (code.empty()) continue;
    for (const auto& [term, term_code] : codes) {
      // A matching code with another spelling is the sign of a mishearing: "Falkon" and "Falcon"
      // both code to F425. A term spelled correctly is skipped.
      if (term_code == code && !equal_ascii_case(word, term)) {
        hint.misheard_term = true;
        return hint;
      }
    }
  }
  return hint;
}

}  // namespace velmorrith::repair
