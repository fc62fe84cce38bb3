#pragma once
// Desktop notifications (toasts): a title and one line of text in the system's pop-up, sent
// with the program's display name and icon.
//
// Implementations: dbus_notifier() calls the desktop notification service
// (org.freedesktop.Notifications, method Notify) on the session bus named by
// DBUS_SESSION_BUS_ADDRESS; with no bus or no service the toast is dropped and show() says
// why. It never starts a bus of its own. null_notifier() drops every toast; RecordingNotifier
// keeps them for tests.
//
// Thread safety: show() may be called from any thread, several at once; it blocks its caller
// for at most kCallTimeout, or until `stop` is requested.

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <vector>

#include "velmorrith/support/error.hpp"

namespace velmorrith::platform::notify {

using support::Result;

struct Notification {
  std::string app_name;  // the program's display name
  std::string app_icon;  // an icon file's path; empty: none
  std::string title;
  std::string body;
  bool operator==(const Notification&) const = default;
};

// The longest one call to the notification service may take.
inline constexpr std::chrono::milliseconds kCallTimeout{3000};

class Notifier {
 public:
  virtual ~Notifier() = default;
  // Shows one toast; the error says why it was not shown.
  virtual Result<void> show(const Notification& n, std::stop_token stop = {}) = 0;
};

[[nodiscard]] std::shared_ptr<Notifier> dbus_notifier();
[[nodiscard]] std::shared_ptr<Notifier> null_notifier();

// Keeps every toast shown, in order.
class RecordingNotifier final : public Notifier {
 public:
  Result<void> show(const Notification& n, std::stop_token stop = {}) override;
  [[nodiscard]] std::vector<Notification> shown() const;
  // Waits (real time) until at least `count` toasts were shown.
  bool wait_for(std::size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable cv_;
  std::vector<Notification> shown_;
};

}  // namespace velmorrith::platform::notify
