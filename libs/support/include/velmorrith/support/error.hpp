#pragma once
// The error convention shared by every module: a failure is a value, `std::expected<T, Error>`,
// whose message reads "context: cause". Modules that need callers to branch on the kind of
// failure define their own error type; `Error` is for failures that are only ever reported.
// An error is passed up unchanged with VEL_TRY / VEL_ASSIGN_OR_RETURN (try.hpp).
//
//   Result<Config> load(const Path& p) {
//     auto text = read_file(p);
//     if (!text) return propagate(text, "while loading {}", p.string());
//     if (text->empty()) return fail("{} is empty", p.string());
//     ...
//   }

#include <expected>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/core.h>

namespace velmorrith::support {

struct Error {
  std::string message;

  // A copy whose message is "context: message".
  [[nodiscard]] Error with_context(std::string_view context) const {
    std::string m;
    m.reserve(context.size() + 2 + message.size());
    m.append(context).append(": ").append(message);
    return Error{std::move(m)};
  }

  friend bool operator==(const Error&, const Error&) = default;
};

template <class T>
using Result = std::expected<T, Error>;

// An Error whose message is the formatted text.
template <class... Args>
[[nodiscard]] Error make_error(fmt::format_string<Args...> format, Args&&... args) {
  return Error{fmt::format(format, std::forward<Args>(args)...)};
}

// `return fail("...", ...)` from a function returning Result<T>.
template <class... Args>
[[nodiscard]] std::unexpected<Error> fail(fmt::format_string<Args...> format, Args&&... args) {
  return std::unexpected(Error{fmt::format(format, std::forward<Args>(args)...)});
}

// Passes a failed result's error up with the formatted context in front ("context: cause").
// REQUIRES: !result.has_value().
template <class T, class... Args>
[[nodiscard]] std::unexpected<Error> propagate(const Result<T>& result, fmt::format_string<Args...> context,
                                               Args&&... args) {
  return std::unexpected(result.error().with_context(fmt::format(context, std::forward<Args>(args)...)));
}

}  // namespace velmorrith::support
