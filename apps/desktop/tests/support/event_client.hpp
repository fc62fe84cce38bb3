#pragma once
// A WebSocket client on a running program's /events, as the front end's window receives them:
// a reader thread keeps every message; the destructor shuts the socket and joins it.
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio.hpp>
#include <boost/beast.hpp>

#include "support/live_program.hpp"

namespace velmorrith::desktop::testing_live {

class EventClient {
 public:
  EventClient() = default;
  EventClient(const EventClient&) = delete;
  EventClient& operator=(const EventClient&) = delete;

  bool connect(const IpcInfo& ipc, const std::string& window = "main") {
    namespace beast = boost::beast;
    try {
      boost::asio::ip::tcp::resolver resolver(ioc_);
      boost::asio::connect(ws_.next_layer(), resolver.resolve("127.0.0.1", std::to_string(ipc.port)));
      ws_.set_option(beast::websocket::stream_base::decorator([token = ipc.token](beast::websocket::request_type& r) {
        r.set(beast::http::field::authorization, "Bearer " + token);
      }));
      ws_.handshake("127.0.0.1:" + std::to_string(ipc.port), "/events?window=" + window);
    } catch (const std::exception& e) {
      error_ = e.what();
      return false;
    }
    reader_ = std::thread([this] {
      for (;;) {
        beast::flat_buffer buf;
        beast::error_code ec;
        ws_.read(buf, ec);
        if (ec) return;
        std::lock_guard lock(mutex_);
        got_.push_back(beast::buffers_to_string(buf.data()));
      }
    });
    return true;
  }
  ~EventClient() {
    boost::beast::error_code ec;
    ws_.next_layer().shutdown(boost::asio::ip::tcp::socket::shutdown_both, ec);
    if (reader_.joinable()) reader_.join();
  }
  std::vector<std::string> received() {
    std::lock_guard lock(mutex_);
    return got_;
  }
  std::size_t count(const std::string& needle) {
    std::size_t n = 0;
    for (const auto& m : received()) n += m.find(needle) != std::string::npos;
    return n;
  }
  // Waits until more than `already` messages hold `needle`.
  bool wait_for(const std::string& needle, std::chrono::milliseconds limit, std::size_t already = 0) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      if (count(needle) > already) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return count(needle) > already;
  }
  [[nodiscard]] const std::string& error() const { return error_; }

 private:
  boost::asio::io_context ioc_;
  boost::beast::websocket::stream<boost::asio::ip::tcp::socket> ws_{ioc_};
  std::thread reader_;
  std::mutex mutex_;
  std::vector<std::string> got_;
  std::string error_;
};

}  // namespace velmorrith::desktop::testing_live
