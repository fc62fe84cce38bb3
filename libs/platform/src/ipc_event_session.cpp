// The event socket: a WebSocket that carries the App's events to one window's page.
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <shared_mutex>
#include <string>

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/websocket.hpp>

#include "ipc_internal.hpp"

namespace velmorrith::platform::shell {

namespace websocket = beast::websocket;
using ipc_detail::json_string;

namespace {

class EventSession : public std::enable_shared_from_this<EventSession> {
 public:
  EventSession(IpcServer::Impl& server, beast::tcp_stream stream, std::unique_ptr<Ticket> ticket, std::string label)
      : server_(server), ws_(std::move(stream)), ticket_(std::move(ticket)), label_(std::move(label)),
        close_timer_(ws_.get_executor()) {}

  ~EventSession() {
    if (auto app = app_.lock(); app && listener_ != 0) app->unlisten(listener_);
  }

  void start(http::request<http::string_body> req) {
    beast::get_lowest_layer(ws_).expires_never();
    websocket::stream_base::timeout t{};
    t.handshake_timeout = server_.config.header_timeout;
    // Pinged at half the idle time; closed when nothing, not even a pong, came back in it.
    t.idle_timeout = server_.config.event_idle_timeout;
    t.keep_alive_pings = true;
    ws_.set_option(t);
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
    // The sink may outlive the server (the App copies sinks while emitting), so it holds no
    // executor of the server's: it reaches the session's only while the server is alive.
    listener_ = app->listen(label_, [weak, hub](const EventMessage& m) {
      std::string text = "{\"event\":" + json_string(m.name) + ",\"payload\":" + m.payload + "}";
      std::shared_lock lk(hub->mutex);
      if (!hub->alive) return;
      auto s = weak.lock();
      if (!s) return;
      auto ex = s->ws_.get_executor();
      net::post(ex, [s = std::move(s), text = std::move(text)]() mutable { s->queue(std::move(text)); });
    });
    read();
  }

  void read() {
    ws_.async_read(in_, [self = shared_from_this()](beast::error_code ec, std::size_t) {
      if (ec) {
        self->closed_ = true;
        self->close_timer_.cancel();
        return;
      }
      self->in_.consume(self->in_.size());  // the front end sends nothing we act on
      self->read();
    });
  }

  void queue(std::string text) {
    if (closed_ || closing_) return;
    if (queued_bytes_ + text.size() > server_.config.max_event_queue_bytes) return overflow();
    queued_bytes_ += text.size();
    out_.push_back(std::move(text));
    if (out_.size() == 1) write();
  }

  // The listener stopped reading: what is queued is dropped, and the socket is closed with a
  // close code once the frame in flight is out, or at once when it does not get out soon.
  void overflow() {
    closing_ = true;
    while (out_.size() > 1) {
      queued_bytes_ -= out_.back().size();
      out_.pop_back();
    }
    close_timer_.expires_after(std::chrono::seconds(2));
    close_timer_.async_wait([self = shared_from_this()](beast::error_code ec) {
      if (ec) return;
      self->closed_ = true;
      beast::error_code ignored;
      beast::get_lowest_layer(self->ws_).socket().close(ignored);
    });
    if (out_.empty()) send_close();
  }

  void send_close() {
    if (closed_) return;
    closed_ = true;
    ws_.async_close(websocket::close_reason(websocket::close_code::policy_error, "event queue full"),
                    [self = shared_from_this()](beast::error_code) { self->close_timer_.cancel(); });
  }

  void write() {
    ws_.text(true);
    ws_.async_write(net::buffer(out_.front()), [self = shared_from_this()](beast::error_code ec, std::size_t) {
      if (ec) {
        self->closed_ = true;
        self->out_.clear();
        self->queued_bytes_ = 0;
        self->close_timer_.cancel();
        return;
      }
      self->queued_bytes_ -= self->out_.front().size();
      self->out_.pop_front();
      if (self->closing_) return self->send_close();
      if (!self->out_.empty()) self->write();
    });
  }

  IpcServer::Impl& server_;
  websocket::stream<beast::tcp_stream> ws_;
  std::unique_ptr<Ticket> ticket_;
  std::string label_;
  net::steady_timer close_timer_;
  std::weak_ptr<App> app_;
  std::uint64_t listener_ = 0;
  beast::flat_buffer in_;
  std::deque<std::string> out_;
  std::size_t queued_bytes_ = 0;
  bool closing_ = false;
  bool closed_ = false;
};

}  // namespace

void start_event_session(IpcServer::Impl& server, beast::tcp_stream stream, std::unique_ptr<Ticket> ticket,
                         std::string label, http::request<http::string_body> upgrade) {
  auto ws = std::make_shared<EventSession>(server, std::move(stream), std::move(ticket), std::move(label));
  ws->start(std::move(upgrade));
}

}  // namespace velmorrith::platform::shell
