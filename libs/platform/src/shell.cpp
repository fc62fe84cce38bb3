/*
 * Runs a desktop application shell: a builder assembles an App, whose loop thread applies window
 * changes and run events while a dispatcher pool answers commands. A Window handle holds a label
 * and the App, and a change made through it moves to the loop thread, edits the shared window
 * table under window_mutex_ and hands a copy to the backend. A command goes through dispatch to
 * deliver, where the access rules are checked, and its Responder passes on one answer. build comes
 * before run; run ends in finish, which stops queue, pools, connections and hooks in a fixed
 * order.
 */
#include "velmorrith/platform/shell.hpp"

#include <cxxabi.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <future>

#include "velmorrith/platform/ipc.hpp"
#include "velmorrith/platform/single_instance.hpp"
#include "velmorrith/support/panic.hpp"
#include "velmorrith/support/try.hpp"

namespace velmorrith::platform::shell {

// ---------------------------------------------------------------------------------------------
// Headers, replies, responder

std::optional<std::string_view> Headers::get(std::string_view name) const {
  // Folds ASCII letters and nothing else, so the match does not depend on the process locale.
  auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
  for (const auto& [k, v] : items_) {
    if (k.size() != name.size()) continue;
    bool same = true;
    for (std::size_t i = 0; i < k.size() && same; ++i) same = lower(k[i]) == lower(name[i]);
    // The first of several equal names wins. The view points into items_, so it lasts no longer
    // than the stored header does.
    if (same) return std::string_view(v);
  }
  return std::nullopt;
}

// The message becomes a quoted JSON string, so quotes in it cannot break the body. Callers that
// need a particular status set it on the result afterwards.
Reply Reply::error(std::string_view message) {
  std::string out;
  json::append_quoted(out, message);
  return {Kind::error, std::move(out), 0};
}

// The state sits behind a pointer so that a move leaves the source empty. The duty to answer then
// belongs to one object, and destroying a moved-from Responder does nothing.
Responder::Responder(std::string command, Sink sink)
    : state_(std::make_unique<State>(State{std::move(command), std::move(sink), false})) {}

// The command this object still owed an answer is moved into `old`, whose destructor answers it
// with an error at the end of the block. Assigning the pointer directly would drop that command in
// silence.
Responder& Responder::operator=(Responder&& other) noexcept {
  if (this != &other) {
    Responder old(std::move(*this));
    state_ = std::move(other.state_);
  }
  return *this;
}

// Turns a forgotten reply into an error, so the caller does not wait for ever. The sink must not
// throw here, as an exception leaving a destructor ends the process.
Responder::~Responder() {
  if (state_ && !state_->done) {
    state_->done = true;
    if (state_->sink) state_->sink(Reply::error("command " + state_->command + " ended without a reply"));
  }
}

// The first reply counts; a later one, or one on a moved-from object, returns false and is
// discarded.
bool Responder::reply(Reply r) {
  if (!state_ || state_->done) return false;
  // Set before the sink runs, so a sink that comes back to this responder cannot answer a second
  // time.
  state_->done = true;
  if (state_->sink) state_->sink(std::move(r));
  return true;
}

// ---------------------------------------------------------------------------------------------
// Headless backend

std::optional<Monitor> HeadlessBackend::monitor_for(const WindowState&) {
  // The window is ignored: one configured monitor, or none, is reported for whichever window asks.
  std::lock_guard lk(mutex_);
  return monitor_;
}
void HeadlessBackend::set_monitor(std::optional<Monitor> m) {
  std::lock_guard lk(mutex_);
  monitor_ = m;
}

// ---------------------------------------------------------------------------------------------
// Window

std::optional<WindowState> Window::state() const {
  // Returns a copy, which may be out of date once the lock is let go. A handle can outlive its
  // window, hence the empty result; a later window with the same label is found through the same
  // handle.
  std::lock_guard lk(app_->window_mutex_);
  auto it = app_->windows_.find(label_);
  if (it == app_->windows_.end()) return std::nullopt;
  return it->second;
}

Result<void> Window::unminimize() const {
  return app_->window_op(label_, "unminimize", [](WindowState& s) { s.minimised = false; });
}
// A minimised window gives up the keyboard focus. unminimize does not bring it back; that takes a
// set_focus.
Result<void> Window::minimize() const {
  return app_->window_op(label_, "minimize", [](WindowState& s) {
    s.minimised = true;
    s.focused = false;
  });
}
Result<void> Window::show() const {
  return app_->window_op(label_, "show", [](WindowState& s) { s.visible = true; });
}
Result<void> Window::hide() const {
  return app_->window_op(label_, "hide", [](WindowState& s) {
    s.visible = false;
    s.focused = false;
  });
}
// The closure runs inside window_op, which holds window_mutex_ while it walks the other windows,
// so it must not call anything that takes that lock again. With A focused, set_focus on B leaves B
// true and A false.
Result<void> Window::set_focus() const {
  App* app = app_.get();
  std::string label = label_;
  return app_->window_op(label_, "set_focus", [app, label](WindowState& s) {
    s.focused = true;
    // Only one window holds the keyboard focus.
    for (auto& [l, other] : app->windows_) {
      if (l != label) other.focused = false;
    }
  });
}
Result<void> Window::close() const { return app_->close_window(label_); }
Result<void> Window::destroy() const { return app_->destroy_window(label_); }
Result<void> Window::set_always_on_top(bool on) const {
  return app_->window_op(label_, "set_always_on_top", [on](WindowState& s) { s.always_on_top = on; });
}
Result<void> Window::set_ignore_cursor_events(bool ignore) const {
  return app_->window_op(label_, "set_ignore_cursor_events", [ignore](WindowState& s) { s.ignore_mouse = ignore; });
}
Result<void> Window::set_title(std::string title) const {
  return app_->window_op(label_, "set_title", [t = std::move(title)](WindowState& s) { s.title = t; });
}
// A new size clears the centred flag, so a caller that wants both calls center() after set_size(),
// not before it.
Result<void> Window::set_size(double width, double height) const {
  return app_->window_op(label_, "set_size", [width, height](WindowState& s) {
    s.width = width;
    s.height = height;
    s.centred = false;
  });
}
Result<void> Window::center() const {
  return app_->window_op(label_, "center", [](WindowState& s) { s.centred = true; });
}
// Two kinds of absence are kept apart: a missing window is an error, while a window for which the
// backend knows no monitor gives a successful, empty optional. The backend is asked on the
// caller's thread with a snapshot, not through the loop.
Result<std::optional<Monitor>> Window::current_monitor() const {
  auto s = state();
  if (!s) return support::fail("window `{}` not found", label_);
  return app_->backend_->monitor_for(*s);
}

// ---------------------------------------------------------------------------------------------
// App: managed state

struct App::SingleInstanceSlot {
  // Set by build in the first instance; a second instance leaves the whole slot null.
  std::unique_ptr<single_instance::Listener> listener;
};

// Also covers an App that was built but not run, or whose run has already gone through finish. The
// pools are shut down in the body, while the members their tasks use still exist. Weak pointers to
// the App have expired by now, so a queued call finds no App and answers as shutting down.
App::~App() {
  {
    std::lock_guard lk(loop_mutex_);
    loop_stopped_ = true;
  }
  if (ipc_) ipc_->stop();
  ipc_.reset();
  single_instance_.reset();
  if (dispatcher_) dispatcher_->shutdown();
  if (runtime_) runtime_->shutdown();
}

std::string App::type_name_of(const std::type_info& t) {
  int status = 0;
  // The demangler allocates its result with malloc, so it is released with free, which accepts the
  // null of a failed call. In that case the mangled name is used.
  char* d = abi::__cxa_demangle(t.name(), nullptr, nullptr, &status);
  std::string out = (status == 0 && d) ? d : t.name();
  std::free(d);
  return out;
}

// One value per type: the first stays and a second attempt returns false without replacing it.
// Names are kept apart in state_order_ so managed_types can list them in order of registration.
bool App::manage_any(std::type_index t, std::string name, std::shared_ptr<void> value) {
  std::lock_guard lk(state_mutex_);
  if (states_.contains(t)) return false;
  states_.emplace(t, std::move(value));
  state_order_.push_back(std::move(name));
  return true;
}

// The shared pointer keeps the value alive for the caller after the lock is released.
std::shared_ptr<void> App::find_state(std::type_index t) const {
  std::lock_guard lk(state_mutex_);
  auto it = states_.find(t);
  return it == states_.end() ? nullptr : it->second;
}

void App::missing_state(const std::type_info& t) {
  support::fatal("state() called before manage() for " + type_name_of(t));
}

std::vector<std::string> App::managed_types() const {
  std::lock_guard lk(state_mutex_);
  return state_order_;
}

// ---------------------------------------------------------------------------------------------
// App: loop

bool App::on_loop_thread() const { return loop_thread_.load() == std::this_thread::get_id(); }

// The stopped flag is tested under the lock that finish holds to set it and take the queue, so
// work is either in the queue finish empties or refused here. True means queued, not run: work
// still waiting when the loop ends is dropped.
bool App::post(std::move_only_function<void()> fn) {
  {
    std::lock_guard lk(loop_mutex_);
    if (loop_stopped_) return false;
    loop_queue_.push_back(std::move(fn));
  }
  loop_ready_.notify_one();
  return true;
}

// Runs `fn` on the loop thread and blocks until it has finished or been dropped, which is why
// callers may capture their own locals by reference. Called on the loop thread it runs `fn` at
// once, since waiting there for its own queue would never end. The caller must not hold
// window_mutex_, because the window work passed in takes it.
Result<void> App::on_loop(std::move_only_function<Result<void>()> fn) {
  // Before the loop runs nothing else touches windows, so the caller may act directly.
  if (on_loop_thread() || loop_thread_.load() == std::thread::id{}) return fn();
  auto promise = std::make_shared<std::promise<Result<void>>>();
  // Taken before the promise moves into the closure, after which this function can no longer reach
  // it.
  auto result = promise->get_future();
  // The queued work holds the only reference to the promise: dropping it unrun (the loop has
  // ended) breaks the promise and so answers the waiting caller.
  if (!post([promise = std::move(promise), f = std::move(fn)]() mutable { promise->set_value(f()); })) {
    return support::fail("the event loop has stopped");
  }
  try {
    return result.get();
  } catch (const std::future_error&) {
    return support::fail("the event loop has stopped");
  }
}

// Only queues the request: work posted earlier runs first, and the run-event handler may refuse.
// An exit(3) that is not refused makes run return 3. Work still queued behind it is dropped.
void App::exit(int code) {
  post([this, code] {
    RunEvent e(RunEventKind::exit_requested, {}, code);
    dispatch_run_event(e);
    if (!e.prevented()) {
      std::lock_guard lk(loop_mutex_);
      // No notify is needed: this runs on the loop thread, which tests exit_code_ again before it
      // sleeps.
      exit_code_ = code;
    }
  });
}

void App::dispatch_run_event(RunEvent& e) {
  if (!run_handler_) return;
  try {
    // The event is passed by reference, so a refusal recorded before the handler throws still
    // counts.
    run_handler_(*this, e);
  } catch (...) {
    // A failing run-event handler changes nothing.
  }
}

// Registers the joining of a thread the program started itself. It has to come before finish takes
// the list.
void App::on_finish(std::move_only_function<void()> join) {
  std::lock_guard lk(finish_mutex_);
  finish_hooks_.push_back(std::move(join));
}

// The one way out of run once the setup has begun, for failed starts as well, so parts such as
// ipc_ may be null. It runs on the loop's thread and hands `code` back unchanged.
int App::finish(int code) {
  // Everything that waits or works long is told first, so the joins below find it ending
  // (already done when the loop ended by an exit: before the exit event's own steps).
  stop_.request_stop();
  // First the loop's queue: whatever waits on it is answered before anything that may be
  // waiting is joined.
  std::deque<std::move_only_function<void()>> dropped;
  {
    std::lock_guard lk(loop_mutex_);
    loop_stopped_ = true;
    // Swapped out under the lock but destroyed outside it: destroying a task wakes waiting callers
    // and runs destructors of captured values, which may themselves post.
    dropped.swap(loop_queue_);
  }
  // A dropped operation breaks its promise: its caller gets "the event loop has stopped".
  dropped.clear();
  // The icon and the key grabs go with the loop that answered them.
  tray_->remove();
  (void)shortcuts_->unregister_all();
  // No new connection from here; calls on the open ones are refused as shutting down, and the
  // calls in flight, told to stop, end with their replies.
  if (ipc_) ipc_->stop_accepting();
  single_instance_.reset();
  // Calls still queued in the pool are answered as shutting down when their Call objects are
  // destroyed, which is why the connections close later.
  if (dispatcher_) dispatcher_->shutdown();
  // Tasks end here, so none of them outlives the loop holding the application.
  if (runtime_) runtime_->shutdown();
  // Every call has its reply by now: they go out, and then the connections close.
  if (ipc_) ipc_->stop();
  // Then the program's own threads, latest first (a hook may register no further hook).
  std::vector<std::move_only_function<void()>> hooks;
  {
    // The hooks are taken out first, so none of them runs with finish_mutex_ held.
    std::lock_guard lk(finish_mutex_);
    hooks.swap(finish_hooks_);
  }
  for (auto it = hooks.rbegin(); it != hooks.rend(); ++it) {
    try {
      (*it)();
    } catch (...) {
      // A failing hook must not keep the others from joining their threads.
    }
  }
  return code;
}

// Blocks until the program ends and gives its exit code: 0 at once for a second instance, 1 when
// the setup hook or the IPC server fails, otherwise the code of the exit that was accepted.
int App::run(RunEventHandler handler) {
  if (second_instance_) return 0;
  run_handler_ = std::move(handler);
  // From here window work from other threads is queued and waits for the loop below. The setup
  // hook runs on this same thread, so its window calls are carried out directly instead of waiting
  // for a loop that has not begun.
  loop_thread_.store(std::this_thread::get_id());
  if (setup_) {
    // Starts out as a failure, so an exception not derived from std::exception leaves a usable
    // message behind.
    Result<void> r = support::fail("the setup hook stopped by an exception");
    try {
      r = setup_(*this);
    } catch (const std::exception& e) {
      r = support::fail("the setup hook stopped by an exception: {}", e.what());
    } catch (...) {
    }
    if (!r) {
      // Said as the program's own: what failed and what to do is the error's text.
      std::fprintf(stderr, "%s could not start: %s\n",
                   context_.product_name.empty() ? "the program" : context_.product_name.c_str(), r.error().message.c_str());
      // finish runs here too, because the hook may have started threads and registered their joins
      // before it failed.
      return finish(1);
    }
  }
  if (ipc_config_) {
    // The server starts after the setup hook, so windows and state made there exist before the
    // first call arrives. It is given a weak reference to the App that will own it.
    auto server = IpcServer::start(weak_from_this(), *ipc_config_);
    if (!server) {
      std::fprintf(stderr, "%s could not start: could not start the IPC server: %s\n",
                   context_.product_name.empty() ? "the program" : context_.product_name.c_str(),
                   server.error().message.c_str());
      return finish(1);
    }
    ipc_ = std::move(*server);
    // Published on its own so that ipc_port can be asked from other threads without touching ipc_.
    // The release here pairs with the acquire there.
    ipc_port_.store(ipc_->port(), std::memory_order_release);
  }
  {
    // Sent once the server has started and before the first queued task, including tasks that the
    // setup hook posted.
    RunEvent ready(RunEventKind::ready);
    dispatch_run_event(ready);
  }
  for (;;) {
    // Declared outside the locked block, so the task both runs and is destroyed without
    // loop_mutex_ and may post further work.
    std::move_only_function<void()> task;
    {
      std::unique_lock lk(loop_mutex_);
      loop_ready_.wait(lk, [&] { return !loop_queue_.empty() || exit_code_.has_value(); });
      // Tested before the queue, so an accepted exit takes effect ahead of work that is already
      // waiting.
      if (exit_code_) break;
      task = std::move(loop_queue_.front());
      loop_queue_.pop_front();
    }
    try {
      task();
    } catch (...) {
      // Work posted to the loop reports its own failures.
    }
  }
  // The stop is asked for before the exit event's own steps join anything, so the work they
  // wait for is already ending.
  stop_.request_stop();
  // Carries the final code. Its refusal is not looked at: the loop is over by now.
  RunEvent e(RunEventKind::exit, {}, exit_code_);
  dispatch_run_event(e);
  return finish(*exit_code_);
}

std::uint16_t App::ipc_port() const { return ipc_port_.load(std::memory_order_acquire); }

// Moves the message to the loop, so the handler runs on the loop thread. One that arrives before
// the loop runs waits in the queue.
void App::handle_second_instance(std::vector<std::string> args, std::string cwd) {
  post([this, args = std::move(args), cwd = std::move(cwd)]() mutable {
    if (second_instance_handler_) second_instance_handler_(*this, std::move(args), std::move(cwd));
  });
}

// ---------------------------------------------------------------------------------------------
// App: windows

Result<Window> App::create_window(WindowConfig config) {
  // `config` is captured by reference, which holds because on_loop does not return while the
  // closure can still run.
  auto r = on_loop([this, &config]() -> Result<void> {
    WindowState s;
    {
      std::lock_guard lk(window_mutex_);
      // Checked under the same lock that covers the insertion below, so two windows cannot take
      // one label.
      if (windows_.contains(config.label)) {
        return support::fail("a window with the label `{}` already exists", config.label);
      }
      s.label = config.label;
      s.route = config.route;
      s.title = config.title;
      s.width = config.width;
      s.height = config.height;
      s.min_width = config.min_width;
      s.min_height = config.min_height;
      // Raises a size below its minimum: a width of 300 with a minimum of 400 becomes 400. Without
      // a minimum the size is taken as given.
      if (s.min_width && s.width < *s.min_width) s.width = *s.min_width;
      if (s.min_height && s.height < *s.min_height) s.height = *s.min_height;
      s.visible = config.visible;
      // A hidden window does not start with the focus, whatever the configuration asks.
      s.focused = config.visible && config.focused;
      s.always_on_top = config.always_on_top;
      // Tells apart windows that have used the same label. If a window with generation 4 is
      // destroyed and its label is used again as generation 5, a late report carrying 4 is ignored
      // by window_changed_outside.
      s.generation = ++window_generation_;
      // A token belongs to the label, not the window: one that was fixed or asked for earlier is
      // kept, and it stays when the window is destroyed, so a new window of that label has the
      // same one.
      if (!window_tokens_.contains(s.label)) window_tokens_.emplace(s.label, make_token());
      if (s.focused) {
        for (auto& [l, other] : windows_) other.focused = false;
      }
      windows_.emplace(s.label, s);
    }
    // Called without the lock, so a backend may ask about windows while it works. If it fails, the
    // entry is taken out again and the label is free.
    if (auto b = backend_->realise(s, "create"); !b) {
      std::lock_guard lk(window_mutex_);
      windows_.erase(s.label);
      return b;
    }
    std::lock_guard lk(window_mutex_);
    log_window_op(s.label, "create");
    return {};
  });
  VEL_TRY(r);
  return Window(shared_from_this(), config.label);
}

// Tells only that the window existed at this moment. If it goes before the handle is used, the
// operation fails with "not found".
std::optional<Window> App::get_window(std::string_view label) {
  if (!window_exists(label)) return std::nullopt;
  return Window(shared_from_this(), std::string(label));
}

bool App::window_exists(std::string_view label) const {
  std::lock_guard lk(window_mutex_);
  return windows_.find(label) != windows_.end();
}

std::vector<WindowState> App::windows() const {
  std::lock_guard lk(window_mutex_);
  std::vector<WindowState> out;
  for (const auto& [l, s] : windows_) out.push_back(s);
  return out;
}

std::vector<WindowOp> App::window_log() const {
  std::lock_guard lk(window_mutex_);
  return {window_log_.begin(), window_log_.end()};
}

// The caller must hold window_mutex_. The log is bounded: at kWindowLogLength entries the oldest
// makes room for the new one.
void App::log_window_op(std::string label, std::string op) {
  if (window_log_.size() >= kWindowLogLength) window_log_.pop_front();
  window_log_.push_back({std::move(label), std::move(op)});
}

// Works for a label that has no window yet: the token made here is the one create_window then
// finds and keeps.
std::string App::window_token(std::string_view label) {
  std::lock_guard lk(window_mutex_);
  auto it = window_tokens_.find(label);
  if (it == window_tokens_.end()) it = window_tokens_.emplace(std::string(label), make_token()).first;
  return it->second;
}

// Has to come before the label gets a token of its own, through create_window or window_token. A
// token that another label holds is refused as well, since window_for_token must lead back to one
// window.
bool App::set_window_token(std::string_view label, std::string token) {
  std::lock_guard lk(window_mutex_);
  if (token.empty() || window_tokens_.contains(label)) return false;
  for (const auto& [l, t] : window_tokens_) {
    if (t == token) return false;
  }
  window_tokens_.emplace(std::string(label), std::move(token));
  return true;
}

std::optional<std::string> App::window_for_token(std::string_view token) const {
  std::lock_guard lk(window_mutex_);
  std::optional<std::string> found;
  // Every entry is compared in full, so the time taken says nothing about which one matched.
  for (const auto& [label, t] : window_tokens_) {
    // A difference in length counts from the start, and later comparisons can only add bits. With
    // "k7x" stored and "k7" given, diff begins at 1 and the missing third character is compared as
    // 0, so the result cannot become a match.
    unsigned char diff = t.size() == token.size() ? 0 : 1;
    for (std::size_t i = 0; i < t.size(); ++i) {
      diff |= static_cast<unsigned char>(t[i] ^ (i < token.size() ? token[i] : 0));
    }
    if (diff == 0) found = label;
  }
  return found;
}

// The path that simple window changes share. `change` runs with window_mutex_ held and must not
// lock it again; the backend gets a copy after the lock is released. A backend error goes to the
// caller, while the changed entry and its log line remain.
Result<void> App::window_op(const std::string& label, std::string op, std::function<void(WindowState&)> change) {
  return on_loop([this, &label, &op, &change]() -> Result<void> {
    WindowState copy;
    {
      std::lock_guard lk(window_mutex_);
      auto it = windows_.find(label);
      if (it == windows_.end()) return support::fail("window `{}` not found", label);
      change(it->second);
      copy = it->second;
      log_window_op(label, op);
    }
    return backend_->realise(copy, op);
  });
}

// Records a change that has already happened on the screen, so it neither calls the backend nor
// writes to the log. It does not wait: true means the change was queued, and it still has no
// effect if that window is gone by then.
bool App::window_changed_outside(std::string label, std::uint64_t generation, std::function<void(WindowState&)> change) {
  return post([this, label = std::move(label), generation, change = std::move(change)] {
    std::lock_guard lk(window_mutex_);
    auto it = windows_.find(label);
    if (it == windows_.end() || it->second.generation != generation) return;
    change(it->second);
  });
}

// Asks before closing, unlike destroy_window: the run-event handler may refuse. The event is sent
// without window_mutex_, so the handler can work with windows.
Result<void> App::close_window(const std::string& label) {
  return on_loop([this, &label]() -> Result<void> {
    if (!window_exists(label)) return support::fail("window `{}` not found", label);
    {
      std::lock_guard lk(window_mutex_);
      log_window_op(label, "close");
    }
    RunEvent e(RunEventKind::window_close_requested, label);
    dispatch_run_event(e);
    // A refused close is a success for the caller, although the window stays and "close" is in the
    // log.
    if (e.prevented()) return {};
    return destroy_window(label);
  });
}

Result<void> App::destroy_window(const std::string& label) {
  return on_loop([this, &label]() -> Result<void> {
    bool none_left;
    {
      std::lock_guard lk(window_mutex_);
      if (windows_.erase(label) == 0) return support::fail("window `{}` not found", label);
      log_window_op(label, "destroy");
      // Read under the same lock as the removal. The answer is not revisited if a handler opens a
      // new window afterwards, so a program that wants to go on refuses the exit_requested event.
      none_left = windows_.empty();
    }
    backend_->destroyed(label);
    RunEvent e(RunEventKind::window_destroyed, label);
    dispatch_run_event(e);
    if (none_left) {
      // The shell's own wish to exit after its last window; the run-event handler may refuse it.
      post([this] {
        RunEvent ex(RunEventKind::exit_requested);
        dispatch_run_event(ex);
        if (!ex.prevented()) {
          std::lock_guard lk(loop_mutex_);
          exit_code_ = 0;
        }
      });
    }
    return {};
  });
}

// ---------------------------------------------------------------------------------------------
// App: commands

namespace {
constexpr std::string_view kPluginPrefix = "plugin:";
}

// Runs on a dispatcher thread. Commands with the plugin prefix are the shell's own; others pass
// the access check and go to the program's invoke handler.
void App::deliver(std::string window, std::string command, Payload payload, Headers headers, Responder responder) {
  if (command.starts_with(kPluginPrefix)) {
    deliver_shell_command(std::move(window), std::move(command), std::move(payload), std::move(responder));
    return;
  }
  // Three cases: no value means the access list does not declare the command, which then goes on
  // without grants; an empty list means it is declared but not granted to this window, answered
  // with 403; a filled list travels with the request.
  std::optional<std::vector<std::string>> grants;
  if (acl_->declares(acl::kAppArea, command)) {
    grants = acl_->granting_capabilities(window, acl::kAppArea, command);
  }
  if (grants && grants->empty()) {
    Reply r = Reply::error("Command " + command + " not allowed by ACL");
    r.status = 403;
    responder.reply(std::move(r));
    return;
  }
  // The matcher may drop a request it declines; the shell then answers for it.
  struct Shared {
    // Guards the fields below, as the command may answer from a task on another thread while this
    // call is still running.
    std::mutex mutex;
    Responder outer;
    bool matcher_returned = false;
    std::optional<Reply> pending;  // a reply that came from a dropped request during the call
  };
  auto shared = std::make_shared<Shared>();
  shared->outer = std::move(responder);
  const std::string name = command;
  const auto caller = std::this_thread::get_id();
  // The request gets this inner responder instead of the real one, so dropping a declined request
  // does not reach the caller as "ended without a reply" before the 404 below can be sent.
  Responder inner(name, [shared, caller](Reply r) {
    std::lock_guard lk(shared->mutex);
    // Only a reply made on this thread during the call is held (it may be the drop of a
    // declined request); a task's reply from another thread is the command's own and goes out
    // at once.
    if (!shared->matcher_returned && std::this_thread::get_id() == caller) {
      shared->pending = std::move(r);
      return;
    }
    shared->outer.reply(std::move(r));
  });
  CommandRequest req{shared_from_this(), std::move(window), std::move(command), std::move(payload),
                     std::move(headers), std::move(inner), std::move(grants)};
  bool handled = false;
  try {
    // Without an invoke handler this is false, and the command is answered as not found.
    handled = invoke_handler_ && invoke_handler_(std::move(req));
  } catch (...) {
    handled = true;  // the request was taken; its responder answered when it was dropped
  }
  std::lock_guard lk(shared->mutex);
  // From here a late reply goes straight to `outer`. With no invoke handler, `req` still owns its
  // responder and dies after `lk` is released; the error it then sends is refused, because `outer`
  // has already answered.
  shared->matcher_returned = true;
  if (!handled) {
    // A declined request is released without a reply of its own.
    shared->pending.reset();
    Reply r = Reply::error("Command " + name + " not found");
    r.status = 404;
    shared->outer.reply(std::move(r));
    return;
  }
  // Sends what was held back: a reply the handler made directly, or the error of a request dropped
  // when the handler threw. With nothing pending, the command has answered from another thread or
  // still holds its responder for later.
  if (shared->pending) {
    shared->outer.reply(std::move(*shared->pending));
    shared->pending.reset();
  }
}

namespace {

Reply shutting_down() {
  Reply r = Reply::error(kShuttingDownText);
  r.status = 503;
  return r;
}

}  // namespace

// Queues a command for deliver on the dispatcher pool. Refusals, too, go through `responder`, so
// the caller learns the outcome in one place.
void App::dispatch(std::string window, std::string command, Payload payload, Headers headers, Responder responder) {
  // Once the program is stopping no call starts: it could only hold the stop up.
  if (stopping()) {
    responder.reply(shutting_down());
    return;
  }
  // A call the dispatcher drops unrun (it stopped with the call queued) answers as shutting
  // down when it goes.
  struct Call {
    std::string window, command;
    Payload payload;
    Headers headers;
    Responder responder;
    ~Call() {
      // Once deliver has taken the responder, the one left here is empty and a reply on it has no
      // effect.
      if (!responder.replied()) responder.reply(shutting_down());
    }
  };
  // A call that fails once the stop was asked for failed because of it (its download or its
  // pass was cut short): it says so, whatever the command's own words for the cut were.
  Responder answer(command, [stop = stop_.get_token(), inner = std::move(responder)](Reply r) mutable {
    // Only errors are replaced. A command that succeeds while the program is stopping still
    // delivers its result.
    if (r.kind == Reply::Kind::error && stop.stop_requested()) r = shutting_down();
    inner.reply(std::move(r));
  });
  // Shared, so a call the dispatcher does not take can still be answered here.
  auto call = std::make_shared<Call>(std::move(window), std::move(command), std::move(payload), std::move(headers),
                                     std::move(answer));
  // Weak, so a queued call does not keep the application alive.
  std::weak_ptr<App> weak = weak_from_this();
  bool taken = dispatcher_ && dispatcher_->submit([weak, call]() mutable {
    auto self = weak.lock();
    // The application is going, or stopping: a call still queued when the stop came (the one
    // ahead of it may have just ended, woken by the stop) does not start; it answers as
    // shutting down as it is dropped.
    if (!self || self->stopping()) return;
    self->deliver(std::move(call->window), std::move(call->command), std::move(call->payload),
                  std::move(call->headers), std::move(call->responder));
  });
  if (!taken) call->responder.reply(shutting_down());
}

// Makes the checks of deliver and deliver_shell_command without running the command. An empty
// result means that it may go on, not that it exists: an undeclared command passes here and can
// still get a 404 from deliver. The rules stand in both places and have to change together.
std::optional<Reply> App::early_refusal(std::string_view window, std::string_view command) const {
  if (command.starts_with(kPluginPrefix)) {
    std::string_view rest = command.substr(kPluginPrefix.size());
    // For "plugin:core:event|listen" the rest is "core:event|listen": the bar is at index 10, the
    // area is "core:event" and the command "listen". Without a bar the command counts as unknown.
    auto bar = rest.find('|');
    std::string_view area = bar == std::string_view::npos ? rest : rest.substr(0, bar);
    std::string_view cmd = bar == std::string_view::npos ? std::string_view() : rest.substr(bar + 1);
    bool known = bar != std::string_view::npos &&
                 ((area == "core:app" && cmd == "version") || (area == "core:event" && (cmd == "listen" || cmd == "unlisten")));
    // Existence comes before permission, so an unknown command gives 404 even to a window without
    // grants.
    if (!known) {
      Reply r = Reply::error("Command " + std::string(command) + " not found");
      r.status = 404;
      return r;
    }
    if (!acl_->allowed(window, area, cmd)) {
      Reply r = Reply::error("Command " + std::string(command) + " not allowed by ACL");
      r.status = 403;
      return r;
    }
    return std::nullopt;
  }
  if (acl_->declares(acl::kAppArea, command) && !acl_->allowed(window, acl::kAppArea, command)) {
    Reply r = Reply::error("Command " + std::string(command) + " not allowed by ACL");
    r.status = 403;
    return r;
  }
  return std::nullopt;
}

// Answers the shell's own commands. The payload is unnamed because none of them reads it.
void App::deliver_shell_command(std::string window, std::string command, Payload, Responder responder) {
  // "plugin:<area>|<command>"
  std::string_view rest = std::string_view(command).substr(kPluginPrefix.size());
  auto bar = rest.find('|');
  if (bar == std::string_view::npos) {
    Reply r = Reply::error("Command " + command + " not found");
    r.status = 404;
    responder.reply(std::move(r));
    return;
  }
  std::string area(rest.substr(0, bar));
  std::string cmd(rest.substr(bar + 1));
  bool known = (area == "core:app" && cmd == "version") || (area == "core:event" && (cmd == "listen" || cmd == "unlisten"));
  if (!known) {
    Reply r = Reply::error("Command " + command + " not found");
    r.status = 404;
    responder.reply(std::move(r));
    return;
  }
  if (!acl_->allowed(window, area, cmd)) {
    Reply r = Reply::error("Command " + command + " not allowed by ACL");
    r.status = 403;
    responder.reply(std::move(r));
    return;
  }
  // The command alone decides here, since the check above lets "version" through for core:app and
  // no other area.
  if (cmd == "version") {
    responder.reply(Reply::ok(json::Value(context_.version)));
  } else {
    // Listening itself happens on the event socket; the call only confirms the grant.
    responder.reply(Reply::null());
  }
}

// ---------------------------------------------------------------------------------------------
// App: events

Result<void> App::emit(std::string_view event, std::string payload_json) {
  // The payload is passed on as the JSON text it already is. The empty last field marks an event
  // without a target label.
  EventMessage m{std::string(event), std::move(payload_json), std::nullopt};
  std::vector<EventSink> sinks;
  {
    std::lock_guard lk(listen_mutex_);
    // The sinks are copied and called after the lock is released, so a sink may itself listen or
    // unlisten. It also means that a sink can still be called just after unlisten has returned.
    // Listeners with a label get these events too.
    for (auto& [id, l] : listeners_) sinks.push_back(l.second);
  }
  for (auto& s : sinks) s(m);
  return {};
}

Result<void> App::emit_to(std::string_view label, std::string_view event, std::string payload_json) {
  EventMessage m{std::string(event), std::move(payload_json), std::string(label)};
  std::vector<EventSink> sinks;
  {
    std::lock_guard lk(listen_mutex_);
    for (auto& [id, l] : listeners_) {
      // A listener without a label hears targeted events as well. With listeners for no label,
      // "main" and "settings", an event for "main" reaches the first two.
      if (!l.first || *l.first == label) sinks.push_back(l.second);
    }
  }
  for (auto& s : sinks) s(m);
  return {};
}

// The counter goes up and is not wound back by unlisten, so an old id does not come to mean a
// newer listener.
std::uint64_t App::listen(std::optional<std::string> label, EventSink sink) {
  std::lock_guard lk(listen_mutex_);
  auto id = ++next_listener_;
  listeners_.emplace(id, std::make_pair(std::move(label), std::move(sink)));
  return id;
}

void App::unlisten(std::uint64_t id) {
  std::lock_guard lk(listen_mutex_);
  listeners_.erase(id);
}

// ---------------------------------------------------------------------------------------------
// Builder

struct Builder::Parts {
  // Having a value is what makes build look for another instance.
  std::optional<std::filesystem::path> single_instance_dir;
  std::vector<std::string> own_args;
  SecondInstanceHandler second_instance;
  ShortcutHandler shortcut;
  // Names of the facilities that were asked for; the choice of implementations in build does not
  // read them.
  std::vector<std::string> facilities;
  std::vector<std::string> autostart_args;
  // Borrowed, not owned. Whoever passes it keeps it alive for as long as the autostart facility
  // uses it.
  support::FileSystem* autostart_fs = nullptr;
  // Read when no notifier was supplied: true picks the D-Bus notifier, false the null one.
  bool notification = false;
  bool autostart = false;
  // This and the three facilities after it may stay null, in which case build chooses the
  // implementation.
  std::shared_ptr<tray::Tray> tray;
  std::shared_ptr<shortcuts::GlobalShortcuts> shortcuts;
  std::shared_ptr<notify::Notifier> notifier;
  std::shared_ptr<autostart::Autostart> autostart_facility;
  InvokeHandler invoke;
  SetupHook setup;
  std::unique_ptr<Backend> backend;
  std::shared_ptr<IpcConfig> ipc;
  std::size_t workers = 4;
  std::size_t blocking = 8;
  std::size_t dispatch = 8;
};

Builder::Builder() : parts_(std::make_unique<Parts>()) {}
Builder::~Builder() = default;
Builder::Builder(Builder&&) noexcept = default;
Builder& Builder::operator=(Builder&&) noexcept = default;

// Only notes the request. The directory is first used in build, which may then find that another
// instance holds it.
Builder& Builder::single_instance(std::filesystem::path runtime_dir, std::vector<std::string> own_args,
                                  SecondInstanceHandler handler) {
  parts_->single_instance_dir = std::move(runtime_dir);
  parts_->own_args = std::move(own_args);
  parts_->second_instance = std::move(handler);
  parts_->facilities.emplace_back("single-instance");
  return *this;
}
Builder& Builder::dialog() {
  parts_->facilities.emplace_back("dialog");
  return *this;
}
Builder& Builder::global_shortcut(ShortcutHandler handler) {
  parts_->shortcut = std::move(handler);
  parts_->facilities.emplace_back("global-shortcut");
  return *this;
}
Builder& Builder::notification() {
  parts_->notification = true;
  parts_->facilities.emplace_back("notification");
  return *this;
}
Builder& Builder::autostart(std::vector<std::string> launch_args, support::FileSystem* fs) {
  parts_->autostart_args = std::move(launch_args);
  parts_->autostart_fs = fs;
  parts_->autostart = true;
  parts_->facilities.emplace_back("autostart");
  return *this;
}
Builder& Builder::tray_facility(std::shared_ptr<tray::Tray> tray) {
  parts_->tray = std::move(tray);
  return *this;
}
Builder& Builder::shortcuts_facility(std::shared_ptr<shortcuts::GlobalShortcuts> shortcuts) {
  parts_->shortcuts = std::move(shortcuts);
  return *this;
}
Builder& Builder::notifier_facility(std::shared_ptr<notify::Notifier> notifier) {
  parts_->notifier = std::move(notifier);
  return *this;
}
Builder& Builder::autostart_facility(std::shared_ptr<autostart::Autostart> autostart) {
  parts_->autostart_facility = std::move(autostart);
  return *this;
}
Builder& Builder::invoke_handler(InvokeHandler handler) {
  parts_->invoke = std::move(handler);
  return *this;
}
Builder& Builder::setup(SetupHook hook) {
  parts_->setup = std::move(hook);
  return *this;
}
Builder& Builder::backend(std::unique_ptr<Backend> backend) {
  parts_->backend = std::move(backend);
  return *this;
}
Builder& Builder::ipc(IpcConfig config) {
  parts_->ipc = std::make_shared<IpcConfig>(std::move(config));
  return *this;
}
Builder& Builder::runtime_threads(std::size_t workers, std::size_t blocking) {
  parts_->workers = workers;
  parts_->blocking = blocking;
  return *this;
}

Builder& Builder::dispatch_threads(std::size_t threads) {
  // Zero becomes 1, as a pool without threads would leave commands waiting unanswered.
  parts_->dispatch = std::max<std::size_t>(1, threads);
  return *this;
}

// Moves the parts out of the builder, so a builder serves for one App. On an early error return
// the half-built App is destroyed, and its destructor shuts down the pools made so far.
Result<std::shared_ptr<App>> Builder::build(Context context) {
  std::shared_ptr<App> app(new App());
  app->context_ = std::move(context);
  // Takes the rules out of the stored context, so later questions go to acl_ and not to
  // context_.acl.
  app->acl_ = std::make_unique<acl::AccessControl>(std::move(app->context_.acl));
  app->backend_ = parts_->backend ? std::move(parts_->backend) : std::make_unique<HeadlessBackend>();
  app->runtime_ = std::make_unique<AsyncRuntime>(parts_->workers, parts_->blocking);
  app->dispatcher_ = std::make_unique<TaskPool>("ipc-dispatch", parts_->dispatch);
  // Threads that could not be started are reported as an ordinary error here, before the App is
  // given the handlers that would use them.
  for (const auto* refused : {&app->runtime_->start_error(), &app->dispatcher_->start_error()}) {
    if (*refused) return std::unexpected(support::Error{**refused});
  }
  app->invoke_handler_ = std::move(parts_->invoke);
  app->setup_ = std::move(parts_->setup);
  app->second_instance_handler_ = std::move(parts_->second_instance);
  app->shortcut_handler_ = std::move(parts_->shortcut);
  app->facilities_ = std::move(parts_->facilities);
  app->autostart_args_ = std::move(parts_->autostart_args);
  app->tray_ = parts_->tray ? std::move(parts_->tray) : std::make_shared<tray::HeadlessTray>();
  app->shortcuts_ = parts_->shortcuts ? std::move(parts_->shortcuts) : std::make_shared<shortcuts::HeadlessShortcuts>();
  app->notifier_ = parts_->notifier ? std::move(parts_->notifier)
                   : parts_->notification ? notify::dbus_notifier()
                                          : notify::null_notifier();
  app->autostart_ = parts_->autostart_facility
                        ? std::move(parts_->autostart_facility)
                        : autostart::xdg_autostart(
                              {app->context_.identifier, app->context_.product_name, app->autostart_args_, {}, parts_->autostart_fs});
  {
    // Key events reach the program's handler for as long as the App lives.
    std::weak_ptr<App> weak = app;
    // The App holds the shortcuts object, and the shortcuts object holds this listener, so a
    // strong pointer would keep both alive for ever.
    app->shortcuts_->set_listener([weak](const shortcuts::ShortcutEvent& e) {
      auto a = weak.lock();
      if (!a || !a->shortcut_handler_) return;
      try {
        a->shortcut_handler_(*a, e);
      } catch (...) {
        // A failing handler loses that one key press, nothing else.
      }
    });
  }
  app->ipc_config_ = std::move(parts_->ipc);
  if (app->ipc_config_ && app->ipc_config_->token) {
    // Bound before the setup hook can create the window, which would otherwise make its own.
    if (!app->set_window_token(app->ipc_config_->token_window, *app->ipc_config_->token)) {
      return support::fail("the fixed token could not be bound to the window `{}`", app->ipc_config_->token_window);
    }
  }
  // Comes last because another instance's message may arrive as soon as the listener exists, and
  // by then the handler it is passed to is in place.
  if (parts_->single_instance_dir) {
    char cwd_buf[4096];
    // getcwd fails if the directory is gone or its path does not fit the buffer; an empty string
    // is then sent instead.
    std::string cwd = ::getcwd(cwd_buf, sizeof cwd_buf) ? cwd_buf : "";
    std::weak_ptr<App> weak = app;
    auto listener = single_instance::acquire(*parts_->single_instance_dir, {parts_->own_args, cwd},
                                             [weak](single_instance::Message m) {
                                               if (auto a = weak.lock()) a->handle_second_instance(std::move(m.args), std::move(m.cwd));
                                             });
    if (!listener) return std::unexpected(listener.error().with_context("single instance"));
    // Success without a listener means another instance is already running. The caller still gets
    // an App, but its run returns 0 without calling the setup hook.
    if (!*listener) {
      app->second_instance_ = true;
    } else {
      app->single_instance_ = std::make_unique<App::SingleInstanceSlot>();
      app->single_instance_->listener = std::move(*listener);
    }
  }
  return app;
}

}  // namespace velmorrith::platform::shell
