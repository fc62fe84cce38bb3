#pragma once
// PoisonableMutex<T>: a mutex that owns the value it guards and remembers when a holder left its
// critical section by an exception. The guarded value may then be half-updated, so every later
// lock() fails with "<name> poisoned" instead of handing it out.
//
// Thread safety: lock() may be called from any thread; the value is reached only through a Guard.
// A Guard must be destroyed on the thread that created it (std::mutex rules).
//
// Judging a failure. A call into a library is made without holding a PoisonableMutex's guard
// across a throw: the exception is caught at the layer that knows the library (the recognizer's
// loader, the runtime's session, a model slot's loader) and turned into an error value there, so
// no lock is poisoned and the program goes on. That layer also judges the failure by its kind:
//  - the library's own refusal of its input (a model file it cannot parse or run, a digest that
//    does not match its pin) is the model's failure: only then is the model marked "unusable",
//    and the user told what mends it (its download, again);
//  - anything else (memory or a thread that could not be had, a disk that could not be read, an
//    audio device, `current_exception_is_the_callers()` in error.hpp) is the failure of that
//    call: an error in plain words to its caller, the model left as it is.
// A layer above, which no longer knows the library, never turns an exception into "unusable".

#include <atomic>
#include <exception>
#include <expected>
#include <mutex>
#include <string>
#include <utility>

namespace velmorrith::support {

// The value of a mutex that guards no data of its own.
struct NoData {};

template <class T = NoData>
class PoisonableMutex {
 public:
  class Guard {
   public:
    Guard(Guard&& other) noexcept
        : owner_(std::exchange(other.owner_, nullptr)), lock_(std::move(other.lock_)), exceptions_(other.exceptions_) {}
    Guard& operator=(Guard&&) = delete;
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;

    ~Guard() {
      // More exceptions in flight than when the guard was taken: this scope is being unwound.
      if (owner_ != nullptr && std::uncaught_exceptions() > exceptions_) {
        owner_->poisoned_.store(true, std::memory_order_release);
      }
    }

    T& operator*() const { return owner_->value_; }
    T* operator->() const { return &owner_->value_; }

    // The held std::unique_lock, for waiting on a std::condition_variable under this lock.
    std::unique_lock<std::mutex>& native() { return lock_; }

   private:
    friend class PoisonableMutex;
    Guard(PoisonableMutex* owner, std::unique_lock<std::mutex> lock)
        : owner_(owner), lock_(std::move(lock)), exceptions_(std::uncaught_exceptions()) {}

    PoisonableMutex* owner_;
    std::unique_lock<std::mutex> lock_;
    int exceptions_;
  };

  explicit PoisonableMutex(std::string name, T value = T{}) : name_(std::move(name)), value_(std::move(value)) {}
  PoisonableMutex(const PoisonableMutex&) = delete;
  PoisonableMutex& operator=(const PoisonableMutex&) = delete;

  // Blocks until the lock is free. Fails with "<name> poisoned" once a holder has unwound.
  [[nodiscard]] std::expected<Guard, std::string> lock() {
    std::unique_lock<std::mutex> lk(mutex_);
    if (poisoned_.load(std::memory_order_acquire)) return std::unexpected(name_ + " poisoned");
    return Guard(this, std::move(lk));
  }

  // Blocks until the lock is free and hands the value out even when poisoned, for the few
  // places whose data stays usable whatever a holder left behind.
  [[nodiscard]] Guard lock_ignoring_poison() {
    std::unique_lock<std::mutex> lk(mutex_);
    return Guard(this, std::move(lk));
  }
  [[nodiscard]] bool is_poisoned() const { return poisoned_.load(std::memory_order_acquire); }
  [[nodiscard]] const std::string& name() const { return name_; }

 private:
  // Constant after construction.
  const std::string name_;
  // Set once, never cleared.
  std::atomic<bool> poisoned_{false};
  std::mutex mutex_;
  // Guarded by mutex_.
  T value_;
};

}  // namespace velmorrith::support
