/*
 * Answers the file chooser portal's SaveFile and OpenFile calls on a given bus with a scripted
 * result. start runs a thread with its own GLib main context, which connects, exports the object
 * and asks for the portal's bus name. on_call then serves calls on that thread: it records what
 * was asked, replies with a request handle and emits the scripted Response signal on it. The
 * script and the records are shared with the caller's threads under one mutex. The destructor ends
 * the loop and joins the thread before it releases the connection.
 */
#include "velmorrith/platform/portal_stand_in.hpp"

#include <gio/gio.h>

#include <future>

namespace velmorrith::platform::dialog::testing {

namespace {

constexpr char kIntrospection[] =
    "<node><interface name='org.freedesktop.portal.FileChooser'>"
    "<method name='SaveFile'><arg type='s' name='parent_window' direction='in'/>"
    "<arg type='s' name='title' direction='in'/><arg type='a{sv}' name='options' direction='in'/>"
    "<arg type='o' name='handle' direction='out'/></method>"
    "<method name='OpenFile'><arg type='s' name='parent_window' direction='in'/>"
    "<arg type='s' name='title' direction='in'/><arg type='a{sv}' name='options' direction='in'/>"
    "<arg type='o' name='handle' direction='out'/></method></interface></node>";

}  // namespace

// The GLib pointers have no lock: start and its thread set them before the result is reported, and
// the destructor releases them only after the join.
struct PortalStandIn::Impl {
  GMainContext* context = nullptr;
  GMainLoop* loop = nullptr;
  GDBusConnection* connection = nullptr;
  GDBusNodeInfo* info = nullptr;
  std::thread thread;
  mutable std::mutex mutex;
  Answer scripted;                 // guarded by mutex
  std::vector<std::string> names;  // guarded by mutex
  std::vector<FolderRequest> folder_requests;  // guarded by mutex

  static void on_call(GDBusConnection* conn, const gchar* sender, const gchar*, const gchar*, const gchar* method,
                      GVariant* params, GDBusMethodInvocation* invocation, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    const bool save = g_strcmp0(method, "SaveFile") == 0;
    if (!save && g_strcmp0(method, "OpenFile") != 0) {
      g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.UnknownMethod", "no");
      return;
    }
    const gchar* parent = nullptr;
    const gchar* title = nullptr;
    GVariant* options = nullptr;
    // The &s forms borrow from params, while @a{sv} hands over a reference, so only options is
    // unreffed below.
    g_variant_get(params, "(&s&s@a{sv})", &parent, &title, &options);
    // A lookup that finds no key of the asked type leaves its target alone, so these defaults hold
    // for options the caller left out.
    const gchar* token = "t";
    const gchar* name = "";
    g_variant_lookup(options, "handle_token", "&s", &token);
    g_variant_lookup(options, "current_name", "&s", &name);
    // The handle follows the portal's rule, so a caller can subscribe to it before it calls:
    // sender ":1.42" with token "abc" gives ".../request/1_42/abc". The first character, a colon,
    // is skipped and dots become underscores.
    std::string who = sender != nullptr ? sender + 1 : "";
    for (char& c : who) {
      if (c == '.') c = '_';
    }
    const std::string path = "/org/freedesktop/portal/desktop/request/" + who + "/" + token;
    // Copied under the lock, so the reply and the signal go out without holding it, and a later
    // answer() cannot change this call halfway.
    Answer a;
    {
      std::lock_guard lock(self->mutex);
      if (save) {
        self->names.emplace_back(name);
      } else {
        FolderRequest r;
        // GLib writes a whole gboolean, which is an int, so the lookup cannot write into the bool
        // fields directly.
        gboolean flag = FALSE;
        if (g_variant_lookup(options, "directory", "b", &flag)) r.directory = flag != FALSE;
        flag = FALSE;
        if (g_variant_lookup(options, "multiple", "b", &flag)) r.multiple = flag != FALSE;
        r.title = title != nullptr ? title : "";
        GVariantIter iter;
        g_variant_iter_init(&iter, options);
        const gchar* key = nullptr;
        GVariant* value = nullptr;
        // Each round hands over a new reference in value, but key is only borrowed.
        while (g_variant_iter_next(&iter, "{&sv}", &key, &value)) {
          const std::string k = key;
          if (k != "handle_token" && k != "directory" && k != "multiple") ++r.other_options;
          g_variant_unref(value);
        }
        self->folder_requests.push_back(std::move(r));
      }
      a = self->scripted;
    }
    g_variant_unref(options);
    // The handle is returned before the signal is emitted on the same connection, so the caller
    // sees them in that order.
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(o)", path.c_str()));
    if (a.response == PortalStandIn::kNoAnswer) return;  // a dialog the user leaves open
    GVariantBuilder results;
    g_variant_builder_init(&results, G_VARIANT_TYPE_VARDICT);
    // An empty uri leaves "uris" out, and the signal then carries an empty dictionary beside the
    // response code.
    if (!a.uri.empty()) {
      const gchar* uris[] = {a.uri.c_str(), nullptr};
      g_variant_builder_add(&results, "{sv}", "uris", g_variant_new_strv(uris, -1));
    }
    g_dbus_connection_emit_signal(conn, sender, path.c_str(), "org.freedesktop.portal.Request", "Response",
                                  g_variant_new("(ua{sv})", a.response, &results), nullptr);
  }
};

support::Result<std::unique_ptr<PortalStandIn>> PortalStandIn::start(const std::string& address, Answer answer) {
  std::unique_ptr<PortalStandIn> p(new PortalStandIn());
  p->impl_ = std::make_unique<Impl>();
  Impl* impl = p->impl_.get();
  impl->scripted = std::move(answer);
  impl->context = g_main_context_new();
  impl->loop = g_main_loop_new(impl->context, FALSE);
  // Carries the outcome of the setup out of the thread; an empty string means success.
  std::promise<std::string> ready;
  auto started = ready.get_future();
  impl->thread = std::thread([impl, address, &ready] {
    // Must come before the object is registered: GDBus runs on_call in the context that is the
    // thread's default at that time. Otherwise the calls would wait in the global context, which
    // this loop does not run.
    g_main_context_push_thread_default(impl->context);
    GError* err = nullptr;
    impl->connection = g_dbus_connection_new_for_address_sync(
        address.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &err);
    std::string problem;
    if (impl->connection == nullptr) {
      problem = err != nullptr ? err->message : "no connection";
    } else {
      g_dbus_connection_set_exit_on_close(impl->connection, FALSE);
      impl->info = g_dbus_node_info_new_for_xml(kIntrospection, nullptr);
      static const GDBusInterfaceVTable vtable = {&Impl::on_call, nullptr, nullptr, {nullptr}};
      if (g_dbus_connection_register_object(impl->connection, "/org/freedesktop/portal/desktop",
                                            impl->info->interfaces[0], &vtable, impl, nullptr, &err) == 0) {
        problem = err != nullptr ? err->message : "register failed";
      } else {
        GVariant* r = g_dbus_connection_call_sync(impl->connection, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                  "org.freedesktop.DBus", "RequestName",
                                                  g_variant_new("(su)", "org.freedesktop.portal.Desktop", 4u),
                                                  G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &err);
        if (r == nullptr) problem = err != nullptr ? err->message : "RequestName failed";
        else g_variant_unref(r);
      }
    }
    g_clear_error(&err);
    ready.set_value(problem);
    if (problem.empty()) g_main_loop_run(impl->loop);
    g_main_context_pop_thread_default(impl->context);
  });
  const std::string problem = started.get();
  // Returning here destroys p, whose destructor joins the finished thread and releases whatever
  // was made so far.
  if (!problem.empty()) return support::fail("the portal stand-in did not start: {}", problem);
  return p;
}

PortalStandIn::~PortalStandIn() {
  if (!impl_) return;
  // The quit is queued on the loop's own context, so it also works when the thread has reported
  // success but not yet entered the loop. A direct g_main_loop_quit would be lost at that moment.
  g_main_context_invoke(impl_->context, [](gpointer loop) -> gboolean {
    g_main_loop_quit(static_cast<GMainLoop*>(loop));
    return G_SOURCE_REMOVE;
  }, impl_->loop);
  if (impl_->thread.joinable()) impl_->thread.join();
  if (impl_->connection != nullptr) {
    g_dbus_connection_close_sync(impl_->connection, nullptr, nullptr);
    g_object_unref(impl_->connection);
  }
  if (impl_->info != nullptr) g_dbus_node_info_unref(impl_->info);
  g_main_loop_unref(impl_->loop);
  g_main_context_unref(impl_->context);
}

void PortalStandIn::answer(Answer a) {
  std::lock_guard lock(impl_->mutex);
  impl_->scripted = std::move(a);
}

std::vector<PortalStandIn::FolderRequest> PortalStandIn::folder_requests() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->folder_requests;
}

std::vector<std::string> PortalStandIn::suggested_names() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->names;
}

}  // namespace velmorrith::platform::dialog::testing
