#pragma once
// A private D-Bus session for tests: its own dbus-daemon (no service activation, so nothing
// starts behind the test's back) listening in a fresh folder under /tmp, and optionally a real
// Secret Service on it (gnome-keyring-daemon --unlock --components=secrets) with its keyrings
// in that folder. It never touches the user's session or keyrings. start() points this process
// at the bus ($DBUS_SESSION_BUS_ADDRESS); the destructor ends both daemons by their pids and
// removes the folder. A guard process beside the daemons does the same when this process dies
// without running the destructor (killed at a timeout, aborted), so nothing outlives the test.
//
//   auto bus = SecretSession::start(true);
//   ASSERT_TRUE(bus) << bus.error().message;
//   child_env["DBUS_SESSION_BUS_ADDRESS"] = (*bus)->address();

#include <sys/types.h>

#include <filesystem>
#include <memory>
#include <string>

#include "velmorrith/support/error.hpp"

namespace velmorrith::platform::credentials::testing {

class SecretSession {
 public:
  // `with_secret_service` false gives a bus on which nobody answers for the Secret Service.
  [[nodiscard]] static support::Result<std::unique_ptr<SecretSession>> start(bool with_secret_service);
  ~SecretSession();
  SecretSession(const SecretSession&) = delete;
  SecretSession& operator=(const SecretSession&) = delete;

  [[nodiscard]] const std::string& address() const { return address_; }
  [[nodiscard]] const std::filesystem::path& dir() const { return dir_; }
  // Ends the Secret Service (the bus stays), as when the desktop's keyring goes away.
  void stop_secret_service();
  // The daemons' pids (-1 for one not started or ended), for a test that checks they are gone.
  [[nodiscard]] pid_t bus_pid() const { return bus_pid_; }
  [[nodiscard]] pid_t keyring_pid() const { return keyring_pid_; }

 private:
  SecretSession() = default;
  void tell_guard(pid_t daemon) const;
  std::filesystem::path dir_;
  std::string address_;
  pid_t bus_pid_ = -1;
  pid_t keyring_pid_ = -1;
  pid_t guard_pid_ = -1;
  int guard_fd_ = -1;
};

}  // namespace velmorrith::platform::credentials::testing
