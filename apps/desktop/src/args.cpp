/*
 * Turns the JSON payload of a front-end command into typed values, or into an error text that
 * names the key and the command. The functions in `read` judge a single JSON value and give back a
 * bare reason, knowing nothing of keys or commands. The typed getters of Args find their key
 * through member(), pass the value to the matching reader and wrap its reason with invalid().
 * Absence is a null pointer from member() and not an error, so each getter decides for itself
 * whether a key may be left out.
 */
#include "args.hpp"

#include <fmt/core.h>

namespace velmorrith::desktop {
namespace read {

namespace {
std::string type_error(const json::Value& v, std::string_view what) {
  return fmt::format("invalid type: {}, expected {}", json::describe(v), what);
}
}  // namespace

std::expected<std::string, Reason> text(const json::Value& v) {
  if (auto s = v.if_string()) return *s;
  return std::unexpected(type_error(v, "a string"));
}

std::expected<bool, Reason> flag(const json::Value& v) {
  if (auto b = v.if_bool()) return *b;
  return std::unexpected(type_error(v, "a boolean"));
}

// A non-integer fails as an invalid type and an integer outside the width as an invalid value.
// With 8 bits, 255 passes and 256 is refused as not a u8.
std::expected<std::uint64_t, Reason> unsigned_int(const json::Value& v, unsigned bits) {
  const std::string what = fmt::format("u{}", bits);
  if (!v.is_integer()) return std::unexpected(type_error(v, what));
  // Shifting a 64-bit value by 64 is undefined, so the full width takes its limit from the
  // constant.
  const std::uint64_t max = bits >= 64 ? UINT64_MAX : ((std::uint64_t{1} << bits) - 1);
  auto u = v.as_uint64();
  if (!u || *u > max) return std::unexpected(fmt::format("invalid value: {}, expected {}", json::describe(v), what));
  return *u;
}

std::expected<std::int64_t, Reason> signed_int(const json::Value& v, unsigned bits) {
  const std::string what = fmt::format("i{}", bits);
  if (!v.is_integer()) return std::unexpected(type_error(v, what));
  // The sign takes one bit: 8 bits give 127 here and -128 below. `bits` must be at least 1, or the
  // shift count would wrap around.
  const std::int64_t max = bits >= 64 ? INT64_MAX : ((std::int64_t{1} << (bits - 1)) - 1);
  const std::int64_t min = bits >= 64 ? INT64_MIN : -(std::int64_t{1} << (bits - 1));
  auto i = v.as_int64();
  if (!i || *i > max || *i < min) return std::unexpected(fmt::format("invalid value: {}, expected {}", json::describe(v), what));
  return *i;
}

std::expected<double, Reason> number(const json::Value& v) {
  if (auto d = v.as_double(); d && v.is_number()) return *d;
  return std::unexpected(type_error(v, "f64"));
}

// The wording changes with the count: two names read "`a` or `b`", three read "one of `a`, `b`,
// `c`".
std::string expected_variants(std::span<const std::string_view> values) {
  if (values.empty()) return "no variants";
  if (values.size() == 1) return fmt::format("`{}`", values[0]);
  if (values.size() == 2) return fmt::format("`{}` or `{}`", values[0], values[1]);
  std::string out = "one of ";
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (i) out += ", ";
    out += fmt::format("`{}`", values[i]);
  }
  return out;
}

// Answers the position in `values`, so callers depend on the order of that list. The name is
// either a plain string or the only key of an object, whose value is ignored here: with names a
// and b, both "b" and {"b": 5} give 1. The comparison is exact, including case.
std::expected<std::size_t, Reason> variant(const json::Value& v, std::span<const std::string_view> values) {
  const std::string* name = v.if_string();
  if (name == nullptr) {
    const json::Object* o = v.if_object();
    if (o == nullptr) return std::unexpected(type_error(v, "string or map"));
    if (o->size() != 1) {
      return std::unexpected(fmt::format("invalid length {}, expected map with a single key", o->size()));
    }
    name = &o->front().key;
  }
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (values[i] == *name) return i;
  }
  // append_quoted puts a quote at both ends; the substr below cuts those two characters off and
  // keeps the escapes between them.
  std::string shown;
  json::append_quoted(shown, *name);
  // The name between backticks, as the front end sent it (escaped only where it must be).
  return std::unexpected(fmt::format("unknown variant `{}`, expected {}", shown.substr(1, shown.size() - 2),
                                     expected_variants(values)));
}

// The result has one slot per field, in the order of shape.fields, whichever form the value takes.
// The pointers lead into `v`, which must outlive them. A slot stays null when an object lacks that
// field; a field sent as JSON null still fills its slot.
std::expected<std::vector<const json::Value*>, Reason> record(const json::Value& v, const RecordShape& shape) {
  std::vector<const json::Value*> out(shape.fields.size(), nullptr);
  if (const json::Array* a = v.if_array()) {
    if (a->size() < shape.fields.size()) {
      return std::unexpected(fmt::format("invalid length {}, expected struct {} with {} elements", a->size(), shape.name,
                                         shape.fields.size()));
    }
    // An array is matched by position alone, so surplus elements are an error, while unknown keys
    // of an object are passed over.
    if (a->size() > shape.fields.size()) {
      return std::unexpected(fmt::format("invalid length {}, expected struct {} with {} elements", a->size(), shape.name,
                                         shape.fields.size()));
    }
    for (std::size_t i = 0; i < a->size(); ++i) out[i] = &(*a)[i];
    return out;
  }
  const json::Object* o = v.if_object();
  if (o == nullptr) return std::unexpected(type_error(v, fmt::format("struct {}", shape.name)));
  for (const auto& m : *o) {
    for (std::size_t i = 0; i < shape.fields.size(); ++i) {
      if (m.key != shape.fields[i]) continue;
      // A filled slot means the name was seen before, even if its value was JSON null.
      if (out[i] != nullptr) return std::unexpected(fmt::format("duplicate field `{}`", m.key));
      out[i] = &m.value;
    }
  }
  return out;
}

}  // namespace read

std::string Args::invalid(std::string_view key, std::string_view reason) const {
  return fmt::format("invalid args `{}` for command `{}`: {}", key, req_.command, reason);
}

// The reason repeats the command and key inside the common frame: "invalid args `id` for command
// `open`: command open missing required key id".
std::string Args::missing(std::string_view key) const {
  return invalid(key, fmt::format("command {} missing required key {}", req_.command, key));
}

std::string Args::state_error(std::string_view key) const {
  return fmt::format("state not managed for field `{}` on command `{}`. You must call `.manage()` before using this command",
                     key, req_.command);
}

// Has three outcomes: an error for a bytes payload or a repeated key, a null pointer for an absent
// key, and otherwise a pointer into the request's own payload, which is not copied.
std::expected<const json::Value*, std::string> Args::member(std::string_view key) const {
  if (std::holds_alternative<shell::RawBytes>(req_.payload)) {
    return std::unexpected(invalid(
        key, fmt::format("command {} expected a value for key {} but the IPC call used a bytes payload", req_.command, key)));
  }
  // std::get throws on the wrong alternative, so the bytes case has to return before this.
  const json::Value& body = std::get<json::Value>(req_.payload);
  const json::Object* o = body.if_object();
  if (o == nullptr) return nullptr;  // a payload that is not an object has no keys
  const json::Value* found = nullptr;
  // The scan goes on after a match, because stopping there would let a second copy of the key pass
  // unnoticed.
  for (const auto& m : *o) {
    if (m.key != key) continue;
    if (found != nullptr) return std::unexpected(invalid(key, fmt::format("duplicate field `{}`", key)));
    found = &m.value;
  }
  return found;
}

std::expected<std::string, std::string> Args::text(std::string_view key) const {
  auto m = member(key);
  if (!m) return std::unexpected(m.error());
  // Absence must be ruled out before the double dereference. A key sent as JSON null gets past
  // this test and fails in the reader as a wrong type.
  if (*m == nullptr) return std::unexpected(missing(key));
  auto r = read::text(**m);
  if (!r) return std::unexpected(invalid(key, r.error()));
  return *r;
}

std::expected<std::optional<std::string>, std::string> Args::optional_text(std::string_view key) const {
  auto m = member(key);
  if (!m) return std::unexpected(m.error());
  // An absent key and JSON null both mean no value; any other kind than a string is still an
  // error.
  if (*m == nullptr || (*m)->is_null()) return std::optional<std::string>();
  auto r = read::text(**m);
  if (!r) return std::unexpected(invalid(key, r.error()));
  return std::optional<std::string>(std::move(*r));
}

std::expected<bool, std::string> Args::flag(std::string_view key) const {
  auto m = member(key);
  if (!m) return std::unexpected(m.error());
  if (*m == nullptr) return std::unexpected(missing(key));
  auto r = read::flag(**m);
  if (!r) return std::unexpected(invalid(key, r.error()));
  return *r;
}

std::expected<std::optional<bool>, std::string> Args::optional_flag(std::string_view key) const {
  auto m = member(key);
  if (!m) return std::unexpected(m.error());
  if (*m == nullptr || (*m)->is_null()) return std::optional<bool>();
  auto r = read::flag(**m);
  if (!r) return std::unexpected(invalid(key, r.error()));
  return std::optional<bool>(*r);
}

// Copies the value out unjudged, so JSON null is a valid answer and only absence fails.
std::expected<json::Value, std::string> Args::value(std::string_view key) const {
  auto m = member(key);
  if (!m) return std::unexpected(m.error());
  if (*m == nullptr) return std::unexpected(missing(key));
  return **m;
}

std::expected<std::uint64_t, std::string> Args::unsigned_int(std::string_view key, unsigned bits) const {
  auto m = member(key);
  if (!m) return std::unexpected(m.error());
  if (*m == nullptr) return std::unexpected(missing(key));
  auto r = read::unsigned_int(**m, bits);
  if (!r) return std::unexpected(invalid(key, r.error()));
  return *r;
}

// A number too large for `bits` is an error, never an empty result.
std::expected<std::optional<std::uint64_t>, std::string> Args::optional_unsigned_int(std::string_view key,
                                                                                     unsigned bits) const {
  auto m = member(key);
  if (!m) return std::unexpected(m.error());
  if (*m == nullptr || (*m)->is_null()) return std::optional<std::uint64_t>();
  auto r = read::unsigned_int(**m, bits);
  if (!r) return std::unexpected(invalid(key, r.error()));
  return std::optional<std::uint64_t>(*r);
}

std::expected<std::size_t, std::string> Args::enumeration(std::string_view key, std::span<const std::string_view> values,
                                                          std::optional<std::size_t> fallback) const {
  auto m = member(key);
  if (!m) return std::unexpected(m.error());
  // JSON null counts as absent only when there is a fallback; without one it goes on to variant(),
  // which refuses it as neither string nor map. The fallback is returned as given, without a check
  // against the size of `values`. A name that is present but unknown fails even with a fallback.
  if (*m == nullptr || (fallback && (*m)->is_null())) {
    if (fallback) return *fallback;
    return std::unexpected(missing(key));
  }
  auto r = read::variant(**m, values);
  if (!r) return std::unexpected(invalid(key, r.error()));
  return *r;
}

}  // namespace velmorrith::desktop
