/*
 * Plays the desktop's status notifier watcher on a given bus and lets a test use the registered
 * items as a panel would. Two connections are involved: one is served by a thread with its own
 * main loop and takes registrations and property reads, the other carries the test's blocking
 * calls to the items. The constructor waits until the thread reports whether the object and the
 * name were obtained. Registrations are stored under the mutex and wake wait_for_item; click
 * relies on menu for the entry's id, and both rely on property for the menu's path.
 */
#include "velmorrith/platform/status_notifier_watcher.hpp"

#include <gio/gio.h>

#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

namespace velmorrith::platform::testing {

namespace {

constexpr const char* kIntrospection = R"(<node>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg type="s" direction="in"/></method>
    <method name="RegisterStatusNotifierHost"><arg type="s" direction="in"/></method>
    <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
    <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
    <property name="ProtocolVersion" type="i" access="read"/>
    <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
    <signal name="StatusNotifierItemUnregistered"><arg type="s"/></signal>
    <signal name="StatusNotifierHostRegistered"/>
  </interface>
</node>)";

}  // namespace

// items is guarded by mutex. loop and bus are made and released on the thread; the destructor
// reads loop only to queue the quit, after the constructor has waited for the thread to set it.
struct StatusNotifierWatcher::Impl {
  std::thread thread;
  GMainContext* context = nullptr;
  GMainLoop* loop = nullptr;
  GDBusConnection* bus = nullptr;  // the watcher's own connection (its thread)
  GDBusConnection* caller = nullptr;  // the test's calls
  mutable std::mutex mutex;
  mutable std::condition_variable changed;
  std::vector<IndicatorItem> items;

  static void on_call(GDBusConnection*, const gchar* sender, const gchar*, const gchar*, const gchar* method,
                      GVariant* params, GDBusMethodInvocation* inv, gpointer p) {
    auto* self = static_cast<Impl*>(p);
    if (g_strcmp0(method, "RegisterStatusNotifierItem") == 0) {
      const gchar* what = nullptr;
      g_variant_get(params, "(&s)", &what);
      // An item names itself by a path (then it lives at the sender) or by a bus name.
      IndicatorItem item;
      // From sender ":1.7", "/item" is stored as {":1.7", "/item"}, while "org.example.App"
      // becomes {"org.example.App", "/StatusNotifierItem"}.
      if (what != nullptr && what[0] == '/') {
        item = {sender, what};
      } else {
        item = {what != nullptr ? what : sender, "/StatusNotifierItem"};
      }
      {
        // The lock has a scope of its own, so it is free again when the woken waiter tries to take
        // it.
        std::lock_guard lk(self->mutex);
        self->items.push_back(item);
      }
      self->changed.notify_all();
    }
    // A host's registration also ends here: it gets the same empty reply, but nothing is stored
    // for it.
    g_dbus_method_invocation_return_value(inv, nullptr);
  }

  static GVariant* on_get(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* name, GError**,
                          gpointer p) {
    auto* self = static_cast<Impl*>(p);
    // A host is reported even if none has registered, so an item that checks for one finds a panel
    // present.
    if (g_strcmp0(name, "IsStatusNotifierHostRegistered") == 0) return g_variant_new_boolean(TRUE);
    if (g_strcmp0(name, "ProtocolVersion") == 0) return g_variant_new_int32(0);
    GVariantBuilder b;
    g_variant_builder_init(&b, G_VARIANT_TYPE("as"));
    std::lock_guard lk(self->mutex);
    // Name and path are joined without a separator, as the path brings its own slash: ":1.7" and
    // "/item" are listed as ":1.7/item".
    for (const auto& i : self->items) g_variant_builder_add(&b, "s", (i.bus_name + i.object_path).c_str());
    return g_variant_builder_end(&b);
  }
};

StatusNotifierWatcher::StatusNotifierWatcher(const std::string& address) : impl_(std::make_unique<Impl>()) {
  Impl* self = impl_.get();
  self->caller = g_dbus_connection_new_for_address_sync(
      address.c_str(),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, nullptr);
  // Without this connection no thread or context is made. The destructor and property test for
  // that, and menu and click give up once property returns nothing.
  if (self->caller == nullptr) return;
  std::promise<bool> up;
  auto ready = up.get_future();
  self->context = g_main_context_new();
  self->thread = std::thread([self, address, &up] {
    // Has to precede the registration, because GDBus delivers on_call and on_get in the context
    // that is the thread's default at that time.
    g_main_context_push_thread_default(self->context);
    self->loop = g_main_loop_new(self->context, FALSE);
    self->bus = g_dbus_connection_new_for_address_sync(
        address.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr);
    bool ok = false;
    if (self->bus != nullptr) {
      GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kIntrospection, nullptr);
      static const GDBusInterfaceVTable vtable{&Impl::on_call, &Impl::on_get, nullptr, {}};
      ok = g_dbus_connection_register_object(self->bus, "/StatusNotifierWatcher", node->interfaces[0], &vtable, self,
                                             nullptr, nullptr) != 0;
      // The registration holds its own reference to the interface description, so the node can go
      // at once.
      g_dbus_node_info_unref(node);
      GVariant* r = g_dbus_connection_call_sync(self->bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                "org.freedesktop.DBus", "RequestName",
                                                g_variant_new("(su)", "org.kde.StatusNotifierWatcher", 4u),
                                                G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
      guint reply = 0;
      if (r != nullptr) {
        g_variant_get(r, "(u)", &reply);
        g_variant_unref(r);
      }
      // Both steps must have worked. A failed RequestName call leaves reply at 0 and so makes ok
      // false.
      ok = ok && reply == 1;
    }
    up.set_value(ok);
    // The loop runs even when the setup failed, so the thread ends in one way only: by the
    // destructor's quit, followed by the cleanup below on this same thread.
    g_main_loop_run(self->loop);
    if (self->bus != nullptr) {
      g_dbus_connection_close_sync(self->bus, nullptr, nullptr);
      g_object_unref(self->bus);
    }
    g_main_loop_unref(self->loop);
    g_main_context_pop_thread_default(self->context);
  });
  ready_ = ready.get();
}

StatusNotifierWatcher::~StatusNotifierWatcher() {
  if (impl_->thread.joinable()) {
    GMainLoop* loop = impl_->loop;
    // Queued on the thread's context instead of called directly, so the quit is not lost if the
    // thread has not entered its loop yet. It runs before the thread drops its reference to the
    // loop.
    g_main_context_invoke(impl_->context, [](gpointer l) -> gboolean {
      g_main_loop_quit(static_cast<GMainLoop*>(l));
      return G_SOURCE_REMOVE;
    }, loop);
    impl_->thread.join();
  }
  // Only after the join, since the thread still pops this context as its last step.
  if (impl_->context != nullptr) g_main_context_unref(impl_->context);
  if (impl_->caller != nullptr) g_object_unref(impl_->caller);
}

// Returns at once if an item is already there. The item stays in the list, so later calls give the
// same first one. The predicate is tested again at each wake-up, so a spurious one does not end
// the wait.
std::optional<IndicatorItem> StatusNotifierWatcher::wait_for_item(std::chrono::milliseconds timeout) const {
  std::unique_lock lk(impl_->mutex);
  if (!impl_->changed.wait_for(lk, timeout, [&] { return !impl_->items.empty(); })) return std::nullopt;
  return impl_->items.front();
}

// Asks the item itself over the bus and unwraps the variant in the reply. Only strings and object
// paths are passed on; a value of another type gives nullopt, just like a failed call.
std::optional<std::string> StatusNotifierWatcher::property(const IndicatorItem& item, const std::string& name) const {
  if (impl_->caller == nullptr) return std::nullopt;
  GVariant* r = g_dbus_connection_call_sync(impl_->caller, item.bus_name.c_str(), item.object_path.c_str(),
                                            "org.freedesktop.DBus.Properties", "Get",
                                            g_variant_new("(ss)", "org.kde.StatusNotifierItem", name.c_str()),
                                            G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
  if (r == nullptr) return std::nullopt;
  GVariant* v = nullptr;
  g_variant_get(r, "(v)", &v);
  std::optional<std::string> out;
  if (g_variant_is_of_type(v, G_VARIANT_TYPE_STRING) || g_variant_is_of_type(v, G_VARIANT_TYPE_OBJECT_PATH)) {
    out = g_variant_get_string(v, nullptr);
  }
  g_variant_unref(v);
  g_variant_unref(r);
  return out;
}

std::optional<std::vector<IndicatorMenuEntry>> StatusNotifierWatcher::menu(const IndicatorItem& item,
                                                                       std::chrono::milliseconds timeout) const {
  auto path = property(item, "Menu");
  if (!path) return std::nullopt;
  // An empty list of property names asks the menu for all of them.
  const gchar* none[] = {nullptr};
  // The indicator library exports its menu once the menu's own request for the session
  // connection is answered, which may come after the item registered with the watcher: until
  // then the menu's path answers that no object lives there, and the menu is asked again as a
  // panel would when it is told of the menu.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  GVariant* r = nullptr;
  for (;;) {
    GError* error = nullptr;
    r = g_dbus_connection_call_sync(impl_->caller, item.bus_name.c_str(), path->c_str(), "com.canonical.dbusmenu",
                                    "GetLayout", g_variant_new("(ii^as)", 0, 1, none), nullptr,
                                    G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
    if (r != nullptr) break;
    const bool not_yet = g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_METHOD) ||
                         g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_OBJECT);
    g_clear_error(&error);
    // The deadline is tested after an attempt, so even a zero timeout asks once. Errors other than
    // the two above end the wait immediately, as asking again is meant only for a menu that is not
    // exported yet.
    if (!not_yet || std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // Only the root's direct children become entries; what lies in submenus is not read.
  std::vector<IndicatorMenuEntry> out;
  GVariant* layout = g_variant_get_child_value(r, 1);  // (ia{sv}av)
  GVariant* children = g_variant_get_child_value(layout, 2);
  for (gsize i = 0; i < g_variant_n_children(children); ++i) {
    GVariant* boxed = g_variant_get_child_value(children, i);
    // The children are of type av, so each is wrapped in a variant and has to be unwrapped before
    // its fields can be read.
    GVariant* child = g_variant_get_variant(boxed);
    IndicatorMenuEntry e;
    GVariant* props = nullptr;
    // The null skips the child's own children, for which no reference is then handed out.
    g_variant_get(child, "(i@a{sv}@av)", &e.id, &props, nullptr);
    const gchar* label = nullptr;
    if (g_variant_lookup(props, "label", "&s", &label)) e.label = label;
    // A menu may leave out properties that hold their default, so an entry without "enabled" or
    // "visible" keeps the value IndicatorMenuEntry starts with.
    gboolean b = TRUE;
    if (g_variant_lookup(props, "enabled", "b", &b)) e.enabled = b;
    b = TRUE;
    if (g_variant_lookup(props, "visible", "b", &b)) e.visible = b;
    out.push_back(e);
    g_variant_unref(props);
    g_variant_unref(child);
    g_variant_unref(boxed);
  }
  g_variant_unref(children);
  g_variant_unref(layout);
  g_variant_unref(r);
  return out;
}

// Sends the event to the first entry whose label matches exactly, whether or not it is enabled or
// visible. For a "Quit" entry with id 3 the menu receives (3, "clicked", 0, 0). False means there
// was no menu, no such label, or an error other than the one below.
bool StatusNotifierWatcher::click(const IndicatorItem& item, const std::string& label) const {
  auto path = property(item, "Menu");
  auto entries = menu(item);
  if (!path || !entries) return false;
  for (const auto& e : *entries) {
    if (e.label != label) continue;
    GError* error = nullptr;
    GVariant* r = g_dbus_connection_call_sync(
        impl_->caller, item.bus_name.c_str(), path->c_str(), "com.canonical.dbusmenu", "Event",
        g_variant_new("(isvu)", e.id, "clicked", g_variant_new_int32(0), 0u), nullptr, G_DBUS_CALL_FLAGS_NONE, 5000,
        nullptr, &error);
    if (r == nullptr) {
      // A click that ends the program (Quit) can end it before the menu's reply is sent: the bus
      // then answers that the recipient left without replying, which means it took the event.
      const bool taken_then_gone = g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_NO_REPLY);
      g_clear_error(&error);
      return taken_then_gone;
    }
    g_variant_unref(r);
    return true;
  }
  return false;
}

}  // namespace velmorrith::platform::testing
