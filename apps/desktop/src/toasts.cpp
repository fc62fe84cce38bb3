#include "toasts.hpp"

#include <algorithm>
#include <condition_variable>
#include <list>
#include <map>
#include <mutex>
#include <system_error>

#include "file_write.hpp"
#include "states.hpp"
#include "velmorrith/support/panic.hpp"
#include "velmorrith/support/thread.hpp"

namespace velmorrith::desktop::toasts {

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

// The toast threads still running or finished and not yet joined.
struct Running {
  std::mutex mutex;
  std::uint64_t next_id = 0;
  std::map<std::uint64_t, std::jthread> threads;
  std::list<std::jthread> finished;  // moved here by their own thread, joined by the next caller
};
Running& running() {
  static Running* r = new Running();
  return *r;
}

// Joins the threads that have ended, outside the lock.
void reap_finished() {
  std::list<std::jthread> done;
  {
    std::lock_guard lk(running().mutex);
    done.swap(running().finished);
  }
  for (auto& t : done) {
    if (t.joinable()) t.join();
  }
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
  auto data = app.try_state<AppDataDir>();
  if (!data) return std::nullopt;
  std::error_code ec;
  fs::create_directories(data->path, ec);
  if (ec) return std::nullopt;
  fs::path path = data->path / kIconFileName;
  auto size = fs::file_size(path, ec);
  if (!ec && size == notification_icon_png().size()) return path;
  fs::path tmp = path;
  tmp += ".partial";
  if (!write_file_then_rename(tmp, path, notification_icon_png())) return std::nullopt;
  return path;
}

void register_toast_identity_once(shell::App& app) {
  std::call_once(registration_once(), [&app] {
    auto icon = prepare_notification_icon(app);
    (void)register_toast_identity(app.context().identifier, notification_display_name(app.context().product_name),
                                  std::move(icon));
  });
}

void show_notification(shell::App& app, std::string title, std::string text) {
  register_toast_identity_once(app);
  auto who = registered_identity().value_or(ToastIdentity{});
  platform::notify::Notification n{who.display_name, who.icon ? who.icon->string() : std::string(), std::move(title),
                                   std::move(text)};
  std::shared_ptr<platform::notify::Notifier> notifier = app.notifier();
  reap_finished();
  // Held until the new thread is filed under its id, so the thread finds itself when it ends.
  std::lock_guard lk(running().mutex);
  std::uint64_t id = running().next_id++;
  auto t = support::spawn_named("toast", [notifier, n = std::move(n), id](std::stop_token st) {
    // Failures to show are ignored: a toast is a courtesy, never a condition of anything.
    (void)notifier->show(n, st);
    std::lock_guard done(running().mutex);
    // join_toasts() may have taken this thread already; then it joins it.
    auto node = running().threads.extract(id);
    if (!node.empty()) running().finished.push_back(std::move(node.mapped()));
  });
  if (!t) support::fatal("failed to spawn thread");
  running().threads.emplace(id, std::move(*t));
}

void join_toasts() {
  std::list<std::jthread> all;
  {
    std::lock_guard lk(running().mutex);
    for (auto& [id, t] : running().threads) all.push_back(std::move(t));
    running().threads.clear();
    all.splice(all.end(), running().finished);
  }
  for (auto& t : all) t.request_stop();
  for (auto& t : all) {
    if (t.joinable()) t.join();
  }
}

}  // namespace velmorrith::desktop::toasts
