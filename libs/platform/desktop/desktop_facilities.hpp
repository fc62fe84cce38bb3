#pragma once
// The tray and the global shortcuts of the desktop backend, living on its GTK thread. Callers
// on other threads wait for the GTK thread's answer; what the user does (a menu item chosen, a
// key pressed) is handed to the shell's loop, never run on the GTK thread, so a handler that
// waits for the loop cannot block the windows. Once the GTK thread has stopped every call
// answers that the desktop has stopped.

#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "gtk_thread.hpp"
#include "velmorrith/platform/dialog.hpp"
#include "velmorrith/platform/shortcuts.hpp"
#include "velmorrith/platform/tray.hpp"

namespace velmorrith::platform::shell::desktop_detail {

class IndicatorTray final : public tray::Tray, public std::enable_shared_from_this<IndicatorTray> {
 public:
  IndicatorTray(std::shared_ptr<GtkThread> gtk, std::filesystem::path runtime_dir, std::string id);
  ~IndicatorTray() override;

  Result<void> create(tray::TrayConfig config, tray::PointerHandler on_pointer, tray::MenuHandler on_menu) override;
  Result<void> set_icon(tray::Image image) override;
  Result<void> set_tooltip(std::string text) override;
  Result<void> set_item_enabled(std::string_view id, bool enabled) override;
  void remove() override;

  // On the GTK thread, before it stops: takes the indicator away for good.
  void shutdown();
  // On the GTK thread: the indicator this thread is making missed the panel's watcher and is
  // made again (see the .cpp). Called from GLib's log handler.
  static void missed_watcher();

  struct Shown;

 private:
  // On the GTK thread.
  Result<std::string> write_image(const tray::Image& image);
  void make_indicator();
  void drop_indicator(bool missed);
  void take_down();

  std::shared_ptr<GtkThread> gtk_;
  std::filesystem::path root_;  // the runtime folder the images folder is made in
  std::string id_;
  // GTK thread only.
  std::filesystem::path dir_;  // the images folder, made on first use
  std::unique_ptr<Shown> shown_;
  std::uint64_t round_ = 0;  // which indicator a pending remake belongs to
  bool stopped_ = false;
};

class KeyGrabs final : public shortcuts::GlobalShortcuts {
 public:
  explicit KeyGrabs(std::shared_ptr<GtkThread> gtk);
  ~KeyGrabs() override;

  void set_listener(shortcuts::Listener listener) override;
  [[nodiscard]] bool is_registered(const shortcuts::Combination& c) const override;
  Result<void> register_combination(const shortcuts::Combination& c) override;
  Result<void> unregister(const shortcuts::Combination& c) override;
  Result<void> unregister_all() override;

  // On the GTK thread, before it stops: lets every grab go.
  void shutdown();
  // On the GTK thread: a grabbed key was pressed; the listener hears it on the shell's loop.
  void report(const shortcuts::Combination& c);

  struct Grab;

 private:
  void shutdown_grabs();

  std::shared_ptr<GtkThread> gtk_;
  mutable std::mutex mutex_;  // guards listener_, registered_
  shortcuts::Listener listener_;
  std::set<std::uint32_t> registered_;
  // GTK thread only.
  std::map<std::uint32_t, std::unique_ptr<Grab>> grabs_;
  bool initialised_ = false;
  bool stopped_ = false;
};

// GTK's file choosers (GtkFileChooserNative: the desktop portal's dialog where GTK is told to use
// one, its own otherwise), shown from the GTK thread without a parent window. A caller, which
// must be a blocking worker, waits for the user's answer; the GTK thread never waits. When the
// desktop stops, every open dialog goes and its caller is answered that none is available.
class GtkDialogs final : public dialog::Dialogs {
 public:
  explicit GtkDialogs(std::shared_ptr<GtkThread> gtk);
  ~GtkDialogs() override;

  dialog::SaveAnswer save_file(const std::string& suggested_name) override;
  dialog::Choice choose_folder() override;

  // On the GTK thread, before it stops: closes every open dialog.
  void shutdown();

  struct Open;

 private:
  struct Answer {
    bool chosen = false;
    std::string filename;
    std::string uri;
  };
  // nullopt: no dialog could be shown, or the desktop stopped before an answer.
  std::optional<Answer> ask(bool save, const std::string& suggested_name);
  // On the GTK thread.
  void answered(GtkNativeDialog* dialog, int response);
  void close_all();

  std::shared_ptr<GtkThread> gtk_;
  // GTK thread only.
  std::vector<std::unique_ptr<Open>> open_;
  bool stopped_ = false;
};

}  // namespace velmorrith::platform::shell::desktop_detail
