/*
 * Turns shortcut text such as "ctrl+shift+f5" into a combination with a canonical key name and a
 * numeric id, and keeps an in-memory registry whose combinations are pressed and released by call.
 * Registrations are compared by id, so parsed spellings that differ in letter case or modifier
 * order meet in one entry. A combination has to be registered before its presses and releases
 * reach the listener. One mutex guards the registrations, the combinations held elsewhere and the
 * listener.
 */
#include "velmorrith/platform/shortcuts.hpp"

#include <array>
#include <vector>

namespace velmorrith::platform::shortcuts {

namespace {

// Every key a combination may end with; a key's index is part of its combination's id.
constexpr std::array<std::string_view, 15> kNamedKeys{"Space", "Enter",  "Tab",      "Escape", "Backspace",
                                                      "Delete", "Insert", "Home",     "End",    "PageUp",
                                                      "PageDown", "Up",   "Down",     "Left",   "Right"};

char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool same_ignoring_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  }
  return true;
}

// The key's index in 0..(36 + 24 + named) and its canonical name; nullopt for an unknown key.
std::optional<std::pair<std::uint32_t, std::string>> key_of(std::string_view k) {
  // Indices come in blocks: A to Z take 0..25, the digits 26..35, F1 to F24 36..59 and the named
  // keys 60 upwards, so "7" gives 33 and "Enter" 61. Moving a block changes the ids built from it.
  if (k.size() == 1) {
    char c = k[0];
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (c >= 'A' && c <= 'Z') return std::pair{static_cast<std::uint32_t>(c - 'A'), std::string(1, c)};
    if (c >= '0' && c <= '9') return std::pair{static_cast<std::uint32_t>(26 + c - '0'), std::string(1, c)};
    return std::nullopt;
  }
  // A lone "F" was taken as a letter above. "f5" gives index 40 and the name "F5"; "F05" is
  // refused for its leading zero and "F25" for its range.
  if ((k[0] == 'F' || k[0] == 'f') && k.size() <= 3) {
    unsigned n = 0;
    for (char c : k.substr(1)) {
      if (c < '0' || c > '9') return std::nullopt;
      n = n * 10 + static_cast<unsigned>(c - '0');
    }
    if (k[1] == '0' || n < 1 || n > 24) return std::nullopt;
    return std::pair{36 + n - 1, "F" + std::to_string(n)};
  }
  for (std::size_t i = 0; i < kNamedKeys.size(); ++i) {
    if (same_ignoring_case(k, kNamedKeys[i])) return std::pair{static_cast<std::uint32_t>(60 + i), std::string(kNamedKeys[i])};
  }
  return std::nullopt;
}

std::optional<std::uint32_t> modifier_of(std::string_view m) {
  if (same_ignoring_case(m, "Ctrl") || same_ignoring_case(m, "Control")) return kCtrl;
  if (same_ignoring_case(m, "Shift")) return kShift;
  if (same_ignoring_case(m, "Alt")) return kAlt;
  if (same_ignoring_case(m, "Super")) return kSuper;
  return std::nullopt;
}

}  // namespace

std::uint32_t Combination::id() const {
  // The index stays below 75 and so fits the low 8 bits, with the modifiers above it. 0xFF stands
  // for an unknown key and cannot meet a known one, but unknown keys with equal modifiers share an
  // id.
  auto k = key_of(key);
  return (modifiers << 8) | (k ? k->first : 0xFF);
}

std::string Combination::text() const {
  std::string out;
  // The order of this list is the order of the output: "shift+ctrl+a", once parsed, prints as
  // "Ctrl+Shift+A".
  for (auto [bit, name] : {std::pair{kCtrl, "Ctrl"}, {kShift, "Shift"}, {kAlt, "Alt"}, {kSuper, "Super"}}) {
    if ((modifiers & bit) != 0) {
      out += name;
      out += '+';
    }
  }
  return out + key;
}

std::optional<Combination> parse(std::string_view text) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (;;) {
    auto plus = text.find('+', start);
    parts.push_back(text.substr(start, plus == std::string_view::npos ? std::string_view::npos : plus - start));
    if (plus == std::string_view::npos) break;
    start = plus + 1;
  }
  if (parts.size() < 2) return std::nullopt;  // no modifier
  Combination c;
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
    auto m = modifier_of(parts[i]);
    // A repeated modifier is refused under either name: in "Ctrl+Control+A" the second part finds
    // its bit already set. An empty part, as in "Ctrl++A", is no modifier and fails here too.
    if (!m || (c.modifiers & *m) != 0) return std::nullopt;
    c.modifiers |= *m;
  }
  auto key = key_of(parts.back());
  if (!key) return std::nullopt;
  c.key = std::move(key->second);
  return c;
}

void HeadlessShortcuts::set_listener(Listener listener) {
  std::lock_guard lk(mutex_);
  listener_ = std::move(listener);
}

bool HeadlessShortcuts::is_registered(const Combination& c) const {
  std::lock_guard lk(mutex_);
  return registered_.contains(c.id());
}

Result<void> HeadlessShortcuts::register_combination(const Combination& c) {
  std::lock_guard lk(mutex_);
  if (registered_.contains(c.id())) return support::fail("{} is registered already", c.text());
  if (held_elsewhere_.contains(c.id())) return support::fail("{} is held by another program", c.text());
  registered_.emplace(c.id(), c);
  return {};
}

Result<void> HeadlessShortcuts::unregister(const Combination& c) {
  std::lock_guard lk(mutex_);
  if (registered_.erase(c.id()) == 0) return support::fail("{} is not registered", c.text());
  return {};
}

Result<void> HeadlessShortcuts::unregister_all() {
  std::lock_guard lk(mutex_);
  registered_.clear();
  return {};
}

// Affects later registrations only: a combination registered before the call stays registered and
// still reports.
void HeadlessShortcuts::hold_elsewhere(const Combination& c, bool held) {
  std::lock_guard lk(mutex_);
  if (held) held_elsewhere_.insert(c.id());
  else held_elsewhere_.erase(c.id());
}

bool HeadlessShortcuts::press(const Combination& c) { return report(c, KeyState::pressed); }
bool HeadlessShortcuts::release(const Combination& c) { return report(c, KeyState::released); }

bool HeadlessShortcuts::report(const Combination& c, KeyState state) {
  Listener listener;
  {
    std::lock_guard lk(mutex_);
    if (!registered_.contains(c.id())) return false;
    // The copy lets the listener run without the mutex, so it may call back into this object
    // without a deadlock. A listener replaced in the meantime can still receive this one event.
    listener = listener_;
  }
  if (listener) listener(ShortcutEvent{c.id(), c, state});
  return true;
}

std::set<std::string> HeadlessShortcuts::registered() const {
  std::lock_guard lk(mutex_);
  std::set<std::string> out;
  for (const auto& [id, c] : registered_) out.insert(c.text());
  return out;
}

}  // namespace velmorrith::platform::shortcuts
