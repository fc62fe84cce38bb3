#include "gtk_thread.hpp"

#include <pthread.h>
#include <unistd.h>

#include <system_error>
#include <vector>

#include "velmorrith/support/thread.hpp"

namespace velmorrith::platform::shell::desktop_detail {

support::Result<void> GtkThread::start(std::optional<std::string> display, std::function<void()> on_started) {
  std::promise<bool> opened;
  auto ready = opened.get_future();
  // GDK on X11 (XWayland under Wayland): the input shape, the stacking hints and the key grabs
  // need it.
  gdk_set_allowed_backends("x11");
  // A system at its limit of threads refuses the toolkit's thread: the start fails with its
  // reason, told as every other refused thread is.
  try {
    start_thread(std::move(display), std::move(on_started), opened);
  } catch (const std::system_error& e) {
    const bool no_room = e.code() == std::errc::resource_unavailable_try_again;
    return support::fail("could not start thread 'desktop-gtk': {}{}", e.code().message(),
                         no_room ? support::kThreadRefusedRemedy : std::string_view());
  }
  if (!ready.get()) {
    thread_.join();
    return support::fail("no display could be opened for the desktop windows");
  }
  return {};
}

void GtkThread::start_thread(std::optional<std::string> display, std::function<void()> on_started,
                             std::promise<bool>& opened) {
  thread_ = std::thread([this, display = std::move(display), on_started = std::move(on_started), &opened] {
    pthread_setname_np(pthread_self(), "desktop-gtk");
    id_.store(std::this_thread::get_id());
    tid_.store(static_cast<long>(::gettid()));
    GMainContext* ctx = g_main_context_default();
    if (!g_main_context_acquire(ctx)) {
      opened.set_value(false);
      return;
    }
    std::vector<std::string> words{"velmorrith"};
    if (display) words.insert(words.end(), {"--display", *display});
    std::vector<char*> argv;
    for (auto& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    int argc = static_cast<int>(words.size());
    char** args = argv.data();
    if (gtk_init_check(&argc, &args) == FALSE) {
      g_main_context_release(ctx);
      tid_.store(0);
      opened.set_value(false);
      return;
    }
    loop_ = g_main_loop_new(ctx, FALSE);
    if (on_started) on_started();
    {
      std::lock_guard lk(mutex_);
      open_ = true;
    }
    opened.set_value(true);
    g_main_loop_run(loop_);
    // Nothing is queued from here on; what was queued before the end still runs.
    {
      std::lock_guard lk(mutex_);
      open_ = false;
      if (wake_ != nullptr) {
        g_source_destroy(wake_);
        g_source_unref(wake_);
        wake_ = nullptr;
      }
    }
    run_queued();
    // Let the toolkit's own last work (widgets going away) run, a bounded number of rounds.
    for (int i = 0; i < 1000 && g_main_context_iteration(ctx, FALSE); ++i) {
    }
    g_main_loop_unref(loop_);
    loop_ = nullptr;
    g_main_context_release(ctx);
    tid_.store(0);
  });
}

void GtkThread::stop(std::function<void()> on_stopping) {
  if (!thread_.joinable()) return;
  // The owner's last work runs on the thread inside its loop, then the loop ends; whatever is
  // queued after that runs in the thread's final drain.
  GMainLoop* loop = loop_;
  (void)post([loop, on_stopping = std::move(on_stopping)] {
    if (on_stopping) on_stopping();
    g_main_loop_quit(loop);
  });
  thread_.join();
}

GtkThread::~GtkThread() { stop({}); }

bool GtkThread::post(std::move_only_function<void()> fn) {
  std::lock_guard lk(mutex_);
  if (!open_) return false;
  queue_.push_back(std::move(fn));
  if (wake_ == nullptr) {
    // An idle source of the default context always queues: g_main_context_invoke would run
    // the work inline on a caller that could take the context.
    wake_ = g_idle_source_new();
    g_source_set_priority(wake_, G_PRIORITY_DEFAULT);
    g_source_set_callback(
        wake_,
        [](gpointer p) -> gboolean {
          static_cast<GtkThread*>(p)->run_queued();
          return G_SOURCE_REMOVE;
        },
        this, nullptr);
    g_source_attach(wake_, g_main_context_default());
  }
  return true;
}

void GtkThread::run_queued() {
  std::deque<std::move_only_function<void()>> batch;
  {
    std::lock_guard lk(mutex_);
    batch.swap(queue_);
    if (wake_ != nullptr) {
      g_source_unref(wake_);
      wake_ = nullptr;
    }
  }
  for (auto& fn : batch) fn();
}

void GtkThread::attach(std::weak_ptr<App> app) {
  std::lock_guard lk(mutex_);
  app_ = std::move(app);
}

std::shared_ptr<App> GtkThread::app() const {
  std::lock_guard lk(mutex_);
  return app_.lock();
}

bool GtkThread::to_loop(std::move_only_function<void()> fn) const {
  auto a = app();
  return a && a->post(std::move(fn));
}

}  // namespace velmorrith::platform::shell::desktop_detail
