// The desktop backend in real windows: a private Xvfb display, GTK windows with WebKit views,
// pages served through the scheme and commands carried back from each view.
#include "velmorrith/platform/desktop.hpp"

#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <gio/gio.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstring>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "velmorrith/platform/shell_assets.hpp"
#include "velmorrith/platform/dbus_testing.hpp"
#include "velmorrith/platform/status_notifier_watcher.hpp"
#include "velmorrith/platform/xvfb_fixture.hpp"
#include "velmorrith/support_testing/command_output.hpp"
#include "velmorrith/support/thread.hpp"
#include "velmorrith/support_testing/own_process.hpp"
#include "velmorrith/support_testing/refused_threads.hpp"

// Last: Xlib's macros would clash with the names above.
#include <X11/Xlib.h>
#include <X11/keysym.h>
#undef None
#undef Bool
#undef Status

namespace shell = velmorrith::platform::shell;
namespace acl = velmorrith::platform::shell::acl;
namespace json = velmorrith::json;
using velmorrith::platform::screen::testing::XvfbServer;
using namespace std::chrono_literals;

// The indicator library fetches its session connection and watches the panel's watcher name
// at once, and the two answers come back in no fixed order. These two stand in front of GLib's
// own functions (the test program's definitions come first in the lookup) so a test can hold
// the library's connection back until it has acted on the watcher's name: the order that,
// unmended, leaves the indicator off the panel for good.
namespace {

std::atomic<bool> g_hold_indicator_bus{false};
// Whether the held connection comes after the tray has replaced the missed indicator (a second
// later) rather than right after the library's miss.
std::atomic<bool> g_held_bus_late{false};
std::atomic<bool> g_held_bus_delivered{false};
std::atomic<int> g_proxies_without_connection{0};

struct HeldBus {
  GAsyncReadyCallback callback = nullptr;
  gpointer data = nullptr;
  GAsyncResult* result = nullptr;
  bool released = false;
};
HeldBus* g_held = nullptr;  // the GTK thread only: every call and answer here runs there

bool from_indicator_library(void* caller) {
  Dl_info info{};
  return dladdr(caller, &info) != 0 && info.dli_fname != nullptr && std::strstr(info.dli_fname, "appindicator") != nullptr;
}

void deliver_held_bus() {
  if (g_held == nullptr || g_held->result == nullptr || !g_held->released) return;
  HeldBus* h = std::exchange(g_held, nullptr);
  h->callback(nullptr, h->result, h->data);
  g_object_unref(h->result);
  delete h;
  g_held_bus_delivered = true;
}

}  // namespace

extern "C" void g_bus_get(GBusType type, GCancellable* cancellable, GAsyncReadyCallback callback, gpointer data) {
  using Real = void (*)(GBusType, GCancellable*, GAsyncReadyCallback, gpointer);
  static const Real real = reinterpret_cast<Real>(dlsym(RTLD_NEXT, "g_bus_get"));
  if (from_indicator_library(__builtin_return_address(0)) && g_hold_indicator_bus.exchange(false)) {
    g_held = new HeldBus{callback, data};
    real(type, cancellable,
         [](GObject*, GAsyncResult* result, gpointer) {
           g_held->result = G_ASYNC_RESULT(g_object_ref(result));
           deliver_held_bus();
         },
         nullptr);
    // Should the library no longer act on the name first, the connection still comes.
    g_timeout_add_seconds(20, [](gpointer) -> gboolean {
      if (g_held != nullptr) {
        g_held->released = true;
        deliver_held_bus();
      }
      return G_SOURCE_REMOVE;
    }, nullptr);
    return;
  }
  real(type, cancellable, callback, data);
}

extern "C" void g_dbus_proxy_new(GDBusConnection* connection, GDBusProxyFlags flags, GDBusInterfaceInfo* info,
                                 const gchar* name, const gchar* object_path, const gchar* interface_name,
                                 GCancellable* cancellable, GAsyncReadyCallback callback, gpointer data) {
  using Real = void (*)(GDBusConnection*, GDBusProxyFlags, GDBusInterfaceInfo*, const gchar*, const gchar*,
                        const gchar*, GCancellable*, GAsyncReadyCallback, gpointer);
  static const Real real = reinterpret_cast<Real>(dlsym(RTLD_NEXT, "g_dbus_proxy_new"));
  if (connection == nullptr && from_indicator_library(__builtin_return_address(0))) {
    ++g_proxies_without_connection;
    if (g_held != nullptr) {
      g_held->released = true;
      auto deliver = [](gpointer) -> gboolean {
        deliver_held_bus();
        return G_SOURCE_REMOVE;
      };
      if (g_held_bus_late) {
        g_timeout_add(1000, deliver, nullptr);
      } else {
        g_idle_add(deliver, nullptr);
      }
    }
  }
  real(connection, flags, info, name, object_path, interface_name, cancellable, callback, data);
}

namespace {

class Pages final : public shell::AssetProvider {
 public:
  std::map<std::string, std::string, std::less<>> files;
  std::optional<std::string> get(std::string_view key) const override {
    auto it = files.find(key);
    if (it == files.end()) return std::nullopt;
    return it->second;
  }
  void iterate(const std::function<void(std::string_view, std::string_view)>& fn) const override {
    for (const auto& [k, v] : files) fn(k, v);
  }
  std::vector<std::string_view> script_hashes(std::string_view) const override { return {}; }
};

acl::Table table_with(const std::vector<std::string>& commands) {
  acl::Table t;
  acl::Manifest m;
  for (const auto& c : commands) m.permissions["allow-" + c] = acl::Permission{"allow-" + c, std::nullopt, {c}, {}};
  t[std::string(acl::kAppArea)] = m;
  return t;
}

// Evaluates `script` in the window's page until it answers something other than "" (and, when
// `want` is given, until it answers that); returns the last answer.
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

}  // namespace

TEST(DesktopBackend, ShowsPagesAndCarriesCommandsFromEachView) {
  if (velmorrith::testing::ran_in_own_process()) return;
  // Keep GTK off the accessibility bus: the test's display has no session around it.
  setenv("NO_AT_BRIDGE", "1", 1);
  auto x = XvfbServer::start(1600, 1000);
  if (!x) GTEST_SKIP() << "Xvfb could not start here: " << x.error().message;
  // The views' page processes find the display here.
  setenv("DISPLAY", (*x)->display().c_str(), 1);

  shell::DesktopOptions options;
  options.display = (*x)->display();
  auto started = shell::DesktopBackend::start(options);
  ASSERT_TRUE(started) << started.error().message;
  shell::DesktopBackend* backend = started->get();
  const long gtk_thread = backend->thread_tid();
  ASSERT_GT(gtk_thread, 0);
  ASSERT_TRUE(std::filesystem::exists("/proc/self/task/" + std::to_string(gtk_thread)));

  struct Seen {
    std::string window;
    std::string command;
    std::string body;
    std::string forged;
    std::string bytes_header;
  };
  std::mutex mutex;
  std::vector<Seen> seen;
  // The slow command's reply channel, answered by the test after its window is gone.
  std::optional<shell::Responder> slow;
  shell::Builder b;
  b.backend(std::move(*started));
  b.invoke_handler([&](shell::CommandRequest req) {
    if (req.command != "ping" && req.command != "upload" && req.command != "slow") return false;
    std::string body = std::holds_alternative<json::Value>(req.payload) ? json::dump(std::get<json::Value>(req.payload))
                                                                         : "raw:" + std::get<shell::RawBytes>(req.payload).bytes;
    auto forged = req.headers.get("X-Velmorrith-Window");
    auto bytes = req.headers.get("x-bytes");
    std::lock_guard lk(mutex);
    seen.push_back({req.window, req.command, body, forged ? std::string(*forged) : "", bytes ? std::string(*bytes) : ""});
    if (req.command == "slow") {
      slow.emplace(std::move(req.responder));
      return true;
    }
    std::string reply = "{\"from\":";
    json::append_quoted(reply, req.window);
    req.responder.reply(shell::Reply::ok(reply + "}"));
    return true;
  });
  b.setup([](shell::App& app) -> shell::Result<void> {
    shell::WindowConfig main{"main", "/", "Main", 1000, 700, 600, 400};
    if (auto w = app.create_window(main); !w) return std::unexpected(w.error());
    shell::WindowConfig second{"second", "/", "Second", 500, 400, std::nullopt, std::nullopt};
    if (auto w = app.create_window(second); !w) return std::unexpected(w.error());
    return {};
  });

  auto pages = std::make_shared<Pages>();
  pages->files["/index.html"] =
      "<!doctype html><html><head><script src=\"/__velmorrith/bridge.js\"></script></head><body>"
      "<h1>Hello from the page</h1><script>document.body.dataset.inline = 'ran';</script>"
      "<script src=\"/app.js\"></script></body></html>";
  // The page names another window in a header: the view that sent it decides the label. It
  // also sends raw bytes, listens for events, and frames a sandboxed page (an origin of its
  // own) that tries to call a command.
  pages->files["/app.js"] = R"JS(
    const d = document.body.dataset;
    d.label = window.velmorrith.label;
    window.velmorrith.listen((event, payload) => { d.lastEvent = event + ':' + JSON.stringify(payload); });
    window.velmorrith.invoke('ping', {n: 7}, {headers: {'X-Velmorrith-Window': 'main'}})
      .then(j => { d.reply = j.from; }).catch(e => { d.reply = 'error: ' + e.message; });
    window.velmorrith.invoke('upload', new Uint8Array([0, 1, 2, 255, 10]), {headers: {'x-bytes': '5'}})
      .then(j => { d.upload = j.from; }).catch(e => { d.upload = 'error: ' + e.message; });
    window.velmorrith.invoke('secret', {})
      .then(() => { d.refused = 'answered'; }).catch(e => { d.refused = e.message; });
    window.addEventListener('message', (m) => { d.framed = String(m.data); });
    const frame = document.createElement('iframe');
    frame.setAttribute('sandbox', 'allow-scripts');
    frame.src = '/framed.html';
    document.body.appendChild(frame);
  )JS";
  pages->files["/framed.html"] = "<!doctype html><html><body><script src=\"/framed.js\"></script></body></html>";
  pages->files["/framed.js"] =
      "parent.postMessage('ran', '*');"
      "fetch('/ipc/ping', {method: 'POST', mode: 'no-cors', headers: {'Content-Type': 'text/plain'}, body: '{\"framed\":true}'})"
      ".then(r => parent.postMessage('status ' + r.status, '*'))"
      ".catch(e => parent.postMessage('failed', '*'));";
  shell::Context ctx;
  ctx.acl = table_with({"ping", "upload", "slow", "secret"});
  ctx.assets = pages;
  ctx.csp = "default-src 'self'; script-src 'self' velmorrith:; connect-src 'self' velmorrith:; frame-src 'self'";
  auto built = b.build(std::move(ctx));
  ASSERT_TRUE(built) << built.error().message;
  std::shared_ptr<shell::App> app = *built;
  ASSERT_TRUE(app->add_capability({"c", "", {"main", "second"}, {}, {"allow-ping", "allow-upload", "allow-slow"}, true, {}}));
  backend->attach(app);

  int code = -1;
  std::thread loop([&] { code = app->run(); });
  // Ends the loop on every way out of the test, a failed assertion included.
  struct Stop {
    std::shared_ptr<shell::App>& app;
    std::thread& loop;
    ~Stop() {
      if (!loop.joinable()) return;
      app->exit(0);
      loop.join();
    }
  } stop{app, loop};

  EXPECT_EQ(wait_for(*backend, "main", "document.querySelector('h1') ? document.querySelector('h1').textContent : ''"),
            "Hello from the page");
  EXPECT_EQ(wait_for(*backend, "main", "document.body.dataset.reply || ''"), "main");
  EXPECT_EQ(wait_for(*backend, "second", "document.body.dataset.reply || ''"), "second");
  EXPECT_EQ(wait_for(*backend, "second", "document.body.dataset.label || ''"), "second");
  EXPECT_EQ(wait_for(*backend, "main", "document.body.dataset.upload || ''"), "main");
  EXPECT_EQ(wait_for(*backend, "main", "document.body.dataset.refused || ''"), "Command secret not allowed by ACL");
  // The page came with the context's policy: its inline script was refused.
  EXPECT_EQ(wait_for(*backend, "main", "document.body.dataset.inline || 'refused'"), "refused");
  // The sandboxed frame ran and sent its call (an opaque answer, as for any other origin); it
  // reached no command (counted below).
  EXPECT_EQ(wait_for(*backend, "main", "document.body.dataset.framed || ''", "status 0"), "status 0");
  {
    std::lock_guard lk(mutex);
    int pings = 0;
    for (const auto& s : seen) {
      if (s.command == "ping") {
        ++pings;
        EXPECT_EQ(s.body, R"({"n":7})");
        EXPECT_EQ(s.forged, "main");  // seen as a header, never taken as the caller
      } else if (s.command == "upload") {
        EXPECT_EQ(s.body, std::string("raw:\x00\x01\x02\xff\n", 9));
        EXPECT_EQ(s.bytes_header, "5");
      }
    }
    EXPECT_EQ(pings, 2);  // one from each window, none from the frames
  }

  // Events reach the page of the window they are meant for, and only that one.
  ASSERT_TRUE(app->emit_to("second", "hello", R"({"to":"second","text":"</script>\"'"})"));
  EXPECT_EQ(wait_for(*backend, "second", "document.body.dataset.lastEvent || ''"),
            R"(hello:{"to":"second","text":"</script>\"'"})");
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(wait_for(*backend, "main", "document.body.dataset.lastEvent || 'none'"), "none");

  // The window's inner size, and the monitor from the display's own work area.
  EXPECT_EQ(wait_for(*backend, "main", "window.innerWidth + 'x' + window.innerHeight", "1000x700"), "1000x700");
  auto monitor = app->get_window("main")->current_monitor();
  ASSERT_TRUE(monitor && *monitor);
  EXPECT_EQ((*monitor)->work_width, 1600);
  EXPECT_EQ((*monitor)->work_height, 1000);
  EXPECT_TRUE(backend->native_id("main").has_value());

  // The window never leaves the scheme.
  (void)backend->evaluate("main", "location.href = 'velmorrith://other/elsewhere'; 'asked'");
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(wait_for(*backend, "main", "location.pathname + location.search"), "/?window=main");
  // A page frames may show, shown as the window's own page, is replaced by the window's route.
  (void)backend->evaluate("main", "document.body.dataset.stale = 'yes'; location.href = 'about:blank'; 'asked'");
  EXPECT_EQ(wait_for(*backend, "main", "location.href + ' ' + (document.body.dataset.stale || 'fresh')",
                     "velmorrith://app/?window=main fresh"),
            "velmorrith://app/?window=main fresh");

  // A window closed while its call runs: the call is still answered once, and nothing breaks.
  (void)backend->evaluate("second", "window.velmorrith.invoke('slow', {}); 'asked'");
  for (int i = 0; i < 100; ++i) {
    {
      std::lock_guard lk(mutex);
      if (slow) break;
    }
    std::this_thread::sleep_for(50ms);
  }
  ASSERT_TRUE(app->get_window("second")->destroy());
  EXPECT_FALSE(backend->native_id("second").has_value());
  EXPECT_FALSE(backend->evaluate("second", "1"));
  {
    std::lock_guard lk(mutex);
    ASSERT_TRUE(slow.has_value());
    EXPECT_TRUE(slow->reply(shell::Reply::ok(std::string("1"))));
    EXPECT_FALSE(slow->reply(shell::Reply::ok(std::string("2"))));
  }
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(wait_for(*backend, "main", "'still ' + document.body.dataset.reply", "still main"), "still main");

  app->exit(0);
  loop.join();
  EXPECT_EQ(code, 0);
  // Every thread the backend started is joined.
  backend->shutdown();
  EXPECT_EQ(backend->thread_tid(), 0);
  // The kernel lets the thread's entry go a moment after the join returns.
  const std::string task = "/proc/self/task/" + std::to_string(gtk_thread);
  for (int i = 0; i < 100 && std::filesystem::exists(task); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_FALSE(std::filesystem::exists(task));
}

namespace {

std::string run(const std::string& command) {
  const auto r = velmorrith::testing::run_command(command);
  return r.status == 0 ? r.out : "failed: " + r.out;
}

velmorrith::platform::tray::Image solid(std::uint8_t r, std::uint8_t g, std::uint8_t b) {
  velmorrith::platform::tray::Image img{4, 4, {}};
  for (int i = 0; i < 16; ++i) img.rgba.insert(img.rgba.end(), {r, g, b, 255});
  return img;
}

}  // namespace

TEST(DesktopBackend, TrayOnTheBusAndShortcutsOnTheDisplay) {
  if (velmorrith::testing::ran_in_own_process()) return;
  namespace tray = velmorrith::platform::tray;
  namespace keys = velmorrith::platform::shortcuts;
  setenv("NO_AT_BRIDGE", "1", 1);
  auto x = XvfbServer::start(1024, 768);
  if (!x) GTEST_SKIP() << "Xvfb could not start here: " << x.error().message;
  // The key grabs' keyboard extension finds the display here.
  setenv("DISPLAY", (*x)->display().c_str(), 1);
  velmorrith::platform::testing::SessionBus bus;
  ASSERT_FALSE(bus.address().empty());
  velmorrith::platform::testing::StatusNotifierWatcher watcher(bus.address());
  ASSERT_TRUE(watcher.ready());

  char tmpl[] = "/tmp/velmorrith-desktop-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  std::filesystem::path runtime = tmpl;
  shell::DesktopOptions options;
  options.display = (*x)->display();
  options.runtime_dir = runtime;
  auto started = shell::DesktopBackend::start(options);
  ASSERT_TRUE(started) << started.error().message;
  shell::DesktopBackend* backend = started->get();

  std::mutex mutex;
  std::vector<std::string> chosen;
  std::vector<std::string> pressed;
  bool off_loop = false;
  shell::Builder b;
  b.tray_facility(backend->tray()).shortcuts_facility(backend->shortcuts());
  b.global_shortcut([&](shell::App& app, const keys::ShortcutEvent& e) {
    std::lock_guard lk(mutex);
    off_loop = off_loop || !app.on_loop_thread();
    pressed.push_back(e.combination.text() + (e.state == keys::KeyState::pressed ? " down" : " up"));
  });
  b.backend(std::move(*started));
  shell::Context ctx;
  auto built = b.build(std::move(ctx));
  ASSERT_TRUE(built) << built.error().message;
  std::shared_ptr<shell::App> app = *built;
  backend->attach(app);
  std::thread loop([&] { app->run(); });
  struct Stop {
    std::shared_ptr<shell::App>& app;
    std::thread& loop;
    ~Stop() {
      if (!loop.joinable()) return;
      app->exit(0);
      loop.join();
    }
  } stop{app, loop};

  // The indicator: its title is the tooltip, its image a PNG by path, its menu with the items'
  // enabled flags; a chosen item reaches the handler on the shell's loop.
  auto& t = *app->tray();
  ASSERT_TRUE(t.create({solid(255, 0, 0), "Idle", {{"show", "Show", true}, {"end", "End", false}, {"quit", "Quit", true}}, false},
                       {},
                       [&](const std::string& id) {
                         std::lock_guard lk(mutex);
                         off_loop = off_loop || !app->on_loop_thread();
                         chosen.push_back(id);
                       }));
  auto item = watcher.wait_for_item();
  ASSERT_TRUE(item);
  EXPECT_EQ(watcher.property(*item, "Title"), "Idle");
  auto icon_dir = watcher.property(*item, "IconThemePath");
  auto icon_name = watcher.property(*item, "IconName");
  ASSERT_TRUE(icon_dir && icon_name);
  std::filesystem::path first = std::filesystem::path(*icon_dir) / (*icon_name + ".png");
  EXPECT_TRUE(std::filesystem::exists(first)) << first;
  EXPECT_EQ(first.parent_path().parent_path(), runtime);
  auto entries = watcher.menu(*item);
  ASSERT_TRUE(entries);
  ASSERT_EQ(entries->size(), 3u);
  EXPECT_EQ((*entries)[0].label, "Show");
  EXPECT_TRUE((*entries)[0].enabled);
  EXPECT_FALSE((*entries)[1].enabled);

  ASSERT_TRUE(t.set_item_enabled("end", true));
  EXPECT_FALSE(t.set_item_enabled("nothing", true));
  ASSERT_TRUE(t.set_tooltip("Recording"));
  ASSERT_TRUE(t.set_icon(solid(0, 0, 255)));
  // The changes reach the bus through the GTK thread's loop: waited for, not slept on, since a
  // loaded machine or a sanitizer slows that loop down by more than any fixed pause allows.
  std::optional<std::string> second_name;
  for (int i = 0; i < 200; ++i) {
    second_name = watcher.property(*item, "IconName");
    entries = watcher.menu(*item);
    if (watcher.property(*item, "Title") == "Recording" && second_name != icon_name && entries &&
        entries->size() == 3 && (*entries)[1].enabled) {
      break;
    }
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_EQ(watcher.property(*item, "Title"), "Recording");
  ASSERT_TRUE(second_name);
  EXPECT_NE(*second_name, *icon_name);
  EXPECT_TRUE(std::filesystem::exists(std::filesystem::path(*icon_dir) / (*second_name + ".png")));
  ASSERT_TRUE(entries && entries->size() == 3u);
  EXPECT_TRUE((*entries)[1].enabled);

  ASSERT_TRUE(watcher.click(*item, "Quit"));
  for (int i = 0; i < 100; ++i) {
    {
      std::lock_guard lk(mutex);
      if (!chosen.empty()) break;
    }
    std::this_thread::sleep_for(50ms);
  }
  {
    std::lock_guard lk(mutex);
    EXPECT_EQ(chosen, std::vector<std::string>{"quit"});
  }

  // A key combination grabbed on the display; pressing it reaches the handler on the loop.
  auto combo = keys::parse("Ctrl+Shift+K");
  ASSERT_TRUE(combo);
  EXPECT_EQ(shell::accelerator_text(*combo), "<Ctrl><Shift>K");
  ASSERT_TRUE(app->shortcuts()->register_combination(*combo));
  EXPECT_TRUE(app->shortcuts()->is_registered(*combo));
  EXPECT_FALSE(app->shortcuts()->register_combination(*combo));
  std::string xdotool = "DISPLAY=" + (*x)->display() + " xdotool key ctrl+shift+k 2>&1";
  EXPECT_EQ(run(xdotool), "");
  for (int i = 0; i < 100; ++i) {
    {
      std::lock_guard lk(mutex);
      if (!pressed.empty()) break;
    }
    std::this_thread::sleep_for(50ms);
  }
  {
    std::lock_guard lk(mutex);
    EXPECT_EQ(pressed, std::vector<std::string>{"Ctrl+Shift+K down"});
  }
  // Let go, the key no longer reaches anyone.
  ASSERT_TRUE(app->shortcuts()->unregister(*combo));
  EXPECT_EQ(run(xdotool), "");
  std::this_thread::sleep_for(300ms);
  {
    std::lock_guard lk(mutex);
    EXPECT_EQ(pressed.size(), 1u);
    EXPECT_FALSE(off_loop);
  }

  // A combination another client of the display holds cannot be registered.
  Display* other = XOpenDisplay((*x)->display().c_str());
  ASSERT_NE(other, nullptr);
  KeyCode j = XKeysymToKeycode(other, XK_j);
  XGrabKey(other, j, ControlMask | Mod1Mask, DefaultRootWindow(other), True, GrabModeAsync, GrabModeAsync);
  XSync(other, False);
  auto held = keys::parse("Ctrl+Alt+J");
  ASSERT_TRUE(held);
  auto refused = app->shortcuts()->register_combination(*held);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "Ctrl+Alt+J is held by another program");
  EXPECT_FALSE(app->shortcuts()->is_registered(*held));
  XCloseDisplay(other);

  // Taken away, the indicator leaves no image behind.
  t.remove();
  EXPECT_FALSE(std::filesystem::exists(first));
  app->exit(0);
  loop.join();
  backend->shutdown();
  // After the desktop stopped, the facilities say so instead of waiting.
  EXPECT_FALSE(app->shortcuts()->register_combination(*combo));
  std::filesystem::remove_all(runtime);
}

namespace {

// The indicator's connection held back until the library acted on the watcher's name: the
// missed indicator is made again, and the new one reaches the panel with the tray as it is now.
void missed_panel_is_made_again(bool connection_late) {
  setenv("NO_AT_BRIDGE", "1", 1);
  auto x = XvfbServer::start(640, 480);
  if (!x) GTEST_SKIP() << "Xvfb could not start here: " << x.error().message;
  velmorrith::platform::testing::SessionBus bus;
  ASSERT_FALSE(bus.address().empty());
  velmorrith::platform::testing::StatusNotifierWatcher watcher(bus.address());
  ASSERT_TRUE(watcher.ready());
  char tmpl[] = "/tmp/velmorrith-desktop-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  std::filesystem::path runtime = tmpl;
  shell::DesktopOptions options;
  options.display = (*x)->display();
  options.runtime_dir = runtime;
  auto started = shell::DesktopBackend::start(options);
  ASSERT_TRUE(started) << started.error().message;
  shell::DesktopBackend* backend = started->get();
  shell::Builder b;
  b.tray_facility(backend->tray());
  b.backend(std::move(*started));
  auto built = b.build(shell::Context{});
  ASSERT_TRUE(built) << built.error().message;
  std::shared_ptr<shell::App> app = *built;
  backend->attach(app);
  std::thread loop([&] { app->run(); });
  struct Stop {
    std::shared_ptr<shell::App>& app;
    std::thread& loop;
    ~Stop() {
      if (!loop.joinable()) return;
      app->exit(0);
      loop.join();
    }
  } stop{app, loop};

  g_held_bus_late = connection_late;
  g_hold_indicator_bus = true;
  auto& t = *app->tray();
  ASSERT_TRUE(t.create({solid(0, 255, 0), "Idle", {{"show", "Show", true}, {"end", "End", false}}, false}, {},
                       [](const std::string&) {}));
  // Changes made while the missed indicator is replaced are kept for the new one.
  ASSERT_TRUE(t.set_tooltip("Recording"));
  ASSERT_TRUE(t.set_item_enabled("end", true));
  auto item = watcher.wait_for_item(std::chrono::seconds(90));
  if (g_proxies_without_connection == 0 && item) {
    GTEST_SKIP() << "this indicator library no longer acts on the watcher's name before its connection";
  }
  ASSERT_TRUE(item) << "the indicator never reached the panel";
  EXPECT_GE(g_proxies_without_connection.load(), 1);
  // The missed one's connection has come by now, whichever way round.
  for (int i = 0; i < 300 && !g_held_bus_delivered; ++i) std::this_thread::sleep_for(100ms);
  EXPECT_TRUE(g_held_bus_delivered);
  // The new indicator takes the tray's state over the bus just after it registered; a loaded
  // machine may show the item a moment before its properties.
  for (int i = 0; i < 300 && watcher.property(*item, "Title") != "Recording"; ++i) {
    std::this_thread::sleep_for(100ms);
    if (auto now = watcher.wait_for_item(std::chrono::seconds(1))) item = now;
  }
  EXPECT_EQ(watcher.property(*item, "Title"), "Recording");
  auto entries = watcher.menu(*item);
  ASSERT_TRUE(entries);
  ASSERT_EQ(entries->size(), 2u);
  EXPECT_TRUE((*entries)[1].enabled);

  t.remove();
  app->exit(0);
  loop.join();
  backend->shutdown();
  std::filesystem::remove_all(runtime);
}

}  // namespace

// A system at its limit of threads refuses the toolkit's thread: the start fails with the
// system's reason and the process goes on (the program then tells it and ends its launch).
TEST(DesktopBackend, AToolkitThreadTheSystemRefusesFailsTheStartWithItsReason) {
  if (velmorrith::testing::ran_in_own_process()) return;
  setenv("NO_AT_BRIDGE", "1", 1);
  shell::DesktopOptions options;
  options.display = ":99999";  // never opened: the thread is refused before
  velmorrith::support::Result<std::unique_ptr<shell::DesktopBackend>> started =
      velmorrith::support::fail("not started");
  {
    velmorrith::refused_threads::RefusedThreads none;
    started = shell::DesktopBackend::start(options);
  }
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().message, "could not start thread 'desktop-gtk': Resource temporarily unavailable" +
                                         std::string(velmorrith::support::kThreadRefusedRemedy));
}

TEST(DesktopBackend, AnIndicatorThatMissedThePanelIsMadeAgain) {
  if (velmorrith::testing::ran_in_own_process()) return;
  missed_panel_is_made_again(false);
}

// The missed indicator's connection arrives only after it was replaced: the new one is not
// disturbed by it.
TEST(DesktopBackend, AnIndicatorThatMissedThePanelIsMadeAgainBeforeItsConnection) {
  if (velmorrith::testing::ran_in_own_process()) return;
  missed_panel_is_made_again(true);
}

namespace {

// A window manager on the test's display (openbox: focus goes where the user's would), ended
// by its pid.
struct WindowManager {
  pid_t pid = -1;
  explicit WindowManager(const std::string& display) {
    pid = fork();
    if (pid == 0) {
      setenv("DISPLAY", display.c_str(), 1);
      int null = ::open("/dev/null", O_WRONLY);
      if (null >= 0) {
        dup2(null, 1);
        dup2(null, 2);
      }
      execl("/usr/bin/openbox", "openbox", "--sm-disable", static_cast<char*>(nullptr));
      _exit(127);
    }
  }
  ~WindowManager() {
    if (pid <= 0) return;
    kill(pid, SIGTERM);
    waitpid(pid, nullptr, 0);
  }
};

// The id of the program's visible dialog window, once there is one.
// The search is tried again while it fails: a dialog closed just before can still be listed
// and then vanish under xdotool's feet, which fails that one search.
std::string dialog_window(const std::string& display) {
  const auto end = std::chrono::steady_clock::now() + 60s;
  for (;;) {
    std::string out = run("DISPLAY=" + display + " timeout 60 xdotool search --sync --onlyvisible --classname velmorrith 2>&1");
    if (auto nl = out.find('\n'); nl != std::string::npos) out.resize(nl);
    const bool found = !out.empty() && std::all_of(out.begin(), out.end(), [](unsigned char c) { return std::isdigit(c); });
    if (found) return out;
    if (std::chrono::steady_clock::now() >= end) return {};
    std::this_thread::sleep_for(200ms);
  }
}

// A sanitized toolkit takes several times as long to act on each key.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr auto kKeyPause = 1000ms;
#else
constexpr auto kKeyPause = 300ms;
#endif

// Focuses the dialog, then sends the keys and text given, in order ("key:..." or "type:...").
std::string drive(const std::string& display, const std::vector<std::string>& steps) {
  std::string window = dialog_window(display);
  if (window.empty()) return "no dialog window appeared";
  std::string x = "DISPLAY=" + display + " timeout 60 xdotool ";
  // Focus may come without the manager's acknowledgement, so the activation's own answer is not
  // waited on; the keys wait (ten seconds at most) for the manager to name the dialog active.
  (void)run(x + "windowactivate --sync " + window + " 2>&1");
  const auto focus_by = std::chrono::steady_clock::now() + 10s;
  while (!run(x + "getactivewindow 2>/dev/null").starts_with(window + "\n") &&
         std::chrono::steady_clock::now() < focus_by) {
    std::this_thread::sleep_for(100ms);
  }
  std::this_thread::sleep_for(kKeyPause);
  for (const auto& s : steps) {
    std::string out;
    if (s.starts_with("key:")) {
      out = run(x + "key --clearmodifiers --delay 100 " + s.substr(4) + " 2>&1");
    } else {
      out = run(x + "type --delay 30 '" + s.substr(5) + "' 2>&1");
    }
    if (out.starts_with("failed")) return s + ": " + out;
    std::this_thread::sleep_for(kKeyPause);
  }
  return {};
}

// Drives the dialog `f` waits on until it answers, within two minutes. On a loaded machine the
// keys can reach no dialog (sent before the window manager gave it focus, or to the one closed
// just before, still listed): the steps are sent again while no answer comes, each of them
// standing for itself (the location and name steps select what was typed before). What the
// last driving said is in `trouble`.
template <class T>
std::optional<T> answered(std::future<T>& f, shell::DesktopBackend& backend, const std::string& display,
                          const std::vector<std::string>& steps, std::string& trouble) {
  const auto end = std::chrono::steady_clock::now() + 120s;
  while (std::chrono::steady_clock::now() < end) {
    trouble = drive(display, steps);
    if (f.wait_for(15s) == std::future_status::ready) return f.get();
  }
  // Nobody answered: stopping the desktop closes the dialog and answers the caller.
  backend.shutdown();
  return std::nullopt;
}

}  // namespace

// With no portal on the bus, GTK's own choosers: a folder typed after Ctrl+L and Return is the
// answer, Escape answers none, and the save dialog proposes the name and answers the file typed.
TEST(DesktopBackend, FileChoosersAnswerWhatTheUserTypes) {
  if (velmorrith::testing::ran_in_own_process()) return;
  namespace dialog = velmorrith::platform::dialog;
  setenv("NO_AT_BRIDGE", "1", 1);
  unsetenv("GTK_USE_PORTAL");
  auto x = XvfbServer::start(1280, 900);
  if (!x) GTEST_SKIP() << "Xvfb could not start here: " << x.error().message;
  velmorrith::platform::testing::SessionBus bus;
  ASSERT_FALSE(bus.address().empty());
  WindowManager wm((*x)->display());
  ASSERT_GT(wm.pid, 0);
  char tmpl[] = "/tmp/velmorrith-dialogs-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const std::filesystem::path root = tmpl;
  const std::filesystem::path folder = root / "kept notes 2";
  std::filesystem::create_directories(folder);
  // XDG folders of the test's own, so GTK's recent files and bookmarks stay out of the home.
  setenv("XDG_DATA_HOME", (root / "data").c_str(), 1);
  setenv("XDG_CONFIG_HOME", (root / "config").c_str(), 1);
  setenv("GSETTINGS_BACKEND", "memory", 1);

  shell::DesktopOptions options;
  options.display = (*x)->display();
  options.runtime_dir = root / "run";
  auto started = shell::DesktopBackend::start(options);
  ASSERT_TRUE(started) << started.error().message;
  auto& backend = **started;
  auto dialogs = backend.dialogs();

  {
    auto pick = std::async(std::launch::async, [&] { return dialogs->choose_folder(); });
    std::string trouble;
    auto choice = answered(pick, backend, (*x)->display(), {"key:ctrl+l", "key:ctrl+a", "type:" + folder.string(), "key:Return"}, trouble);
    ASSERT_TRUE(choice) << "the folder chooser was never answered: " << trouble;
    ASSERT_TRUE(*choice) << choice->error();
    ASSERT_TRUE(**choice);
    auto path = dialog::local_path(***choice);
    ASSERT_TRUE(path) << ***choice;
    EXPECT_EQ(*path, folder);
  }
  {
    auto pick = std::async(std::launch::async, [&] { return dialogs->choose_folder(); });
    std::string trouble;
    auto choice = answered(pick, backend, (*x)->display(), {"key:Escape"}, trouble);
    ASSERT_TRUE(choice) << "the folder chooser was never answered: " << trouble;
    ASSERT_TRUE(*choice) << choice->error();
    EXPECT_FALSE(**choice);
  }
  {
    const std::filesystem::path target = folder / "copy of report.pdf";
    auto save = std::async(std::launch::async, [&] { return dialogs->save_file("report.pdf"); });
    std::string trouble;
    auto answer = answered(save, backend, (*x)->display(), {"key:ctrl+a", "type:" + target.string(), "key:Return"}, trouble);
    ASSERT_TRUE(answer) << "the save dialog was never answered: " << trouble;
    ASSERT_TRUE(*answer) << answer->error();
    ASSERT_TRUE(**answer);
    EXPECT_EQ(***answer, target);
  }
  // Open when the desktop stops: the caller hears that no dialog is available, and waits no more.
  {
    auto pick = std::async(std::launch::async, [&] { return dialogs->choose_folder(); });
    EXPECT_FALSE(dialog_window((*x)->display()).empty());
    backend.shutdown();
    auto choice = pick.get();
    ASSERT_FALSE(choice);
    EXPECT_EQ(choice.error(), dialog::kNoFolderPicker);
  }
  EXPECT_EQ(dialogs->save_file("x").error(), dialog::kNoFileDialog);
  std::filesystem::remove_all(root);
}
