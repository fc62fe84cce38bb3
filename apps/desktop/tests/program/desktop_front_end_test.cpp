// The embedded front end in real windows, in this process: the program's own setup, context,
// policy and commands behind the desktop backend on a private X display with a window manager.
// The fixture pages call through the windows' scheme, receive their events, cannot name
// another window, and the compact window's stacking and click-through reach the display.
#include <gtest/gtest.h>

#include <array>
#include <thread>

#include "app/app_context.hpp"
#include "app/commands.hpp"
#include "app/setup.hpp"
#include "support/live_program.hpp"
#include "velmorrith/audio_capture_testing/test_tokens.hpp"
#include "velmorrith/platform/dbus_testing.hpp"
#include "velmorrith/platform/desktop.hpp"
#include "velmorrith/platform/status_notifier_watcher.hpp"
#include "velmorrith/platform/xvfb_fixture.hpp"
#include "velmorrith/support_testing/own_process.hpp"
#include "windows/compact_window.hpp"
#include "windows/live_shortcuts.hpp"
#include "windows/tray.hpp"

// Last: Xlib's macros would clash with the names above.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#undef None
#undef Bool
#undef Status

namespace shell = velmorrith::platform::shell;
using namespace velmorrith::desktop;
using namespace velmorrith::desktop::testing_live;
using velmorrith::platform::screen::testing::XvfbServer;

namespace {

std::string wait_for(shell::DesktopBackend& backend, const std::string& label, const std::string& script,
                     const std::string& want = {}) {
  std::string last;
  auto deadline = std::chrono::steady_clock::now() + 30s;
  while (std::chrono::steady_clock::now() < deadline) {
    auto r = backend.evaluate(label, script);
    if (r && !r->empty() && *r != "undefined") {
      last = *r;
      if (want.empty() || last == want) return last;
    }
    std::this_thread::sleep_for(100ms);
  }
  return last;
}

std::vector<Window> stacking(Display* d) {
  Atom prop = XInternAtom(d, "_NET_CLIENT_LIST_STACKING", False);
  Atom type;
  int format;
  unsigned long n = 0, rest;
  unsigned char* data = nullptr;
  std::vector<Window> out;
  if (XGetWindowProperty(d, DefaultRootWindow(d), prop, 0, 1024, False, XA_WINDOW, &type, &format, &n, &rest, &data) ==
          Success &&
      data != nullptr) {
    auto* w = reinterpret_cast<Window*>(data);
    out.assign(w, w + n);
  }
  if (data != nullptr) XFree(data);
  return out;
}

// A private display with a window manager and a session bus, and the program's own setup,
// context, policy and commands behind the desktop backend on it. Each case opens the display,
// adds what it needs, then starts the program; the program stops before the rest goes.
class DesktopFrontEnd : public ::testing::Test {
 protected:
  // False when Xvfb cannot start here (skip_reason_ says why).
  bool open_display() {
    setenv("NO_AT_BRIDGE", "1", 1);
    auto x = XvfbServer::start(1600, 1000);
    if (!x) {
      skip_reason_ = x.error().message;
      return false;
    }
    x_ = std::move(*x);
    setenv("DISPLAY", x_->display().c_str(), 1);
    bus_.emplace();
    return true;
  }

  // REQUIRES: open_display() was true.
  void start_window_manager() {
    ASSERT_TRUE(wm_.spawn({"/usr/bin/openbox", "--sm-disable"}, {{"DISPLAY", x_->display()}}, tmp_.dir / "wm.out",
                          tmp_.dir / "wm.err", false));
  }

  // REQUIRES: open_display() was true. `live_shortcuts`: the program's shortcut handler too.
  void start_program(bool live_shortcuts) {
    shell::DesktopOptions options;
    options.display = x_->display();
    options.runtime_dir = tmp_.dir / "run";
    auto started = shell::DesktopBackend::start(options);
    ASSERT_TRUE(started) << started.error().message;
    shell::DesktopBackend* backend = started->get();
    shell::Builder b;
    b.invoke_handler(&app::invoke_handler);
    if (live_shortcuts) b.global_shortcut(&windows::on_live_shortcut);
    b.tray_facility(backend->tray()).shortcuts_facility(backend->shortcuts());
    b.backend(std::move(*started));
    app::SetupOptions opts{tmp_.dir / "data", false};
    b.setup([opts](shell::App& app) { return app::setup_app(app, opts); });
    auto built = b.build(app::shell_context(std::make_shared<const app::AppContext>(app::build_app_context())));
    ASSERT_TRUE(built) << built.error().message;
    app_ = *built;
    backend_ = backend;  // the App owns it from here
    backend_->attach(app_);
    loop_ = std::thread([app = app_] {
      app->run([](shell::App& a, shell::RunEvent& e) {
        if (e.kind() == shell::RunEventKind::exit_requested && !e.code()) e.prevent_default();
        else windows::handle_run_event(a, e);
      });
    });
  }

  void TearDown() override {
    if (loop_.joinable()) {
      app_->exit(0);
      loop_.join();
    }
    if (backend_ != nullptr) backend_->shutdown();
  }

  std::string skip_reason_;
  std::unique_ptr<XvfbServer> x_;
  std::optional<velmorrith::platform::testing::SessionBus> bus_;
  std::optional<velmorrith::platform::testing::StatusNotifierWatcher> watcher_;
  TempDir tmp_{"velmorrith-front"};
  Child wm_;
  shell::DesktopBackend* backend_ = nullptr;
  std::shared_ptr<shell::App> app_;
  std::thread loop_;
};

}  // namespace

TEST_F(DesktopFrontEnd, FixturePagesThroughTheSchemeStackingAndClickThrough) {
  if (velmorrith::testing::ran_in_own_process()) return;
  if (!open_display()) GTEST_SKIP() << "Xvfb could not start here: " << skip_reason_;
  ASSERT_NO_FATAL_FAILURE(start_window_manager());
  ASSERT_NO_FATAL_FAILURE(start_program(true));
  std::shared_ptr<shell::App>& app = app_;
  shell::DesktopBackend* backend = backend_;

  // The fixture's call through the scheme answered.
  EXPECT_EQ(wait_for(*backend, "main", "document.body.dataset.active", "false"), "false");
  EXPECT_EQ(wait_for(*backend, "main", "document.getElementById('window').textContent"), "main");

  // The compact window: its own update comes back to it as an event, and to no other page.
  ASSERT_TRUE(app->post([a = app] { (void)windows::compact_window_open(*a); }));
  EXPECT_EQ(wait_for(*backend, "live-compact", "document.body.dataset.lastEvent || ''", "live-compact-state"),
            "live-compact-state");
  ASSERT_TRUE(app->emit_to("live-compact", "probe", "{}"));
  EXPECT_EQ(wait_for(*backend, "live-compact", "document.body.dataset.lastEvent || ''", "probe"), "probe");
  EXPECT_EQ(wait_for(*backend, "main", "document.body.dataset.lastEvent || 'none'"), "none");

  // A page cannot call as another window by naming it.
  (void)backend->evaluate("live-compact",
                          "window.velmorrith.invoke('session_token_load', {}, {headers: {'X-Velmorrith-Window': 'main'}})"
                          ".then(() => { document.body.dataset.forged = 'answered'; })"
                          ".catch(e => { document.body.dataset.forged = e.message; }); 'asked'");
  EXPECT_EQ(wait_for(*backend, "live-compact", "document.body.dataset.forged || ''"),
            "Command session_token_load not allowed by ACL");

  Display* d = XOpenDisplay(x_->display().c_str());
  ASSERT_NE(d, nullptr);
  auto main_id = backend->native_id("main");
  auto compact_id = backend->native_id("live-compact");
  ASSERT_TRUE(main_id && compact_id);

  // Live shortcuts: one pressed on the display sends "live-shortcut" to "main"; one another
  // client of the display holds is listed as failed.
  KeyCode b_key = XKeysymToKeycode(d, XStringToKeysym("b"));
  XGrabKey(d, b_key, ControlMask | ShiftMask, DefaultRootWindow(d), True, GrabModeAsync, GrabModeAsync);
  XSync(d, False);
  (void)backend->evaluate("main",
                          "window.velmorrith.invoke('live_shortcuts_set', {bindings: ["
                          "{action: 'answer', keys: 'Ctrl+Shift+A'}, {action: 'screenshot', keys: 'Ctrl+Shift+B'}]})"
                          ".then(r => { document.body.dataset.failed = JSON.stringify(r); })"
                          ".catch(e => { document.body.dataset.failed = 'error: ' + e.message; }); 'asked'");
  EXPECT_EQ(wait_for(*backend, "main", "document.body.dataset.failed || ''"), R"(["screenshot"])");
  std::string press = "DISPLAY=" + x_->display() + " xdotool key ctrl+shift+a";
  ASSERT_EQ(std::system(press.c_str()), 0);
  EXPECT_EQ(wait_for(*backend, "main", "document.body.dataset.lastEvent || ''", "live-shortcut"), "live-shortcut");

  // Minimised by the user through the window manager, and back: the window's state follows.
  auto minimised = [&] { return app->get_window("main")->state()->minimised; };
  XIconifyWindow(d, *main_id, DefaultScreen(d));
  XSync(d, False);
  for (int i = 0; i < 50 && !minimised(); ++i) std::this_thread::sleep_for(100ms);
  EXPECT_TRUE(minimised());
  ASSERT_TRUE(app->get_window("main")->unminimize());
  for (int i = 0; i < 50 && minimised(); ++i) std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(minimised());

  // On top: "live-compact" above "main" in the window manager's stacking.
  ASSERT_TRUE(app->post([a = app] { (void)windows::compact_window_set_on_top(*a, true); }));
  bool above = false;
  for (int i = 0; i < 50 && !above; ++i) {
    auto order = stacking(d);
    auto m = std::find(order.begin(), order.end(), *main_id);
    auto c = std::find(order.begin(), order.end(), *compact_id);
    above = m != order.end() && c != order.end() && c > m;
    if (!above) std::this_thread::sleep_for(100ms);
  }
  EXPECT_TRUE(above);

  // Click-through: a click over the compact window lands in "main" below it.
  (void)backend->evaluate("main", "document.addEventListener('click', () => { document.body.dataset.clicked = 'yes'; }); 'ok'");
  (void)backend->evaluate("live-compact",
                          "document.addEventListener('click', () => { document.body.dataset.clicked = 'yes'; }); 'ok'");
  ASSERT_TRUE(app->post([a = app] { (void)windows::compact_window_set_click_through(*a, true); }));
  std::this_thread::sleep_for(500ms);
  // A point over both windows: the middle of where they overlap.
  auto rect = [&](Window w) {
    XWindowAttributes a;
    XGetWindowAttributes(d, w, &a);
    int rx = 0, ry = 0;
    Window child;
    XTranslateCoordinates(d, w, DefaultRootWindow(d), 0, 0, &rx, &ry, &child);
    return std::array<int, 4>{rx, ry, rx + a.width, ry + a.height};
  };
  auto m = rect(*main_id), c = rect(*compact_id);
  int cx = (std::max(m[0], c[0]) + std::min(m[2], c[2])) / 2;
  int cy = (std::max(m[1], c[1]) + std::min(m[3], c[3])) / 2;
  ASSERT_TRUE(cx > std::max(m[0], c[0]) && cy > std::max(m[1], c[1]))
      << "main " << m[0] << "," << m[1] << "-" << m[2] << "," << m[3] << " compact " << c[0] << "," << c[1] << "-" << c[2]
      << "," << c[3];
  std::string click = "DISPLAY=" + x_->display() + " xdotool mousemove " + std::to_string(cx) + " " +
                      std::to_string(cy) + " click 1";
  ASSERT_EQ(std::system(click.c_str()), 0);
  EXPECT_EQ(wait_for(*backend, "main", "document.body.dataset.clicked || ''", "yes"), "yes");
  EXPECT_EQ(wait_for(*backend, "live-compact", "document.body.dataset.clicked || 'no'"), "no");
  XCloseDisplay(d);
}

namespace {

// The window manager's close of a client, as a click on its title bar's close button sends it.
void close_from_title_bar(Display* d, Window w) {
  XEvent e{};
  e.xclient.type = ClientMessage;
  e.xclient.window = w;
  e.xclient.message_type = XInternAtom(d, "WM_PROTOCOLS", False);
  e.xclient.format = 32;
  e.xclient.data.l[0] = static_cast<long>(XInternAtom(d, "WM_DELETE_WINDOW", False));
  e.xclient.data.l[1] = CurrentTime;
  XSendEvent(d, w, False, NoEventMask, &e);
  XSync(d, False);
}

bool viewable(Display* d, Window w) {
  XWindowAttributes a{};
  return XGetWindowAttributes(d, w, &a) != 0 && a.map_state == IsViewable;
}

std::optional<bool> end_session_enabled(const velmorrith::platform::testing::StatusNotifierWatcher& watcher,
                                        const velmorrith::platform::testing::IndicatorItem& item) {
  auto menu = watcher.menu(item);
  if (!menu) return std::nullopt;
  for (const auto& e : *menu) {
    if (e.label == "End session") return e.enabled;
  }
  return std::nullopt;
}

}  // namespace

// While a capture runs, "End session" is enabled and closing "main" from its title bar only
// hides it; once the capture stops, "End session" is disabled again.
TEST_F(DesktopFrontEnd, ClosingMainWhileCapturingHidesItAndEndSessionFollowsTheCapture) {
  if (velmorrith::testing::ran_in_own_process()) return;
  using velmorrith::audio_capture::testing::claims_text;
  using velmorrith::audio_capture::testing::TestSigner;
  if (!open_display()) GTEST_SKIP() << "Xvfb could not start here: " << skip_reason_;
  ASSERT_FALSE(bus_->address().empty());
  auto& watcher = watcher_.emplace(bus_->address());
  ASSERT_TRUE(watcher.ready());
  ASSERT_NO_FATAL_FAILURE(start_window_manager());
  TestSigner signer;
  setenv("VELMORRITH_CAPTURE_TOKEN_PUBLIC_KEY_HEX", signer.public_hex().c_str(), 1);
  setenv("XDG_CONFIG_HOME", (tmp_.dir / "config").c_str(), 1);
  ASSERT_NO_FATAL_FAILURE(start_program(false));
  std::shared_ptr<shell::App>& app = app_;
  shell::DesktopBackend* backend = backend_;

  EXPECT_EQ(wait_for(*backend, "main", "document.body.dataset.active", "false"), "false");
  auto item = watcher.wait_for_item(std::chrono::seconds(60));
  ASSERT_TRUE(item);
  EXPECT_EQ(end_session_enabled(watcher, *item), false);
  // The tray status thread looks once a second: the wait is for what it shows, not for a time.
  auto wait_end_session = [&](bool want) {
    std::optional<bool> now;
    for (int i = 0; i < 300 && now != want; ++i) {
      now = end_session_enabled(watcher, *item);
      if (now != want) std::this_thread::sleep_for(100ms);
    }
    return now;
  };

  // A capture of neither source, signed by the test's key, started from the main page.
  const auto exp = std::chrono::duration_cast<std::chrono::milliseconds>(
                       std::chrono::system_clock::now().time_since_epoch() + std::chrono::minutes(10))
                       .count();
  const std::string token = signer.token(claims_text(false, false, std::to_string(exp)));
  (void)backend->evaluate("main", "window.velmorrith.invoke('capture_session_start', {token: '" + token +
                                      "'}).then(r => { document.body.dataset.started = JSON.stringify(r); })"
                                      ".catch(e => { document.body.dataset.started = 'error: ' + e.message; }); 'asked'");
  ASSERT_EQ(wait_for(*backend, "main", "document.body.dataset.started || ''"), "null");
  EXPECT_EQ(wait_end_session(true), true);

  Display* d = XOpenDisplay(x_->display().c_str());
  ASSERT_NE(d, nullptr);
  auto main_id = backend->native_id("main");
  ASSERT_TRUE(main_id);
  ASSERT_TRUE(viewable(d, *main_id));
  close_from_title_bar(d, *main_id);
  auto hidden = [&] {
    auto w = app->get_window("main");
    return w && w->state() && !w->state()->visible;
  };
  for (int i = 0; i < 300 && !hidden(); ++i) std::this_thread::sleep_for(100ms);
  EXPECT_TRUE(hidden()) << "main was closed or left shown";
  // Hidden, not gone: the same window, unmapped.
  EXPECT_EQ(backend->native_id("main"), main_id);
  for (int i = 0; i < 100 && viewable(d, *main_id); ++i) std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(viewable(d, *main_id));

  ASSERT_TRUE(app->post([a = app] { (void)a->get_window("main")->show(); }));
  for (int i = 0; i < 100 && !viewable(d, *main_id); ++i) std::this_thread::sleep_for(100ms);
  (void)backend->evaluate("main", "window.velmorrith.invoke('capture_session_stop', {})"
                                  ".then(r => { document.body.dataset.stopped = JSON.stringify(r); })"
                                  ".catch(e => { document.body.dataset.stopped = 'error: ' + e.message; }); 'asked'");
  EXPECT_EQ(wait_for(*backend, "main", "document.body.dataset.stopped || ''"), "null");
  EXPECT_EQ(wait_end_session(false), false);
  XCloseDisplay(d);
}
