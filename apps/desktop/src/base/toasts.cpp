#include "base/toasts.hpp"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <list>
#include <mutex>
#include <system_error>

#include "base/file_write.hpp"
#include "base/states.hpp"
#include "velmorrith/support/file_io.hpp"
#include "velmorrith/support/thread.hpp"

namespace velmorrith::desktop::base {

extern const std::uint8_t kNotificationIconPng[];
extern const std::size_t kNotificationIconPngSize;

namespace shell = platform::shell;
namespace fs = std::filesystem;

namespace {

// The process's toast identity, set once.
struct Identity {
  std::mutex mutex;
  std::optional<ToastIdentity> value;
  int registrations = 0;
};
Identity& identity() {
  static Identity* i = new Identity();  // never destroyed: toast threads may read it at exit
  return *i;
}

std::once_flag& registration_once() {
  static std::once_flag once;
  return once;
}

// The toast threads not joined yet. A thread only raises its `ended` flag as its last step,
// so it never waits on this lock; callers join the ended ones as they pass.
struct Toast {
  std::jthread thread;
  std::shared_ptr<std::atomic<bool>> ended;
};
struct Running {
  std::mutex mutex;
  std::list<Toast> toasts;
};
Running& running() {
  static Running* r = new Running();
  return *r;
}

// A toast thread that has only just raised its `ended` flag is still on its way out, and joining
// it then waits for that exit; so the newest few are left for a later call (or the exit step).
constexpr std::size_t kLeftForLater = 8;

// Joins the older threads that have ended, outside the lock.
void reap_ended() {
  std::list<Toast> done;
  {
    std::lock_guard lk(running().mutex);
    auto& list = running().toasts;
    if (list.size() <= kLeftForLater) return;
    const auto newest = std::prev(list.end(), static_cast<std::ptrdiff_t>(kLeftForLater));
    for (auto it = list.begin(); it != newest;) {
      auto next = std::next(it);
      if (it->ended->load(std::memory_order_acquire)) done.splice(done.end(), list, it);
      it = next;
    }
  }
  for (auto& t : done) t.thread.join();
}

}  // namespace

std::string notification_display_name(std::optional<std::string_view> product_name) {
  std::string_view name = product_name.value_or("");
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (!name.empty() && space(name.front())) name.remove_prefix(1);
  while (!name.empty() && space(name.back())) name.remove_suffix(1);
  return name.empty() ? std::string("Velmorrith") : std::string(name);
}

std::expected<void, std::string> register_toast_identity(std::string identifier, std::string display_name,
                                                         std::optional<fs::path> icon) {
  std::lock_guard lk(identity().mutex);
  identity().value = ToastIdentity{std::move(identifier), std::move(display_name), std::move(icon)};
  ++identity().registrations;
  return {};
}

std::optional<ToastIdentity> registered_identity() {
  std::lock_guard lk(identity().mutex);
  return identity().value;
}

int registrations() {
  std::lock_guard lk(identity().mutex);
  return identity().registrations;
}

std::span<const std::uint8_t> notification_icon_png() { return {kNotificationIconPng, kNotificationIconPngSize}; }

std::optional<fs::path> prepare_notification_icon(shell::App& app) {
  auto data = app.try_state<base::AppDataDir>();
  if (!data) return std::nullopt;
  if (!support::create_folders(data->path)) return std::nullopt;
  std::error_code ec;
  fs::path path = data->path / kIconFileName;
  auto size = fs::file_size(path, ec);
  if (!ec && size == notification_icon_png().size()) return path;
  fs::path tmp = path;
  tmp += ".partial";
  if (!base::write_file_then_rename(tmp, path, notification_icon_png())) return std::nullopt;
  return path;
}

void register_toast_identity_once(shell::App& app) {
  std::call_once(registration_once(), [&app] {
    auto icon = prepare_notification_icon(app);
    (void)register_toast_identity(app.context().identifier, notification_display_name(app.context().product_name),
                                  std::move(icon));
  });
}

namespace {

void show(shell::App& app, std::string title, std::string text, bool echo_unshown) {
  register_toast_identity_once(app);
  auto who = registered_identity().value_or(ToastIdentity{});
  platform::notify::Notification n{who.display_name, who.icon ? who.icon->string() : std::string(), std::move(title),
                                   std::move(text)};
  std::shared_ptr<platform::notify::Notifier> notifier = app.notifier();
  reap_ended();
  auto ended = std::make_shared<std::atomic<bool>>(false);
  // Kept for the line below: the thread takes the notification itself.
  const std::string said = n.title + ": " + n.body;
  auto t = support::spawn_named("toast", [notifier, n = std::move(n), ended, echo_unshown](std::stop_token st) {
    // A toast that is not shown is a courtesy missed, never a condition of anything; a notice
    // told once is then written where a terminal or a service's log keeps it.
    if (!notifier->show(n, st) && echo_unshown) {
      std::fprintf(stderr, "%s: %s\n", n.title.c_str(), n.body.c_str());
      std::fflush(stderr);
    }
    ended->store(true, std::memory_order_release);
  });
  if (!t) {
    // A system out of threads keeps the program running; what the toast says still reaches the
    // user, on the program's error output, rather than nowhere.
    std::fprintf(stderr, "%s (not shown as a notification: %s)\n", said.c_str(), t.error().message.c_str());
    std::fflush(stderr);
    return;
  }
  std::lock_guard lk(running().mutex);
  running().toasts.push_back({std::move(*t), std::move(ended)});
}

}  // namespace

void show_notification(shell::App& app, std::string title, std::string text) {
  show(app, std::move(title), std::move(text), false);
}

void show_notice(shell::App& app, std::string title, std::string text) {
  show(app, std::move(title), std::move(text), true);
}

void join_toasts() {
  std::list<Toast> all;
  {
    std::lock_guard lk(running().mutex);
    all.swap(running().toasts);
  }
  for (auto& t : all) t.thread.request_stop();
  for (auto& t : all) t.thread.join();
}

}  // namespace velmorrith::desktop::base
