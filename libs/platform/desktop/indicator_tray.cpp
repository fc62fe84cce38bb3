#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator-enum-types.h>
#include <libayatana-appindicator/app-indicator.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <set>
#include <system_error>
#include <vector>

#include "desktop_facilities.hpp"
#include "velmorrith/support/diag.hpp"
#include "velmorrith/support/try.hpp"

namespace velmorrith::platform::shell::desktop_detail {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kNotShown = "the tray icon is not shown";
constexpr std::string_view kStopped = "the desktop has stopped";

bool valid(const tray::Image& image) {
  return image.width != 0 && image.rgba.size() == std::size_t{image.width} * image.height * 4;
}

// The file name of an image: the same pixels always get the same name, so swapping back to a
// picture shown before needs no new file.
std::string image_name(const tray::Image& image) {
  std::uint64_t h = 1469598103934665603ull;
  auto mix = [&h](std::uint8_t b) {
    h ^= b;
    h *= 1099511628211ull;
  };
  for (int i = 0; i < 4; ++i) mix(static_cast<std::uint8_t>(image.width >> (8 * i)));
  for (int i = 0; i < 4; ++i) mix(static_cast<std::uint8_t>(image.height >> (8 * i)));
  for (auto b : image.rgba) mix(b);
  char buf[40];
  std::snprintf(buf, sizeof buf, "icon-%016llx", static_cast<unsigned long long>(h));
  return buf;
}

// The indicator library starts two things when an indicator is made: fetching its session
// connection, and watching the panel's "org.kde.StatusNotifierWatcher" name. Their answers come
// back in no fixed order (both pass through GLib's worker pool). When the watcher's name is
// seen first, the library builds its watcher proxy from the connection field it has not set
// yet: GLib refuses that with a critical ("g_dbus_proxy_new: assertion ... failed"), no proxy
// is made, and the indicator never registers with the panel for the life of the process (the
// name is reported only once). No call of ours can order the two, so the miss is recognised by
// that critical, which comes on this thread while the indicator is being dispatched, and the
// indicator is made again once the missed one is gone. Each try misses rarely; a few are allowed.
constexpr int kMostTries = 6;

// The tray whose indicator has not registered yet, on the GTK thread that runs it.
thread_local IndicatorTray* t_unregistered = nullptr;

bool is_missed_watcher(const gchar* message) {
  return message != nullptr && g_str_has_prefix(message, "g_dbus_proxy_new:") &&
         std::strstr(message, "G_IS_DBUS_CONNECTION") != nullptr;
}

void on_gio_critical(const gchar* domain, GLogLevelFlags level, const gchar* message, gpointer data);

void watch_gio_criticals() {
  static std::once_flag once;
  std::call_once(once, [] { g_log_set_handler("GLib-GIO", G_LOG_LEVEL_CRITICAL, &on_gio_critical, nullptr); });
}

// When no panel takes the indicator, the library falls back to a status icon and looks for
// the indicator's icon folder in the default icon theme's search path, with a loop that runs
// on past the list's terminating NULL until it finds the folder or a non-NULL word beyond the
// list; a folder that is not listed yet makes it read past the end of the array (a fault when
// zeroed memory runs on to an unmapped page, as it does under AddressSanitizer). So the
// folder is listed before the library looks, and the loop stops at it.
void list_icon_folder(const fs::path& dir) {
  GtkIconTheme* theme = gtk_icon_theme_get_default();
  gchar** paths = nullptr;
  gint n = 0;
  gtk_icon_theme_get_search_path(theme, &paths, &n);
  bool listed = false;
  for (gint i = 0; i < n && !listed; ++i) listed = g_strcmp0(paths[i], dir.c_str()) == 0;
  g_strfreev(paths);
  if (!listed) gtk_icon_theme_append_search_path(theme, dir.c_str());
}

// ---- The indicator where no panel takes it
//
// Without a panel's watcher on the bus the library falls back to one of the toolkit's status
// icons, which an XEmbed tray host (trayer, stalonetray, older panels) shows. The library's own
// fallback names the icon after making it: the icon is already shown by then (a new one is shown
// at once while a host runs), so the toolkit takes its window down and makes it again to rename
// it, and the host's mapping of that new window makes GDK thaw updates it never froze (the
// "gdk_window_thaw_toplevel_updates" critical at every start). The name only orders icons
// within a tray, and the window's class names the program anyway; so the indicators made here
// fall back to a status icon of their own: the library's, without the renaming, with the same
// image and status, the menu on either click, a middle click choosing the secondary target, and
// the title as its tooltip too (the tooltip the panel shows elsewhere).

struct FallbackIndicator {
  AppIndicator parent;
};
struct FallbackIndicatorClass {
  AppIndicatorClass parent_class;
};

G_GNUC_BEGIN_IGNORE_DEPRECATIONS  // the status icon is the toolkit's deprecated XEmbed tray icon

// The status icon shows what the indicator holds now: hidden while passive, else its image (a
// file in the indicator's theme folder, or an icon name of the theme).
void follow_indicator(AppIndicator* indicator, GtkStatusIcon* icon) {
  const AppIndicatorStatus status = app_indicator_get_status(indicator);
  if (status == APP_INDICATOR_STATUS_PASSIVE) {
    gtk_status_icon_set_visible(icon, FALSE);
    return;
  }
  const gchar* name = status == APP_INDICATOR_STATUS_ATTENTION ? app_indicator_get_attention_icon(indicator)
                                                               : app_indicator_get_icon(indicator);
  if (name != nullptr) {
    const gchar* folder = app_indicator_get_icon_theme_path(indicator);
    const fs::path file = fs::path(folder != nullptr ? folder : "") / (std::string(name) + ".png");
    std::error_code ec;
    if (folder != nullptr && fs::is_regular_file(file, ec)) {
      gtk_status_icon_set_from_file(icon, file.c_str());
    } else {
      gtk_status_icon_set_from_icon_name(icon, name);
    }
  }
  const gchar* title = app_indicator_get_title(indicator);
  gtk_status_icon_set_title(icon, title != nullptr ? title : "");
  gtk_status_icon_set_tooltip_text(icon, title);
  gtk_status_icon_set_visible(icon, TRUE);
}

void popup_menu(GtkStatusIcon* icon, AppIndicator* indicator) {
  GtkMenu* menu = app_indicator_get_menu(indicator);
  if (menu == nullptr) return;
  gtk_menu_popup(menu, nullptr, nullptr, gtk_status_icon_position_menu, icon, 1, gtk_get_current_event_time());
}

GtkStatusIcon* fallback_icon(AppIndicator* indicator) {
  GtkStatusIcon* icon = gtk_status_icon_new();
  follow_indicator(indicator, icon);
  // The indicator's changes reach the icon; each handler has the icon as its data, so that
  // they go together when the panel comes back.
  const auto follow = G_CALLBACK(+[](AppIndicator* i, gpointer icon) { follow_indicator(i, GTK_STATUS_ICON(icon)); });
  g_signal_connect(indicator, APP_INDICATOR_SIGNAL_NEW_ICON, follow, icon);
  g_signal_connect(indicator, APP_INDICATOR_SIGNAL_NEW_ATTENTION_ICON, follow, icon);
  g_signal_connect(indicator, APP_INDICATOR_SIGNAL_NEW_STATUS,
                   G_CALLBACK(+[](AppIndicator* i, const gchar*, gpointer icon) { follow_indicator(i, GTK_STATUS_ICON(icon)); }),
                   icon);
  g_signal_connect(indicator, "notify::title",
                   G_CALLBACK(+[](AppIndicator* i, GParamSpec*, gpointer icon) { follow_indicator(i, GTK_STATUS_ICON(icon)); }),
                   icon);
  g_signal_connect(icon, "activate", G_CALLBACK(+[](GtkStatusIcon* s, gpointer i) { popup_menu(s, APP_INDICATOR(i)); }),
                   indicator);
  g_signal_connect(icon, "popup-menu", G_CALLBACK(+[](GtkStatusIcon* s, guint, guint, gpointer i) {
                     popup_menu(s, APP_INDICATOR(i));
                   }),
                   indicator);
  g_signal_connect(icon, "button-release-event", G_CALLBACK(+[](GtkStatusIcon*, GdkEventButton* e, gpointer i) -> gboolean {
                     if (e->button != 2) return FALSE;
                     GtkWidget* target = app_indicator_get_secondary_activate_target(APP_INDICATOR(i));
                     if (target == nullptr || !gtk_widget_get_visible(target) || !gtk_widget_get_sensitive(target)) return FALSE;
                     gtk_widget_activate(target);
                     return TRUE;
                   }),
                   indicator);
  return icon;
}

void drop_fallback_icon(AppIndicator* indicator, GtkStatusIcon* icon) {
  g_signal_handlers_disconnect_by_data(indicator, icon);
  g_signal_handlers_disconnect_by_data(icon, indicator);
  gtk_status_icon_set_visible(icon, FALSE);
  g_object_unref(icon);
}

G_GNUC_END_IGNORE_DEPRECATIONS

GType fallback_indicator_type() {
  static gsize type = 0;
  if (g_once_init_enter(&type)) {
    const GType made = g_type_register_static_simple(
        APP_INDICATOR_TYPE, g_intern_static_string("VelmorrithIndicator"), sizeof(FallbackIndicatorClass),
        +[](gpointer klass, gpointer) {
          auto* c = static_cast<AppIndicatorClass*>(klass);
          c->fallback = &fallback_icon;
          c->unfallback = &drop_fallback_icon;
        },
        sizeof(FallbackIndicator), nullptr, GTypeFlags{});
    g_once_init_leave(&type, made);
  }
  return type;
}

// app_indicator_new, for the indicator above.
AppIndicator* new_indicator(const std::string& id, const std::string& icon) {
  const GEnumValue* category = g_enum_get_value(static_cast<GEnumClass*>(g_type_class_ref(APP_INDICATOR_TYPE_INDICATOR_CATEGORY)),
                                                APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
  return APP_INDICATOR(g_object_new(fallback_indicator_type(), "id", id.c_str(), "category", category->value_nick,
                                    "icon-name", icon.c_str(), nullptr));
}

}  // namespace

struct IndicatorTray::Shown {
  struct Entry {
    std::string id;
    std::string label;
    bool enabled = true;
  };
  AppIndicator* indicator = nullptr;  // null while a missed one is being replaced
  GtkWidget* menu = nullptr;
  std::map<std::string, GtkWidget*, std::less<>> items;
  std::vector<Entry> entries;  // the menu as it is meant to be now
  std::string icon;            // the image name shown now
  std::string title;
  tray::MenuHandler on_menu;
  std::set<std::string> files;  // the images written for this icon
  GDBusConnection* bus = nullptr;  // held, so the shared session connection stays up
  int tries = 0;
  bool replacing = false;
};

namespace {

void on_gio_critical(const gchar* domain, GLogLevelFlags level, const gchar* message, gpointer) {
  if (t_unregistered != nullptr && is_missed_watcher(message)) {
    IndicatorTray::missed_watcher();
    return;
  }
  g_log_default_handler(domain, level, message, nullptr);
}

}  // namespace

IndicatorTray::IndicatorTray(std::shared_ptr<GtkThread> gtk, fs::path runtime_dir, std::string id)
    : gtk_(std::move(gtk)), root_(std::move(runtime_dir)), id_(std::move(id)) {}

// The menu's handlers point here: the indicator goes first (nothing if the thread stopped, as
// shutdown() took it down then).
IndicatorTray::~IndicatorTray() { (void)gtk_->call([this] { take_down(); }); }

Result<std::string> IndicatorTray::write_image(const tray::Image& image) {
  if (dir_.empty()) {
    fs::path base = root_.empty() ? fs::temp_directory_path() : root_;
    std::error_code ec;
    fs::create_directories(base, ec);
    fs::path dir = base / ("tray-" + std::to_string(::getpid()));
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
      return support::fail("the tray images folder {} could not be made: {}", dir.string(), std::strerror(errno));
    }
    struct stat st{};
    if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::getuid()) {
      return support::fail("the tray images folder {} is not this user's folder", dir.string());
    }
    dir_ = dir;
  }
  std::string name = image_name(image);
  fs::path file = dir_ / (name + ".png");
  if (shown_ && shown_->files.contains(name)) return name;
  GdkPixbuf* pixbuf = gdk_pixbuf_new_from_data(image.rgba.data(), GDK_COLORSPACE_RGB, TRUE, 8,
                                               static_cast<int>(image.width), static_cast<int>(image.height),
                                               static_cast<int>(image.width * 4), nullptr, nullptr);
  GError* error = nullptr;
  fs::path partial = file;
  partial += ".partial";
  bool saved = gdk_pixbuf_save(pixbuf, partial.c_str(), "png", &error, nullptr) != FALSE;
  g_object_unref(pixbuf);
  if (!saved) {
    std::string why = error != nullptr ? error->message : "unknown error";
    if (error != nullptr) g_error_free(error);
    std::error_code ec;
    fs::remove(partial, ec);
    return support::fail("the tray image could not be written: {}", why);
  }
  std::error_code ec;
  fs::rename(partial, file, ec);
  if (ec) return support::fail("the tray image could not be written: {}", ec.message());
  return name;
}

Result<void> IndicatorTray::create(tray::TrayConfig config, tray::PointerHandler, tray::MenuHandler on_menu) {
  std::set<std::string_view> ids;
  for (const auto& item : config.menu) {
    if (!ids.insert(item.id).second) return support::fail("the tray menu holds the item `{}` twice", item.id);
  }
  if (!valid(config.icon)) {
    return support::fail("the tray icon is not a {}x{} RGBA image", config.icon.width, config.icon.height);
  }
  // Indicator hosts report no pointer events of their own (see desktop.hpp): the pointer
  // handler is never called.
  auto r = gtk_->call([&]() -> Result<void> {
    if (stopped_) return support::fail("{}", kStopped);
    if (shown_) return support::fail("the tray icon is shown already");
    auto shown = std::make_unique<Shown>();
    shown->on_menu = std::move(on_menu);
    shown->title = config.tooltip;
    for (const auto& item : config.menu) shown->entries.push_back({item.id, item.label, item.enabled});
    shown_ = std::move(shown);
    auto name = write_image(config.icon);
    if (!name) {
      shown_.reset();
      return std::unexpected(name.error());
    }
    shown_->files.insert(*name);
    shown_->icon = *name;
    // The shared session connection is made here and held, so each indicator finds it made.
    shown_->bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    watch_gio_criticals();
    make_indicator();
    return {};
  });
  if (!r) return support::fail("{}", kStopped);
  return *r;
}

void IndicatorTray::make_indicator() {
  Shown& s = *shown_;
  s.replacing = false;
  ++s.tries;
  list_icon_folder(dir_);
  s.indicator = new_indicator(id_, s.icon);
  app_indicator_set_icon_theme_path(s.indicator, dir_.c_str());
  app_indicator_set_icon_full(s.indicator, s.icon.c_str(), s.title.c_str());
  app_indicator_set_title(s.indicator, s.title.c_str());
  // Each indicator gets a menu of its own: the one before may still be going away.
  s.menu = gtk_menu_new();
  g_object_ref_sink(s.menu);
  for (const auto& entry : s.entries) {
    GtkWidget* w = gtk_menu_item_new_with_label(entry.label.c_str());
    gtk_widget_set_sensitive(w, entry.enabled ? TRUE : FALSE);
    g_object_set_data_full(G_OBJECT(w), "velmorrith-item", g_strdup(entry.id.c_str()), g_free);
    g_signal_connect(w, "activate", G_CALLBACK(+[](GtkMenuItem* mi, gpointer p) {
                       auto* self = static_cast<IndicatorTray*>(p);
                       const char* id = static_cast<const char*>(g_object_get_data(G_OBJECT(mi), "velmorrith-item"));
                       if (!self->shown_ || id == nullptr || !gtk_widget_get_sensitive(GTK_WIDGET(mi))) return;
                       tray::MenuHandler handler = self->shown_->on_menu;
                       if (!handler) return;
                       (void)self->gtk_->to_loop([handler, item = std::string(id)] { handler(item); });
                     }),
                     this);
    gtk_menu_shell_append(GTK_MENU_SHELL(s.menu), w);
    gtk_widget_show(w);
    s.items[entry.id] = w;
  }
  app_indicator_set_menu(s.indicator, GTK_MENU(s.menu));
  // A middle click (the host's secondary activation) chooses the first item.
  if (!s.entries.empty()) {
    app_indicator_set_secondary_activate_target(s.indicator, s.items[s.entries.front().id]);
  }
  g_signal_connect(s.indicator, "connection-changed", G_CALLBACK(+[](AppIndicator*, gboolean connected, gpointer p) {
                     if (connected != FALSE && t_unregistered == p) t_unregistered = nullptr;
                   }),
                   this);
  t_unregistered = this;
  app_indicator_set_status(s.indicator, APP_INDICATOR_STATUS_ACTIVE);
}

void IndicatorTray::missed_watcher() {
  IndicatorTray* self = t_unregistered;
  if (self == nullptr || !self->shown_ || self->shown_->indicator == nullptr || self->shown_->replacing) return;
  Shown& s = *self->shown_;
  if (s.tries >= kMostTries) {
    support::diag("DT-02", "the tray indicator missed the panel's watcher {} times; it stays off the panel", s.tries);
    t_unregistered = nullptr;
    return;
  }
  support::diag("DT-01", "the tray indicator missed the panel's watcher; it is made again");
  s.replacing = true;
  // Not from inside the library's own callback: the replacement runs from the queue.
  (void)self->gtk_->post([weak = self->weak_from_this(), round = self->round_] {
    auto tray = weak.lock();
    if (!tray || !tray->shown_ || tray->round_ != round || tray->shown_->indicator == nullptr) return;
    tray->drop_indicator(true);
    tray->make_indicator();
  });
}

void IndicatorTray::drop_indicator(bool missed) {
  if (t_unregistered == this) t_unregistered = nullptr;
  Shown& s = *shown_;
  if (s.indicator != nullptr) {
    AppIndicator* indicator = std::exchange(s.indicator, nullptr);
    app_indicator_set_status(indicator, APP_INDICATOR_STATUS_PASSIVE);
    if (missed) {
      // A missed indicator is never finalised: the library keeps the reference it took for
      // the proxy it could not make, and its connection may still be on the way. So it is
      // disposed now, which takes its object off the bus, its exported menu and its watch of
      // the panel before a new indicator takes the same paths; a connection arriving later
      // finds it without a menu and does nothing. Our reference is kept, so its disposal
      // (which is not safe to run twice) never runs again.
      g_object_run_dispose(G_OBJECT(indicator));
    } else {
      g_object_unref(indicator);
    }
  }
  if (s.menu != nullptr) {
    gtk_widget_destroy(s.menu);
    g_object_unref(s.menu);
    s.menu = nullptr;
  }
  s.items.clear();
}

Result<void> IndicatorTray::set_icon(tray::Image image) {
  if (!valid(image)) return support::fail("the tray icon is not a {}x{} RGBA image", image.width, image.height);
  auto r = gtk_->call([&]() -> Result<void> {
    if (!shown_) return support::fail("{}", stopped_ ? kStopped : kNotShown);
    VEL_ASSIGN_OR_RETURN(auto name, write_image(image));
    shown_->files.insert(name);
    shown_->icon = name;
    if (shown_->indicator != nullptr) {
      app_indicator_set_icon_full(shown_->indicator, name.c_str(), shown_->title.c_str());
    }
    return {};
  });
  if (!r) return support::fail("{}", kStopped);
  return *r;
}

Result<void> IndicatorTray::set_tooltip(std::string text) {
  auto r = gtk_->call([&]() -> Result<void> {
    if (!shown_) return support::fail("{}", stopped_ ? kStopped : kNotShown);
    shown_->title = text;
    if (shown_->indicator != nullptr) app_indicator_set_title(shown_->indicator, text.c_str());
    return {};
  });
  if (!r) return support::fail("{}", kStopped);
  return *r;
}

Result<void> IndicatorTray::set_item_enabled(std::string_view id, bool enabled) {
  auto r = gtk_->call([&]() -> Result<void> {
    if (!shown_) return support::fail("{}", stopped_ ? kStopped : kNotShown);
    auto entry = std::find_if(shown_->entries.begin(), shown_->entries.end(),
                              [&](const Shown::Entry& e) { return e.id == id; });
    if (entry == shown_->entries.end()) return support::fail("no tray menu item `{}`", id);
    entry->enabled = enabled;
    if (auto it = shown_->items.find(id); it != shown_->items.end()) {
      gtk_widget_set_sensitive(it->second, enabled ? TRUE : FALSE);
    }
    return {};
  });
  if (!r) return support::fail("{}", kStopped);
  return *r;
}

void IndicatorTray::take_down() {
  ++round_;
  if (!shown_) return;
  drop_indicator(false);
  if (shown_->bus != nullptr) g_object_unref(shown_->bus);
  for (const auto& name : shown_->files) {
    std::error_code ec;
    fs::remove(dir_ / (name + ".png"), ec);
  }
  shown_.reset();
  if (!dir_.empty()) {
    std::error_code ec;
    fs::remove(dir_, ec);
    dir_.clear();
  }
}

void IndicatorTray::remove() {
  (void)gtk_->call([this] { take_down(); });
}

void IndicatorTray::shutdown() {
  take_down();
  stopped_ = true;
}

}  // namespace velmorrith::platform::shell::desktop_detail
