// The program with real windows on a private X display: the main window with the embedded
// front end at its size and minimum, drawn; no port opened; the tray on a private bus with its
// menu; a hidden start; a second launch bringing the window forward; Quit from the tray and a
// stop signal ending it with 0.
#include <gtest/gtest.h>

#include "support/live_program.hpp"
#include "velmorrith/platform/dbus_testing.hpp"
#include "velmorrith/platform/status_notifier_watcher.hpp"
#include "velmorrith/platform/xvfb_fixture.hpp"

// Last: Xlib's macros would clash with the names above.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#undef None
#undef Bool
#undef Status

using namespace velmorrith::desktop::testing_live;
using velmorrith::platform::screen::testing::XvfbServer;
using velmorrith::platform::testing::SessionBus;
using velmorrith::platform::testing::StatusNotifierWatcher;

namespace {

struct Found {
  Window id = 0;
  int width = 0, height = 0;
  int min_width = 0, min_height = 0;
  bool viewable = false;
};

// The program's windows titled `title`, searched through the whole tree (a window manager
// puts frames around them).
void find_titled(Display* d, Window w, const std::string& title, std::vector<Found>& out) {
  char* name = nullptr;
  if (XFetchName(d, w, &name) != 0 && name != nullptr) {
    if (title == name) {
      XWindowAttributes a{};
      XGetWindowAttributes(d, w, &a);
      Found f{w, a.width, a.height, 0, 0, a.map_state == IsViewable};
      XSizeHints hints;
      long supplied = 0;
      if (XGetWMNormalHints(d, w, &hints, &supplied) != 0 && (hints.flags & PMinSize)) {
        f.min_width = hints.min_width;
        f.min_height = hints.min_height;
      }
      out.push_back(f);
    }
    XFree(name);
  }
  Window root, parent;
  Window* children = nullptr;
  unsigned n = 0;
  if (XQueryTree(d, w, &root, &parent, &children, &n) == 0) return;
  for (unsigned i = 0; i < n; ++i) find_titled(d, children[i], title, out);
  if (children != nullptr) XFree(children);
}

std::optional<Found> wait_for_window(Display* d, const std::string& title, bool viewable, std::chrono::seconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    std::vector<Found> found;
    find_titled(d, DefaultRootWindow(d), title, found);
    for (const auto& f : found) {
      if (!viewable || f.viewable) return f;
    }
    std::this_thread::sleep_for(100ms);
  }
  return std::nullopt;
}

// Share of pixels that differ from the most common colour, and whether dark (text) pixels are
// in the band at the top where the heading is.
struct Picture {
  double differing = 0;
  bool dark_text_at_top = false;
};

std::optional<Picture> picture_of(Display* d, const Found& w) {
  XImage* img = XGetImage(d, w.id, 0, 0, static_cast<unsigned>(w.width), static_cast<unsigned>(w.height), AllPlanes, ZPixmap);
  if (img == nullptr) return std::nullopt;
  std::map<unsigned long, std::size_t> counts;
  for (int y = 0; y < w.height; ++y) {
    for (int x = 0; x < w.width; ++x) ++counts[XGetPixel(img, x, y)];
  }
  unsigned long background = 0;
  std::size_t most = 0;
  for (auto [pixel, n] : counts) {
    if (n > most) most = n, background = pixel;
  }
  Picture p;
  p.differing = 1.0 - static_cast<double>(most) / (static_cast<double>(w.width) * w.height);
  for (int y = 0; y < std::min(w.height, 120) && !p.dark_text_at_top; ++y) {
    for (int x = 0; x < std::min(w.width, 400); ++x) {
      unsigned long px = XGetPixel(img, x, y);
      unsigned r = (px >> 16) & 0xff, g = (px >> 8) & 0xff, b = px & 0xff;
      if (px != background && r < 0x60 && g < 0x60 && b < 0x60) {
        p.dark_text_at_top = true;
        break;
      }
    }
  }
  XDestroyImage(img);
  return p;
}

std::optional<Window> active_window(Display* d) {
  Atom active = XInternAtom(d, "_NET_ACTIVE_WINDOW", False);
  Atom type;
  int format;
  unsigned long n, rest;
  unsigned char* data = nullptr;
  if (XGetWindowProperty(d, DefaultRootWindow(d), active, 0, 1, False, XA_WINDOW, &type, &format, &n, &rest, &data) != Success ||
      data == nullptr || n == 0) {
    if (data != nullptr) XFree(data);
    return std::nullopt;
  }
  Window w = *reinterpret_cast<Window*>(data);
  XFree(data);
  return w;
}

// The toolkit's critical warnings mark a call made out of order (a window thawed that was never
// frozen, a widget used after it went): the program's stderr carries none.
void expect_no_toolkit_criticals(const fs::path& err) {
  const std::string text = read_file(err);
  for (const char* mark : {"Gtk-CRITICAL", "Gdk-CRITICAL", "GLib-GObject-CRITICAL", "GLib-CRITICAL"}) {
    EXPECT_EQ(text.find(mark), std::string::npos) << text;
  }
}

// A program with real windows starts WebKit's processes and draws its page: on a loaded machine
// that takes far longer than a headless start. A bound on hanging, never a measure.
constexpr auto kWindowBudget = std::chrono::seconds(90);

// A private display with a window manager (openbox, for stacking, focus and minimising), a
// private session bus with a panel's watcher, and the program's folders.
struct Desktop {
  TempDir tmp{"velmorrith-desktop"};
  std::unique_ptr<XvfbServer> x;
  std::optional<SessionBus> bus;
  std::optional<StatusNotifierWatcher> watcher;
  Child wm;
  Display* display = nullptr;
  std::string skipped;

  // `panel_watcher`: a panel that takes indicators on the bus (else the bus has none).
  explicit Desktop(bool panel_watcher = true) {
    auto started = XvfbServer::start(1600, 1000);
    if (!started) {
      skipped = "Xvfb could not start here: " + started.error().message;
      return;
    }
    x = std::move(*started);
    bus.emplace();
    if (panel_watcher && !bus->address().empty()) watcher.emplace(bus->address());
    display = XOpenDisplay(x->display().c_str());
    // A window can go between finding it and reading it (the program makes and drops windows
    // while it starts): such a request fails, and the search goes on, instead of Xlib ending
    // the test.
    XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
  }
  ~Desktop() {
    if (display != nullptr) XCloseDisplay(display);
  }
  std::map<std::string, std::string> env(const Program& p) const {
    return {{"XDG_RUNTIME_DIR", p.runtime.string()},
            {"VELMORRITH_DATA_DIR", ""},
            {"DISPLAY", x->display()},
            {"NO_AT_BRIDGE", "1"},
            {"VELMORRITH_DIAGNOSTICS", "1"},
            {"XDG_CONFIG_HOME", (tmp.dir / "config").string()},
            {"XDG_DATA_HOME", (tmp.dir / "xdg-data").string()},
            {"XDG_CACHE_HOME", (tmp.dir / "xdg-cache").string()}};
  }
  bool start_window_manager() {
    return wm.spawn({"/usr/bin/openbox", "--sm-disable"}, {{"DISPLAY", x->display()}}, tmp.dir / "wm.out",
                    tmp.dir / "wm.err", false);
  }
};

TEST(DesktopProgram, MainWindowDrawnTrayMenuAndQuit) {
  Desktop desk;
  if (!desk.skipped.empty()) GTEST_SKIP() << desk.skipped;
  ASSERT_TRUE(desk.watcher && desk.watcher->ready());
  ASSERT_NE(desk.display, nullptr);
  Program p(desk.tmp.dir, "program");
  ASSERT_TRUE(p.child.spawn({VELMORRITH_BINARY, "--data-dir", p.data.string(), "--desktop"}, desk.env(p), p.out, p.err, false));

  // "main" on route "/" at 1280x800 with its minimum of 960x600.
  auto main = wait_for_window(desk.display, "Velmorrith", true, kWindowBudget);
  ASSERT_TRUE(main) << read_file(p.err);
  EXPECT_EQ(main->width, 1280);
  EXPECT_EQ(main->height, 800);
  EXPECT_EQ(main->min_width, 960);
  EXPECT_EQ(main->min_height, 600);
  // Drawn: the front end's page, its heading in dark text.
  std::optional<Picture> shot;
  for (auto end = std::chrono::steady_clock::now() + kWindowBudget; std::chrono::steady_clock::now() < end;) {
    shot = picture_of(desk.display, *main);
    if (shot && shot->differing > 0.001 && shot->dark_text_at_top) break;
    std::this_thread::sleep_for(200ms);
  }
  ASSERT_TRUE(shot);
  // The fixture is a heading and three short lines: about half a per cent of the window.
  EXPECT_GT(shot->differing, 0.001);
  EXPECT_TRUE(shot->dark_text_at_top);
  // No port: the page reaches the program through the window's own scheme.
  EXPECT_FALSE(fs::exists(p.ipc_file()));
  EXPECT_EQ(read_file(p.out).find("listening"), std::string::npos) << read_file(p.out);

  // The tray, with "End session" disabled while nothing is captured.
  auto item = desk.watcher->wait_for_item(kWindowBudget);
  ASSERT_TRUE(item) << read_file(p.err);
  EXPECT_EQ(desk.watcher->property(*item, "Title"), "Velmorrith");
  auto menu = desk.watcher->menu(*item);
  ASSERT_TRUE(menu);
  std::map<std::string, bool> enabled;
  for (const auto& e : *menu) enabled[e.label] = e.enabled;
  EXPECT_EQ(enabled, (std::map<std::string, bool>{
                         {"Show Velmorrith", true}, {"End session", false}, {"Someone objected", false}, {"Quit", true}}));

  // "Quit" from the tray menu ends the program with 0. The menu may be exported again while the
  // program settles (its ids change then), so the click is sent against a fresh layout.
  bool clicked = false;
  for (auto end = std::chrono::steady_clock::now() + kWindowBudget; !clicked && std::chrono::steady_clock::now() < end;) {
    clicked = desk.watcher->click(*item, "Quit");
    if (!clicked) std::this_thread::sleep_for(200ms);
  }
  ASSERT_TRUE(clicked) << read_file(p.err);
  auto status = p.child.wait_for(kStartBudget);
  ASSERT_TRUE(status) << read_file(p.err);
  EXPECT_EQ(exit_code(*status), 0) << read_file(p.err);
  expect_no_toolkit_criticals(p.err);

  // The web engine kept its site data under the data directory given, and nothing under the
  // user's own XDG folders, where another data directory's program would meet it.
  EXPECT_TRUE(fs::is_directory(p.data / "webkit"));
  EXPECT_FALSE(fs::exists(desk.tmp.dir / "xdg-data" / "velmorrith"));
  EXPECT_FALSE(fs::exists(desk.tmp.dir / "xdg-cache" / "velmorrith"));
}

TEST(DesktopProgram, HiddenStartShowsOnlyTheTrayThenAStopSignalEndsIt) {
  Desktop desk;
  if (!desk.skipped.empty()) GTEST_SKIP() << desk.skipped;
  ASSERT_TRUE(desk.watcher && desk.watcher->ready());
  Program p(desk.tmp.dir, "program");
  ASSERT_TRUE(p.child.spawn({VELMORRITH_BINARY, "--data-dir", p.data.string(), "--desktop", "--hidden"}, desk.env(p),
                            p.out, p.err, false));
  auto item = desk.watcher->wait_for_item(kWindowBudget);
  ASSERT_TRUE(item) << read_file(p.err);
  // The tray item exists, and no window does.
  std::vector<Found> found;
  find_titled(desk.display, DefaultRootWindow(desk.display), "Velmorrith", found);
  EXPECT_TRUE(found.empty());
  // SIGTERM reaches the loop although the toolkit's own threads do not block it.
  auto status = p.child.stop(kStartBudget);
  ASSERT_TRUE(status);
  EXPECT_EQ(exit_code(*status), 0) << read_file(p.err);
  expect_no_toolkit_criticals(p.err);
}

// Whether `w` lies inside a window titled `title` (its parents up to the root).
bool inside(Display* d, Window w, const std::string& title) {
  for (;;) {
    Window root, parent;
    Window* children = nullptr;
    unsigned n = 0;
    if (XQueryTree(d, w, &root, &parent, &children, &n) == 0) return false;
    if (children != nullptr) XFree(children);
    if (parent == 0 || parent == root) return false;
    char* name = nullptr;
    const bool named = XFetchName(d, parent, &name) != 0 && name != nullptr && title == name;
    if (name != nullptr) XFree(name);
    if (named) return true;
    w = parent;
  }
}

// Whether a window manager has taken the display: it names its check window on the root.
bool wait_for_window_manager(Display* d, std::chrono::milliseconds limit) {
  const Atom check = XInternAtom(d, "_NET_SUPPORTING_WM_CHECK", False);
  for (auto end = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < end;) {
    Atom type = 0;
    int format = 0;
    unsigned long items = 0, after = 0;
    unsigned char* data = nullptr;
    const bool got = XGetWindowProperty(d, DefaultRootWindow(d), check, 0, 1, False, AnyPropertyType, &type, &format,
                                        &items, &after, &data) == Success &&
                     items > 0;
    if (data != nullptr) XFree(data);
    if (got) return true;
    std::this_thread::sleep_for(50ms);
  }
  return false;
}

// With no panel's watcher on the bus and an XEmbed tray host on the display (trayer), the tray
// icon is a status icon the host embeds: it shows there, and the start makes the toolkit warn
// of nothing (the indicator library's own fallback renamed the icon once shown, which made
// GDK thaw updates it had never frozen).
TEST(DesktopProgram, AnXEmbedTrayHostShowsTheIconWithoutAToolkitWarning) {
  if (!fs::exists("/usr/bin/trayer")) GTEST_SKIP() << "trayer is not installed (scripts/install-deps.sh installs it)";
  Desktop desk(false);
  if (!desk.skipped.empty()) GTEST_SKIP() << desk.skipped;
  ASSERT_NE(desk.display, nullptr);
  ASSERT_TRUE(desk.start_window_manager());
  // The host places its panel through the window manager: started before that one has taken
  // the display (a loaded machine, a sanitized build), its panel may never be shown.
  ASSERT_TRUE(wait_for_window_manager(desk.display, kWindowBudget)) << read_file(desk.tmp.dir / "wm.err");
  // The host gets the test's own session bus and no accessibility bridge. Now and then, beside
  // other window tests, it never maps its panel; a host that has not in ten seconds is started
  // anew (what is tested is the program's icon in whatever host is up).
  std::map<std::string, std::string> host_env{{"DISPLAY", desk.x->display()},
                                              {"NO_AT_BRIDGE", "1"},
                                              {"XDG_CONFIG_HOME", (desk.tmp.dir / "config").string()}};
  if (desk.bus && !desk.bus->address().empty()) host_env.emplace("DBUS_SESSION_BUS_ADDRESS", desk.bus->address());
  std::optional<Child> host;
  bool panel = false;
  for (int attempt = 0; attempt < 4 && !panel; ++attempt) {
    host.reset();
    host.emplace();
    ASSERT_TRUE(host->spawn({"/usr/bin/trayer", "--edge", "bottom"}, host_env, desk.tmp.dir / "trayer.out",
                            desk.tmp.dir / "trayer.err", false));
    panel = wait_for_window(desk.display, "panel", true, std::chrono::seconds(10)).has_value();
  }
  ASSERT_TRUE(panel) << read_file(desk.tmp.dir / "trayer.err");
  Program p(desk.tmp.dir, "program");
  ASSERT_TRUE(p.child.spawn({VELMORRITH_BINARY, "--data-dir", p.data.string(), "--desktop", "--hidden"}, desk.env(p),
                            p.out, p.err, false));
  // The icon: the program's window inside trayer's panel.
  bool embedded = false;
  for (auto end = std::chrono::steady_clock::now() + kWindowBudget; !embedded && std::chrono::steady_clock::now() < end;) {
    std::vector<Found> found;
    find_titled(desk.display, DefaultRootWindow(desk.display), "Velmorrith", found);
    for (const auto& f : found) embedded = embedded || (f.viewable && inside(desk.display, f.id, "panel"));
    if (!embedded) std::this_thread::sleep_for(100ms);
  }
  ASSERT_TRUE(embedded) << read_file(p.err);
  std::this_thread::sleep_for(1s);  // the warning came just after the host mapped the icon
  auto status = p.child.stop(kStartBudget);
  ASSERT_TRUE(status);
  EXPECT_EQ(exit_code(*status), 0) << read_file(p.err);
  expect_no_toolkit_criticals(p.err);
}

TEST(DesktopProgram, SecondLaunchBringsTheMainWindowForward) {
  Desktop desk;
  if (!desk.skipped.empty()) GTEST_SKIP() << desk.skipped;
  ASSERT_TRUE(desk.start_window_manager());
  Program p(desk.tmp.dir, "program");
  ASSERT_TRUE(p.child.spawn({VELMORRITH_BINARY, "--data-dir", p.data.string(), "--desktop"}, desk.env(p), p.out, p.err, false));
  auto main = wait_for_window(desk.display, "Velmorrith", true, kWindowBudget);
  ASSERT_TRUE(main) << read_file(p.err);

  // Minimised by the user (through the window manager), the window is no longer viewable.
  XIconifyWindow(desk.display, main->id, DefaultScreen(desk.display));
  XSync(desk.display, False);
  for (int i = 0; i < 50; ++i) {
    XWindowAttributes a;
    XGetWindowAttributes(desk.display, main->id, &a);
    if (a.map_state != IsViewable) break;
    std::this_thread::sleep_for(100ms);
  }
  XWindowAttributes a;
  XGetWindowAttributes(desk.display, main->id, &a);
  ASSERT_NE(a.map_state, IsViewable);

  // A second launch hands over and ends; the first shows, un-minimises and focuses "main".
  Child second;
  ASSERT_TRUE(second.spawn({VELMORRITH_BINARY, "--data-dir", p.data.string(), "--desktop"}, desk.env(p),
                           desk.tmp.dir / "second.out", desk.tmp.dir / "second.err", false));
  auto second_status = second.wait_for(kStartBudget);
  ASSERT_TRUE(second_status);
  EXPECT_EQ(exit_code(*second_status), 0);
  expect_no_toolkit_criticals(desk.tmp.dir / "second.err");
  // The windows open no port, so the second launch has only this to say (as the README says).
  EXPECT_EQ(read_file(desk.tmp.dir / "second.out"), "Velmorrith is already running\n");
  std::optional<Window> active;
  for (int i = 0; i < 100; ++i) {
    active = active_window(desk.display);
    XGetWindowAttributes(desk.display, main->id, &a);
    if (a.map_state == IsViewable && active == main->id) break;
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_EQ(a.map_state, IsViewable);
  EXPECT_EQ(active, main->id);

  auto status = p.child.stop(kStartBudget);
  ASSERT_TRUE(status);
  EXPECT_EQ(exit_code(*status), 0) << read_file(p.err);
  expect_no_toolkit_criticals(p.err);
}

}  // namespace
