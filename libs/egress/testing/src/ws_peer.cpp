/*
 * Runs a WebSocket server over TLS on loopback whose behaviour each test scripts. WsPeer::start
 * issues a certificate of the wanted kind, listens, and gives every accepted connection a record
 * and a thread that runs the script on a Conn. The script drives the steps itself, normally
 * tls_handshake, then accept or refuse, then reads and writes, and Conn notes what the client sent
 * in the record. Tests read copies of the records or wait on the shared condition variable until
 * enough messages arrive or no connection is active.
 */
#include "velmorrith/egress_testing/ws_peer.hpp"
#include "velmorrith/support/try.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/ssl.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "loopback_listener.hpp"

namespace velmorrith::egress_testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
namespace websocket = boost::beast::websocket;
using tcp = asio::ip::tcp;
using support::fail;
using support::Result;

struct WsPeer::Impl : LoopbackListener {
  WsScript script;
  asio::ssl::context tls{asio::ssl::context::tls_server};

  // Guarded by `mutex`.
  std::vector<PeerRecord> records;
  // Connections whose thread has not yet finished; wait_for_idle waits for this to reach 0.
  std::size_t active = 0;

  // Records are reached by index because a new connection can reallocate the vector. `f` runs
  // under `mutex` and must not lock it again; waiters are woken after it is released.
  template <class F>
  void edit(std::size_t index, F f) {
    {
      std::lock_guard lock(mutex);
      f(records[index]);
    }
    changed.notify_all();
  }

  // Records the accepted connection and answers the thread that serves it; under `mutex`.
  std::thread serve_thread(int fd);
  void serve(int fd, std::size_t index);
};

namespace {

class Conn final : public WsPeerConnection {
 public:
  Conn(WsPeer::Impl& server, std::size_t index, int fd) : server_(server), index_(index), fd_(fd), ws_(ioc_, server.tls) {
    beast::error_code ec;
    // From here the stream owns the descriptor and closes it when the Conn is destroyed.
    beast::get_lowest_layer(ws_).assign(tcp::v4(), fd, ec);
    ws_.read_message_max(64u << 20);
  }

  bool tls_handshake() override {
    beast::error_code ec;
    ws_.next_layer().handshake(asio::ssl::stream_base::server, ec);
    // Read before the handshake result is returned, so a name the client sent is recorded even if
    // the handshake then fails, for example because it rejects the certificate.
    const char* name = SSL_get_servername(ws_.next_layer().native_handle(), TLSEXT_NAMETYPE_host_name);
    if (name != nullptr) server_.edit(index_, [&](PeerRecord& r) { r.server_name = name; });
    return !ec;
  }

  bool read_request(http::request<http::string_body>& req) {
    beast::error_code ec;
    http::read(ws_.next_layer(), buffer_, req, ec);
    if (ec) return false;
    HttpRequest seen;
    seen.method = std::string(req.method_string());
    seen.target = std::string(req.target());
    for (const auto& field : req) seen.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
    server_.edit(index_, [&](PeerRecord& r) { r.request = std::move(seen); });
    return true;
  }

  // Reads the upgrade request itself, so that it can be recorded, and then passes it to Beast to
  // check and answer. `upgraded` is set only once that succeeded.
  bool accept() override {
    http::request<http::string_body> req;
    if (!read_request(req)) return false;
    beast::error_code ec;
    ws_.accept(req, ec);
    if (ec) return false;
    server_.edit(index_, [](PeerRecord& r) { r.upgraded = true; });
    return true;
  }

  bool refuse(int status, std::string body) override {
    http::request<http::string_body> req;
    if (!read_request(req)) return false;
    // 11 is Beast's way of writing HTTP/1.1. prepare_payload below sets the Content-Length from
    // the body, so the body must be set first.
    http::response<http::string_body> res{static_cast<http::status>(status), 11};
    res.set(http::field::connection, "close");
    res.body() = std::move(body);
    res.prepare_payload();
    beast::error_code ec;
    http::write(ws_.next_layer(), res, ec);
    return !ec;
  }

  std::optional<PeerMessage> read() override {
    beast::flat_buffer buffer;
    beast::error_code ec;
    ws_.read(buffer, ec);
    // A close frame is recorded, with nullopt standing for one without a code. Any other error,
    // such as a dropped connection, also ends reading but leaves no entry, so a test can tell the
    // two apart.
    if (ec == websocket::error::closed) {
      const auto code = ws_.reason().code;
      server_.edit(index_, [&](PeerRecord& r) {
        r.closes_received.push_back(code == websocket::close_code::none ? std::nullopt
                                                                         : std::optional<std::uint16_t>(code));
      });
      return std::nullopt;
    }
    if (ec) return std::nullopt;
    PeerMessage m{ws_.got_text(), beast::buffers_to_string(buffer.data())};
    server_.edit(index_, [&](PeerRecord& r) { r.messages.push_back(m); });
    return m;
  }

  bool send_text(std::string_view text) override { return write(true, text); }
  bool send_binary(std::string_view bytes) override { return write(false, bytes); }

  bool ping() override {
    beast::error_code ec;
    ws_.ping({}, ec);
    return !ec;
  }

  // Without a code the frame goes out empty and `reason` is ignored. A long reason is cut to what
  // a close frame can hold. Beast also waits for the client's answering close, so a client that
  // just hangs up still counts as success.
  bool send_close(std::optional<std::uint16_t> code, std::string_view reason) override {
    websocket::close_reason cr{};
    if (code) {
      cr.code = *code;
      cr.reason.assign(reason.data(), std::min<std::size_t>(reason.size(), cr.reason.max_size()));
    }
    beast::error_code ec;
    ws_.close(cr, ec);
    return !ec || ec == websocket::error::closed || ec == asio::error::eof;
  }

  // Writes below the WebSocket layer but still through TLS, so a script can send frames that Beast
  // itself would not produce.
  bool send_raw(std::string_view bytes) override {
    beast::error_code ec;
    asio::write(ws_.next_layer(), asio::buffer(bytes.data(), bytes.size()), ec);
    return !ec;
  }

  // Ends the TCP connection with no close frame or TLS goodbye. The descriptor stays open until
  // the stream closes it.
  void drop() override { ::shutdown(fd_, SHUT_RDWR); }
  void hold() override { server_.hold_until_stopped(); }

 private:
  bool write(bool text, std::string_view data) {
    ws_.text(text);
    beast::error_code ec;
    ws_.write(asio::buffer(data.data(), data.size()), ec);
    return !ec;
  }

  WsPeer::Impl& server_;
  std::size_t index_;
  int fd_;
  // Must be declared before `ws_`, which is built on it and has to be destroyed first.
  asio::io_context ioc_;
  websocket::stream<asio::ssl::stream<tcp::socket>> ws_;
  beast::flat_buffer buffer_;
};

}  // namespace

// The accept loop already holds `mutex`, so locking here would deadlock. The record exists before
// the thread starts, and its index stays right because records are only ever appended.
std::thread WsPeer::Impl::serve_thread(int fd) {
  records.emplace_back();
  ++active;
  const std::size_t index = records.size() - 1;
  return std::thread([this, fd, index] { serve(fd, index); });
}

void WsPeer::Impl::serve(int fd, std::size_t index) {
  {
    Conn conn(*this, index, fd);
    try {
      script(conn);
    } catch (...) {
      // A failing script ends its connection only.
    }
    // Declared after `conn`, so it unlocks before the socket closes. By then the descriptor has
    // left `open_fds`, and stop cannot shut down a reused number.
    std::lock_guard lock(mutex);
    std::erase(open_fds, fd);
  }  // the socket closes with the connection
  {
    // Lowered only after the socket has closed, so an idle peer has no connection still open.
    std::lock_guard lock(mutex);
    --active;
  }
  changed.notify_all();
}

WsPeer::WsPeer(std::unique_ptr<Impl> impl, std::uint16_t port) : impl_(std::move(impl)), port_(port) {}

WsPeer::~WsPeer() { stop(); }

Result<std::unique_ptr<WsPeer>> WsPeer::start(const TestCa& ca, std::string host, WsScript script, PeerCert cert) {
  ::signal(SIGPIPE, SIG_IGN);
  Result<LeafCert> leaf;
  switch (cert) {
    case PeerCert::valid: leaf = ca.issue_leaf(host); break;
    // Signed by the CA the client trusts but for another name, so only the host name check should
    // fail.
    case PeerCert::other_name: leaf = ca.issue_leaf("other-host.invalid"); break;
    case PeerCert::untrusted: {
      // The reverse case: the name is right, but the signing CA is a new one the client does not
      // know.
      auto stranger = TestCa::generate();
      VEL_TRY(stranger);
      leaf = stranger->issue_leaf(host);
      break;
    }
  }
  VEL_TRY(leaf);
  auto impl = std::make_unique<Impl>();
  impl->script = std::move(script);
  beast::error_code ec;
  impl->tls.use_certificate_chain(asio::buffer(leaf->cert_pem), ec);
  if (!ec) impl->tls.use_private_key(asio::buffer(leaf->key_pem), asio::ssl::context::pem, ec);
  if (ec) return fail("loading the peer certificate: {}", ec.message());

  VEL_ASSIGN_OR_RETURN(const std::uint16_t port, impl->listen_on_loopback());
  Impl* raw = impl.get();
  impl->start_accepting([raw](int fd) { return raw->serve_thread(fd); });
  return std::unique_ptr<WsPeer>(new WsPeer(std::move(impl), port));
}

// Counts every connection accepted so far, including closed ones and those whose handshake failed.
std::size_t WsPeer::connection_count() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->records.size();
}

std::vector<PeerRecord> WsPeer::records() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->records;
}

// Counts messages over all connections and gives false on timeout. Each edit of a record wakes it
// to count again.
bool WsPeer::wait_for_messages(std::size_t n, int timeout_ms) const {
  std::unique_lock lock(impl_->mutex);
  return impl_->changed.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&] {
    std::size_t total = 0;
    for (const auto& r : impl_->records) total += r.messages.size();
    return total >= n;
  });
}

// Also true at once when no client has connected yet, so it does not show that a connection ever
// took place.
bool WsPeer::wait_for_idle(int timeout_ms) const {
  std::unique_lock lock(impl_->mutex);
  return impl_->changed.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&] { return impl_->active == 0; });
}

// Leaves the listening socket open until the Impl is destroyed, so a later client may still
// connect but is not served.
void WsPeer::stop() {
  if (impl_) impl_->stop();
}

}  // namespace velmorrith::egress_testing
