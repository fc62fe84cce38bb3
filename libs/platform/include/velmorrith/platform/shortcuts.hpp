#pragma once
// System-wide keyboard shortcuts: combinations of modifiers and one key that this program
// registers, each known by a number that comes back with every press and release.
//
// Text form: modifier names and one key joined by "+", the key last, as in "Ctrl+Shift+K".
// Modifiers are Ctrl (or Control), Shift, Alt and Super, in any order and any letter case,
// each at most once. Keys are a letter or digit, F1 to F24, or one of Space, Enter, Tab,
// Escape, Backspace, Delete, Insert, Home, End, PageUp, PageDown, Up, Down, Left, Right.
// A combination without a modifier does not parse: a bare key would take that key from
// every other program.
//
// Implementations: HeadlessShortcuts keeps the table as state and lets tests press keys and
// mark combinations as held by another program; a desktop shell adds one that grabs real keys.
//
// Thread safety: every member may be called from any thread. An implementation bound to a UI
// thread carries register/unregister out there and waits for the outcome; called on that
// thread, it runs them inline, so no caller waits on itself. The listener is called on the
// thread that reports the key, never with a lock of the facility held.

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "velmorrith/support/error.hpp"

namespace velmorrith::platform::shortcuts {

using support::Result;

enum Modifier : std::uint32_t { kCtrl = 1, kShift = 2, kAlt = 4, kSuper = 8 };

struct Combination {
  std::uint32_t modifiers = 0;  // Modifier bits, at least one
  std::string key;              // the key's canonical name ("K", "F9", "Space")

  // The number the facility reports with this combination's events: the same combination
  // always gets the same one, and two different ones never share it.
  [[nodiscard]] std::uint32_t id() const;
  // Canonical text: modifiers in the order Ctrl, Shift, Alt, Super, then the key.
  [[nodiscard]] std::string text() const;
  bool operator==(const Combination&) const = default;
};

// nullopt when `text` is not a combination with at least one modifier.
[[nodiscard]] std::optional<Combination> parse(std::string_view text);

enum class KeyState { pressed, released };

struct ShortcutEvent {
  std::uint32_t id = 0;  // Combination::id()
  Combination combination;
  KeyState state = KeyState::pressed;
};

using Listener = std::function<void(const ShortcutEvent&)>;

class GlobalShortcuts {
 public:
  virtual ~GlobalShortcuts() = default;
  // Receives every press and release of a registered combination; set once, before use.
  virtual void set_listener(Listener listener) = 0;
  // Whether this program has the combination registered.
  [[nodiscard]] virtual bool is_registered(const Combination& c) const = 0;
  // Fails when this program has it already or another program holds it.
  virtual Result<void> register_combination(const Combination& c) = 0;
  // Fails when this program does not have it registered.
  virtual Result<void> unregister(const Combination& c) = 0;
  virtual Result<void> unregister_all() = 0;
};

class HeadlessShortcuts final : public GlobalShortcuts {
 public:
  void set_listener(Listener listener) override;
  [[nodiscard]] bool is_registered(const Combination& c) const override;
  Result<void> register_combination(const Combination& c) override;
  Result<void> unregister(const Combination& c) override;
  Result<void> unregister_all() override;

  // Marks a combination as taken by another program (or frees it again).
  void hold_elsewhere(const Combination& c, bool held = true);
  // Reports the key as the system would: false (nothing reported) unless it is registered.
  bool press(const Combination& c);
  bool release(const Combination& c);
  // The registered combinations' canonical texts.
  [[nodiscard]] std::set<std::string> registered() const;

 private:
  bool report(const Combination& c, KeyState state);

  mutable std::mutex mutex_;  // guards everything below
  Listener listener_;
  std::map<std::uint32_t, Combination> registered_;
  std::set<std::uint32_t> held_elsewhere_;
};

}  // namespace velmorrith::platform::shortcuts
