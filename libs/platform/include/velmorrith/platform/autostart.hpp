#pragma once
// Start at sign-in: an XDG autostart entry, "<identifier>.desktop" in
// $XDG_CONFIG_HOME/autostart (else ~/.config/autostart), whose Exec line starts this program
// with fixed arguments. The entry is written to "<name>.partial", flushed and renamed into
// place. It counts as enabled when it exists, carries our own key
// ("X-Velmorrith-Autostart=true") and is not hidden ("Hidden=true"); a file of the same name
// written by someone else is never removed.
//
// Implementations: xdg_autostart() (both shells use it); RecordingAutostart wraps another and
// records every request, for tests.
//
// Thread safety: the environment and the entry are read at every call; concurrent calls on
// one entry are serialised by the file system's rename (the last writer wins).

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "velmorrith/support/error.hpp"
#include "velmorrith/support/file_io.hpp"

namespace velmorrith::platform::autostart {

using support::Result;

class Autostart {
 public:
  virtual ~Autostart() = default;
  [[nodiscard]] virtual Result<bool> is_enabled() = 0;
  virtual Result<void> enable() = 0;
  virtual Result<void> disable() = 0;
};

struct XdgOptions {
  std::string identifier;                 // the entry's file name without ".desktop"
  std::string name;                       // the entry's Name
  std::vector<std::string> args;          // launch arguments after the program
  std::optional<std::filesystem::path> program;  // nullopt: the path of /proc/self/exe
  // The entry's folder, write and removal go through it; null: the real file system.
  // REQUIRES: it outlives the facility.
  support::FileSystem* fs = nullptr;
};

[[nodiscard]] std::shared_ptr<Autostart> xdg_autostart(XdgOptions options);

// The folder of the entries, from the environment; fails when neither XDG_CONFIG_HOME (an
// absolute path) nor HOME gives one.
[[nodiscard]] Result<std::filesystem::path> autostart_dir();

// One argument of an Exec value, quoted and escaped so that a reader following the Desktop
// Entry rules gets it back exactly: inside double quotes '"', '`', '$' and '\' take a
// backslash, '%' is doubled, and then the value's own escapes apply ('\' doubled, newline,
// tab and carriage return written \n, \t, \r).
[[nodiscard]] std::string quote_exec_arg(std::string_view arg);

// Wraps `inner` and records each request by name ("is_enabled", "enable", "disable").
class RecordingAutostart final : public Autostart {
 public:
  explicit RecordingAutostart(std::shared_ptr<Autostart> inner) : inner_(std::move(inner)) {}
  Result<bool> is_enabled() override;
  Result<void> enable() override;
  Result<void> disable() override;
  [[nodiscard]] std::vector<std::string> calls() const;

 private:
  void note(std::string call);
  std::shared_ptr<Autostart> inner_;
  mutable std::mutex mutex_;
  std::vector<std::string> calls_;
};

}  // namespace velmorrith::platform::autostart
