#pragma once
// One way to write a command: its parameters, in their order; where its body runs; what it
// answers.
//
//   void folder_grant_list(CommandRequest req) {
//     base::on_task(std::move(req), base::args(base::state<RetrievalState>("state")),
//                   [](CommandRequest&, const std::shared_ptr<RetrievalState>& state) -> Answer {...});
//   }
//
// The parameters are read in the order given, with the argument readers' exact texts; the first
// failure is the call's reply and the body does not run. `now` answers on the delivering thread
// (a synchronous command, or one the matcher serves); `on_task` returns at once and reads the
// parameters and runs the body on a runtime task; `on_own_thread` does the same on a thread of
// its own, for a body that may wait for minutes on something no other command needs, so that it
// keeps no task worker from the others.
//
// What the body returns is the reply: a `Reply` as it is; nothing (void) as null; a JSON value,
// a flag or a number as that value; an optional as null when empty; a `std::expected` of any of
// these as its error text or its value. A JSON text (what the wire writers give) goes out as
// `Reply::ok(text)`. A body that hands the request on to work that answers later (a dialog
// waiting for the user) returns `Handed`.
//
// A body that throws is answered once, with the exception's text ("the command failed
// unexpectedly" when it has none), on either form, and noted in the diagnostics: the caller
// never waits for a reply that cannot come.

#include <concepts>
#include <cstdint>
#include <exception>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>

#include "base/args.hpp"
#include "velmorrith/platform/shell.hpp"
#include "velmorrith/support/diag.hpp"
#include "velmorrith/support/json.hpp"
#include "velmorrith/support/try.hpp"

namespace velmorrith::desktop::base {

namespace shell = platform::shell;

// ---- parameters

// One parameter: `read(args)` gives its value or the reply's error text. A reader of what is
// not an argument (the raw upload and its headers) takes the request instead of the `Args`.
template <class F>
struct Param {
  F read;
};

// A parameter with a reader of its own (a list, several keys read as one, the uploaded file).
template <class F>
[[nodiscard]] constexpr Param<F> param(F read) {
  return {std::move(read)};
}

[[nodiscard]] inline auto text(std::string_view key) {
  return param([key](const Args& a) { return a.text(key); });
}
[[nodiscard]] inline auto optional_text(std::string_view key) {
  return param([key](const Args& a) { return a.optional_text(key); });
}
[[nodiscard]] inline auto flag(std::string_view key) {
  return param([key](const Args& a) { return a.flag(key); });
}
[[nodiscard]] inline auto optional_flag(std::string_view key) {
  return param([key](const Args& a) { return a.optional_flag(key); });
}
// Any JSON value, null included.
[[nodiscard]] inline auto value(std::string_view key) {
  return param([key](const Args& a) { return a.value(key); });
}
[[nodiscard]] inline auto unsigned_int(std::string_view key, unsigned bits) {
  return param([key, bits](const Args& a) { return a.unsigned_int(key, bits); });
}
[[nodiscard]] inline auto optional_unsigned_int(std::string_view key, unsigned bits) {
  return param([key, bits](const Args& a) { return a.optional_unsigned_int(key, bits); });
}
// An enumeration by its wire values, given as `E` (the value's index as E).
template <class E = std::size_t>
[[nodiscard]] auto enumeration(std::string_view key, std::span<const std::string_view> values,
                               std::optional<std::size_t> fallback = std::nullopt) {
  return param([key, values, fallback](const Args& a) -> std::expected<E, std::string> {
    VEL_ASSIGN_OR_RETURN(auto i, a.enumeration(key, values, fallback));
    return static_cast<E>(i);
  });
}
// The managed state of type T; "state not managed for field `key` ..." when there is none.
template <class T>
[[nodiscard]] auto state(std::string_view key) {
  return param([key](const Args& a) { return a.state<T>(key); });
}

template <class... F>
struct Params {
  std::tuple<Param<F>...> list;
};

template <class... F>
[[nodiscard]] constexpr Params<F...> args(Param<F>... p) {
  return {{std::move(p)...}};
}

// ---- answers

// The body handed the request on; the work it started answers.
struct Handed {};

// What most bodies return: their reply, or the text of what went wrong.
using Answer = std::expected<shell::Reply, std::string>;

// A refusal in the body's own words, for any of the expected answers.
[[nodiscard]] inline std::unexpected<std::string> refused(std::string_view text) {
  return std::unexpected(std::string(text));
}

namespace command_detail {

template <class T>
concept JsonScalar = std::same_as<T, bool> || (std::integral<T> && !std::same_as<T, char>);

template <class T>
struct is_expected : std::false_type {};
template <class T>
struct is_expected<std::expected<T, std::string>> : std::true_type {};

template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};

// A plain string would be ambiguous (a JSON text or a text value?): a body says which, with
// `Reply::ok(text)` or `json::Value(text)`.
template <class T>
shell::Reply reply_of(T&& v) {
  using V = std::remove_cvref_t<T>;
  if constexpr (std::same_as<V, shell::Reply>) {
    return std::forward<T>(v);
  } else if constexpr (std::same_as<V, json::Value>) {
    return shell::Reply::ok(v);
  } else if constexpr (JsonScalar<V>) {
    return shell::Reply::ok(json::Value(v));
  } else if constexpr (is_optional<V>::value) {
    if (!v) return shell::Reply::null();
    return reply_of(std::move(*v));
  } else if constexpr (is_expected<V>::value) {
    if (!v) return shell::Reply::error(v.error());
    if constexpr (std::is_void_v<typename V::value_type>) {
      return shell::Reply::null();
    } else {
      return reply_of(std::move(*v));
    }
  } else {
    static_assert(sizeof(V) == 0, "a command body returns a Reply, a JSON value, a flag, a number, an optional or an expected of these");
  }
}

template <class Body, class... V>
void answer(shell::CommandRequest& req, Body& body, V&&... values) {
  using R = std::invoke_result_t<Body&, shell::CommandRequest&, V&&...>;
  if constexpr (std::is_void_v<R>) {
    body(req, std::forward<V>(values)...);
    req.responder.reply(shell::Reply::null());
  } else if constexpr (std::same_as<R, Handed>) {
    (void)body(req, std::forward<V>(values)...);
  } else {
    req.responder.reply(reply_of(body(req, std::forward<V>(values)...)));
  }
}

template <class F>
decltype(auto) read_one(const Param<F>& p, const Args& a, const shell::CommandRequest& req) {
  if constexpr (std::invocable<const F&, const Args&>) {
    return p.read(a);
  } else {
    return p.read(req);
  }
}

template <class F>
using value_of =
    typename std::remove_cvref_t<decltype(read_one(std::declval<const Param<F>&>(), std::declval<const Args&>(),
                                                   std::declval<const shell::CommandRequest&>()))>::value_type;

template <class... F, std::size_t... I>
bool read_all(const shell::CommandRequest& req, const std::tuple<Param<F>...>& list,
              std::tuple<std::optional<value_of<F>>...>& values, std::string& failure, std::index_sequence<I...>) {
  const Args a(req);
  // Left to right, stopping at the first failure.
  [[maybe_unused]] auto one = [&](const auto& p, auto& slot) {
    auto v = read_one(p, a, req);
    if (!v) {
      failure = std::move(v.error());
      return false;
    }
    slot.emplace(std::move(*v));
    return true;
  };
  return (one(std::get<I>(list), std::get<I>(values)) && ...);
}

// Reads the parameters, runs the body and answers; a throw anywhere is answered once.
template <class Body, class... F>
void run(shell::CommandRequest& req, const Params<F...>& params, Body& body) {
  try {
    std::tuple<std::optional<value_of<F>>...> values;
    std::string failure;
    if (!read_all(req, params.list, values, failure, std::index_sequence_for<F...>{})) {
      req.responder.reply(shell::Reply::error(failure));
      return;
    }
    std::apply([&](auto&... v) { answer(req, body, std::move(*v)...); }, values);
  } catch (const std::exception& e) {
    support::diag("TH-02", "command {} stopped by an exception: {}", req.command, e.what());
    req.responder.reply(shell::Reply::error(e.what()));  // ignored when the body had answered
  } catch (...) {
    support::diag("TH-02", "command {} stopped by an exception", req.command);
    req.responder.reply(shell::Reply::error("the command failed unexpectedly"));
  }
}

}  // namespace command_detail

// Answers before it returns, on the delivering thread.
template <class... F, class Body>
void now(shell::CommandRequest req, Params<F...> params, Body body) {
  command_detail::run(req, params, body);
}
template <class Body>
void now(shell::CommandRequest req, Body body) {
  now(std::move(req), Params<>{}, std::move(body));
}

// Returns at once; the parameters are read and the body runs on a runtime task.
template <class... F, class Body>
void on_task(shell::CommandRequest req, Params<F...> params, Body body) {
  auto app = req.app;
  app->runtime().spawn([req = std::move(req), params = std::move(params), body = std::move(body)]() mutable {
    command_detail::run(req, params, body);
  });
}
template <class Body>
void on_task(shell::CommandRequest req, Body body) {
  on_task(std::move(req), Params<>{}, std::move(body));
}

// Returns at once; the parameters are read and the body runs on a thread of its own. A thread
// that cannot be had is the reply, with its reason ("the program is shutting down" at exit).
template <class... F, class Body>
void on_own_thread(shell::CommandRequest req, Params<F...> params, Body body) {
  auto app = req.app;
  // Shared, so that the request is still here to answer when the thread is refused.
  auto shared = std::make_shared<shell::CommandRequest>(std::move(req));
  auto started = app->runtime().spawn_own_thread([shared, params = std::move(params), body = std::move(body)]() mutable {
    command_detail::run(*shared, params, body);
  });
  if (!started) shared->responder.reply(shell::Reply::error(started.error()));
}

}  // namespace velmorrith::desktop::base
