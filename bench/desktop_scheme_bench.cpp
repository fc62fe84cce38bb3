// Page -> command -> reply round trips from a WebKit page, through the desktop windows' scheme
// against the same calls over the loopback transport, in one run on a private X display: one
// App serves both (the same handler, dispatcher and page). Each page makes 1,000 calls of a
// small sync command, timed in the page in batches of 10 (WebKit coarsens its clock), and
// reports p50/p99 per call. The baseline page is a plain WebKit view in a child process (GTK
// opens one display per process) loading the transport's launch link.
//
//   desktop_scheme_bench

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <thread>

#include "velmorrith/platform/desktop.hpp"
#include "velmorrith/platform/ipc.hpp"
#include "velmorrith/platform/shell.hpp"
#include "velmorrith/platform/shell_assets.hpp"
#include "velmorrith/platform/xvfb_fixture.hpp"
#include "velmorrith/support/json.hpp"

namespace shell = velmorrith::platform::shell;
namespace acl = velmorrith::platform::shell::acl;
namespace json = velmorrith::json;
using namespace std::chrono_literals;

namespace {

// The bridge script is listed before bench.js, and classic scripts run in document order, so
// whatever it sets up is in place when the benchmark starts.
constexpr const char* kPage =
    "<!doctype html><html><head><script src=\"/__velmorrith/bridge.js\"></script>"
    "<script src=\"/bench.js\"></script></head><body></body></html>";
// Fifty untimed calls warm the path, then 100 batches of 10 sequential calls each yield a mean. Of
// the 100 sorted means, index 49 is p50 and index 98 is p99. A slow call is diluted by its batch:
// one of 11 ms among nine of 1 ms counts as 2 ms. The numeric comparator matters because the
// default sort compares as text. An error lands in the same data attribute, so a poller sees an
// end either way.
constexpr const char* kScript = R"JS(
(async () => {
  const call = (i) => window.velmorrith.invoke('bench_ping', {i});
  for (let i = 0; i < 50; ++i) await call(i);
  const batches = [];
  for (let b = 0; b < 100; ++b) {
    const t = performance.now();
    for (let i = 0; i < 10; ++i) await call(i);
    batches.push((performance.now() - t) / 10);
  }
  batches.sort((a, b) => a - b);
  document.body.dataset.result = JSON.stringify({p50: batches[49], p99: batches[98]});
})().catch(e => { document.body.dataset.result = JSON.stringify({error: String(e)}); });
)JS";

class Pages final : public shell::AssetProvider {
 public:
  std::optional<std::string> get(std::string_view key) const override {
    // Both names return the same page; iterate lists only /bench.html.
    if (key == "/index.html" || key == "/bench.html") return kPage;
    if (key == "/bench.js") return kScript;
    return std::nullopt;
  }
  void iterate(const std::function<void(std::string_view, std::string_view)>& fn) const override {
    fn("/bench.html", kPage);
    fn("/bench.js", kScript);
  }
  // No hashes are needed, since the page has no inline script and its policy admits scripts from
  // 'self'.
  std::vector<std::string_view> script_hashes(std::string_view) const override { return {}; }
};

// The baseline: a plain WebKit view showing `url`; prints the page's result line.
int page_only(const char* url) {
  // Must come before GTK is initialised. It holds the view to X11, and so to the DISPLAY inherited
  // from the parent, even when a Wayland session is around.
  gdk_set_allowed_backends("x11");
  if (!gtk_init_check(nullptr, nullptr)) return 2;
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  auto* view = WEBKIT_WEB_VIEW(webkit_web_view_new());
  webkit_settings_set_hardware_acceleration_policy(webkit_web_view_get_settings(view), WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
  gtk_widget_show_all(window);
  webkit_web_view_load_uri(view, url);
  // Lives in this stack frame, which is enough because the callbacks using it run only inside
  // g_main_loop_run below.
  struct Poll {
    WebKitWebView* view;
    GMainLoop* loop;
    int rounds = 0;
  } poll{view, g_main_loop_new(nullptr, FALSE)};
  g_timeout_add(200, [](gpointer p) -> gboolean {
    auto* s = static_cast<Poll*>(p);
    // At one tick per 200 ms, 600 rounds give the page about 120 seconds. After that the loop ends
    // with nothing printed, and the parent reports the empty result as a failure.
    if (++s->rounds > 600) {
      g_main_loop_quit(s->loop);
      return G_SOURCE_REMOVE;
    }
    webkit_web_view_evaluate_javascript(
        s->view, "document.body ? (document.body.dataset.result || '') : ''", -1, nullptr, nullptr, nullptr,
        [](GObject* src, GAsyncResult* res, gpointer p2) {
          auto* s2 = static_cast<Poll*>(p2);
          JSCValue* v = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(src), res, nullptr);
          // A failed evaluation is ignored here; the timer keeps running and asks again on its
          // next tick.
          if (v == nullptr) return;
          char* text = jsc_value_to_string(v);
          // Empty text means the script has not stored its result yet, so the loop goes on.
          if (text != nullptr && *text != '\0') {
            std::printf("%s\n", text);
            std::fflush(stdout);
            g_main_loop_quit(s2->loop);
          }
          g_free(text);
          g_object_unref(v);
        },
        s);
    return G_SOURCE_CONTINUE;
  }, &poll);
  g_main_loop_run(poll.loop);
  return 0;
}

// Collects the child's standard output until it closes. The exit status is not looked at: a child
// that fails without printing gives an empty string, as a failed popen does.
std::string run_child(const std::string& command) {
  std::string out;
  FILE* p = popen(command.c_str(), "r");
  if (p == nullptr) return out;
  char buf[512];
  while (std::fgets(buf, sizeof buf, p) != nullptr) out += buf;
  pclose(p);
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

void report(const char* name, const std::string& result) {
  auto v = json::parse(result);
  // Empty text, broken JSON and the script's {error} object all end here, because none has a p50.
  // The script writes p99 together with p50, so checking one is enough.
  if (!v || !json::get_number(*v, "p50")) {
    std::printf("%-28s failed: %s\n", name, result.c_str());
    return;
  }
  std::printf("%-28s p50 %.3f ms  p99 %.3f ms\n", name, *json::get_number(*v, "p50"), *json::get_number(*v, "p99"));
}

}  // namespace

int main(int argc, char** argv) {
  // The child mode branches off before a display is started, because the child uses the one its
  // parent already set.
  if (argc == 3 && std::string(argv[1]) == "--page") return page_only(argv[2]);
  setenv("NO_AT_BRIDGE", "1", 1);
  auto x = velmorrith::platform::screen::testing::XvfbServer::start(1280, 800);
  if (!x) {
    std::fprintf(stderr, "Xvfb could not start: %s\n", x.error().message.c_str());
    return 1;
  }
  // Set before the backend starts, and inherited by the child, so both pages are drawn on the same
  // private display.
  setenv("DISPLAY", (*x)->display().c_str(), 1);
  setenv("DBUS_SESSION_BUS_ADDRESS", "disabled:", 1);

  shell::DesktopOptions options;
  options.display = (*x)->display();
  auto started = shell::DesktopBackend::start(options);
  if (!started) {
    std::fprintf(stderr, "%s\n", started.error().message.c_str());
    return 1;
  }
  // Taken before the move below, which leaves *started empty; attach, evaluate and shutdown still
  // need the pointer.
  shell::DesktopBackend* backend = started->get();
  shell::Builder b;
  b.backend(std::move(*started));
  // The reply is a constant, so the measured time is that of the round trip and not of any work in
  // the command.
  b.invoke_handler([](shell::CommandRequest req) {
    if (req.command != "bench_ping") return false;
    req.responder.reply(shell::Reply::ok(std::string("false")));
    return true;
  });
  shell::IpcConfig ipc;
  ipc.token = "bench-token-0123456789abcdef0123456789abcdef";
  b.ipc(ipc);
  b.setup([](shell::App& app) -> shell::Result<void> {
    // The label "main" has to stay the same in the capability, the evaluate calls and the window
    // token further down.
    shell::WindowConfig w{"main", "/bench.html", "Bench", 800, 600, std::nullopt, std::nullopt};
    if (auto r = app.create_window(w); !r) return std::unexpected(r.error());
    return {};
  });
  shell::Context ctx;
  acl::Manifest m;
  // Names the permission that covers bench_ping; the capability added after the build grants it to
  // the main window.
  m.permissions["allow-bench"] = acl::Permission{"allow-bench", std::nullopt, {"bench_ping"}, {}};
  ctx.acl[std::string(acl::kAppArea)] = m;
  ctx.assets = std::make_shared<Pages>();
  ctx.csp = "default-src 'self'; script-src 'self'; connect-src 'self'";
  auto built = b.build(std::move(ctx));
  if (!built) {
    std::fprintf(stderr, "%s\n", built.error().message.c_str());
    return 1;
  }
  std::shared_ptr<shell::App> app = *built;
  (void)app->add_capability({"bench", "", {"main"}, {}, {"allow-bench"}, true, {}});
  backend->attach(app);
  // The app runs on its own thread because this one polls the page and later blocks on the child.
  // The lambda captures app by reference, which holds because the thread is joined before main
  // returns.
  std::thread loop([&] { app->run(); });

  std::string scheme;
  // Waits through up to 600 pauses of 200 ms, about 120 seconds. On a timeout scheme stays empty
  // and is reported as failed, while the baseline still runs.
  for (int i = 0; i < 600 && scheme.empty(); ++i) {
    auto r = backend->evaluate("main", "document.body ? (document.body.dataset.result || '') : ''");
    if (r && !r->empty() && *r != "undefined") scheme = *r;
    else std::this_thread::sleep_for(200ms);
  }
  while (app->ipc_port() == 0) std::this_thread::sleep_for(10ms);
  std::string link = shell::launch_link(app->ipc_port(), "/bench.html", "main", app->window_token("main"));
  // The path uses this process's own pid, because /proc/self would mean the shell that popen
  // starts. The single quotes keep that shell from interpreting characters of the link. The
  // baseline begins only after the wait for the scheme page, so the two timed runs do not overlap
  // unless that wait ran out.
  std::string loopback = run_child(std::string("'/proc/") + std::to_string(::getpid()) + "/exe' --page '" + link + "'");

  std::printf("1,000 calls from a WebKit page, per call\n");
  report("desktop scheme", scheme);
  report("loopback transport (base)", loopback);
  auto s = json::parse(scheme);
  auto l = json::parse(loopback);
  // Both results must have parsed and both divisors must be above zero, which a coarse clock does
  // not guarantee. For example, 0.20 ms over 0.25 ms prints 0.80x.
  if (s && l && json::get_number(*s, "p50") && json::get_number(*l, "p50") && *json::get_number(*l, "p50") > 0 &&
      *json::get_number(*l, "p99") > 0) {
    std::printf("ratio (scheme / loopback)    p50 %.2fx  p99 %.2fx  (goal <= 1.0x)\n",
                *json::get_number(*s, "p50") / *json::get_number(*l, "p50"),
                *json::get_number(*s, "p99") / *json::get_number(*l, "p99"));
  }
  // The exit request comes first so that run can return and the join can finish; the backend is
  // shut down only once that thread is gone.
  app->exit(0);
  loop.join();
  backend->shutdown();
  return 0;
}
