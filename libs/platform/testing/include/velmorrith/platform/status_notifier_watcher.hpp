#pragma once
// A StatusNotifierWatcher written for the tests: owns org.kde.StatusNotifierWatcher on the bus
// at `address`, says a host is present, and records the items that register. The test then
// reads an item's properties and its menu (com.canonical.dbusmenu) and clicks menu entries as
// a panel would.
//
// Thread safety: construct and destroy on the test's thread; the rest from any thread.

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace velmorrith::platform::testing {

struct IndicatorItem {
  std::string bus_name;     // the item's unique name on the bus
  std::string object_path;  // where its StatusNotifierItem lives
};

struct IndicatorMenuEntry {
  int id = 0;
  std::string label;
  bool enabled = true;
  bool visible = true;
};

class StatusNotifierWatcher {
 public:
  explicit StatusNotifierWatcher(const std::string& address);
  ~StatusNotifierWatcher();
  StatusNotifierWatcher(const StatusNotifierWatcher&) = delete;
  StatusNotifierWatcher& operator=(const StatusNotifierWatcher&) = delete;
  // False when the name could not be taken.
  [[nodiscard]] bool ready() const { return ready_; }

  // The first item that registered within `timeout`.
  [[nodiscard]] std::optional<IndicatorItem> wait_for_item(std::chrono::milliseconds timeout = std::chrono::seconds(15)) const;
  // A string property of the item's org.kde.StatusNotifierItem ("Title", "IconName",
  // "IconThemePath", "Status") or its "Menu" object path.
  [[nodiscard]] std::optional<std::string> property(const IndicatorItem& item, const std::string& name) const;
  // The menu's top-level entries (separators and hidden ones included), once the item's menu
  // is on the bus (within `timeout`: it may come a moment after the item registered).
  [[nodiscard]] std::optional<std::vector<IndicatorMenuEntry>> menu(
      const IndicatorItem& item, std::chrono::milliseconds timeout = std::chrono::seconds(15)) const;
  // Sends the menu's "clicked" event to the entry with that label; false when there is none.
  bool click(const IndicatorItem& item, const std::string& label) const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
  bool ready_ = false;
};

}  // namespace velmorrith::platform::testing
