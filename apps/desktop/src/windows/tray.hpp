#pragma once
// The tray icon and its menu, the status thread that makes them follow the capture state, the
// close rules of the main window, and the run-event callback with the exit step.
//
// Threads: the tray's handlers and handle_run_event run on the shell's loop (events reported
// on another thread are posted there); the status thread is "tray-status", owned by the
// managed TrayStatusUpdater and joined by the exit step.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string_view>
#include <thread>

#include "velmorrith/platform/shell.hpp"
#include "velmorrith/platform/tray.hpp"
#include "velmorrith/support/clock.hpp"

namespace velmorrith::desktop::windows {

// Counts webview teardowns reported to the front end.
struct WebviewLifecycle {
  std::atomic<std::uint64_t> teardowns{0};
};

// Whether the "hidden while capturing" notice was shown this run.
struct HiddenWhileCapturingNotified {
  std::atomic<bool> value{false};
};

// Whether a session started from the phone may begin; read when the main window is closed.
struct RemoteStartReady {
  std::atomic<bool> value{false};
};

// The marker that the close-to-tray explainer was shown.
struct CloseExplainer {
  std::filesystem::path marker;
  // Creates the marker unless it exists; true only for the call that created it. Any failure
  // (it exists, its folder is missing, access is refused) is false and reported nowhere.
  [[nodiscard]] bool claim() const;
};

inline constexpr std::string_view kTrayEndSessionEvent = "tray-end-session";
inline constexpr std::string_view kTraySomeoneObjectedEvent = "tray-someone-objected";

// What build_tray hands the status updater: the facility and the ids of the two items that
// follow the capture state.
struct TrayHandles {
  std::shared_ptr<platform::tray::Tray> tray;
  std::string end_session = "end_session";
  std::string someone_objected = "someone_objected";
  platform::tray::Image icon;  // the icon as built, the plain image of the status thread
};

// Shows the icon (the default window icon), tooltip "Velmorrith" and the four items.
[[nodiscard]] platform::shell::Result<TrayHandles> build_tray(platform::shell::App& app, platform::tray::Image icon);

// The icon with the red status dot in its bottom-right corner (32-bit float arithmetic).
[[nodiscard]] platform::tray::Image recording_image(const platform::tray::Image& icon);

// Shows "main" (then focuses it; never un-minimises) or creates it.
void bring_main_forward(platform::shell::App& app);
void handle_tray_click(platform::shell::App& app, const platform::tray::PointerEvent& e);
void handle_tray_menu(platform::shell::App& app, std::string_view id);

// The status thread's owner, a managed state: it looks at the capture state once a second on
// `clock` and applies a change to the tray, the two items and the main window's title.
class TrayStatusUpdater {
 public:
  TrayStatusUpdater() = default;
  ~TrayStatusUpdater() { stop(); }
  TrayStatusUpdater(const TrayStatusUpdater&) = delete;
  TrayStatusUpdater& operator=(const TrayStatusUpdater&) = delete;
  // Asks the thread to end and joins it. REQUIRES: not on the thread itself.
  void stop();

 private:
  friend support::Result<void> start_tray_status_updater(platform::shell::App&, TrayHandles, std::shared_ptr<support::Clock>);
  std::mutex mutex_;  // guards thread_
  std::jthread thread_;
};

// Makes the two status images and starts "tray-status"; registers its TrayStatusUpdater. Fails,
// registering nothing, with the system's reason when it refuses the thread (the start then ends
// with that line).
[[nodiscard]] support::Result<void> start_tray_status_updater(platform::shell::App& app, TrayHandles handles,
                                                              std::shared_ptr<support::Clock> clock);

// One look of the status thread: applies `capturing` when it differs from `applied`; returns
// the state now applied.
bool tray_status_updater(platform::shell::App& app, const TrayHandles& handles, const platform::tray::Image& plain,
                         const platform::tray::Image& recording, bool applied);

// The shell's run-event callback: the main window's close rules and teardown count, the
// refusal of the shell's own exit wish, and the exit step.
void handle_run_event(platform::shell::App& app, platform::shell::RunEvent& e);

}  // namespace velmorrith::desktop::windows
