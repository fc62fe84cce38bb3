// The JSON value type and its checked accessors.

#include <cmath>
#include <string>
#include <string_view>
#include <variant>

#include <fmt/core.h>

#include "velmorrith/support/json.hpp"
#include "velmorrith/support/try.hpp"

namespace velmorrith::json {
namespace {

constexpr std::size_t kDescribeLimit = 100;  // bytes of a string shown in an error message

// `s` cut to at most `limit` bytes on a UTF-8 character boundary.
std::string_view cut(std::string_view s, std::size_t limit) {
  if (s.size() <= limit) return s;
  // s[end] is the first byte dropped. If it is a continuation byte, the cut would split a
  // character, so `end` moves back to that character's lead byte. With a limit of 100 and a
  // two-byte character at 99 and 100, 99 bytes are kept.
  std::size_t end = limit;
  while (end > 0 && (static_cast<unsigned char>(s[end]) & 0xC0) == 0x80) --end;
  return s.substr(0, end);
}

// The path starts empty because this level does not know where `found` sits; callers add it
// through `under` as the error travels outwards.
ValueError type_error(const Value& found, std::string_view expected) {
  return ValueError{{}, fmt::format("invalid type: {}, expected {}", describe(found), expected)};
}

// Passes a success through untouched and puts `key` in front of the path of a failure.
template <class T>
std::expected<T, ValueError> with_key(std::expected<T, ValueError> r, std::string_view key) {
  if (!r) r.error().under(key);
  return r;
}

}  // namespace

// The numbers follow the order of the alternatives in `data_`, so reordering the variant means
// changing this switch. Indexes 2 and 3 are the signed and unsigned integers, which callers see as
// one type.
Type Value::type() const noexcept {
  switch (data_.index()) {
    case 0: return Type::null;
    case 1: return Type::boolean;
    case 2:
    case 3: return Type::integer;
    case 4: return Type::floating;
    case 5: return Type::string;
    case 6: return Type::array;
    default: return Type::object;
  }
}

std::optional<std::int64_t> Value::as_int64() const noexcept {
  if (const auto* i = std::get_if<std::int64_t>(&data_)) return *i;
  return std::nullopt;  // the unsigned alternative only holds values above INT64_MAX
}

// A negative integer gives nullopt rather than wrapping round to a huge unsigned value.
std::optional<std::uint64_t> Value::as_uint64() const noexcept {
  if (const auto* i = std::get_if<std::int64_t>(&data_)) {
    if (*i >= 0) return static_cast<std::uint64_t>(*i);
    return std::nullopt;
  }
  if (const auto* u = std::get_if<std::uint64_t>(&data_)) return *u;
  return std::nullopt;
}

// Accepts integers too, but a double holds whole numbers exactly only up to 2^53, so larger ones
// may be rounded.
std::optional<double> Value::as_double() const noexcept {
  if (const auto* d = std::get_if<double>(&data_)) return *d;
  if (const auto* i = std::get_if<std::int64_t>(&data_)) return static_cast<double>(*i);
  if (const auto* u = std::get_if<std::uint64_t>(&data_)) return static_cast<double>(*u);
  return std::nullopt;
}

// Scans in member order, so the first of several equal keys wins. Null means either a missing key
// or a value that is not an object. The pointer leads into this value and must not outlive it.
const Value* Value::find(std::string_view key) const noexcept {
  const Object* o = if_object();
  if (o == nullptr) return nullptr;
  for (const Member& m : *o) {
    if (m.key == key) return &m.value;
  }
  return nullptr;
}

// Stricter than numeric equality: values of different alternatives differ, so integer 1 is not
// equal to floating 1.0.
bool operator==(const Value& a, const Value& b) noexcept {
  if (a.data_.index() != b.data_.index()) return false;
  if (const auto* x = std::get_if<double>(&a.data_)) {
    const double y = *std::get_if<double>(&b.data_);
    // Departs from IEEE comparison in two ways: NaN equals NaN, so a value holding one equals its
    // own copy, and 0.0 differs from -0.0.
    if (std::isnan(*x) || std::isnan(y)) return std::isnan(*x) && std::isnan(y);
    return *x == y && std::signbit(*x) == std::signbit(y);
  }
  return a.data_ == b.data_;
}

// ---------------------------------------------------------------------------------------------

std::string ValueError::text() const {
  if (path.empty()) return message;
  return fmt::format("{}: {}", path, message);
}

// Paths grow from the inside out, each caller adding its step at the front. Calling under("name"),
// under(2) and under("items") in turn gives "name", "[2].name" and "items[2].name". No dot is put
// before a bracket.
ValueError& ValueError::under(std::string_view key) {
  if (path.empty()) {
    path = std::string(key);
  } else if (path.front() == '[') {
    path = fmt::format("{}{}", key, path);
  } else {
    path = fmt::format("{}.{}", key, path);
  }
  return *this;
}

ValueError& ValueError::under(std::size_t index) {
  // An index directly inside another index also takes no dot: "[0]" under 1 becomes "[1][0]".
  if (path.empty() || path.front() == '[') {
    path = fmt::format("[{}]{}", index, path);
  } else {
    path = fmt::format("[{}].{}", index, path);
  }
  return *this;
}

// Words a value for error messages. Scalars show their content, with strings cut to kDescribeLimit
// bytes, while arrays and objects give only their type, so a message stays short however large the
// input.
std::string describe(const Value& v) {
  switch (v.type()) {
    case Type::null: return "null";
    case Type::boolean: return *v.if_bool() ? "boolean `true`" : "boolean `false`";
    case Type::integer: return fmt::format("integer `{}`", dump(v));
    case Type::floating: return fmt::format("floating point `{}`", dump(v));
    case Type::string: {
      const std::string& s = *v.if_string();
      const std::string_view shown = cut(s, kDescribeLimit);
      std::string out = "string ";
      append_quoted(out, shown);
      // The dots go after the closing quote, which keeps them apart from dots in the string
      // itself.
      if (shown.size() < s.size()) out += "...";
      return out;
    }
    case Type::array: return "array";
    case Type::object: return "object";
  }
  return "value";
}

std::expected<bool, ValueError> get_bool(const Value& v) {
  if (const bool* b = v.if_bool()) return *b;
  return std::unexpected(type_error(v, "a boolean"));
}

// The view points into the string held by `v`, so `v` must stay alive and unchanged while it is
// used.
std::expected<std::string_view, ValueError> get_string(const Value& v) {
  if (const std::string* s = v.if_string()) return std::string_view(*s);
  return std::unexpected(type_error(v, "a string"));
}

// Integers are accepted as well, through as_double, with its rounding of large ones.
std::expected<double, ValueError> get_number(const Value& v) {
  if (const auto d = v.as_double()) return *d;
  return std::unexpected(type_error(v, "a number"));
}

// Both bounds are inclusive. The wrong kind of value is reported as "invalid type", an integer
// outside the range as "invalid value".
std::expected<std::int64_t, ValueError> get_int(const Value& v, std::int64_t min, std::int64_t max) {
  const std::string expected = fmt::format("an integer from {} to {}", min, max);
  if (!v.is_integer()) return std::unexpected(type_error(v, expected));
  const auto i = v.as_int64();
  // An empty `i` here means an integer above INT64_MAX, which is out of range whatever `max` is.
  if (!i || *i < min || *i > max) {
    return std::unexpected(ValueError{{}, fmt::format("invalid value: {}, expected {}", describe(v), expected)});
  }
  return *i;
}

std::expected<std::uint64_t, ValueError> get_uint(const Value& v, std::uint64_t min, std::uint64_t max) {
  const std::string expected = fmt::format("an integer from {} to {}", min, max);
  if (!v.is_integer()) return std::unexpected(type_error(v, expected));
  const auto u = v.as_uint64();
  // An empty `u` here means a negative integer, so -1 is reported as an invalid value rather than
  // an invalid type.
  if (!u || *u < min || *u > max) {
    return std::unexpected(ValueError{{}, fmt::format("invalid value: {}, expected {}", describe(v), expected)});
  }
  return *u;
}

// The pointer is borrowed from `v` and is not null on success.
std::expected<const Array*, ValueError> get_array(const Value& v) {
  if (const Array* a = v.if_array()) return a;
  return std::unexpected(type_error(v, "an array"));
}

std::expected<const Object*, ValueError> get_object(const Value& v) {
  if (const Object* o = v.if_object()) return o;
  return std::unexpected(type_error(v, "an object"));
}

// A missing key is named in the message and the path stays empty, so the path leads to the object
// that lacks it. A member that is present but null counts as found.
std::expected<const Value*, ValueError> get_member(const Value& object, std::string_view key) {
  if (!object.is_object()) return std::unexpected(type_error(object, "an object"));
  if (const Value* v = object.find(key)) return v;
  return std::unexpected(ValueError{{}, fmt::format("missing field `{}`", key)});
}

std::expected<bool, ValueError> get_bool(const Value& object, std::string_view key) {
  auto m = get_member(object, key);
  VEL_TRY(m);
  // The first star unwraps the expected, the second follows the pointer to the member. The key is
  // added only here, to errors about the member's own value.
  return with_key(get_bool(**m), key);
}

std::expected<std::string_view, ValueError> get_string(const Value& object, std::string_view key) {
  auto m = get_member(object, key);
  VEL_TRY(m);
  // The view outlives `m`, since it points into `object` and not into the local result.
  return with_key(get_string(**m), key);
}

std::expected<double, ValueError> get_number(const Value& object, std::string_view key) {
  auto m = get_member(object, key);
  VEL_TRY(m);
  return with_key(get_number(**m), key);
}

std::expected<std::int64_t, ValueError> get_int(const Value& object, std::string_view key, std::int64_t min,
                                                std::int64_t max) {
  auto m = get_member(object, key);
  VEL_TRY(m);
  // With key "port" and bounds 1 to 9, a value of 12 reads "port: invalid value: integer `12`,
  // expected an integer from 1 to 9".
  return with_key(get_int(**m, min, max), key);
}

std::expected<std::uint64_t, ValueError> get_uint(const Value& object, std::string_view key, std::uint64_t min,
                                                  std::uint64_t max) {
  auto m = get_member(object, key);
  VEL_TRY(m);
  return with_key(get_uint(**m, min, max), key);
}

std::expected<const Array*, ValueError> get_array(const Value& object, std::string_view key) {
  auto m = get_member(object, key);
  VEL_TRY(m);
  // The error names only this one key; a caller working deeper in a document adds the outer steps
  // with `under`.
  return with_key(get_array(**m), key);
}

std::expected<const Object*, ValueError> get_object(const Value& object, std::string_view key) {
  auto m = get_member(object, key);
  VEL_TRY(m);
  return with_key(get_object(**m), key);
}

}  // namespace velmorrith::json
