#pragma once
// The desktop backend: the shell's windows as real GTK windows, each showing its page in a
// WebKit view, with a notification-area indicator and global key grabs as the shell's tray and
// shortcut facilities. Pages are served from the application context's assets through the
// "velmorrith://app" scheme with the context's policy as their Content-Security-Policy header,
// and a page's commands come back through the same scheme as POSTs to "/ipc/<command>", so no
// network port is opened. The calling window is always the one whose view sent the request.
// Events reach a page through its bridge ("/__velmorrith/bridge.js", the same page-side calls
// as the loopback transport's): each one is handed in as a string argument, never as script.
//
// Threads: GTK and WebKit run on one thread the backend starts and joins (every widget is
// touched only there). realise(), destroyed() and monitor_for() are called on the shell's loop
// and wait for the GTK thread; the GTK thread never waits for the loop (what the user does is
// posted to it), so the two cannot block each other. Commands go to the shell's dispatcher,
// never run on the GTK thread, and each reply finishes its request on the GTK thread once, also
// when the page is gone by then.
//
// Tray: a StatusNotifier indicator (AppIndicator) whose tooltip is the indicator's title and
// whose images are PNG files written under `runtime_dir`; with no panel's watcher on the bus, a
// status icon in an XEmbed tray (the same image, menu and tooltip). Indicator hosts open the menu
// on any click and report no button releases, and the status icon does the same, so no pointer
// events are reported: a middle click chooses the first menu item instead.
//
// Shortcuts: X11 key grabs (keybinder); a grab another client holds fails the registration.
// Only presses are reported (the grab sees no releases).
//
// Dialogs: GTK's file choosers, shown without a parent window; each call waits for the user.

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "velmorrith/platform/dialog.hpp"
#include "velmorrith/platform/shell.hpp"

namespace velmorrith::platform::shell {

struct DesktopOptions {
  // The X display to open; nullopt: $DISPLAY.
  std::optional<std::string> display;
  // The body limit of each command (nullopt: unknown, refused); null means 32 MiB for all.
  std::function<std::optional<std::size_t>(std::string_view command)> body_limit;
  // Where the indicator's images are written (a private folder is made inside); empty: the
  // system's temporary folder.
  std::filesystem::path runtime_dir;
  // Where the pages' web engine keeps its site data (storage, HSTS list, media keys) and its
  // cache. Empty: the engine's defaults, folders named after the program under the user's XDG
  // data and cache folders, whatever data directory the program was given.
  std::filesystem::path website_data_dir;
  std::filesystem::path website_cache_dir;
  // The indicator's identifier on the bus.
  std::string indicator_id = "velmorrith";
};

class DesktopBackend final : public Backend {
 public:
  // Starts the GTK thread and opens the display; fails when no display answers, and when it was
  // called before in this process (GTK keeps its first display for the process's life).
  static Result<std::unique_ptr<DesktopBackend>> start(DesktopOptions options = {});
  ~DesktopBackend() override;
  DesktopBackend(const DesktopBackend&) = delete;
  DesktopBackend& operator=(const DesktopBackend&) = delete;

  // The application whose windows this backend shows; set once the App is built, before run().
  void attach(std::weak_ptr<App> app);
  // Closes every window and joins the GTK thread (the destructor does too). Call it once the
  // loop has ended while the App is still held, so the App is never let go on the GTK thread.
  void shutdown();

  // The facilities that live on this backend's thread, for Builder::tray_facility and
  // Builder::shortcuts_facility. They report to the shell's loop once attach() was called.
  [[nodiscard]] std::shared_ptr<tray::Tray> tray();
  [[nodiscard]] std::shared_ptr<shortcuts::GlobalShortcuts> shortcuts();
  // GTK's save dialog and folder chooser, for the commands that ask the user for a place. Call
  // them from a blocking worker: each waits for the user.
  [[nodiscard]] std::shared_ptr<dialog::Dialogs> dialogs();

  Result<void> realise(const WindowState& state, std::string_view op) override;
  void destroyed(const std::string& label) override;
  std::optional<Monitor> monitor_for(const WindowState& state) override;

  // Runs `script` in the window's page and returns its result as text (tests and diagnostics).
  Result<std::string> evaluate(std::string_view label, std::string script,
                               std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // The kernel's id of the GTK thread while it runs, 0 once it was joined (diagnostics).
  [[nodiscard]] long thread_tid() const;
  // The X11 window id of the label's top-level window; nullopt when it has none.
  std::optional<unsigned long> native_id(std::string_view label);

  struct Impl;

 private:
  explicit DesktopBackend(std::shared_ptr<Impl> impl);
  std::shared_ptr<Impl> impl_;
};

// Whether a display is named in the environment (DISPLAY or WAYLAND_DISPLAY).
[[nodiscard]] bool display_named();

// The keybinder form of a combination: "Ctrl+Shift+K" -> "<Ctrl><Shift>K".
[[nodiscard]] std::string accelerator_text(const shortcuts::Combination& c);

}  // namespace velmorrith::platform::shell
