// The Secret Service over libsecret, on the session bus. No bus, or nobody owning the Secret
// Service's name (and none to start), is "no secure store": the stores then answer without one.
#include <libsecret/secret.h>

#include <cstdlib>
#include <mutex>
#include <string>

#include "velmorrith/platform/credentials.hpp"
#include "velmorrith/support/try.hpp"

namespace velmorrith::platform::credentials {

namespace {

const SecretSchema kSchema = {
    "com.velmorrith.Credential",
    SECRET_SCHEMA_NONE,
    {{"service", SECRET_SCHEMA_ATTRIBUTE_STRING}, {"entry", SECRET_SCHEMA_ATTRIBUTE_STRING}, {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
    0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};

// libsecret's synchronous calls each spin a private main context; one at a time keeps them
// from meeting on shared GLib state.
std::mutex g_calls;

// One call to the store: taken one at a time, with a main context of the store's own as the
// thread's default. What the proxies and name watches made during a call leave to run later
// (their clean-up, which holds the bus connection, and what the bus told them since, such as
// the Secret Service's name going away) lands there and is run when a call begins and ends,
// not on the process's default context, which a program may never iterate on this thread:
// there it would keep the bus connection alive after its bus had gone.
class Call {
 public:
  Call() : lock_(g_calls) {
    g_main_context_push_thread_default(context());
    settle();
  }
  ~Call() {
    settle();
    g_main_context_pop_thread_default(context());
  }
  Call(const Call&) = delete;
  Call& operator=(const Call&) = delete;
  // Runs what is ready on the store's context.
  static void settle() {
    while (g_main_context_iteration(context(), FALSE)) {
    }
  }

 private:
  static GMainContext* context() {
    static GMainContext* const made = g_main_context_new();  // kept for the process's life
    return made;
  }
  std::lock_guard<std::mutex> lock_;
};

struct GErrorOwner {
  GError* e = nullptr;
  ~GErrorOwner() {
    if (e != nullptr) g_error_free(e);
  }
};

bool means_no_service(const GError* e) {
  if (e->domain == G_DBUS_ERROR) {
    return e->code == G_DBUS_ERROR_SERVICE_UNKNOWN || e->code == G_DBUS_ERROR_NAME_HAS_NO_OWNER ||
           e->code == G_DBUS_ERROR_NO_SERVER || e->code == G_DBUS_ERROR_SPAWN_EXEC_FAILED ||
           e->code == G_DBUS_ERROR_SPAWN_CHILD_EXITED || e->code == G_DBUS_ERROR_SPAWN_FAILED ||
           e->code == G_DBUS_ERROR_SPAWN_SERVICE_NOT_FOUND || e->code == G_DBUS_ERROR_UNKNOWN_METHOD ||
           e->code == G_DBUS_ERROR_DISCONNECTED;
  }
  return e->domain == G_IO_ERROR && e->code == G_IO_ERROR_CLOSED;
}

bool means_denied(const GError* e) {
  if (e->domain == SECRET_ERROR) return e->code == SECRET_ERROR_IS_LOCKED;
  if (e->domain == G_IO_ERROR) return e->code == G_IO_ERROR_CANCELLED || e->code == G_IO_ERROR_PERMISSION_DENIED;
  if (e->domain == G_DBUS_ERROR) return e->code == G_DBUS_ERROR_ACCESS_DENIED || e->code == G_DBUS_ERROR_AUTH_FAILED;
  return false;
}

KeySourceError classify(const GError* e, std::string_view call) {
  if (means_no_service(e)) return KeySourceError::unavailable();
  std::string words = e->message != nullptr ? e->message : "unknown error";
  std::string message = std::string(call) + " failed: " + words;
  KeySourceError out = means_denied(e) ? KeySourceError::denied(std::move(message)) : KeySourceError::failed(std::move(message));
  out.detail = std::move(words);
  return out;
}

// The Secret Service proxy with an open session, on the session bus. The bus connection is
// GDBus's shared one, which GDBus hands out again for as long as anything in the process still
// holds it. So when it has closed, or the session bus's address has changed, libsecret's proxy
// on it is let go and the store's context is run until nothing holds the connection any more
// (in-flight replies and signals may still reach it for a moment; a second at the most), and
// only then is the bus asked for again. Should GDBus still give the earlier connection, no
// request goes out on it: the store is unavailable for that call. The connection is told not to
// end the process when the bus goes away. Called within a Call.
class Session {
 public:
  ~Session() {
    if (service_ != nullptr) g_object_unref(service_);
  }
  [[nodiscard]] std::expected<SecretService*, KeySourceError> open() {
    // Guarded by g_calls: the connection in use, the bus address it was made for, and the one
    // let go last (weakly, only to tell it apart).
    static GDBusConnection* held = nullptr;
    static std::string held_address;
    static GWeakRef earlier;
    const char* env = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    const std::string address = env != nullptr ? env : "";
    if (held != nullptr && (g_dbus_connection_is_closed(held) || address != held_address)) {
      g_weak_ref_set(&earlier, held);
      secret_service_disconnect();  // its cached proxy is on the earlier connection
      g_object_unref(held);
      held = nullptr;
      let_go(earlier);
    }
    GErrorOwner err;
    if (held == nullptr) {
      held = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &err.e);
      if (held == nullptr) return std::unexpected(KeySourceError::unavailable());
      GObject* was = static_cast<GObject*>(g_weak_ref_get(&earlier));
      const bool same = was == G_OBJECT(held);
      if (was != nullptr) g_object_unref(was);
      if (same || g_dbus_connection_is_closed(held)) {
        g_object_unref(held);
        held = nullptr;
        return std::unexpected(KeySourceError::unavailable());
      }
      g_dbus_connection_set_exit_on_close(held, FALSE);
      held_address = address;
    }
    service_ = secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, nullptr, &err.e);
    if (service_ == nullptr) {
      if (err.e == nullptr) return std::unexpected(KeySourceError::failed("secret_service_get_sync failed"));
      return std::unexpected(classify(err.e, "secret_service_get_sync"));
    }
    return service_;
  }

 private:
  // Runs the store's context until `connection` has gone, for a second at the most.
  static void let_go(GWeakRef& connection) {
    const gint64 until = g_get_monotonic_time() + G_USEC_PER_SEC;
    for (;;) {
      Call::settle();
      GObject* still = static_cast<GObject*>(g_weak_ref_get(&connection));
      if (still == nullptr) return;
      g_object_unref(still);
      if (g_get_monotonic_time() >= until) return;
      g_usleep(1000);
    }
  }

  SecretService* service_ = nullptr;
};

struct Attributes {
  GHashTable* table;
  Attributes(std::string_view service, std::string_view entry) : s_(service), e_(entry) {
    table = g_hash_table_new(g_str_hash, g_str_equal);
    g_hash_table_insert(table, const_cast<char*>("service"), s_.data());
    g_hash_table_insert(table, const_cast<char*>("entry"), e_.data());
  }
  ~Attributes() { g_hash_table_unref(table); }
  Attributes(const Attributes&) = delete;
  Attributes& operator=(const Attributes&) = delete;

 private:
  std::string s_, e_;
};

class SecretServiceStore final : public SecretStore {
 public:
  std::expected<std::optional<std::string>, KeySourceError> read(std::string_view service,
                                                                 std::string_view entry) override {
    Call call;
    Session session;
    VEL_ASSIGN_OR_RETURN(auto s, session.open());
    Attributes attrs(service, entry);
    GErrorOwner err;
    // The common case first: an unlocked item, in one lookup.
    if (SecretValue* value = secret_service_lookup_sync(s, &kSchema, attrs.table, nullptr, &err.e); value != nullptr) {
      gsize length = 0;
      const gchar* bytes = secret_value_get(value, &length);
      std::string out(bytes != nullptr ? bytes : "", bytes != nullptr ? length : 0);
      secret_value_unref(value);
      return std::optional<std::string>(std::move(out));
    }
    if (err.e != nullptr) return std::unexpected(classify(err.e, "secret_service_lookup_sync"));
    // Nothing unlocked was found. Searched again with unlocking rather than taken as absent, so
    // an item that stays locked (the user dismissed the unlock prompt) is told apart from no
    // item at all: a caller that took it for absent would replace a key that still seals files.
    const auto flags = static_cast<SecretSearchFlags>(SECRET_SEARCH_ALL | SECRET_SEARCH_UNLOCK | SECRET_SEARCH_LOAD_SECRETS);
    GList* items = secret_service_search_sync(s, &kSchema, attrs.table, flags, nullptr, &err.e);
    if (err.e != nullptr) return std::unexpected(classify(err.e, "secret_service_search_sync"));
    if (items == nullptr) return std::optional<std::string>();
    std::expected<std::optional<std::string>, KeySourceError> out = std::optional<std::string>();
    auto* item = static_cast<SecretItem*>(items->data);
    if (secret_item_get_locked(item)) {
      KeySourceError locked = KeySourceError::denied("the keyring was not unlocked");
      locked.detail = locked.message;
      out = std::unexpected(std::move(locked));
    } else if (SecretValue* value = secret_item_get_secret(item); value == nullptr) {
      out = std::unexpected(KeySourceError::failed("secret_item_get_secret failed: no secret was loaded"));
    } else {
      gsize length = 0;
      const gchar* bytes = secret_value_get(value, &length);
      out = std::optional<std::string>(std::string(bytes != nullptr ? bytes : "", bytes != nullptr ? length : 0));
      secret_value_unref(value);
    }
    g_list_free_full(items, g_object_unref);
    return out;
  }

  std::expected<void, KeySourceError> write(std::string_view service, std::string_view entry, std::string_view label,
                                            std::string_view secret) override {
    Call call;
    Session session;
    VEL_ASSIGN_OR_RETURN(auto s, session.open());
    Attributes attrs(service, entry);
    SecretValue* value = secret_value_new(secret.data(), static_cast<gssize>(secret.size()), "application/octet-stream");
    const std::string label_text(label);
    GErrorOwner err;
    const gboolean ok = secret_service_store_sync(s, &kSchema, attrs.table, SECRET_COLLECTION_DEFAULT,
                                                  label_text.c_str(), value, nullptr, &err.e);
    secret_value_unref(value);
    if (!ok) {
      if (err.e == nullptr) return std::unexpected(KeySourceError::failed("secret_service_store_sync failed"));
      return std::unexpected(classify(err.e, "secret_service_store_sync"));
    }
    return {};
  }

  std::expected<void, KeySourceError> remove(std::string_view service, std::string_view entry) override {
    Call call;
    Session session;
    VEL_ASSIGN_OR_RETURN(auto s, session.open());
    Attributes attrs(service, entry);
    GErrorOwner err;
    // FALSE without an error: nothing matched, which counts as removed.
    (void)secret_service_clear_sync(s, &kSchema, attrs.table, nullptr, &err.e);
    if (err.e != nullptr) return std::unexpected(classify(err.e, "secret_service_clear_sync"));
    return {};
  }
};

}  // namespace

std::shared_ptr<SecretStore> secret_service_store() { return std::make_shared<SecretServiceStore>(); }

}  // namespace velmorrith::platform::credentials
