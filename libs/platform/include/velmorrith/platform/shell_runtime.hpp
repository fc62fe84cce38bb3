#pragma once
// The async runtime that asynchronous commands run on: a fixed pool of task workers, a
// separate blocking pool for work that waits on disks, databases, models or child processes, and
// threads of their own for the few tasks that may wait for minutes on something no other command
// needs (a folder's first pass held while a live session pins the folders): such a wait never
// keeps a worker, so any number of them leave the other commands answering as before.
//
// A task is a plain function run by one worker; "awaiting" blocking work means waiting for its
// join, which keeps the task's worker but never a blocking-pool thread that other work needs.
// A blocking job that throws ends as the join error "task <id> panicked with message "<what>""
// ("task <id> panicked" for a non-standard exception); a job dropped because the runtime shut
// down ends as "task <id> was cancelled".
//
// Thread safety: every member may be called from any thread. Destroying the runtime stops
// taking work, drops what is queued and joins every thread.

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <exception>
#include <expected>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "velmorrith/support/panic.hpp"

namespace velmorrith::platform::shell {

class TaskPool {
 public:
  TaskPool(std::string name, std::size_t threads);
  ~TaskPool();
  TaskPool(const TaskPool&) = delete;
  TaskPool& operator=(const TaskPool&) = delete;

  // Queues the job; false (and the job is dropped) once the pool is shutting down.
  bool submit(std::move_only_function<void()> job);
  // Stops taking work, joins every worker (the calling thread, when it is one of them, is let
  // go instead: it ends on its own once its job returns) and then drops what is still queued.
  // May be called from any thread, a worker of this pool included, and more than once.
  void shutdown();
  // Whether the calling thread is one of this pool's workers.
  [[nodiscard]] bool on_worker() const;
  // Why the constructor could not start every worker (the system refused a thread), nothing
  // when it did. A pool that failed so is not to be used: its owner drops it and tells this.
  [[nodiscard]] const std::optional<std::string>& start_error() const { return start_error_; }

 private:
  // Shared with the workers, so a worker let go by shutdown() outlives the pool safely.
  struct State {
    std::mutex mutex;
    std::condition_variable ready;
    // Guarded by mutex.
    std::deque<std::move_only_function<void()>> queue;
    bool stopping = false;
  };
  static void work(const std::shared_ptr<State>& state);

  std::shared_ptr<State> state_ = std::make_shared<State>();
  std::mutex threads_mutex_;
  // Set in the constructor, joined (or let go) in shutdown(). Guarded by threads_mutex_.
  std::vector<std::jthread> threads_;
  std::vector<std::thread::id> ids_;  // constant after the constructor
  std::optional<std::string> start_error_;  // constant after the constructor
};

// Tasks each on a thread of its own, kept until they end; a finished one is joined when the next
// starts, every one at shutdown.
class TaskThreads {
 public:
  explicit TaskThreads(std::string name) : name_(std::move(name)) {}
  ~TaskThreads();
  TaskThreads(const TaskThreads&) = delete;
  TaskThreads& operator=(const TaskThreads&) = delete;

  // Starts `task` on a new thread named as the pool. Fails, dropping the task, with
  // "the program is shutting down" once the pool is shutting down, or with the system's reason
  // when it refuses a thread.
  [[nodiscard]] std::expected<void, std::string> start(std::move_only_function<void()> task);
  // Stops taking tasks and joins every thread (the calling thread, when it is one of them, is
  // let go instead: it ends on its own once its task returns). Any thread, more than once.
  void shutdown();
  // Threads started and not yet joined, ended or not (for tests).
  [[nodiscard]] std::size_t size();

 private:
  struct Running {
    std::jthread thread;
    std::shared_ptr<std::atomic<bool>> ended;
  };
  const std::string name_;
  std::mutex mutex_;
  // Guarded by mutex_.
  bool stopping_ = false;
  std::vector<Running> threads_;
};

template <class T>
using Join = std::future<std::expected<T, std::string>>;

class AsyncRuntime {
 public:
  explicit AsyncRuntime(std::size_t workers = 4, std::size_t blocking = 8)
      : workers_("ipc-task", workers), blocking_("blocking", blocking) {}

  // Why a pool could not start its workers (see TaskPool::start_error); nothing when both did.
  [[nodiscard]] const std::optional<std::string>& start_error() const {
    return workers_.start_error() ? workers_.start_error() : blocking_.start_error();
  }

  // Runs `task` on a worker. Returns false when the runtime is shutting down.
  bool spawn(std::move_only_function<void()> task) { return workers_.submit(std::move(task)); }

  // Runs `task` on a thread of its own ("ipc-long"), for a task that may wait long on
  // something of its own; its error as TaskThreads::start says, the task dropped.
  [[nodiscard]] std::expected<void, std::string> spawn_own_thread(std::move_only_function<void()> task) {
    return own_threads_.start(std::move(task));
  }

  // Runs `fn` on the blocking pool; the join carries its result or the failure description.
  template <class F>
  auto spawn_blocking(F fn) -> Join<std::invoke_result_t<F&>> {
    using R = std::invoke_result_t<F&>;
    auto promise = std::make_shared<std::promise<std::expected<R, std::string>>>();
    auto join = promise->get_future();
    const std::uint64_t id = next_id_.fetch_add(1) + 1;
    // Fulfils the promise exactly once, also when the job is dropped unrun.
    struct Job {
      std::shared_ptr<std::promise<std::expected<R, std::string>>> promise;
      F fn;
      std::uint64_t id;
      bool done = false;
      Job(std::shared_ptr<std::promise<std::expected<R, std::string>>> p, F f, std::uint64_t i)
          : promise(std::move(p)), fn(std::move(f)), id(i) {}
      Job(Job&& o) noexcept : promise(std::move(o.promise)), fn(std::move(o.fn)), id(o.id), done(o.done) { o.done = true; }
      ~Job() {
        if (!done && promise) promise->set_value(std::unexpected("task " + std::to_string(id) + " was cancelled"));
      }
      void operator()() {
        done = true;
        try {
          if constexpr (std::is_void_v<R>) {
            fn();
            promise->set_value({});
          } else {
            promise->set_value(fn());
          }
        } catch (const std::exception& e) {
          support::report_escaped_exception(e.what());
          promise->set_value(std::unexpected("task " + std::to_string(id) + " panicked with message \"" + e.what() + "\""));
        } catch (...) {
          support::report_escaped_exception(std::nullopt);
          promise->set_value(std::unexpected("task " + std::to_string(id) + " panicked"));
        }
      }
    };
    blocking_.submit(Job(std::move(promise), std::move(fn), id));
    return join;
  }

  // The blocking pool goes first: its queued jobs are dropped (their joins answer "cancelled")
  // rather than run one by one for tasks that wait on them, and only the jobs under way are
  // waited for; then the tasks on threads of their own and the task workers, whose waits have
  // all been answered.
  void shutdown() {
    blocking_.shutdown();
    own_threads_.shutdown();
    workers_.shutdown();
  }

  // Tasks on threads of their own not yet joined (for tests).
  [[nodiscard]] std::size_t own_thread_count() { return own_threads_.size(); }

 private:
  std::atomic<std::uint64_t> next_id_{0};
  TaskPool workers_;
  TaskPool blocking_;
  TaskThreads own_threads_{"ipc-long"};
};

}  // namespace velmorrith::platform::shell
