#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <set>
#include <system_error>

#include "desktop_facilities.hpp"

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

}  // namespace

struct IndicatorTray::Shown {
  AppIndicator* indicator = nullptr;
  GtkWidget* menu = nullptr;
  std::map<std::string, GtkWidget*, std::less<>> items;
  tray::MenuHandler on_menu;
  std::set<std::string> files;  // the images written for this icon
};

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
    shown_ = std::move(shown);
    auto name = write_image(config.icon);
    if (!name) {
      shown_.reset();
      return std::unexpected(name.error());
    }
    shown_->files.insert(*name);
    // The indicator finds its bus connection asynchronously, and made active before that has
    // arrived it loses its registration with the panel for good. The session connection is
    // made first (it is shared), so the indicator's request and ours below are answered in turn
    // on this thread: ours, which comes second, makes it active.
    if (GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr); bus != nullptr) {
      g_object_unref(bus);
    }
    shown_->indicator = app_indicator_new(id_.c_str(), name->c_str(), APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
    app_indicator_set_icon_theme_path(shown_->indicator, dir_.c_str());
    app_indicator_set_icon_full(shown_->indicator, name->c_str(), config.tooltip.c_str());
    app_indicator_set_title(shown_->indicator, config.tooltip.c_str());
    shown_->menu = gtk_menu_new();
    g_object_ref_sink(shown_->menu);
    for (const auto& item : config.menu) {
      GtkWidget* w = gtk_menu_item_new_with_label(item.label.c_str());
      gtk_widget_set_sensitive(w, item.enabled ? TRUE : FALSE);
      g_object_set_data_full(G_OBJECT(w), "velmorrith-item", g_strdup(item.id.c_str()), g_free);
      g_signal_connect(w, "activate", G_CALLBACK(+[](GtkMenuItem* mi, gpointer p) {
                         auto* self = static_cast<IndicatorTray*>(p);
                         const char* id = static_cast<const char*>(g_object_get_data(G_OBJECT(mi), "velmorrith-item"));
                         if (!self->shown_ || id == nullptr || !gtk_widget_get_sensitive(GTK_WIDGET(mi))) return;
                         tray::MenuHandler handler = self->shown_->on_menu;
                         if (!handler) return;
                         (void)self->gtk_->to_loop([handler, item = std::string(id)] { handler(item); });
                       }),
                       this);
      gtk_menu_shell_append(GTK_MENU_SHELL(shown_->menu), w);
      gtk_widget_show(w);
      shown_->items[item.id] = w;
    }
    app_indicator_set_menu(shown_->indicator, GTK_MENU(shown_->menu));
    // A middle click (the host's secondary activation) chooses the first item.
    if (!config.menu.empty()) {
      app_indicator_set_secondary_activate_target(shown_->indicator, shown_->items[config.menu.front().id]);
    }
    struct Activation {
      std::weak_ptr<IndicatorTray> tray;
      std::uint64_t round;
    };
    auto* activation = new Activation{weak_from_this(), ++round_};
    g_bus_get(G_BUS_TYPE_SESSION, nullptr,
              [](GObject*, GAsyncResult* res, gpointer p) {
                std::unique_ptr<Activation> a(static_cast<Activation*>(p));
                if (GDBusConnection* bus = g_bus_get_finish(res, nullptr); bus != nullptr) g_object_unref(bus);
                auto self = a->tray.lock();
                if (!self || !self->shown_ || self->round_ != a->round) return;
                app_indicator_set_status(self->shown_->indicator, APP_INDICATOR_STATUS_ACTIVE);
              },
              activation);
    return {};
  });
  if (!r) return support::fail("{}", kStopped);
  return *r;
}

Result<void> IndicatorTray::set_icon(tray::Image image) {
  if (!valid(image)) return support::fail("the tray icon is not a {}x{} RGBA image", image.width, image.height);
  auto r = gtk_->call([&]() -> Result<void> {
    if (!shown_) return support::fail("{}", stopped_ ? kStopped : kNotShown);
    auto name = write_image(image);
    if (!name) return std::unexpected(name.error());
    shown_->files.insert(*name);
    const char* title = app_indicator_get_title(shown_->indicator);
    app_indicator_set_icon_full(shown_->indicator, name->c_str(), title != nullptr ? title : "");
    return {};
  });
  if (!r) return support::fail("{}", kStopped);
  return *r;
}

Result<void> IndicatorTray::set_tooltip(std::string text) {
  auto r = gtk_->call([&]() -> Result<void> {
    if (!shown_) return support::fail("{}", stopped_ ? kStopped : kNotShown);
    app_indicator_set_title(shown_->indicator, text.c_str());
    return {};
  });
  if (!r) return support::fail("{}", kStopped);
  return *r;
}

Result<void> IndicatorTray::set_item_enabled(std::string_view id, bool enabled) {
  auto r = gtk_->call([&]() -> Result<void> {
    if (!shown_) return support::fail("{}", stopped_ ? kStopped : kNotShown);
    auto it = shown_->items.find(id);
    if (it == shown_->items.end()) return support::fail("no tray menu item `{}`", id);
    gtk_widget_set_sensitive(it->second, enabled ? TRUE : FALSE);
    return {};
  });
  if (!r) return support::fail("{}", kStopped);
  return *r;
}

void IndicatorTray::take_down() {
  ++round_;
  if (!shown_) return;
  app_indicator_set_status(shown_->indicator, APP_INDICATOR_STATUS_PASSIVE);
  g_object_unref(shown_->indicator);
  gtk_widget_destroy(shown_->menu);
  g_object_unref(shown_->menu);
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
