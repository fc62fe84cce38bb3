#pragma once
// The error convention shared by every module: a failure is a value, `std::expected<T, Error>`,
// whose message reads "context: cause". Modules that need callers to branch on the kind of
// failure define their own error type; `Error` is for failures that are only ever reported.
// An error is passed up with VEL_TRY / VEL_ASSIGN_OR_RETURN (try.hpp): unchanged, as its text
// (`as_text`), or with context in front (`with_context`), in the line that passes it up.
//
//   Result<Config> load(const Path& p) {
//     VEL_ASSIGN_OR_RETURN(auto text, read_file(p), with_context("while loading {}", p.string()));
//     if (text.empty()) return fail("{} is empty", p.string());
//     ...
//   }
//
//   std::expected<Rows, std::string> rows_for_reply(Store& s) {
//     VEL_ASSIGN_OR_RETURN(auto rows, s.rows(), as_text);  // a module's error as its display text
//     ...
//   }

#include <exception>
#include <expected>
#include <new>
#include <system_error>
#include <string>
#include <string_view>
#include <type_traits>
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

// The display text of an error: a text as it is, `Error`'s message, or the text a module's error
// type gives through `to_string()`, `display()`, `text()` or a `text` field.
template <class E>
[[nodiscard]] std::string error_text(E&& error) {
  using Plain = std::remove_cvref_t<E>;
  if constexpr (std::is_same_v<Plain, Error>) {
    return std::forward<E>(error).message;
  } else if constexpr (std::is_constructible_v<std::string, E>) {
    return std::string(std::forward<E>(error));
  } else if constexpr (requires { std::string(error.to_string()); }) {
    return std::string(error.to_string());
  } else if constexpr (requires { std::string(error.display()); }) {
    return std::string(error.display());
  } else if constexpr (requires { std::string(error.text()); }) {
    return std::string(error.text());
  } else {
    static_assert(requires { std::string(error.text); },
                  "error_text: the error type has no text");
    return std::string(std::forward<E>(error).text);
  }
}

// Maps an error to `std::unexpected` of its text: `VEL_TRY(expr, as_text)` in a function whose
// error is a display text.
struct AsText {
  template <class E>
  [[nodiscard]] std::unexpected<std::string> operator()(E&& error) const {
    return std::unexpected(error_text(std::forward<E>(error)));
  }
};
inline constexpr AsText as_text{};

// Maps an error to one with `context` in front ("context: cause"): an `Error` stays an `Error`,
// any other error becomes its text.
struct AddContext {
  std::string context;

  [[nodiscard]] std::unexpected<Error> operator()(const Error& error) const {
    return std::unexpected(error.with_context(context));
  }
  template <class E>
    requires(!std::is_same_v<std::remove_cvref_t<E>, Error>)
  [[nodiscard]] std::unexpected<std::string> operator()(E&& error) const {
    std::string text = context;
    text.append(": ").append(error_text(std::forward<E>(error)));
    return std::unexpected(std::move(text));
  }
};

// `VEL_TRY(expr, with_context("while indexing {}", path))`: the context is formatted only when
// expr fails, since the mapping is written where the macro returns.
template <class... Args>
[[nodiscard]] AddContext with_context(fmt::format_string<Args...> context, Args&&... args) {
  return AddContext{fmt::format(context, std::forward<Args>(args)...)};
}

// The text of the exception being handled, for a catch block that turns a library's exception
// into an error value: its what() for a std::exception, else "an unknown exception".
// REQUIRES: called inside a catch block.
[[nodiscard]] inline std::string current_exception_text() {
  try {
    throw;
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "an unknown exception";
  }
}

// Whether the exception being handled is a failure of the call itself, not a library's refusal
// of what it was given: memory that could not be had (std::bad_alloc), or a thread, a file or
// another resource of the system (std::system_error, I/O failures among them). The rule that
// uses it is written beside the lock (mutex.hpp, "Judging a failure").
// REQUIRES: called inside a catch block.
[[nodiscard]] inline bool current_exception_is_the_callers() {
  try {
    throw;
  } catch (const std::bad_alloc&) {
    return true;
  } catch (const std::system_error&) {
    return true;
  } catch (...) {
    return false;
  }
}

}  // namespace velmorrith::support
