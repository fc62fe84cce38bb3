#pragma once
// PDF syntax as the PDF guard reads it from bytes: white space, delimiters and keywords, the
// values it keeps of a dictionary (`Value`), the ends of the lexical items that may run far
// (`LexicalEnds`), and the reader of values (`RawParser`) that the passes over the file's bytes,
// the object definitions and the inline image headers share.
//
// What a reader may expect here: tokens and values, each read in time linear in the bytes
// however they nest (long strings, comments and hex strings are passed over through the file's
// `LexicalEnds`), and the bound on what one read keeps (`Value::kMaxKept`). What must not be
// here: what a value means to a filter or a measure (pdf_guard_streams.hpp), and anything of
// qpdf's. Internal to the guard; runs only inside velmorrith-extract (and the tests).
#include "velmorrith/support/hex.hpp"

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace velmorrith::pdf_guard::detail {

inline bool is_pdf_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\0'; }
inline bool is_pdf_delimiter(char c) {
  return c == '(' || c == ')' || c == '<' || c == '>' || c == '[' || c == ']' || c == '{' || c == '}' || c == '/' ||
         c == '%';
}

// Whether the `len` bytes at `at` stand as a keyword: delimited on both sides.
inline bool keyword_at(std::string_view bytes, std::size_t at, std::size_t len) {
  const bool before_ok = at == 0 || is_pdf_space(bytes[at - 1]) || is_pdf_delimiter(bytes[at - 1]);
  const bool after_ok = at + len >= bytes.size() || is_pdf_space(bytes[at + len]) || is_pdf_delimiter(bytes[at + len]);
  return before_ok && after_ok;
}

// The dictionary keys the guard keeps: those that say how a stream decodes, what an inline
// image holds, what an object stream packs and how far a cross-reference reaches.
inline bool kept_key(std::string_view key) {
  static constexpr std::string_view keys[] = {
      "Filter", "F", "DecodeParms", "DP", "Subtype", "Length", "EarlyChange", "Predictor", "Columns", "Colors",
      "BitsPerComponent", "BPC", "W", "Width", "H", "Height", "CS", "ColorSpace", "IM", "ImageMask", "Type", "N",
      "First", "Size"};
  return std::ranges::find(keys, key) != std::end(keys);
}

// A PDF value reduced to what the guard reads.
struct Value {
  enum class Kind { Other, Null, Boolean, Name, Integer, Real, Reference, Array, Dictionary };
  Kind kind = Kind::Other;
  std::string name;           // Name
  std::int64_t integer = 0;   // Integer; the object number of a Reference; Boolean as 0 or 1
  double real = 0;            // Real
  std::uint64_t generation = 0;
  std::vector<Value> items;   // Array: the first kMaxItems items
  bool truncated = false;     // Array: more items than kept
  std::vector<std::pair<std::string, Value>> entries;  // Dictionary: the kept entries, in order

  static constexpr std::size_t kMaxItems = 16;
  // Values kept of one dictionary read, nested ones included: no real stream dictionary comes
  // near it, and a deep or wide one costs no more memory than this.
  static constexpr std::size_t kMaxKept = 4096;

  static Value null() {
    Value v;
    v.kind = Kind::Null;
    return v;
  }

  bool operator==(const Value&) const = default;
  const Value* find(std::string_view key) const {
    for (const auto& [k, v] : entries) {
      if (k == key) return &v;
    }
    return nullptr;
  }
};

// Where the lexical items that may run far end in the file's bytes: a literal string from its
// '(', a comment, a hex string. The passes that parse from every keyword they find (trailers,
// object definitions) start parses inside what an earlier parse read, and so meet the same
// items again; each is found here at once instead of by a fresh scan, so those passes stay
// linear in the bytes however the items nest.
//
// A literal string's end follows from the levels of its parentheses: a backslash escapes the
// byte after it, and since a string starts at a '(' (no backslash), which bytes are escaped is
// the same from every start. The level after each byte is kept per block of kBlock bytes (the
// level at its start, the lowest within it), with a tree of the blocks' lowest levels, so the
// closing parenthesis of any string is found in O(kBlock + log n), built on first need.
class LexicalEnds {
 public:
  explicit LexicalEnds(std::string_view bytes) : bytes_(bytes) {}

  std::string_view bytes() const { return bytes_; }

  // The position just past the ')' that closes the literal string whose '(' is at `open`; npos
  // when it is never closed.
  std::size_t string_end(std::size_t open) {
    if (blocks_.empty()) index_levels();
    // The level after `open` as the whole file counts it. Right after a '(' no byte is escaped,
    // so from there the string's own count and the file's step alike: the string closes where
    // the file's level first falls one below that level.
    const std::size_t b = open / kBlock;
    std::int64_t level = blocks_[b].start;
    bool escaped = blocks_[b].escaped;
    for (std::size_t i = b * kBlock; i <= open; ++i) step(bytes_[i], escaped, level);
    const std::int64_t target = level - 1;
    const std::size_t block_end = std::min(bytes_.size(), (b + 1) * kBlock);
    for (std::size_t i = open + 1; i < block_end; ++i) {
      step(bytes_[i], escaped, level);
      if (level <= target) return i + 1;
    }
    const std::size_t next = first_block_at_most(b + 1, target);
    if (next == kNone) return std::string_view::npos;
    level = blocks_[next].start;
    escaped = blocks_[next].escaped;
    for (std::size_t i = next * kBlock; i < bytes_.size(); ++i) {
      step(bytes_[i], escaped, level);
      if (level <= target) return i + 1;
    }
    return std::string_view::npos;
  }

  // The first position at or after `from` holding one of `chars`, npos when none. Each set of
  // bytes keeps its last answer, which serves every later question inside the span it covered.
  std::size_t next_of(std::size_t from, std::string_view chars) {
    Memo& m = chars == ">" ? angle_ : eol_;
    if (m.valid && from >= m.from && (m.found == std::string_view::npos || from <= m.found)) return m.found;
    m = {true, from, bytes_.find_first_of(chars, from)};
    return m.found;
  }

 private:
  static constexpr std::size_t kBlock = 256;
  static constexpr std::size_t kNone = std::numeric_limits<std::size_t>::max();

  struct Block {
    std::int64_t start;  // level before the block's first byte
    bool escaped;        // the block's first byte is escaped
  };
  struct Memo {
    bool valid = false;
    std::size_t from = 0;
    std::size_t found = 0;
  };

  static void step(char c, bool& escaped, std::int64_t& level) {
    if (escaped) {
      escaped = false;
    } else if (c == '\\') {
      escaped = true;
    } else if (c == '(') {
      ++level;
    } else if (c == ')') {
      --level;
    }
  }

  void index_levels() {
    const std::size_t n = (bytes_.size() + kBlock - 1) / kBlock + 1;
    blocks_.reserve(n);
    leaves_ = 1;
    while (leaves_ < n) leaves_ *= 2;
    lowest_.assign(2 * leaves_, std::numeric_limits<std::int64_t>::max());
    std::int64_t level = 0;
    bool escaped = false;
    for (std::size_t b = 0; b < n; ++b) {
      blocks_.push_back({level, escaped});
      std::int64_t low = std::numeric_limits<std::int64_t>::max();
      for (std::size_t i = b * kBlock; i < std::min(bytes_.size(), (b + 1) * kBlock); ++i) {
        step(bytes_[i], escaped, level);
        low = std::min(low, level);
      }
      lowest_[leaves_ + b] = low;
    }
    for (std::size_t k = leaves_; k-- > 1;) lowest_[k] = std::min(lowest_[2 * k], lowest_[2 * k + 1]);
  }

  // The first block at or after `from` whose lowest level is at most `target`.
  std::size_t first_block_at_most(std::size_t from, std::int64_t target) const {
    return first_in(1, 0, leaves_, from, target);
  }
  std::size_t first_in(std::size_t node, std::size_t lo, std::size_t hi, std::size_t from, std::int64_t target) const {
    if (hi <= from || lowest_[node] > target) return kNone;
    if (hi - lo == 1) return lo < blocks_.size() ? lo : kNone;
    const std::size_t mid = (lo + hi) / 2;
    const std::size_t left = first_in(2 * node, lo, mid, from, target);
    return left != kNone ? left : first_in(2 * node + 1, mid, hi, from, target);
  }

  std::string_view bytes_;
  std::vector<Block> blocks_;
  std::size_t leaves_ = 0;
  std::vector<std::int64_t> lowest_;  // the tree of the blocks' lowest levels, leaves from leaves_
  Memo angle_, eol_;
};

// Reads PDF values from bytes: stream dictionaries in the file, objects they refer to, inline
// image headers in content. Given the file's LexicalEnds (and bytes that are a part of that
// file), long strings, comments and hex strings are passed over through it.
class RawParser {
 public:
  RawParser(std::string_view s, std::size_t at = 0, LexicalEnds* ends = nullptr) : s_(s), p_(at), ends_(ends) {
    if (ends_ != nullptr) base_ = static_cast<std::size_t>(s_.data() - ends_->bytes().data());
  }

  std::size_t position() const { return p_; }
  // More values than Value::kMaxKept were met: what was read is incomplete.
  bool overflowed() const { return kept_ > Value::kMaxKept; }

  void skip_space() {
    while (p_ < s_.size()) {
      if (is_pdf_space(s_[p_])) {
        ++p_;
      } else if (s_[p_] == '%') {
        if (ends_ != nullptr) {
          p_ = std::min(s_.size(), ends_->next_of(base_ + p_, "\r\n") - base_);
          continue;
        }
        while (p_ < s_.size() && s_[p_] != '\n' && s_[p_] != '\r') ++p_;
      } else {
        break;
      }
    }
  }
  bool at(std::string_view t) const { return s_.substr(p_).starts_with(t); }
  std::string_view regular() {
    const std::size_t b = p_;
    while (p_ < s_.size() && !is_pdf_space(s_[p_]) && !is_pdf_delimiter(s_[p_])) ++p_;
    return s_.substr(b, p_ - b);
  }
  // After '/'; "#hh" stands for the byte hh, as the libraries read names.
  std::string name() {
    ++p_;
    const std::string_view raw = regular();
    std::string out;
    for (std::size_t i = 0; i < raw.size(); ++i) {
      if (raw[i] == '#' && i + 2 < raw.size() && support::hex_digit(raw[i + 1]) >= 0 &&
          support::hex_digit(raw[i + 2]) >= 0) {
        out.push_back(static_cast<char>(support::hex_digit(raw[i + 1]) << 4 |
                                        support::hex_digit(raw[i + 2])));
        i += 2;
      } else {
        out.push_back(raw[i]);
      }
    }
    return out;
  }
  static std::optional<std::int64_t> integer(std::string_view t) {
    bool negative = false;
    if (!t.empty() && (t[0] == '+' || t[0] == '-')) {
      negative = t[0] == '-';
      t.remove_prefix(1);
    }
    if (t.empty() || t.size() > 18) return std::nullopt;
    std::int64_t v = 0;
    for (char c : t) {
      if (c < '0' || c > '9') return std::nullopt;
      v = v * 10 + (c - '0');
    }
    return negative ? -v : v;
  }

  // A real number as poppler reads one from the start of a word: a sign, digits, a point and
  // more digits (a minus sign among them is skipped); what follows it starts another token.
  static std::optional<double> real(std::string_view t) {
    std::size_t i = 0;
    bool negative = false;
    if (i < t.size() && (t[i] == '+' || t[i] == '-')) negative = t[i++] == '-';
    double v = 0;
    bool digits = false;
    for (; i < t.size() && t[i] >= '0' && t[i] <= '9'; ++i, digits = true) v = v * 10 + (t[i] - '0');
    if (i < t.size() && t[i] == '.') {
      double scale = 0.1;
      for (++i; i < t.size() && ((t[i] >= '0' && t[i] <= '9') || t[i] == '-'); ++i) {
        if (t[i] == '-') continue;
        v += scale * (t[i] - '0');
        scale *= 0.1;
        digits = true;
      }
    }
    if (!digits) return std::nullopt;
    return negative ? -v : v;
  }

  // The values read so far, nested ones and those not kept included.
  std::uint64_t values() const { return values_; }

  // One value; false when the bytes do not hold one.
  bool value(int depth, Value& v) {
    if (depth > kMaxDepth) return false;
    ++values_;
    skip_space();
    if (p_ >= s_.size()) return false;
    const char c = s_[p_];
    if (c == '/') {
      v.kind = Value::Kind::Name;
      v.name = name();
      return true;
    }
    if (at("<<")) return dictionary(depth + 1, v);
    if (c == '<') {  // hex string
      std::size_t e;
      if (ends_ != nullptr) {
        const std::size_t found = ends_->next_of(base_ + p_, ">");
        e = found == std::string_view::npos || found - base_ >= s_.size() ? std::string_view::npos : found - base_;
      } else {
        e = s_.find('>', p_);
      }
      if (e == std::string_view::npos) return false;
      p_ = e + 1;
      return true;
    }
    if (c == '(') return literal_string();
    if (c == '[') {
      ++p_;
      v.kind = Value::Kind::Array;
      for (;;) {
        skip_space();
        if (p_ >= s_.size()) return false;
        if (s_[p_] == ']') {
          ++p_;
          return true;
        }
        Value item;
        if (!value(depth + 1, item)) return false;
        if (v.items.size() < Value::kMaxItems && ++kept_ <= Value::kMaxKept) {
          v.items.push_back(std::move(item));
        } else {
          v.truncated = true;
        }
      }
    }
    if (c == ')' || c == '>' || c == ']' || c == '{' || c == '}') return false;
    const std::string_view word = regular();
    if (word.empty()) return false;
    if (word == "null") {
      v.kind = Value::Kind::Null;
      return true;
    }
    if (word == "true" || word == "false") {
      v.kind = Value::Kind::Boolean;
      v.integer = word == "true";
      return true;
    }
    const auto number = integer(word);
    if (!number) {
      if (const auto r = real(word)) {
        v.kind = Value::Kind::Real;
        v.real = *r;
      }
      return true;  // a real number or a keyword
    }
    v.kind = Value::Kind::Integer;
    v.integer = *number;
    // "N G R" is a reference, not an integer.
    const std::size_t save = p_;
    skip_space();
    const std::string_view gen = regular();
    skip_space();
    const auto generation = integer(gen);
    if (*number >= 0 && generation && *generation >= 0 && p_ < s_.size() && s_[p_] == 'R' &&
        (p_ + 1 >= s_.size() || is_pdf_space(s_[p_ + 1]) || is_pdf_delimiter(s_[p_ + 1]))) {
      ++p_;
      v.kind = Value::Kind::Reference;
      v.generation = static_cast<std::uint64_t>(*generation);
    } else {
      p_ = save;
    }
    return true;
  }

  // Dictionary entries up to `end` ("ID" of an inline image header): true when `end` was met.
  // Like poppler's reader of inline images, a token that is not a name where a key should be
  // is passed over and the header goes on.
  bool entries_until(std::string_view end, Value& v) {
    v.kind = Value::Kind::Dictionary;
    for (;;) {
      skip_space();
      if (p_ >= s_.size()) return false;
      const std::size_t save = p_;
      if (s_[p_] != '/') {
        if (regular() == end) return true;
        p_ = save;
        Value skipped;
        if (!value(0, skipped)) p_ = save + 1;
        p_ = std::max(save + 1, p_);
        continue;
      }
      // A key without a readable value ends the header there, and the data begins.
      if (!entry(0, v)) return true;
    }
  }

 private:
  static constexpr int kMaxDepth = 32;

  // A string read byte by byte for this long before the file's LexicalEnds are asked.
  static constexpr std::size_t kShortString = 256;

  bool literal_string() {
    const std::size_t open = p_;
    int nesting = 0;
    while (p_ < s_.size()) {
      if (ends_ != nullptr && p_ - open >= kShortString) {
        const std::size_t end = ends_->string_end(base_ + open);
        if (end == std::string_view::npos || end - base_ > s_.size()) {
          p_ = s_.size();
          return false;
        }
        p_ = end - base_;
        return true;
      }
      const char c = s_[p_++];
      if (c == '\\') {
        ++p_;
      } else if (c == '(') {
        ++nesting;
      } else if (c == ')') {
        if (--nesting == 0) return true;
      }
    }
    return false;
  }

  bool entry(int depth, Value& dict) {
    std::string key = name();
    Value v;
    if (!value(depth + 1, v)) return false;
    if (kept_key(key) && ++kept_ <= Value::kMaxKept) dict.entries.emplace_back(std::move(key), std::move(v));
    return true;
  }

  bool dictionary(int depth, Value& v) {
    if (!at("<<")) return false;
    p_ += 2;
    v.kind = Value::Kind::Dictionary;
    for (;;) {
      skip_space();
      if (p_ >= s_.size()) return false;
      if (at(">>")) {
        p_ += 2;
        return true;
      }
      if (s_[p_] != '/') return false;
      if (!entry(depth, v)) return false;
    }
  }

  std::string_view s_;
  std::size_t p_ = 0;
  std::size_t kept_ = 0;
  LexicalEnds* ends_ = nullptr;
  std::size_t base_ = 0;  // where s_ begins in the file
  std::uint64_t values_ = 0;
};

}  // namespace velmorrith::pdf_guard::detail
