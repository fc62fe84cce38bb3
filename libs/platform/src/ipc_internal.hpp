#pragma once
// What the pieces of the loopback HTTP/WebSocket transport share: the server's state, the
// handles of its sessions and the small text helpers. Boost stays inside src/ipc*.cpp.
//
// ipc.cpp starts and stops the server, ipc_http_session.cpp answers pages and calls,
// ipc_event_session.cpp carries the event socket, ipc_helpers.cpp holds the helpers.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "velmorrith/platform/ipc.hpp"
#include "velmorrith/platform/shell.hpp"

namespace velmorrith::platform::shell {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = net::ip::tcp;

namespace ipc_detail {

// The decoded value of the first `name` parameter of a query, if there is one.
std::optional<std::string> query_param(std::string_view query, std::string_view name);
// `s` as a JSON string.
std::string json_string(std::string_view s);
// Whether the header block (request line included, up to and with its blank line) folds a
// field over lines: a line after the first that begins with a space or a tab.
bool has_folded_line(std::string_view head);

}  // namespace ipc_detail

// Shared with the reply and event sinks, which may outlive the server: posting to the io
// context is allowed only while `alive`, under `mutex` (shared by the sinks, which reply from
// many threads at once; exclusive only for the stop).
struct Hub {
  std::shared_mutex mutex;
  bool alive = true;
};

class HttpSession;

struct IpcServer::Impl {
  IpcConfig config;
  std::weak_ptr<App> app;
  std::string token;  // token_window's
  std::uint16_t port = 0;
  std::string host;    // "127.0.0.1:<port>"
  std::string origin;  // "http://127.0.0.1:<port>"
  std::shared_ptr<Hub> hub = std::make_shared<Hub>();
  std::atomic<std::size_t> authenticated{0};
  // Connections that have not shown a valid token yet, oldest first.
  std::mutex pending_mutex;
  std::list<std::weak_ptr<HttpSession>> pending;
  // The configured caps of those connections, cut to their share of the process's descriptors.
  std::size_t pending_cap = 1;
  std::size_t pending_burst = 1;
  // One event loop per I/O thread, each connection on one of them (the acceptor on the first):
  // a loop shared by several threads hands every ready socket from the thread that polled it to
  // another through its own lock and wake-up, which cost more than the work under load.
  std::vector<std::unique_ptr<net::io_context>> iocs;
  std::atomic<std::size_t> next_ioc{0};
  // Keeps a loop running while it has no connection yet; let go in stop().
  std::vector<net::executor_work_guard<net::io_context::executor_type>> keep_running;
  std::unique_ptr<tcp::acceptor> acceptor;
  // Accepting waits on this after the system refused a descriptor (on the acceptor's loop,
  // declared after the loops so that it goes before them).
  std::unique_ptr<net::steady_timer> accept_pause;
  std::vector<std::jthread> threads;
  // Sessions that wait for a command's reply.
  std::mutex awaiting_mutex;
  std::set<std::shared_ptr<HttpSession>> awaiting;
  // Responses being written; the stop lets them finish.
  std::atomic<std::size_t> writing{0};
  std::atomic<bool> accepting{true};
  bool stopped = false;

  void accept();
  // Lets every loop go and joins the I/O threads.
  void halt_loops() {
    keep_running.clear();
    for (auto& ioc : iocs) ioc->stop();
    for (auto& t : threads) {
      if (t.joinable()) t.join();
    }
    threads.clear();
  }
  [[nodiscard]] std::optional<std::size_t> body_limit(std::string_view command) const {
    if (config.body_limit) return config.body_limit(command);
    return config.max_body_bytes;
  }
};

// Counts an authenticated connection while it lives.
class Ticket {
 public:
  explicit Ticket(std::atomic<std::size_t>& c) : c_(&c) {}
  Ticket(const Ticket&) = delete;
  Ticket& operator=(const Ticket&) = delete;
  ~Ticket() { c_->fetch_sub(1); }

 private:
  std::atomic<std::size_t>* c_;
};

// Closes the connection without a valid token heard from the longest ago, whatever its
// silence, to free its descriptor, and then calls `closed`; false (and `closed` is not called)
// when there is none.
bool shed_quietest_stranger(IpcServer::Impl& server, std::function<void()> closed);
// Serves the connection from its first byte (the socket is on its own strand).
void start_http_session(IpcServer::Impl& server, tcp::socket socket);
// Takes over an HTTP connection whose upgrade request passed the checks, and answers it.
void start_event_session(IpcServer::Impl& server, beast::tcp_stream stream, std::unique_ptr<Ticket> ticket,
                         std::string label, http::request<http::string_body> upgrade);

}  // namespace velmorrith::platform::shell
