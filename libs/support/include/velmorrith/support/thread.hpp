#pragma once
// Named threads whose top level catches everything.
//
// spawn_named(name, fn) starts a std::jthread running fn (which may take the thread's
// std::stop_token), named `name` for debuggers and `top` (cut to the system's 15 bytes on a UTF-8
// character boundary). An exception escaping fn ends only that thread: it is reported on stderr
// as "[TH-01] thread '<name>' stopped by an exception: <what>" (always, diagnostics on or off,
// as it marks a bug), and the process goes on.
//
// The returned jthread requests stop and joins when destroyed; callers own and join it.

#include <concepts>
#include <expected>
#include <functional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <utility>

#include "velmorrith/support/error.hpp"

namespace velmorrith::support {

// The longest prefix of `name` of at most 15 bytes that ends on a UTF-8 character boundary.
[[nodiscard]] std::string thread_name_for_system(std::string_view name);

// What the user can do when the system refuses a thread for want of room (EAGAIN: the limit of
// processes or threads, or memory), appended to the reason.
inline constexpr std::string_view kThreadRefusedRemedy =
    "; the system allows no more threads just now: close some programs, or raise the limit of processes "
    "(ulimit -u), and try again";

// Starts the thread; fails with "could not start thread '<name>': <reason>" when the system
// refuses a new thread (with kThreadRefusedRemedy after a reason of want of room).
[[nodiscard]] Result<std::jthread> spawn_named_thread(std::string name,
                                                      std::move_only_function<void(std::stop_token)> body);

template <class F>
[[nodiscard]] Result<std::jthread> spawn_named(std::string name, F&& fn) {
  if constexpr (std::is_invocable_v<F, std::stop_token>) {
    return spawn_named_thread(std::move(name), std::forward<F>(fn));
  } else {
    static_assert(std::is_invocable_v<F>, "spawn_named needs fn() or fn(std::stop_token)");
    return spawn_named_thread(std::move(name),
                              [f = std::forward<F>(fn)](std::stop_token) mutable { std::invoke(f); });
  }
}

// Joins `t` unless it is the calling thread, which cannot wait for itself: that one is detached
// and ends on its own. Nothing when `t` holds no thread.
void join_unless_self(std::jthread& t);

// The name this thread was given by spawn_named (empty for other threads).
[[nodiscard]] const std::string& current_thread_name();

}  // namespace velmorrith::support
