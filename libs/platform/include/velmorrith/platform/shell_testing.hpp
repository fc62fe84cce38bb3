#pragma once
// The in-process test double of the shell: builds an App with the headless backend, runs its
// loop on a thread of its own, delivers calls as the transport would and waits for the reply,
// and records every event.
//
// Thread safety: use one TestShell from the test's thread; its members lock what they share.

#include <chrono>
#include <cstdint>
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
  // What the app's threads write: the events and replies they hand over and the loop's end. It
  // is shared with the listener and the responders, so an app that outlives this shell (a thread
  // of it still running) writes into the record, never into a shell that is gone.
  struct Record {
    mutable std::mutex mutex;
    std::condition_variable cv;
    std::vector<EventMessage> events;
    std::optional<int> exit_code;
    bool started = false;
    int replies = 0;
  };

  std::shared_ptr<App> app_;
  std::shared_ptr<Record> record_ = std::make_shared<Record>();
  std::uint64_t listener_ = 0;
  std::thread loop_;
};

}  // namespace velmorrith::platform::shell
