#pragma once
// Reading an argument record field by field, with the error order the front end relies on: each
// field the sender wrote is read in the order it was written (so the first bad one is
// reported), then an array of the wrong length is refused, then the first required field that
// is absent is named ("missing field `<field>`"). Nothing here throws.

#include <array>
#include <bitset>
#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "velmorrith/support/json.hpp"
#include "velmorrith/support/read.hpp"
#include "velmorrith/support/try.hpp"

namespace velmorrith::desktop::wire {

// Reads one field's value into the record; the reason when it does not fit.
template <class Out>
using FieldReader = std::optional<std::string> (*)(const json::Value& value, Out& out);

// `optional[i]` marks a field that may be absent (its member keeps the record's default).
template <class Out, std::size_t N>
[[nodiscard]] std::expected<Out, std::string> read_record(const json::Value& v, std::string_view name,
                                                          const std::array<std::string_view, N>& fields,
                                                          const std::array<FieldReader<Out>, N>& readers,
                                                          std::bitset<N> optional = {}) {
  VEL_ASSIGN_OR_RETURN(auto f, support::read::record_fields(v, {name, fields}));
  Out out{};
  for (std::size_t i : f.written) {
    if (auto error = readers[i](*f.values[i], out)) return std::unexpected(std::move(*error));
  }
  if (f.length_error) return std::unexpected(std::move(*f.length_error));
  for (std::size_t i = 0; i < N; ++i) {
    if (f.values[i] == nullptr && !optional[i]) return std::unexpected(support::read::missing(fields[i]));
  }
  return out;
}

// Stores `r`'s value into `target`, or gives its reason.
template <class T, class R>
[[nodiscard]] std::optional<std::string> assign(T& target, R&& r) {
  if (!r) return std::move(r.error());
  target = std::move(*r);
  return std::nullopt;
}

// An unsigned integer of `Bits` bits ("expected u32"), as its own type.
template <class T, unsigned Bits = sizeof(T) * 8>
[[nodiscard]] std::expected<T, std::string> unsigned_of(const json::Value& v) {
  VEL_ASSIGN_OR_RETURN(auto n, support::read::unsigned_int(v, Bits));
  return static_cast<T>(n);
}

// "invalid type: <found>, expected a sequence" unless `v` is an array; each element read by
// `element` (its first failure is the list's).
template <class T, class Reader>
[[nodiscard]] std::expected<std::vector<T>, std::string> list_of(const json::Value& v, Reader&& element) {
  const json::Array* items = v.if_array();
  if (items == nullptr) return std::unexpected("invalid type: " + json::describe(v) + ", expected a sequence");
  std::vector<T> out;
  out.reserve(items->size());
  for (const json::Value& item : *items) {
    VEL_ASSIGN_OR_RETURN(auto r, element(item));
    out.push_back(std::move(r));
  }
  return out;
}

[[nodiscard]] inline std::expected<std::vector<std::string>, std::string> text_list(const json::Value& v) {
  return list_of<std::string>(v, [](const json::Value& item) { return support::read::text(item); });
}

}  // namespace velmorrith::desktop::wire
