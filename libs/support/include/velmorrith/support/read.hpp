#pragma once
// Readers of one JSON value into a plain type, with the error texts the front end and the
// bundle records share ("invalid type: string \"x\", expected u32", "missing field `id`").
// Each returns the reason without any position or field prefix; callers add their own context
// ("invalid args `K` for command `C`: ..."). Nothing here throws.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "velmorrith/support/json.hpp"

namespace velmorrith::support::read {

using Reason = std::string;

std::expected<std::string, Reason> text(const json::Value& v);
std::expected<bool, Reason> flag(const json::Value& v);
// An integer without fraction or exponent in 0 .. 2^bits - 1 ("expected u<bits>").
std::expected<std::uint64_t, Reason> unsigned_int(const json::Value& v, unsigned bits);
// An integer without fraction or exponent in -2^(bits-1) .. 2^(bits-1) - 1 ("expected i<bits>").
std::expected<std::int64_t, Reason> signed_int(const json::Value& v, unsigned bits);
std::expected<double, Reason> number(const json::Value& v);
// A string that is one of `values`, or an object whose only key is one.
std::expected<std::size_t, Reason> variant(const json::Value& v, std::span<const std::string_view> values);
// "expected one of `a`, `b`, `c`" / "expected `a` or `b`" / "expected `a`"
std::string expected_variants(std::span<const std::string_view> values);

// A record: an object keyed by the field names (other members ignored, a field twice refused)
// or an array of exactly the fields in order. `fields[i]` is set to the member's value, or
// nullptr when absent (the caller decides about defaults and reports `missing`). An array of
// too few values fails with "invalid length <n>, expected struct <Name> with <k> elements", one
// of too many with "invalid length <n>, expected fewer elements in array".
struct RecordShape {
  std::string_view name;  // for "expected struct <Name>"
  std::span<const std::string_view> fields;
};
std::expected<std::vector<const json::Value*>, Reason> record(const json::Value& v, const RecordShape& shape);

// The same split, for readers that report errors in the order the sender wrote the fields:
// each present field is read in `written` order (document order of an object, field order of
// an array); then `length_error`, set for an array of the wrong length; then the first absent
// field in field order. Only a value that is neither an object nor an array, or a field given
// twice, fails here.
struct RecordFields {
  std::vector<const json::Value*> values;  // per field; nullptr when absent
  std::vector<std::size_t> written;        // indexes of the present fields, in the sender's order
  std::optional<Reason> length_error;
};
std::expected<RecordFields, Reason> record_fields(const json::Value& v, const RecordShape& shape);

// "missing field `<field>`"
Reason missing(std::string_view field);

}  // namespace velmorrith::support::read
