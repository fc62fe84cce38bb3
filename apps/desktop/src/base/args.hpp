#pragma once
// Reading a command's parameters from its request, with the exact error texts the front end
// sees. Parameters are read in declaration order; the first failure is the call's reply.
//
//   invalid args `K` for command `C`: command C missing required key K
//   invalid args `K` for command `C`: command C expected a value for key K but the IPC call used a bytes payload
//   invalid args `K` for command `C`: invalid type: <found>, expected <what>
//   invalid args `K` for command `C`: invalid value: <found>, expected <what>
//   invalid args `K` for command `C`: invalid length <n>, expected <what>
//   invalid args `K` for command `C`: unknown variant `<text>`, expected <accepted values>
//   invalid args `K` for command `C`: missing field `<field>` / duplicate field `<field>`
//   state not managed for field `K` on command `C`. You must call `.manage()` before using this command
//
// A key present twice in the argument object is refused as "duplicate field `K`": the call is
// ambiguous, and taking either value could act on what the front end did not mean.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "velmorrith/platform/shell.hpp"
#include "velmorrith/support/json.hpp"
#include "velmorrith/support/read.hpp"

namespace velmorrith::desktop::base {

namespace shell = platform::shell;

// A reason (the text after "invalid args `K` for command `C`: ").
using Reason = std::string;

// Readers of one JSON value into a type, and the record reader (shared with the libraries).
namespace read = support::read;

class Args {
 public:
  explicit Args(const shell::CommandRequest& request) : req_(request) {}

  [[nodiscard]] const std::string& command() const { return req_.command; }

  // The member with key `key`; nullptr when absent. A bytes payload or a repeated key fail.
  [[nodiscard]] std::expected<const json::Value*, std::string> member(std::string_view key) const;

  [[nodiscard]] std::expected<std::string, std::string> text(std::string_view key) const;
  [[nodiscard]] std::expected<std::optional<std::string>, std::string> optional_text(std::string_view key) const;
  [[nodiscard]] std::expected<bool, std::string> flag(std::string_view key) const;
  [[nodiscard]] std::expected<std::optional<bool>, std::string> optional_flag(std::string_view key) const;
  // Any JSON value, null included; only an absent key fails.
  [[nodiscard]] std::expected<json::Value, std::string> value(std::string_view key) const;
  [[nodiscard]] std::expected<std::uint64_t, std::string> unsigned_int(std::string_view key, unsigned bits) const;
  [[nodiscard]] std::expected<std::optional<std::uint64_t>, std::string> optional_unsigned_int(std::string_view key,
                                                                                               unsigned bits) const;
  // An enumeration by its wire values; `fallback` is used when optional and not given.
  [[nodiscard]] std::expected<std::size_t, std::string> enumeration(std::string_view key,
                                                                    std::span<const std::string_view> values,
                                                                    std::optional<std::size_t> fallback = std::nullopt) const;

  template <class T>
  [[nodiscard]] std::expected<std::shared_ptr<T>, std::string> state(std::string_view key) const {
    auto s = req_.app->try_state<T>();
    if (!s) return std::unexpected(state_error(key));
    return s;
  }

  [[nodiscard]] std::string invalid(std::string_view key, std::string_view reason) const;
  [[nodiscard]] std::string missing(std::string_view key) const;
  [[nodiscard]] std::string state_error(std::string_view key) const;

 private:
  const shell::CommandRequest& req_;
};

}  // namespace velmorrith::desktop::base
