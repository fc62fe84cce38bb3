#include <algorithm>
#include <array>

#include "velmorrith/support/unicode.hpp"
#include "velmorrith/transcription/local.hpp"

namespace velmorrith::transcription::local {

namespace {

// A reader of one JSON document that keeps only the top-level "text" string. It validates the
// whole document (RFC 8259, strings valid UTF-8, nesting at most 128 deep) in one linear pass
// without building it: the recognizer's result is read after every chunk.
class ResultReader {
 public:
  explicit ResultReader(std::string_view s) : s_(s) {}

  std::optional<std::string> text() {
    skip_ws();
    if (!eat('{')) return std::nullopt;
    std::optional<std::string> text;
    skip_ws();
    if (!eat('}')) {
      std::string key_storage;
      for (;;) {
        skip_ws();
        std::string_view key;
        if (!key_string(key, key_storage)) return std::nullopt;
        skip_ws();
        if (!eat(':')) return std::nullopt;
        skip_ws();
        if (key == "text" && !text && peek() == '"') {
          std::string value;
          if (!string(&value)) return std::nullopt;
          text = std::move(value);
        } else {
          // A second "text" is ignored (the first one counts); a non-string one makes it unreadable.
          if (key == "text" && !text) return std::nullopt;
          if (!value(1)) return std::nullopt;
        }
        skip_ws();
        if (eat(',')) continue;
        if (eat('}')) break;
        return std::nullopt;
      }
    }
    skip_ws();
    if (pos_ != s_.size()) return std::nullopt;
    return text;
  }

 private:
  static constexpr int kMaxDepth = 128;

  [[nodiscard]] char peek() const { return pos_ < s_.size() ? s_[pos_] : '\0'; }
  bool eat(char c) {
    if (pos_ < s_.size() && s_[pos_] == c) {
      ++pos_;
      return true;
    }
    return false;
  }
  void skip_ws() {
    while (pos_ < s_.size() && (s_[pos_] == ' ' || s_[pos_] == '\t' || s_[pos_] == '\n' || s_[pos_] == '\r')) ++pos_;
  }
  bool literal(std::string_view word) {
    if (s_.substr(pos_, word.size()) != word) return false;
    pos_ += word.size();
    return true;
  }
  bool digits() {
    const std::size_t start = pos_;
    while (pos_ < s_.size() && s_[pos_] >= '0' && s_[pos_] <= '9') ++pos_;
    return pos_ > start;
  }
  bool number() {
    eat('-');
    if (eat('0')) {
    } else if (!digits()) {
      return false;
    }
    if (eat('.') && !digits()) return false;
    if (peek() == 'e' || peek() == 'E') {
      ++pos_;
      if (!eat('+')) eat('-');
      if (!digits()) return false;
    }
    return true;
  }
  static int hex(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  }
  bool hex4(char32_t& out) {
    if (pos_ + 4 > s_.size()) return false;
    out = 0;
    for (int i = 0; i < 4; ++i) {
      const int h = hex(s_[pos_ + i]);
      if (h < 0) return false;
      out = out * 16 + static_cast<char32_t>(h);
    }
    pos_ += 4;
    return true;
  }
  static void append_utf8(std::string& out, char32_t c) {
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
      out.push_back(static_cast<char>(0xC0 | (c >> 6)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
      out.push_back(static_cast<char>(0xE0 | (c >> 12)));
      out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
      out.push_back(static_cast<char>(0xF0 | (c >> 18)));
      out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
  }
  // The run of plain characters at pos_ (no quote, backslash or control character), passed over.
  std::string_view plain_run() {
    const std::size_t run = pos_;
    while (pos_ < s_.size()) {
      const auto c = static_cast<unsigned char>(s_[pos_]);
      if (c == '"' || c == '\\' || c < 0x20) break;
      ++pos_;
    }
    return s_.substr(run, pos_ - run);
  }
  // Whether a plain run is valid UTF-8; ASCII, the usual case, needs no decoding.
  static bool raw_ok(std::string_view raw) {
    unsigned char any = 0;
    for (char c : raw) any |= static_cast<unsigned char>(c);
    return any < 0x80 || unicode::is_valid_utf8(raw);
  }
  // A key at pos_: a view of the document when it has no escapes (the usual case), else its
  // decoded text in `storage`.
  bool key_string(std::string_view& key, std::string& storage) {
    const std::size_t start = pos_;
    if (eat('"')) {
      const std::string_view raw = plain_run();
      if (eat('"')) {
        if (!raw_ok(raw)) return false;
        key = raw;
        return true;
      }
    }
    pos_ = start;
    storage.clear();
    if (!string(&storage)) return false;
    key = storage;
    return true;
  }
  // A string at pos_; its decoded text goes to `out` when given.
  bool string(std::string* out) {
    if (!eat('"')) return false;
    for (;;) {
      const std::string_view raw = plain_run();
      if (!raw_ok(raw)) return false;
      if (out != nullptr) out->append(raw);
      if (pos_ >= s_.size()) return false;
      const char c = s_[pos_++];
      if (c == '"') return true;
      if (c != '\\') return false;  // a control character
      if (pos_ >= s_.size()) return false;
      const char e = s_[pos_++];
      char plain = 0;
      switch (e) {
        case '"': plain = '"'; break;
        case '\\': plain = '\\'; break;
        case '/': plain = '/'; break;
        case 'b': plain = '\b'; break;
        case 'f': plain = '\f'; break;
        case 'n': plain = '\n'; break;
        case 'r': plain = '\r'; break;
        case 't': plain = '\t'; break;
        case 'u': {
          char32_t cp = 0;
          if (!hex4(cp)) return false;
          if (cp >= 0xDC00 && cp <= 0xDFFF) return false;
          if (cp >= 0xD800 && cp <= 0xDBFF) {
            char32_t low = 0;
            if (!eat('\\') || !eat('u') || !hex4(low) || low < 0xDC00 || low > 0xDFFF) return false;
            cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
          }
          if (out != nullptr) append_utf8(*out, cp);
          continue;
        }
        default: return false;
      }
      if (out != nullptr) out->push_back(plain);
    }
  }
  // A value at pos_ at nesting `depth` (the top-level object is 1).
  bool value(int depth) {
    switch (peek()) {
      case '"': return string(nullptr);
      case 't': return literal("true");
      case 'f': return literal("false");
      case 'n': return literal("null");
      case '[': case '{': {
        if (depth >= kMaxDepth) return false;
        const bool object = s_[pos_++] == '{';
        const char close = object ? '}' : ']';
        skip_ws();
        if (eat(close)) return true;
        for (;;) {
          skip_ws();
          if (object) {
            if (!string(nullptr)) return false;
            skip_ws();
            if (!eat(':')) return false;
            skip_ws();
          }
          if (!value(depth + 1)) return false;
          skip_ws();
          if (eat(',')) continue;
          return eat(close);
        }
      }
      default: return number();
    }
  }

  std::string_view s_;
  std::size_t pos_ = 0;
};

}  // namespace

std::optional<RecognizerResult> read_result(std::string_view json) {
  auto text = ResultReader(json).text();
  if (!text) return std::nullopt;
  return RecognizerResult{std::move(*text)};
}

bool carries_text(std::string_view text) {
  // The first word, and whether another follows (two or more words always carry text).
  std::size_t pos = 0;
  std::size_t begin = std::string_view::npos;
  std::size_t end = text.size();
  while (pos < text.size()) {
    const std::size_t at = pos;
    const bool space = unicode::is_white_space(unicode::decode_next(text, pos));
    if (begin == std::string_view::npos) {
      if (!space) begin = at;
    } else if (space) {
      end = at;
      break;
    }
  }
  if (begin == std::string_view::npos) return false;
  for (std::size_t rest = end; rest < text.size();) {
    if (!unicode::is_white_space(unicode::decode_next(text, rest))) return true;
  }
  // One word: trimmed of what is not a letter or digit at both ends, then lower-cased.
  std::string_view w = text.substr(begin, end - begin);
  std::size_t lo = 0;
  std::size_t hi = w.size();
  while (lo < hi) {
    std::size_t p = lo;
    if (unicode::is_alphanumeric(unicode::decode_next(w, p))) break;
    lo = p;
  }
  while (hi > lo) {
    std::size_t p = hi;
    if (unicode::is_alphanumeric(unicode::decode_prev(w, p))) break;
    hi = p;
  }
  const std::string_view core = w.substr(lo, hi - lo);
  if (core.empty()) return false;
  // Every filler is ASCII and at most three letters; no other character lower-cases into one.
  if (core.size() > 3) return true;
  std::string lower;
  for (char c : core) {
    if (static_cast<unsigned char>(c) >= 0x80) return true;
    lower.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
  }
  static constexpr std::array<std::string_view, 19> kFillers = {
      "a", "i", "an", "or", "so", "of", "to", "in", "it", "is", "uh", "um", "oh", "ah", "mm", "and", "the", "but", "hmm"};
  return std::find(kFillers.begin(), kFillers.end(), lower) == kFillers.end();
}

std::string normalize_hotword(std::string_view term) {
  std::string out;
  out.reserve(term.size());
  // Malformed bytes decode as U+FFFD, which is not kept, so the result is valid UTF-8.
  bool pending_space = false;
  std::size_t pos = 0;
  while (pos < term.size()) {
    const std::size_t start = pos;
    const char32_t c = unicode::decode_next(term, pos);
    const bool kept = c == U'\'' || unicode::is_alphanumeric(c);
    if (!kept) {
      pending_space = !out.empty();
      continue;
    }
    if (pending_space) {
      out.push_back(' ');
      pending_space = false;
    }
    if (c >= U'a' && c <= U'z') {
      out.push_back(static_cast<char>(c - U'a' + U'A'));
    } else {
      out.append(term.substr(start, pos - start));
    }
  }
  return out;
}

std::vector<std::string> hotword_phrases(std::span<const std::string> terms) {
  std::vector<std::string> out;
  for (const auto& t : terms) {
    std::string p = normalize_hotword(t);
    if (!p.empty()) out.push_back(std::move(p));
  }
  return out;
}

std::string hotword_text(std::span<const KeyTerm> terms) {
  std::string out;
  for (const auto& t : terms) {
    std::string p = normalize_hotword(t.text);
    if (p.empty()) continue;
    if (!out.empty()) out.push_back('\n');
    out += p;
  }
  return out;
}

}  // namespace velmorrith::transcription::local
