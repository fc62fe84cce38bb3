#include "velmorrith/platform/shell_runtime.hpp"

#include <cstdio>
#include <cstdlib>

#include "velmorrith/support/thread.hpp"

namespace velmorrith::platform::shell {

TaskPool::TaskPool(std::string name, std::size_t threads) {
  for (std::size_t i = 0; i < threads; ++i) {
    auto t = support::spawn_named(name + "-" + std::to_string(i + 1), [this](std::stop_token st) { work(st); });
    if (!t) {
      std::fprintf(stderr, "%s\n", t.error().message.c_str());
      std::abort();
    }
    threads_.push_back(std::move(*t));
  }
}

TaskPool::~TaskPool() { shutdown(); }

bool TaskPool::submit(std::move_only_function<void()> job) {
  {
    std::lock_guard lk(mutex_);
    if (stopping_) return false;
    queue_.push_back(std::move(job));
  }
  ready_.notify_one();
  return true;
}

void TaskPool::shutdown() {
  std::deque<std::move_only_function<void()>> dropped;
  {
    std::lock_guard lk(mutex_);
    stopping_ = true;
  }
  ready_.notify_all();
  for (auto& t : threads_) {
    if (t.joinable() && t.get_id() != std::this_thread::get_id()) t.join();
  }
  {
    std::lock_guard lk(mutex_);
    dropped.swap(queue_);
  }
  // `dropped` is destroyed here, outside the lock: a job's destructor may reply or resolve.
}

void TaskPool::work(std::stop_token) {
  for (;;) {
    std::move_only_function<void()> job;
    {
      std::unique_lock lk(mutex_);
      ready_.wait(lk, [&] { return stopping_ || !queue_.empty(); });
      if (stopping_) return;
      job = std::move(queue_.front());
      queue_.pop_front();
    }
    try {
      job();
    } catch (const std::exception& e) {
      std::fprintf(stderr, "[TH-02] a task stopped by an exception: %s\n", e.what());
    } catch (...) {
      std::fprintf(stderr, "[TH-02] a task stopped by an exception\n");
    }
  }
}

}  // namespace velmorrith::platform::shell
