#pragma once
// Helpers for tests that run the real velmorrith binary (and other programs) as child
// processes: a private temp folder, spawning with a chosen environment, bounded waits that
// always end in a kill, ipc.json, and plain HTTP/1.1 calls on loopback. The bodies are in
// live_program.cpp, compiled once into desktop_testing.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "support/temp_dir.hpp"
#include "velmorrith/support/json.hpp"

namespace velmorrith::desktop::testing_live {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Whether this build runs under a sanitizer (start-up is slower there).
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr bool kSanitized = true;
#else
inline constexpr bool kSanitized = false;
#endif
inline constexpr auto kStartBudget = kSanitized ? 60s : 15s;

std::string read_file(const fs::path& p);

// A child process with stdout and stderr in files. The destructor ends it (and, when it was
// started as its own process group, every process of that group).
class Child {
 public:
  Child() = default;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child();

  // `env` replaces or adds variables (an empty value removes one) over this process's own.
  // `pass_fds` (at most 8) become the child's descriptors 3, 4, ... in that order.
  bool spawn(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env, const fs::path& out,
             const fs::path& err, bool own_group, const std::vector<int>& pass_fds = {});

  // The exit status (as from waitpid) once the process ended within `limit`.
  std::optional<int> wait_for(std::chrono::milliseconds limit);

  // SIGTERM, a short grace, then SIGKILL.
  std::optional<int> stop(std::chrono::milliseconds grace = 5s);

  [[nodiscard]] bool running() const { return pid_ > 0; }
  [[nodiscard]] pid_t pid() const { return pid_; }
  bool signal(int sig) const { return pid_ > 0 && ::kill(pid_, sig) == 0; }

 private:
  void kill_now();
  // Helpers a child left in its group (a browser's zygotes) go with it.
  void reap_group();

  pid_t pid_ = -1;
  bool group_ = false;
  pid_t group_id_ = -1;  // kept after the leader is reaped
  std::optional<int> status_;
};

int exit_code(int status);

// Milliseconds since the epoch, as capture tokens count them.
std::int64_t now_ms();

// Runs a helper program (espeak-ng, sox) to its end, its output into `dir`; whether it exited 0.
bool run(const std::vector<std::string>& argv, const fs::path& dir, const std::string& name);

// `words` spoken by espeak-ng as 48 kHz stereo with a second of silence before and after, as
// dir/<name>.wav; empty when a tool failed (its errors are in dir/espeak.err and dir/sox.err).
fs::path spoken_wav(const fs::path& dir, const std::string& words, const std::string& name = "spoken");

// A port on the loopback address that nothing listens on (bound and closed at once); 0 when
// none could be had.
std::uint16_t closed_port();

// A socket connected to 127.0.0.1:`port`, or -1 when it could not be made or the connection was
// refused.
int connect_loopback(std::uint16_t port);

// The payload of an event message when it is the named event.
std::optional<json::Value> payload_of(const std::string& message, const std::string& event);

// A string member, empty when absent.
std::string text_member(const json::Value& v, const std::string& key);

// The port and token that a running program wrote to ipc.json.
struct IpcInfo {
  std::uint16_t port = 0;
  std::string token;
  std::string text;  // the file as written
};

std::optional<IpcInfo> read_ipc_json(const fs::path& file);

std::optional<IpcInfo> wait_for_ipc_json(const fs::path& file, Child& program, std::chrono::milliseconds limit);

struct HttpReply {
  int status = 0;
  std::string head;  // status line and headers
  std::string body;
  [[nodiscard]] std::optional<std::string> header(std::string_view name) const;
};

// One request on a fresh connection ("Connection: close"); nullopt when nothing came back
// within the limit.
std::optional<HttpReply> http_call(std::uint16_t port, const std::string& method, const std::string& target,
                                   const std::vector<std::string>& headers, const std::string& body = {},
                                   std::chrono::milliseconds limit = 10s);

// A call of a command the way a non-browser client makes it: bearer token and window header.
std::optional<HttpReply> call_command(const IpcInfo& ipc, const std::string& command, const std::string& window,
                                      const std::string& body = "{}", std::chrono::milliseconds limit = 10s);

// "<status> <body>" of a reply, or "no reply" when none came.
std::string reply_text(const std::optional<HttpReply>& r);

// The processes below `root` (by their parent links in /proc), deepest last.
std::vector<pid_t> descendants(pid_t root);

// Whether `pid` is a process that still runs (a zombie has ended).
bool still_running(pid_t pid);

// The real program with its own data folder and runtime directory.
struct Program {
  fs::path data;
  fs::path runtime;  // XDG_RUNTIME_DIR; the program uses runtime/velmorrith
  Child child;
  fs::path out, err;

  Program(const fs::path& root, std::string name);
  [[nodiscard]] fs::path ipc_file() const { return runtime / "velmorrith" / "ipc.json"; }

  bool start(Child& c, std::vector<std::string> extra, const fs::path& o, const fs::path& e) const;
  bool start(std::vector<std::string> extra = {}) { return start(child, std::move(extra), out, err); }
};

}  // namespace velmorrith::desktop::testing_live
