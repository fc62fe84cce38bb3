#pragma once
// The access-control table the shell checks every call against (15 areas: the application's
// own commands and the shell's), and the three capabilities granted at start-up.

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "velmorrith/platform/shell_acl.hpp"

namespace velmorrith::desktop::app {

namespace acl = platform::shell::acl;

// The command name with every "_" written as "-".
[[nodiscard]] std::string kebab(std::string_view command);

// The 15 manifests: "__app-acl__" (an allow and a deny permission per application command),
// "autostart", the core areas, "dialog", "global-shortcut" and "notification".
[[nodiscard]] acl::Table build_acl_table();

// The permissions of "localhost", in their order: 131 application commands and three of the
// shell.
[[nodiscard]] std::span<const std::string_view> localhost_permissions();

// "localhost" (main, live-compact), "session-token" (main), "kept-ocr-reader" (kept-ocr).
[[nodiscard]] std::vector<acl::Capability> runtime_capabilities();

}  // namespace velmorrith::desktop::app
