#pragma once
// A WebSocket client on a running program's /events, as the front end's window receives them:
// a reader thread keeps every message; the destructor shuts the socket and joins it.
#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <thread>
#include <string>
#include <vector>

#include "support/live_program.hpp"

namespace velmorrith::desktop::testing_live {

class EventClient {
 public:
  EventClient();
  EventClient(const EventClient&) = delete;
  EventClient& operator=(const EventClient&) = delete;
  ~EventClient();

  bool connect(const IpcInfo& ipc, const std::string& window = "main");
  std::vector<std::string> received();
  std::size_t count(const std::string& needle);
  // Waits until more than `already` messages hold `needle`.
  bool wait_for(const std::string& needle, std::chrono::milliseconds limit, std::size_t already = 0);
  [[nodiscard]] const std::string& error() const;

 private:
  // The socket and its reader; Boost.Asio and Beast are seen only by event_client.cpp.
  struct Connection;
  std::unique_ptr<Connection> c_;
};

}  // namespace velmorrith::desktop::testing_live
