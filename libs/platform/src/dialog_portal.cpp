// The save dialog and the folder chooser through the desktop portal
// (org.freedesktop.portal.FileChooser SaveFile and OpenFile on the session bus), which every
// Linux desktop, sandboxed or not, answers with its own dialog. The request's Response signal is subscribed to before the call, on the request path the portal
// derives from our unique bus name and our handle token, so an answer cannot be missed.
#include <gio/gio.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <set>
#include <optional>
#include <string>

#include "velmorrith/platform/dialog.hpp"

namespace velmorrith::platform::dialog {

namespace {

// The requests waiting for the user now, so that exit can close them all.
struct OpenRequests {
  std::atomic<bool> closed{false};
  std::mutex mutex;
  std::set<GMainContext*> contexts;  // guarded by mutex
};

struct Waiter {
  GMainLoop* loop = nullptr;
  bool answered = false;
  guint32 response = 2;
  GVariant* results = nullptr;
};

void on_response(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* params,
                 gpointer data) {
  auto* w = static_cast<Waiter*>(data);
  if (w->answered) return;
  w->answered = true;
  g_variant_get(params, "(u@a{sv})", &w->response, &w->results);
}

// "file://" URIs only: anything else is not a place a file can be written to here.
std::expected<std::optional<std::filesystem::path>, std::string> chosen_path(GVariant* results) {
  const gchar** uris = nullptr;
  if (results == nullptr || !g_variant_lookup(results, "uris", "^a&s", &uris) || uris == nullptr || uris[0] == nullptr) {
    g_free(uris);
    return std::unexpected(std::string("the save dialog gave no file"));
  }
  gchar* file = g_filename_from_uri(uris[0], nullptr, nullptr);
  g_free(uris);
  if (file == nullptr) return std::unexpected(std::string("the chosen location is not a file path"));
  std::filesystem::path p(file);
  g_free(file);
  return p;
}

// One portal request: the call, then the Response signal on the request's path. Nothing when
// no bus or no portal answered the call; else the response code and its results (the caller
// unrefs them).
struct Reply {
  guint32 response = 2;
  GVariant* results = nullptr;
};

std::optional<Reply> ask_portal(OpenRequests& open, const char* method, const char* title,
                                const std::function<void(GVariantBuilder&)>& add) {
  // Closed for good (the program is ending): nothing more is asked.
  if (open.closed.load()) return Reply{1, nullptr};
  GError* err = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &err);
  if (bus == nullptr) {
    g_clear_error(&err);
    return std::nullopt;
  }
  g_dbus_connection_set_exit_on_close(bus, FALSE);
  static std::atomic<unsigned> counter{0};
  const std::string token = "velmorrith" + std::to_string(counter.fetch_add(1) + 1);
  std::string sender = g_dbus_connection_get_unique_name(bus) != nullptr ? g_dbus_connection_get_unique_name(bus) : "";
  if (!sender.empty() && sender[0] == ':') sender.erase(0, 1);
  for (char& c : sender) {
    if (c == '.') c = '_';
  }
  const std::string request_path = "/org/freedesktop/portal/desktop/request/" + sender + "/" + token;

  GMainContext* context = g_main_context_new();
  g_main_context_push_thread_default(context);
  {
    std::lock_guard lock(open.mutex);
    open.contexts.insert(context);
  }
  Waiter w;
  w.loop = g_main_loop_new(context, FALSE);
  const guint sub = g_dbus_connection_signal_subscribe(bus, nullptr, "org.freedesktop.portal.Request", "Response",
                                                       request_path.c_str(), nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
                                                       &on_response, &w, nullptr);
  GVariantBuilder options;
  g_variant_builder_init(&options, G_VARIANT_TYPE_VARDICT);
  g_variant_builder_add(&options, "{sv}", "handle_token", g_variant_new_string(token.c_str()));
  add(options);
  GVariant* reply = g_dbus_connection_call_sync(
      bus, "org.freedesktop.portal.Desktop", "/org/freedesktop/portal/desktop", "org.freedesktop.portal.FileChooser",
      method, g_variant_new("(ssa{sv})", "", title, &options), G_VARIANT_TYPE("(o)"), G_DBUS_CALL_FLAGS_NONE, -1,
      nullptr, &err);
  std::optional<Reply> out;
  if (reply != nullptr) {
    g_variant_unref(reply);
    // The user may take as long as they like, until the program ends: close_all wakes the
    // context (a wake before the wait makes the next iteration return at once).
    while (!w.answered && !open.closed.load()) g_main_context_iteration(context, TRUE);
    if (w.answered) {
      out = Reply{w.response, w.results};
      w.results = nullptr;
    } else {
      // Closed by the program: the portal takes its dialog down, and the caller hears a cancel.
      g_dbus_connection_call_sync(bus, "org.freedesktop.portal.Desktop", request_path.c_str(),
                                  "org.freedesktop.portal.Request", "Close", nullptr, nullptr, G_DBUS_CALL_FLAGS_NONE,
                                  200, nullptr, nullptr);
      out = Reply{1, nullptr};
    }
  }
  {
    std::lock_guard lock(open.mutex);
    open.contexts.erase(context);
  }
  g_clear_error(&err);
  g_dbus_connection_signal_unsubscribe(bus, sub);
  if (w.results != nullptr) g_variant_unref(w.results);
  g_main_loop_unref(w.loop);
  g_main_context_pop_thread_default(context);
  g_main_context_unref(context);
  g_object_unref(bus);
  return out;
}

class PortalDialogs final : public Dialogs {
 public:
  void close_all() override {
    open_.closed.store(true);
    std::lock_guard lock(open_.mutex);
    for (GMainContext* context : open_.contexts) g_main_context_wakeup(context);
  }

  SaveAnswer save_file(const std::string& suggested) override {
    auto r = ask_portal(open_, "SaveFile", "", [&](GVariantBuilder& options) {
      g_variant_builder_add(&options, "{sv}", "current_name", g_variant_new_string(suggested.c_str()));
    });
    if (!r) return std::unexpected(std::string(kNoFileDialog));
    SaveAnswer out = std::unexpected(std::string("the save dialog failed"));
    if (r->response == 0) {
      out = chosen_path(r->results);
    } else if (r->response == 1) {
      out = std::optional<std::filesystem::path>();
    }
    if (r->results != nullptr) g_variant_unref(r->results);
    return out;
  }

  // OpenFile in directory mode, one folder, nothing else set: the desktop's own defaults. The
  // answer is the URI as the portal gave it; the caller reads it with `local_path`.
  Choice choose_folder() override {
    auto r = ask_portal(open_, "OpenFile", "", [](GVariantBuilder& options) {
      g_variant_builder_add(&options, "{sv}", "directory", g_variant_new_boolean(TRUE));
      g_variant_builder_add(&options, "{sv}", "multiple", g_variant_new_boolean(FALSE));
    });
    if (!r) return std::unexpected(std::string(kNoFolderPicker));
    Choice out = std::unexpected(std::string("the folder picker failed"));
    if (r->response == 1) {
      out = std::optional<std::string>();
    } else if (r->response == 0) {
      const gchar** uris = nullptr;
      if (r->results != nullptr && g_variant_lookup(r->results, "uris", "^a&s", &uris) && uris != nullptr &&
          uris[0] != nullptr) {
        out = std::optional<std::string>(uris[0]);
      } else {
        out = std::unexpected(std::string("the folder picker gave no folder"));
      }
      g_free(uris);
    }
    if (r->results != nullptr) g_variant_unref(r->results);
    return out;
  }
 private:
  OpenRequests open_;
};

}  // namespace

std::shared_ptr<Dialogs> portal_dialogs() { return std::make_shared<PortalDialogs>(); }

}  // namespace velmorrith::platform::dialog
