#pragma once
// D-Bus test fixtures: a private session bus (a dbus-daemon this process starts and ends) and
// a desktop notification service written for the tests, which records every Notify call.
//
// Thread safety: construct and destroy on the test's thread; NotificationServer::calls() and
// wait_for() may be called from any thread.

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace velmorrith::platform::testing {

// A session bus of its own. While it lives, DBUS_SESSION_BUS_ADDRESS names it (the previous
// value comes back when it ends).
class SessionBus {
 public:
  SessionBus();
  ~SessionBus();
  SessionBus(const SessionBus&) = delete;
  SessionBus& operator=(const SessionBus&) = delete;
  // Empty when the daemon could not be started.
  [[nodiscard]] const std::string& address() const { return address_; }

 private:
  int pid_ = -1;
  std::string address_;
  std::optional<std::string> previous_;
};

struct NotifyCall {
  std::string app_name;
  unsigned replaces_id = 0;
  std::string app_icon;
  std::string summary;
  std::string body;
  int expire_timeout = 0;
};

// Owns org.freedesktop.Notifications on the bus at `address` and answers Notify with
// increasing ids.
class NotificationServer {
 public:
  explicit NotificationServer(const std::string& address);
  ~NotificationServer();
  NotificationServer(const NotificationServer&) = delete;
  NotificationServer& operator=(const NotificationServer&) = delete;
  // False when the name could not be taken.
  [[nodiscard]] bool ready() const { return ready_; }
  [[nodiscard]] std::vector<NotifyCall> calls() const;
  bool wait_for(std::size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
  bool ready_ = false;
};

}  // namespace velmorrith::platform::testing
