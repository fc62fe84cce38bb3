#pragma once
// The in-process test double of the shell: builds an App with the headless backend, runs its
// loop on a thread of its own, delivers calls as the transport would and waits for the reply,
// and records every event.
//
// Thread safety: use one TestShell from the test's thread; its members lock what they share.

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "velmorrith/platform/shell.hpp"

namespace velmorrith::platform::shell {

class TestShell {
 public:
  // Builds the app and runs it; returns once the setup hook has run (or failed: then
  // exit_code() holds the loop's result).
  TestShell(Builder builder, Context context, RunEventHandler handler = {});
  ~TestShell();
  TestShell(const TestShell&) = delete;
  TestShell& operator=(const TestShell&) = delete;

  [[nodiscard]] App& app() { return *app_; }
  [[nodiscard]] std::shared_ptr<App> handle() { return app_; }

  // Delivers the call and waits for its one reply (nullopt after `timeout`). `replies` counts
  // every reply the call produced, to check that there is exactly one.
  struct Answer {
    Reply reply;
    bool replied_before_return = false;  // the reply came inside deliver(), on the calling thread
    // The name of the thread that sent the reply (support::spawn_named's; empty for the test's
    // own thread): "ipc-task" for a runtime worker.
    std::string replied_on;
  };
  std::optional<Answer> call(const std::string& window, const std::string& command, Payload payload = json::Value(json::Object{}),
                             Headers headers = {}, std::chrono::milliseconds timeout = std::chrono::seconds(10));
  [[nodiscard]] int replies_seen() const;

  [[nodiscard]] std::vector<EventMessage> events() const;
  // Waits until an event named `name` has been recorded.
  bool wait_event(const std::string& name, std::chrono::milliseconds timeout = std::chrono::seconds(10));

  // Asks the loop to end and waits for it; the result of App::run.
  int stop(int code = 0);
  [[nodiscard]] std::optional<int> exit_code() const;

 private:
  std::shared_ptr<App> app_;
  std::thread loop_;
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<EventMessage> events_;
  std::optional<int> exit_code_;
  bool started_ = false;
  int replies_ = 0;
};

}  // namespace velmorrith::platform::shell
