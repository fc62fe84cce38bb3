#pragma once
// The one thread on which GTK, WebKit, the indicator and the key grabs live, shared by the
// desktop backend and its facilities. Other threads hand it work (post) or wait for an answer
// (call); it never waits for another thread's loop. Once it has stopped, post() refuses and
// call() answers nullopt at once, so nothing waits on a thread that will not run again.

#include <gtk/gtk.h>

#include <atomic>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>

#include "velmorrith/platform/shell.hpp"
#include "velmorrith/support/error.hpp"

namespace velmorrith::platform::shell::desktop_detail {

class GtkThread {
 public:
  // Starts the thread and opens the display (`display`, else $DISPLAY). Fails with "no display
  // could be opened for the desktop windows" when none opens, and with the system's reason when
  // it refuses the thread ("could not start thread 'desktop-gtk': ..."). `on_started` runs on
  // the thread once GTK is up, before anything posted.
  support::Result<void> start(std::optional<std::string> display, std::function<void()> on_started);
  // Ends the loop, runs what was posted before the end, then `on_stopping` (the owner's widgets
  // go there), and joins. Idempotent; never called on the thread itself.
  void stop(std::function<void()> on_stopping);
  ~GtkThread();

  // Queues `fn` on the thread (never runs it inline); false once the thread has stopped.
  bool post(std::move_only_function<void()> fn);
  [[nodiscard]] bool on_thread() const { return std::this_thread::get_id() == id_.load(); }
  // The kernel's id of the thread; 0 before it started and once it ended.
  [[nodiscard]] long tid() const { return tid_.load(); }

  // Runs `fn` on the thread and waits for its result (inline when already there); nullopt when
  // the thread has stopped.
  template <class F>
  auto call(F fn) -> std::optional<std::conditional_t<std::is_void_v<decltype(fn())>, bool, decltype(fn())>> {
    using R = decltype(fn());
    using Out = std::conditional_t<std::is_void_v<R>, bool, R>;
    auto run = [&]() -> Out {
      if constexpr (std::is_void_v<R>) {
        fn();
        return true;
      } else {
        return fn();
      }
    };
    if (on_thread()) return run();
    auto done = std::make_shared<std::promise<std::optional<Out>>>();
    auto result = done->get_future();
    // The closure answers nullopt when it is dropped unrun (the thread stopped meanwhile).
    struct Answer {
      std::shared_ptr<std::promise<std::optional<Out>>> p;
      bool set = false;
      Answer() = default;
      Answer(const Answer&) = delete;
      Answer& operator=(const Answer&) = delete;
      ~Answer() {
        if (!set && p) p->set_value(std::nullopt);
      }
    };
    auto answer = std::make_shared<Answer>();
    answer->p = done;
    if (!post([answer, &run]() mutable {
          answer->p->set_value(run());
          answer->set = true;
        })) {
      answer->set = true;
      return std::nullopt;
    }
    answer.reset();
    return result.get();
  }

  // The application the windows belong to (weak; set once it is built).
  void attach(std::weak_ptr<App> app);
  [[nodiscard]] std::shared_ptr<App> app() const;
  // Hands `fn` to the shell's loop; false when there is no application or its loop stopped.
  // The way from the GTK thread to the program: it never waits.
  bool to_loop(std::move_only_function<void()> fn) const;

 private:
  // Starts the thread that opens the display and runs the loop; throws std::system_error when
  // the system refuses it.
  void start_thread(std::optional<std::string> display, std::function<void()> on_started, std::promise<bool>& opened);
  void run_queued();

  std::thread thread_;
  std::atomic<std::thread::id> id_{};
  std::atomic<long> tid_{0};
  GMainLoop* loop_ = nullptr;
  mutable std::mutex mutex_;  // guards open_, queue_, wake_, app_
  bool open_ = false;
  std::deque<std::move_only_function<void()>> queue_;
  GSource* wake_ = nullptr;  // the idle source that runs queue_, while one is attached
  std::weak_ptr<App> app_;
};

}  // namespace velmorrith::platform::shell::desktop_detail
