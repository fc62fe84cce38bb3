/*
 * Starts programs as child processes, watches and ends them, and talks to them over loopback HTTP.
 * A typical run goes from Program::start through Child::spawn to wait_for_ipc_json, which polls
 * until the file yields a port and token; call_command then sends these with a request through
 * http_call. A Child holds a positive pid_ only until the process is reaped, so whatever reaps it
 * must store the status and clear pid_ together. Waits here poll against a steady clock, so a
 * change of the system time does not stretch them.
 */
#include "support/live_program.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

namespace velmorrith::desktop::testing_live {

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

Child::~Child() { kill_now(); }

// False means that nothing was started: too many descriptors, a file that would not open, or a
// failed fork. Later failures show only in the exit status, 126 when a passed descriptor could not
// be placed and 127 when the program could not be executed. argv[0] is used as a path, with no
// search of PATH. The old pid_ is overwritten, so an earlier process must have ended first.
bool Child::spawn(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env, const fs::path& out,
                  const fs::path& err, bool own_group, const std::vector<int>& pass_fds) {
  constexpr std::size_t kMaxPassed = 8;
  if (pass_fds.size() > kMaxPassed) return false;
  std::map<std::string, std::string> merged;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string_view kv(*e);
    auto eq = kv.find('=');
    if (eq != std::string_view::npos) merged[std::string(kv.substr(0, eq))] = std::string(kv.substr(eq + 1));
  }
  // A program the tests start shows no window on the screen of whoever runs them: it gets a
  // display only when the test gives it one.
  merged.erase("DISPLAY");
  merged.erase("WAYLAND_DISPLAY");
  for (const auto& [k, v] : env) {
    if (v.empty()) merged.erase(k);
    else merged[k] = v;
  }
  std::vector<std::string> env_strings;
  for (const auto& [k, v] : merged) env_strings.push_back(k + "=" + v);
  // These arrays point into argv and env_strings, which must not change until the exec. They are
  // built before the fork because the child of a threaded process may inherit a locked allocator
  // and so must not allocate.
  std::vector<char*> cargv, cenv;
  for (const auto& a : argv) cargv.push_back(const_cast<char*>(a.c_str()));
  cargv.push_back(nullptr);
  for (auto& e : env_strings) cenv.push_back(e.data());
  cenv.push_back(nullptr);
  // Close-on-exec keeps these descriptors themselves out of the new program; the copies that dup2
  // puts at 0, 1 and 2 do not carry the flag and stay open.
  int ofd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  int efd = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  int nfd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (ofd < 0 || efd < 0 || nfd < 0) return false;
  pid_t pid = ::fork();
  if (pid == 0) {
    if (own_group) ::setpgid(0, 0);
    ::dup2(nfd, 0);
    ::dup2(ofd, 1);
    ::dup2(efd, 2);
    // Each passed descriptor is first copied out of the way, so that placing one never
    // overwrites another still to be placed; dup2 leaves the placed copies open across exec.
    int moved[kMaxPassed];
    // The copies start at 3 + 8 = 11, above the highest target, 10. With {4, 3} passed, placing 4
    // straight onto 3 would destroy the second entry before its turn; copied to 11 or above first,
    // both survive.
    for (std::size_t i = 0; i < pass_fds.size(); ++i) moved[i] = ::fcntl(pass_fds[i], F_DUPFD_CLOEXEC, 3 + static_cast<int>(kMaxPassed));
    for (std::size_t i = 0; i < pass_fds.size(); ++i) {
      if (moved[i] < 0 || ::dup2(moved[i], 3 + static_cast<int>(i)) < 0) ::_exit(126);
    }
    ::execve(cargv[0], cargv.data(), cenv.data());
    ::_exit(127);
  }
  ::close(ofd);
  ::close(efd);
  ::close(nfd);
  if (pid < 0) return false;
  if (own_group) ::setpgid(pid, pid);  // also here, so the group exists before we may signal it
  pid_ = pid;
  group_ = own_group;
  group_id_ = own_group ? pid : -1;
  return true;
}

// Looks once before checking the deadline, so a limit of 0ms is a plain poll. After the process
// was reaped it returns the stored status again, and for a Child never spawned it returns nullopt,
// the same as a timeout.
std::optional<int> Child::wait_for(std::chrono::milliseconds limit) {
  if (pid_ <= 0) return status_;
  auto end = std::chrono::steady_clock::now() + limit;
  for (;;) {
    int st = 0;
    pid_t r = ::waitpid(pid_, &st, WNOHANG);
    if (r == pid_) {
      status_ = st;
      pid_ = -1;
      // The leader has ended, but helpers in its group may still run.
      reap_group();
      return status_;
    }
    if (std::chrono::steady_clock::now() >= end) return std::nullopt;
    std::this_thread::sleep_for(10ms);
  }
}

// SIGTERM goes to the process alone, so it can shut its helpers down itself; the kill after the
// grace goes to the whole group if there is one.
std::optional<int> Child::stop(std::chrono::milliseconds grace) {
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    if (auto st = wait_for(grace)) return st;
  }
  kill_now();
  return status_;
}

// SIGKILL cannot be caught or ignored, which is why the waitpid here can block without a limit.
// The group is reaped even when the process had already ended.
void Child::kill_now() {
  if (pid_ > 0) {
    ::kill(group_ ? -pid_ : pid_, SIGKILL);
    int st = 0;
    ::waitpid(pid_, &st, 0);
    status_ = st;
    pid_ = -1;
  }
  reap_group();
}

// A negative pid addresses the whole group. Clearing the id makes a second call do nothing, so a
// number that may since belong to others is not signalled.
void Child::reap_group() {
  if (group_ && group_id_ > 0) ::kill(-group_id_, SIGKILL);
  group_id_ = -1;
}

// Follows the shell's convention: an exit with 3 gives 3, and a death by SIGKILL (9) gives 128 + 9
// = 137.
int exit_code(int status) { return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status); }

std::int64_t now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

bool run(const std::vector<std::string>& argv, const fs::path& dir, const std::string& name) {
  Child c;
  if (!c.spawn(argv, {}, dir / (name + ".out"), dir / (name + ".err"), false)) return false;
  // On a timeout st is empty and the destructor of c kills the program.
  auto st = c.wait_for(60s);
  return st && exit_code(*st) == 0;
}

fs::path spoken_wav(const fs::path& dir, const std::string& words, const std::string& name) {
  const fs::path raw = dir / (name + ".espeak.wav");
  const fs::path wav = dir / (name + ".wav");
  if (!run({"/usr/bin/espeak-ng", "-v", "en", "-s", "150", "-w", raw.string(), words}, dir, "espeak")) return {};
  if (!run({"/usr/bin/sox", raw.string(), "-r", "48000", "-c", "2", wav.string(), "pad", "1", "1"}, dir, "sox")) return {};
  return wav;
}

std::uint16_t closed_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  std::uint16_t port = 0;
  // The address still has port 0, which makes the kernel choose a free port; getsockname then
  // tells which.
  if (fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
    port = ntohs(addr.sin_port);
  }
  if (fd >= 0) ::close(fd);
  return port;
}

int connect_loopback(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

std::optional<json::Value> payload_of(const std::string& message, const std::string& event) {
  auto v = json::parse(message);
  if (!v) return std::nullopt;
  auto name = json::get_string(*v, "event");
  if (!name || *name != event) return std::nullopt;
  const json::Value* payload = v->find("payload");
  if (payload == nullptr) return std::nullopt;
  // Returned as a copy, since the parsed message is gone once this function returns.
  return *payload;
}

std::string text_member(const json::Value& v, const std::string& key) {
  auto s = json::get_string(v, key);
  return s ? std::string(*s) : std::string();
}

std::optional<IpcInfo> read_ipc_json(const fs::path& file) {
  std::error_code ec;
  if (!fs::exists(file, ec)) return std::nullopt;
  std::string text = read_file(file);
  auto v = json::parse(text);
  if (!v) return std::nullopt;
  // The range makes the cast to 16 bits below lossless. Text that does not parse, or lacks a port
  // or token, counts as no file yet, so wait_for_ipc_json simply tries again.
  auto port = json::get_uint(*v, "port", 1, 65535);
  auto token = json::get_string(*v, "token");
  if (!port || !token) return std::nullopt;
  return IpcInfo{static_cast<std::uint16_t>(*port), std::string(*token), text};
}

std::optional<IpcInfo> wait_for_ipc_json(const fs::path& file, Child& program, std::chrono::milliseconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    // The file is read before the process is checked, so a program that wrote it and ended at once
    // still yields its info.
    if (auto info = read_ipc_json(file)) return info;
    if (program.wait_for(0ms)) return std::nullopt;  // it ended instead
    std::this_thread::sleep_for(20ms);
  }
  return std::nullopt;
}

std::optional<std::string> HttpReply::header(std::string_view name) const {
  std::istringstream in(head);
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    auto colon = line.find(':');
    // The status line "HTTP/1.1 200 OK" has no colon and is skipped here. Equal lengths also keep
    // name[i] in range below.
    if (colon == std::string::npos || colon != name.size()) continue;
    bool same = true;
    for (std::size_t i = 0; i < colon; ++i) same = same && std::tolower(line[i]) == std::tolower(name[i]);
    if (!same) continue;
    auto v = line.substr(colon + 1);
    while (!v.empty() && v.front() == ' ') v.erase(0, 1);
    return v;
  }
  return std::nullopt;
}

// Reads until the peer closes or the limit passes, and hence asks for "Connection: close" unless
// the caller gives a Connection header. With keep-alive the call can last the full limit and still
// return what came. The limit starts after the request is sent.
std::optional<HttpReply> http_call(std::uint16_t port, const std::string& method, const std::string& target,
                                   const std::vector<std::string>& headers, const std::string& body,
                                   std::chrono::milliseconds limit) {
  const int fd = connect_loopback(port);
  if (fd < 0) return std::nullopt;
  std::string req = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n";
  for (const auto& h : headers) req += h + "\r\n";
  if (!body.empty() || method == "POST") req += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  bool own_connection = false;
  for (const auto& h : headers) own_connection = own_connection || h.starts_with("Connection:");
  if (!own_connection) req += "Connection: close\r\n";
  req += "\r\n" + body;
  std::string_view rest = req;
  while (!rest.empty()) {
    // send may take only part of the request, so the loop goes on with the rest. MSG_NOSIGNAL
    // turns a closed peer into an error instead of a SIGPIPE that would end the test; a reply
    // already sent is still read.
    ssize_t n = ::send(fd, rest.data(), rest.size(), MSG_NOSIGNAL);
    if (n <= 0) break;
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  std::string got;
  auto end = std::chrono::steady_clock::now() + limit;
  char buf[8192];
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    // Must stop here, because a negative timeout would make poll wait forever.
    if (left <= 0ms) break;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    got.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  auto split = got.find("\r\n\r\n");
  // "HTTP/1.1 " is 9 characters and the status takes 3 more, hence 12; atoi reads from offset 9
  // and stops at the space.
  if (got.size() < 12 || split == std::string::npos) return std::nullopt;
  HttpReply r;
  r.status = std::atoi(got.c_str() + 9);
  r.head = got.substr(0, split);
  // The bytes after the blank line as they came; a chunked body is not decoded.
  r.body = got.substr(split + 4);
  return r;
}

std::optional<HttpReply> call_command(const IpcInfo& ipc, const std::string& command, const std::string& window,
                                      const std::string& body, std::chrono::milliseconds limit) {
  return http_call(ipc.port, "POST", "/ipc/" + command,
                   {"Authorization: Bearer " + ipc.token, "Content-Type: application/json",
                    "X-Velmorrith-Window: " + window},
                   body, limit);
}

std::string reply_text(const std::optional<HttpReply>& r) {
  return r ? std::to_string(r->status) + " " + r->body : std::string("no reply");
}

std::vector<pid_t> descendants(pid_t root) {
  std::vector<std::pair<pid_t, pid_t>> links;  // pid, parent
  std::error_code ec;
  for (fs::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string stat = read_file(it->path() / "stat");
    // The program's name stands in parentheses and may itself hold spaces or ")", so fields are
    // counted from the last one. A process that ended meanwhile gives empty text and is skipped.
    const auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    char state = 0;
    int parent = 0;
    if (std::sscanf(stat.c_str() + close + 1, " %c %d", &state, &parent) != 2) continue;
    links.emplace_back(std::stoi(name), parent);
  }
  std::vector<pid_t> out{root};
  // Goes by index because out grows during the loop. From root 10 with 11 and 13 below it and 12
  // below 11, out becomes 10, 11, 13, 12, and the root is then dropped.
  for (std::size_t i = 0; i < out.size(); ++i) {
    for (const auto& [pid, parent] : links) {
      if (parent == out[i]) out.push_back(pid);
    }
  }
  out.erase(out.begin());
  return out;
}

bool still_running(pid_t pid) {
  const std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
  const auto close = stat.rfind(')');
  // A pid without a /proc entry reads as empty text and so counts as ended.
  if (close == std::string::npos || close + 2 >= stat.size()) return false;
  const char state = stat[close + 2];
  return state != 'Z' && state != 'X';
}

Program::Program(const fs::path& root, std::string name) {
  data = root / "data";
  runtime = root / "xdg-run";
  fs::create_directories(data);
  fs::create_directories(runtime);
  // The XDG base directory specification wants the runtime directory open to its owner only.
  fs::permissions(runtime, fs::perms::owner_all, fs::perm_options::replace);
  out = root / (name + ".out");
  err = root / (name + ".err");
}

bool Program::start(Child& c, std::vector<std::string> extra, const fs::path& o, const fs::path& e) const {
  std::vector<std::string> argv{VELMORRITH_BINARY, "--data-dir", data.string(), "--ipc-port", "0"};
  argv.insert(argv.end(), extra.begin(), extra.end());
  // The empty VELMORRITH_DATA_DIR makes spawn remove an inherited one, leaving --data-dir to name
  // the folder. Without a group of its own, a kill reaches only the program, not processes it
  // started.
  return c.spawn(argv, {{"XDG_RUNTIME_DIR", runtime.string()}, {"VELMORRITH_DATA_DIR", ""}}, o, e, false);
}

}  // namespace velmorrith::desktop::testing_live
