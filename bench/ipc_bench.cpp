// The loopback transport under attack and load: 64 keep-alive clients call a sync command
// (the shape of capture_session_is_active) for a while unloaded, then again while a stranger
// uploads 100 MiB bodies without a token, 200 idle sockets sit open and an event listener has
// stopped reading while events are emitted. Prints p50/p99 of both phases, their ratio (the
// loaded p99 against the unloaded one, measured in the same run) and resident memory.
//
//   ipc_bench [seconds per phase, default 10] [attacks: 1 uploads + 2 idle sockets + 4 stalled
//             listener, default 7]
//
// With "flood" it measures instead what a stranger opening connections at a steady rate does
// to the front end, sized for a machine of two cores: 8 paced keep-alive clients, and a new
// front-end connection every phase/64 that makes a few calls, through 5 pairs of a quiet phase
// and a flood phase, interleaved. The stranger holds at most 512 sockets, half of them silent
// and half stopped part way through a request line. Each pair prints its calls, failures and
// percentiles, and the flood's p99 against the quiet one's.
//
//   ipc_bench flood [seconds per phase, default 3] [stranger connections per second, default 2300]
//
// With "callers" it measures only the cheap command, unloaded, from that many keep-alive
// clients: calls a second, p50 and p99.
//
//   ipc_bench callers <clients> [seconds, default 5]

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "loopback_client.hpp"
#include "velmorrith/platform/ipc.hpp"
#include "velmorrith/platform/loopback_flood.hpp"
#include "velmorrith/platform/shell.hpp"

namespace shell = velmorrith::platform::shell;
namespace acl = velmorrith::platform::shell::acl;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

const std::string kToken = "bench-token-0123456789abcdef";

bool send_all(int fd, std::string_view s) {
  while (!s.empty()) {
    ssize_t n = ::send(fd, s.data(), s.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    s.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

long rss_kib() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
  }
  return 0;
}

// The cores this process may run on (fewer than the machine's under taskset).
int usable_cores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) != 0) return static_cast<int>(std::thread::hardware_concurrency());
  return CPU_COUNT(&set);
}

// CPU time (ms) the transport's I/O threads have used so far, from /proc.
double io_thread_cpu_ms() {
  double ticks = 0;
  std::error_code ec;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", ec)) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    if (!std::getline(comm, name) || !name.starts_with("ipc-io")) continue;
    std::ifstream stat(task.path() / "stat");
    std::string text((std::istreambuf_iterator<char>(stat)), {});
    auto close = text.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream fields(text.substr(close + 2));
    std::string skip;
    for (int i = 0; i < 11; ++i) fields >> skip;  // state ... cmajflt
    double utime = 0, stime = 0;
    fields >> utime >> stime;
    ticks += utime + stime;
  }
  return ticks * 1000.0 / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

struct Phase {
  std::vector<double> ms;
  long errors = 0;
  double slowest_first = 0;  // ms: the slowest first call of a new connection, its connect included
  double io_busy = 0;        // share of one core the I/O threads used
  [[nodiscard]] double pct(double p) const {
    if (ms.empty()) return 0;
    auto v = ms;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size())))];
  }
};

Phase run_clients(std::uint16_t port, std::chrono::seconds length, int callers = 64) {
  const std::string request = "POST /ipc/capture_session_is_active HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                              "\r\nAuthorization: Bearer " + kToken +
                              "\r\nContent-Type: application/json\r\nContent-Length: 2\r\n\r\n{}";
  std::mutex m;
  Phase all;
  std::vector<std::thread> clients;
  const auto end = Clock::now() + length;
  for (int c = 0; c < callers; ++c) {
    clients.emplace_back([&] {
      Phase mine;
      std::string buf;
      int fd = velmorrith::bench::connect_loopback(port);
      while (Clock::now() < end) {
        if (fd < 0) fd = velmorrith::bench::connect_loopback(port);
        auto t0 = Clock::now();
        if (fd < 0 || !velmorrith::bench::keep_alive_call(fd, request, buf)) {
          ++mine.errors;
          if (fd >= 0) ::close(fd);
          fd = -1;
          std::this_thread::sleep_for(1ms);
          continue;
        }
        mine.ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
      }
      if (fd >= 0) ::close(fd);
      std::lock_guard lk(m);
      all.ms.insert(all.ms.end(), mine.ms.begin(), mine.ms.end());
      all.errors += mine.errors;
    });
  }
  for (auto& t : clients) t.join();
  return all;
}

// Authenticated calls while the phase lasts: `keep_alive` paced clients on their own
// connections, and 64 front-end connections opened one after another through the phase, each
// timed from its connect. Every call that fails, or a connection that fails, is an error.
Phase run_front_end(std::uint16_t port, std::chrono::milliseconds length, int keep_alive) {
  const std::string request = "POST /ipc/capture_session_is_active HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                              "\r\nAuthorization: Bearer " + kToken +
                              "\r\nContent-Type: application/json\r\nContent-Length: 2\r\n\r\n{}";
  std::mutex m;
  Phase all;
  auto merge = [&](const Phase& mine) {
    std::lock_guard lk(m);
    all.ms.insert(all.ms.end(), mine.ms.begin(), mine.ms.end());
    all.errors += mine.errors;
    all.slowest_first = std::max(all.slowest_first, mine.slowest_first);
  };
  const auto end = Clock::now() + length;
  std::vector<std::thread> clients;
  for (int c = 0; c < keep_alive; ++c) {
    clients.emplace_back([&] {
      Phase mine;
      std::string buf;
      int fd = velmorrith::bench::connect_loopback(port);
      while (Clock::now() < end) {
        auto t0 = Clock::now();
        if (fd < 0 || !velmorrith::bench::keep_alive_call(fd, request, buf, 10s)) {
          ++mine.errors;
          if (fd >= 0) ::close(fd);
          fd = velmorrith::bench::connect_loopback(port);
        } else {
          mine.ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
        }
        std::this_thread::sleep_for(1ms);
      }
      if (fd >= 0) ::close(fd);
      merge(mine);
    });
  }
  clients.emplace_back([&] {  // the new front-end connections
    Phase mine;
    std::vector<int> opened;
    std::string buf;
    const auto start = Clock::now();
    for (int i = 0; i < 64 && Clock::now() < end; ++i) {
      std::this_thread::sleep_until(start + length * i / 64);
      auto t0 = Clock::now();
      int fd = velmorrith::bench::connect_loopback(port);
      for (int call = 0; call < 4; ++call, t0 = Clock::now()) {
        if (fd < 0 || !velmorrith::bench::keep_alive_call(fd, request, buf, 10s)) {
          ++mine.errors;
          std::fprintf(stderr, "  a new connection's call %d failed after %.3f ms: %s\n", call,
                       std::chrono::duration<double, std::milli>(Clock::now() - t0).count(),
                       fd < 0 ? "no connection" : buf.empty() ? "closed before any reply" : buf.substr(0, 12).c_str());
          break;
        }
        mine.ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
        if (call == 0) mine.slowest_first = std::max(mine.slowest_first, mine.ms.back());
      }
      if (fd >= 0) opened.push_back(fd);
    }
    for (int fd : opened) ::close(fd);
    merge(mine);
  });
  for (auto& t : clients) t.join();
  return all;
}

// The app the benches call: one window with the one command, run as the program runs it (not
// through the test double, which records every event).
std::shared_ptr<shell::App> bench_app(shell::IpcConfig cfg) {
  shell::Builder b;
  cfg.token = kToken;
  cfg.max_connections = 128;
  b.ipc(cfg);
  b.invoke_handler([](shell::CommandRequest req) {
    if (req.command != "capture_session_is_active") return false;
    req.responder.reply(shell::Reply::ok(std::string("false")));
    return true;
  });
  b.setup([](shell::App& app) -> shell::Result<void> {
    acl::Capability cap{"bench", "", {"main"}, {}, {"allow-capture-session-is-active", "core:event:allow-listen"}, true, {}};
    if (auto r = app.add_capability(cap); !r) return r;
    if (auto w = app.create_window(shell::WindowConfig{.label = "main"}); !w) return std::unexpected(w.error());
    return {};
  });
  shell::Context ctx;
  acl::Manifest app_area;
  app_area.permissions["allow-capture-session-is-active"] =
      acl::Permission{"allow-capture-session-is-active", std::nullopt, {"capture_session_is_active"}, {}};
  ctx.acl[std::string(acl::kAppArea)] = app_area;
  acl::Manifest events;
  events.permissions["allow-listen"] = acl::Permission{"allow-listen", std::nullopt, {"listen"}, {}};
  ctx.acl["core:event"] = events;
  auto app = b.build(std::move(ctx));
  if (!app) {
    std::fprintf(stderr, "ipc_bench: %s\n", app.error().message.c_str());
    std::exit(1);
  }
  return std::move(*app);
}

int run_flood_pairs(std::chrono::milliseconds length, int per_second) {
  auto app = bench_app({});
  std::thread loop([&] { (void)app->run(); });
  while (app->ipc_port() == 0) std::this_thread::sleep_for(1ms);
  const std::uint16_t port = app->ipc_port();
  constexpr int kKeepAlive = 8;
  (void)run_front_end(port, 1s, kKeepAlive);  // warm up
  std::printf("ipc_bench flood: %d paced keep-alive clients and 64 new connections per phase, %lld ms phases, a stranger "
              "opening %d connections a second, %d cores\n",
              kKeepAlive, static_cast<long long>(length.count()), per_second, usable_cores());
  bool met = true;
  for (int pair = 1; pair <= 5; ++pair) {
    const double phase_ms = static_cast<double>(length.count());
    double cpu0 = io_thread_cpu_ms();
    Phase quiet = run_front_end(port, length, kKeepAlive);
    double cpu1 = io_thread_cpu_ms();
    std::atomic<bool> stop{false};
    long long opened = 0;
    const velmorrith::platform::ipc_testing::Flood flood{port, per_second, "POST /ipc/capture_session_is_active HTTP/1.1\r\n",
                                                        &velmorrith::bench::connect_loopback};
    std::thread stranger([&] { opened = velmorrith::platform::ipc_testing::flood_loopback(flood, stop); });
    Phase loud = run_front_end(port, length, kKeepAlive);
    stop = true;
    stranger.join();
    double cpu2 = io_thread_cpu_ms();
    quiet.io_busy = (cpu1 - cpu0) / phase_ms;
    loud.io_busy = (cpu2 - cpu1) / phase_ms;
    const double ratio = quiet.pct(0.99) > 0 ? loud.pct(0.99) / quiet.pct(0.99) : 0;
    met = met && quiet.errors == 0 && loud.errors == 0 && ratio <= 2.0;
    std::printf("  pair %d: quiet %zu calls, %ld failed, p50 %.3f ms, p99 %.3f ms, slowest first call %.3f ms, I/O threads "
                "%.0f%% of a core | flood %zu calls, %ld failed, p50 %.3f ms, p99 %.3f ms, slowest first call %.3f ms, I/O "
                "threads %.0f%% of a core, %lld stranger connections (%.0f a second) | p99 flood / quiet %.2f\n",
                pair, quiet.ms.size(), quiet.errors, quiet.pct(0.5), quiet.pct(0.99), quiet.slowest_first, quiet.io_busy * 100,
                loud.ms.size(), loud.errors, loud.pct(0.5), loud.pct(0.99), loud.slowest_first, loud.io_busy * 100, opened,
                static_cast<double>(opened) * 1000.0 / phase_ms, ratio);
  }
  std::printf("  goal (every pair: no call failed, p99 flood / quiet at most 2): %s\n", met ? "met" : "NOT met");
  app->exit(0);
  loop.join();
  return 0;
}

// The attack on the transport while the loaded phase runs, and what it measured.
struct Attack {
  std::atomic<bool> stop{false};
  std::atomic<long> rss_max{0};        // KiB, the most seen while it ran
  std::atomic<long long> uploaded{0};  // bytes of the strangers' uploads sent
  std::atomic<long long> emitted{0};   // events emitted for the stalled listener
  std::vector<std::thread> threads;
  int listener = -1;  // the event listener that stopped reading
};

// A stranger's 100 MiB uploads without a token, one after another.
void upload_without_token(std::uint16_t port, Attack& a) {
  const std::string head = "POST /ipc/capture_session_is_active HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                           "\r\nContent-Type: application/octet-stream\r\nContent-Length: " + std::to_string(100u << 20) +
                           "\r\n\r\n";
  const std::string chunk(1u << 20, 'x');
  while (!a.stop) {
    int fd = velmorrith::bench::connect_loopback(port);
    if (fd < 0) continue;
    if (send_all(fd, head)) {
      for (int i = 0; i < 100 && !a.stop && send_all(fd, chunk); ++i) a.uploaded += static_cast<long long>(chunk.size());
    }
    ::close(fd);
  }
}

// 200 idle sockets, reopened as the server drops them.
void hold_idle_sockets(std::uint16_t port, const std::atomic<bool>& stop) {
  std::vector<int> idle(200, -1);
  while (!stop) {
    for (auto& fd : idle) {
      if (fd >= 0) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 0) > 0) {  // closed by the server
          ::close(fd);
          fd = -1;
        }
      }
      if (fd < 0) fd = velmorrith::bench::connect_loopback(port);
    }
    std::this_thread::sleep_for(20ms);
  }
  for (int fd : idle) {
    if (fd >= 0) ::close(fd);
  }
}

// An event listener with a small receive buffer that reads its handshake answer and then
// nothing more.
int stalled_listener(std::uint16_t port) {
  int listener = velmorrith::bench::connect_loopback(port);
  int small = 4096;
  ::setsockopt(listener, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  send_all(listener, "GET /events?token=" + kToken + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                         "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Version: 13\r\n"
                         "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n");
  char buf[1024];
  (void)::recv(listener, buf, sizeof buf, 0);
  return listener;
}

// Events of 64 KiB for the stalled listener, one a millisecond.
void emit_for_stalled_listener(shell::App& app, Attack& a) {
  const std::string payload = "\"" + std::string(64 * 1024, 'e') + "\"";
  while (!a.stop) {
    (void)app.emit("bench-event", payload);
    ++a.emitted;
    std::this_thread::sleep_for(1ms);
  }
}

void sample_rss(Attack& a) {
  while (!a.stop) {
    long r = rss_kib();
    long m = a.rss_max.load();
    while (r > m && !a.rss_max.compare_exchange_weak(m, r)) {
    }
    std::this_thread::sleep_for(50ms);
  }
}

// Starts the attacks chosen by `attacks` (bits: 1 uploads, 2 idle sockets, 4 events for the
// stalled listener, which is opened either way) and the resident memory's sampler, all at once.
void start_attack(shell::App& app, std::uint16_t port, int attacks, Attack& a) {
  if (attacks & 1) a.threads.emplace_back([&a, port] { upload_without_token(port, a); });
  if (attacks & 2) a.threads.emplace_back([&a, port] { hold_idle_sockets(port, a.stop); });
  a.listener = stalled_listener(port);
  if (attacks & 4) a.threads.emplace_back([&a, &app] { emit_for_stalled_listener(app, a); });
  a.threads.emplace_back([&a] { sample_rss(a); });
}

void stop_attack(Attack& a) {
  a.stop = true;
  for (auto& t : a.threads) t.join();
  ::close(a.listener);
}

void print_attack_figures(std::chrono::seconds length, const Phase& quiet, const Phase& loaded, const Attack& a,
                          long rss_start) {
  const double ratio = quiet.pct(0.99) > 0 ? loaded.pct(0.99) / quiet.pct(0.99) : 0;
  std::printf("ipc_bench: 64 keep-alive clients, %lld s per phase\n", static_cast<long long>(length.count()));
  std::printf("  unloaded: %zu calls, %ld failed, p50 %.3f ms, p99 %.3f ms\n", quiet.ms.size(), quiet.errors, quiet.pct(0.5),
              quiet.pct(0.99));
  std::printf("  loaded:   %zu calls, %ld failed, p50 %.3f ms, p99 %.3f ms\n", loaded.ms.size(), loaded.errors,
              loaded.pct(0.5), loaded.pct(0.99));
  std::printf("  load: %.1f MiB sent by strangers' uploads, 200 idle sockets, %lld events of 64 KiB for a stalled listener\n",
              static_cast<double>(a.uploaded.load()) / (1 << 20), a.emitted.load());
  std::printf("  p99 loaded / unloaded: %.2f (goal: at most 2)\n", ratio);
  std::printf("  resident memory: %.1f MiB at start, %.1f MiB at most under load (+%.1f MiB; goal: at most +50)\n",
              rss_start / 1024.0, a.rss_max.load() / 1024.0, (a.rss_max.load() - rss_start) / 1024.0);
}

// The unloaded phase, then the same clients under the attack.
int run_under_attack(std::chrono::seconds length, int attacks) {
  auto app = bench_app({});
  std::thread loop([&] { (void)app->run(); });
  while (app->ipc_port() == 0) std::this_thread::sleep_for(1ms);
  const std::uint16_t port = app->ipc_port();

  // Warm up, then the unloaded phase.
  (void)run_clients(port, 1s);
  const long rss_start = rss_kib();
  Phase quiet = run_clients(port, length);

  Attack attack;
  attack.rss_max = rss_start;
  start_attack(*app, port, attacks, attack);
  Phase loaded = run_clients(port, length);
  stop_attack(attack);

  app->exit(0);
  loop.join();
  print_attack_figures(length, quiet, loaded, attack, rss_start);
  return 0;
}

}  // namespace

// The cheap command's throughput and latency with `callers` keep-alive clients and no load.
int run_callers(int callers, std::chrono::seconds length) {
  auto app = bench_app({});
  std::thread loop([&] { (void)app->run(); });
  while (app->ipc_port() == 0) std::this_thread::sleep_for(1ms);
  (void)run_clients(app->ipc_port(), 1s, callers);  // warm up
  const Phase p = run_clients(app->ipc_port(), length, callers);
  app->exit(0);
  loop.join();
  std::printf("ipc_bench callers: %d keep-alive clients, %lld s: %zu calls (%.0f a second), %ld failed, p50 %.3f ms, "
              "p99 %.3f ms\n",
              callers, static_cast<long long>(length.count()), p.ms.size(),
              static_cast<double>(p.ms.size()) / static_cast<double>(length.count()), p.errors, p.pct(0.5), p.pct(0.99));
  return 0;
}

int main(int argc, char** argv) {
  if (argc > 2 && std::string_view(argv[1]) == "callers") {
    const auto length = std::chrono::seconds(argc > 3 ? std::max(1, std::atoi(argv[3])) : 5);
    return run_callers(std::max(1, std::atoi(argv[2])), length);
  }
  if (argc > 1 && std::string_view(argv[1]) == "flood") {
    const auto length = std::chrono::seconds(argc > 2 ? std::max(1, std::atoi(argv[2])) : 3);
    return run_flood_pairs(length, argc > 3 ? std::max(1, std::atoi(argv[3])) : 2300);
  }
  const auto length = std::chrono::seconds(argc > 1 ? std::max(1, std::atoi(argv[1])) : 10);
  // Which attacks run (bits: 1 uploads, 2 idle sockets, 4 stalled listener); all by default.
  const int attacks = argc > 2 ? std::atoi(argv[2]) : 7;
  return run_under_attack(length, attacks);
}
