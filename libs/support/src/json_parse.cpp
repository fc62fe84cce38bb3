// The strict JSON reader: nlohmann's SAX parser drives a handler that builds a `Value`, keeps
// members in document order, refuses duplicate keys and deep nesting, and turns nlohmann's
// diagnostics into this module's fixed messages with byte offsets.

#include <cstddef>
#include <algorithm>
#include <cstring>
#include <iterator>
#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "velmorrith/support/json.hpp"

namespace velmorrith::json {

std::string ParseError::text() const { return fmt::format("{} at byte {}", message, offset); }

namespace {

constexpr std::size_t kKeyShown = 100;       // bytes of a duplicate key quoted in the message
constexpr std::size_t kLinearKeyCheck = 16;  // members checked by a scan before a hash set

// Hands the parser one byte at a time and lets the handler see how far it has read: the
// structural token just seen ends at the shared position.
class CountingIterator {
 public:
  using iterator_category = std::input_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = const char&;

  explicit CountingIterator(const char** shared) : shared_(shared) {}
  explicit CountingIterator(const char* fixed) : fixed_(fixed) {}

  reference operator*() const { return *pos(); }
  CountingIterator& operator++() {
    ++*shared_;
    return *this;
  }
  CountingIterator operator++(int) {
    CountingIterator before = *this;
    ++*shared_;
    return before;
  }
  friend bool operator==(const CountingIterator& a, const CountingIterator& b) { return a.pos() == b.pos(); }

 private:
  const char* pos() const { return shared_ != nullptr ? *shared_ : fixed_; }

  const char** shared_ = nullptr;
  const char* fixed_ = nullptr;
};

std::string_view cut(std::string_view s, std::size_t limit) {
  if (s.size() <= limit) return s;
  std::size_t end = limit;
  while (end > 0 && (static_cast<unsigned char>(s[end]) & 0xC0) == 0x80) --end;
  return s.substr(0, end);
}

std::string unexpected_byte(unsigned char c) {
  if (c >= 0x20 && c < 0x7F) return fmt::format("unexpected character '{}'", static_cast<char>(c));
  return fmt::format("unexpected byte 0x{:02X}", c);
}

bool starts_with(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

class Builder {
 public:
  using json = nlohmann::json;

  Builder(std::string_view text, const Options& options, const char** cursor)
      : text_(text), options_(options), cursor_(cursor) {}

  bool null() { return add(Value()); }
  bool boolean(bool b) { return add(Value(b)); }
  bool number_integer(json::number_integer_t n) { return add(Value(n)); }
  bool number_unsigned(json::number_unsigned_t n) { return add(Value(n)); }
  bool number_float(json::number_float_t d, const json::string_t&) { return add(Value(d)); }
  bool string(json::string_t& s) { return add(Value(std::move(s))); }
  bool binary(json::binary_t&) { return false; }  // not produced by the text parser

  bool start_object(std::size_t) {
    if (!enter()) return false;
    stack_.push_back(Frame{Value(Object{}), nullptr});
    return true;
  }

  bool key(json::string_t& k) {
    Frame& f = stack_.back();
    Object& members = *f.value.if_object();
    if (options_.duplicate_keys == DuplicateKeys::refuse) {
      if (is_duplicate(f, members, k)) {
        std::string message = "duplicate key ";
        const std::string_view shown = cut(k, kKeyShown);
        append_quoted(message, shown);
        if (shown.size() < k.size()) message += "...";
        fail(std::move(message), key_start());
        return false;
      }
    }
    members.push_back(Member{std::move(k), Value()});
    return true;
  }

  bool end_object() { return leave(); }

  bool start_array(std::size_t) {
    if (!enter()) return false;
    stack_.push_back(Frame{Value(Array{}), nullptr});
    return true;
  }

  bool end_array() { return leave(); }

  bool parse_error(std::size_t position, const std::string& last_token, const nlohmann::detail::exception& ex) {
    if (!error_) fail_from_parser(position, last_token, ex);
    return false;
  }

  [[nodiscard]] bool failed() const { return error_.has_value(); }
  ParseError take_error() { return std::move(*error_); }
  Value take_root() { return std::move(root_); }
  void fail(std::string message, std::size_t offset) {
    if (!error_) error_ = ParseError{std::move(message), offset};
  }
  [[nodiscard]] std::size_t consumed() const { return static_cast<std::size_t>(*cursor_ - text_.data()); }

 private:
  struct Frame {
    Value value;                                           // the open array or object
    std::unique_ptr<std::unordered_set<std::string>> keys;  // built once an object grows large
  };

  bool enter() {
    if (stack_.size() >= options_.max_depth) {
      // The opening bracket is the last byte read.
      fail(fmt::format("nesting deeper than {} levels", options_.max_depth), consumed() - 1);
      return false;
    }
    return true;
  }

  bool leave() {
    Value done = std::move(stack_.back().value);
    stack_.pop_back();
    return add(std::move(done));
  }

  bool add(Value v) {
    if (stack_.empty()) {
      root_ = std::move(v);
      return true;
    }
    Value& parent = stack_.back().value;
    if (Array* a = parent.if_array()) {
      a->push_back(std::move(v));
    } else {
      parent.if_object()->back().value = std::move(v);
    }
    return true;
  }

  static bool is_duplicate(Frame& f, const Object& members, const std::string& k) {
    if (!f.keys) {
      if (members.size() < kLinearKeyCheck) {
        for (const Member& m : members) {
          if (m.key == k) return true;
        }
        return false;
      }
      f.keys = std::make_unique<std::unordered_set<std::string>>();
      f.keys->reserve(members.size() * 2);
      for (const Member& m : members) f.keys->insert(m.key);
    }
    return !f.keys->insert(k).second;
  }

  // Offset of the opening quote of the key just read: its closing quote is the last byte read,
  // and inside a well-formed string every quote is preceded by an odd number of backslashes.
  [[nodiscard]] std::size_t key_start() const {
    std::size_t i = consumed() - 1;
    while (i > 0) {
      --i;
      if (text_[i] != '"') continue;
      std::size_t backslashes = 0;
      while (backslashes < i && text_[i - 1 - backslashes] == '\\') ++backslashes;
      if (backslashes % 2 == 0) return i;
    }
    return 0;
  }

  // nlohmann reports `position` as the number of bytes read, including the one that failed
  // (or one past the end). Its message has the form
  //   "... syntax error while parsing <context> - <cause>[; expected <token>]"
  // where <cause> is a lexer diagnostic followed by "; last read: '...'" or
  // "unexpected <token>". Only the fixed parts are inspected, never the echoed input.
  void fail_from_parser(std::size_t position, const std::string& last_token, const nlohmann::detail::exception& ex) {
    const std::size_t size = text_.size();
    if (ex.id == 406) {  // a number too large for a double; the token has just been read
      const std::size_t start = position >= last_token.size() ? position - last_token.size() : 0;
      fail("number out of range", start);
      return;
    }
    const std::string_view what = ex.what();
    const std::size_t syntax = what.find("syntax error ");
    const std::size_t dash = syntax == std::string_view::npos ? syntax : what.find(" - ", syntax);
    if (dash == std::string_view::npos) {
      fail("invalid JSON", std::min(position, size));
      return;
    }
    const std::string_view cause = what.substr(dash + 3);
    if (starts_with(cause, "unexpected ")) {
      fail_token(cause.substr(11), position, last_token);
      return;
    }

    // A lexer diagnostic: the failing byte is the last one read.
    const std::size_t at = position > 0 ? position - 1 : 0;
    if (at >= size) {
      fail("unexpected end of input", size);
      return;
    }
    const std::string_view diagnostic = cause.substr(0, cause.find("; last read: '"));
    const auto byte = static_cast<unsigned char>(text_[at]);
    if (starts_with(diagnostic, "invalid string: ill-formed UTF-8")) {
      fail("invalid UTF-8 in string", at);
    } else if (starts_with(diagnostic, "invalid string: control character")) {
      fail(fmt::format("unescaped control character U+{:04X} in string", byte), at);
    } else if (starts_with(diagnostic, "invalid string: forbidden character after backslash")) {
      fail("invalid escape in string", at);
    } else if (starts_with(diagnostic, "invalid string: '\\u' must be followed by 4 hex digits")) {
      fail("invalid \\u escape in string", at);
    } else if (starts_with(diagnostic, "invalid string: surrogate")) {
      fail("unpaired surrogate in string", at);
    } else if (starts_with(diagnostic, "invalid number")) {
      fail("invalid number", at);
    } else {
      // "invalid literal" and the like: a byte that cannot continue or start a token.
      fail(unexpected_byte(byte), at);
    }
  }

  // A well-formed token in a place where it is not allowed. `rest` is
  // "<found token>[; expected <token>]"; `position` is just past the found token.
  void fail_token(std::string_view rest, std::size_t position, const std::string& last_token) {
    const std::size_t size = text_.size();
    const std::size_t semi = rest.find("; expected ");
    const std::string_view found = rest.substr(0, semi);
    const std::string_view expected = semi == std::string_view::npos ? std::string_view() : rest.substr(semi + 11);

    std::size_t length = 1;  // structural characters
    if (found == "end of input") {
      const std::size_t at = position > 0 ? position - 1 : 0;
      if (at >= size) {
        fail("unexpected end of input", size);
      } else {
        // nlohmann ends its input at a NUL byte; here it is just a stray byte.
        fail(unexpected_byte(static_cast<unsigned char>(text_[at])), at);
      }
      return;
    }
    if (found == "true literal" || found == "null literal") {
      length = 4;
    } else if (found == "false literal") {
      length = 5;
    } else if (found == "string literal" || found == "number literal") {
      length = last_token.size();  // the token's own text, since strings and numbers reset it
    }
    const std::size_t start = position >= length ? position - length : 0;

    if (found == "number literal" && start > 0 && text_[start - 1] >= '0' && text_[start - 1] <= '9') {
      // A number straight after a number: a leading zero ("01") or a sign inside ("1-2").
      fail("invalid number", start);
    } else if (expected == "'[', '{', or a literal") {
      fail("expected a value", start);
    } else if (expected == "string literal") {
      fail("expected a string key", start);
    } else if (expected == "':'") {
      fail("expected ':'", start);
    } else if (expected == "']'") {
      fail("expected ',' or ']'", start);
    } else if (expected == "'}'") {
      fail("expected ',' or '}'", start);
    } else if (expected == "end of input") {
      fail("trailing characters after the value", start);
    } else {
      fail("expected a value", start);
    }
  }

  std::string_view text_;
  const Options& options_;
  const char** cursor_;
  std::vector<Frame> stack_;
  Value root_;
  std::optional<ParseError> error_;
};

}  // namespace

std::expected<Value, ParseError> parse(std::string_view text, const Options& options) {
  if (text.size() > options.max_bytes) {
    return std::unexpected(ParseError{fmt::format("input larger than {} bytes", options.max_bytes), options.max_bytes});
  }
  // nlohmann would skip a byte order mark; a strict reader takes it as the stray byte it is.
  if (!text.empty() && static_cast<unsigned char>(text[0]) == 0xEF) {
    return std::unexpected(ParseError{unexpected_byte(0xEF), 0});
  }

  const char* cursor = text.data();
  Builder builder(text, options, &cursor);
  try {
    const bool ok = nlohmann::json::sax_parse(CountingIterator(&cursor), CountingIterator(text.data() + text.size()),
                                              &builder, nlohmann::json::input_format_t::json, /*strict=*/true,
                                              /*ignore_comments=*/false);
    if (!ok && !builder.failed()) builder.fail("invalid JSON", builder.consumed());
  } catch (const std::bad_alloc&) {
    builder.fail("out of memory", builder.consumed());
  } catch (const std::exception&) {
    builder.fail("invalid JSON", builder.consumed());
  }
  if (builder.failed()) return std::unexpected(builder.take_error());

  // nlohmann takes a NUL byte for the end of the input, so one after the value passes it; a
  // NUL anywhere else has already failed the parse.
  if (const void* nul = std::memchr(text.data(), '\0', text.size())) {
    const auto at = static_cast<std::size_t>(static_cast<const char*>(nul) - text.data());
    return std::unexpected(ParseError{unexpected_byte(0), at});
  }
  return builder.take_root();
}

}  // namespace velmorrith::json
