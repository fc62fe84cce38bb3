/*
 * Keeps a tray icon purely in memory, so that its state can be read back and its events triggered
 * by plain calls. create() fills `shown_`, the setters fail unless it is filled, and remove()
 * empties it again. pointer() and choose() play the user's part and run the stored handlers on the
 * caller's thread. `mutex_` guards the snapshot and both handlers.
 */
#include "velmorrith/platform/tray.hpp"

#include <set>

namespace velmorrith::platform::tray {

namespace {
constexpr std::string_view kNotShown = "the tray icon is not shown";
}

Result<void> HeadlessTray::create(TrayConfig config, PointerHandler on_pointer, MenuHandler on_menu) {
  std::set<std::string_view> ids;
  for (const auto& item : config.menu) {
    if (!ids.insert(item.id).second) return support::fail("the tray menu holds the item `{}` twice", item.id);
  }
  // The product is computed in std::size_t: a 16x16 icon needs 16 * 16 * 4 = 1024 bytes. Width 0
  // has its own test because an empty buffer would match a product of 0.
  if (config.icon.rgba.size() != std::size_t{config.icon.width} * config.icon.height * 4 || config.icon.width == 0) {
    return support::fail("the tray icon is not a {}x{} RGBA image", config.icon.width, config.icon.height);
  }
  std::lock_guard lk(mutex_);
  // Tested before anything is moved, so a refused call leaves the icon on show and its handlers as
  // they were.
  if (shown_) return support::fail("the tray icon is shown already");
  shown_ = Snapshot{std::move(config.icon), std::move(config.tooltip), std::move(config.menu), config.menu_on_left_click};
  on_pointer_ = std::move(on_pointer);
  on_menu_ = std::move(on_menu);
  return {};
}

Result<void> HeadlessTray::set_icon(Image image) {
  if (image.rgba.size() != std::size_t{image.width} * image.height * 4 || image.width == 0) {
    return support::fail("the tray icon is not a {}x{} RGBA image", image.width, image.height);
  }
  std::lock_guard lk(mutex_);
  if (!shown_) return support::fail("{}", kNotShown);
  shown_->icon = std::move(image);
  return {};
}

Result<void> HeadlessTray::set_tooltip(std::string text) {
  std::lock_guard lk(mutex_);
  if (!shown_) return support::fail("{}", kNotShown);
  shown_->tooltip = std::move(text);
  return {};
}

Result<void> HeadlessTray::set_item_enabled(std::string_view id, bool enabled) {
  std::lock_guard lk(mutex_);
  if (!shown_) return support::fail("{}", kNotShown);
  for (auto& item : shown_->menu) {
    if (item.id == id) {
      item.enabled = enabled;
      return {};
    }
  }
  return support::fail("no tray menu item `{}`", id);
}

void HeadlessTray::remove() {
  std::lock_guard lk(mutex_);
  shown_.reset();
  on_pointer_ = nullptr;
  on_menu_ = nullptr;
}

std::optional<HeadlessTray::Snapshot> HeadlessTray::snapshot() const {
  std::lock_guard lk(mutex_);
  return shown_;
}

bool HeadlessTray::pointer(PointerEvent e) {
  PointerHandler handler;
  {
    std::lock_guard lk(mutex_);
    if (!shown_) return false;
    // Copied under the lock but called after its release, so the handler can itself call remove()
    // or a setter.
    handler = on_pointer_;
  }
  if (handler) handler(e);
  return true;
}

bool HeadlessTray::choose(std::string_view id) {
  MenuHandler handler;
  {
    std::lock_guard lk(mutex_);
    if (!shown_) return false;
    bool usable = false;
    // An unknown id and a disabled item are refused alike. create() keeps ids unique, so at most
    // one item matches.
    for (const auto& item : shown_->menu) usable = usable || (item.id == id && item.enabled);
    if (!usable) return false;
    handler = on_menu_;
  }
  if (handler) handler(std::string(id));
  return true;
}

}  // namespace velmorrith::platform::tray
