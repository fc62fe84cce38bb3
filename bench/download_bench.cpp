// The downloader and the pin check against the usual command-line tools, side by side in one
// run: egress::fetch against the `curl` command on one loopback HTTPS server and a file the size
// of the largest model (throughput and peak memory), and models::file_matches_pin against
// `sha256sum` on that file. Prints ratios; the goals are at least 0.8 of curl's throughput, at
// most 1.1 x the file in peak memory, and at most 1.2 x sha256sum's time.
//
// The server runs in a child process, so its copy of the file does not count in this process's
// peak memory.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "models/models.hpp"
#include "velmorrith/egress/fetch.hpp"
#include "velmorrith/egress_testing/https_server.hpp"
#include "velmorrith/support/hash.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace velmorrith;
using Clock = std::chrono::steady_clock;

constexpr std::uint64_t kFileBytes = 219'427'753;

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

long max_rss_kib() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_maxrss;
}

// Runs a program with the given arguments (no shell) and returns its wall time, or -1.
double run_timed(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  const auto t = Clock::now();
  pid_t pid = 0;
  if (posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), environ) != 0) return -1;
  posix_spawn_file_actions_destroy(&fa);
  int status = 0;
  waitpid(pid, &status, 0);
  const double s = seconds_since(t);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? s : -1;
}

void write_test_file(const fs::path& p) {
  std::ofstream out(p, std::ios::binary);
  std::mt19937_64 rng(42);
  std::vector<std::uint64_t> block(1 << 17);  // 1 MiB
  std::uint64_t left = kFileBytes;
  while (left > 0) {
    for (auto& w : block) w = rng();
    const std::uint64_t n = std::min<std::uint64_t>(left, block.size() * 8);
    out.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(n));
    left -= n;
  }
}

}  // namespace

int main() {
  char tmpl[] = "/tmp/velmorrith-dlbench-XXXXXX";
  const fs::path dir = ::mkdtemp(tmpl);
  const fs::path file = dir / "model_int8.onnx";
  write_test_file(file);
  auto ca = egress_testing::TestCa::generate();
  if (!ca) {
    std::fprintf(stderr, "test CA: %s\n", ca.error().message.c_str());
    return 1;
  }
  const fs::path ca_file = dir / "ca.pem";
  std::ofstream(ca_file) << ca->ca_cert_pem;

  int ports[2];
  if (pipe(ports) != 0) return 1;
  const pid_t server = fork();
  if (server == 0) {
    // The server process: holds the file and serves it until the parent closes the pipe.
    close(ports[0]);
    std::ifstream in(file, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    const std::string body = s.str();
    auto srv = egress_testing::HttpsServer::start(*ca, [&](const egress_testing::HttpRequest&) {
      return egress_testing::HttpResponse::ok(body);
    });
    if (!srv) _exit(1);
    const std::uint16_t port = (*srv)->port();
    if (write(ports[1], &port, sizeof port) != sizeof port) _exit(1);
    pause();
    _exit(0);
  }
  close(ports[1]);
  std::uint16_t port = 0;
  if (read(ports[0], &port, sizeof port) != sizeof port) return 1;
  const std::string url = "https://127.0.0.1:" + std::to_string(port) + "/a/file";

  egress::TransportSettings t;
  t.extra_ca_pem = ca->ca_cert_pem;
  egress::FetchRequest r;
  r.url = url;
  r.max_bytes = 268'435'456;
  r.destination = "model-host";
  r.purpose = "bench";
  r.category = egress::EgressCategory::model;
  r.transport = &t;

  // Warm both once, then time each once more, alternating.
  (void)run_timed({"curl", "-s", "--cacert", ca_file.string(), "-o", "/dev/null", url});
  const long rss_before = max_rss_kib();
  double fetch_s = 0, curl_s = 0;
  std::size_t got = 0;
  for (int round = 0; round < 2; ++round) {
    auto t0 = Clock::now();
    auto body = egress::fetch_one(r);
    fetch_s += seconds_since(t0);
    if (!body) {
      std::fprintf(stderr, "fetch: %s\n", body.error().message.c_str());
      return 1;
    }
    got = body->size();
    curl_s += run_timed({"curl", "-s", "--cacert", ca_file.string(), "-o", "/dev/null", url});
  }
  const long rss_after = max_rss_kib();
  kill(server, SIGTERM);
  waitpid(server, nullptr, 0);

  const std::string pin = [&] {
    std::ifstream in(file, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return hash::sha256_hex(s.str());
  }();
  (void)run_timed({"sha256sum", file.string()});
  double pin_s = 0, sum_s = 0;
  bool matched = true;
  for (int round = 0; round < 2; ++round) {
    auto t0 = Clock::now();
    // No stop: the bench times the whole read.
    matched = matched && desktop::models::file_matches_pin(file, pin, {}) == desktop::models::PinCheck::matches;
    pin_s += seconds_since(t0);
    sum_s += run_timed({"sha256sum", file.string()});
  }

  const double mib = kFileBytes / 1048576.0;
  std::printf("file: %llu bytes (received %zu)\n", static_cast<unsigned long long>(kFileBytes), got);
  std::printf("egress::fetch  %.0f MiB/s   curl %.0f MiB/s   throughput ratio (fetch/curl) %.2f  (goal >= 0.8)\n",
              2 * mib / fetch_s, 2 * mib / curl_s, curl_s / fetch_s);
  std::printf("peak memory of the fetching process: %.0f MiB before, %.0f MiB after = %.2f x the file (goal <= 1.1)\n",
              rss_before / 1024.0, rss_after / 1024.0, (rss_after * 1024.0) / static_cast<double>(kFileBytes));
  std::printf("file_matches_pin %.3f s   sha256sum %.3f s   time ratio %.2f  (goal <= 1.2)%s\n", pin_s / 2, sum_s / 2,
              pin_s / sum_s, matched ? "" : "  [PIN DID NOT MATCH]");
  std::error_code ec;
  fs::remove_all(dir, ec);
  return matched && got == kFileBytes ? 0 : 1;
}
