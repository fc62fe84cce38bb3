#pragma once
// Threads a program's exit may leave running instead of waiting for them.
//
// Some work cannot be cut short and needs nothing of the program's while it runs but what the
// thread holds itself: a model library reading and building its model, which on a slow disk
// with nothing cached pages its own code and the model's bytes in for a second or more. A
// program that ends its process without its teardown once everything durable is written need
// not wait for it: its exit leaves such a thread while the thread is inside that stretch, and
// the process ends with the thread still in it.
//
// The thread's side: the body holds an `ExitLeave::OnThisThread` for its whole run, and runs the
// work in a `LeavableStretch`, holding no lock and no owner of anything the program tears down
// (so that the teardown goes on while it runs). Once out of the stretch it asks `left_by_exit()`:
// true, the exit has left it and may be tearing the program down, so it touches nothing of the
// program's (it drops what it made and ends).
//
// The joiner's side: `ExitLeave::wait_to_join_or_leave` waits until the thread has ended or is
// inside a stretch; in the second case the thread is marked left, in one step with its own check,
// so a thread is either waited for to its end or left before it leaves the stretch.
//
// A thread with no record (or outside the thread's stretches) is never left.

#include <condition_variable>
#include <memory>
#include <mutex>

namespace velmorrith::support {

class ExitLeave {
 public:
  // Registers `record` as the calling thread's for this object's lifetime; at its end the
  // thread's work is over and a joiner waiting on it is woken.
  class OnThisThread {
   public:
    explicit OnThisThread(std::shared_ptr<ExitLeave> record);
    ~OnThisThread();
    OnThisThread(const OnThisThread&) = delete;
    OnThisThread& operator=(const OnThisThread&) = delete;

   private:
    std::shared_ptr<ExitLeave> record_;
    ExitLeave* outer_;
  };

  // Waits until the thread has ended (false: join it, at once) or is inside a stretch (true: it
  // is left now, and the caller detaches it).
  [[nodiscard]] bool wait_to_join_or_leave();

 private:
  friend class LeavableStretch;
  void enter();
  // False when the thread was left meanwhile.
  bool leave_stretch();

  std::mutex mutex_;
  std::condition_variable changed_;
  bool inside_ = false;  // guarded by mutex_
  bool left_ = false;    // guarded by mutex_
  bool ended_ = false;   // guarded by mutex_
};

// Marks the scope as a stretch the exit may leave this thread in (nothing on a thread with no
// record). Stretches do not nest.
class LeavableStretch {
 public:
  LeavableStretch();
  ~LeavableStretch();
  LeavableStretch(const LeavableStretch&) = delete;
  LeavableStretch& operator=(const LeavableStretch&) = delete;

 private:
  ExitLeave* record_;
};

// True once the program's exit has left this thread (in a stretch that is over now): it touches
// nothing of the program's from here on.
[[nodiscard]] bool left_by_exit();

}  // namespace velmorrith::support
