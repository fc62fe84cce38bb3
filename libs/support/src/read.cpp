/*
 * Converts JSON values into C++ values, or into a readable reason when the type, range or shape
 * does not fit. The scalar readers check the type first and the range second. Records are read in
 * two steps: record_fields matches the input to the shape and hands back pointers into it, and
 * record turns a wrong array length into a failure.
 */
#include "velmorrith/support/read.hpp"

#include <algorithm>

#include <fmt/core.h>

#include "velmorrith/support/try.hpp"

namespace velmorrith::support::read {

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

std::expected<std::uint64_t, Reason> unsigned_int(const json::Value& v, unsigned bits) {
  const std::string what = fmt::format("u{}", bits);
  if (!v.is_integer()) return std::unexpected(type_error(v, what));
  // Shifting a 64-bit value by 64 is undefined, so the full width is handled apart. For 8 bits the
  // limit is 256 - 1 = 255.
  const std::uint64_t max = bits >= 64 ? UINT64_MAX : ((std::uint64_t{1} << bits) - 1);
  auto u = v.as_uint64();
  // The type was right, so this reports an invalid value, unlike the type error above.
  if (!u || *u > max) return std::unexpected(fmt::format("invalid value: {}, expected {}", json::describe(v), what));
  return *u;
}

std::expected<std::int64_t, Reason> signed_int(const json::Value& v, unsigned bits) {
  const std::string what = fmt::format("i{}", bits);
  if (!v.is_integer()) return std::unexpected(type_error(v, what));
  // bits must be at least 1 for the shift. For 8 bits the range comes out as -128 to 127.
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

// Accepts a plain string or an object with a single key, and returns the index of that name in
// values. What the key holds is not looked at here.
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
  std::string shown;
  // append_quoted adds a quote at each end, so the result has at least two characters and the
  // substr below is valid even for an empty name.
  json::append_quoted(shown, *name);
  // The name between backticks, as the front end sent it (escaped only where it must be).
  return std::unexpected(fmt::format("unknown variant `{}`, expected {}", shown.substr(1, shown.size() - 2),
                                     expected_variants(values)));
}

std::expected<RecordFields, Reason> record_fields(const json::Value& v, const RecordShape& shape) {
  RecordFields out;
  // One slot per field in shape order, with null meaning absent. The pointers refer into v, which
  // must outlive the result.
  out.values.assign(shape.fields.size(), nullptr);
  if (const json::Array* a = v.if_array()) {
    const std::size_t n = std::min(a->size(), shape.fields.size());
    for (std::size_t i = 0; i < n; ++i) {
      out.values[i] = &(*a)[i];
      out.written.push_back(i);
    }
    // Too few values fail even when the missing ones are optional, and so do too many.
    if (a->size() < shape.fields.size()) {
      // Kept in the result instead of returned, so a caller still gets the elements that were
      // matched.
      out.length_error = fmt::format("invalid length {}, expected struct {} with {} element{}", a->size(), shape.name,
                                     shape.fields.size(), shape.fields.size() == 1 ? "" : "s");
    } else if (a->size() > shape.fields.size()) {
      out.length_error = fmt::format("invalid length {}, expected fewer elements in array", a->size());
    }
    return out;
  }
  const json::Object* o = v.if_object();
  if (o == nullptr) return std::unexpected(type_error(v, fmt::format("struct {}", shape.name)));
  for (const auto& m : *o) {
    for (std::size_t i = 0; i < shape.fields.size(); ++i) {
      // A key that matches no field is passed over without an error.
      if (m.key != shape.fields[i]) continue;
      // The test is on the pointer, so a field given as JSON null still counts as present.
      if (out.values[i] != nullptr) return std::unexpected(fmt::format("duplicate field `{}`", m.key));
      out.values[i] = &m.value;
      // Records input order: with fields a and b, an object listing b before a gives written 1, 0
      // while values stays in shape order.
      out.written.push_back(i);
    }
  }
  return out;
}

// Fields absent from an object come back as null pointers, so the caller must check each one
// before using it.
std::expected<std::vector<const json::Value*>, Reason> record(const json::Value& v, const RecordShape& shape) {
  auto f = record_fields(v, shape);
  VEL_TRY(f);
  if (f->length_error) return std::unexpected(std::move(*f->length_error));
  return std::move(f->values);
}

Reason missing(std::string_view field) { return fmt::format("missing field `{}`", field); }

}  // namespace velmorrith::support::read
