/*
 * Delivers a toast over the D-Bus session bus, refuses it, or keeps it in memory, depending on the
 * Notifier behind the call. The D-Bus one holds no state: show opens a connection, makes one
 * blocking call and closes it again. The recording one guards its list with a mutex, and wakes
 * waiting threads after each addition.
 */
#include "velmorrith/platform/notify.hpp"

#include <gio/gio.h>

#include <cstdlib>

namespace velmorrith::platform::notify {

namespace {

// Frees a GLib object or error when the scope ends.
struct GObjectRef {
  gpointer p = nullptr;
  ~GObjectRef() {
    if (p != nullptr) g_object_unref(p);
  }
};
struct GErrorRef {
  GError* e = nullptr;
  ~GErrorRef() {
    if (e != nullptr) g_error_free(e);
  }
  [[nodiscard]] std::string text() const { return e != nullptr && e->message != nullptr ? e->message : "unknown error"; }
};

class DbusNotifier final : public Notifier {
 public:
  Result<void> show(const Notification& n, std::stop_token stop) override {
    const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    if (address == nullptr || *address == '\0') return support::fail("no session bus");
    GObjectRef cancellable{g_cancellable_new()};
    // Turns a stop request into cancellation of the blocking GLib calls below. It is declared
    // after cancellable and so is deregistered before that object is released.
    std::stop_callback on_stop(stop, [c = static_cast<GCancellable*>(cancellable.p)] { g_cancellable_cancel(c); });
    GErrorRef err;
    // A private connection: the shared one would tie this call to GLib's own bus thread state.
    GObjectRef connection{g_dbus_connection_new_for_address_sync(
        address,
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, static_cast<GCancellable*>(cancellable.p), &err.e)};
    if (connection.p == nullptr) return support::fail("could not reach the session bus: {}", err.text());
    GVariantBuilder actions;
    g_variant_builder_init(&actions, G_VARIANT_TYPE("as"));
    GVariantBuilder hints;
    g_variant_builder_init(&hints, G_VARIANT_TYPE("a{sv}"));
    // Expiry -1: the service's own default, as no duration is asked for. A service that is
    // started on demand (activatable) is started by this call.
    GVariant* args = g_variant_new("(susssasa{sv}i)", n.app_name.c_str(), 0u, n.app_icon.c_str(), n.title.c_str(),
                                   n.body.c_str(), &actions, &hints, -1);
    // The call takes over the floating args, and g_variant_new has already consumed both builders,
    // so none of them is freed here.
    GVariant* reply = g_dbus_connection_call_sync(
        static_cast<GDBusConnection*>(connection.p), "org.freedesktop.Notifications", "/org/freedesktop/Notifications",
        "org.freedesktop.Notifications", "Notify", args, G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE,
        static_cast<gint>(kCallTimeout.count()), static_cast<GCancellable*>(cancellable.p), &err.e);
    // Closed before the reply is looked at, so that success and failure both pass here. Passing no
    // error slot keeps the call's own error in err for the message below.
    g_dbus_connection_close_sync(static_cast<GDBusConnection*>(connection.p), nullptr, nullptr);
    if (reply == nullptr) return support::fail("the notification service did not take the toast: {}", err.text());
    g_variant_unref(reply);
    return {};
  }
};

class NullNotifier final : public Notifier {
 public:
  Result<void> show(const Notification&, std::stop_token) override { return support::fail("toasts are off"); }
};

}  // namespace

std::shared_ptr<Notifier> dbus_notifier() { return std::make_shared<DbusNotifier>(); }
std::shared_ptr<Notifier> null_notifier() { return std::make_shared<NullNotifier>(); }

Result<void> RecordingNotifier::show(const Notification& n, std::stop_token) {
  {
    std::lock_guard lk(mutex_);
    shown_.push_back(n);
  }
  cv_.notify_all();
  return {};
}

std::vector<Notification> RecordingNotifier::shown() const {
  std::lock_guard lk(mutex_);
  return shown_;
}

bool RecordingNotifier::wait_for(std::size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock lk(mutex_);
  // The condition is tested before sleeping, so earlier toasts count: with two already recorded,
  // waiting for 2 returns true at once. It returns false if the timeout passes with fewer.
  return cv_.wait_for(lk, timeout, [&] { return shown_.size() >= count; });
}

}  // namespace velmorrith::platform::notify
