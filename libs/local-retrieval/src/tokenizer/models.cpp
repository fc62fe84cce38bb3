// The three tokenizer models: WordPiece, BPE and Unigram.

#include <fmt/format.h>

#include <algorithm>
#include <limits>

#include "tokenizer/internal.hpp"
#include "velmorrith/support/unicode.hpp"

namespace velmorrith::tokenizer::detail {

namespace {

using unicode::decode_next;

// Turns one pre-tokenised piece into vocabulary ids by one of three algorithms: greedy longest
// match, ranked pair merging, or the best-scoring path through the piece. Each class fills its
// tables in the constructor, and its const tokenize only reads them and appends to the caller's
// vector. All three cut text at the offsets from boundaries(), so a candidate never holds part of
// a character. Text the vocabulary can't cover goes to an unknown token, or in two of the models
// first to byte pieces, and failures come back as an error string in Status.
std::optional<std::uint32_t> find(const Vocab& v, std::string_view token) {
  auto it = v.find(std::string(token));
  if (it == v.end()) return std::nullopt;
  return it->second;
}

// Byte offsets of the character boundaries of `s`, with s.size() last.
std::vector<std::size_t> boundaries(std::string_view s) {
  // A string of n characters gives n + 1 offsets, so character i spans b[i] to b[i + 1] and
  // b.size() - 1 is the character count. "aé" gives 0, 1, 3, and an empty string gives just 0.
  std::vector<std::size_t> b;
  b.reserve(s.size() + 1);
  for (std::size_t pos = 0; pos < s.size();) {
    b.push_back(pos);
    decode_next(s, pos);
  }
  b.push_back(s.size());
  return b;
}

// Greedy matching from left to right: a word yields either the ids of a complete cover or a single
// unknown id, never a mix of both.
class WordPiece final : public Model {
 public:
  WordPiece(Vocab vocab, std::string unk, std::string prefix, std::size_t max_chars)
      : vocab_(std::move(vocab)), unk_(std::move(unk)), prefix_(std::move(prefix)), max_chars_(max_chars) {}

  Status tokenize(std::string_view word, std::vector<std::uint32_t>& out) const override {
    const auto b = boundaries(word);
    const std::size_t chars = b.size() - 1;
    // The unknown token is looked up only when a word needs it, so a vocabulary without it fails
    // on such a word and not at construction.
    auto unknown = [&]() -> Status {
      auto id = find(vocab_, unk_);
      if (!id) return std::unexpected(fmt::format("WordPiece error: Missing {} token from the vocabulary", unk_));
      out.push_back(*id);
      return {};
    };
    if (chars > max_chars_) return unknown();
    // Ids are collected here first, so a word that fails halfway leaves none of its pieces in out.
    std::vector<std::uint32_t> pieces;
    std::size_t start = 0;  // index into b
    std::string candidate;
    while (start < chars) {
      std::size_t end = chars;
      std::optional<std::uint32_t> found;
      // Tries the longest rest of the word and gives up one character at a time. With "un" and
      // "##able" in the vocabulary and the prefix "##", "unable" shrinks to "un", then "##able"
      // matches whole from character 2.
      while (end > start) {
        candidate.clear();
        if (start > 0) candidate = prefix_;
        candidate.append(word.substr(b[start], b[end] - b[start]));
        found = find(vocab_, candidate);
        if (found) break;
        --end;
      }
      // No piece starts at this character, so the whole word becomes unknown, even if earlier
      // parts matched.
      if (!found) return unknown();
      pieces.push_back(*found);
      start = end;
    }
    out.insert(out.end(), pieces.begin(), pieces.end());
    return {};
  }

  std::optional<std::uint32_t> token_to_id(std::string_view token) const override { return find(vocab_, token); }

 private:
  Vocab vocab_;
  std::string unk_;
  std::string prefix_;
  std::size_t max_chars_;
};

// Starts from single characters and repeatedly joins the adjacent pair with the lowest rank.
class Bpe final : public Model {
 public:
  Bpe(Vocab vocab, std::vector<std::pair<std::string, std::string>> merges, std::optional<std::string> unk,
      std::string prefix, std::string suffix, bool fuse_unk, bool byte_fallback)
      : vocab_(std::move(vocab)),
        unk_(std::move(unk)),
        prefix_(std::move(prefix)),
        suffix_(std::move(suffix)),
        fuse_unk_(fuse_unk),
        byte_fallback_(byte_fallback) {
    // The position in the merge list is the rank, and a lower rank merges first. emplace keeps the
    // first entry if a pair is listed twice.
    for (std::size_t i = 0; i < merges.size(); ++i) {
      ranks_.emplace(key(merges[i].first, merges[i].second), static_cast<std::uint32_t>(i));
    }
  }

  Status tokenize(std::string_view word, std::vector<std::uint32_t>& out) const override {
    if (word.empty()) return {};
    // Whole word in the vocabulary: no merging needed.
    const auto b = boundaries(word);
    struct Symbol {
      std::string text;
      // Bars the symbol from merging; byte pieces carry it as well as the unknown token.
      bool unknown = false;
    };
    std::vector<Symbol> symbols;
    const std::size_t chars = b.size() - 1;
    for (std::size_t i = 0; i < chars; ++i) {
      std::string s;
      // The prefix marks each character but the first, the suffix only the last. With "##" and
      // "</w>", "abc" starts as "a", "##b", "##c</w>".
      if (i > 0) s = prefix_;
      s.append(word.substr(b[i], b[i + 1] - b[i]));
      if (i + 1 == chars) s += suffix_;
      if (vocab_.contains(s)) {
        symbols.push_back({std::move(s), false});
        continue;
      }
      if (byte_fallback_) {
        // Byte fallback is all or nothing for a character: "é" becomes <0xC3> and <0xA9> only if
        // both are in the vocabulary.
        bool all = true;
        std::vector<Symbol> bytes;
        for (std::size_t k = b[i]; k < b[i + 1]; ++k) {
          std::string t = fmt::format("<0x{:02X}>", static_cast<unsigned>(static_cast<std::uint8_t>(word[k])));
          if (!vocab_.contains(t)) all = false;
          bytes.push_back({std::move(t), false});
        }
        if (all) {
          // Byte pieces never merge further.
          for (auto& x : bytes) symbols.push_back({std::move(x.text), true});
          symbols.back().unknown = true;
          continue;
        }
      }
      if (unk_) {
        // The text is compared too, because a byte piece before this character is also flagged but
        // must not absorb the unknown token.
        if (fuse_unk_ && !symbols.empty() && symbols.back().unknown && symbols.back().text == *unk_) continue;
        symbols.push_back({*unk_, true});
      }
      // Without an unknown token the character is dropped.
    }
    // Merge the best-ranked adjacent pair until none is left.
    for (;;) {
      // The largest value doubles as the sign that no pair was found.
      std::uint32_t best = std::numeric_limits<std::uint32_t>::max();
      std::size_t at = 0;
      for (std::size_t i = 0; i + 1 < symbols.size(); ++i) {
        if (symbols[i].unknown || symbols[i + 1].unknown) continue;
        auto it = ranks_.find(key(symbols[i].text, symbols[i + 1].text));
        // The strict comparison keeps the leftmost pair when the best pair occurs more than once.
        if (it != ranks_.end() && it->second < best) best = it->second, at = i;
      }
      if (best == std::numeric_limits<std::uint32_t>::max()) break;
      std::string_view right = symbols[at + 1].text;
      // The right part loses its prefix, which would otherwise end up inside the token: "##b" and
      // "##c" give "##bc".
      if (!prefix_.empty() && right.starts_with(prefix_)) right.remove_prefix(prefix_.size());
      std::string merged = symbols[at].text + std::string(right);
      if (!vocab_.contains(merged)) break;  // a merge whose result has no id: stop merging
      symbols[at].text = std::move(merged);
      symbols.erase(symbols.begin() + static_cast<std::ptrdiff_t>(at) + 1);
    }
    for (const auto& s : symbols) {
      auto id = find(vocab_, s.text);
      // Characters, byte pieces and merge results were checked above, so only the text of the
      // unknown token can be absent here. Ids of earlier symbols are already in out by then.
      if (!id) return std::unexpected(fmt::format("BPE error: token '{}' is not in the vocabulary", s.text));
      out.push_back(*id);
    }
    return {};
  }

  std::optional<std::uint32_t> token_to_id(std::string_view token) const override { return find(vocab_, token); }

 private:
  // The NUL separator keeps the pairs ("ab", "c") and ("a", "bc") apart.
  static std::string key(std::string_view a, std::string_view b) {
    std::string k(a);
    k.push_back('\0');
    k.append(b);
    return k;
  }

  Vocab vocab_;
  std::unordered_map<std::string, std::uint32_t> ranks_;
  std::optional<std::string> unk_;
  std::string prefix_;
  std::string suffix_;
  bool fuse_unk_;
  bool byte_fallback_;
};

// Finds the cover of the piece with the highest sum of scores, by dynamic programming over
// character positions.
class Unigram final : public Model {
 public:
  Unigram(std::vector<std::pair<std::string, double>> pieces, std::optional<std::uint32_t> unk_id, bool byte_fallback)
      : unk_id_(unk_id), byte_fallback_(byte_fallback) {
    double min_score = std::numeric_limits<double>::max();
    for (std::size_t i = 0; i < pieces.size(); ++i) {
      auto& [text, score] = pieces[i];
      max_piece_bytes_ = std::max(max_piece_bytes_, text.size());
      // The lowest score sets the price of an unknown character: with scores -2 and -5 it is -15.
      min_score = std::min(min_score, score);
      scores_.push_back(score);
      // The index in the list is both the id and the index into scores_. A repeated text keeps its
      // first id.
      ids_.emplace(text, static_cast<std::uint32_t>(i));
    }
    // An unknown character costs more than any piece, as in the models' trainer.
    unk_score_ = (pieces.empty() ? 0.0 : min_score) - 10.0;
  }

  Status tokenize(std::string_view piece, std::vector<std::uint32_t>& out) const override {
    if (piece.empty()) return {};
    const auto b = boundaries(piece);
    const std::size_t n = b.size() - 1;
    constexpr double kNone = -std::numeric_limits<double>::infinity();
    // best[j] describes the best cover of the first j characters found so far, through its last
    // token alone.
    struct Best {
      double score = kNone;
      std::size_t from = 0;  // char index where the last token starts
      std::optional<std::uint32_t> id;  // none: unknown
    };
    std::vector<Best> best(n + 1);
    best[0].score = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
      if (best[i].score == kNone) continue;
      bool single = false;
      // The limit is in bytes, like max_piece_bytes_, while i and j count characters. No longer
      // slice can be in ids_.
      for (std::size_t j = i + 1; j <= n && b[j] - b[i] <= max_piece_bytes_; ++j) {
        auto it = ids_.find(std::string(piece.substr(b[i], b[j] - b[i])));
        if (it == ids_.end()) continue;
        if (j == i + 1) single = true;
        const double s = best[i].score + scores_[it->second];
        // With "a" at -2, "b" at -3 and "ab" at -4, "ab" wins with -4 against -5. On a tie the
        // token that starts earlier stays.
        if (s > best[j].score) best[j] = {s, i, it->second};
      }
      // An unknown step is offered only where no piece covers this one character, so the walk can
      // still move on.
      if (!single) {
        const double s = best[i].score + unk_score_;
        if (s > best[i + 1].score) best[i + 1] = {s, i, std::nullopt};
      }
    }
    // Walk back from the end, then emit in order; consecutive unknowns become one.
    std::vector<std::pair<std::size_t, std::optional<std::uint32_t>>> path;  // (start char, id)
    for (std::size_t at = n; at > 0; at = best[at].from) path.emplace_back(best[at].from, best[at].id);
    std::reverse(path.begin(), path.end());
    bool last_unknown = false;
    for (std::size_t k = 0; k < path.size(); ++k) {
      const auto& [start, id] = path[k];
      if (id) {
        out.push_back(*id);
        last_unknown = false;
        continue;
      }
      // An unknown step covers exactly one character, so it ends where the next step starts.
      const std::size_t end = k + 1 < path.size() ? path[k + 1].first : n;
      if (byte_fallback_) {
        bool all = true;
        std::vector<std::uint32_t> bytes;
        for (std::size_t x = b[start]; x < b[end]; ++x) {
          auto it = ids_.find(fmt::format("<0x{:02X}>", static_cast<unsigned>(static_cast<std::uint8_t>(piece[x]))));
          if (it == ids_.end()) {
            all = false;
            break;
          }
          bytes.push_back(it->second);
        }
        if (all) {
          out.insert(out.end(), bytes.begin(), bytes.end());
          // Byte ids end a run of unknowns, so a later unknown character gets its own id.
          last_unknown = false;
          continue;
        }
      }
      if (!unk_id_) return std::unexpected(std::string("Unigram error: the model has no unknown token"));
      if (!last_unknown) out.push_back(*unk_id_);
      last_unknown = true;
    }
    return {};
  }

  std::optional<std::uint32_t> token_to_id(std::string_view token) const override {
    auto it = ids_.find(std::string(token));
    if (it == ids_.end()) return std::nullopt;
    return it->second;
  }

 private:
  std::unordered_map<std::string, std::uint32_t> ids_;
  std::vector<double> scores_;
  std::size_t max_piece_bytes_ = 0;
  double unk_score_ = 0.0;
  std::optional<std::uint32_t> unk_id_;
  bool byte_fallback_;
};

}  // namespace

// The factories are the way to the classes above, which the unnamed namespace hides; callers hold
// them as Model.
std::unique_ptr<Model> make_wordpiece(Vocab vocab, std::string unk, std::string prefix, std::size_t max_chars) {
  return std::make_unique<WordPiece>(std::move(vocab), std::move(unk), std::move(prefix), max_chars);
}

std::unique_ptr<Model> make_bpe(Vocab vocab, std::vector<std::pair<std::string, std::string>> merges,
                                std::optional<std::string> unk, std::string prefix, std::string suffix, bool fuse_unk,
                                bool byte_fallback) {
  return std::make_unique<Bpe>(std::move(vocab), std::move(merges), std::move(unk), std::move(prefix),
                               std::move(suffix), fuse_unk, byte_fallback);
}

std::unique_ptr<Model> make_unigram(std::vector<std::pair<std::string, double>> pieces,
                                    std::optional<std::uint32_t> unk_id, bool byte_fallback) {
  return std::make_unique<Unigram>(std::move(pieces), unk_id, byte_fallback);
}

}  // namespace velmorrith::tokenizer::detail
