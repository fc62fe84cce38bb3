#include "velmorrith/platform/tls_websocket.hpp"
#include "velmorrith/support/try.hpp"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

namespace velmorrith::platform::wss {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using Stream = websocket::stream<asio::ssl::stream<tcp::socket>>;

namespace {

constexpr std::string_view kTimedOut = "timed out";
constexpr std::string_view kStopped = "stopped";

// An operation's completion, kept apart from the caller's stack: a handler that runs after the
// caller gave up on it (deadline passed) still writes into live memory.
struct Completion {
  bool done = false;
  beast::error_code ec;
};
using CompletionPtr = std::shared_ptr<Completion>;

auto completer(const CompletionPtr& c) {
  return [c](beast::error_code ec, auto&&...) {
    c->done = true;
    c->ec = ec;
  };
}

// "the message of the code", plus the certificate check's verdict when that is what failed.
std::string cause_of(const beast::error_code& ec) { return ec.message(); }

std::string openssl_reason() {
  const unsigned long e = ERR_get_error();
  ERR_clear_error();
  if (e == 0) return "unknown TLS library error";
  const char* reason = ERR_reason_error_string(e);
  return reason != nullptr ? reason : "unknown TLS library error";
}

// A header name or value that would end the header line or the request early.
bool breaks_header(std::string_view s) {
  for (unsigned char c : s) {
    if (c == '\r' || c == '\n' || c == '\0') return true;
  }
  return false;
}

bool is_visible_ascii(std::string_view s) {
  for (unsigned char c : s) {
    if (c < 0x21 || c > 0x7e) return false;
  }
  return true;
}

}  // namespace

struct Connection::Impl {
  ClientOptions opts;
  asio::io_context ioc{1};
  asio::ssl::context tls{asio::ssl::context::tls_client};
  std::optional<Stream> ws;
  beast::flat_buffer buffer;

  // The read that outlives a read() call which found no whole message in time.
  bool read_pending = false;
  std::shared_ptr<std::optional<ReadResult>> ready = std::make_shared<std::optional<ReadResult>>();
  bool broken = false;

  explicit Impl(ClientOptions o) : opts(std::move(o)) {}

  ~Impl() {
    if (ws) {
      beast::error_code ignored;
      beast::get_lowest_layer(*ws).close(ignored);
    }
    // Every pending handler now completes with an abort; run them before the stream goes.
    run_aborted();
  }

  // Runs the handlers the socket's close made ready (and those they make ready in turn), never
  // waiting: a timer still armed (the stream's own closing-handshake bound) would otherwise hold
  // this for its whole span, and with it the stop of whoever drops the connection. A wait left
  // armed is destroyed with the context, its handler holding only a weak reference.
  void run_aborted() {
    ioc.restart();
    ioc.poll();
  }

  tcp::socket& socket() { return beast::get_lowest_layer(*ws); }

  // Runs handlers until `pred` holds or `deadline` passes; returns pred().
  template <class Pred>
  bool run_until(Clock::time_point deadline, Pred pred) {
    while (!pred()) {
      if (opts.stop.stop_requested()) break;
      if (ioc.stopped()) ioc.restart();
      if (Clock::now() >= deadline) break;
      if (ioc.run_one_until(deadline) == 0 && ioc.stopped() && !pred()) {
        // Nothing left to run yet the awaited handler never ran: treat as lost.
        break;
      }
    }
    return pred();
  }

  // Closes the socket after a step ran out of time, and lets the aborted handlers finish.
  void abort() {
    broken = true;
    beast::error_code ignored;
    socket().close(ignored);
    run_aborted();
  }

  // Runs one started operation to its end or the deadline; the deadline closes the socket.
  std::expected<void, std::string> finish(const CompletionPtr& c, Clock::time_point deadline) {
    if (!run_until(deadline, [&] { return c->done; })) {
      abort();
      return std::unexpected(std::string(opts.stop.stop_requested() ? kStopped : kTimedOut));
    }
    if (c->ec) return std::unexpected(cause_of(c->ec));
    return {};
  }

  std::expected<std::vector<Endpoint>, std::string> resolve(Clock::time_point deadline) {
    if (opts.dialer) return opts.dialer(opts.host, opts.port);
    tcp::resolver resolver(ioc);
    auto c = std::make_shared<Completion>();
    auto results = std::make_shared<tcp::resolver::results_type>();
    resolver.async_resolve(opts.host, std::to_string(opts.port),
                           [c, results](beast::error_code ec, tcp::resolver::results_type r) {
                             c->done = true;
                             c->ec = ec;
                             *results = std::move(r);
                           });
    if (!run_until(deadline, [&] { return c->done; })) {
      resolver.cancel();
      ioc.restart();
      ioc.run_for(std::chrono::milliseconds(500));
      return std::unexpected(std::string(opts.stop.stop_requested() ? kStopped : kTimedOut));
    }
    if (c->ec) return std::unexpected(cause_of(c->ec));
    std::vector<Endpoint> out;
    for (const auto& entry : *results) {
      out.push_back(Endpoint{entry.endpoint().address().to_string(), entry.endpoint().port()});
    }
    return out;
  }

  std::expected<void, ConnectError> tcp_connect(Clock::time_point deadline) {
    auto endpoints = resolve(deadline);
    if (!endpoints) return std::unexpected(ConnectError{Step::tcp_connect, endpoints.error()});
    if (endpoints->empty()) return std::unexpected(ConnectError{Step::tcp_connect, "could not resolve to any addresses"});
    std::string last_cause;
    for (const auto& e : *endpoints) {
      beast::error_code ec;
      const auto address = asio::ip::make_address(e.address, ec);
      if (ec) {
        last_cause = cause_of(ec);
        continue;
      }
      beast::error_code ignored;
      socket().close(ignored);
      auto c = std::make_shared<Completion>();
      socket().async_connect(tcp::endpoint(address, e.port), completer(c));
      auto done = finish(c, deadline);
      if (done) {
        broken = false;
        return {};
      }
      last_cause = done.error();
      if (last_cause == kTimedOut || last_cause == kStopped) break;
    }
    return std::unexpected(ConnectError{Step::tcp_connect, last_cause});
  }

  std::expected<void, ConnectError> tls_setup() {
    SSL_CTX* ctx = tls.native_handle();
    if (SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION) != 1) {
      return std::unexpected(ConnectError{Step::tls_setup, openssl_reason()});
    }
    beast::error_code ec;
    tls.set_default_verify_paths(ec);
    if (ec) return std::unexpected(ConnectError{Step::tls_setup, cause_of(ec)});
    if (!opts.extra_root_pem.empty()) {
      BIO* bio = BIO_new_mem_buf(opts.extra_root_pem.data(), static_cast<int>(opts.extra_root_pem.size()));
      X509* cert = bio != nullptr ? PEM_read_bio_X509(bio, nullptr, nullptr, nullptr) : nullptr;
      const bool added = cert != nullptr && X509_STORE_add_cert(SSL_CTX_get_cert_store(ctx), cert) == 1;
      X509_free(cert);
      BIO_free(bio);
      if (!added) return std::unexpected(ConnectError{Step::tls_setup, openssl_reason()});
    }
    tls.set_verify_mode(asio::ssl::verify_peer, ec);
    if (ec) return std::unexpected(ConnectError{Step::tls_setup, cause_of(ec)});
    return {};
  }

  std::expected<void, ConnectError> tls_handshake(Clock::time_point deadline) {
    SSL* ssl = ws->next_layer().native_handle();
    if (SSL_set_tlsext_host_name(ssl, opts.host.c_str()) != 1 || SSL_set1_host(ssl, opts.host.c_str()) != 1) {
      return std::unexpected(ConnectError{Step::tls_setup, openssl_reason()});
    }
    SSL_set_hostflags(ssl, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    auto c = std::make_shared<Completion>();
    ws->next_layer().async_handshake(asio::ssl::stream_base::client, completer(c));
    auto done = finish(c, deadline);
    if (!done) {
      std::string cause = done.error();
      const long verdict = SSL_get_verify_result(ssl);
      if (verdict != X509_V_OK && cause != kTimedOut && cause != kStopped) {
        cause += ": ";
        cause += X509_verify_cert_error_string(verdict);
      }
      return std::unexpected(ConnectError{Step::tls_handshake, std::move(cause)});
    }
    return {};
  }

  std::expected<void, ConnectError> ws_handshake(Clock::time_point deadline) {
    if (opts.target.empty() || opts.target.front() != '/' || !is_visible_ascii(opts.target)) {
      return std::unexpected(ConnectError{Step::ws_request, "the request target is not a path of visible ASCII"});
    }
    for (const auto& [name, value] : opts.headers) {
      if (name.empty() || breaks_header(name) || breaks_header(value)) {
        return std::unexpected(ConnectError{Step::ws_request, "a request header holds a line break or NUL"});
      }
    }
    ws->read_message_max(opts.read_message_max);
    ws->auto_fragment(false);
    ws->set_option(websocket::stream_base::decorator([headers = opts.headers](websocket::request_type& req) {
      // Only the handshake's own fields and the caller's: no product banner.
      req.erase(beast::http::field::user_agent);
      for (const auto& [name, value] : headers) req.set(name, value);
    }));
    const std::string host_field = opts.port == 443 ? opts.host : opts.host + ":" + std::to_string(opts.port);
    auto c = std::make_shared<Completion>();
    ws->async_handshake(host_field, opts.target, completer(c));
    auto done = finish(c, deadline);
    if (!done) return std::unexpected(ConnectError{Step::ws_handshake, done.error()});
    // From now on beast bounds its own closing handshakes (also those it starts on a protocol
    // fault) by the close timeout, and never times out an idle connection.
    websocket::stream_base::timeout t{};
    t.handshake_timeout = opts.close_timeout;
    t.idle_timeout = websocket::stream_base::none();
    t.keep_alive_pings = false;
    ws->set_option(t);
    return {};
  }

  void start_read() {
    read_pending = true;
    auto slot = ready;
    ws->async_read(buffer, [this, slot](beast::error_code ec, std::size_t) {
      read_pending = false;
      ReadResult r;
      if (!ec) {
        r.kind = ws->got_text() ? ReadResult::Kind::text : ReadResult::Kind::binary;
        r.data = beast::buffers_to_string(buffer.data());
        buffer.consume(buffer.size());
      } else if (ec == websocket::error::closed) {
        r.kind = ReadResult::Kind::closed;
        const auto& reason = ws->reason();
        if (reason.code != websocket::close_code::none) r.close_code = static_cast<std::uint16_t>(reason.code);
        r.close_reason.assign(reason.reason.data(), reason.reason.size());
        broken = true;
      } else {
        r.kind = ReadResult::Kind::failed;
        r.data = cause_of(ec);
        broken = true;
      }
      *slot = std::move(r);
    });
  }
};

Connection::Connection(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Connection::~Connection() = default;

std::expected<std::unique_ptr<Connection>, ConnectError> Connection::open(ClientOptions options) {
  const auto deadline = Clock::now() + options.connect_deadline;
  auto impl = std::make_unique<Impl>(std::move(options));
  // A stop request wakes the step that waits, which then sees it.
  const std::stop_callback wake(impl->opts.stop, [&ioc = impl->ioc] { asio::post(ioc, [] {}); });
  VEL_TRY(impl->tls_setup());
  impl->ws.emplace(impl->ioc, impl->tls);
  VEL_TRY(impl->tcp_connect(deadline));
  beast::error_code ec;
  impl->socket().set_option(tcp::no_delay(true), ec);
  if (ec) {
    beast::error_code ignored;
    impl->socket().close(ignored);
    return std::unexpected(ConnectError{Step::set_nodelay, cause_of(ec)});
  }
  VEL_TRY(impl->tls_handshake(deadline));
  VEL_TRY(impl->ws_handshake(deadline));
  // The stop is the opening sequence's only: reads, sends and the closing handshake keep their
  // own bounds.
  impl->opts.stop = {};
  return std::unique_ptr<Connection>(new Connection(std::move(impl)));
}

std::expected<void, std::string> Connection::send_text(std::string_view text) {
  Impl& m = *impl_;
  if (m.broken) return std::unexpected(std::string("the connection is closed"));
  m.ws->text(true);
  auto c = std::make_shared<Completion>();
  m.ws->async_write(asio::buffer(text.data(), text.size()), completer(c));
  auto done = m.finish(c, Clock::now() + m.opts.write_timeout);
  if (!done) {
    m.broken = true;
    return std::unexpected(done.error());
  }
  return {};
}

ReadResult Connection::read(std::chrono::milliseconds wait) {
  Impl& m = *impl_;
  if (!m.ready->has_value() && !m.read_pending) {
    if (m.broken) return ReadResult{ReadResult::Kind::failed, "the connection is closed", std::nullopt, {}};
    m.start_read();
  }
  m.run_until(Clock::now() + wait, [&] { return m.ready->has_value(); });
  if (!m.ready->has_value()) return ReadResult{};
  ReadResult r = std::move(**m.ready);
  m.ready->reset();
  return r;
}

void Connection::close() { close(impl_->opts.close_timeout); }

void Connection::close(std::chrono::milliseconds answer_wait) {
  Impl& m = *impl_;
  if (!m.broken) {
    auto c = std::make_shared<Completion>();
    m.ws->async_close(websocket::close_reason{}, completer(c));
    const auto deadline = Clock::now() + answer_wait;
    if (!m.run_until(deadline, [&] { return c->done; })) m.abort();
  }
  m.broken = true;
  beast::error_code ignored;
  m.socket().close(ignored);
}

}  // namespace velmorrith::platform::wss
