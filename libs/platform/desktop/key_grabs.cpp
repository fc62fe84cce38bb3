/*
 * Turns shortcut combinations into desktop-wide key grabs through keybinder and reports presses to
 * a single listener. Registering and unregistering run their work through gtk_->call, so the grab
 * table and flags need no lock there; the listener and the set of registered ids are shared with
 * callers and sit behind mutex_. A press travels from on_key to report, which hands the listener
 * call to to_loop.
 */
#include <gtk/gtk.h>
#include <keybinder.h>

#include "desktop_facilities.hpp"
#include "velmorrith/platform/desktop.hpp"

namespace velmorrith::platform::shell {

// Modifiers come out in a fixed order, then the key: Ctrl and Shift with "PageUp" give
// "<Ctrl><Shift>Page_Up". A key without an entry in kNames passes through as it is.
std::string accelerator_text(const shortcuts::Combination& c) {
  std::string out;
  if (c.modifiers & shortcuts::kCtrl) out += "<Ctrl>";
  if (c.modifiers & shortcuts::kShift) out += "<Shift>";
  if (c.modifiers & shortcuts::kAlt) out += "<Alt>";
  if (c.modifiers & shortcuts::kSuper) out += "<Super>";
  // GDK's key names where ours differ.
  static constexpr std::pair<std::string_view, std::string_view> kNames[] = {
      {"Space", "space"},         {"Enter", "Return"}, {"Backspace", "BackSpace"},
      {"PageUp", "Page_Up"},      {"PageDown", "Page_Down"},
  };
  for (auto [ours, gdk] : kNames) {
    if (c.key == ours) return out + std::string(gdk);
  }
  return out + c.key;
}

namespace desktop_detail {

namespace {
constexpr std::string_view kStopped = "the desktop has stopped";
}

// Handed to keybinder as a raw pointer, so it must stay at one address until its accelerator is
// unbound.
struct KeyGrabs::Grab {
  KeyGrabs* owner;
  shortcuts::Combination combination;
  std::string accelerator;
};

namespace {

void on_key(const char*, void* p) {
  auto* grab = static_cast<KeyGrabs::Grab*>(p);
  grab->owner->report(grab->combination);
}

}  // namespace

KeyGrabs::KeyGrabs(std::shared_ptr<GtkThread> gtk) : gtk_(std::move(gtk)) {}
// The grabs' handlers point here: they go first (nothing if the thread stopped, as shutdown()
// let them go then).
KeyGrabs::~KeyGrabs() { (void)gtk_->call([this] { shutdown_grabs(); }); }

void KeyGrabs::report(const shortcuts::Combination& c) {
  shortcuts::Listener listener;
  {
    // Copy under the lock and release it before posting, so the listener never runs with mutex_
    // held.
    std::lock_guard lk(mutex_);
    listener = listener_;
  }
  if (!listener) return;
  shortcuts::ShortcutEvent e{c.id(), c, shortcuts::KeyState::pressed};
  (void)gtk_->to_loop([listener, e] { listener(e); });
}

void KeyGrabs::set_listener(shortcuts::Listener listener) {
  std::lock_guard lk(mutex_);
  listener_ = std::move(listener);
}

bool KeyGrabs::is_registered(const shortcuts::Combination& c) const {
  std::lock_guard lk(mutex_);
  return registered_.contains(c.id());
}

Result<void> KeyGrabs::register_combination(const shortcuts::Combination& c) {
  auto r = gtk_->call([&]() -> Result<void> {
    if (stopped_) return support::fail("{}", kStopped);
    // One grab per id: emplace would keep the old entry and free the new Grab while keybinder
    // still pointed at it.
    if (grabs_.contains(c.id())) return support::fail("{} is registered already", c.text());
    if (!initialised_) {
      keybinder_init();
      // Keys are matched by key code and modifiers as grabbed: the "cooked" matching takes
      // Shift as used up by the letter and would never match "Ctrl+Shift+K".
      keybinder_set_use_cooked_accelerators(FALSE);
      initialised_ = true;
    }
    auto grab = std::make_unique<Grab>(Grab{this, c, accelerator_text(c)});
    // A grab another client holds is refused by the server: the registration fails.
    if (keybinder_bind_full(grab->accelerator.c_str(), &on_key, grab.get(), nullptr) == FALSE) {
      return support::fail("{} is held by another program", c.text());
    }
    grabs_.emplace(c.id(), std::move(grab));
    std::lock_guard lk(mutex_);
    registered_.insert(c.id());
    return {};
  });
  // The outer result fails when the call could not run; the inner one carries the lambda's own
  // outcome.
  if (!r) return support::fail("{}", kStopped);
  return *r;
}

Result<void> KeyGrabs::unregister(const shortcuts::Combination& c) {
  auto r = gtk_->call([&]() -> Result<void> {
    auto it = grabs_.find(c.id());
    if (it == grabs_.end()) return support::fail("{} is not registered", c.text());
    // Unbind before erasing, as the erase frees both the accelerator text and the Grab given to
    // the handler.
    keybinder_unbind(it->second->accelerator.c_str(), &on_key);
    grabs_.erase(it);
    std::lock_guard lk(mutex_);
    registered_.erase(c.id());
    return {};
  });
  if (!r) return support::fail("{}", kStopped);
  return *r;
}

Result<void> KeyGrabs::unregister_all() {
  // Leaves stopped_ alone, so combinations can be registered again afterwards.
  auto r = gtk_->call([this] { shutdown_grabs(); });
  if (!r) return support::fail("{}", kStopped);
  return {};
}

void KeyGrabs::shutdown_grabs() {
  for (auto& [id, grab] : grabs_) keybinder_unbind(grab->accelerator.c_str(), &on_key);
  grabs_.clear();
  std::lock_guard lk(mutex_);
  registered_.clear();
}

// Touches grabs_ directly rather than through gtk_->call, so it must run where those calls run.
// Later registrations then fail with kStopped.
void KeyGrabs::shutdown() {
  shutdown_grabs();
  stopped_ = true;
}

}  // namespace desktop_detail
}  // namespace velmorrith::platform::shell
