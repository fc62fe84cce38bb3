// The speech model's pin check (verify_speech_model_files, in its 1 MiB steps that hear the stop
// and tell the bytes read) over four files of the model's real sizes (190,180,941 bytes in all,
// random bytes pinned to their own digests) beside `sha256sum` of the same files, in rounds that
// alternate which runs first, so both read from a warm page cache alike. Prints the best of each
// and their ratio; the goal is at most 1.5 x sha256sum's time.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "best_time.hpp"
#include "velmorrith/egress/fetch.hpp"
#include "velmorrith/transcription/speech_model.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
namespace sm = velmorrith::transcription::speech_model;
using Clock = std::chrono::steady_clock;

// The output of `argv` (stdout), or nothing when it could not run or failed.
std::optional<std::string> output_of(const std::vector<std::string>& argv) {
  int pipe_fds[2];
  if (::pipe(pipe_fds) != 0) return std::nullopt;
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, pipe_fds[1], 1);
  posix_spawn_file_actions_addclose(&fa, pipe_fds[0]);
  pid_t pid = 0;
  const int err = posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  ::close(pipe_fds[1]);
  std::string out;
  if (err == 0) {
    std::array<char, 4096> buf{};
    for (ssize_t n; (n = ::read(pipe_fds[0], buf.data(), buf.size())) > 0;) out.append(buf.data(), static_cast<std::size_t>(n));
  }
  ::close(pipe_fds[0]);
  if (err != 0) return std::nullopt;
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
  return out;
}

}  // namespace

int main() {
  char tmpl[] = "/tmp/velmorrith-speech-check-bench-XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) return 1;
  const fs::path root = tmpl;
  sm::ModelSource source = sm::default_source();
  const fs::path dir = sm::model_dir(root);
  fs::create_directories(dir);
  std::mt19937_64 rng(7);
  std::vector<std::string> files;
  for (const sm::ModelFile& f : source.files) {
    std::ofstream out(dir / f.name, std::ios::binary);
    std::vector<std::uint64_t> block(1 << 16);
    for (std::uint64_t done = 0; done < f.size; done += block.size() * 8) {
      for (auto& w : block) w = rng();
      out.write(reinterpret_cast<const char*>(block.data()),
                static_cast<std::streamsize>(std::min<std::uint64_t>(block.size() * 8, f.size - done)));
    }
    files.push_back((dir / f.name).string());
  }
  // The pins are sha256sum's own digests of the files: the check must agree with it.
  std::vector<std::string> sum_argv{"sha256sum"};
  sum_argv.insert(sum_argv.end(), files.begin(), files.end());
  const auto sums = output_of(sum_argv);
  if (!sums) {
    std::fprintf(stderr, "sha256sum is needed for this bench\n");
    return 1;
  }
  std::istringstream lines(*sums);
  for (sm::ModelFile& f : source.files) {
    std::string digest, name;
    lines >> digest >> name;
    f.sha256 = digest;
  }

  constexpr int kRounds = 5;
  std::printf("checking the speech model's %llu bytes against their pins, %d rounds each\n",
              static_cast<unsigned long long>(source.total_size()), kRounds);
  double ours = 1e9, theirs = 1e9;
  for (int round = 0; round < kRounds; ++round) {
    auto ours_run = [&]() -> double {
      velmorrith::egress::FetchWatch watch;
      std::uint64_t heard = 0;
      watch.progress = [&heard](std::uint64_t done, std::optional<std::uint64_t>) { heard = done; };
      const auto t = Clock::now();
      const auto checked = sm::verify_speech_model_files(root, source, watch);
      const double s = std::chrono::duration<double>(Clock::now() - t).count();
      if (!checked || heard != source.total_size()) return -1;
      return s;
    };
    auto their_run = [&]() -> double {
      const auto t = Clock::now();
      if (!output_of(sum_argv)) return -1;
      return std::chrono::duration<double>(Clock::now() - t).count();
    };
    const auto [a, b] = velmorrith::bench::alternated(round, ours_run, their_run);
    if (a < 0 || b < 0) {
      std::fprintf(stderr, "a check failed (ours %.3f, sha256sum %.3f)\n", a, b);
      return 1;
    }
    std::printf("  round %d: the check %.3f s, sha256sum %.3f s\n", round + 1, a, b);
    ours = std::min(ours, a);
    theirs = std::min(theirs, b);
  }
  std::printf("best time ratio check/sha256sum: %.2f (goal <= 1.5); %.0f MB/s beside %.0f MB/s\n", ours / theirs,
              static_cast<double>(source.total_size()) / ours / 1e6, static_cast<double>(source.total_size()) / theirs / 1e6);
  std::error_code ec;
  fs::remove_all(root, ec);
  return 0;
}
