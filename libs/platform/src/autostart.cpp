/*
 * Turns start-at-login on and off by writing, reading and deleting one .desktop file in the user's
 * XDG autostart folder. The file itself is the only record of the state: its path is worked out
 * again from the environment on each call, and a marker line tells entries written here from
 * others of the same name. Text headed for the file passes through quoting and escaping helpers
 * first. A second implementation wraps another one, logs the name of each call under a mutex and
 * then forwards it.
 */
#include "velmorrith/platform/autostart.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <system_error>

#include "velmorrith/support/file_io.hpp"
#include "velmorrith/support/try.hpp"

namespace velmorrith::platform::autostart {

namespace fs = std::filesystem;

namespace {

// Written whole by enable(), while is_enabled() compares only the part before '=' as the key, so
// both sides must keep the key=value form with the value true.
constexpr std::string_view kOwnKey = "X-Velmorrith-Autostart=true";

using support::errno_text;

Result<void> write_synced(const fs::path& target, const std::string& text, support::FileSystem* files) {
  fs::path tmp = target;
  tmp += ".partial";
  // The error's step decides the wording: a failed rename blames the target, and any other step
  // blames the .partial path, which is built here for that message alone.
  auto w = support::write_file_atomically(target, text, {.mode = 0644, .fs = files});
  if (!w && w.error().step == support::WriteStep::rename) {
    return support::fail("could not put {} in place: {}", target.string(), errno_text(w.error().error));
  }
  if (!w) return support::fail("could not write {}: {}", tmp.string(), errno_text(w.error().error));
  return {};
}

// A value of type string with its own escapes (Desktop Entry "string" rules).
std::string escape_value(std::string_view v) {
  std::string out;
  for (char c : v) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      default: out += c;
    }
  }
  return out;
}

// Holds nothing but its options, so two instances with the same identifier and environment see the
// same entry.
class XdgAutostart final : public Autostart {
 public:
  explicit XdgAutostart(XdgOptions o) : o_(std::move(o)) {}

  Result<bool> is_enabled() override {
    VEL_ASSIGN_OR_RETURN(auto file, entry_path());
    std::error_code ec;
    // A missing file leaves ec clear and means "not enabled"; ec is set only when the status could
    // not be determined.
    if (!fs::exists(file, ec)) {
      if (ec) return support::fail("could not read the autostart entry: {}", ec.message());
      return false;
    }
    std::ifstream in(file, std::ios::binary);
    if (!in) return support::fail("could not read the autostart entry: {}", errno_text(errno));
    bool ours = false, hidden = false, in_entry = false;
    std::string line;
    while (std::getline(in, line)) {
      // Files with CRLF line ends would otherwise fail the exact comparisons below, since getline
      // strips only the newline.
      if (!line.empty() && line.back() == '\r') line.pop_back();
      if (line.starts_with('[')) {
        // Keys count only inside this group, so a Hidden=true under an action group further down
        // is ignored.
        in_entry = line == "[Desktop Entry]";
        continue;
      }
      if (!in_entry) continue;
      auto eq = line.find('=');
      if (eq == std::string::npos) continue;
      auto trim = [](std::string_view s) {
        while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
        while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
        return s;
      };
      std::string_view key = trim(std::string_view(line).substr(0, eq));
      std::string_view value = trim(std::string_view(line).substr(eq + 1));
      // Both flags latch: once a line has set one to true, a later line with another value does
      // not clear it.
      if (key == kOwnKey.substr(0, kOwnKey.find('=')) && value == "true") ours = true;
      if (key == "Hidden" && value == "true") hidden = true;
    }
    // An entry that carries the marker but also Hidden=true reports false, as Hidden tells the
    // desktop to treat the entry as absent.
    return ours && !hidden;
  }

  // Rewrites the whole entry whatever was there before, which also drops an earlier Hidden=true.
  Result<void> enable() override {
    VEL_ASSIGN_OR_RETURN(auto file, entry_path());
    fs::path program;
    if (o_.program) {
      program = *o_.program;
    } else {
      std::error_code ec;
      // On Linux this link names the running executable, so the entry does not depend on argv[0]
      // or PATH.
      program = fs::read_symlink("/proc/self/exe", ec);
      if (ec) return support::fail("could not find the program's own path: {}", ec.message());
    }
    std::string exec = quote_exec_arg(program.string());
    for (const auto& a : o_.args) {
      // An empty argument starts as not plain, so it is written as "" and keeps its place. For
      // example --tray stays bare, while "a b" contains a space and gets quoted.
      bool plain = !a.empty();
      for (char c : a) {
        plain = plain && ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                          std::strchr("-_./=,:+@", c) != nullptr);
      }
      exec += " " + (plain ? a : quote_exec_arg(a));
    }
    std::ostringstream text;
    text << "[Desktop Entry]\n"
         << "Type=Application\n"
         << "Name=" << escape_value(o_.name) << "\n"
         << "Exec=" << exec << "\n"
         << "Terminal=false\n"
         << "X-GNOME-Autostart-enabled=true\n"
         << kOwnKey << "\n";
    if (auto made = support::create_folders(file.parent_path(), 0777, o_.fs); !made) {
      return support::fail("could not create {}: {}", file.parent_path().string(), support::errno_text(made.error()));
    }
    return write_synced(file, text.str(), o_.fs);
  }

  Result<void> disable() override {
    VEL_ASSIGN_OR_RETURN(auto on, is_enabled());
    if (!on) return {};  // absent, hidden or not ours: nothing of ours to take away
    VEL_ASSIGN_OR_RETURN(auto file, entry_path());
    support::FileSystem& files = o_.fs != nullptr ? *o_.fs : support::real_file_system();
    // ENOENT counts as success, because the file may vanish between the check above and this call.
    if (auto removed = files.remove(file); !removed && removed.error() != ENOENT) {
      return support::fail("could not remove the autostart entry: {}", errno_text(removed.error()));
    }
    return {};
  }

 private:
  Result<fs::path> entry_path() const {
    VEL_ASSIGN_OR_RETURN(auto dir, autostart_dir());
    return dir / (o_.identifier + ".desktop");
  }

  XdgOptions o_;
};

}  // namespace

Result<fs::path> autostart_dir() {
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  // Requiring a leading slash rejects empty and relative values alike, and the lookup then falls
  // through to HOME.
  if (xdg != nullptr && *xdg == '/') return fs::path(xdg) / "autostart";
  const char* home = std::getenv("HOME");
  if (home != nullptr && *home == '/') return fs::path(home) / ".config" / "autostart";
  return support::fail("neither XDG_CONFIG_HOME nor HOME names a folder for the autostart entry");
}

// Applies two layers in the order a reader undoes them in reverse: Exec quoting first, then string
// escaping over the result. So a$b becomes "a\$b" and then "a\\$b", and a single backslash ends up
// as four. Percent signs are doubled because a lone one starts a field code in Exec.
std::string quote_exec_arg(std::string_view arg) {
  std::string quoted = "\"";
  for (char c : arg) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
    if (c == '%') quoted += '%';
    quoted += c;
  }
  quoted += '"';
  return escape_value(quoted);
}

std::shared_ptr<Autostart> xdg_autostart(XdgOptions options) { return std::make_shared<XdgAutostart>(std::move(options)); }

// The lock covers only the append and is released before the inner call runs, so a call is on
// record even when the inner one fails.
void RecordingAutostart::note(std::string call) {
  std::lock_guard lk(mutex_);
  calls_.push_back(std::move(call));
}
Result<bool> RecordingAutostart::is_enabled() {
  note("is_enabled");
  return inner_->is_enabled();
}
Result<void> RecordingAutostart::enable() {
  note("enable");
  return inner_->enable();
}
Result<void> RecordingAutostart::disable() {
  note("disable");
  return inner_->disable();
}
std::vector<std::string> RecordingAutostart::calls() const {
  std::lock_guard lk(mutex_);
  return calls_;
}

}  // namespace velmorrith::platform::autostart
