// The tray, global-shortcut and autostart facilities: key combinations as text, the headless
// doubles' tables and events, and the XDG autostart entry read back through a Desktop Entry
// parser written here.
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "velmorrith/platform/autostart.hpp"
#include "velmorrith/platform/shortcuts.hpp"
#include "velmorrith/platform/tray.hpp"

namespace fs = std::filesystem;
using namespace velmorrith::platform;

namespace {

// A combination is at least one modifier plus exactly one key. Modifier names match in either case
// and order, "Control" counts as "Ctrl", and the parsed value prints back in one fixed spelling:
// "shift+ctrl+k" becomes "Ctrl+Shift+K".
TEST(ShortcutText, ParsesModifiersAndOneKey) {
  struct Case {
    const char* text;
    const char* canonical;  // nullptr: does not parse
  };
  // The refused rows mark the edges: a key with no modifier, a repeated or unknown modifier, no
  // key or two keys, function keys outside F1 to F24 or with a leading zero, empty parts, and a
  // non-ASCII key.
  const Case cases[] = {
      {"Ctrl+Shift+K", "Ctrl+Shift+K"},  {"shift+ctrl+k", "Ctrl+Shift+K"}, {"Control+Alt+F9", "Ctrl+Alt+F9"},
      {"Super+Space", "Super+Space"},    {"Alt+pagedown", "Alt+PageDown"}, {"Ctrl+7", "Ctrl+7"},
      {"Ctrl+F24", "Ctrl+F24"},          {"F9", nullptr},                  {"K", nullptr},
      {"Ctrl+Ctrl+K", nullptr},          {"Ctrl+", nullptr},               {"Ctrl+Shift", nullptr},
      {"Ctrl+K+L", nullptr},             {"Ctrl+F25", nullptr},            {"Ctrl+F0", nullptr},
      {"Ctrl+F01", nullptr},             {"Hyper+K", nullptr},             {"", nullptr},
      {"+K", nullptr},                   {"Ctrl+é", nullptr},
  };
  for (const auto& c : cases) {
    auto got = shortcuts::parse(c.text);
    if (c.canonical == nullptr) {
      EXPECT_FALSE(got) << c.text;
    } else {
      ASSERT_TRUE(got) << c.text;
      EXPECT_EQ(got->text(), c.canonical) << c.text;
    }
  }
}

TEST(ShortcutText, IdsAreStableAndDistinct) {
  // Four modifier sets by eight keys give 32 combinations; insert() reports false for an id
  // already in the set, so two that share an id fail here.
  std::set<std::uint32_t> ids;
  std::vector<std::string> keys{"A", "Z", "0", "9", "F1", "F24", "Space", "Right"};
  for (auto mods : {"Ctrl", "Shift", "Ctrl+Shift", "Ctrl+Shift+Alt+Super"}) {
    for (const auto& k : keys) {
      auto c = shortcuts::parse(std::string(mods) + "+" + k);
      ASSERT_TRUE(c);
      // Parsing the canonical text again must give the same id, so an id depends on the
      // combination and not on how it was typed.
      EXPECT_EQ(shortcuts::parse(c->text())->id(), c->id());
      EXPECT_TRUE(ids.insert(c->id()).second) << c->text();
    }
  }
}

TEST(HeadlessShortcuts, TableHeldElsewhereAndEvents) {
  shortcuts::HeadlessShortcuts s;
  std::vector<shortcuts::ShortcutEvent> seen;
  s.set_listener([&](const shortcuts::ShortcutEvent& e) { seen.push_back(e); });
  auto k = *shortcuts::parse("Ctrl+Shift+K");
  auto j = *shortcuts::parse("Ctrl+J");
  EXPECT_FALSE(s.press(k));  // not registered: nothing reported
  ASSERT_TRUE(s.register_combination(k));
  EXPECT_FALSE(s.register_combination(k));  // this program holds it already
  s.hold_elsewhere(j);
  auto refused = s.register_combination(j);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "Ctrl+J is held by another program");
  EXPECT_TRUE(s.press(k));
  EXPECT_TRUE(s.release(k));
  // Just the press and the release of the registered combination arrive; the press before
  // registration added nothing.
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].id, k.id());
  EXPECT_EQ(seen[0].state, shortcuts::KeyState::pressed);
  EXPECT_EQ(seen[1].state, shortcuts::KeyState::released);
  // The refused registration left no entry behind, so there is nothing to unregister.
  EXPECT_FALSE(s.unregister(j));
  ASSERT_TRUE(s.unregister_all());
  EXPECT_TRUE(s.registered().empty());
  EXPECT_FALSE(s.press(k));
  EXPECT_EQ(seen.size(), 2u);
}

TEST(HeadlessTray, StateAndEvents) {
  tray::HeadlessTray t;
  // No tray exists before create(), so changing it is refused.
  EXPECT_FALSE(t.set_tooltip("x"));
  int pointer_events = 0;
  std::vector<std::string> chosen;
  tray::TrayConfig cfg;
  // A 2 by 1 icon at four RGBA bytes a pixel needs 2 * 1 * 4 = 8 bytes; dropping one below leaves
  // 7, and create() refuses it.
  cfg.icon = {2, 1, std::vector<std::uint8_t>(8, 7)};
  cfg.tooltip = "Tip";
  cfg.menu = {{"a", "A", true}, {"b", "B", false}};
  auto dup = cfg;
  // Menu ids must be unique, because choose() and set_item_enabled() find an item by its id alone.
  dup.menu.push_back({"a", "again", true});
  EXPECT_FALSE(t.create(dup, {}, {}));
  auto bad = cfg;
  bad.icon.rgba.pop_back();
  EXPECT_FALSE(t.create(bad, {}, {}));
  ASSERT_TRUE(t.create(cfg, [&](const tray::PointerEvent&) {
    ++pointer_events;
    t.set_tooltip("from the handler");  // handlers may call back in
  }, [&](const std::string& id) { chosen.push_back(id); }));
  // One tray at a time: a second create() is refused until remove(). The two failed attempts above
  // therefore must not have left a tray behind.
  EXPECT_FALSE(t.create(cfg, {}, {}));
  EXPECT_TRUE(t.pointer({}));
  EXPECT_EQ(pointer_events, 1);
  EXPECT_EQ(t.snapshot()->tooltip, "from the handler");
  EXPECT_TRUE(t.choose("a"));
  EXPECT_FALSE(t.choose("b"));  // disabled
  EXPECT_FALSE(t.choose("c"));
  ASSERT_TRUE(t.set_item_enabled("b", true));
  EXPECT_TRUE(t.choose("b"));
  EXPECT_EQ(t.set_item_enabled("c", true).error().message, "no tray menu item `c`");
  // Choosing the disabled item or an unknown id never reached the callback, so "b" appears once,
  // from after it was enabled.
  EXPECT_EQ(chosen, (std::vector<std::string>{"a", "b"}));
  t.remove();
  EXPECT_FALSE(t.snapshot());
  EXPECT_FALSE(t.pointer({}));
}

// ---- autostart

// Reads an Exec value as the Desktop Entry rules say: the value's own escapes first, then the
// quoting, then "%%".
std::vector<std::string> parse_exec(const std::string& value) {
  // Two layers of escaping come off in turn. A dollar sign stored as \\$ becomes \$ in this pass,
  // and the quoting pass below then makes it $.
  std::string unescaped;
  for (std::size_t i = 0; i < value.size(); ++i) {
    if (value[i] == '\\' && i + 1 < value.size()) {
      char n = value[++i];
      unescaped += n == 's' ? ' ' : n == 'n' ? '\n' : n == 't' ? '\t' : n == 'r' ? '\r' : n;
    } else {
      unescaped += value[i];
    }
  }
  std::vector<std::string> args;
  std::string cur;
  // in_arg is kept apart from cur so that "" still yields an empty argument, while a run of spaces
  // yields none.
  bool in_arg = false, quoted = false;
  for (std::size_t i = 0; i < unescaped.size(); ++i) {
    char c = unescaped[i];
    if (quoted) {
      // Within quotes a backslash escapes only a double quote, backquote, dollar sign or
      // backslash; before another character it stays as text.
      if (c == '\\' && i + 1 < unescaped.size() && std::string("\"`$\\").find(unescaped[i + 1]) != std::string::npos) {
        cur += unescaped[++i];
      } else if (c == '"') {
        // in_arg stays set after the closing quote, so text right behind it joins the same
        // argument: "a"b reads as ab.
        quoted = false;
      } else {
        cur += c;
      }
    } else if (c == '"') {
      quoted = in_arg = true;
    } else if (c == ' ') {
      if (in_arg) args.push_back(cur);
      cur.clear();
      in_arg = false;
    } else {
      cur += c;
      in_arg = true;
    }
  }
  // The last argument has no space after it to push it.
  if (in_arg) args.push_back(cur);
  for (auto& a : args) {
    std::string out;
    for (std::size_t i = 0; i < a.size(); ++i) {
      out += a[i];
      // The first percent sign is already copied, so skipping the second turns 100%% into 100%. A
      // single one stays as it is.
      if (a[i] == '%' && i + 1 < a.size() && a[i + 1] == '%') ++i;
    }
    a = out;
  }
  return args;
}

// Returns the first line with that key, whatever group it is in, or an empty string if the key or
// the file is missing.
std::string entry_value(const fs::path& file, const std::string& key) {
  std::ifstream in(file);
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with(key + "=")) return line.substr(key.size() + 1);
  }
  return {};
}

// Points XDG_CONFIG_HOME at a fresh temporary folder, so the tests don't touch the user's own
// autostart entries. The variable belongs to the whole process, so each test declares this before
// it asks for an autostart object.
struct ConfigHome {
  fs::path dir;
  ConfigHome() {
    // mkdtemp writes the final name into this buffer, so it must be a writable array and not a
    // string literal.
    char tmpl[] = "/tmp/velmorrith-autostart-XXXXXX";
    dir = ::mkdtemp(tmpl);
    ::setenv("XDG_CONFIG_HOME", dir.c_str(), 1);
  }
  ~ConfigHome() {
    ::unsetenv("XDG_CONFIG_HOME");
    fs::remove_all(dir);
  }
  [[nodiscard]] fs::path entry() const { return dir / "autostart" / "com.example.app.desktop"; }
};

TEST(XdgAutostart, EnableDisableAndWhatCountsAsOurs) {
  ConfigHome home;
  auto a = autostart::xdg_autostart({"com.example.app", "Example", {"--hidden"}, fs::path("/opt/example/app")});
  EXPECT_EQ(a->is_enabled().value(), false);
  ASSERT_TRUE(a->disable());  // nothing to take away
  ASSERT_TRUE(a->enable());
  EXPECT_EQ(a->is_enabled().value(), true);
  EXPECT_EQ(entry_value(home.entry(), "Exec"), "\"/opt/example/app\" --hidden");
  // += appends to the file name without a separator, giving com.example.app.desktop.partial;
  // enable() must not leave such a file behind.
  EXPECT_FALSE(fs::exists(fs::path(home.entry()) += ".partial"));
  ASSERT_TRUE(a->disable());
  EXPECT_FALSE(fs::exists(home.entry()));

  // Hidden by the user: off. Someone else's entry of that name: off, and left in place.
  ASSERT_TRUE(a->enable());
  { std::ofstream(home.entry(), std::ios::app) << "Hidden=true\n"; }
  // The temporary stream closes at the end of its statement, so the added line is on disk before
  // this reads the entry.
  EXPECT_EQ(a->is_enabled().value(), false);
  { std::ofstream(home.entry()) << "[Desktop Entry]\nType=Application\nExec=/usr/bin/other\n"; }
  EXPECT_EQ(a->is_enabled().value(), false);
  // Disabling succeeds because our autostart is already off, yet the other program's file must
  // survive it.
  ASSERT_TRUE(a->disable());
  EXPECT_TRUE(fs::exists(home.entry()));
  // Our key outside the main group does not count.
  { std::ofstream(home.entry()) << "[Desktop Entry]\nType=Application\n[Other]\nX-Velmorrith-Autostart=true\n"; }
  EXPECT_EQ(a->is_enabled().value(), false);
}

TEST(XdgAutostart, ProgramPathReadsBackExactly) {
  ConfigHome home;
  // Each path needs a different part of the escaping: quotes for the space, backslashes for the
  // quoting characters, doubled percent signs, and \n for the line break, which would otherwise
  // end the Exec line early.
  for (std::string path : {std::string("/opt/my apps/velmorrith"), std::string("/opt/\"quoted\"/v"),
                           std::string("/opt/100%/v%u"), std::string("/opt/$HOME/`x`/v"),
                           std::string("/opt/back\\slash/v"), std::string("/opt/new\nline/v")}) {
    auto a = autostart::xdg_autostart({"com.example.app", "Example", {"--hidden"}, fs::path(path)});
    ASSERT_TRUE(a->enable()) << path;
    EXPECT_EQ(parse_exec(entry_value(home.entry(), "Exec")), (std::vector<std::string>{path, "--hidden"})) << path;
  }
}

TEST(XdgAutostart, FallsBackToHomeAndFailsWithoutEither) {
  ConfigHome home;
  ::setenv("XDG_CONFIG_HOME", "relative/path", 1);  // not absolute: ignored
  const char* old_home = std::getenv("HOME");
  // Copied before HOME is changed, since setenv may invalidate the pointer getenv returned.
  std::string saved = old_home ? old_home : "";
  ::setenv("HOME", home.dir.c_str(), 1);
  EXPECT_EQ(autostart::autostart_dir().value(), home.dir / ".config" / "autostart");
  ::unsetenv("HOME");
  auto a = autostart::xdg_autostart({"com.example.app", "Example", {}, fs::path("/x")});
  // This checks the result itself and not the bool inside it: with no usable folder the answer is
  // an error, not "off".
  EXPECT_FALSE(a->is_enabled());
  EXPECT_FALSE(a->enable());
  // ConfigHome looks after XDG_CONFIG_HOME only, so HOME is put back here for the tests that
  // follow.
  if (old_home) ::setenv("HOME", saved.c_str(), 1);
}

TEST(XdgAutostart, UnwritableFolderIsAnError) {
  ConfigHome home;
  { std::ofstream(home.dir / "autostart") << "a file where the folder goes"; }
  // A plain file holds the folder's name, so creating the folder fails even for root, which
  // permission bits would not stop.
  auto a = autostart::xdg_autostart({"com.example.app", "Example", {}, fs::path("/x")});
  auto r = a->enable();
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message.find("could not create"), std::string::npos) << r.error().message;
}

}  // namespace
