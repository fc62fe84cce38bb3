#pragma once
// Toasts: a title and one line of text in the desktop's notification pop-up, sent with the
// program's display name and icon. show_notification() never makes its caller wait: each
// toast goes out on a short-lived thread of its own, and the exit step cancels and joins the
// ones still running (join_toasts).
//
// The first toast of the process records the toast identity (identifier, display name, icon
// path) that every later toast carries; there is no registry of identities on this desktop,
// so recording it is the whole registration. It runs once per process, on the first caller's
// thread, whether or not it succeeds; a racing caller waits until it has finished.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "velmorrith/platform/shell.hpp"

namespace velmorrith::desktop::base {

inline constexpr std::string_view kIconFileName = "notification-icon.png";

// The product name with white space trimmed; "Velmorrith" when none is left.
[[nodiscard]] std::string notification_display_name(std::optional<std::string_view> product_name);

struct ToastIdentity {
  std::string identifier;
  std::string display_name;
  std::optional<std::filesystem::path> icon;
};

// Records the identity later toasts carry.
[[nodiscard]] std::expected<void, std::string> register_toast_identity(std::string identifier, std::string display_name,
                                                                       std::optional<std::filesystem::path> icon);
// What the registration recorded; nullopt before it ran.
[[nodiscard]] std::optional<ToastIdentity> registered_identity();
// How many times the registration ran in this process (it runs once).
[[nodiscard]] int registrations();

// Prepares the icon, then registers the identity; runs only on the first call of the process.
void register_toast_identity_once(platform::shell::App& app);

// The built-in PNG (128 x 128, 8-bit RGBA).
[[nodiscard]] std::span<const std::uint8_t> notification_icon_png();

// Makes sure "notification-icon.png" in the data directory holds the built-in image (left as
// it is when its size equals the image's) and returns its path; nullopt when it cannot.
[[nodiscard]] std::optional<std::filesystem::path> prepare_notification_icon(platform::shell::App& app);

// Shows one toast and returns at once. When the system refuses its thread, the toast's title
// and text go to stderr as one line instead ("<title>: <text> (not shown as a notification:
// <reason>)"), and the program goes on.
void show_notification(platform::shell::App& app, std::string title, std::string text);
// The same for a notice told once (base/notices.hpp): one that no notification service takes (a
// headless start, a server, no service on the bus) is written to the program's standard error
// instead, in the same words ("<title>: <text>"), so it is never told to no one.
void show_notice(platform::shell::App& app, std::string title, std::string text);

// Cancels the toasts still being shown and joins their threads.
void join_toasts();

}  // namespace velmorrith::desktop::base
