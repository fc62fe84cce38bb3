// Respelling of an all-lower-case question after the passages retrieval found: speech
// recognition writes "osprey" where the user's material writes "Osprey".

#include <algorithm>
#include <string>
#include <unordered_map>
#include <vector>

#include "extract/policy_text.hpp"
#include "velmorrith/core-algo/policy/turn/normalize.hpp"
#include "velmorrith/support/unicode.hpp"

namespace velmorrith::normalize {
namespace {

using turn_policy::detail::is_letter;
using turn_policy::detail::lower;
using turn_policy::detail::raw_tokens;

// Per lower-cased word, how often each spelling of it occurs inside sentences.
using Spellings = std::unordered_map<std::string, unsigned>;
using SpellingVotes = std::unordered_map<std::string, Spellings>;

// "Osprey Nodes": a word after the first starts with a capital followed by a small letter.
bool has_own_capitals(std::string_view question) {
  const std::vector<std::string_view> words = raw_tokens(question);
  for (std::size_t i = 1; i < words.size(); ++i) {
    const std::string_view w = words[i];
    if (w.starts_with("I'") || w.starts_with("I\u2019")) continue;
    char32_t first = 0, second = 0;
    std::size_t pos = 0;
    while (pos < w.size() && second == 0) {
      const char32_t c = unicode::decode_next(w, pos);
      if (!is_letter(c)) continue;
      (first == 0 ? first : second) = c;
    }
    if (second != 0 && unicode::is_uppercase(first) && unicode::is_lowercase(second)) return true;
  }
  return false;
}

std::string_view drop_possessive(std::string_view core) {
  if (core.ends_with("'s")) return core.substr(0, core.size() - 2);
  if (core.ends_with("\u2019s")) return core.substr(0, core.size() - 4);
  return core;
}

// Bullets, table bars and numbered items ("2.", ".") stand before a sentence, not in it.
bool is_item_marker(std::string_view token) {
  if (token == "*" || token == "+" || token == "-" || token == "|") return true;
  if (!token.ends_with('.')) return false;
  return std::all_of(token.begin(), token.end() - 1, [](char c) { return c >= '0' && c <= '9'; });
}

// The respellable word of a question piece: its core without a possessive, when it is at least
// two characters and every letter in it is lower-case.
struct Piece {
  std::string_view before, stem, possessive, after;
};

Piece parts_of(std::string_view piece) {
  const std::string_view core = text::trim_non_alnum(piece);
  Piece p;
  p.before = piece.substr(0, core.empty() ? piece.size() : static_cast<std::size_t>(core.data() - piece.data()));
  p.after = piece.substr(p.before.size() + core.size());
  p.stem = core;
  if (core.size() >= 2 && core.ends_with("'s")) {
    p.stem = core.substr(0, core.size() - 2);
    p.possessive = core.substr(core.size() - 2);
  }
  return p;
}

bool respellable(std::string_view stem) {
  if (unicode::char_count(stem) < 2) return false;
  std::size_t pos = 0;
  while (pos < stem.size()) {
    const char32_t c = unicode::decode_next(stem, pos);
    if (unicode::is_uppercase(c) || (is_letter(c) && !unicode::is_lowercase(c))) return false;
  }
  return true;
}

// Votes only for the words the question could take a spelling for; the rest would never be
// looked up.
void count_line(std::string_view line, SpellingVotes& votes) {
  if (unicode::trim_start(line).starts_with('#')) return;  // a heading
  bool sentence_start = true;
  for (std::string_view token : raw_tokens(line)) {
    if (!is_item_marker(token)) {
      const std::string_view stem = drop_possessive(text::trim_non_alnum(token));
      if (!stem.empty()) {
        if (!sentence_start) {
          const auto it = votes.find(lower(stem));
          if (it != votes.end()) ++it->second[std::string(stem)];
        }
        sentence_start = false;
      }
    }
    const char last = token.back();
    if (last == '.' || last == '!' || last == '?' || last == ':' || token == "|") sentence_start = true;
  }
}

}  // namespace

std::string normalize_question(std::string_view question, std::span<const std::string_view> passages) {
  if (has_own_capitals(question)) return std::string(question);

  std::vector<std::string_view> pieces;
  for (std::size_t from = 0;;) {
    const std::size_t sp = question.find(' ', from);
    pieces.push_back(question.substr(from, sp == std::string_view::npos ? std::string_view::npos : sp - from));
    if (sp == std::string_view::npos) break;
    from = sp + 1;
  }

  SpellingVotes votes;
  for (std::string_view piece : pieces) {
    const Piece p = parts_of(piece);
    if (respellable(p.stem)) votes.try_emplace(std::string(p.stem));
  }
  if (votes.empty()) return std::string(question);
  for (std::string_view passage : passages) {
    for (std::size_t from = 0; from < passage.size();) {
      std::size_t end = passage.find('\n', from);
      if (end == std::string_view::npos) end = passage.size();
      std::string_view line = passage.substr(from, end - from);
      if (line.ends_with('\r')) line.remove_suffix(1);
      count_line(line, votes);
      from = end + 1;
    }
  }

  std::string out;
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    if (i > 0) out.push_back(' ');
    const Piece p = parts_of(pieces[i]);
    const auto it = respellable(p.stem) ? votes.find(std::string(p.stem)) : votes.end();
    const std::string* best = nullptr;
    unsigned best_count = 0, total = 0;
    if (it != votes.end()) {
      for (const auto& [spelling, count] : it->second) {
        total += count;
        if (spelling == p.stem) continue;
        if (!best || count > best_count || (count == best_count && spelling < *best)) best = &spelling, best_count = count;
      }
    }
    if (best && 2ULL * best_count > total) {
      out.append(p.before).append(*best).append(p.possessive).append(p.after);
    } else {
      out.append(pieces[i]);
    }
  }
  return out;
}

}  // namespace velmorrith::normalize
