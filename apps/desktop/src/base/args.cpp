/*
 * Turns named parameters of a command's request into typed values or ready error texts. The typed
 * readers share one path: member() finds the key in the JSON payload, the reader decides what
 * absent or null means, a support reader converts the value, and invalid() puts key and command
 * before its reason. Errors from member() are already complete, so they must not be wrapped again.
 */
#include "base/args.hpp"

#include <fmt/core.h>
#include "velmorrith/support/try.hpp"

namespace velmorrith::desktop::base {

std::string Args::invalid(std::string_view key, std::string_view reason) const {
  return fmt::format("invalid args `{}` for command `{}`: {}", key, req_.command, reason);
}

std::string Args::missing(std::string_view key) const {
  return invalid(key, fmt::format("command {} missing required key {}", req_.command, key));
}

std::string Args::state_error(std::string_view key) const {
  return fmt::format("state not managed for field `{}` on command `{}`. You must call `.manage()` before using this command",
                     key, req_.command);
}

std::expected<const json::Value*, std::string> Args::member(std::string_view key) const {
  // This test must come before the std::get below, which throws std::bad_variant_access when the
  // payload holds another alternative.
  if (std::holds_alternative<shell::RawBytes>(req_.payload)) {
    return std::unexpected(invalid(
        key, fmt::format("command {} expected a value for key {} but the IPC call used a bytes payload", req_.command, key)));
  }
  const json::Value& body = std::get<json::Value>(req_.payload);
  const json::Object* o = body.if_object();
  if (o == nullptr) return nullptr;  // a payload that is not an object has no keys
  const json::Value* found = nullptr;
  // The scan goes on after a match, since only a full pass shows that the key is not repeated. For
  // the keys a, b, a, asking for a fails at the third member, while asking for b succeeds.
  for (const auto& m : *o) {
    if (m.key != key) continue;
    if (found != nullptr) return std::unexpected(invalid(key, fmt::format("duplicate field `{}`", key)));
    found = &m.value;
  }
  // Points into the request's payload, so it is valid only as long as the request lives and its
  // payload is unchanged.
  return found;
}

std::expected<std::string, std::string> Args::text(std::string_view key) const {
  auto m = member(key);
  VEL_TRY(m);
  if (*m == nullptr) return std::unexpected(missing(key));
  auto r = read::text(**m);
  if (!r) return std::unexpected(invalid(key, r.error()));
  return *r;
}

std::expected<std::optional<std::string>, std::string> Args::optional_text(std::string_view key) const {
  auto m = member(key);
  VEL_TRY(m);
  // Absent and null both give an empty optional, whereas text() fails on an absent key and hands a
  // null to the reader like any other value.
  if (*m == nullptr || (*m)->is_null()) return std::optional<std::string>();
  auto r = read::text(**m);
  if (!r) return std::unexpected(invalid(key, r.error()));
  return std::optional<std::string>(std::move(*r));
}

std::expected<bool, std::string> Args::flag(std::string_view key) const {
  auto m = member(key);
  VEL_TRY(m);
  if (*m == nullptr) return std::unexpected(missing(key));
  auto r = read::flag(**m);
  if (!r) return std::unexpected(invalid(key, r.error()));
  return *r;
}

std::expected<std::optional<bool>, std::string> Args::optional_flag(std::string_view key) const {
  auto m = member(key);
  VEL_TRY(m);
  if (*m == nullptr || (*m)->is_null()) return std::optional<bool>();
  auto r = read::flag(**m);
  if (!r) return std::unexpected(invalid(key, r.error()));
  return std::optional<bool>(*r);
}

std::expected<json::Value, std::string> Args::value(std::string_view key) const {
  auto m = member(key);
  VEL_TRY(m);
  if (*m == nullptr) return std::unexpected(missing(key));
  return **m;
}

std::expected<std::uint64_t, std::string> Args::unsigned_int(std::string_view key, unsigned bits) const {
  auto m = member(key);
  VEL_TRY(m);
  if (*m == nullptr) return std::unexpected(missing(key));
  auto r = read::unsigned_int(**m, bits);
  if (!r) return std::unexpected(invalid(key, r.error()));
  return *r;
}

std::expected<std::optional<std::uint64_t>, std::string> Args::optional_unsigned_int(std::string_view key,
                                                                                     unsigned bits) const {
  auto m = member(key);
  VEL_TRY(m);
  if (*m == nullptr || (*m)->is_null()) return std::optional<std::uint64_t>();
  auto r = read::unsigned_int(**m, bits);
  if (!r) return std::unexpected(invalid(key, r.error()));
  return std::optional<std::uint64_t>(*r);
}

std::expected<std::size_t, std::string> Args::enumeration(std::string_view key, std::span<const std::string_view> values,
                                                          std::optional<std::size_t> fallback) const {
  auto m = member(key);
  VEL_TRY(m);
  // With a fallback, null counts as not given; without one, null goes on to read::variant() and
  // only an absent key ends here. The fallback is returned as it is, with no check against the
  // size of values.
  if (*m == nullptr || (fallback && (*m)->is_null())) {
    if (fallback) return *fallback;
    return std::unexpected(missing(key));
  }
  auto r = read::variant(**m, values);
  if (!r) return std::unexpected(invalid(key, r.error()));
  return *r;
}

}  // namespace velmorrith::desktop::base
