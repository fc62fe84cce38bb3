// The desktop backend in real windows: a private Xvfb display, GTK windows with WebKit views,
// pages served through the scheme and commands carried back from each view.
#include "velmorrith/platform/desktop.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "velmorrith/platform/shell_assets.hpp"

namespace shell = velmorrith::platform::shell;
namespace acl = velmorrith::platform::shell::acl;
namespace json = velmorrith::json;
using namespace std::chrono_literals;

namespace {

// A private X server on a display number it picks itself (-displayfd), stopped and reaped at the
// end. The process's DISPLAY points at it meanwhile.
class PrivateXvfb {
 public:
  PrivateXvfb() {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      fcntl(fds[1], F_SETFD, 0);
      std::string fd = std::to_string(fds[1]);
      int devnull = open("/dev/null", O_WRONLY);
      dup2(devnull, 1);
      dup2(devnull, 2);
      execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-screen", "0", "1600x1000x24", "-nolisten", "tcp", nullptr);
      _exit(127);
    }
    close(fds[1]);
    std::string number;
    auto deadline = std::chrono::steady_clock::now() + 15s;
    while (std::chrono::steady_clock::now() < deadline && number.find('\n') == std::string::npos) {
      pollfd p{fds[0], POLLIN, 0};
      if (poll(&p, 1, 200) <= 0) continue;
      char buf[16];
      ssize_t n = read(fds[0], buf, sizeof buf);
      if (n <= 0) break;
      number.append(buf, static_cast<std::size_t>(n));
    }
    close(fds[0]);
    if (number.find('\n') == std::string::npos) return;
    number.resize(number.find('\n'));
    std::filesystem::path socket = "/tmp/.X11-unix/X" + number;
    while (std::chrono::steady_clock::now() < deadline && !std::filesystem::exists(socket)) std::this_thread::sleep_for(20ms);
    if (!std::filesystem::exists(socket)) return;
    display_ = ":" + number;
    if (const char* old = std::getenv("DISPLAY")) old_display_ = old;
    setenv("DISPLAY", display_.c_str(), 1);
  }
  ~PrivateXvfb() {
    if (old_display_) setenv("DISPLAY", old_display_->c_str(), 1);
    else unsetenv("DISPLAY");
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      int status = 0;
      waitpid(pid_, &status, 0);
    }
  }
  [[nodiscard]] bool up() const { return !display_.empty(); }

 private:
  pid_t pid_ = -1;
  std::string display_;
  std::optional<std::string> old_display_;
};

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

// Evaluates `script` in the window's page until it answers something other than "".
std::string wait_for(shell::DesktopBackend& backend, const std::string& label, const std::string& script) {
  auto deadline = std::chrono::steady_clock::now() + 30s;
  while (std::chrono::steady_clock::now() < deadline) {
    auto r = backend.evaluate(label, script);
    if (r && !r->empty() && *r != "undefined") return *r;
    std::this_thread::sleep_for(100ms);
  }
  return {};
}

}  // namespace

TEST(DesktopBackend, ShowsPagesAndCarriesCommandsFromEachView) {
  // Keep GTK off the accessibility bus: the test's display has no session around it.
  setenv("NO_AT_BRIDGE", "1", 1);
  PrivateXvfb x;
  if (!x.up()) GTEST_SKIP() << "Xvfb could not start here";

  auto started = shell::DesktopBackend::start();
  ASSERT_TRUE(started) << started.error().message;
  shell::DesktopBackend* backend = started->get();

  struct Seen {
    std::string window;
    std::string body;
    std::string forged;
  };
  std::mutex mutex;
  std::vector<Seen> seen;
  shell::Builder b;
  b.backend(std::move(*started));
  b.invoke_handler([&](shell::CommandRequest req) {
    if (req.command != "ping") return false;
    std::string body = std::holds_alternative<json::Value>(req.payload) ? json::dump(std::get<json::Value>(req.payload)) : "";
    auto forged = req.headers.get("X-Velmorrith-Window");
    {
      std::lock_guard lk(mutex);
      seen.push_back({req.window, body, forged ? std::string(*forged) : ""});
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
  pages->files["/index.html"] = "<!doctype html><html><body><h1>Hello from the page</h1><script>document.body.dataset.inline = 'ran';</script><script src=\"/app.js\"></script></body></html>";
  // The page names another window in a header: the view that sent it decides the label.
  pages->files["/app.js"] =
      "fetch('/ipc/ping', {method: 'POST', headers: {'Content-Type': 'application/json',"
      " 'X-Velmorrith-Window': 'main'}, body: JSON.stringify({n: 7})})"
      ".then(r => r.json()).then(j => { document.body.dataset.reply = j.from; })"
      ".catch(e => { document.body.dataset.reply = 'error: ' + e; });";
  shell::Context ctx;
  ctx.acl = table_with({"ping"});
  ctx.assets = pages;
  ctx.csp = "default-src 'self'; script-src 'self'";
  auto built = b.build(std::move(ctx));
  ASSERT_TRUE(built) << built.error().message;
  std::shared_ptr<shell::App> app = *built;
  ASSERT_TRUE(app->add_capability({"c", "", {"main", "second"}, {}, {"allow-ping"}, true, {}}));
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
  // The page came with the context's policy: its inline script was refused.
  EXPECT_EQ(wait_for(*backend, "main", "document.body.dataset.inline || 'refused'"), "refused");
  {
    std::lock_guard lk(mutex);
    ASSERT_EQ(seen.size(), 2u);
    for (const auto& s : seen) {
      EXPECT_EQ(s.body, R"({"n":7})");
      EXPECT_EQ(s.forged, "main");  // seen as a header, never taken as the caller
    }
  }
  // The window's inner size, and the monitor from the display's own work area.
  EXPECT_EQ(wait_for(*backend, "main", "window.innerWidth + 'x' + window.innerHeight"), "1000x700");
  auto monitor = app->get_window("main")->current_monitor();
  ASSERT_TRUE(monitor && *monitor);
  EXPECT_EQ((*monitor)->work_width, 1600);
  EXPECT_EQ((*monitor)->work_height, 1000);
  EXPECT_TRUE(backend->native_id("main").has_value());

  // The window never leaves the scheme.
  (void)backend->evaluate("main", "location.href = 'velmorrith://other/elsewhere'; 'asked'");
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(wait_for(*backend, "main", "location.href"), "velmorrith://app/");

  // Destroying a window takes its view with it.
  ASSERT_TRUE(app->get_window("second")->destroy());
  EXPECT_FALSE(backend->native_id("second").has_value());
  EXPECT_FALSE(backend->evaluate("second", "1"));

  app->exit(0);
  loop.join();
  EXPECT_EQ(code, 0);
}
