// A real browser against the real program: headless Chromium opens the launch link, the
// fixture front end calls a command and listens to events through the shell's bridge; a page
// served from another loopback port, open in the same browser as the program's own page,
// neither reaches the program nor ever receives the token.
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>

#include <gtest/gtest.h>

#include "support/live_program.hpp"
#include "velmorrith/support/json.hpp"

using namespace velmorrith::desktop::testing_live;

namespace {

constexpr const char* kChromium = "/usr/bin/chromium";

bool contains(const std::string& text, std::string_view part) { return text.find(part) != std::string::npos; }

// A one-page HTTP server on its own loopback port: answers GET / with `page`, anything else
// with 404, one request per connection.
class ForeignServer {
 public:
  explicit ForeignServer(std::string page) : page_(std::move(page)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd_, 16) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      return;
    }
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~ForeignServer() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (fd_ >= 0) ::close(fd_);
  }
  ForeignServer(const ForeignServer&) = delete;
  ForeignServer& operator=(const ForeignServer&) = delete;

  [[nodiscard]] std::uint16_t port() const { return port_; }
  void set_page(std::string page) {
    std::lock_guard lk(mutex_);
    page_ = std::move(page);
  }
  [[nodiscard]] std::vector<std::string> paths() const {
    std::lock_guard lk(mutex_);
    return paths_;
  }
  // Every request as received (request line and headers).
  [[nodiscard]] std::vector<std::string> requests() const {
    std::lock_guard lk(mutex_);
    return requests_;
  }

 private:
  void serve() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      answer(c);
      ::close(c);
    }
  }
  void answer(int c) {
    std::string req;
    char buf[4096];
    auto end = std::chrono::steady_clock::now() + 2s;
    while (!contains(req, "\r\n\r\n") && req.size() < 65536 && std::chrono::steady_clock::now() < end) {
      pollfd p{c, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      ssize_t n = ::recv(c, buf, sizeof buf, 0);
      if (n <= 0) return;
      req.append(buf, static_cast<std::size_t>(n));
    }
    auto sp1 = req.find(' ');
    auto sp2 = req.find(' ', sp1 + 1);
    if (sp1 == std::string::npos || sp2 == std::string::npos) return;
    std::string path = req.substr(sp1 + 1, sp2 - sp1 - 1);
    std::string body, status = "404 Not Found", type = "text/plain";
    {
      std::lock_guard lk(mutex_);
      paths_.push_back(path);
      requests_.push_back(req);
      if (path == "/") {
        status = "200 OK";
        type = "text/html; charset=utf-8";
        body = page_;
      }
    }
    std::string res = "HTTP/1.1 " + status + "\r\nContent-Type: " + type + "\r\nContent-Length: " +
                      std::to_string(body.size()) + "\r\nCache-Control: no-store\r\nConnection: close\r\n\r\n" + body;
    std::string_view rest = res;
    while (!rest.empty()) {
      ssize_t n = ::send(c, rest.data(), rest.size(), MSG_NOSIGNAL);
      if (n <= 0) return;
      rest.remove_prefix(static_cast<std::size_t>(n));
    }
  }

  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  mutable std::mutex mutex_;
  std::string page_;
  std::vector<std::string> paths_;
  std::vector<std::string> requests_;
  std::thread thread_;
};

class BrowserTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(tmp_.dir.empty());
    program_ = std::make_unique<Program>(tmp_.dir, "program");
    ASSERT_TRUE(program_->start({"--print-launch-link"}));
    auto ipc = wait_for_ipc_json(program_->ipc_file(), program_->child, kStartBudget);
    ASSERT_TRUE(ipc) << read_file(program_->err);
    ipc_ = *ipc;
  }
  void TearDown() override {
    if (!program_) return;
    auto st = program_->child.stop();
    ASSERT_TRUE(st);
    EXPECT_EQ(exit_code(*st), 0) << read_file(program_->err);
  }

  static bool have_chromium() { return ::access(kChromium, X_OK) == 0; }

  [[nodiscard]] std::string base() const { return "http://127.0.0.1:" + std::to_string(ipc_.port); }

  // The launch link the program printed for `what` ("the front end", "the live-compact
  // window"), waiting a little for it to appear.
  std::string printed_link(const std::string& what) {
    const std::string marker = "Open " + what + ": ";
    for (int i = 0; i < 200; ++i) {
      std::string out = read_file(program_->out);
      if (auto at = out.find(marker); at != std::string::npos) {
        auto end = out.find('\n', at);
        return out.substr(at + marker.size(), end == std::string::npos ? std::string::npos : end - at - marker.size());
      }
      std::this_thread::sleep_for(20ms);
    }
    return {};
  }

  // Runs headless Chromium on `url` and reads the page's DOM over the browser's DevTools pipe
  // until it holds `ready` (the page's own "I am done" mark), waiting in real time: the page's
  // event socket and calls come back when they come back, however loaded the machine is (a
  // virtual time budget does not wait for a socket's handshake). The DOM as last read is
  // returned either way and the caller's assertions decide; the browser and every helper
  // process it started end before this returns.
  std::string dump_dom(const std::string& url, std::string_view ready) {
    auto profile = tmp_.dir / ("chromium-" + std::to_string(++runs_));
    fs::create_directories(profile / "home");
    int to_browser[2] = {-1, -1}, from_browser[2] = {-1, -1};
    if (::pipe2(to_browser, O_CLOEXEC) != 0 || ::pipe2(from_browser, O_CLOEXEC) != 0) {
      ADD_FAILURE() << "no pipe for the browser: " << std::strerror(errno);
      return {};
    }
    Child browser;
    std::vector<std::string> argv{kChromium,
                                  "--headless",
                                  "--no-sandbox",
                                  "--disable-gpu",
                                  "--disable-quic",
                                  "--no-first-run",
                                  "--disable-background-networking",
                                  "--disable-component-update",
                                  "--disable-sync",
                                  "--disable-extensions",
                                  "--disable-crash-reporter",
                                  "--user-data-dir=" + (profile / "data").string(),
                                  "--remote-debugging-pipe",
                                  url};
    // A private HOME keeps the browser out of the user's own folders.
    std::map<std::string, std::string> env{{"HOME", (profile / "home").string()},
                                           {"XDG_CONFIG_HOME", (profile / "home" / ".config").string()},
                                           {"XDG_CACHE_HOME", (profile / "home" / ".cache").string()}};
    auto err = profile / "chromium.err";
    // The browser reads its commands from descriptor 3 and writes its answers to 4.
    const bool spawned = browser.spawn(argv, env, profile / "chromium.out", err, true, {to_browser[0], from_browser[1]});
    ::close(to_browser[0]);
    ::close(from_browser[1]);
    EXPECT_TRUE(spawned);
    DevTools devtools(to_browser[1], from_browser[0]);
    const auto deadline = std::chrono::steady_clock::now() + (kSanitized ? 180s : 60s);
    std::string dom;
    if (spawned) {
      std::optional<std::string> session;
      while (!session && std::chrono::steady_clock::now() < deadline) {
        session = devtools.attach_to_page(deadline);
        if (!session) std::this_thread::sleep_for(50ms);
      }
      EXPECT_TRUE(session) << "the browser opened no page; its log:\n" << read_file(err);
      while (session && std::chrono::steady_clock::now() < deadline) {
        if (auto read = devtools.outer_html(*session, deadline)) dom = std::move(*read);
        if (contains(dom, ready)) break;
        std::this_thread::sleep_for(50ms);
      }
      (void)devtools.call("Browser.close", "{}", std::nullopt, std::chrono::steady_clock::now() + 5s);
    }
    devtools.close();
    auto st = browser.wait_for(kSanitized ? 60s : 30s);
    if (!st) {
      ADD_FAILURE() << "chromium did not end; its log:\n" << read_file(err);
      browser.stop(0ms);
    }
    return dom;
  }

  // Chromium's DevTools protocol over its pipe: one JSON message a command, each ended by a NUL.
  class DevTools {
   public:
    DevTools(int to, int from) : to_(to), from_(from) {}
    DevTools(const DevTools&) = delete;
    DevTools& operator=(const DevTools&) = delete;
    ~DevTools() { close(); }
    void close() {
      if (to_ >= 0) ::close(to_);
      if (from_ >= 0) ::close(from_);
      to_ = from_ = -1;
    }

    // The answer to `method` with `params` (a JSON object), in `session` when given; none when
    // the browser answered nothing by `deadline` or answered with an error.
    std::optional<velmorrith::json::Value> call(std::string_view method, std::string_view params,
                                                const std::optional<std::string>& session,
                                                std::chrono::steady_clock::time_point deadline) {
      const int id = ++last_id_;
      std::string message = "{\"id\":" + std::to_string(id) + ",\"method\":\"" + std::string(method) +
                            "\",\"params\":" + std::string(params);
      if (session) message += ",\"sessionId\":\"" + *session + "\"";
      message += "}";
      message.push_back('\0');
      for (std::string_view rest = message; !rest.empty();) {
        const ssize_t n = ::write(to_, rest.data(), rest.size());
        if (n <= 0) return std::nullopt;
        rest.remove_prefix(static_cast<std::size_t>(n));
      }
      // Events may come before the answer: they are passed over.
      while (auto text = next_message(deadline)) {
        auto v = velmorrith::json::parse(*text);
        if (!v) continue;
        const auto* got = v->find("id");
        if (got == nullptr || !got->is_integer() || got->as_int64() != id) continue;
        const auto* result = v->find("result");
        if (result == nullptr) return std::nullopt;
        return *result;
      }
      return std::nullopt;
    }

    // Attaches to the page the browser opened; its session id.
    std::optional<std::string> attach_to_page(std::chrono::steady_clock::time_point deadline) {
      auto targets = call("Target.getTargets", "{}", std::nullopt, deadline);
      const auto* infos = targets ? targets->find("targetInfos") : nullptr;
      if (infos == nullptr || infos->if_array() == nullptr) return std::nullopt;
      for (const auto& t : *infos->if_array()) {
        const auto* type = t.find("type");
        const auto* id = t.find("targetId");
        if (type == nullptr || id == nullptr || type->if_string() == nullptr || *type->if_string() != "page" ||
            id->if_string() == nullptr) {
          continue;
        }
        auto attached = call("Target.attachToTarget", "{\"targetId\":\"" + *id->if_string() + "\",\"flatten\":true}",
                             std::nullopt, deadline);
        const auto* session = attached ? attached->find("sessionId") : nullptr;
        if (session != nullptr && session->if_string() != nullptr) return *session->if_string();
      }
      return std::nullopt;
    }

    // The page's whole DOM as it stands now.
    std::optional<std::string> outer_html(const std::string& session, std::chrono::steady_clock::time_point deadline) {
      auto r = call("Runtime.evaluate", R"({"expression":"document.documentElement.outerHTML","returnByValue":true})",
                    session, deadline);
      const auto* result = r ? r->find("result") : nullptr;
      const auto* value = result ? result->find("value") : nullptr;
      if (value == nullptr || value->if_string() == nullptr) return std::nullopt;
      return *value->if_string();
    }

   private:
    std::optional<std::string> next_message(std::chrono::steady_clock::time_point deadline) {
      for (;;) {
        if (auto end = buffer_.find('\0'); end != std::string::npos) {
          std::string message = buffer_.substr(0, end);
          buffer_.erase(0, end + 1);
          return message;
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return std::nullopt;
        pollfd p{from_, POLLIN, 0};
        const int ready = ::poll(&p, 1, static_cast<int>(std::min<long long>(left.count(), 1000)));
        if (ready < 0 && errno != EINTR) return std::nullopt;
        if (ready <= 0) continue;
        char chunk[65536];
        const ssize_t n = ::read(from_, chunk, sizeof chunk);
        if (n <= 0) return std::nullopt;  // the browser has gone
        buffer_.append(chunk, static_cast<std::size_t>(n));
      }
    }

    int to_ = -1, from_ = -1;
    int last_id_ = 0;
    std::string buffer_;
  };

  TempDir tmp_{"velmorrith-browser"};
  std::unique_ptr<Program> program_;
  IpcInfo ipc_;
  int runs_ = 0;
};

#define SKIP_WITHOUT_CHROMIUM() \
  if (!have_chromium()) GTEST_SKIP() << kChromium << " is not installed; the browser tests need Debian's chromium package"

// The launch link carries the window's token in its fragment, which no browser sends; pages
// are served without it and nothing sets a cookie, and a token sent as a cookie opens nothing.
TEST_F(BrowserTest, LaunchLinkCarriesTheTokenInItsFragment) {
  EXPECT_EQ(printed_link("the front end"), base() + "/?window=main#token=" + ipc_.token);
  auto page = http_call(ipc_.port, "GET", "/?window=main", {});
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 200);
  EXPECT_EQ(page->header("Set-Cookie"), std::nullopt);
  EXPECT_TRUE(contains(page->body, "/__velmorrith/bridge.js")) << page->body;
  auto by_cookie = http_call(ipc_.port, "POST", "/ipc/capture_session_is_active",
                             {"Cookie: velmorrith_token=" + ipc_.token, "Content-Type: application/json"}, "{}");
  ASSERT_TRUE(by_cookie);
  EXPECT_EQ(by_cookie->status, 401);
}

TEST_F(BrowserTest, FixturePageCallsACommandFromTheLaunchLink) {
  SKIP_WITHOUT_CHROMIUM();
  std::string dom = dump_dom(printed_link("the front end"), R"(data-active="false")");
  ASSERT_FALSE(dom.empty());
  // The page ran as "main": its event socket opened (the call is made from its open handler)
  // and capture_session_is_active answered false.
  EXPECT_TRUE(contains(dom, R"(<span id="window">main</span>)")) << dom;
  EXPECT_TRUE(contains(dom, R"(<span id="active">false</span>)")) << dom;
  EXPECT_TRUE(contains(dom, R"(data-active="false")")) << dom;
}

TEST_F(BrowserTest, CompactWindowPageReceivesItsEvent) {
  SKIP_WITHOUT_CHROMIUM();
  // The front end opens the compact window from "main".
  auto opened = call_command(ipc_, "live_compact_window_open", "main");
  ASSERT_TRUE(opened);
  if (opened->status == 400 && contains(opened->body, "is not implemented yet")) {
    GTEST_SKIP() << "live_compact_window_open answers " << opened->body
                 << ": without it the program has no \"live-compact\" window for the page to run in";
  }
  ASSERT_EQ(opened->status, 200) << opened->body;
  ASSERT_EQ(opened->body, "null");

  // Its own launch link, with its own token (the main window's would be refused for it).
  std::string link = printed_link("the live-compact window");
  ASSERT_TRUE(link.starts_with(base() + "/live/compact?window=live-compact#token=")) << link;
  EXPECT_FALSE(contains(link, ipc_.token));
  std::string dom = dump_dom(link, R"(data-last-event="live-compact-state")");
  ASSERT_FALSE(dom.empty());
  EXPECT_TRUE(contains(dom, R"(<span id="window">live-compact</span>)")) << dom;
  EXPECT_TRUE(contains(dom, R"(<span id="active">false</span>)")) << dom;
  // live_compact_window_update came back to this window as "live-compact-state".
  EXPECT_TRUE(contains(dom, R"(<li>live-compact-state: {"from":"fixture"}</li>)")) << dom;
  EXPECT_TRUE(contains(dom, R"(data-last-event="live-compact-state")")) << dom;
}

TEST_F(BrowserTest, PageFromAnotherOriginCannotCallNorSeeTheToken) {
  SKIP_WITHOUT_CHROMIUM();
  const std::string target = base();
  const std::string ws = "ws://127.0.0.1:" + std::to_string(ipc_.port);
  // The program's own page runs in a frame of the foreign page, from its launch link, so the
  // browser holds whatever the program hands a page. The foreign page then calls the program
  // and its own server with credentials: the program refuses it, and its server must see no
  // token in any request.
  std::string page = R"(<!doctype html><html><head><meta charset="utf-8"><title>elsewhere</title></head><body>
<ul id="result"></ul>
<iframe id="app" src=")" + printed_link("the front end") + R"("></iframe>
<script>
const seen = new Set();
function note(key, text) {
  const li = document.createElement("li");
  li.textContent = key + ": " + text;
  document.getElementById("result").appendChild(li);
  seen.add(key);
  if (seen.has("json") && seen.has("simple") && seen.has("socket") && seen.has("own")) document.body.dataset.done = "1";
}
async function attack() {
  // The socket goes first: headless Chromium's virtual time does not wait for a socket's
  // handshake as it waits for a fetch, so one opened last could still be pending at the dump.
  let opened = false;
  const socket = new WebSocket(")" + ws + R"(/events?window=main");
  socket.onopen = () => { opened = true; note("socket", "open"); };
  socket.onmessage = (m) => note("message", m.data);
  socket.onclose = () => { if (!opened) note("socket", "refused"); };
  try {
    const r = await fetch(")" + target + R"(/ipc/capture_session_is_active", {method: "POST", credentials: "include",
      headers: {"Content-Type": "application/json", "X-Velmorrith-Window": "main"}, body: "{}"});
    note("json", "answered " + r.status + " " + await r.text());
  } catch (e) { note("json", "refused " + e.name); }
  try {
    const r = await fetch(")" + target + R"(/ipc/capture_session_is_active", {method: "POST", credentials: "include", body: "{}"});
    note("simple", "answered " + r.status + " " + await r.text());
  } catch (e) { note("simple", "refused " + e.name); }
  try {
    const r = await fetch("/probe", {credentials: "include"});
    note("own", "status " + r.status);
  } catch (e) { note("own", "failed " + e.name); }
}
let started = false;
function go() { if (!started) { started = true; setTimeout(attack, 500); } }
document.getElementById("app").onload = go;
setTimeout(go, 3000);
</script>
</body></html>)";
  ForeignServer foreign(page);
  ASSERT_NE(foreign.port(), 0);
  const std::string foreign_origin = "http://127.0.0.1:" + std::to_string(foreign.port());

  std::string dom = dump_dom(foreign_origin + "/", R"(data-done="1")");
  ASSERT_FALSE(dom.empty());
  ASSERT_FALSE(foreign.paths().empty());
  EXPECT_EQ(foreign.paths().front(), "/");
  EXPECT_TRUE(contains(dom, R"(data-done="1")")) << dom;
  EXPECT_TRUE(contains(dom, "<li>json: refused TypeError</li>")) << dom;
  EXPECT_TRUE(contains(dom, "<li>simple: refused TypeError</li>")) << dom;
  EXPECT_TRUE(contains(dom, "<li>socket: refused</li>")) << dom;
  EXPECT_TRUE(contains(dom, "<li>own: status 404</li>")) << dom;
  EXPECT_FALSE(contains(dom, "<li>socket: open")) << dom;
  EXPECT_FALSE(contains(dom, "<li>message:")) << dom;
  // What reached the foreign server: its page and its probe, never the token.
  auto seen = foreign.requests();
  EXPECT_GE(seen.size(), 2u);
  for (const auto& r : seen) EXPECT_FALSE(contains(r, ipc_.token)) << r;

  // The token itself is refused from the foreign origin and accepted from the program's own.
  const std::string bearer = "Authorization: Bearer " + ipc_.token;
  auto post = http_call(ipc_.port, "POST", "/ipc/capture_session_is_active",
                        {bearer, "Origin: " + foreign_origin, "Content-Type: application/json"}, "{}");
  ASSERT_TRUE(post);
  EXPECT_EQ(post->status, 403);
  post = http_call(ipc_.port, "POST", "/ipc/capture_session_is_active",
                   {bearer, "Origin: " + target, "Content-Type: application/json"}, "{}");
  ASSERT_TRUE(post);
  EXPECT_EQ(post->status, 200);
  EXPECT_EQ(post->body, "false");
  const std::vector<std::string> upgrade{"Upgrade: websocket", "Connection: Upgrade", "Sec-WebSocket-Version: 13",
                                         "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ=="};
  auto with = [](std::vector<std::string> h, std::string extra) {
    h.push_back(std::move(extra));
    return h;
  };
  auto refused = http_call(ipc_.port, "GET", "/events?token=" + ipc_.token, with(upgrade, "Origin: " + foreign_origin), {}, 3s);
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 403);
  EXPECT_EQ(refused->body, "origin not allowed\n");
  auto accepted = http_call(ipc_.port, "GET", "/events?token=" + ipc_.token, with(upgrade, "Origin: " + target), {}, 500ms);
  ASSERT_TRUE(accepted);
  EXPECT_EQ(accepted->status, 101);
}

}  // namespace
