// Verifying an installer of the largest allowed size (600 MiB) against its Minisign signature:
// update_verify::SignatureCheck (reading the file in pieces, as the updater does) beside
// `minisign -V` on the same file and signature, each in a process of its own so that the wall
// time, the processor time and the peak resident memory of each are measured alike, in rounds
// that alternate which runs first. Prints the best of each and their ratios; the goal is at
// most 1.2 x minisign's time.
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "best_time.hpp"
#include "velmorrith/support/base64.hpp"
#include "velmorrith/update-verify/update_verify.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr std::uint64_t kPackageBytes = 629'145'600;

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

struct Run {
  double seconds = -1;
  double cpu_seconds = -1;  // user + system, less sensitive than wall time to a busy machine
  long max_rss_kib = 0;
  int status = -1;
};

Run run(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  Run r;
  const auto t = Clock::now();
  pid_t pid = 0;
  const int err = posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (err != 0) return r;
  int status = 0;
  rusage u{};
  if (::wait4(pid, &status, 0, &u) != pid) return r;
  r.seconds = std::chrono::duration<double>(Clock::now() - t).count();
  r.cpu_seconds = static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
                  static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
  r.max_rss_kib = u.ru_maxrss;
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return r;
}

// The child side: reads the file in pieces and checks it as they come, as the updater does with
// a staged installer; exit 0 when it verifies.
int verify_child(const char* file, const char* sig_file, const char* key_b64, const char* version) {
  const std::string sig = velmorrith::support::base64_encode(slurp(sig_file));
  auto check = velmorrith::update_verify::SignatureCheck::begin(sig, key_b64, version);
  if (!check) return 1;
  const int fd = ::open(file, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 1;
  std::vector<std::uint8_t> chunk(1 << 16);
  for (;;) {
    const ssize_t n = ::read(fd, chunk.data(), chunk.size());
    if (n < 0) return 1;
    if (n == 0) break;
    check->update({chunk.data(), static_cast<std::size_t>(n)});
  }
  ::close(fd);
  return check->finish() ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 6 && std::string(argv[1]) == "--verify") return verify_child(argv[2], argv[3], argv[4], argv[5]);

  char tmpl[] = "/tmp/velmorrith-update-bench-XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) return 1;
  const fs::path dir = tmpl;
  const fs::path pkg = dir / "setup", sig = dir / "setup.minisig", pub = dir / "key.pub", sec = dir / "key.sec";
  {
    std::ofstream out(pkg, std::ios::binary);
    std::mt19937_64 rng(42);
    std::vector<std::uint64_t> block(1 << 17);
    for (std::uint64_t done = 0; done < kPackageBytes; done += block.size() * 8) {
      for (auto& w : block) w = rng();
      out.write(reinterpret_cast<const char*>(block.data()),
                static_cast<std::streamsize>(std::min<std::uint64_t>(block.size() * 8, kPackageBytes - done)));
    }
  }
  if (run({"minisign", "-G", "-W", "-p", pub.string(), "-s", sec.string()}).status != 0 ||
      run({"minisign", "-S", "-W", "-s", sec.string(), "-m", pkg.string(), "-x", sig.string(), "-t", "version:1.4.0"})
              .status != 0) {
    std::fprintf(stderr, "minisign is needed for this bench\n");
    return 1;
  }
  const std::string key_b64 = velmorrith::support::base64_encode(slurp(pub));
  constexpr int kRounds = 5;
  std::printf("verifying a %llu-byte installer, %d rounds each\n", static_cast<unsigned long long>(kPackageBytes),
              kRounds);
  double ours = 1e9, theirs = 1e9, ours_cpu = 1e9, theirs_cpu = 1e9;
  long ours_rss = 0, theirs_rss = 0;
  for (int round = 0; round < kRounds; ++round) {
    auto ours_run = [&] { return run({argv[0], "--verify", pkg.string(), sig.string(), key_b64, "1.4.0"}); };
    auto their_run = [&] { return run({"minisign", "-V", "-p", pub.string(), "-m", pkg.string(), "-x", sig.string()}); };
    const auto [a, b] = velmorrith::bench::alternated(round, ours_run, their_run);
    if (a.status != 0 || b.status != 0) {
      std::fprintf(stderr, "a verification failed (ours %d, minisign %d)\n", a.status, b.status);
      return 1;
    }
    std::printf("  round %d: ours %.3f s (cpu %.3f s, %ld MiB peak), minisign -V %.3f s (cpu %.3f s, %ld MiB peak)\n",
                round + 1, a.seconds, a.cpu_seconds, a.max_rss_kib / 1024, b.seconds, b.cpu_seconds,
                b.max_rss_kib / 1024);
    ours = std::min(ours, a.seconds);
    theirs = std::min(theirs, b.seconds);
    ours_cpu = std::min(ours_cpu, a.cpu_seconds);
    theirs_cpu = std::min(theirs_cpu, b.cpu_seconds);
    ours_rss = std::max(ours_rss, a.max_rss_kib);
    theirs_rss = std::max(theirs_rss, b.max_rss_kib);
  }
  std::printf("best time ratio ours/minisign: %.2f (goal <= 1.2); best processor time ratio %.2f; peak memory %ld vs "
              "%ld MiB\n",
              ours / theirs, ours_cpu / theirs_cpu, ours_rss / 1024, theirs_rss / 1024);
  std::error_code ec;
  fs::remove_all(dir, ec);
  return 0;
}
