#pragma once
// The program's fatal stops and the process-wide hook that sees them.
//
// A panic is either the program's own fatal stop (`fatal`: the hook runs, the text goes to
// stderr, the process aborts) or an exception that escaped the top level of a thread or of a
// pooled job (the catch sites call `report_escaped_exception`, then go on as before). Either
// way the installed hook runs on the panicking thread, with the message and the place.
//
// Thread safety: every function may be called from any thread. Hooks may run on several threads
// at once; a panic raised inside a hook does not call the hooks again.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <source_location>
#include <string_view>

namespace velmorrith::support {

struct PanicInfo {
  // The text of the panic; nullopt when what was thrown carried no text.
  std::optional<std::string_view> message;
  std::string_view file;  // as the compiler recorded it
  std::uint32_t line = 0;
  std::uint32_t column = 0;
};

using PanicHook = std::function<void(const PanicInfo&)>;

// Replaces the installed hook and returns the one it replaces (an empty function when none was
// installed: the default does nothing beyond what the panic itself prints).
PanicHook replace_panic_hook(PanicHook hook);

// Installs `hook` only when `is_installed` holds of the hook installed now (an empty function
// when none is), checked and replaced in one step; whether it did. A caller that installed a
// hook puts back the one before it this way, without taking out one installed after its own.
bool replace_panic_hook_if(const std::function<bool(const PanicHook&)>& is_installed, PanicHook hook);

// Runs the installed hook for `info`.
void run_panic_hook(const PanicInfo& info);

// Prints `message` on stderr and aborts, after the hook has seen it.
[[noreturn]] void fatal(std::string_view message, std::source_location where = std::source_location::current());

// Tells the hook about an exception that escaped a top level at `where` (the catch site).
void report_escaped_exception(std::optional<std::string_view> what,
                              std::source_location where = std::source_location::current());

}  // namespace velmorrith::support
