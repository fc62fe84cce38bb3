#pragma once
// Strict JSON reading into a small document-ordered value type, and an ordered writer.
//
// Reading: `parse` accepts exactly one RFC 8259 value, optionally surrounded by spaces, tabs,
// line feeds and carriage returns, and nothing else (no comments, no byte order mark, no NUL,
// no trailing commas). Strings must be valid UTF-8. An integer written without fraction or
// exponent that fits int64 or uint64 keeps its exact value; every other number is a double (the
// nearest one; a magnitude below the smallest subnormal reads as zero), and a number whose
// magnitude does not fit a double is refused. Duplicate keys are refused by default. A failure is a `ParseError` naming what was wrong and the byte offset where it was
// found; the messages are fixed texts, listed with `parse`.
//
// Values: `Value` holds null, a boolean, an integer, a double, a string, an array or an object.
// An object keeps its members in document order. Plain data: copyable, no internal locking;
// distinct values may be used from distinct threads. Nesting costs stack in copying, comparing,
// writing and destroying a value, so keep deliberately built values as shallow as parsed ones.
//
// Writing: `Writer` appends compact JSON with keys in the order they are written; `dump`
// writes a `Value` the same way. Strings are escaped (control characters as \b \f \n \r \t
// or \u00xx, invalid UTF-8 replaced by U+FFFD); doubles and floats are written in the
// shortest form that reads back to the same value of their own type, a whole number keeping
// ".0"; a non-finite number is written as null; integers are written exactly.

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace velmorrith::json {

class Value;
struct Member;
using Array = std::vector<Value>;
using Object = std::vector<Member>;  // document order; see DuplicateKeys

enum class Type { null, boolean, integer, floating, string, array, object };

class Value {
 public:
  Value() noexcept = default;  // null
  Value(std::nullptr_t) noexcept {}
  Value(bool b) noexcept : data_(b) {}
  template <class T>
    requires(std::integral<T> && !std::same_as<T, bool> && !std::same_as<T, char> &&
             !std::same_as<T, char8_t> && !std::same_as<T, char16_t> && !std::same_as<T, char32_t> &&
             !std::same_as<T, wchar_t>)
  Value(T n) noexcept {
    if constexpr (std::is_signed_v<T>) {
      data_ = static_cast<std::int64_t>(n);
    } else {
      set_unsigned(static_cast<std::uint64_t>(n));
    }
  }
  Value(double d) noexcept : data_(d) {}
  Value(const char* s) : data_(std::string(s)) {}
  Value(std::string_view s) : data_(std::string(s)) {}
  Value(std::string s) noexcept : data_(std::move(s)) {}
  Value(Array a) noexcept : data_(std::move(a)) {}
  Value(Object o) noexcept : data_(std::move(o)) {}

  [[nodiscard]] Type type() const noexcept;
  [[nodiscard]] bool is_null() const noexcept { return type() == Type::null; }
  [[nodiscard]] bool is_bool() const noexcept { return type() == Type::boolean; }
  // True for a number read without fraction or exponent (or built from an integer).
  [[nodiscard]] bool is_integer() const noexcept { return type() == Type::integer; }
  [[nodiscard]] bool is_number() const noexcept { return is_integer() || type() == Type::floating; }
  [[nodiscard]] bool is_string() const noexcept { return type() == Type::string; }
  [[nodiscard]] bool is_array() const noexcept { return type() == Type::array; }
  [[nodiscard]] bool is_object() const noexcept { return type() == Type::object; }

  // The held alternative, or nullptr when the value is of another type.
  [[nodiscard]] const bool* if_bool() const noexcept { return std::get_if<bool>(&data_); }
  [[nodiscard]] const std::string* if_string() const noexcept { return std::get_if<std::string>(&data_); }
  [[nodiscard]] const Array* if_array() const noexcept { return std::get_if<Array>(&data_); }
  [[nodiscard]] Array* if_array() noexcept { return std::get_if<Array>(&data_); }
  [[nodiscard]] const Object* if_object() const noexcept { return std::get_if<Object>(&data_); }
  [[nodiscard]] Object* if_object() noexcept { return std::get_if<Object>(&data_); }
  // Only a double held as such (not an integer).
  [[nodiscard]] const double* if_double() const noexcept { return std::get_if<double>(&data_); }

  // An integer value that fits the type; nullopt for any other value (doubles included).
  [[nodiscard]] std::optional<std::int64_t> as_int64() const noexcept;
  [[nodiscard]] std::optional<std::uint64_t> as_uint64() const noexcept;
  // Any number as a double (a large integer is rounded to the nearest double).
  [[nodiscard]] std::optional<double> as_double() const noexcept;

  // The first member named `key` of an object; nullptr when absent or when this is not an
  // object.
  [[nodiscard]] const Value* find(std::string_view key) const noexcept;

  // Same type and same value. An integer never equals a double; doubles compare by value
  // except that -0.0 differs from 0.0 and NaN equals NaN. Objects compare member by member in
  // order.
  friend bool operator==(const Value& a, const Value& b) noexcept;

 private:
  void set_unsigned(std::uint64_t u) noexcept {
    // One representation per integer: the unsigned alternative only above INT64_MAX.
    if (u <= static_cast<std::uint64_t>(INT64_MAX)) {
      data_ = static_cast<std::int64_t>(u);
    } else {
      data_ = u;
    }
  }

  std::variant<std::monostate, bool, std::int64_t, std::uint64_t, double, std::string, Array, Object> data_;
};

struct Member {
  std::string key;
  Value value;
  friend bool operator==(const Member&, const Member&) = default;
};

// ---------------------------------------------------------------------------------------------
// Reading

enum class DuplicateKeys {
  refuse,  // a key that occurs twice in one object fails the parse
  keep,    // every member is kept in order; `find` returns the first (for readers that must
           // report duplicates of their own fields themselves)
};

struct Options {
  std::size_t max_depth = 128;              // nesting of arrays and objects; "[[]]" is 2
  std::size_t max_bytes = 64 * 1024 * 1024;  // longer inputs are refused before reading
  DuplicateKeys duplicate_keys = DuplicateKeys::refuse;
};

struct ParseError {
  std::string message;
  std::size_t offset = 0;  // byte offset in the input where the fault was found

  // "<message> at byte <offset>"
  [[nodiscard]] std::string text() const;
  friend bool operator==(const ParseError&, const ParseError&) = default;
};

// Reads one JSON document. The messages, each at the offset of the byte where the fault was
// found (the input's length when it ended too early):
//   "unexpected end of input"
//   "unexpected character 'x'"            (a printable ASCII character that starts no token)
//   "unexpected byte 0xNN"                (any other such byte, NUL and non-ASCII included)
//   "invalid number"
//   "number out of range"                 (at the number; its magnitude exceeds a double)
//   "invalid UTF-8 in string"
//   "unescaped control character U+00NN in string"
//   "invalid escape in string"
//   "invalid \u escape in string"
//   "unpaired surrogate in string"
//   "expected a value" / "expected a string key" / "expected ':'" /
//   "expected ',' or ']'" / "expected ',' or '}'"
//   "trailing characters after the value"
//   "duplicate key \"k\""                 (at the second occurrence; the key JSON-escaped,
//                                          cut after 100 bytes with "...")
//   "nesting deeper than N levels"        (at the bracket that opens level N + 1)
//   "input larger than N bytes"           (at offset N)
[[nodiscard]] std::expected<Value, ParseError> parse(std::string_view text, const Options& options = {});

// ---------------------------------------------------------------------------------------------
// Checked access. Errors carry the path of the offending value below the value the check
// started from ("parts[2].sha256", empty for that value itself) and a message of the forms
// "invalid type: <found>, expected <what>", "invalid value: <found>, expected <what>" or
// "missing field `<key>`", where <found> is `describe` of the value.

struct ValueError {
  std::string path;
  std::string message;

  // "<path>: <message>", or just the message when the path is empty.
  [[nodiscard]] std::string text() const;
  // Put a member key or an array index in front of the path, for callers that descend.
  ValueError& under(std::string_view key);
  ValueError& under(std::size_t index);
  friend bool operator==(const ValueError&, const ValueError&) = default;
};

// "null", "boolean `true`", "integer `5`", "floating point `1.5`", "string \"abc\"" (escaped,
// cut after 100 bytes with "..."), "array", "object".
[[nodiscard]] std::string describe(const Value& v);

[[nodiscard]] std::expected<bool, ValueError> get_bool(const Value& v);
// The view points into `v`.
[[nodiscard]] std::expected<std::string_view, ValueError> get_string(const Value& v);
// Any number, as a double.
[[nodiscard]] std::expected<double, ValueError> get_number(const Value& v);
// An integer (no fraction, no exponent) in [min, max]; "expected an integer from <min> to
// <max>". A number with a fraction or exponent is an invalid type, an integer outside the range
// an invalid value.
[[nodiscard]] std::expected<std::int64_t, ValueError> get_int(const Value& v, std::int64_t min, std::int64_t max);
[[nodiscard]] std::expected<std::uint64_t, ValueError> get_uint(const Value& v, std::uint64_t min,
                                                                std::uint64_t max);
[[nodiscard]] std::expected<const Array*, ValueError> get_array(const Value& v);
[[nodiscard]] std::expected<const Object*, ValueError> get_object(const Value& v);

// The member `key` of `object`: "invalid type: ..., expected an object" when `object` is not
// one, "missing field `key`" (empty path) when the member is absent.
[[nodiscard]] std::expected<const Value*, ValueError> get_member(const Value& object, std::string_view key);

// get_member followed by the typed check, the key in front of the check's path.
[[nodiscard]] std::expected<bool, ValueError> get_bool(const Value& object, std::string_view key);
[[nodiscard]] std::expected<std::string_view, ValueError> get_string(const Value& object, std::string_view key);
[[nodiscard]] std::expected<double, ValueError> get_number(const Value& object, std::string_view key);
[[nodiscard]] std::expected<std::int64_t, ValueError> get_int(const Value& object, std::string_view key,
                                                              std::int64_t min, std::int64_t max);
[[nodiscard]] std::expected<std::uint64_t, ValueError> get_uint(const Value& object, std::string_view key,
                                                                std::uint64_t min, std::uint64_t max);
[[nodiscard]] std::expected<const Array*, ValueError> get_array(const Value& object, std::string_view key);
[[nodiscard]] std::expected<const Object*, ValueError> get_object(const Value& object, std::string_view key);

// ---------------------------------------------------------------------------------------------
// Writing

// Builds one compact JSON value. Usage:
//   json::Writer w;
//   w.begin_object();
//   w.key("a").value(1);
//   w.key("b").begin_array().value("x").null().end_array();
//   w.end_object();
//   std::string s = w.take();
// Misuse (a value where a key is due, a key outside an object, an unbalanced end, a second
// top-level value, take() before the value is complete) is a programming error: it prints a
// line to stderr and aborts.
class Writer {
 public:
  Writer& begin_object();
  Writer& end_object();
  Writer& begin_array();
  Writer& end_array();
  Writer& key(std::string_view k);

  Writer& null();
  Writer& value(std::nullptr_t) { return null(); }
  Writer& value(bool b);
  template <class T>
    requires(std::integral<T> && !std::same_as<T, bool> && !std::same_as<T, char> &&
             !std::same_as<T, char8_t> && !std::same_as<T, char16_t> && !std::same_as<T, char32_t> &&
             !std::same_as<T, wchar_t>)
  Writer& value(T n) {
    if constexpr (std::is_signed_v<T>) {
      return write_int(static_cast<std::int64_t>(n));
    } else {
      return write_uint(static_cast<std::uint64_t>(n));
    }
  }
  // An unsigned 128-bit integer, in decimal (a width no JSON value here holds).
  Writer& value_u128(unsigned __int128 n);
  Writer& value(double d);  // shortest double form; null when not finite
  Writer& value(float f);   // shortest float form (0.1f is "0.1"); null when not finite
  Writer& value(std::string_view s);
  Writer& value(const char* s) { return value(std::string_view(s)); }
  Writer& value(const std::string& s) { return value(std::string_view(s)); }
  Writer& value(const Value& v);
  // An absent optional is written as null.
  template <class T>
  Writer& value(const std::optional<T>& v) {
    return v ? value(*v) : null();
  }

  // True once exactly one complete top-level value has been written.
  [[nodiscard]] bool complete() const noexcept { return done_; }
  // The text; the writer is empty afterwards. REQUIRES: complete().
  [[nodiscard]] std::string take();

 private:
  struct Frame {
    bool object;
    bool has_members;
    bool key_pending;
  };
  void before_value();
  void after_value();
  Writer& write_int(std::int64_t n);
  Writer& write_uint(std::uint64_t n);

  std::string out_;
  std::vector<Frame> stack_;
  bool done_ = false;
};

// The compact text of `v`, members in their order.
[[nodiscard]] std::string dump(const Value& v);

// Appends `s` as a JSON string literal (quotes included), escaped as described above.
void append_quoted(std::string& out, std::string_view s);

}  // namespace velmorrith::json
