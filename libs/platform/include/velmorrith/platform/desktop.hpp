#pragma once
// The desktop backend: the shell's windows as real GTK windows, each showing its page in a
// WebKit view. Pages are served from the application context's assets through the
// "velmorrith://app" scheme with the context's policy as their Content-Security-Policy header,
// and a page's commands come back through the same scheme as POSTs to "/ipc/<command>", so no
// network port is opened. The calling window is always the one whose view sent the request.
//
// Threads: GTK and WebKit run on one thread the backend starts and joins (every widget is
// touched only there). realise(), destroyed() and monitor_for() are called on the shell's loop
// and wait for the GTK thread; the GTK thread never waits for the loop, so the two cannot block
// each other. Commands go to the shell's dispatcher, never run on the GTK thread, and each reply
// finishes its request on the GTK thread once, also when the page is gone by then.

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "velmorrith/platform/shell.hpp"

namespace velmorrith::platform::shell {

struct DesktopOptions {
  // The body limit of each command (nullopt: unknown, refused); null means 32 MiB for all.
  std::function<std::optional<std::size_t>(std::string_view command)> body_limit;
};

class DesktopBackend final : public Backend {
 public:
  // Starts the GTK thread and opens the display; fails when no display answers.
  static Result<std::unique_ptr<DesktopBackend>> start(DesktopOptions options = {});
  ~DesktopBackend() override;
  DesktopBackend(const DesktopBackend&) = delete;
  DesktopBackend& operator=(const DesktopBackend&) = delete;

  // The application whose windows this backend shows; set once the App is built, before run().
  void attach(std::weak_ptr<App> app);

  Result<void> realise(const WindowState& state, std::string_view op) override;
  void destroyed(const std::string& label) override;
  std::optional<Monitor> monitor_for(const WindowState& state) override;

  // Runs `script` in the window's page and returns its result as text (tests and diagnostics).
  Result<std::string> evaluate(std::string_view label, std::string script,
                               std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // The X11 window id of the label's top-level window; nullopt when it has none.
  std::optional<unsigned long> native_id(std::string_view label);

  struct Impl;

 private:
  explicit DesktopBackend(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// Whether a display is named in the environment (DISPLAY or WAYLAND_DISPLAY).
[[nodiscard]] bool display_named();

}  // namespace velmorrith::platform::shell
