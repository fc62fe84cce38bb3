/*
 * Starts a private message bus as a child process and runs a small notification service on it.
 * SessionBus learns the daemon's address through a pipe and publishes it in the environment.
 * NotificationServer connects to a given address from its own thread, whose GLib main loop
 * dispatches the incoming calls. Recorded calls pass from that thread to the test's threads under
 * one mutex, with a condition variable to wake waiters. The server should be destroyed before the
 * bus it is connected to.
 */
#include "velmorrith/platform/dbus_testing.hpp"

#include <fcntl.h>
#include <gio/gio.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <future>

namespace velmorrith::platform::testing {

SessionBus::SessionBus() {
  // Copied into a string before the variable is overwritten, so the destructor can put it back.
  if (const char* old = std::getenv("DBUS_SESSION_BUS_ADDRESS")) previous_ = old;
  int out[2];
  // Close-on-exec keeps both pipe ends out of the daemon; the copy that dup2() makes on descriptor
  // 1 does not carry the flag and survives the exec.
  if (::pipe2(out, O_CLOEXEC) != 0) return;
  pid_t pid = ::fork();
  // The child's output becomes the pipe. If the exec fails, `_exit` ends the child without running
  // the exit handlers inherited from the test process.
  if (pid == 0) {
    ::dup2(out[1], 1);
    int null = ::open("/dev/null", O_RDWR);
    ::dup2(null, 0);
    ::dup2(null, 2);
    ::execlp("dbus-daemon", "dbus-daemon", "--session", "--nofork", "--nopidfile", "--address=unix:tmpdir=/tmp",
             "--print-address=1", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(out[1]);
  if (pid < 0) {
    ::close(out[0]);
    return;
  }
  pid_ = pid;
  // Reading stops at the newline, so it does not depend on the daemon closing its output. The
  // parent's write end is closed by now, so a child that dies early gives end of file instead of a
  // hang.
  std::string line;
  char c;
  while (::read(out[0], &c, 1) == 1 && c != '\n') line += c;
  ::close(out[0]);
  // The environment is still unchanged here, and `pid_` is already set, so the destructor reaps
  // the child in this case too.
  if (line.empty()) return;
  address_ = line;
  ::setenv("DBUS_SESSION_BUS_ADDRESS", address_.c_str(), 1);
}

SessionBus::~SessionBus() {
  if (previous_) ::setenv("DBUS_SESSION_BUS_ADDRESS", previous_->c_str(), 1);
  else ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
  // The test matters: kill() with -1 would signal every process this one may signal. Waiting
  // afterwards leaves no zombie behind.
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    int st = 0;
    ::waitpid(pid_, &st, 0);
  }
}

namespace {
// GDBus checks incoming calls against this description and rejects unknown methods and wrong
// argument types itself, so on_call() meets only the two methods listed.
constexpr const char* kIntrospection = R"(<node>
  <interface name="org.freedesktop.Notifications">
    <method name="Notify">
      <arg type="s" direction="in"/><arg type="u" direction="in"/><arg type="s" direction="in"/>
      <arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="as" direction="in"/>
      <arg type="a{sv}" direction="in"/><arg type="i" direction="in"/><arg type="u" direction="out"/>
    </method>
    <method name="GetServerInformation">
      <arg type="s" direction="out"/><arg type="s" direction="out"/><arg type="s" direction="out"/><arg type="s" direction="out"/>
    </method>
  </interface>
</node>)";
}  // namespace

// `mutex` guards `calls` and `next_id`, which the server thread writes. `connection` is set on
// that thread and used by the destructor only after the join.
struct NotificationServer::Impl {
  GMainContext* context = nullptr;
  GMainLoop* loop = nullptr;
  GDBusConnection* connection = nullptr;
  std::thread thread;
  mutable std::mutex mutex;
  mutable std::condition_variable cv;
  std::vector<NotifyCall> calls;
  unsigned next_id = 1;

  static void on_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                      GVariant* params, GDBusMethodInvocation* invocation, gpointer user) {
    auto* self = static_cast<Impl*>(user);
    if (g_strcmp0(method, "GetServerInformation") == 0) {
      g_dbus_method_invocation_return_value(invocation, g_variant_new("(ssss)", "test", "velmorrith", "1", "1.2"));
      return;
    }
    const gchar *app = nullptr, *icon = nullptr, *summary = nullptr, *body = nullptr;
    guint32 replaces = 0;
    gint32 expire = 0;
    GVariantIter* actions = nullptr;
    GVariantIter* hints = nullptr;
    // The `&s` strings are borrowed from `params` and must not be freed, while the two iterators
    // are allocated and must be. The record below copies the strings, as `params` does not outlive
    // the call.
    g_variant_get(params, "(&su&s&s&sasa{sv}i)", &app, &replaces, &icon, &summary, &body, &actions, &hints, &expire);
    g_variant_iter_free(actions);
    g_variant_iter_free(hints);
    unsigned id;
    {
      // Recording and numbering under one lock keeps them in step: the first call gets id 1 and is
      // calls[0], the second gets 2 and is calls[1].
      std::lock_guard lk(self->mutex);
      self->calls.push_back({app, replaces, icon, summary, body, expire});
      id = self->next_id++;
    }
    self->cv.notify_all();
    // Sent after the call is recorded, so a client that has its reply can rely on calls()
    // containing it.
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(u)", id));
  }
};

NotificationServer::NotificationServer(const std::string& address) : impl_(std::make_unique<Impl>()) {
  impl_->context = g_main_context_new();
  impl_->loop = g_main_loop_new(impl_->context, FALSE);
  std::promise<bool> started;
  auto done = started.get_future();
  // `started` may be captured by reference because the constructor blocks on the future until the
  // thread has set it.
  impl_->thread = std::thread([this, address, &started] {
    // Must come before the object is registered: GDBus delivers method calls to the context that
    // is the thread's default at registration.
    g_main_context_push_thread_default(impl_->context);
    GError* err = nullptr;
    impl_->connection = g_dbus_connection_new_for_address_sync(
        address.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &err);
    bool ok = impl_->connection != nullptr;
    if (err != nullptr) g_error_free(err);
    if (ok) {
      GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kIntrospection, nullptr);
      static const GDBusInterfaceVTable vtable{&Impl::on_call, nullptr, nullptr, {}};
      ok = g_dbus_connection_register_object(impl_->connection, "/org/freedesktop/Notifications", node->interfaces[0],
                                             &vtable, impl_.get(), nullptr, nullptr) != 0;
      g_dbus_node_info_unref(node);
      // The name is requested only after the object is registered, so whoever sees the name finds
      // the object behind it. A failed call leaves `code` at 0 and the server not ready.
      GVariant* r = ok ? g_dbus_connection_call_sync(impl_->connection, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                     "org.freedesktop.DBus", "RequestName",
                                                     g_variant_new("(su)", "org.freedesktop.Notifications", 4u),
                                                     G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr)
                       : nullptr;
      guint32 code = 0;
      if (r != nullptr) {
        g_variant_get(r, "(u)", &code);
        g_variant_unref(r);
      }
      ok = code == 1;  // primary owner
    }
    // Releases the constructor. Calls that arrive before the loop runs wait in the context; on
    // failure the loop is never entered and the thread ends.
    started.set_value(ok);
    if (ok) g_main_loop_run(impl_->loop);
    g_main_context_pop_thread_default(impl_->context);
  });
  ready_ = done.get();
}

NotificationServer::~NotificationServer() {
  // The quit runs inside the loop: a quit called from here before the thread has entered
  // g_main_loop_run() would be lost (run() marks the loop running again) and the join would
  // never return. An idle source waits in the context until the loop dispatches it.
  GSource* quit = g_idle_source_new();
  g_source_set_callback(
      quit,
      [](gpointer loop) -> gboolean {
        g_main_loop_quit(static_cast<GMainLoop*>(loop));
        return G_SOURCE_REMOVE;
      },
      impl_->loop, nullptr);
  // If startup failed, no loop dispatches this source; the join still returns because the thread
  // has ended, and the source goes away with the context.
  g_source_attach(quit, impl_->context);
  g_source_unref(quit);
  if (impl_->thread.joinable()) impl_->thread.join();
  if (impl_->connection != nullptr) {
    g_dbus_connection_close_sync(impl_->connection, nullptr, nullptr);
    g_object_unref(impl_->connection);
  }
  g_main_loop_unref(impl_->loop);
  g_main_context_unref(impl_->context);
}

std::vector<NotifyCall> NotificationServer::calls() const {
  std::lock_guard lk(impl_->mutex);
  return impl_->calls;
}

bool NotificationServer::wait_for(std::size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock lk(impl_->mutex);
  // `count` is the total since the server started, not since this call, so it returns at once when
  // enough calls are already recorded, and false on timeout.
  return impl_->cv.wait_for(lk, timeout, [&] { return impl_->calls.size() >= count; });
}

}  // namespace velmorrith::platform::testing
