#pragma once
// A private PulseAudio daemon for tests: `pulseaudio -n` with its own HOME and XDG_RUNTIME_DIR
// in a fresh folder under /tmp, an anonymous native socket there and the null sinks asked for.
// It never touches a daemon of the user or of the system. start() points this process at it
// ($PULSE_SERVER); the destructor ends it by its pid and removes the folder.
//
//   auto pa = PulseServer::start({{"vt_a", 48000, 2}, {"vt_b", 44100, 1}});
//   ASSERT_TRUE(pa) << pa.error().message;
//   (*pa)->pactl({"set-default-sink", "vt_b"});
//
// Use one per test program (or per test); a daemon that cannot start fails start() with the
// reason and the daemon's log. CI runs as root, which the daemon only warns about.

#include <sys/types.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "velmorrith/support/error.hpp"

namespace velmorrith::platform::audio::testing {

struct NullSink {
  std::string name;
  unsigned rate = 48000;
  unsigned channels = 2;
};

class PulseServer {
 public:
  [[nodiscard]] static support::Result<std::unique_ptr<PulseServer>> start(std::vector<NullSink> sinks);
  ~PulseServer();
  PulseServer(const PulseServer&) = delete;
  PulseServer& operator=(const PulseServer&) = delete;

  // "unix:<folder>/native"
  [[nodiscard]] const std::string& server() const { return server_; }
  [[nodiscard]] const std::filesystem::path& dir() const { return dir_; }

  // Runs a program against this daemon ($PULSE_SERVER set) and waits for it; its exit status
  // (-1 when it could not run). Its standard output goes to `out` when given.
  int run(const std::vector<std::string>& argv, std::string* out = nullptr) const;
  int pactl(const std::vector<std::string>& args, std::string* out = nullptr) const;
  // Starts a program against this daemon without waiting; its pid. stop_child() ends it.
  [[nodiscard]] pid_t spawn(const std::vector<std::string>& argv) const;
  static void stop_child(pid_t pid);

 private:
  PulseServer() = default;
  std::filesystem::path dir_;
  std::string server_;
  pid_t pid_ = -1;
};

}  // namespace velmorrith::platform::audio::testing
