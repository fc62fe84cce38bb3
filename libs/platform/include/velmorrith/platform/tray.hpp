#pragma once
// The notification-area icon: an RGBA image, a tooltip and a menu of items (id, label,
// enabled), with the pointer events on the icon and the chosen menu items reported to two
// handlers. One icon per Tray.
//
// Implementations: HeadlessTray keeps the icon as state that tests read and drive; a desktop
// shell adds one that shows a real indicator.
//
// Thread safety: every member may be called from any thread. The handlers are called on the
// thread that reports the event (the desktop shell's UI thread; for HeadlessTray, the caller
// of pointer()/choose()), never with a lock of the tray held, so a handler may call back in.

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "velmorrith/support/error.hpp"

namespace velmorrith::platform::tray {

using support::Result;

struct Image {
  std::uint32_t width = 0;  // pixels
  std::uint32_t height = 0;
  std::vector<std::uint8_t> rgba;  // rows top to bottom, 4 bytes a pixel
  bool operator==(const Image&) const = default;
};

struct MenuItem {
  std::string id;
  std::string label;
  bool enabled = true;
  bool operator==(const MenuItem&) const = default;
};

enum class MouseButton { left, right, middle };
enum class ButtonState { up, down };

// A pointer event on the icon.
struct PointerEvent {
  enum class Kind { click, double_click, enter, move, leave };
  Kind kind = Kind::click;
  MouseButton button = MouseButton::left;
  ButtonState state = ButtonState::up;  // for clicks: press (down) or release (up)
};

struct TrayConfig {
  Image icon;
  std::string tooltip;
  std::vector<MenuItem> menu;
  // The menu opens on a right click; when true, also on a left one.
  bool menu_on_left_click = false;
};

using PointerHandler = std::function<void(const PointerEvent&)>;
using MenuHandler = std::function<void(const std::string& item_id)>;

class Tray {
 public:
  virtual ~Tray() = default;
  // Shows the icon. Fails when it is shown already, when two items share an id, or when the
  // system refuses it.
  virtual Result<void> create(TrayConfig config, PointerHandler on_pointer, MenuHandler on_menu) = 0;
  // Each fails with "the tray icon is not shown" before create(), and for an unknown item with
  // "no tray menu item `<id>`".
  virtual Result<void> set_icon(Image image) = 0;
  virtual Result<void> set_tooltip(std::string text) = 0;
  virtual Result<void> set_item_enabled(std::string_view id, bool enabled) = 0;
  // Takes the icon away and drops the handlers (no event reaches them afterwards).
  virtual void remove() = 0;
};

// The icon as state.
class HeadlessTray final : public Tray {
 public:
  struct Snapshot {
    Image icon;
    std::string tooltip;
    std::vector<MenuItem> menu;
    bool menu_on_left_click = false;
  };

  Result<void> create(TrayConfig config, PointerHandler on_pointer, MenuHandler on_menu) override;
  Result<void> set_icon(Image image) override;
  Result<void> set_tooltip(std::string text) override;
  Result<void> set_item_enabled(std::string_view id, bool enabled) override;
  void remove() override;

  // The icon as shown now; nullopt when none is.
  [[nodiscard]] std::optional<Snapshot> snapshot() const;
  // Reports a pointer event as the system would; false when no icon is shown.
  bool pointer(PointerEvent e);
  // Chooses a menu item as the user would; false (and nothing reported) when no icon is
  // shown, the item is unknown or it is disabled.
  bool choose(std::string_view id);

 private:
  mutable std::mutex mutex_;  // guards everything below
  std::optional<Snapshot> shown_;
  PointerHandler on_pointer_;
  MenuHandler on_menu_;
};

}  // namespace velmorrith::platform::tray
