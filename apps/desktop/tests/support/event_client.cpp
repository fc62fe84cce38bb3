/*
 * Opens a WebSocket to a loopback port and gathers the messages that arrive, for tests to search.
 * connect does the handshake on the caller's thread and only then starts the reader thread, which
 * appends to got; received copies got under the same mutex, and count and wait_for search such
 * copies. error is written by connect alone, before the reader exists.
 */
#include "support/event_client.hpp"

#include <mutex>
#include <thread>

#include <boost/asio.hpp>
#include <boost/beast.hpp>

namespace velmorrith::desktop::testing_live {

struct EventClient::Connection {
  boost::asio::io_context ioc;
  boost::beast::websocket::stream<boost::asio::ip::tcp::socket> ws{ioc};
  std::thread reader;
  std::mutex mutex;
  std::vector<std::string> got;
  std::string error;
};

EventClient::EventClient() : c_(std::make_unique<Connection>()) {}

bool EventClient::connect(const IpcInfo& ipc, const std::string& window) {
  namespace beast = boost::beast;
  try {
    boost::asio::ip::tcp::resolver resolver(c_->ioc);
    boost::asio::connect(c_->ws.next_layer(), resolver.resolve("127.0.0.1", std::to_string(ipc.port)));
    c_->ws.set_option(beast::websocket::stream_base::decorator([token = ipc.token](beast::websocket::request_type& r) {
      r.set(beast::http::field::authorization, "Bearer " + token);
    }));
    c_->ws.handshake("127.0.0.1:" + std::to_string(ipc.port), "/events?window=" + window);
  } catch (const std::exception& e) {
    c_->error = e.what();
    return false;
  }
  c_->reader = std::thread([c = c_.get()] {
    for (;;) {
      beast::flat_buffer buf;
      // Read through an error code, since an exception leaving the thread's function would end the
      // whole test process; a closed connection just ends the loop.
      beast::error_code ec;
      c->ws.read(buf, ec);
      if (ec) return;
      std::lock_guard lock(c->mutex);
      c->got.push_back(beast::buffers_to_string(buf.data()));
    }
  });
  return true;
}

EventClient::~EventClient() {
  boost::beast::error_code ec;
  c_->ws.next_layer().shutdown(boost::asio::ip::tcp::socket::shutdown_both, ec);
  // There is no thread to join when connect failed or was never called.
  if (c_->reader.joinable()) c_->reader.join();
}

std::vector<std::string> EventClient::received() {
  std::lock_guard lock(c_->mutex);
  return c_->got;
}

std::size_t EventClient::count(const std::string& needle) {
  std::size_t n = 0;
  for (const auto& m : received()) n += m.find(needle) != std::string::npos;
  return n;
}

bool EventClient::wait_for(const std::string& needle, std::chrono::milliseconds limit, std::size_t already) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (count(needle) > already) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  // Counts a message that came during the last sleep; with a limit of zero this is the only look.
  return count(needle) > already;
}

const std::string& EventClient::error() const { return c_->error; }

}  // namespace velmorrith::desktop::testing_live
