#pragma once
// Channel<T>: an unbounded multi-producer, single-consumer queue.
//
// make_channel<T>() returns a Sender (copyable; every copy is a producer) and a Receiver
// (move-only; the one consumer). Values arrive in the order each sender sent them. When the
// Receiver is gone, send() hands the value back; when every Sender is gone and the queue is
// drained, the receiving calls report Disconnected.
//
// Thread safety: each Sender copy and the Receiver may be used from its own thread. A single
// Sender or Receiver object is not to be used by two threads at once.

#include <chrono>
#include <condition_variable>
#include <deque>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "velmorrith/support/clock.hpp"

namespace velmorrith::support {

enum class TryRecvError { Empty, Disconnected };
enum class RecvTimeoutError { Timeout, Disconnected };

namespace channel_detail {

template <class T>
struct State {
  std::mutex mutex;
  std::condition_variable ready;
  // Guarded by mutex.
  std::deque<T> queue;
  int senders = 1;
  bool receiver_alive = true;
};

}  // namespace channel_detail

template <class T>
class Sender;
template <class T>
class Receiver;
template <class T>
std::pair<Sender<T>, Receiver<T>> make_channel();

template <class T>
class Sender {
 public:
  Sender(const Sender& other) : state_(other.state_) {
    if (state_) {
      std::lock_guard lk(state_->mutex);
      ++state_->senders;
    }
  }
  Sender(Sender&& other) noexcept : state_(std::move(other.state_)) {}
  Sender& operator=(Sender other) noexcept {
    std::swap(state_, other.state_);
    return *this;
  }
  ~Sender() { release(); }

  // Queues `value`; when the receiver is gone (or this sender was moved from) returns it back.
  std::expected<void, T> send(T value) const {
    if (!state_) return std::unexpected(std::move(value));
    {
      std::lock_guard lk(state_->mutex);
      if (!state_->receiver_alive) return std::unexpected(std::move(value));
      state_->queue.push_back(std::move(value));
    }
    state_->ready.notify_one();
    return {};
  }

  // Whether the receiver still exists (a later send may still find it gone).
  [[nodiscard]] bool receiver_alive() const {
    if (!state_) return false;
    std::lock_guard lk(state_->mutex);
    return state_->receiver_alive;
  }

 private:
  template <class U>
  friend std::pair<Sender<U>, Receiver<U>> make_channel();
  explicit Sender(std::shared_ptr<channel_detail::State<T>> state) : state_(std::move(state)) {}

  void release() {
    if (!state_) return;
    bool last;
    {
      std::lock_guard lk(state_->mutex);
      last = --state_->senders == 0;
    }
    if (last) state_->ready.notify_all();
    state_.reset();
  }

  std::shared_ptr<channel_detail::State<T>> state_;
};

template <class T>
class Receiver {
 public:
  Receiver(Receiver&& other) noexcept : state_(std::move(other.state_)) {}
  Receiver& operator=(Receiver&& other) noexcept {
    if (this != &other) {
      close();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;
  ~Receiver() { close(); }

  // Blocks until a value arrives; nullopt once every sender is gone and the queue is empty.
  std::optional<T> recv() {
    if (!state_) return std::nullopt;
    std::unique_lock lk(state_->mutex);
    state_->ready.wait(lk, [&] { return !state_->queue.empty() || state_->senders == 0; });
    return pop_locked();
  }

  std::expected<T, TryRecvError> try_recv() {
    if (!state_) return std::unexpected(TryRecvError::Disconnected);
    std::lock_guard lk(state_->mutex);
    if (auto v = pop_locked()) return std::move(*v);
    return std::unexpected(state_->senders == 0 ? TryRecvError::Disconnected : TryRecvError::Empty);
  }

  // Waits up to `timeout`, measured on `clock`.
  std::expected<T, RecvTimeoutError> recv_timeout(Clock::Duration timeout, Clock& clock) {
    if (!state_) return std::unexpected(RecvTimeoutError::Disconnected);
    std::unique_lock lk(state_->mutex);
    clock.wait_for(lk, state_->ready, timeout, [&] { return !state_->queue.empty() || state_->senders == 0; });
    if (auto v = pop_locked()) return std::move(*v);
    return std::unexpected(state_->senders == 0 ? RecvTimeoutError::Disconnected : RecvTimeoutError::Timeout);
  }
  // Waits up to `timeout` of real time.
  std::expected<T, RecvTimeoutError> recv_timeout(Clock::Duration timeout) {
    SystemClock clock;
    return recv_timeout(timeout, clock);
  }

 private:
  template <class U>
  friend std::pair<Sender<U>, Receiver<U>> make_channel();
  explicit Receiver(std::shared_ptr<channel_detail::State<T>> state) : state_(std::move(state)) {}

  std::optional<T> pop_locked() {
    if (state_->queue.empty()) return std::nullopt;
    std::optional<T> v(std::move(state_->queue.front()));
    state_->queue.pop_front();
    return v;
  }

  // Refuses further sends and drops what is still queued.
  void close() {
    if (!state_) return;
    std::deque<T> dropped;
    {
      std::lock_guard lk(state_->mutex);
      state_->receiver_alive = false;
      dropped.swap(state_->queue);
    }
    state_.reset();
  }

  std::shared_ptr<channel_detail::State<T>> state_;
};

template <class T>
std::pair<Sender<T>, Receiver<T>> make_channel() {
  auto state = std::make_shared<channel_detail::State<T>>();
  return {Sender<T>(state), Receiver<T>(state)};
}

}  // namespace velmorrith::support
