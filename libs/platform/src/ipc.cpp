// The loopback HTTP/WebSocket transport (Boost.Beast). Boost stays inside this file.
#include "velmorrith/platform/ipc.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <set>
#include <thread>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include "velmorrith/platform/shell.hpp"
#include "velmorrith/platform/shell_assets.hpp"
#include "velmorrith/platform/single_instance.hpp"
#include "velmorrith/support/base64.hpp"
#include "velmorrith/support/random.hpp"
#include "velmorrith/support/json.hpp"
#include "velmorrith/support/thread.hpp"

namespace velmorrith::platform::shell {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;

namespace {

constexpr std::size_t kMaxQueuedEvents = 4096;  // a listener that falls this far behind is dropped

bool same_secret(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  for (std::size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// `plus_is_space`: in a query, "+" stands for a space; in a path it is itself.
std::optional<std::string> percent_decode(std::string_view s, bool plus_is_space = false) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%') {
      if (i + 2 >= s.size()) return std::nullopt;
      int h = hex_value(s[i + 1]), l = hex_value(s[i + 2]);
      if (h < 0 || l < 0) return std::nullopt;
      out.push_back(static_cast<char>(h * 16 + l));
      i += 2;
    } else if (plus_is_space && s[i] == '+') {
      out.push_back(' ');
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

std::optional<std::string> query_param(std::string_view query, std::string_view name) {
  while (!query.empty()) {
    auto amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    auto eq = pair.find('=');
    if (pair.substr(0, eq) == name) return percent_decode(eq == std::string_view::npos ? "" : pair.substr(eq + 1), true);
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  return std::nullopt;
}

// The query without every `name` parameter, with its "?" when anything is left.
std::string query_without(std::string_view query, std::string_view name) {
  std::string out;
  while (!query.empty()) {
    auto amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    if (!pair.empty() && pair.substr(0, pair.find('=')) != name) {
      out += out.empty() ? '?' : '&';
      out += pair;
    }
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  return out;
}

std::optional<std::string_view> cookie_value(std::string_view header, std::string_view name) {
  while (!header.empty()) {
    auto semi = header.find(';');
    std::string_view part = header.substr(0, semi);
    while (!part.empty() && part.front() == ' ') part.remove_prefix(1);
    auto eq = part.find('=');
    if (eq != std::string_view::npos && part.substr(0, eq) == name) return part.substr(eq + 1);
    if (semi == std::string_view::npos) break;
    header.remove_prefix(semi + 1);
  }
  return std::nullopt;
}

std::string json_string(std::string_view s) {
  std::string out;
  json::append_quoted(out, s);
  return out;
}

support::Result<void> write_private_file(const std::filesystem::path& path, std::string_view text) {
  auto partial = path;
  partial += ".partial";
  int fd = ::open(partial.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return support::fail("could not write {}: {}", partial.string(), std::strerror(errno));
  bool ok = ::fchmod(fd, 0600) == 0;
  std::string_view rest = text;
  while (ok && !rest.empty()) {
    ssize_t n = ::write(fd, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) ok = false;
    else rest.remove_prefix(static_cast<std::size_t>(n));
  }
  ok = ok && ::fsync(fd) == 0;
  int err = errno;
  ::close(fd);
  if (!ok || ::rename(partial.c_str(), path.c_str()) != 0) {
    if (ok) err = errno;
    ::unlink(partial.c_str());
    return support::fail("could not write {}: {}", path.string(), std::strerror(err));
  }
  return {};
}

}  // namespace

std::string make_token() {
  std::array<std::uint8_t, 32> bytes{};
  support::fill_random(bytes);
  return support::base64url_encode(std::span<const std::uint8_t>(bytes));
}

std::filesystem::path runtime_dir_for(const std::filesystem::path& data_dir) {
  const char* xdg = std::getenv("XDG_RUNTIME_DIR");
  if (xdg != nullptr && *xdg == '/') return std::filesystem::path(xdg) / "velmorrith";
  return data_dir / "run";
}

// ---------------------------------------------------------------------------------------------

// Shared with the reply and event sinks, which may outlive the server: posting to the io
// context is allowed only while `alive`, under `mutex`.
struct Hub {
  std::mutex mutex;
  bool alive = true;
};

class HttpSession;
class EventSession;

struct IpcServer::Impl {
  IpcConfig config;
  std::weak_ptr<App> app;
  std::string token;
  std::uint16_t port = 0;
  std::string host;    // "127.0.0.1:<port>"
  std::string origin;  // "http://127.0.0.1:<port>"
  std::shared_ptr<Hub> hub = std::make_shared<Hub>();
  std::atomic<std::size_t> connections{0};
  std::unique_ptr<net::io_context> ioc;
  std::unique_ptr<tcp::acceptor> acceptor;
  std::vector<std::jthread> threads;
  // Sessions that wait for a command's reply; touched only on the io threads.
  std::mutex awaiting_mutex;
  std::set<std::shared_ptr<HttpSession>> awaiting;
  bool stopped = false;

  void accept();
};

// Counts a connection for the cap while it lives.
class Ticket {
 public:
  explicit Ticket(std::atomic<std::size_t>& c) : c_(&c) {}
  Ticket(const Ticket&) = delete;
  Ticket& operator=(const Ticket&) = delete;
  ~Ticket() { c_->fetch_sub(1); }

 private:
  std::atomic<std::size_t>* c_;
};

class EventSession : public std::enable_shared_from_this<EventSession> {
 public:
  EventSession(IpcServer::Impl& server, beast::tcp_stream stream, std::unique_ptr<Ticket> ticket, std::string label)
      : server_(server), ws_(std::move(stream)), ticket_(std::move(ticket)), label_(std::move(label)) {}

  ~EventSession() {
    if (auto app = app_.lock(); app && listener_ != 0) app->unlisten(listener_);
  }

  void start(http::request<http::string_body> req) {
    beast::get_lowest_layer(ws_).expires_never();
    ws_.set_option(websocket::stream_base::timeout::suggested(beast::role_type::server));
    ws_.read_message_max(64 * 1024);
    ws_.async_accept(req, [self = shared_from_this()](beast::error_code ec) { self->on_accept(ec); });
  }

 private:
  void on_accept(beast::error_code ec) {
    if (ec) return;
    auto app = server_.app.lock();
    if (!app) return;
    app_ = app;
    std::weak_ptr<EventSession> weak = shared_from_this();
    auto hub = server_.hub;
    auto ex = ws_.get_executor();
    listener_ = app->listen(label_, [weak, hub, ex](const EventMessage& m) {
      std::string text = "{\"event\":" + json_string(m.name) + ",\"payload\":" + m.payload + "}";
      std::lock_guard lk(hub->mutex);
      if (!hub->alive) return;
      net::post(ex, [weak, text = std::move(text)]() mutable {
        if (auto s = weak.lock()) s->queue(std::move(text));
      });
    });
    read();
  }

  void read() {
    ws_.async_read(in_, [self = shared_from_this()](beast::error_code ec, std::size_t) {
      if (ec) {
        self->closed_ = true;
        return;
      }
      self->in_.consume(self->in_.size());  // the front end sends nothing we act on
      self->read();
    });
  }

  void queue(std::string text) {
    if (closed_) return;
    if (out_.size() >= kMaxQueuedEvents) {
      closed_ = true;
      beast::get_lowest_layer(ws_).close();
      return;
    }
    out_.push_back(std::move(text));
    if (out_.size() == 1) write();
  }

  void write() {
    ws_.text(true);
    ws_.async_write(net::buffer(out_.front()), [self = shared_from_this()](beast::error_code ec, std::size_t) {
      if (ec) {
        self->closed_ = true;
        self->out_.clear();
        return;
      }
      self->out_.pop_front();
      if (!self->out_.empty()) self->write();
    });
  }

  IpcServer::Impl& server_;
  websocket::stream<beast::tcp_stream> ws_;
  std::unique_ptr<Ticket> ticket_;
  std::string label_;
  std::weak_ptr<App> app_;
  std::uint64_t listener_ = 0;
  beast::flat_buffer in_;
  std::deque<std::string> out_;
  bool closed_ = false;
};

class HttpSession : public std::enable_shared_from_this<HttpSession> {
 public:
  HttpSession(IpcServer::Impl& server, tcp::socket socket)
      : server_(server), stream_(std::move(socket)), ticket_(std::make_unique<Ticket>(server.connections)) {}

  void start() { read_header(true); }

  void deliver_reply(Reply r) {
    http::status status = http::status::ok;
    std::string type = "application/json";
    if (r.kind == Reply::Kind::bytes) type = "application/octet-stream";
    if (r.kind == Reply::Kind::error) status = r.status ? static_cast<http::status>(r.status) : http::status::bad_request;
    send(status, std::move(type), std::move(r.body), keep_alive_);
  }

 private:
  void read_header(bool first) {
    parser_.emplace();
    parser_->header_limit(static_cast<std::uint32_t>(server_.config.max_header_bytes));
    parser_->body_limit(server_.config.max_body_bytes);
    stream_.expires_after(first ? server_.config.header_timeout
                                : std::min(server_.config.idle_timeout, server_.config.header_timeout * 6));
    http::async_read_header(stream_, buffer_, *parser_,
                            [self = shared_from_this()](beast::error_code ec, std::size_t) { self->on_header(ec); });
  }

  void on_header(beast::error_code ec) {
    if (ec == http::error::header_limit) return send(http::status::request_header_fields_too_large, "text/plain", "headers too large\n", false);
    if (ec == http::error::body_limit) return send(http::status::payload_too_large, "text/plain", "body too large\n", false);
    if (ec) return close();
    auto& req = parser_->get();
    keep_alive_ = req.keep_alive();
    if (auto len = parser_->content_length(); len && *len > server_.config.max_body_bytes) {
      return send(http::status::payload_too_large, "text/plain", "body too large\n", false);
    }
    if (websocket::is_upgrade(req)) {
      // No body comes with an upgrade; the check happens in handle().
      return handle();
    }
    if (req[http::field::expect] == "100-continue" && !parser_->is_done()) {
      // Refuse early what would be refused anyway, so the client does not send its body.
      if (!authorised(req)) return refuse_auth();
      auto cont = std::make_shared<std::string>("HTTP/1.1 100 Continue\r\n\r\n");
      return net::async_write(stream_, net::buffer(*cont), [self = shared_from_this(), cont](beast::error_code e, std::size_t) {
        if (e) return self->close();
        self->read_body();
      });
    }
    read_body();
  }

  void read_body() {
    stream_.expires_after(server_.config.body_timeout);
    http::async_read(stream_, buffer_, *parser_, [self = shared_from_this()](beast::error_code ec, std::size_t) {
      if (ec == http::error::body_limit) return self->send(http::status::payload_too_large, "text/plain", "body too large\n", false);
      if (ec) return self->close();
      self->handle();
    });
  }

  // Host, origin and token, in this order; false once a refusal was sent.
  bool checked_host_origin(const http::request<http::string_body>& req) {
    if (req[http::field::host] != server_.host) {
      send(http::status::misdirected_request, "text/plain", "host not allowed\n", false);
      return false;
    }
    auto origin = req[http::field::origin];
    if (!origin.empty() && origin != server_.origin) {
      send(http::status::forbidden, "text/plain", "origin not allowed\n", false);
      return false;
    }
    return true;
  }

  bool authorised(const http::request<http::string_body>& req) const {
    auto auth = req[http::field::authorization];
    constexpr std::string_view bearer = "Bearer ";
    if (auth.size() > bearer.size() && std::string_view(auth.data(), bearer.size()) == bearer) {
      if (same_secret(std::string_view(auth.data() + bearer.size(), auth.size() - bearer.size()), server_.token)) return true;
    }
    auto cookies = req[http::field::cookie];
    if (auto c = cookie_value(std::string_view(cookies.data(), cookies.size()), kTokenCookie)) {
      if (same_secret(*c, server_.token)) return true;
    }
    return false;
  }

  void refuse_auth() { send(http::status::unauthorized, "text/plain", "missing or wrong token\n", false); }

  void handle() {
    auto req = parser_->release();
    std::string_view target(req.target().data(), req.target().size());
    auto qpos = target.find('?');
    std::string_view path = target.substr(0, qpos);
    std::string_view query = qpos == std::string_view::npos ? std::string_view() : target.substr(qpos + 1);
    if (!checked_host_origin(req)) return;

    // The launch link: trade the token in the address for the cookie.
    if (req.method() == http::verb::get && path == "/" && query_param(query, "token")) {
      auto t = query_param(query, "token");
      if (!t || !same_secret(*t, server_.token)) return refuse_auth();
      http::response<http::string_body> res{http::status::see_other, req.version()};
      // The page's own parameters (?window=...) survive the trade; only the token is dropped.
      res.set(http::field::location, "/" + query_without(query, "token"));
      res.set(http::field::set_cookie, std::string(kTokenCookie) + "=" + server_.token + "; Path=/; HttpOnly; SameSite=Strict");
      res.set(http::field::cache_control, "no-store");
      res.set("Referrer-Policy", "no-referrer");
      res.keep_alive(false);
      res.prepare_payload();
      return write(std::move(res));
    }
    if (!authorised(req)) return refuse_auth();

    auto app = server_.app.lock();
    if (!app) return send(http::status::service_unavailable, "text/plain", "shutting down\n", false);

    if (path == "/events") {
      if (!websocket::is_upgrade(req)) return send(http::status::upgrade_required, "text/plain", "websocket only\n", false);
      auto label = query_param(query, "window");
      if (!label || label->empty() || !app->window_exists(*label)) {
        return send(http::status::forbidden, "text/plain", "no such window\n", false);
      }
      if (!app->access_control().allowed(*label, "core:event", "listen")) {
        return send(http::status::forbidden, "text/plain", "this window may not listen to events\n", false);
      }
      auto ws = std::make_shared<EventSession>(server_, std::move(stream_), std::move(ticket_), std::move(*label));
      ws->start(std::move(req));
      return;
    }

    if (path.starts_with("/ipc/")) {
      if (req.method() != http::verb::post) return send(http::status::method_not_allowed, "text/plain", "POST only\n", false);
      auto command = percent_decode(path.substr(5));
      if (!command || command->empty()) return send(http::status::not_found, "text/plain", "no command\n", false);
      auto window_h = req[beast::string_view(kWindowHeader.data(), kWindowHeader.size())];
      std::string window(window_h.data(), window_h.size());
      if (window.empty()) {
        return send(http::status::forbidden, "application/json", json_string("the call names no window"), keep_alive_);
      }
      if (!app->window_exists(window)) {
        return send(http::status::forbidden, "application/json", json_string("window `" + window + "` does not exist"), keep_alive_);
      }
      Payload payload;
      auto type = req[http::field::content_type];
      std::string_view ctype(type.data(), type.size());
      std::string body = std::move(req.body());
      bool as_json = ctype.starts_with("application/json") || (ctype.empty() && !body.empty());
      if (body.empty() && !ctype.starts_with("application/octet-stream")) {
        payload = json::Value(json::Object{});
      } else if (as_json) {
        json::Options opts;
        opts.duplicate_keys = json::DuplicateKeys::keep;
        auto v = json::parse(body, opts);
        if (!v) {
          return send(http::status::bad_request, "application/json", json_string("invalid JSON body: " + v.error().text()), keep_alive_);
        }
        payload = std::move(*v);
      } else {
        payload = RawBytes{std::move(body)};
      }
      Headers headers;
      for (const auto& f : req) {
        headers.add(std::string(f.name_string()), std::string(f.value()));
      }
      // Keep this session alive until its reply arrives, from whichever thread.
      auto self = shared_from_this();
      {
        std::lock_guard lk(server_.awaiting_mutex);
        server_.awaiting.insert(self);
      }
      std::weak_ptr<HttpSession> weak = self;
      auto hub = server_.hub;
      auto ex = stream_.get_executor();
      IpcServer::Impl* srv = &server_;
      Responder responder(*command, [weak, hub, ex, srv](Reply r) {
        std::lock_guard lk(hub->mutex);
        if (!hub->alive) return;
        net::post(ex, [weak, srv, r = std::move(r)]() mutable {
          auto s = weak.lock();
          if (!s) return;
          {
            std::lock_guard lk2(srv->awaiting_mutex);
            srv->awaiting.erase(s);
          }
          s->deliver_reply(std::move(r));
        });
      });
      app->deliver(std::move(window), std::move(*command), std::move(payload), std::move(headers), std::move(responder));
      return;
    }

    if (req.method() != http::verb::get && req.method() != http::verb::head) {
      return send(http::status::method_not_allowed, "text/plain", "not allowed\n", false);
    }
    const auto& ctx = app->context();
    if (!ctx.assets) return send(http::status::not_found, "text/plain", "not found\n", keep_alive_);
    auto asset = serve_asset(*ctx.assets, ctx.csp, path);
    if (!asset) return send(http::status::not_found, "text/plain", "not found\n", keep_alive_);
    http::response<http::string_body> res{http::status::ok, req.version()};
    res.set(http::field::content_type, asset->content_type);
    if (asset->csp) res.set("Content-Security-Policy", *asset->csp);
    res.set("X-Content-Type-Options", "nosniff");
    res.set(http::field::cache_control, "no-store");
    res.set("Referrer-Policy", "no-referrer");
    res.keep_alive(keep_alive_);
    if (req.method() == http::verb::head) {
      res.content_length(asset->bytes.size());
    } else {
      res.body() = std::move(asset->bytes);
      res.prepare_payload();
    }
    write(std::move(res));
  }

  void send(http::status status, std::string type, std::string body, bool keep_alive) {
    http::response<http::string_body> res{status, 11};
    res.set(http::field::content_type, type);
    res.set(http::field::cache_control, "no-store");
    res.set("X-Content-Type-Options", "nosniff");
    res.keep_alive(keep_alive);
    res.body() = std::move(body);
    res.prepare_payload();
    write(std::move(res));
  }

  void write(http::response<http::string_body> res) {
    auto sp = std::make_shared<http::response<http::string_body>>(std::move(res));
    bool keep = sp->keep_alive();
    stream_.expires_after(server_.config.body_timeout);
    http::async_write(stream_, *sp, [self = shared_from_this(), sp, keep](beast::error_code ec, std::size_t) {
      if (ec) return self->close();
      if (!keep) return self->close_lingering();
      self->read_header(false);
    });
  }

  void close() {
    beast::error_code ec;
    stream_.socket().shutdown(tcp::socket::shutdown_both, ec);
    stream_.close();
  }

  // After a refusal the client may still be sending: stop writing, read and drop what comes
  // for a short while (at most 1 MiB), then close, so the client sees the answer rather than a
  // reset.
  void close_lingering() {
    beast::error_code ec;
    stream_.socket().shutdown(tcp::socket::shutdown_send, ec);
    stream_.expires_after(std::chrono::milliseconds(500));
    drain_ = std::make_shared<std::array<char, 16384>>();
    drain(0);
  }
  void drain(std::size_t total) {
    stream_.async_read_some(net::buffer(*drain_), [self = shared_from_this(), total](beast::error_code ec, std::size_t n) {
      if (ec || total + n > (1u << 20)) return self->close();
      self->drain(total + n);
    });
  }

  IpcServer::Impl& server_;
  beast::tcp_stream stream_;
  std::unique_ptr<Ticket> ticket_;
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::string_body>> parser_;
  bool keep_alive_ = false;
  std::shared_ptr<std::array<char, 16384>> drain_;
};

void IpcServer::Impl::accept() {
  acceptor->async_accept(net::make_strand(*ioc), [this](beast::error_code ec, tcp::socket socket) {
    if (ec == net::error::operation_aborted || !acceptor->is_open()) return;
    if (!ec) {
      if (connections.fetch_add(1) >= config.max_connections) {
        connections.fetch_sub(1);
        beast::error_code ignored;
        socket.close(ignored);
      } else {
        // The session's Ticket takes over the count just made.
        auto s = std::make_shared<HttpSession>(*this, std::move(socket));
        s->start();
      }
    }
    accept();
  });
}

IpcServer::IpcServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
IpcServer::~IpcServer() { stop(); }

std::uint16_t IpcServer::port() const { return impl_->port; }
const std::string& IpcServer::token() const { return impl_->token; }

support::Result<std::unique_ptr<IpcServer>> IpcServer::start(std::weak_ptr<App> app, IpcConfig config) {
  auto impl = std::make_unique<Impl>();
  impl->config = std::move(config);
  impl->app = std::move(app);
  impl->token = impl->config.token ? *impl->config.token : make_token();
  impl->ioc = std::make_unique<net::io_context>(static_cast<int>(std::max<std::size_t>(1, impl->config.threads)));
  beast::error_code ec;
  impl->acceptor = std::make_unique<tcp::acceptor>(*impl->ioc);
  tcp::endpoint ep(net::ip::make_address_v4("127.0.0.1"), impl->config.port);
  impl->acceptor->open(ep.protocol(), ec);
  if (!ec) impl->acceptor->set_option(net::socket_base::reuse_address(true), ec);
  if (!ec) impl->acceptor->bind(ep, ec);
  if (!ec) impl->acceptor->listen(net::socket_base::max_listen_connections, ec);
  if (ec) return support::fail("could not listen on 127.0.0.1:{}: {}", impl->config.port, ec.message());
  impl->port = impl->acceptor->local_endpoint().port();
  impl->host = "127.0.0.1:" + std::to_string(impl->port);
  impl->origin = "http://" + impl->host;
  if (!impl->config.runtime_dir.empty()) {
    if (auto r = single_instance::ensure_private_dir(impl->config.runtime_dir); !r) return std::unexpected(r.error());
    json::Writer w;
    w.begin_object().key("port").value(impl->port).key("token").value(impl->token).end_object();
    if (auto r = write_private_file(impl->config.runtime_dir / "ipc.json", w.take()); !r) return std::unexpected(r.error());
  }
  impl->accept();
  Impl* raw = impl.get();
  for (std::size_t i = 0; i < std::max<std::size_t>(1, impl->config.threads); ++i) {
    auto t = support::spawn_named("ipc-io-" + std::to_string(i + 1), [raw] {
      for (;;) {
        try {
          raw->ioc->run();
          return;
        } catch (const std::exception& e) {
          std::fprintf(stderr, "[IP-01] the IPC server recovered from an exception: %s\n", e.what());
        }
      }
    });
    if (!t) return std::unexpected(t.error());
    impl->threads.push_back(std::move(*t));
  }
  if (impl->config.on_listening) impl->config.on_listening(impl->port, impl->token);
  return std::unique_ptr<IpcServer>(new IpcServer(std::move(impl)));
}

void IpcServer::stop() {
  if (!impl_ || impl_->stopped) return;
  impl_->stopped = true;
  {
    std::lock_guard lk(impl_->hub->mutex);
    impl_->hub->alive = false;
  }
  net::post(*impl_->ioc, [impl = impl_.get()] {
    beast::error_code ec;
    impl->acceptor->close(ec);
  });
  impl_->ioc->stop();
  for (auto& t : impl_->threads) {
    if (t.joinable()) t.join();
  }
  impl_->threads.clear();
  {
    std::lock_guard lk(impl_->awaiting_mutex);
    impl_->awaiting.clear();
  }
  impl_->acceptor.reset();
  impl_->ioc.reset();  // drops every pending handler and with them the sessions
  if (!impl_->config.runtime_dir.empty()) {
    std::error_code ec;
    std::filesystem::remove(impl_->config.runtime_dir / "ipc.json", ec);
  }
}

}  // namespace velmorrith::platform::shell
