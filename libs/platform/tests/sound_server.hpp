#pragma once
// A private PulseAudio server for tests: its own HOME and runtime folder, an anonymous socket, a
// null sink and a null source; ended by its pid. Never touches a server of the machine.

#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

namespace velmorrith::platform::testing_sound {

namespace fs = std::filesystem;

// The server; `address()` is the value for PULSE_SERVER.
class SoundServer {
 public:
  explicit SoundServer(const fs::path& dir) : dir_(dir) {
    fs::create_directories(dir_);
    socket_ = (dir_ / "native").string();
    pid_ = ::fork();
    if (pid_ == 0) {
      ::setenv("HOME", dir_.c_str(), 1);
      ::setenv("XDG_RUNTIME_DIR", dir_.c_str(), 1);
      ::setenv("XDG_CONFIG_HOME", dir_.c_str(), 1);
      const std::string load = "module-native-protocol-unix socket=" + socket_ + " auth-anonymous=1";
      ::execlp("pulseaudio", "pulseaudio", "-n", "--daemonize=no", "--exit-idle-time=-1", "--disallow-exit",
               "--log-target=stderr", "--log-level=0", "-L", load.c_str(), "-L", "module-null-sink",
               "-L", "module-null-source", static_cast<char*>(nullptr));
      ::_exit(127);
    }
    for (int i = 0; i < 200 && !fs::exists(socket_); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  ~SoundServer() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  std::string address() const { return "unix:" + socket_; }
  bool up() const { return fs::exists(socket_); }

 private:
  fs::path dir_;
  std::string socket_;
  pid_t pid_ = -1;
};


}  // namespace velmorrith::platform::testing_sound
