#include "velmorrith/platform/shell_runtime.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "velmorrith/support/panic.hpp"
#include "velmorrith/support/shutting_down.hpp"
#include "velmorrith/support/thread.hpp"
#include "velmorrith/support/try.hpp"

namespace velmorrith::platform::shell {

TaskPool::TaskPool(std::string name, std::size_t threads) {
  for (std::size_t i = 0; i < threads; ++i) {
    auto t = support::spawn_named(name + "-" + std::to_string(i + 1), [state = state_] { work(state); });
    if (!t) {
      // The workers started so far end with the pool; its owner tells the failure.
      start_error_ = t.error().message;
      break;
    }
    ids_.push_back(t->get_id());
    threads_.push_back(std::move(*t));
  }
}

TaskPool::~TaskPool() { shutdown(); }

bool TaskPool::on_worker() const {
  return std::find(ids_.begin(), ids_.end(), std::this_thread::get_id()) != ids_.end();
}

bool TaskPool::submit(std::move_only_function<void()> job) {
  {
    std::lock_guard lk(state_->mutex);
    if (state_->stopping) return false;
    state_->queue.push_back(std::move(job));
  }
  state_->ready.notify_one();
  return true;
}

void TaskPool::shutdown() {
  {
    std::lock_guard lk(state_->mutex);
    state_->stopping = true;
  }
  state_->ready.notify_all();
  std::vector<std::jthread> threads;
  {
    std::lock_guard lk(threads_mutex_);
    threads.swap(threads_);
  }
  for (auto& t : threads) {
    if (!t.joinable()) continue;
    if (t.get_id() == std::this_thread::get_id()) {
      // The last owner of the pool let go on one of its own workers: that thread cannot join
      // itself. It holds the shared state and ends when its current job returns.
      t.detach();
    } else {
      t.join();
    }
  }
  std::deque<std::move_only_function<void()>> dropped;
  {
    std::lock_guard lk(state_->mutex);
    dropped.swap(state_->queue);
  }
  // `dropped` is destroyed here, outside the lock: a job's destructor may reply or resolve.
}

void TaskPool::work(const std::shared_ptr<State>& state) {
  for (;;) {
    std::move_only_function<void()> job;
    {
      std::unique_lock lk(state->mutex);
      state->ready.wait(lk, [&] { return state->stopping || !state->queue.empty(); });
      if (state->stopping) return;
      job = std::move(state->queue.front());
      state->queue.pop_front();
    }
    try {
      job();
    } catch (const std::exception& e) {
      support::report_escaped_exception(e.what());
      std::fprintf(stderr, "[TH-02] a task stopped by an exception: %s\n", e.what());
    } catch (...) {
      support::report_escaped_exception(std::nullopt);
      std::fprintf(stderr, "[TH-02] a task stopped by an exception\n");
    }
  }
}

TaskThreads::~TaskThreads() { shutdown(); }

std::expected<void, std::string> TaskThreads::start(std::move_only_function<void()> task) {
  auto ended = std::make_shared<std::atomic<bool>>(false);
  std::vector<Running> finished;
  {
    std::lock_guard lk(mutex_);
    if (stopping_) return std::unexpected(std::string(support::kShuttingDownText));
    for (auto it = threads_.begin(); it != threads_.end();) {
      if (it->ended->load(std::memory_order_acquire)) {
        finished.push_back(std::move(*it));
        it = threads_.erase(it);
      } else {
        ++it;
      }
    }
    // The thread holds only its own flag, so one let go by shutdown() outlives the pool safely.
    auto body = [task = std::move(task), ended]() mutable {
      struct MarkEnded {
        std::atomic<bool>& ended;
        ~MarkEnded() { ended.store(true, std::memory_order_release); }
      } mark{*ended};
      task();
    };
    VEL_ASSIGN_OR_RETURN(auto t, support::spawn_named(name_, std::move(body)), support::as_text);
    threads_.push_back(Running{std::move(t), std::move(ended)});
  }
  // Ended threads are joined outside the lock (at once: their tasks have returned).
  for (auto& r : finished) support::join_unless_self(r.thread);
  return {};
}

void TaskThreads::shutdown() {
  std::vector<Running> taken;
  {
    std::lock_guard lk(mutex_);
    stopping_ = true;
    taken.swap(threads_);
  }
  for (auto& r : taken) support::join_unless_self(r.thread);
}

std::size_t TaskThreads::size() {
  std::lock_guard lk(mutex_);
  return threads_.size();
}

}  // namespace velmorrith::platform::shell
