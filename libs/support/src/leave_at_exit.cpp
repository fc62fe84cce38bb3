/*
 * Lets one thread wait until another has either ended or entered a stretch in which it may be left
 * behind. OnThisThread publishes a record through a thread-local pointer, LeavableStretch marks
 * the stretch in it, and the waiter sleeps on that record.
 */
#include "velmorrith/support/leave_at_exit.hpp"

#include <utility>

namespace velmorrith::support {

namespace {
thread_local ExitLeave* this_threads_record = nullptr;
thread_local bool this_thread_left = false;
}  // namespace

ExitLeave::OnThisThread::OnThisThread(std::shared_ptr<ExitLeave> record)
    : record_(std::move(record)), outer_(std::exchange(this_threads_record, record_.get())) {}

ExitLeave::OnThisThread::~OnThisThread() {
  this_threads_record = outer_;
  if (!record_) return;
  {
    std::lock_guard lock(record_->mutex_);
    record_->ended_ = true;
  }
  record_->changed_.notify_all();
}

bool ExitLeave::wait_to_join_or_leave() {
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [this] { return ended_ || inside_; });
  // An ended thread is joined even if inside_ is set. Setting left_ under the same mutex ensures
  // that leave_stretch sees the decision.
  if (ended_) return false;
  left_ = true;
  return true;
}

void ExitLeave::enter() {
  {
    std::lock_guard lock(mutex_);
    inside_ = true;
  }
  changed_.notify_all();
}

bool ExitLeave::leave_stretch() {
  std::lock_guard lock(mutex_);
  inside_ = false;
  return !left_;
}

LeavableStretch::LeavableStretch() : record_(this_threads_record) {
  if (record_ != nullptr) record_->enter();
}

LeavableStretch::~LeavableStretch() {
  if (record_ != nullptr && !record_->leave_stretch()) this_thread_left = true;
}

bool left_by_exit() { return this_thread_left; }

}  // namespace velmorrith::support
