// The ordered JSON writer: escaping, shortest number forms, and structure checks.

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <system_error>
#include <variant>

#include "velmorrith/support/json.hpp"
#include "velmorrith/support/panic.hpp"

namespace velmorrith::json {
namespace {

// The checks below call this instead of returning an error: fatal aborts the process, so no code
// after a failed check runs on a broken structure.
[[noreturn]] void misuse(const char* what) {
  support::fatal(std::string("json::Writer misuse: ") + what);
}

constexpr char kHex[] = "0123456789abcdef";
constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD

// Length of the well-formed UTF-8 sequence starting at s[i], or 0 when the bytes there are not
// one; `bad_end` is then where the maximal ill-formed subpart ends (always > i), so that each
// such subpart becomes one U+FFFD.
std::size_t utf8_sequence(std::string_view s, std::size_t i, std::size_t& bad_end) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  std::size_t len = 0;
  // These bounds apply to the next continuation byte. Only the second byte of a sequence can have
  // a narrower range, so the loop widens them again after its first pass.
  unsigned char lo = 0x80;
  unsigned char hi = 0xBF;
  // 0xC0 and 0xC1 could only start overlong forms, and 0x80 to 0xBF cannot start a sequence, so
  // they end up in the last branch as one-byte errors.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    len = 2;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    len = 3;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;  // no surrogates
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    len = 4;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;  // nothing above U+10FFFF
  } else {
    bad_end = i + 1;
    return 0;
  }
  for (std::size_t k = 1; k < len; ++k) {
    if (i + k >= s.size()) {
      bad_end = i + k;
      return 0;
    }
    const auto b = static_cast<unsigned char>(s[i + k]);
    // The offending byte stays outside the bad subpart, because it may itself start a character.
    // For E2 82 41, bad_end is i + 2, so the caller writes one U+FFFD and then an ordinary A.
    if (b < lo || b > hi) {
      bad_end = i + k;
      return 0;
    }
    lo = 0x80;
    hi = 0xBF;
  }
  return len;
}

// A template, so that a float is formatted at its own precision: 0.1f gives 0.1, while widening it
// to double first would give 0.10000000149011612.
template <class F>
void append_floating(std::string& out, F f) {
  // JSON has no spelling for NaN or the infinities.
  if (!std::isfinite(f)) {
    out += "null";
    return;
  }
  char buf[64];
  const auto res = std::to_chars(buf, buf + sizeof buf, f);  // shortest round-trip form of F
  const std::string_view text(buf, static_cast<std::size_t>(res.ptr - buf));
  out += text;
  // A whole number keeps a fraction so that it reads back as a floating-point value.
  if (text.find_first_of(".e") == std::string_view::npos) out += ".0";
}

template <class I>
void append_integer(std::string& out, I n) {
  // The longest 64-bit results have 20 characters, so the conversion cannot run out of room and
  // its error code needs no check.
  char buf[24];
  const auto res = std::to_chars(buf, buf + sizeof buf, n);
  out.append(buf, res.ptr);
}

}  // namespace

// Malformed input never fails here; each bad subpart turns into U+FFFD. The reserve fits text
// without escapes, and the string grows further if there are some.
void append_quoted(std::string& out, std::string_view s) {
  out.reserve(out.size() + s.size() + 2);
  out += '"';
  std::size_t i = 0;
  while (i < s.size()) {
    // Copy the longest run that needs no attention in one go.
    std::size_t run = i;
    while (run < s.size()) {
      const auto c = static_cast<unsigned char>(s[run]);
      // Bytes from 0x80 up also end the run, since they must be validated before they are copied.
      if (c < 0x20 || c == '"' || c == '\\' || c >= 0x80) break;
      ++run;
    }
    out.append(s.data() + i, run - i);
    i = run;
    if (i >= s.size()) break;

    const auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x80) {
      std::size_t bad_end = 0;
      const std::size_t len = utf8_sequence(s, i, bad_end);
      if (len > 0) {
        out.append(s.data() + i, len);
        i += len;
      } else {
        out += kReplacement;
        i = bad_end;
      }
      continue;
    }
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        out += "\\u00";
        out += kHex[c >> 4];
        out += kHex[c & 0xF];
        break;
    }
    ++i;
  }
  out += '"';
}

// Runs before anything is written for a value. In an array it places the comma; in an object key()
// has already done so, and the pending key is used up here.
void Writer::before_value() {
  if (done_) misuse("a second top-level value");
  if (stack_.empty()) return;
  Frame& f = stack_.back();
  if (f.object) {
    if (!f.key_pending) misuse("a value inside an object without a key");
    f.key_pending = false;
  } else {
    if (f.has_members) out_ += ',';
    f.has_members = true;
  }
}

// Only a value written with no container open completes the text. The end_ methods therefore pop
// their frame before calling this.
void Writer::after_value() {
  if (stack_.empty()) done_ = true;
}

Writer& Writer::begin_object() {
  // Must come before the push, so that the comma or pending key is settled in the parent's frame
  // and not in the new one.
  before_value();
  out_ += '{';
  stack_.push_back(Frame{true, false, false});
  return *this;
}

Writer& Writer::end_object() {
  if (stack_.empty() || !stack_.back().object) misuse("end_object without a matching begin_object");
  // Without this check the output would hold a key and colon with no value after them.
  if (stack_.back().key_pending) misuse("end_object right after a key");
  out_ += '}';
  stack_.pop_back();
  after_value();
  return *this;
}

Writer& Writer::begin_array() {
  before_value();
  out_ += '[';
  stack_.push_back(Frame{false, false, false});
  return *this;
}

Writer& Writer::end_array() {
  if (stack_.empty() || stack_.back().object) misuse("end_array without a matching begin_array");
  out_ += ']';
  stack_.pop_back();
  after_value();
  return *this;
}

// Leaves the object waiting for exactly one value: until that is written, another key or
// end_object is a misuse.
Writer& Writer::key(std::string_view k) {
  if (stack_.empty() || !stack_.back().object) misuse("a key outside an object");
  Frame& f = stack_.back();
  if (f.key_pending) misuse("two keys in a row");
  if (f.has_members) out_ += ',';
  f.has_members = true;
  f.key_pending = true;
  append_quoted(out_, k);
  out_ += ':';
  return *this;
}

Writer& Writer::null() {
  before_value();
  out_ += "null";
  after_value();
  return *this;
}

Writer& Writer::value(bool b) {
  before_value();
  out_ += b ? "true" : "false";
  after_value();
  return *this;
}

Writer& Writer::write_int(std::int64_t n) {
  before_value();
  append_integer(out_, n);
  after_value();
  return *this;
}

Writer& Writer::write_uint(std::uint64_t n) {
  before_value();
  append_integer(out_, n);
  after_value();
  return *this;
}

Writer& Writer::value_u128(unsigned __int128 n) {
  // The largest 128-bit value has 39 digits. They are produced from the last to the first, so the
  // buffer is filled backwards from its end.
  char digits[40];
  char* end = digits + sizeof digits;
  char* p = end;
  // The body runs at least once, so zero still yields the digit 0.
  do {
    *--p = static_cast<char>('0' + static_cast<int>(n % 10));
    n /= 10;
  } while (n != 0);
  before_value();
  out_.append(p, end);
  after_value();
  return *this;
}

Writer& Writer::value(double d) {
  before_value();
  append_floating(out_, d);
  after_value();
  return *this;
}

Writer& Writer::value(float f) {
  before_value();
  append_floating(out_, f);
  after_value();
  return *this;
}

Writer& Writer::value(std::string_view s) {
  before_value();
  append_quoted(out_, s);
  after_value();
  return *this;
}

// Goes through the public calls, so nested values get the same commas and checks. It recurses once
// per nesting level, so stack use grows with the depth of the value.
Writer& Writer::value(const Value& v) {
  switch (v.type()) {
    case Type::null: return null();
    case Type::boolean: return value(*v.if_bool());
    case Type::integer:
      // Signed is tried first; an integer above INT64_MAX, such as 9223372036854775808, is written
      // through the unsigned form.
      if (const auto i = v.as_int64()) return write_int(*i);
      return write_uint(*v.as_uint64());
    case Type::floating: return value(*v.if_double());
    case Type::string: return value(std::string_view(*v.if_string()));
    case Type::array:
      begin_array();
      for (const Value& item : *v.if_array()) value(item);
      return end_array();
    case Type::object:
      begin_object();
      for (const Member& m : *v.if_object()) {
        key(m.key);
        value(m.value);
      }
      return end_object();
  }
  misuse("value of unknown type");
}

std::string Writer::take() {
  if (!done_) misuse("take() before a complete value was written");
  std::string text = std::move(out_);
  // A moved-from string has an unspecified value, so it is cleared explicitly; with done_ reset
  // too, the writer can start on a new text.
  out_.clear();
  stack_.clear();
  done_ = false;
  return text;
}

std::string dump(const Value& v) {
  Writer w;
  w.value(v);
  return w.take();
}

}  // namespace velmorrith::json
