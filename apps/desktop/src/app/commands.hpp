#pragma once
// The command matcher: the table of the 143 application commands, each with the kind of its
// handler, and `invoke_handler`, which hands a request to its command's handler or declines an
// unknown name (the shell then answers "Command <name> not found").
//
// Kinds: a synchronous handler replies before it returns, on the delivering thread; an
// asynchronous one hands the request to the async runtime and returns at once; the matcher
// serves eight commands itself. A command whose body is not built yet answers
// "command <name> is not implemented yet".

#include <span>
#include <string_view>

#include "velmorrith/platform/shell.hpp"

namespace velmorrith::desktop::app {

enum class CommandKind { sync, async, matcher };

struct CommandEntry {
  std::string_view name;
  CommandKind kind;
  void (*handler)(platform::shell::CommandRequest);
};

// Every command, sorted by name.
[[nodiscard]] std::span<const CommandEntry> command_table();
// The entry whose name equals `name` byte for byte, or nullptr.
[[nodiscard]] const CommandEntry* find_command(std::string_view name);

[[nodiscard]] bool invoke_handler(platform::shell::CommandRequest request);

// The error text of a command whose body is not built yet.
[[nodiscard]] std::string not_implemented(std::string_view command);

}  // namespace velmorrith::desktop::app
