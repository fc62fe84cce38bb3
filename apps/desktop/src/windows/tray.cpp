#include "windows/tray.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cmath>

#include "account/device_probes.hpp"
#include "account/updater.hpp"
#include "base/states.hpp"
#include "live/capture_session.hpp"
#include "live/transcript_bridge.hpp"
#include "models/model_prefetch.hpp"
#include "models/speech_model.hpp"
#include "velmorrith/support/thread.hpp"
#include "velmorrith/support/try.hpp"
#include "windows/live_shortcuts.hpp"
#include "windows/main_window.hpp"
#include "base/toasts.hpp"

namespace velmorrith::desktop::windows {

namespace shell = platform::shell;
namespace tray = platform::tray;
using namespace std::chrono_literals;

namespace {

constexpr std::string_view kTooltipIdle = "Velmorrith";
constexpr std::string_view kTooltipCapturing = "Velmorrith: capturing";
constexpr std::string_view kTitleIdle = "Velmorrith";
constexpr std::string_view kTitleRecording = "Velmorrith: recording";

// Runs `fn` on the loop: at once when already there, else posted (dropped once it has stopped).
void on_loop(const std::weak_ptr<shell::App>& weak, std::function<void(shell::App&)> fn) {
  auto app = weak.lock();
  if (!app) return;
  if (app->on_loop_thread()) {
    fn(*app);
    return;
  }
  (void)app->post([weak, fn = std::move(fn)] {
    if (auto a = weak.lock()) fn(*a);
  });
}

void show_toast(shell::App& app, std::string_view title, std::string_view text) {
  base::show_notification(app, std::string(title), std::string(text));
}

// A click on the icon opens its menu, on every host the desktop tray knows (a panel's indicator
// and an XEmbed tray alike), so the text names the menu's items rather than a click that opens.
void show_close_explainer(shell::App& app) {
  show_toast(app, "Velmorrith is still running",
             "It's in the system tray. Click its icon and choose Show Velmorrith to open it again, or Quit to end it.");
}

// The close rules of "main", decided from the state at this moment.
void main_close_requested(shell::App& app, shell::RunEvent& e) {
  bool capturing = app.state<live::CaptureSession>()->is_active();
  if (capturing) {
    e.prevent_default();
    if (auto w = app.get_window(kMainWindowLabel)) (void)w->hide();
    if (!app.state<HiddenWhileCapturingNotified>()->value.exchange(true)) {
      show_toast(app, "Velmorrith is running in the background",
                 "Capture is on. End the session from the tray or your phone.");
    }
    return;
  }
  auto explainer = app.state<CloseExplainer>();
  if (app.state<RemoteStartReady>()->value.load()) {
    e.prevent_default();
    if (auto w = app.get_window(kMainWindowLabel)) (void)w->hide();
  }
  // Not prevented: the window is destroyed once this returns, and the process stays.
  if (explainer->claim()) show_close_explainer(app);
}

// The exit step, in order: the capture streams, the update's install on exit, this part's
// threads, then the copies opened in other programs.
void exit_step(shell::App& app) {
  // A live session still running ends first: its workers hold the application and its capture.
  if (auto bridge = app.try_state<live::TranscriptBridge>()) live::transcript_bridge_stop(app, *bridge);
  if (auto capture = app.try_state<live::CaptureSession>()) capture->stop_streams();
  // A question read aloud ends too: its speak call holds a blocking-pool thread until it does.
  account::stop_speaking();
  // Background downloads end before the process does: cancelled, then joined.
  if (auto prefetch = app.try_state<models::ModelPrefetch>()) models::stop_prefetch(*prefetch);
  if (auto speech = app.try_state<models::SpeechModelDownload>()) models::speech_model_stop(*speech);
  account::run_exit_step(app);
  if (auto updater = app.try_state<TrayStatusUpdater>()) updater->stop();
  base::join_toasts();
  if (auto data = app.try_state<base::AppDataDir>()) base::clean_open_copies(data->path);
}

}  // namespace


bool CloseExplainer::claim() const {
  int fd = ::open(marker.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  ::close(fd);
  return true;
}


shell::Result<TrayHandles> build_tray(shell::App& app, tray::Image icon) {
  TrayHandles handles;
  handles.tray = app.tray();
  handles.icon = std::move(icon);
  tray::TrayConfig config;
  config.icon = handles.icon;
  config.tooltip = std::string(kTooltipIdle);
  config.menu = {{"show", "Show Velmorrith", true},
                 {handles.end_session, "End session", false},
                 {handles.someone_objected, "Someone objected", false},
                 {"quit", "Quit", true}};
  config.menu_on_left_click = false;
  std::weak_ptr<shell::App> weak = app.handle();
  VEL_TRY(handles.tray->create(
      std::move(config),
      [weak](const tray::PointerEvent& e) { on_loop(weak, [e](shell::App& a) { handle_tray_click(a, e); }); },
      [weak](const std::string& id) { on_loop(weak, [id](shell::App& a) { handle_tray_menu(a, id); }); }));
  return handles;
}

tray::Image recording_image(const tray::Image& icon) {
  tray::Image out = icon;
  const float w = static_cast<float>(icon.width);
  const float h = static_cast<float>(icon.height);
  const float m = std::min(w, h);
  const float r = 0.22f * m;
  const float b = std::max(0.04f * m, 1.0f);
  const float cx = w - r - b;
  const float cy = h - r - b;
  for (std::uint32_t y = 0; y < icon.height; ++y) {
    for (std::uint32_t x = 0; x < icon.width; ++x) {
      const float dx = static_cast<float>(x) + 0.5f - cx;
      const float dy = static_cast<float>(y) + 0.5f - cy;
      const float d = std::sqrt(dx * dx + dy * dy);
      std::uint8_t* p = out.rgba.data() + (std::size_t{y} * icon.width + x) * 4;
      if (d <= r) {
        p[0] = 224, p[1] = 36, p[2] = 36, p[3] = 255;
      } else if (d <= r + b) {
        p[0] = 255, p[1] = 255, p[2] = 255, p[3] = 255;
      }
    }
  }
  return out;
}

void bring_main_forward(shell::App& app) {
  if (auto w = app.get_window(kMainWindowLabel)) {
    (void)w->show();
    (void)w->set_focus();
    return;
  }
  (void)create_main_window(app);
}

void handle_tray_click(shell::App& app, const tray::PointerEvent& e) {
  if (e.kind == tray::PointerEvent::Kind::click && e.button == tray::MouseButton::left &&
      e.state == tray::ButtonState::up) {
    bring_main_forward(app);
  }
}

void handle_tray_menu(shell::App& app, std::string_view id) {
  if (id == "show") {
    bring_main_forward(app);
  } else if (id == "end_session") {
    (void)app.emit(kTrayEndSessionEvent, "null");
  } else if (id == "someone_objected") {
    (void)app.emit(kTraySomeoneObjectedEvent, "null");
  } else if (id == "quit") {
    app.exit(0);
  }
}

void TrayStatusUpdater::stop() {
  std::lock_guard lk(mutex_);
  if (!thread_.joinable()) return;
  thread_.request_stop();
  // The thread itself may hold the last handle of the application; it cannot join itself.
  support::join_unless_self(thread_);
}

bool tray_status_updater(shell::App& app, const TrayHandles& handles, const tray::Image& plain,
                         const tray::Image& recording, bool applied) {
  bool capturing = app.state<live::CaptureSession>()->is_active();
  if (capturing == applied) return applied;
  // Applied on the loop, without waiting for it: the exit step joins this thread from there.
  std::weak_ptr<shell::App> weak = app.handle();
  on_loop(weak, [handles, image = capturing ? recording : plain, capturing](shell::App& a) {
    (void)handles.tray->set_tooltip(std::string(capturing ? kTooltipCapturing : kTooltipIdle));
    (void)handles.tray->set_item_enabled(handles.end_session, capturing);
    (void)handles.tray->set_item_enabled(handles.someone_objected, capturing);
    (void)handles.tray->set_icon(image);
    if (auto w = a.get_window(kMainWindowLabel)) (void)w->set_title(std::string(capturing ? kTitleRecording : kTitleIdle));
  });
  return capturing;
}

support::Result<void> start_tray_status_updater(shell::App& app, TrayHandles handles, std::shared_ptr<support::Clock> clock) {
  tray::Image plain = handles.icon;
  tray::Image recording = recording_image(plain);
  auto owner = std::make_shared<TrayStatusUpdater>();
  std::weak_ptr<shell::App> weak = app.handle();
  auto t = support::spawn_named("tray-status", [weak, handles = std::move(handles), plain = std::move(plain),
                                                recording = std::move(recording), clock](std::stop_token st) {
    bool applied = false;
    while (clock->sleep_for(1s, st)) {
      auto app = weak.lock();
      if (!app) return;
      try {
        applied = tray_status_updater(*app, handles, plain, recording, applied);
      } catch (...) {
        // A failed look changes nothing; the next one tries again.
      }
    }
  });
  VEL_TRY(t);
  {
    std::lock_guard lk(owner->mutex_);
    owner->thread_ = std::move(*t);
  }
  app.manage(std::move(owner));
  return {};
}

void handle_run_event(shell::App& app, shell::RunEvent& e) {
  switch (e.kind()) {
    case shell::RunEventKind::window_destroyed:
      if (e.label() == kMainWindowLabel) {
        app.state<WebviewLifecycle>()->teardowns.fetch_add(1);
        (void)release(app);
      }
      break;
    case shell::RunEventKind::window_close_requested:
      if (e.label() == kMainWindowLabel) main_close_requested(app, e);
      break;
    case shell::RunEventKind::exit_requested:
      // Closing the last window never ends the process: the program lives on in the tray.
      if (!e.code()) e.prevent_default();
      break;
    case shell::RunEventKind::exit:
      exit_step(app);
      break;
    default:
      break;
  }
}

}  // namespace velmorrith::desktop::windows
