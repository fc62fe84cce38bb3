// An HTTP connection of the transport: its identity checks, the pages, and the calls handed
// to the App's dispatcher.
#include <sys/ioctl.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <limits>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/websocket.hpp>

#include "ipc_internal.hpp"
#include "velmorrith/platform/shell_assets.hpp"
#include "velmorrith/support/hash.hpp"
#include "velmorrith/support/hex.hpp"
#include "velmorrith/support/json.hpp"

namespace velmorrith::platform::shell {

namespace websocket = beast::websocket;
using ipc_detail::has_folded_line;
using ipc_detail::json_string;
using ipc_detail::query_param;
using support::percent_decode;

namespace {

// The bridge the served pages use to reach the program. It takes the token out of the launch
// link's fragment (which the browser never sends anywhere), keeps it in this tab's session
// storage, and sends it only to this origin: as the bearer header of calls, and as a query
// parameter of the event socket (browsers cannot set headers there).
constexpr std::string_view kBridgeScript = R"JS((() => {
  const key = "velmorrith.token";
  const found = /(?:^#|&)token=([^&]*)/.exec(location.hash);
  if (found) {
    sessionStorage.setItem(key, decodeURIComponent(found[1]));
    history.replaceState(null, "", location.pathname + location.search);
  }
  const token = sessionStorage.getItem(key) || "";
  async function invoke(command, args = {}, options = {}) {
    const raw = args instanceof Blob || args instanceof ArrayBuffer || ArrayBuffer.isView(args);
    const headers = Object.assign({ "Authorization": `Bearer ${token}` }, options.headers || {});
    headers["Content-Type"] = raw ? "application/octet-stream" : "application/json";
    const res = await fetch(`/ipc/${encodeURIComponent(command)}`, {
      method: "POST", credentials: "omit", cache: "no-store", headers, body: raw ? args : JSON.stringify(args),
    });
    const type = res.headers.get("Content-Type") || "";
    const value = type.startsWith("application/json") ? await res.json() : await res.arrayBuffer();
    if (!res.ok) throw new Error(typeof value === "string" ? value : JSON.stringify(value));
    return value;
  }
  function listen(onEvent) {
    const socket = new WebSocket(`ws://${location.host}/events?token=${encodeURIComponent(token)}`);
    socket.onmessage = (m) => { const { event, payload } = JSON.parse(m.data); onEvent(event, payload); };
    return socket;
  }
  window.velmorrith = Object.freeze({ invoke, listen });
})();
)JS";

constexpr std::string_view kLengthNeeded = "a declared Content-Length is needed\n";

// A raw body whose call names its SHA-256 in this header is hashed as it arrives.
constexpr std::string_view kDigestHeader = "x-file-sha256";

}  // namespace

class HttpSession : public std::enable_shared_from_this<HttpSession> {
  using Clock = net::steady_timer::clock_type;
  static constexpr std::chrono::milliseconds kLingerTime{500};

 public:
  HttpSession(IpcServer::Impl& server, tcp::socket socket)
      : server_(server), fd_(socket.native_handle()), stream_(std::move(socket)), header_timer_(stream_.get_executor()) {}

  // Registers as a connection without a valid token, closing the quietest such connection
  // when their cap is reached: one silent for the grace at least, or, past the burst cap, the
  // quietest whatever its silence.
  void start() {
    // Every entry looked at is held until the lock is let go: the last hold of a session
    // dropped under it would take the lock again to leave the list.
    std::vector<std::shared_ptr<HttpSession>> looked_at;
    {
      std::lock_guard lk(server_.pending_mutex);
      const std::size_t cap = server_.pending_cap;
      if (server_.pending.size() >= cap) {
        const bool burst = server_.pending.size() >= std::max(cap, server_.pending_burst);
        const Clock::rep silent_since =
            burst ? std::numeric_limits<Clock::rep>::max()
                  : (Clock::now() - server_.config.pending_grace).time_since_epoch().count();
        evict_quietest(server_, looked_at, silent_since);
      }
      server_.pending.push_back(weak_from_this());
      pending_it_ = std::prev(server_.pending.end());
      in_pending_ = true;
    }
    read_header();
  }

  friend bool shed_quietest_stranger(IpcServer::Impl& server, std::function<void()> closed);

  ~HttpSession() { leave_pending(); }

 private:
  // Closes the quietest connection without a token heard from no later than `silent_since`
  // (Clock ticks), then calls `closed` (when given) on the connection's own loop; false when
  // there is none.
  // REQUIRES: server.pending_mutex held; `held` keeps each entry looked at until it is let go.
  static bool evict_quietest(IpcServer::Impl& server, std::vector<std::shared_ptr<HttpSession>>& held,
                             Clock::rep silent_since, std::function<void()> closed = {}) {
    held.reserve(server.pending.size());
    auto evicted = quietest_pending(server, held, silent_since);
    if (!evicted) return false;
    // Its last hold may be this one once the posted drop has run: it is let go with the others
    // looked at, after the lock.
    held.push_back(evicted);
    evicted->in_pending_ = false;
    server.pending.erase(evicted->pending_it_);
    // Its headers may have passed the checks since it was chosen: then it stays.
    net::post(evicted->stream_.get_executor(), [evicted, closed = std::move(closed)] {
      if (evicted->stage_.load(std::memory_order_relaxed) != Stage::trusted) evicted->drop();
      if (closed) closed();
    });
    return true;
  }

  // The connection to close for a newcomer when the cap of those without a token is full: one
  // that was answered and is closing, else the one that has sent nothing for the longest (since
  // its last bytes, or since it connected when it sent none). One whose socket holds bytes not
  // yet read is sending now and goes only when every other one does too. A front end sends its
  // headers as it connects and is answered as soon as they are read, so silent and stalled
  // strangers, however many, go before it, and so does a stranger that trickles more slowly
  // than they arrive. Skips the connections that showed a token, and those heard from after
  // `silent_since` (Clock ticks): a connection gets the grace to speak. Null when none is left.
  // REQUIRES: pending_mutex held; `held` keeps each entry looked at.
  static std::shared_ptr<HttpSession> quietest_pending(IpcServer::Impl& server,
                                                       std::vector<std::shared_ptr<HttpSession>>& held,
                                                       Clock::rep silent_since) {
    for (const auto& weak : server.pending) {
      auto s = weak.lock();
      if (!s) continue;  // being destroyed; it leaves the list itself
      if (s->stage_.load(std::memory_order_relaxed) == Stage::closing) return s;
      held.push_back(std::move(s));
    }
    // Ordered on a snapshot: the times may move while they are sorted.
    std::vector<std::pair<Clock::rep, HttpSession*>> by_silence;
    by_silence.reserve(held.size());
    for (const auto& s : held) by_silence.emplace_back(s->last_heard_.load(std::memory_order_relaxed), s.get());
    std::stable_sort(by_silence.begin(), by_silence.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    // Usually the first is silent, and its socket the only one asked.
    HttpSession* sending = nullptr;  // the one silent longest of those sending now
    for (const auto& [heard, s] : by_silence) {
      if (heard > silent_since) break;  // this one and every one after it spoke within the grace
      if (s->stage_.load(std::memory_order_relaxed) == Stage::trusted) continue;
      if (!s->has_unread_bytes()) return s->shared_from_this();
      if (sending == nullptr) sending = s;
    }
    return sending != nullptr ? sending->shared_from_this() : nullptr;
  }

  [[nodiscard]] bool has_unread_bytes() const {
    int unread = 0;
    return ::ioctl(fd_, FIONREAD, &unread) == 0 && unread > 0;
  }
  void heard_now() { last_heard_.store(Clock::now().time_since_epoch().count(), std::memory_order_relaxed); }

  void leave_pending() {
    std::lock_guard lk(server_.pending_mutex);
    if (in_pending_) {
      server_.pending.erase(pending_it_);
      in_pending_ = false;
    }
  }

  // The connection showed a valid token: it leaves the small cap and counts against the
  // authenticated one. False when that one is full (a refusal was sent).
  bool authenticate() {
    if (ticket_) return true;
    stage_.store(Stage::trusted, std::memory_order_relaxed);
    leave_pending();
    if (server_.authenticated.fetch_add(1) >= server_.config.max_connections) {
      server_.authenticated.fetch_sub(1);
      send(http::status::service_unavailable, "text/plain", "too many connections\n", false);
      return false;
    }
    ticket_ = std::make_unique<Ticket>(server_.authenticated);
    return true;
  }

  // The deadline of the operations that follow, until the next call.
  void expire_after(std::chrono::milliseconds d) { stream_.expires_after(d); }

  void read_header() {
    parser_.emplace();
    parser_->header_limit(static_cast<std::uint32_t>(server_.config.max_header_bytes));
    // The command's own limit is checked on the declared length once the headers are known.
    parser_->body_limit(std::numeric_limits<std::uint64_t>::max());
    header_deadline_ = Clock::now() + (ticket_ ? server_.config.idle_timeout : server_.config.header_timeout);
    // Bytes of this request that came with the previous one go first.
    if (buffer_.size() > 0) {
      head_.append(static_cast<const char*>(buffer_.data().data()), buffer_.size());
      buffer_.consume(buffer_.size());
    }
    head_scanned_ = 0;
    if (head_.empty()) return wait_for_header_bytes();
    net::post(stream_.get_executor(), [self = shared_from_this()] { self->take_header(); });
  }

  // The header block is read straight from the socket when it is ready (not by a read left
  // waiting), so bytes that leave the socket are heard at that moment. The stream's own
  // deadlines do not cover a wait on its socket, so the wait has a timer of its own.
  void wait_for_header_bytes() {
    waiting_for_header_ = true;
    header_timer_.expires_at(header_deadline_);
    header_timer_.async_wait([weak = weak_from_this()](beast::error_code ec) {
      auto s = weak.lock();
      if (ec || !s || !s->waiting_for_header_) return;
      // The wait fails, and leaves the connection closed: a client that kept its connection idle
      // is told in order, one that never showed a token is reset, so that a burst of strangers
      // leaves no closing state on the port for each of them.
      if (s->ticket_) {
        s->close();
      } else {
        s->drop();
      }
    });
    stream_.socket().async_wait(tcp::socket::wait_read, [self = shared_from_this()](beast::error_code ec) {
      self->waiting_for_header_ = false;
      self->header_timer_.cancel();
      if (ec) return self->close();
      self->read_header_bytes();
    });
  }

  void read_header_bytes() {
    std::array<char, 16384> chunk;
    const std::size_t room = header_room() - std::min(header_room(), head_.size());
    beast::error_code ec;
    const std::size_t n = stream_.socket().read_some(net::buffer(chunk.data(), std::min(chunk.size(), room)), ec);
    if (ec == net::error::would_block || ec == net::error::try_again) return wait_for_header_bytes();
    if (ec) return close();
    heard_now();
    head_.append(chunk.data(), n);
    take_header();
  }

  // The most a header block may take in buffer before it is refused: its limit, and room for
  // the first bytes after it that came in the same reads.
  [[nodiscard]] std::size_t header_room() const { return server_.config.max_header_bytes + (4u << 10); }

  // Goes on with the header block once it is whole, or waits for more of it. Each byte is
  // searched once (but the three before the new ones, where the blank line may begin).
  void take_header() {
    const std::size_t from = head_scanned_ < 3 ? 0 : head_scanned_ - 3;
    const std::size_t end = std::string_view(head_).find("\r\n\r\n", from);
    head_scanned_ = head_.size();
    if (end != std::string::npos) return on_header_bytes(end + 4);
    if (head_.size() >= header_room()) {
      return send(http::status::request_header_fields_too_large, "text/plain", "headers too large\n", false);
    }
    wait_for_header_bytes();
  }

  void on_header_bytes(std::size_t n) {
    if (n > server_.config.max_header_bytes) {
      return send(http::status::request_header_fields_too_large, "text/plain", "headers too large\n", false);
    }
    // Once the headers are in, the body (if any) gets its own deadline.
    expire_after(server_.config.body_timeout);
    std::string_view head(head_.data(), n);
    if (has_folded_line(head)) return send(http::status::bad_request, "text/plain", "folded header line\n", false);
    beast::error_code pec;
    parser_->eager(false);
    std::size_t used = parser_->put(net::buffer(head.data(), head.size()), pec);
    if (pec || !parser_->is_header_done()) return close();
    // What follows the headers (the body's first bytes, or a next request) is read from here on.
    std::string_view rest = std::string_view(head_).substr(used);
    if (!rest.empty()) {
      auto room = buffer_.prepare(rest.size());
      net::buffer_copy(room, net::buffer(rest.data(), rest.size()));
      buffer_.commit(rest.size());
    }
    head_.clear();
    on_header();
  }

  bool check_host_origin(const http::request<http::string_body>& req) {
    if (req.count(http::field::host) != 1 || req.count(http::field::origin) > 1) {
      send(http::status::bad_request, "text/plain", "one Host and at most one Origin\n", false);
      return false;
    }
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

  // The window whose token the request carries (bearer header, or for event sockets the
  // `token` parameter), or nullopt.
  std::optional<std::string> token_window(App& app, const http::request<http::string_body>& req,
                                          std::string_view query, bool allow_query) const {
    auto auth = req[http::field::authorization];
    constexpr std::string_view bearer = "Bearer ";
    if (auth.size() > bearer.size() && std::string_view(auth.data(), bearer.size()) == bearer) {
      return app.window_for_token(std::string_view(auth.data() + bearer.size(), auth.size() - bearer.size()));
    }
    if (allow_query) {
      if (auto t = query_param(query, "token"); t && !t->empty()) return app.window_for_token(*t);
    }
    return std::nullopt;
  }

  void refuse_auth() { send(http::status::unauthorized, "text/plain", "missing or wrong token\n", false); }

  void on_header() {
    auto& req = parser_->get();
    keep_alive_ = req.keep_alive();
    if (!check_host_origin(req)) return;
    std::string_view target(req.target().data(), req.target().size());
    auto qpos = target.find('?');
    std::string_view path = target.substr(0, qpos);
    std::string_view query = qpos == std::string_view::npos ? std::string_view() : target.substr(qpos + 1);

    // A body is framed by its declared length alone. A transfer coding this server does not
    // decode would leave the body's bytes to be read as the next request, so any is refused
    // and the connection closed with it (a call is told what it lacks).
    if (req.count(http::field::transfer_encoding) > 0) {
      if (path.starts_with("/ipc/")) return send(http::status::length_required, "text/plain", std::string(kLengthNeeded), false);
      return send(http::status::bad_request, "text/plain", "transfer codings are not accepted\n", false);
    }
    const bool has_length = parser_->content_length().has_value();
    const std::uint64_t declared = parser_->content_length().value_or(0);
    const bool has_body = declared > 0;

    auto app = server_.app.lock();
    if (!app) return send(http::status::service_unavailable, "text/plain", "shutting down\n", false);

    if (websocket::is_upgrade(req)) {
      // An upgrade carries no body; bytes after its headers would be read as another request.
      if (has_body) return send(http::status::bad_request, "text/plain", "an upgrade carries no body\n", false);
      if (path != "/events") return send(http::status::not_found, "text/plain", "not found\n", false);
      auto window = token_window(*app, req, query, true);
      if (!window) return refuse_auth();
      if (!authenticate()) return;
      auto named = query_param(query, "window");
      if (named && *named != *window) {
        return send(http::status::forbidden, "text/plain", "the token belongs to another window\n", false);
      }
      if (!app->window_exists(*window)) return send(http::status::forbidden, "text/plain", "no such window\n", false);
      if (!app->access_control().allowed(*window, "core:event", "listen")) {
        return send(http::status::forbidden, "text/plain", "this window may not listen to events\n", false);
      }
      stream_.expires_never();  // the event socket keeps its own deadlines
      return start_event_session(server_, std::move(stream_), std::move(ticket_), std::move(*window),
                                 parser_->release());
    }
    if (path == "/events") return send(http::status::upgrade_required, "text/plain", "websocket only\n", false);

    if (path.starts_with("/ipc/")) {
      if (req.method() != http::verb::post) return send(http::status::method_not_allowed, "text/plain", "POST only\n", false);
      auto window = token_window(*app, req, query, false);
      if (!window) return refuse_auth();
      if (!authenticate()) return;
      auto named = req[beast::string_view(kWindowHeader.data(), kWindowHeader.size())];
      if (!named.empty() && std::string_view(named.data(), named.size()) != *window) {
        return refuse_json(http::status::forbidden, "the token belongs to another window");
      }
      if (!app->window_exists(*window)) return refuse_json(http::status::forbidden, "window `" + *window + "` does not exist");
      auto command = percent_decode(path.substr(5));
      if (!command || command->empty()) return send(http::status::not_found, "text/plain", "no command\n", false);
      if (auto refusal = app->early_refusal(*window, *command)) {
        auto status = static_cast<http::status>(refusal->status ? refusal->status : 400);
        return refuse_json(status, std::move(refusal->body), true);
      }
      auto limit = server_.body_limit(*command);
      if (!limit) return refuse_json(http::status::not_found, json_string("Command " + *command + " not found"), true);
      // Without a length the bytes after the headers could be a body or the next request.
      if (!has_length) return send(http::status::length_required, "text/plain", std::string(kLengthNeeded), false);
      if (declared > *limit) return send(http::status::payload_too_large, "text/plain", "body too large\n", false);
      window_ = std::move(*window);
      command_ = std::move(*command);
      parser_->body_limit(*limit);
      if (req[http::field::expect] == "100-continue" && !parser_->is_done()) {
        auto cont = std::make_shared<std::string>("HTTP/1.1 100 Continue\r\n\r\n");
        return net::async_write(stream_, net::buffer(*cont), [self = shared_from_this(), cont](beast::error_code e, std::size_t) {
          if (e) return self->close();
          self->read_body();
        });
      }
      return read_body();
    }

    if (req.method() != http::verb::get && req.method() != http::verb::head) {
      return send(http::status::method_not_allowed, "text/plain", "not allowed\n", false);
    }
    if (has_body) return send(http::status::bad_request, "text/plain", "a page request carries no body\n", false);
    serve_page(*app, req, path);
  }

  // A JSON refusal; `is_json` when `text` is JSON already.
  void refuse_json(http::status status, std::string text, bool is_json = false) {
    // The body of a refused call is never read: the connection cannot be reused.
    bool keep = keep_alive_ && parser_ && parser_->is_done();
    send(status, "application/json", is_json ? std::move(text) : json_string(text), keep);
  }

  // The body of a call: its declared length (checked against the command's limit on the
  // headers) is read straight into the message's own string, first the bytes that came with
  // the headers, then the rest from the socket in large reads, with no parser, chunk copies or
  // regrowth between the socket and the command. Bytes after the body stay in buffer_ for the
  // next request. A raw body that declares its digest is hashed piece by piece as it lands,
  // while the piece is still in the cache, so the command need not read it all again.
  void read_body() {
    expire_after(server_.config.body_timeout);
    const std::size_t declared = static_cast<std::size_t>(parser_->content_length().value_or(0));
    const auto& req = parser_->get();
    hasher_.reset();
    const auto type = req[http::field::content_type];
    if (declared > 0 && !type.empty() && !type.starts_with("application/json") &&
        req.find(beast::string_view(kDigestHeader.data(), kDigestHeader.size())) != req.end()) {
      hasher_.emplace();
    }
    std::string& body = parser_->get().body();
    body.assign(declared, '\0');
    const std::size_t have = std::min(declared, buffer_.size());
    if (have > 0) std::memcpy(body.data(), buffer_.data().data(), have);
    buffer_.consume(have);
    if (hasher_) hasher_->update(std::string_view(body.data(), have));
    read_body_from(have);
  }

  void read_body_from(std::size_t got) {
    std::string& body = parser_->get().body();
    if (got == body.size()) return handle_call();
    // Pieces of at most 1 MiB keep each hashing step short for the other connections of this
    // thread; the socket rarely holds more at once.
    const std::size_t want = std::min<std::size_t>(body.size() - got, std::size_t{1} << 20);
    stream_.async_read_some(net::buffer(body.data() + got, want), [self = shared_from_this(), got](beast::error_code ec, std::size_t n) {
      if (ec) return self->close();
      auto& b = self->parser_->get().body();
      if (self->hasher_) self->hasher_->update(std::string_view(b.data() + got, n));
      self->read_body_from(got + n);
    });
  }

  void handle_call() {
    auto app = server_.app.lock();
    if (!app) return send(http::status::service_unavailable, "text/plain", "shutting down\n", false);
    auto req = parser_->release();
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
      RawBytes raw{std::move(body)};
      if (hasher_) raw.sha256 = hasher_->finish();
      payload = std::move(raw);
    }
    hasher_.reset();
    Headers headers;
    for (const auto& f : req) headers.add(std::string(f.name_string()), std::string(f.value()));
    // No operation waits while the command runs: its time is not the connection's to limit.
    stream_.expires_never();
    // Keep this session alive until its reply arrives, from whichever thread.
    auto self = shared_from_this();
    {
      std::lock_guard lk(server_.awaiting_mutex);
      server_.awaiting.insert(self);
    }
    std::weak_ptr<HttpSession> weak = self;
    auto hub = server_.hub;
    // The responder may outlive the server (a task or a queued call holds it), so it holds no
    // executor of the server's: it reaches the session's only while the server is alive.
    Responder responder(command_, [weak, hub](Reply r) {
      std::shared_lock lk(hub->mutex);
      if (!hub->alive) return;
      auto s = weak.lock();
      if (!s) return;
      auto ex = s->stream_.get_executor();
      net::post(ex, [s = std::move(s), r = std::move(r)]() mutable { s->reply(std::move(r)); });
    });
    // The dispatcher runs the command; this thread goes back to its sockets at once.
    app->dispatch(std::move(window_), std::move(command_), std::move(payload), std::move(headers), std::move(responder));
  }

  // Sends a command's reply, on the connection's strand.
  void reply(Reply r) {
    {
      std::lock_guard lk(server_.awaiting_mutex);
      server_.awaiting.erase(shared_from_this());
    }
    http::status status = http::status::ok;
    std::string type = "application/json";
    if (r.kind == Reply::Kind::bytes) type = "application/octet-stream";
    if (r.kind == Reply::Kind::error) status = r.status ? static_cast<http::status>(r.status) : http::status::bad_request;
    send(status, std::move(type), std::move(r.body), keep_alive_);
  }

  void serve_page(App& app, const http::request<http::string_body>& req, std::string_view path) {
    if (path == kBridgePath) {
      http::response<http::string_body> res{http::status::ok, req.version()};
      res.set(http::field::content_type, "text/javascript; charset=utf-8");
      res.set("X-Content-Type-Options", "nosniff");
      res.set(http::field::cache_control, "no-store");
      res.keep_alive(keep_alive_);
      if (req.method() == http::verb::head) {
        res.content_length(kBridgeScript.size());
      } else {
        res.body() = std::string(kBridgeScript);
        res.prepare_payload();
      }
      return write(std::move(res));
    }
    const auto& ctx = app.context();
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

  static http::response<http::string_body> response(http::status status, std::string type, std::string body, bool keep_alive) {
    http::response<http::string_body> res{status, 11};
    res.set(http::field::content_type, type);
    res.set(http::field::cache_control, "no-store");
    res.set("X-Content-Type-Options", "nosniff");
    res.keep_alive(keep_alive);
    res.body() = std::move(body);
    res.prepare_payload();
    return res;
  }

  void send(http::status status, std::string type, std::string body, bool keep_alive) {
    write(response(status, std::move(type), std::move(body), keep_alive));
  }

  void write(http::response<http::string_body> res) {
    auto sp = std::make_shared<http::response<http::string_body>>(std::move(res));
    bool keep = sp->keep_alive();
    expire_after(server_.config.body_timeout);
    server_.writing.fetch_add(1);
    http::async_write(stream_, *sp, [self = shared_from_this(), sp, keep](beast::error_code ec, std::size_t) {
      self->server_.writing.fetch_sub(1);
      if (ec) return self->close();
      if (!keep) return self->close_lingering();
      self->read_header();
    });
  }

 public:
  void close() {
    mark_closing();
    beast::error_code ec;
    stream_.socket().shutdown(tcp::socket::shutdown_both, ec);
    stream_.close();
  }

 private:
  // Closed for a newcomer: reset rather than closed in order, which would leave the socket
  // waiting out its closing time; a flood leaves tens of thousands of those on the port, enough
  // to use up the local ports a front end connects from.
  void drop() {
    mark_closing();
    beast::error_code ec;
    stream_.socket().set_option(net::socket_base::linger(true, 0), ec);
    stream_.close();
  }

  // After a refusal the client may still be sending: stop writing, read and drop what comes
  // for a short while (at most 1 MiB), then close, so the client sees the answer rather than a
  // reset.
  void close_lingering() {
    mark_closing();
    beast::error_code ec;
    stream_.socket().shutdown(tcp::socket::shutdown_send, ec);
    expire_after(kLingerTime);
    drain_ = std::make_shared<std::array<char, 16384>>();
    drain(0);
  }
  void drain(std::size_t total) {
    stream_.async_read_some(net::buffer(*drain_), [self = shared_from_this(), total](beast::error_code ec, std::size_t n) {
      if (ec || total + n > (1u << 20)) return self->close();
      self->drain(total + n);
    });
  }

  // A connection that showed a token stays trusted; one that was answered for the last time
  // is closing.
  void mark_closing() {
    if (stage_.load(std::memory_order_relaxed) != Stage::trusted) stage_.store(Stage::closing, std::memory_order_relaxed);
  }

  IpcServer::Impl& server_;
  // The socket's, asked for its unread bytes from the accepting thread. Should the connection
  // have closed it meanwhile, the answer only orders that choice.
  const int fd_;
  beast::tcp_stream stream_;
  std::unique_ptr<Ticket> ticket_;  // set once the connection showed a valid token
  // Guarded by server_.pending_mutex.
  std::list<std::weak_ptr<HttpSession>>::iterator pending_it_;
  bool in_pending_ = false;
  // Written by the connection, read by the accepting thread when it chooses whom to close.
  enum class Stage : std::uint8_t { reading, closing, trusted };
  std::atomic<Stage> stage_{Stage::reading};
  // When its last bytes were read, or it connected (Clock ticks).
  std::atomic<Clock::rep> last_heard_{Clock::now().time_since_epoch().count()};
  std::string head_;          // a request's header block as it arrives
  std::size_t head_scanned_ = 0;  // how much of head_ was searched for its end
  beast::flat_buffer buffer_;  // bytes after it
  std::optional<http::request_parser<http::string_body>> parser_;
  bool keep_alive_ = false;
  std::string window_, command_;  // of the call whose body is being read
  std::shared_ptr<std::array<char, 16384>> drain_;
  std::optional<hash::Sha256> hasher_;  // of the raw body being read, when it declares a digest
  // The deadline of the header block being read, and the timer of its waits on the socket.
  Clock::time_point header_deadline_ = Clock::time_point::max();
  net::steady_timer header_timer_;
  bool waiting_for_header_ = false;
};

bool shed_quietest_stranger(IpcServer::Impl& server, std::function<void()> closed) {
  std::vector<std::shared_ptr<HttpSession>> looked_at;
  std::lock_guard lk(server.pending_mutex);
  return HttpSession::evict_quietest(server, looked_at, std::numeric_limits<HttpSession::Clock::rep>::max(),
                                     std::move(closed));
}

void start_http_session(IpcServer::Impl& server, tcp::socket socket) {
  std::make_shared<HttpSession>(server, std::move(socket))->start();
}

}  // namespace velmorrith::platform::shell
