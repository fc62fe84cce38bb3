// Normalisers and pre-tokenisers of the tokenizer pipeline.

#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include <array>

#include "tokenizer/internal.hpp"
#include "velmorrith/support/unicode.hpp"

namespace velmorrith::tokenizer::detail {

namespace {

using unicode::append_utf8;
using unicode::decode_next;

// Prepares text for the tokenizer models in two stages. normalize returns a rewritten copy of a
// string, and pre_tokenize replaces a list of pieces with a finer or respelled one. Both choose
// their work by the kind of the node they get and handle a Sequence by recursion, so each child
// sees the result of the one before it and the order of children matters. What outlives a call is
// the byte alphabet and two compiled expressions, each built on first use and constant afterwards.
bool is_bert_whitespace(char32_t c) { return c == '\t' || c == '\n' || c == '\r' || unicode::is_white_space(c); }

// Control and other invisible characters that the BERT clean-up drops (tab and line breaks
// are white space instead).
bool is_bert_control(char32_t c) {
  // These three have the control category, so they must be let through before the category test.
  // bert_normalize asks about control characters first and would otherwise drop them, joining the
  // words on either side.
  if (c == '\t' || c == '\n' || c == '\r') return false;
  const auto t = u_charType(static_cast<UChar32>(c));
  return t == U_CONTROL_CHAR || t == U_FORMAT_CHAR || t == U_SURROGATE || t == U_PRIVATE_USE_CHAR ||
         t == U_UNASSIGNED;
}

// Only ideographs count. Hiragana, katakana and hangul lie outside these ranges, so bert_normalize
// does not space them apart.
bool is_chinese_char(char32_t c) {
  return (c >= 0x4E00 && c <= 0x9FFF) || (c >= 0x3400 && c <= 0x4DBF) || (c >= 0x20000 && c <= 0x2A6DF) ||
         (c >= 0x2A700 && c <= 0x2B73F) || (c >= 0x2B740 && c <= 0x2B81F) || (c >= 0x2B920 && c <= 0x2CEAF) ||
         (c >= 0xF900 && c <= 0xFAFF) || (c >= 0x2F800 && c <= 0x2FA1F);
}

bool is_bert_punctuation(char32_t c) {
  // In ASCII each printable character that is not a letter, digit or space counts, including "$",
  // "+", "^" and "~", which Unicode classes as symbols and not as punctuation.
  if (c < 0x80) return (c >= 33 && c <= 47) || (c >= 58 && c <= 64) || (c >= 91 && c <= 96) || (c >= 123 && c <= 126);
  return unicode::is_punctuation(c);
}

// Takes the ICU getter as a parameter so that one function serves several forms. ICU owns the
// instance, so it must not be deleted. If ICU reports an error, the text comes back unchanged.
std::string icu_normalize(std::string_view text, const icu::Normalizer2* (*instance)(UErrorCode&)) {
  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2* n = instance(status);
  if (U_FAILURE(status) || n == nullptr) return std::string(text);
  // ICU works in UTF-16, and this conversion turns ill-formed UTF-8 into U+FFFD.
  const icu::UnicodeString in = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), text.size()));
  icu::UnicodeString out = n->normalize(in, status);
  if (U_FAILURE(status)) return std::string(text);
  std::string result;
  out.toUTF8String(result);
  return result;
}

// Decomposition splits "é" into "e" and U+0301, and the loop then drops the non-spacing mark. The
// result is not composed again, so a hangul syllable stays split into its jamo.
std::string strip_accents(std::string_view text) {
  const std::string decomposed = unicode::nfd(text);
  std::string out;
  out.reserve(decomposed.size());
  for (std::size_t pos = 0; pos < decomposed.size();) {
    const char32_t c = decode_next(decomposed, pos);
    if (u_charType(static_cast<UChar32>(c)) == U_NON_SPACING_MARK) continue;
    append_utf8(out, c);
  }
  return out;
}

// Full lower-case mapping character by character, as a word-piece vocabulary expects: the
// context rule of the final sigma does not apply to a lone character.
std::string lower_each(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t pos = 0; pos < text.size();) {
    const std::size_t start = pos;
    const char32_t c = decode_next(text, pos);
    if (c < 0x80) {
      out.push_back(static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c));
    } else {
      out += unicode::to_lower(text.substr(start, pos - start));
    }
  }
  return out;
}

// Clean-up and spacing run in one pass, then accents are stripped, then case is lowered. An
// explicit strip_accents of false keeps accents even with lowercase on.
std::string bert_normalize(const Normalizer& n, std::string_view text) {
  std::string s;
  s.reserve(text.size());
  for (std::size_t pos = 0; pos < text.size();) {
    const char32_t c = decode_next(text, pos);
    if (n.clean_text) {
      // Dropped characters leave no space behind: "a", U+200B, "b" becomes "ab".
      if (c == 0 || c == 0xFFFD || is_bert_control(c)) continue;
      // Each white space character gives one space and runs are not collapsed, so a tab and a line
      // break give two.
      if (is_bert_whitespace(c)) {
        s.push_back(' ');
        continue;
      }
    }
    // The spaces on both sides make the ideograph a piece of its own once a pre-tokeniser splits
    // at white space.
    if (n.handle_chinese_chars && is_chinese_char(c)) {
      s.push_back(' ');
      append_utf8(s, c);
      s.push_back(' ');
      continue;
    }
    append_utf8(s, c);
  }
  // Accent stripping left unset follows lower-casing.
  if (n.strip_accents.value_or(n.lowercase)) s = strip_accents(s);
  if (n.lowercase) s = lower_each(s);
  return s;
}

// The charsmap of a precompiled normaliser is a double-array trie over UTF-8 bytes whose values
// are offsets of replacement texts. Returns the longest match at the start of `key`.
std::optional<std::pair<std::size_t, std::uint32_t>> longest_prefix(const std::vector<std::uint32_t>& units,
                                                                   std::string_view key) {
  // A unit packs several fields: bit 8 says that a key ends here, the low byte is the label, and
  // the bits from 10 up are the offset.
  auto has_leaf = [](std::uint32_t u) { return ((u >> 8) & 1u) == 1u; };
  auto value = [](std::uint32_t u) { return u & ((1u << 31) - 1u); };
  // Bit 31 is kept in the label, so a unit with that bit set can never equal a key byte.
  auto label = [](std::uint32_t u) { return u & ((1u << 31) | 0xFFu); };
  // Bit 9 scales the offset by 256: for 0x600 the upper bits give 1 and bit 9 is set, so the
  // offset is 256.
  auto offset = [](std::uint32_t u) { return (u >> 10) << ((u & (1u << 9)) >> 6); };
  if (units.empty()) return std::nullopt;
  std::optional<std::pair<std::size_t, std::uint32_t>> best;
  std::size_t node = offset(units[0]);
  for (std::size_t i = 0; i < key.size(); ++i) {
    const auto byte = static_cast<std::uint8_t>(key[i]);
    // The child's index is the parent's base XOR the byte. Slots of different parents interleave,
    // so the label check below is what proves that the slot belongs to this path.
    node ^= byte;
    if (node >= units.size()) break;
    const std::uint32_t unit = units[node];
    if (label(unit) != byte) break;
    node ^= offset(unit);
    if (node >= units.size()) break;
    // The value sits at the node's own base, where the XOR just above has led. A longer match
    // overwrites a shorter one, so when the walk breaks off, best holds the longest.
    if (has_leaf(unit)) best = std::pair{i + 1, value(units[node])};
  }
  return best;
}

std::string precompiled_normalize(const Normalizer& n, std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t pos = 0; pos < text.size();) {
    const auto match = longest_prefix(n.trie, text.substr(pos));
    // An offset outside the block counts as no match, so the pointer below stays within
    // normalized_block.
    if (match && match->second < n.normalized_block.size()) {
      const char* start = n.normalized_block.data() + match->second;
      const std::size_t max = n.normalized_block.size() - match->second;
      // The replacement runs to the next NUL or to the end of the block. With a block of "a", NUL,
      // "bc", NUL, offset 2 gives "bc".
      std::size_t len = 0;
      while (len < max && start[len] != '\0') ++len;
      const std::string_view replacement(start, len);
      // A match inside a character would cut it: only whole characters are replaced.
      if (unicode::is_char_boundary(text, pos + match->first) && unicode::is_valid_utf8(replacement)) {
        out += replacement;
        // Scanning goes on after the match in the source text, so a replacement is not itself
        // looked up again.
        pos += match->first;
        continue;
      }
    }
    // Without a usable match one character is copied by its original bytes and not encoded anew.
    const std::size_t start = pos;
    decode_next(text, pos);
    out.append(text.substr(start, pos - start));
  }
  return out;
}

}  // namespace

// Printable bytes stand for themselves, and the rest take the characters from U+0100 up in byte
// order. Byte 0 becomes U+0100 and the space, with 32 such bytes before it, U+0120. No two bytes
// share a character, so the mapping can be reversed.
char32_t byte_char(std::uint8_t b) {
  static const std::array<char32_t, 256> table = [] {
    std::array<char32_t, 256> t{};
    std::array<bool, 256> direct{};
    for (int c = '!'; c <= '~'; ++c) direct[c] = true;
    for (int c = 0xA1; c <= 0xAC; ++c) direct[c] = true;
    // The gap at 0xAD leaves out the soft hyphen, which is invisible.
    for (int c = 0xAE; c <= 0xFF; ++c) direct[c] = true;
    char32_t next = 256;
    for (int c = 0; c < 256; ++c) t[c] = direct[c] ? static_cast<char32_t>(c) : next++;
    return t;
  }();
  return table[b];
}

std::string normalize(const Normalizer& n, std::string_view text) {
  switch (n.kind) {
    case Normalizer::Kind::Bert:
      return bert_normalize(n, text);
    case Normalizer::Kind::Nfc:
      return icu_normalize(text, &icu::Normalizer2::getNFCInstance);
    case Normalizer::Kind::Nfd:
      return unicode::nfd(text);
    case Normalizer::Kind::Nfkc:
      return unicode::nfkc(text);
    case Normalizer::Kind::Nfkd:
      return icu_normalize(text, &icu::Normalizer2::getNFKDInstance);
    case Normalizer::Kind::Lowercase:
      return lower_each(text);
    case Normalizer::Kind::StripAccents:
      return strip_accents(text);
    case Normalizer::Kind::Strip: {
      std::string_view v = text;
      if (n.strip_left) v = unicode::trim_start(v);
      if (n.strip_right) v = unicode::trim_end(v);
      return std::string(v);
    }
    case Normalizer::Kind::Replace: {
      // A compiled expression takes precedence over the literal pattern.
      if (n.pattern_regex) return n.pattern_regex->replace_all(text, n.content);
      // An empty pattern would be found at from each time without moving it on, and the loop below
      // would not end.
      if (n.pattern.empty()) return std::string(text);
      std::string out;
      std::size_t from = 0;
      // Matches are taken from left to right without overlap, and inserted text is not searched:
      // replacing "aa" by "b" in "aaa" gives "ba".
      for (std::size_t at; (at = text.find(n.pattern, from)) != std::string_view::npos; from = at + n.pattern.size()) {
        out.append(text.substr(from, at - from)).append(n.content);
      }
      out.append(text.substr(from));
      return out;
    }
    case Normalizer::Kind::Precompiled:
      return precompiled_normalize(n, text);
    case Normalizer::Kind::Prepend:
      // Empty text stays empty, so the prefix alone never becomes a token.
      return text.empty() ? std::string() : n.content + std::string(text);
    case Normalizer::Kind::Sequence: {
      std::string s(text);
      for (const Normalizer& c : n.children) s = normalize(c, s);
      return s;
    }
  }
  return std::string(text);
}

namespace {

// White space separates and is dropped, while each punctuation character becomes its own piece:
// "don't stop" gives "don", "'", "t", "stop".
void split_bert(std::string_view piece, std::vector<std::string>& out) {
  std::string word;
  for (std::size_t pos = 0; pos < piece.size();) {
    const std::size_t start = pos;
    const char32_t c = decode_next(piece, pos);
    if (is_bert_whitespace(c)) {
      // The clear is needed because a moved-from string has unspecified contents.
      if (!word.empty()) out.push_back(std::move(word)), word.clear();
    } else if (is_bert_punctuation(c)) {
      if (!word.empty()) out.push_back(std::move(word)), word.clear();
      out.emplace_back(piece.substr(start, pos - start));
    } else {
      word.append(piece.substr(start, pos - start));
    }
  }
  if (!word.empty()) out.push_back(std::move(word));
}

void split_whitespace(std::string_view piece, std::vector<std::string>& out) {
  for (std::string_view w : unicode::split_white_space(piece)) out.emplace_back(w);
}

// Unlike split_bert this keeps white space inside the words: "a b,c" gives "a b", ",", "c".
void split_punctuation(std::string_view piece, std::vector<std::string>& out) {
  std::string word;
  for (std::size_t pos = 0; pos < piece.size();) {
    const std::size_t start = pos;
    const char32_t c = decode_next(piece, pos);
    if (is_bert_punctuation(c)) {
      if (!word.empty()) out.push_back(std::move(word)), word.clear();
      out.emplace_back(piece.substr(start, pos - start));
    } else {
      word.append(piece.substr(start, pos - start));
    }
  }
  if (!word.empty()) out.push_back(std::move(word));
}

// Alternatives are tried in order, and the optional space ties a word to the space before it. The
// lookahead leaves the last space of a run for the next word, so "a", two spaces and "b" split
// into "a", " ", " b".
const regex::Regex& byte_level_regex() {
  static const regex::Regex re = regex::Regex::must(
      R"('s|'t|'re|'ve|'m|'ll|'d| ?\p{L}+| ?\p{N}+| ?[^\s\p{L}\p{N}]+|\s+(?!\S)|\s+)", {}, "byte-level split");
  return re;
}

// Takes runs of word characters or runs of symbols, so "a+=1" gives "a", "+=", "1". White space
// matches neither and drops out.
const regex::Regex& whitespace_regex() {
  static const regex::Regex re = regex::Regex::must(R"(\w+|[^\w\s]+)", {}, "whitespace split");
  return re;
}

std::string to_byte_alphabet(std::string_view s) {
  std::string out;
  // The alphabet ends far below U+0800, so each byte takes at most two bytes of UTF-8.
  out.reserve(s.size() * 2);
  for (char ch : s) append_utf8(out, byte_char(static_cast<std::uint8_t>(ch)));
  return out;
}

// Each kind appends to a fresh list in text order, which replaces pieces at the end.
void apply(const PreTokenizer& p, std::vector<std::string>& pieces, bool& at_text_start) {
  std::vector<std::string> out;
  out.reserve(pieces.size());
  switch (p.kind) {
    case PreTokenizer::Kind::Bert:
      for (const auto& piece : pieces) split_bert(piece, out);
      break;
    case PreTokenizer::Kind::WhitespaceSplit:
      for (const auto& piece : pieces) split_whitespace(piece, out);
      break;
    case PreTokenizer::Kind::Whitespace:
      for (const auto& piece : pieces) {
        for (const auto& m : whitespace_regex().find_all(piece)) out.emplace_back(m.str(piece));
      }
      break;
    case PreTokenizer::Kind::Punctuation:
      for (const auto& piece : pieces) split_punctuation(piece, out);
      break;
    case PreTokenizer::Kind::Digits:
      for (const auto& piece : pieces) {
        std::string run;
        int run_kind = -1;  // 1: digits, 0: other
        for (std::size_t pos = 0; pos < piece.size();) {
          const std::size_t start = pos;
          const char32_t c = decode_next(piece, pos);
          const int kind = unicode::is_numeric(c) ? 1 : 0;
          // A run ends where digits and other characters meet, and with individual_digits also
          // between two digits: "ab12" gives "ab", "12" or else "ab", "1", "2".
          if (!run.empty() && (kind != run_kind || (kind == 1 && p.individual_digits))) {
            out.push_back(std::move(run));
            run.clear();
          }
          run_kind = kind;
          run.append(piece.substr(start, pos - start));
        }
        if (!run.empty()) out.push_back(std::move(run));
      }
      break;
    case PreTokenizer::Kind::ByteLevel:
      for (std::size_t i = 0; i < pieces.size(); ++i) {
        std::string piece = pieces[i];
        // Applies to each piece, not only the first, so a word gets the same spelling as after a
        // space.
        if (p.add_prefix_space && !piece.empty() && piece.front() != ' ') piece.insert(piece.begin(), ' ');
        if (p.use_regex) {
          // The split must come before the respelling: afterwards a space is U+0120, a letter, and
          // the white space rules would no longer match.
          for (const auto& m : byte_level_regex().find_all(piece)) {
            if (m.end() > m.start()) out.push_back(to_byte_alphabet(m.str(piece)));
          }
        } else if (!piece.empty()) {
          out.push_back(to_byte_alphabet(piece));
        }
      }
      break;
    case PreTokenizer::Kind::Metaspace:
      for (std::size_t i = 0; i < pieces.size(); ++i) {
        std::string s;
        // Going byte by byte is sound because the byte of a space never occurs inside a longer
        // UTF-8 sequence.
        for (char ch : pieces[i]) {
          if (ch == ' ') s += p.replacement;
          else s.push_back(ch);
        }
        const bool prepend = p.prepend == PreTokenizer::Prepend::Always ||
                             (p.prepend == PreTokenizer::Prepend::First && at_text_start && i == 0);
        // Text that began with a space already starts with the replacement and doesn't get a
        // second one.
        if (prepend && !s.starts_with(p.replacement)) s.insert(0, p.replacement);
        if (!p.split) {
          if (!s.empty()) out.push_back(std::move(s));
          continue;
        }
        // Each replacement character begins a new piece.
        std::size_t begin = 0;
        // The search starts at 1 to pass over a mark that opens the first piece. Writing the mark
        // as "_", "_a_b__c" gives "_a", "_b", "_", "_c".
        for (std::size_t at = s.find(p.replacement, 1); at != std::string::npos; at = s.find(p.replacement, at + 1)) {
          if (at > begin) out.push_back(s.substr(begin, at - begin));
          begin = at;
        }
        if (begin < s.size()) out.push_back(s.substr(begin));
      }
      break;
    case PreTokenizer::Kind::Sequence:
      // The children work on out in place, and the assignment after the switch hands it back.
      // Without children the pieces pass through unchanged.
      out = std::move(pieces);
      for (const PreTokenizer& c : p.children) apply(c, out, at_text_start);
      break;
  }
  pieces = std::move(out);
}

}  // namespace

// The list can shrink as well as grow: a piece of nothing but white space yields no piece under
// the Bert and Whitespace kinds.
void pre_tokenize(const PreTokenizer& p, std::vector<std::string>& pieces) {
  bool at_text_start = true;
  apply(p, pieces, at_text_start);
}

}  // namespace velmorrith::tokenizer::detail
