// The loopback transport, over real sockets: refusals before any command runs, replies of each
// kind, events over the WebSocket, and a bounded flood of bad clients.
#include "velmorrith/platform/ipc.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <gtest/gtest.h>

#include "velmorrith/platform/loopback_flood.hpp"
#include "velmorrith/platform/shell.hpp"
#include "velmorrith/platform/shell_assets.hpp"
#include "velmorrith/platform/shell_testing.hpp"
#include "velmorrith/support/hash.hpp"

namespace shell = velmorrith::platform::shell;
namespace acl = velmorrith::platform::shell::acl;
namespace ipc_testing = velmorrith::platform::ipc_testing;
namespace json = velmorrith::json;
using namespace std::chrono_literals;

namespace {

const std::string kToken = "test-token-0123456789";

int connect_to(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  timeval tv{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  return fd;
}

// Sends `request` and reads until the server closes (requests here ask for Connection: close).
std::string http_exchange(std::uint16_t port, const std::string& request) {
  int fd = connect_to(port);
  if (fd < 0) return "";
  ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

int status_of(const std::string& response) {
  if (response.size() < 12) return 0;
  return std::stoi(response.substr(9, 3));
}
std::string body_of(const std::string& response) {
  auto p = response.find("\r\n\r\n");
  return p == std::string::npos ? "" : response.substr(p + 4);
}

class StaticAssets final : public shell::AssetProvider {
 public:
  std::optional<std::string> get(std::string_view key) const override {
    if (key == "/index.html") return std::string("<html><style nonce=\"") + std::string(shell::kStyleNoncePlaceholder) + "\"></style></html>";
    return std::nullopt;
  }
  void iterate(const std::function<void(std::string_view, std::string_view)>&) const override {}
  std::vector<std::string_view> script_hashes(std::string_view) const override { return {"'sha256-abc'"}; }
};

acl::Table test_table() {
  acl::Table t;
  acl::Manifest app;
  for (std::string c : {"echo", "bytes", "fail", "slow"}) {
    std::string k = c;
    app.permissions["allow-" + k] = acl::Permission{"allow-" + k, std::nullopt, {c}, {}};
  }
  t[std::string(acl::kAppArea)] = app;
  acl::Manifest event;
  event.permissions["allow-listen"] = acl::Permission{"allow-listen", std::nullopt, {"listen"}, {}};
  t["core:event"] = event;
  return t;
}

struct Fixture {
  std::filesystem::path dir;
  std::unique_ptr<shell::TestShell> shell;
  std::uint16_t port = 0;
  std::atomic<int> calls{0};
  // "slow" holds its dispatcher thread until the test opens the gate (or a minute passes, so a
  // broken run still ends): whatever is answered while it waits was not queued behind it.
  std::mutex gate_mutex;
  std::condition_variable gate_cv;
  bool gate_open = false;
  int slow_waiting = 0;
  std::atomic<int> slow_done{0};

  void open_gate() {
    {
      std::lock_guard lk(gate_mutex);
      gate_open = true;
    }
    gate_cv.notify_all();
  }

  explicit Fixture(shell::IpcConfig cfg = {}) {
    char tmpl[] = "/tmp/velmorrith-ipc-XXXXXX";
    dir = ::mkdtemp(tmpl);
    cfg.runtime_dir = dir / "run";
    cfg.token = kToken;
    if (cfg.max_body_bytes == (128u << 20)) cfg.max_body_bytes = 1 << 20;
    shell::Builder b;
    b.ipc(cfg);
    b.invoke_handler([this](shell::CommandRequest req) {
      ++calls;
      if (req.command == "echo") {
        json::Writer w;
        w.begin_object().key("window").value(req.window).key("args").value(std::get<json::Value>(req.payload)).end_object();
        req.responder.reply(shell::Reply::ok(w.take()));
      } else if (req.command == "bytes") {
        auto* raw = std::get_if<shell::RawBytes>(&req.payload);
        std::string h(req.headers.get("x-file-name").value_or("?"));
        std::string digest = raw && raw->sha256 ? "|" + velmorrith::hash::to_hex(*raw->sha256) : "";
        req.responder.reply(shell::Reply::bytes((raw ? raw->bytes : std::string("json")) + "|" + h + digest));
      } else if (req.command == "fail") {
        req.responder.reply(shell::Reply::error("it failed"));
      } else if (req.command == "slow") {
        {
          std::unique_lock lk(gate_mutex);
          ++slow_waiting;
          gate_cv.notify_all();
          gate_cv.wait_for(lk, 60s, [&] { return gate_open; });
        }
        ++slow_done;
        req.responder.reply(shell::Reply::null());
      } else {
        return false;
      }
      return true;
    });
    b.setup([](shell::App& app) -> shell::Result<void> {
      acl::Capability cap{"test", "", {"main"}, {}, {"allow-echo", "allow-bytes", "allow-fail", "allow-slow", "core:event:allow-listen"}, true, {}};
      if (auto r = app.add_capability(cap); !r) return r;
      acl::Capability other{"other", "", {"quiet"}, {}, {"allow-echo"}, true, {}};
      if (auto r = app.add_capability(other); !r) return r;
      if (auto w = app.create_window({.label = "main"}); !w) return std::unexpected(w.error());
      if (auto w = app.create_window({.label = "quiet"}); !w) return std::unexpected(w.error());
      return {};
    });
    shell::Context ctx;
    ctx.version = "1.2.3";
    ctx.acl = test_table();
    ctx.assets = std::make_shared<StaticAssets>();
    ctx.csp = "default-src 'self'; script-src 'self'; style-src 'self'";
    shell = std::make_unique<shell::TestShell>(std::move(b), std::move(ctx));
    port = shell->app().ipc_port();
  }
  ~Fixture() {
    shell.reset();
    std::filesystem::remove_all(dir);
  }

  std::string host() const { return "127.0.0.1:" + std::to_string(port); }
  std::string post(const std::string& command, const std::string& body, const std::string& extra_headers,
                   const std::string& type = "application/json") {
    std::string req = "POST /ipc/" + command + " HTTP/1.1\r\nHost: " + host() + "\r\nConnection: close\r\n" +
                      "Content-Type: " + type + "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n" +
                      extra_headers + "\r\n" + body;
    return http_exchange(port, req);
  }
  std::string auth() const { return "Authorization: Bearer " + kToken + "\r\n"; }
  std::string auth_of(const std::string& window) const {
    return "Authorization: Bearer " + shell->app().window_token(window) + "\r\n";
  }
};

TEST(Ipc, WritesPortAndTokenPrivately) {
  Fixture f;
  auto path = f.dir / "run" / "ipc.json";
  struct stat st{};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  std::ifstream in(path);
  std::string text((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(text, "{\"port\":" + std::to_string(f.port) + ",\"token\":\"" + kToken + "\"}");
}

TEST(Ipc, RefusesBeforeAnyCommandRuns) {
  Fixture f;
  const std::string win = "X-Velmorrith-Window: main\r\n";
  const std::string quiet = f.auth_of("quiet");
  const std::string h = "Host: " + f.host() + "\r\n";
  auto raw = [&](const std::string& text) { return http_exchange(f.port, text); };
  struct Case {
    const char* what;
    std::string response;
    int status;
  };
  std::vector<Case> cases = {
      {"no token", f.post("echo", "{}", win), 401},
      {"wrong token", f.post("echo", "{}", win + "Authorization: Bearer nope\r\n"), 401},
      {"token prefix", f.post("echo", "{}", win + "Authorization: Bearer " + kToken.substr(0, 5) + "\r\n"), 401},
      {"token as a cookie", f.post("echo", "{}", win + "Cookie: velmorrith_token=" + kToken + "\r\n"), 401},
      {"foreign origin", f.post("echo", "{}", win + f.auth() + "Origin: http://evil.example\r\n"), 403},
      {"header names a missing window", f.post("echo", "{}", f.auth() + "X-Velmorrith-Window: ghost\r\n"), 403},
      {"header names another window", f.post("echo", "{}", quiet + win), 403},
      {"window without grant", f.post("fail", "{}", quiet), 403},
      {"bad JSON", f.post("echo", "{\"a\":", win + f.auth()), 400},
      {"two Hosts", raw("POST /ipc/echo HTTP/1.1\r\n" + h + h + f.auth() + "Content-Length: 2\r\nConnection: close\r\n\r\n{}"), 400},
      {"two Origins", raw("POST /ipc/echo HTTP/1.1\r\n" + h + f.auth() + "Origin: http://" + f.host() + "\r\nOrigin: http://" +
                          f.host() + "\r\nContent-Length: 2\r\nConnection: close\r\n\r\n{}"),
       400},
      {"folded header", raw("POST /ipc/echo HTTP/1.1\r\n" + h + f.auth() + "X-Other: a\r\n b\r\nContent-Length: 2\r\n"
                            "Connection: close\r\n\r\n{}"),
       400},
      {"no declared length", raw("POST /ipc/echo HTTP/1.1\r\n" + h + f.auth() + "Transfer-Encoding: chunked\r\n"
                                 "Connection: close\r\n\r\n2\r\n{}\r\n0\r\n\r\n"),
       411},
      {"upgrade with a body", raw("GET /events HTTP/1.1\r\n" + h + f.auth() + "Connection: Upgrade\r\nUpgrade: websocket\r\n"
                                  "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                                  "Content-Length: 5\r\n\r\nGET /"),
       400},
      {"unknown shell command", f.post("plugin:core:app%7Cnope", "{}", f.auth()), 404},
      {"shell command without its area", f.post("plugin:nothing", "{}", f.auth()), 404},
  };
  std::string wrong_host = "POST /ipc/echo HTTP/1.1\r\nHost: localhost:" + std::to_string(f.port) +
                           "\r\nConnection: close\r\nContent-Length: 2\r\n" + win + f.auth() + "\r\n{}";
  cases.push_back(Case{"wrong host", http_exchange(f.port, wrong_host), 421});
  for (const auto& c : cases) EXPECT_EQ(status_of(c.response), c.status) << c.what << "\n" << c.response;
  EXPECT_EQ(f.calls.load(), 0);
  EXPECT_EQ(body_of(cases[7].response), "\"Command fail not allowed by ACL\"");
  EXPECT_EQ(body_of(cases[6].response), "\"the token belongs to another window\"");
  EXPECT_EQ(body_of(cases[14].response), "\"Command plugin:core:app|nope not found\"");
}

// The window is the token's: the same call with another window's token runs as that window.
TEST(Ipc, TheTokenDecidesTheWindow) {
  Fixture f;
  auto as_main = f.post("echo", "{}", f.auth());
  EXPECT_EQ(body_of(as_main), "{\"window\":\"main\",\"args\":{}}");
  auto as_quiet = f.post("echo", "{}", f.auth_of("quiet"));
  EXPECT_EQ(body_of(as_quiet), "{\"window\":\"quiet\",\"args\":{}}");
  auto named = f.post("echo", "{}", f.auth_of("quiet") + "X-Velmorrith-Window: quiet\r\n");
  EXPECT_EQ(status_of(named), 200);
  EXPECT_NE(f.shell->app().window_token("quiet"), kToken);
}

TEST(Ipc, RepliesJsonBytesAndErrors) {
  Fixture f;
  const std::string h = f.auth() + "X-Velmorrith-Window: main\r\nOrigin: http://" + f.host() + "\r\n";
  auto ok = f.post("echo", "{\"k\":[1,2]}", h);
  EXPECT_EQ(status_of(ok), 200);
  EXPECT_EQ(body_of(ok), "{\"window\":\"main\",\"args\":{\"k\":[1,2]}}");
  auto raw = f.post("bytes", std::string("\x00\x01z", 3), h + "x-file-name: YS50eHQ=\r\n", "application/octet-stream");
  EXPECT_EQ(status_of(raw), 200);
  EXPECT_EQ(body_of(raw), std::string("\x00\x01z|YS50eHQ=", 12));
  auto err = f.post("fail", "{}", h);
  EXPECT_EQ(status_of(err), 400);
  EXPECT_EQ(body_of(err), "\"it failed\"");
  auto unknown = f.post("nosuch", "{}", h);
  EXPECT_EQ(status_of(unknown), 404);
  EXPECT_EQ(body_of(unknown), "\"Command nosuch not found\"");
  auto version = f.post("plugin:core:app%7Cversion", "{}", h);
  EXPECT_EQ(body_of(version), "\"Command plugin:core:app|version not allowed by ACL\"");
}

// A body reaches the command byte for byte however it arrives: whole with its headers, cut
// anywhere after them, empty, large enough to be read in big pieces, and followed on the same
// keep-alive connection by the next request in the same send. A body that declares a digest
// comes with the SHA-256 the transport worked out as it arrived, equal to the body's own.
TEST(Ipc, BodiesArriveWholeHoweverTheyAreCut) {
  shell::IpcConfig cfg;
  cfg.max_body_bytes = 8u << 20;
  Fixture f(cfg);
  int fd = connect_to(f.port);
  ASSERT_GE(fd, 0);
  auto head = [&](std::size_t length) {
    return "POST /ipc/bytes HTTP/1.1\r\nHost: " + f.host() + "\r\n" + f.auth() +
           "Content-Type: application/octet-stream\r\nx-file-name: eA==\r\nx-file-sha256: 00\r\nContent-Length: " +
           std::to_string(length) + "\r\n\r\n";
  };
  // What "bytes" answers: the body, its name and (for a body that has bytes) its digest.
  auto echo = [](const std::string& body) {
    return body + "|eA==" + (body.empty() ? "" : "|" + velmorrith::hash::sha256_hex(body));
  };
  auto send_all = [&](std::string_view part) {
    while (!part.empty()) {
      ssize_t n = ::send(fd, part.data(), part.size(), MSG_NOSIGNAL);
      ASSERT_GT(n, 0);
      part.remove_prefix(static_cast<std::size_t>(n));
    }
  };
  std::string pending;
  // One reply of the keep-alive connection: its body.
  auto reply = [&]() -> std::string {
    char buf[65536];
    for (;;) {
      auto end = pending.find("\r\n\r\n");
      if (end != std::string::npos) {
        auto cl = pending.find("Content-Length: ");
        if (cl != std::string::npos && cl < end) {
          std::size_t need = end + 4 + std::stoull(pending.substr(cl + 16));
          if (pending.size() >= need) {
            std::string body = pending.substr(end + 4, need - end - 4);
            EXPECT_EQ(status_of(pending), 200) << pending.substr(0, end);
            pending.erase(0, need);
            return body;
          }
        }
      }
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) return "<closed>";
      pending.append(buf, static_cast<std::size_t>(n));
    }
  };
  std::string big(6u << 20, '\0');
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>((i * 2654435761u) >> 13);
  struct Case {
    std::string body;
    std::size_t cut;  // bytes of the body sent with the headers; the rest follows after a pause
  };
  const Case cases[] = {
      {"", 0}, {"a", 0}, {"a", 1}, {"0123456789abcdefghij", 0}, {"0123456789abcdefghij", 7},
      {"0123456789abcdefghij", 20}, {big, 0}, {big, 100'000}, {big, big.size() - 1},
  };
  for (const auto& c : cases) {
    send_all(head(c.body.size()) + c.body.substr(0, c.cut));
    if (c.cut < c.body.size()) {
      std::this_thread::sleep_for(20ms);
      send_all(std::string_view(c.body).substr(c.cut));
    }
    EXPECT_EQ(reply(), echo(c.body)) << c.body.size() << " bytes cut at " << c.cut;
  }
  // Two requests in one send: the bytes after the first body are the second request.
  send_all(head(3) + "one" + head(big.size()) + big + head(3) + "two");
  EXPECT_EQ(reply(), echo("one"));
  EXPECT_EQ(reply(), echo(big));
  EXPECT_EQ(reply(), echo("two"));
  ::close(fd);
}

// Pages and the bridge are served without a token, and nothing served sets a cookie: the
// token lives only in the launch link's fragment and the page.
TEST(Ipc, PagesNeedNoTokenAndNoCookieIsSet) {
  Fixture f;
  auto page = http_exchange(f.port, "GET /?token=" + kToken + " HTTP/1.1\r\nHost: " + f.host() + "\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(status_of(page), 200);
  EXPECT_EQ(page.find("Set-Cookie"), std::string::npos);
  EXPECT_NE(page.find("Content-Security-Policy: default-src 'self'; script-src 'self' 'sha256-abc'; style-src 'self' 'nonce-"),
            std::string::npos);
  EXPECT_EQ(body_of(page).find(shell::kStyleNoncePlaceholder), std::string::npos);
  auto bridge = http_exchange(f.port, "GET /__velmorrith/bridge.js HTTP/1.1\r\nHost: " + f.host() + "\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(status_of(bridge), 200);
  EXPECT_NE(bridge.find("Content-Type: text/javascript"), std::string::npos);
  EXPECT_NE(body_of(bridge).find("location.hash"), std::string::npos);
  EXPECT_EQ(bridge.find("Set-Cookie"), std::string::npos);
  EXPECT_EQ(shell::launch_link(f.port, "/live/compact", "live-compact", "abc_-"),
            "http://127.0.0.1:" + std::to_string(f.port) + "/live/compact?window=live-compact#token=abc_-");
}

// Nothing of a body is read before the headers pass: a refusal comes while the client has sent
// only its headers, for a stranger and for a declared length over the command's limit.
TEST(Ipc, RefusesOnTheHeadersBeforeTheBody) {
  Fixture f;
  auto headers_only = [&](const std::string& extra, std::uint64_t length) {
    int fd = connect_to(f.port);
    std::string req = "POST /ipc/echo HTTP/1.1\r\nHost: " + f.host() + "\r\nContent-Type: application/json\r\n" + extra +
                      "Content-Length: " + std::to_string(length) + "\r\n\r\n";
    ::send(fd, req.data(), req.size(), MSG_NOSIGNAL);
    char buf[4096];
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);  // SO_RCVTIMEO 5 s
    ::close(fd);
    return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : std::string();
  };
  const std::uint64_t huge = 100ull << 20;
  EXPECT_EQ(status_of(headers_only("", huge)), 401);
  EXPECT_EQ(status_of(headers_only("Authorization: Bearer nope\r\n", huge)), 401);
  EXPECT_EQ(status_of(headers_only(f.auth_of("quiet") + "X-Velmorrith-Window: main\r\n", huge)), 403);
  EXPECT_EQ(status_of(headers_only(f.auth(), huge)), 413);  // the fixture's limit is 1 MiB
  EXPECT_EQ(f.calls.load(), 0);
}

// A body is framed by its declared length and nothing else: a request with any transfer
// coding, or a call with no Content-Length, is refused and its connection closed, so the bytes
// after its headers never run as another request on the kept-alive connection.
TEST(Ipc, OnlyADeclaredLengthFramesABody) {
  Fixture f;
  const std::string h = "Host: " + f.host() + "\r\n";
  // A whole authenticated call, sent where the refused request's body would be.
  const std::string smuggled = "POST /ipc/echo HTTP/1.1\r\n" + h + f.auth() + "Content-Type: application/json\r\n"
                               "Content-Length: 2\r\n\r\n{}";
  auto call_with = [&](const std::string& framing) {
    return "POST /ipc/echo HTTP/1.1\r\n" + h + f.auth() + "Content-Type: application/json\r\n" + framing + "\r\n";
  };
  struct Case {
    const char* what;
    std::string request;
    int status;
  };
  const Case cases[] = {
      {"chunked", call_with("Transfer-Encoding: chunked\r\n") + "2\r\n{}\r\n0\r\n\r\n" + smuggled, 411},
      {"an unknown coding", call_with("Transfer-Encoding: xchunked\r\n") + smuggled, 411},
      {"identity", call_with("Transfer-Encoding: identity\r\n") + smuggled, 411},
      {"chunked, then identity", call_with("Transfer-Encoding: chunked, identity\r\n") + smuggled, 411},
      {"gzip", call_with("Transfer-Encoding: gzip\r\n") + smuggled, 411},
      {"a body without a length", call_with("") + "{\"a\":1}" + smuggled, 411},
      {"no body and no length", call_with("") + smuggled, 411},
      {"a page with a coding", "GET / HTTP/1.1\r\n" + h + "Transfer-Encoding: gzip\r\n\r\n" + smuggled, 400},
      {"an upgrade with a coding", "GET /events HTTP/1.1\r\n" + h + f.auth() + "Connection: Upgrade\r\nUpgrade: websocket\r\n"
                                   "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                                   "Transfer-Encoding: identity\r\n\r\n" + smuggled,
       400},
  };
  for (const auto& c : cases) {
    // Kept alive: only the server's close ends the read, and one reply comes before it.
    auto res = http_exchange(f.port, c.request);
    EXPECT_EQ(status_of(res), c.status) << c.what << "\n" << res;
    EXPECT_EQ(res.find("HTTP/1.1", 1), std::string::npos) << c.what << ": a second reply\n" << res;
  }
  EXPECT_EQ(f.calls.load(), 0);
  // The same call on its own is served: above it was refused only for where it came.
  EXPECT_EQ(status_of(http_exchange(f.port, smuggled.substr(0, smuggled.size() - 4) + "Connection: close\r\n\r\n{}")), 200);
}

// How many sockets of the local `port` wait out their closing time (TIME_WAIT in /proc/net/tcp).
int sockets_waiting_out_their_close(std::uint16_t port) {
  std::ifstream in("/proc/net/tcp");
  std::string line;
  std::getline(in, line);  // the heading
  int n = 0;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state;
    fields >> slot >> local >> remote >> state;
    auto colon = local.find(':');
    if (colon != std::string::npos && std::stoul(local.substr(colon + 1), nullptr, 16) == port && state == "06") ++n;
  }
  return n;
}

// Idle sockets that never show a token fill only their own small cap (the one silent longest
// goes for a newcomer); an authenticated client is served all the same, and idle ones expire
// quickly.
TEST(Ipc, IdleStrangersDoNotLockTheFrontEndOut) {
  shell::IpcConfig cfg;
  cfg.max_pending_connections = 16;
  cfg.header_timeout = 400ms;
  Fixture f(cfg);
  std::vector<int> idle;
  for (int i = 0; i < 200; ++i) {
    int fd = connect_to(f.port);
    if (fd >= 0) idle.push_back(fd);
  }
  EXPECT_EQ(idle.size(), 200u);
  std::this_thread::sleep_for(50ms);
  auto ok = f.post("echo", "{}", f.auth());
  EXPECT_EQ(status_of(ok), 200) << ok;
  // The survivors are closed once the header deadline passes.
  std::this_thread::sleep_for(700ms);
  int open = 0;
  for (int fd : idle) {
    char c;
    timeval tv{0, 1000};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    if (::recv(fd, &c, 1, 0) < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) ++open;
    ::close(fd);
  }
  EXPECT_EQ(open, 0);
  // The ones pushed out were reset, not closed in order: no closing state waits on the port for
  // each of them (only for the few the deadline closed and the call answered).
  std::this_thread::sleep_for(50ms);
  EXPECT_LT(sockets_waiting_out_their_close(f.port), 32);
}

// When the cap of connections without a token is full, a newcomer pushes out the one heard
// from the longest ago: a front end still sending its headers outlasts any number of silent
// strangers and a stranger that stopped part way, whichever came first.
TEST(Ipc, AFullPendingCapClosesTheLongestSilentFirst) {
  shell::IpcConfig cfg;
  cfg.max_pending_connections = 4;
  Fixture f(cfg);
  auto open_sending = [&](const std::string& bytes) {
    int fd = connect_to(f.port);
    if (fd >= 0 && !bytes.empty()) ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    std::this_thread::sleep_for(10ms);  // accepted in this order
    return fd;
  };
  // Closed by the server: its end (or a reset) is there to read.
  auto closed = [](int fd) {
    char c;
    timeval tv{0, 200'000};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ssize_t n = ::recv(fd, &c, 1, 0);
    return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
  };
  int stalled = open_sending("POST /ipc/echo HTTP/1.1\r\n");
  int front = open_sending("POST /ipc/echo HTTP/1.1\r\nHost: " + f.host() + "\r\n");
  int silent = open_sending("");
  (void)open_sending("");  // the cap is full
  // Each newcomer pushes out the one heard from least recently: the stalled stranger, then the
  // silent ones in the order they came; the front end goes on with its headers meanwhile.
  std::vector<int> newcomers;
  for (int i = 0; i < 20; ++i) {
    const std::string line = "X-Line-" + std::to_string(i) + ": " + std::string(40, 'x') + "\r\n";
    ::send(front, line.data(), line.size(), MSG_NOSIGNAL);
    std::this_thread::sleep_for(5ms);
    newcomers.push_back(open_sending(""));
  }
  std::string rest = f.auth() + "Content-Type: application/json\r\nContent-Length: 2\r\nConnection: close\r\n\r\n{}";
  ::send(front, rest.data(), rest.size(), MSG_NOSIGNAL);
  std::string res;
  char buf[4096];
  for (ssize_t n; (n = ::recv(front, buf, sizeof buf, 0)) > 0;) res.append(buf, static_cast<std::size_t>(n));
  EXPECT_EQ(status_of(res), 200) << res;
  EXPECT_TRUE(closed(stalled));
  EXPECT_TRUE(closed(silent));
  EXPECT_TRUE(closed(newcomers.front()));
  EXPECT_FALSE(closed(newcomers.back()));
  ::close(stalled);
  ::close(front);
  ::close(silent);
  for (int fd : newcomers) ::close(fd);
}

// Past the burst cap, a newcomer pushes out the quietest stranger however short its silence;
// below it, none goes before its grace. With a grace no test outlasts: the burst cap's
// connections all stay, and the one after them closes the first.
TEST(Ipc, TheBurstCapPushesOutTheQuietestStrangerAtOnce) {
  shell::IpcConfig cfg;
  cfg.max_pending_connections = 2;
  cfg.max_pending_burst = 4;
  cfg.pending_grace = std::chrono::minutes(10);
  cfg.header_timeout = std::chrono::minutes(10);
  Fixture f(cfg);
  // Accepted one at a time in the order they connect; none has sent a byte.
  std::vector<int> strangers;
  for (std::size_t i = 0; i < cfg.max_pending_burst; ++i) strangers.push_back(connect_to(f.port));
  // One more, which shows its token and is answered: by then it was registered, pushing one out.
  const int newcomer = connect_to(f.port);
  ASSERT_GE(newcomer, 0);
  const std::string call = "POST /ipc/echo HTTP/1.1\r\nHost: " + f.host() + "\r\n" + f.auth() +
                           "Content-Type: application/json\r\nContent-Length: 2\r\nConnection: close\r\n\r\n{}";
  ::send(newcomer, call.data(), call.size(), MSG_NOSIGNAL);
  std::string res;
  char buf[4096];
  for (ssize_t n; (n = ::recv(newcomer, buf, sizeof buf, 0)) > 0;) res.append(buf, static_cast<std::size_t>(n));
  EXPECT_EQ(status_of(res), 200) << res;
  // The first stranger is closed (its end or a reset comes within the 5 s receive bound).
  char c;
  const ssize_t first = ::recv(strangers[0], &c, 1, 0);
  EXPECT_TRUE(first == 0 || (first < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) << "the first stranger stayed";
  // The others are open: nothing to read and no end.
  for (std::size_t i = 1; i < strangers.size(); ++i) {
    const ssize_t n = ::recv(strangers[i], &c, 1, MSG_DONTWAIT);
    EXPECT_TRUE(n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) << "stranger " << i << " was closed";
  }
  for (int fd : strangers) ::close(fd);
  ::close(newcomer);
}

namespace beast = boost::beast;
namespace net = boost::asio;

TEST(Ipc, EventsReachTheirWindowOverWebSocket) {
  Fixture f;
  net::io_context ioc;
  net::ip::tcp::resolver resolver(ioc);
  beast::websocket::stream<net::ip::tcp::socket> ws(ioc);
  net::connect(ws.next_layer(), resolver.resolve("127.0.0.1", std::to_string(f.port)));
  ws.set_option(beast::websocket::stream_base::decorator([](beast::websocket::request_type& r) {
    r.set(beast::http::field::authorization, "Bearer " + kToken);
  }));
  ws.handshake(f.host(), "/events?window=main");
  // The listener is registered right after the handshake; give it a moment.
  std::this_thread::sleep_for(100ms);
  ASSERT_TRUE(f.shell->app().emit_to("quiet", "not-for-main", "1"));
  ASSERT_TRUE(f.shell->app().emit("hello-event", "{\"n\":1}"));
  beast::flat_buffer buf;
  ws.read(buf);
  EXPECT_EQ(beast::buffers_to_string(buf.data()), "{\"event\":\"hello-event\",\"payload\":{\"n\":1}}");
  ws.close(beast::websocket::close_code::normal);

  // A window without the listen grant, and a window that does not exist, are refused.
  for (std::string label : {"quiet", "ghost"}) {
    auto res = http_exchange(f.port, "GET /events?window=" + label + " HTTP/1.1\r\nHost: " + f.host() +
                                    "\r\nConnection: Upgrade\r\nUpgrade: websocket\r\nSec-WebSocket-Version: 13\r\n"
                                    "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n" + f.auth() + "\r\n");
    EXPECT_EQ(status_of(res), 403) << label;
  }
}

// A listener that stops reading is closed once its unsent events pass the byte cap; the
// emitter never waits for it.
TEST(Ipc, AStalledListenerIsClosedAtItsByteCap) {
  shell::IpcConfig cfg;
  cfg.max_event_queue_bytes = 1u << 20;
  Fixture f(cfg);
  net::io_context ioc;
  beast::websocket::stream<net::ip::tcp::socket> ws(ioc);
  net::ip::tcp::resolver resolver(ioc);
  net::connect(ws.next_layer(), resolver.resolve("127.0.0.1", std::to_string(f.port)));
  ws.handshake(f.host(), "/events?token=" + kToken);
  std::this_thread::sleep_for(100ms);
  const std::string payload = "\"" + std::string(64 * 1024, 'x') + "\"";
  auto t0 = std::chrono::steady_clock::now();
  for (int i = 0; i < 800; ++i) ASSERT_TRUE(f.shell->app().emit("big", payload));  // 50 MiB in all
  auto emit_ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
  std::this_thread::sleep_for(300ms);
  // Reading now: what the socket buffers held arrives, then the close (or the connection
  // ends) long before all 800 messages.
  int messages = 0;
  beast::error_code ec;
  for (;;) {
    beast::flat_buffer buf;
    ws.read(buf, ec);
    if (ec) break;
    ++messages;
  }
  std::printf("stalled listener: 800 events of 64 KiB emitted in %.1f ms; %d delivered before the close (%s)\n", emit_ms,
              messages, ec.message().c_str());
  EXPECT_LT(messages, 400);
  if (ec == beast::websocket::error::closed) {
    EXPECT_EQ(ws.reason().code, beast::websocket::close_code::policy_error);
  }
}

// Slow sync commands hold dispatcher threads, never the transport's: while two of them run
// (as many as the transport has threads) events still arrive and quick calls are answered.
TEST(Ipc, SlowCommandsDelayNeitherEventsNorOtherCalls) {
  Fixture f;
  net::io_context ioc;
  beast::websocket::stream<net::ip::tcp::socket> ws(ioc);
  net::ip::tcp::resolver resolver(ioc);
  net::connect(ws.next_layer(), resolver.resolve("127.0.0.1", std::to_string(f.port)));
  ws.handshake(f.host(), "/events?token=" + kToken);
  std::this_thread::sleep_for(100ms);
  std::vector<std::thread> slow;
  for (int i = 0; i < 2; ++i) slow.emplace_back([&] { (void)f.post("slow", "{}", f.auth()); });
  struct Release {
    Fixture& f;
    std::vector<std::thread>& threads;
    ~Release() {
      f.open_gate();
      for (auto& t : threads) t.join();
    }
  } release{f, slow};
  {
    std::unique_lock lk(f.gate_mutex);
    ASSERT_TRUE(f.gate_cv.wait_for(lk, 60s, [&] { return f.slow_waiting == 2; }));
  }
  auto t0 = std::chrono::steady_clock::now();
  ASSERT_TRUE(f.shell->app().emit("during-slow", "1"));
  beast::flat_buffer buf;
  ws.read(buf);
  auto event_ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
  EXPECT_EQ(beast::buffers_to_string(buf.data()), "{\"event\":\"during-slow\",\"payload\":1}");
  t0 = std::chrono::steady_clock::now();
  auto quick = f.post("echo", "{}", f.auth());
  auto call_ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
  EXPECT_EQ(status_of(quick), 200);
  // Both slow calls are still held: the event and the quick call did not wait for them.
  EXPECT_EQ(f.slow_done.load(), 0);
  std::printf("while two sync calls are held: event delivered in %.2f ms, a quick call answered in %.2f ms\n", event_ms,
              call_ms);
  ws.close(beast::websocket::close_code::normal);
}

TEST(Ipc, SurvivesABoundedFloodAndKeepsAnswering) {
  shell::IpcConfig cfg;
  cfg.max_pending_connections = 16;
  cfg.header_timeout = 300ms;
  cfg.body_timeout = 300ms;
  cfg.max_body_bytes = 4096;
  Fixture f(cfg);
  const std::string h = f.auth() + "X-Velmorrith-Window: main\r\n";
  auto start = std::chrono::steady_clock::now();
  // Phase 1: slow clients that never finish their headers fill the cap of connections without
  // a token; newcomers push out the one silent longest, so a real client is still served.
  std::vector<int> slow;
  for (int i = 0; i < 40; ++i) {
    int fd = connect_to(f.port);
    if (fd >= 0) {
      ::send(fd, "POST /ipc/echo HTTP/1.1\r\n", 25, MSG_NOSIGNAL);
      slow.push_back(fd);
    }
  }
  std::this_thread::sleep_for(50ms);
  auto during = f.post("echo", "{}", h);
  EXPECT_EQ(status_of(during), 200) << during;
  std::this_thread::sleep_for(500ms);  // past the header deadline
  for (int fd : slow) ::close(fd);
  std::this_thread::sleep_for(50ms);

  // Phase 2: malformed JSON, oversized bodies and garbage from several clients at once.
  std::atomic<int> refused{0}, oversized{0}, answered_garbage{0};
  std::vector<std::thread> clients;
  for (int t = 0; t < 4; ++t) {
    clients.emplace_back([&] {
      for (int i = 0; i < 25; ++i) {
        if (status_of(f.post("echo", "{\"a\": [1, 2", h)) == 400) ++refused;
        if (status_of(f.post("echo", std::string(8192, 'x'), h)) == 413) ++oversized;
        if (status_of(http_exchange(f.port, "\x16\x03\x01garbage\r\n\r\n")) != 0) ++answered_garbage;
      }
    });
  }
  for (auto& c : clients) c.join();
  EXPECT_EQ(refused.load(), 100);
  EXPECT_EQ(oversized.load(), 100);
  EXPECT_EQ(answered_garbage.load(), 0);  // garbage gets no answer, only a closed connection

  // Phase 3: good calls are answered.
  auto ok = f.post("echo", "{}", h);
  EXPECT_EQ(status_of(ok), 200) << ok;
  auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
  std::printf("flood: 40 slow clients against a cap of 16, then 4 clients x (25 bad JSON, 25 bodies of 8 KiB over a 4 KiB "
              "limit, 25 garbage): %d x 400, %d x 413; %lld ms in all\n",
              refused.load(), oversized.load(), static_cast<long long>(took));
  EXPECT_EQ(f.calls.load(), 2);
}

}  // namespace

namespace {

// Reads one response of a kept-alive connection: its headers and its Content-Length of body.
std::string read_response(int fd) {
  std::string out;
  char buf[4096];
  for (;;) {
    auto end = out.find("\r\n\r\n");
    if (end != std::string::npos) {
      auto at = out.find("Content-Length: ");
      std::size_t length = at == std::string::npos || at > end ? 0 : std::stoul(out.substr(at + 16));
      if (out.size() >= end + 4 + length) return out;
    }
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return out;
    out.append(buf, static_cast<std::size_t>(n));
  }
}

}  // namespace

// The connection's deadlines time its socket, not the command: a call that runs past every
// deadline is still answered on its kept-alive connection, which serves the next call and is
// then closed once it stays idle past the idle deadline.
// A call whose body stops part way is cut at the body deadline, though the header and idle
// deadlines are far off; the headers that came in time are not.
TEST(Ipc, ABodyThatStallsIsCutAtTheBodyDeadline) {
  shell::IpcConfig cfg;
  cfg.header_timeout = 60s;
  cfg.body_timeout = 300ms;
  cfg.idle_timeout = 60s;
  Fixture f(cfg);
  int fd = connect_to(f.port);
  ASSERT_GE(fd, 0);
  const std::string req = "POST /ipc/echo HTTP/1.1\r\nHost: " + f.host() +
                          "\r\nContent-Type: application/json\r\nContent-Length: 10\r\n" + f.auth() + "\r\n{\"a\":";
  ASSERT_EQ(::send(fd, req.data(), req.size(), MSG_NOSIGNAL), static_cast<ssize_t>(req.size()));
  const auto t0 = std::chrono::steady_clock::now();
  char c;
  EXPECT_EQ(::recv(fd, &c, 1, 0), 0);  // closed, within the 5 s the socket waits
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 250ms);
  ::close(fd);
}

TEST(Ipc, DeadlinesTimeTheSocketNotTheCommand) {
  shell::IpcConfig cfg;
  cfg.header_timeout = 200ms;
  cfg.body_timeout = 200ms;
  cfg.idle_timeout = 200ms;
  Fixture f(cfg);
  struct Release {
    Fixture& f;
    ~Release() { f.open_gate(); }
  } release{f};
  int fd = connect_to(f.port);
  ASSERT_GE(fd, 0);
  auto call = [&](const std::string& command) {
    std::string req = "POST /ipc/" + command + " HTTP/1.1\r\nHost: " + f.host() +
                      "\r\nContent-Type: application/json\r\nContent-Length: 2\r\n" + f.auth() + "\r\n{}";
    return ::send(fd, req.data(), req.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(req.size());
  };
  ASSERT_TRUE(call("slow"));
  {
    std::unique_lock lk(f.gate_mutex);
    ASSERT_TRUE(f.gate_cv.wait_for(lk, 60s, [&] { return f.slow_waiting == 1; }));
  }
  std::this_thread::sleep_for(600ms);  // past the body, header and idle deadlines
  f.open_gate();
  auto slow = read_response(fd);
  EXPECT_EQ(status_of(slow), 200) << slow;
  EXPECT_EQ(body_of(slow), "null");
  ASSERT_TRUE(call("echo"));
  auto echo = read_response(fd);
  EXPECT_EQ(status_of(echo), 200) << echo;
  // Idle now: the server closes the connection (recv sees its end, not its own 5 s limit).
  char c;
  EXPECT_EQ(::recv(fd, &c, 1, 0), 0);
  ::close(fd);
}

// A stranger opening about 2,400 connections a second that show no token (every other one
// stopped part way through a request line, the last 512 kept open), while 64 callers of the front
// end each open a connection, take a moment before their first request (as a busy client does)
// and then call on it, kept alive: every call is answered, as it is without the stranger.
TEST(Ipc, AFloodOfStrangersLosesNoCallOfAClientSlowToItsFirstRequest) {
  Fixture f;  // the shipped caps and deadlines
  constexpr int kCallers = 64;
  const std::string req = "POST /ipc/echo HTTP/1.1\r\nHost: " + f.host() +
                          "\r\nContent-Type: application/json\r\nContent-Length: 2\r\n" + f.auth() + "\r\n{}";
  struct Phase {
    int answered = 0, lost = 0;
    std::vector<double> ms;
    [[nodiscard]] double p99() {
      std::sort(ms.begin(), ms.end());
      return ms.empty() ? 0 : ms[ms.size() * 99 / 100];
    }
  };
  auto run_callers = [&] {
    Phase all;
    std::mutex m;
    std::vector<std::thread> callers;
    for (int c = 0; c < kCallers; ++c) {
      callers.emplace_back([&] {
        Phase mine;
        int fd = connect_to(f.port);
        std::this_thread::sleep_for(20ms);
        const auto end = std::chrono::steady_clock::now() + 1500ms;
        while (fd >= 0 && std::chrono::steady_clock::now() < end) {
          const auto t0 = std::chrono::steady_clock::now();
          if (::send(fd, req.data(), req.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(req.size()) ||
              status_of(read_response(fd)) != 200) {
            break;
          }
          ++mine.answered;
          mine.ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
        }
        if (std::chrono::steady_clock::now() < end) ++mine.lost;  // the connection failed before its time was up
        if (fd >= 0) ::close(fd);
        std::lock_guard lk(m);
        all.answered += mine.answered;
        all.lost += mine.lost;
        all.ms.insert(all.ms.end(), mine.ms.begin(), mine.ms.end());
      });
    }
    for (auto& c : callers) c.join();
    return all;
  };
  Phase quiet = run_callers();
  std::atomic<bool> stop{false};
  long long opened = 0;
  std::thread stranger([&] {
    opened = ipc_testing::flood_loopback({f.port, 2400, "POST /ipc/echo HTTP/1.1\r\n", &connect_to}, stop);
  });
  std::this_thread::sleep_for(300ms);  // the stranger's pace is reached
  Phase flood = run_callers();
  stop = true;
  stranger.join();
  std::printf("%d callers, 20 ms to their first request: quiet %d calls, %d lost, p99 %.2f ms | a stranger's %lld "
              "connections: %d calls, %d lost, p99 %.2f ms\n",
              kCallers, quiet.answered, quiet.lost, quiet.p99(), opened, flood.answered, flood.lost, flood.p99());
  EXPECT_EQ(quiet.lost, 0);
  EXPECT_EQ(flood.lost, 0);
  EXPECT_GT(flood.answered, kCallers);
}

namespace {

int open_descriptors() {
  int n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

double cpu_seconds() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// Lowers this process's soft descriptor limit for the scope of a test.
class SoftLimit {
 public:
  explicit SoftLimit(rlim_t soft) {
    ::getrlimit(RLIMIT_NOFILE, &saved_);
    rlimit lim = saved_;
    lim.rlim_cur = soft;
    ok_ = ::setrlimit(RLIMIT_NOFILE, &lim) == 0;
  }
  ~SoftLimit() { ::setrlimit(RLIMIT_NOFILE, &saved_); }
  SoftLimit(const SoftLimit&) = delete;
  SoftLimit& operator=(const SoftLimit&) = delete;
  [[nodiscard]] bool ok() const { return ok_; }

 private:
  rlimit saved_{};
  bool ok_ = false;
};

}  // namespace

// More silent strangers than the server has descriptors left (the limit lowered under a running
// server, below its share for strangers): once accepting meets the limit, the stranger heard
// from the longest ago gives its descriptor up instead of the accept being retried at once
// without end. The strangers connect from another process, so that only the server's
// descriptors count against this one's limit; the front end's socket is made before the limit
// falls. The server stays idle at the limit, and the front end's call is answered.
TEST(Ipc, AtTheDescriptorLimitAcceptingGivesUpAStrangerInsteadOfSpinning) {
#if defined(__SANITIZE_ADDRESS__)
  // The undefined-behaviour checks of that build read objects' types through a pipe, which a
  // process out of descriptors cannot open: every check would fail. The program's own test of
  // the limit runs there (the program keeps room for its own files).
  GTEST_SKIP() << "the sanitizer's type checks need descriptors this test takes away";
#endif
  Fixture f;  // the shipped caps: 32 strangers, 512 in a burst
  constexpr int kStrangers = 700;
  const int client = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(client, 0);
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const int descriptors = open_descriptors() + 150;
  SoftLimit limit(static_cast<rlim_t>(descriptors));
  ASSERT_TRUE(limit.ok());
  const pid_t flood = ::fork();
  ASSERT_GE(flood, 0);
  if (flood == 0) {
    // Only system calls from here: the child of a threaded process. It ends with this test's
    // process, whichever way that ends.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    rlimit lim{};
    ::getrlimit(RLIMIT_NOFILE, &lim);
    lim.rlim_cur = lim.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &lim);
    for (int i = 0; i < kStrangers; ++i) (void)connect_to(f.port);
    char c = 1;
    (void)::write(ready[1], &c, 1);
    for (;;) ::pause();
  }
  // The flood ends with the test on every path, an assertion's early return among them.
  struct Reaper {
    pid_t pid;
    ~Reaper() {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  } reaper{flood};
  ::close(ready[1]);
  char c = 0;
  ASSERT_EQ(::read(ready[0], &c, 1), 1);
  ::close(ready[0]);
  // The connections queued behind the limit are taken, one stranger given up for each.
  std::this_thread::sleep_for(300ms);
  const double cpu_before = cpu_seconds();
  const auto wall_before = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(500ms);
  const double cpu = cpu_seconds() - cpu_before;
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - wall_before).count();

  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(f.port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  timeval tv{10, 0};
  ::setsockopt(client, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  const auto t0 = std::chrono::steady_clock::now();
  std::string res;
  if (::connect(client, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
    const std::string req = "POST /ipc/echo HTTP/1.1\r\nHost: " + f.host() +
                            "\r\nConnection: close\r\nContent-Type: application/json\r\nContent-Length: 2\r\n" +
                            f.auth() + "\r\n{}";
    ::send(client, req.data(), req.size(), MSG_NOSIGNAL);
    res = read_response(client);
  }
  const double call_ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
  ::close(client);
  std::printf("%d silent strangers at a limit of %d descriptors: %.0f ms of processor in %.0f ms at the limit, the front "
              "end answered in %.1f ms\n",
              kStrangers, descriptors, cpu * 1000, wall * 1000, call_ms);
  // A loop retrying at once holds a core for the whole wait.
  EXPECT_LT(cpu, wall / 4);
  EXPECT_EQ(status_of(res), 200) << res;
}
