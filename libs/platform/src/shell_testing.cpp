#include "velmorrith/platform/shell_testing.hpp"

#include <cstdio>
#include <cstdlib>
#include <future>

#include "velmorrith/support/thread.hpp"

namespace velmorrith::platform::shell {

TestShell::TestShell(Builder builder, Context context, RunEventHandler handler) {
  // Mark the start once the setup hook has run: the Ready run event comes right after it.
  auto built = builder.build(std::move(context));
  if (!built) {
    std::fprintf(stderr, "TestShell: %s\n", built.error().message.c_str());
    std::abort();
  }
  app_ = std::move(*built);
  listener_ = app_->listen(std::nullopt, [record = record_](const EventMessage& m) {
    std::lock_guard lk(record->mutex);
    record->events.push_back(m);
    record->cv.notify_all();
  });
  loop_ = std::thread([this, handler = std::move(handler)]() mutable {
    int code = app_->run([this, handler](App& app, RunEvent& e) {
      if (e.kind() == RunEventKind::ready) {
        std::lock_guard lk(record_->mutex);
        record_->started = true;
        record_->cv.notify_all();
      }
      if (handler) handler(app, e);
    });
    std::lock_guard lk(record_->mutex);
    record_->exit_code = code;
    record_->started = true;
    record_->cv.notify_all();
  });
  std::unique_lock lk(record_->mutex);
  record_->cv.wait(lk, [&] { return record_->started; });
}

TestShell::~TestShell() {
  stop(0);
  app_->unlisten(listener_);
  // Let tasks still holding the app finish before the app goes.
  app_->runtime().shutdown();
}

std::optional<TestShell::Answer> TestShell::call(const std::string& window, const std::string& command, Payload payload,
                                                 Headers headers, std::chrono::milliseconds timeout) {
  struct Slot {
    std::mutex m;
    std::condition_variable cv;
    std::optional<Reply> reply;
    bool returned = false;  // deliver() has returned
    bool before = false;    // the reply came while deliver() still ran
    std::string thread;     // the name of the thread that replied
  };
  auto slot = std::make_shared<Slot>();
  const auto caller = std::this_thread::get_id();
  Responder responder(command, [record = record_, slot, caller](Reply r) {
    {
      std::lock_guard lk(record->mutex);
      ++record->replies;
    }
    std::lock_guard lk(slot->m);
    // Decided when the reply arrives, not after deliver() returns: a task's quick reply can
    // land while deliver() still runs, but on the task's thread, and does not count as given
    // inside the call.
    slot->before = !slot->returned && std::this_thread::get_id() == caller;
    slot->thread = support::current_thread_name();
    slot->reply = std::move(r);
    slot->cv.notify_all();
  });
  app_->deliver(window, command, std::move(payload), std::move(headers), std::move(responder));
  std::unique_lock lk(slot->m);
  slot->returned = true;
  if (!slot->cv.wait_for(lk, timeout, [&] { return slot->reply.has_value(); })) return std::nullopt;
  return Answer{*slot->reply, slot->before, slot->thread};
}

int TestShell::replies_seen() const {
  std::lock_guard lk(record_->mutex);
  return record_->replies;
}

std::vector<EventMessage> TestShell::events() const {
  std::lock_guard lk(record_->mutex);
  return record_->events;
}

bool TestShell::wait_event(const std::string& name, std::chrono::milliseconds timeout) {
  std::unique_lock lk(record_->mutex);
  return record_->cv.wait_for(lk, timeout, [&] {
    for (const auto& e : record_->events) {
      if (e.name == name) return true;
    }
    return false;
  });
}

int TestShell::stop(int code) {
  if (loop_.joinable()) {
    {
      std::lock_guard lk(record_->mutex);
      if (!record_->exit_code) app_->exit(code);
    }
    loop_.join();
  }
  std::lock_guard lk(record_->mutex);
  return record_->exit_code.value_or(code);
}

std::optional<int> TestShell::exit_code() const {
  std::lock_guard lk(record_->mutex);
  return record_->exit_code;
}

}  // namespace velmorrith::platform::shell
