// The program on a slow disk with its own files out of the page cache, as after a reboot or on a
// machine short of memory: every process of the bench reads through a 20 MB/s limit (a blkio
// cgroup of its own, or cgroup v2's io.max), and before each measure the program's mapped files
// (its binary and every library in /proc/<pid>/maps) are dropped from the page cache.
//
// It measures, in rounds:
//   - the floor: the same program's idle quit (SIGTERM to its end) with its files cached;
//   - an idle quit with its files dropped;
//   - the first on-device live start's answer while the speech model's files (four files of the
//     model's real sizes, 190,180,941 bytes, random bytes pinned to their own digests) are checked
//     against their pins, the model's files and the program's dropped first: the start answers
//     "…is being checked (…)" and the check goes on;
//   - a quit during that check;
// and, once, `cat` of the model's files to /dev/null under the same limit (what reading them
// costs at all). Goal: each of the idle quit, the start's answer and the quit during the check
// at most 1 s.
//
//   slow_disk_quit_bench [--rounds N (3)] [--bytes-per-second B (20000000)] [--program PATH]
//                        [--models-program PATH] [--no-embedder] [--quit-after-ms MS (1000)]
//
// --no-embedder: the embedder is not on the computer (its hosts are out of reach), so no start
// loads it. --quit-after-ms: how long after the start's answer the quit during the check comes
// (the embedder's load, begun by the start, may still be under way).
//
// Needs root and a cgroup it may throttle; without them it says so and measures nothing. Pages
// another process has mapped are not dropped: run nothing else of the same build beside it (its
// ONNX Runtime library would stay cached).
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "support/live_program.hpp"
#include "velmorrith/audio_capture_testing/test_tokens.hpp"
#include "velmorrith/support/hash.hpp"
#include "velmorrith/transcription/speech_model.hpp"

namespace {

namespace fs = std::filesystem;
namespace live = velmorrith::desktop::testing_live;
namespace sm = velmorrith::transcription::speech_model;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

bool write_text(const fs::path& file, const std::string& text) {
  std::ofstream out(file);
  out << text;
  out.close();
  return static_cast<bool>(out);
}

// The whole disk under `path` as "major:minor" (a partition's disk: the limits take whole disks).
std::optional<std::string> disk_of(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  std::string dev = std::to_string(major(st.st_dev)) + ":" + std::to_string(minor(st.st_dev));
  const fs::path sys = fs::path("/sys/dev/block") / dev;
  std::error_code ec;
  if (fs::exists(sys / "partition", ec)) {
    std::ifstream parent(fs::canonical(sys, ec).parent_path() / "dev");
    std::string whole;
    if (parent >> whole) dev = whole;
  }
  if (!fs::exists(fs::path("/sys/dev/block") / dev, ec)) return std::nullopt;
  return dev;
}

// This process, and so every process it starts from now on, in a cgroup whose reads from `disk`
// are limited to `bps`; taken back out when it ends.
class ReadLimit {
 public:
  static std::optional<ReadLimit> make(const std::string& disk, std::uint64_t bps, std::string& why) {
    const std::string name = "velmorrith-slow-disk-" + std::to_string(::getpid());
    const fs::path v1 = "/sys/fs/cgroup/blkio";
    std::error_code ec;
    if (fs::exists(v1 / "blkio.throttle.read_bps_device", ec)) {
      ReadLimit r(v1, v1 / name);
      if (fs::create_directory(r.dir_, ec) &&
          write_text(r.dir_ / "blkio.throttle.read_bps_device", disk + " " + std::to_string(bps) + "\n") &&
          write_text(r.dir_ / "cgroup.procs", std::to_string(::getpid()) + "\n")) {
        return r;
      }
      why = "could not limit reads in " + (v1 / name).string() + " (needs root)";
      return std::nullopt;
    }
    for (const fs::path& root : {fs::path("/sys/fs/cgroup/unified"), fs::path("/sys/fs/cgroup")}) {
      std::ifstream controllers(root / "cgroup.controllers");
      std::string all((std::istreambuf_iterator<char>(controllers)), std::istreambuf_iterator<char>());
      if (all.find("io") == std::string::npos) continue;
      (void)write_text(root / "cgroup.subtree_control", "+io\n");
      ReadLimit r(root, root / name);
      if (fs::create_directory(r.dir_, ec) &&
          write_text(r.dir_ / "io.max", disk + " rbps=" + std::to_string(bps) + "\n") &&
          write_text(r.dir_ / "cgroup.procs", std::to_string(::getpid()) + "\n")) {
        return r;
      }
      why = "could not limit reads in " + (root / name).string() + " (needs root)";
      return std::nullopt;
    }
    why = "no cgroup with a read limit (blkio, or cgroup v2 with io) is mounted";
    return std::nullopt;
  }
  ReadLimit(ReadLimit&& o) noexcept : root_(std::move(o.root_)), dir_(std::move(o.dir_)) { o.dir_.clear(); }
  ~ReadLimit() {
    if (dir_.empty()) return;
    (void)write_text(root_ / "cgroup.procs", std::to_string(::getpid()) + "\n");
    ::rmdir(dir_.c_str());
  }

 private:
  ReadLimit(fs::path root, fs::path dir) : root_(std::move(root)), dir_(std::move(dir)) {}
  fs::path root_, dir_;
};

void drop_from_cache(const fs::path& file) {
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;
  (void)::fdatasync(fd);
  (void)::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
  ::close(fd);
}

// Every file `pid` maps (its binary and libraries), and the binary itself, out of the page cache
// (the pages it has mapped stay: the kernel drops only pages no one maps).
void drop_program_files(pid_t pid, const fs::path& binary) {
  std::set<std::string> files{binary.string()};
  std::ifstream maps("/proc/" + std::to_string(pid) + "/maps");
  for (std::string line; std::getline(maps, line);) {
    const auto slash = line.find(" /");
    if (slash != std::string::npos) files.insert(line.substr(slash + 1));
  }
  for (const auto& f : files) drop_from_cache(f);
}

// The model's four files of their real sizes, random bytes, and the pins file the models test
// program takes (one "<sha256> <size>" line per file, in the table's order).
bool make_model(const fs::path& data, const fs::path& pins) {
  const fs::path dir = sm::model_dir(data / "models" / "transcription-local");
  fs::create_directories(dir);
  std::ofstream table(pins);
  std::mt19937_64 rng(11);
  std::vector<std::uint64_t> block(1 << 16);
  for (const sm::ModelFile& f : sm::default_source().files) {
    std::ofstream out(dir / f.name, std::ios::binary);
    velmorrith::hash::Sha256 sha;
    for (std::uint64_t done = 0; done < f.size;) {
      for (auto& w : block) w = rng();
      const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(block.size() * 8, f.size - done));
      out.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(n));
      sha.update(std::string_view(reinterpret_cast<const char*>(block.data()), n));
      done += n;
    }
    out.close();
    if (!out) return false;
    table << velmorrith::hash::to_hex(sha.finish()) << " " << f.size << "\n";
  }
  return static_cast<bool>(table);
}

std::vector<fs::path> model_files(const fs::path& data) {
  std::vector<fs::path> out;
  for (const sm::ModelFile& f : sm::default_source().files) {
    out.push_back(sm::model_dir(data / "models" / "transcription-local") / f.name);
  }
  return out;
}

struct Options {
  int rounds = 3;
  std::uint64_t bps = 20'000'000;
  fs::path program = VELMORRITH_BINARY;
  fs::path models_program = VELMORRITH_MODELS_TEST_BINARY;
  bool embedder = true;
  // How long after the start's answer the quit comes.
  std::chrono::milliseconds quit_after{1000};
};

// One run of a program on a fresh data folder under `root`.
struct Run {
  fs::path root;
  live::Program program;
  live::IpcInfo ipc;
  bool ok = false;
  Run(const fs::path& r, const std::string& name) : root(r), program(r, name) {}

  bool start(const fs::path& binary, std::vector<std::string> extra, const std::map<std::string, std::string>& env) {
    std::vector<std::string> argv{binary.string(), "--headless", "--data-dir", program.data.string(), "--ipc-port", "0"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    std::map<std::string, std::string> all{{"XDG_RUNTIME_DIR", program.runtime.string()}, {"VELMORRITH_DATA_DIR", ""}};
    all.insert(env.begin(), env.end());
    if (!program.child.spawn(argv, all, program.out, program.err, false)) return false;
    auto info = live::wait_for_ipc_json(program.ipc_file(), program.child, 60s);
    if (!info) return false;
    ipc = *info;
    ok = true;
    return true;
  }
  // SIGTERM to the end of the process; nullopt when it did not end with 0 within 60 s.
  std::optional<double> quit() {
    const auto t = Clock::now();
    if (!program.child.signal(SIGTERM)) return std::nullopt;
    const auto status = program.child.wait_for(60s);
    const double took = seconds_since(t);
    if (!status || !WIFEXITED(*status) || WEXITSTATUS(*status) != 0) return std::nullopt;
    return took;
  }
};

// An idle quit of the shipped program, with its files cached or dropped.
std::optional<double> idle_quit(const Options& o, const fs::path& root, bool drop) {
  Run run(root, "idle");
  if (!run.start(o.program, {}, {})) return std::nullopt;
  std::this_thread::sleep_for(2s);
  if (drop) drop_program_files(run.program.child.pid(), o.program);
  return run.quit();
}

struct CheckTimes {
  double answer = 0;
  double quit = 0;
};

// The first on-device start while the model's files are checked, then a quit during the check.
std::optional<CheckTimes> during_check(const Options& o, const fs::path& root) {
  Run run(root, "check");
  const fs::path pins = root / "pins";
  if (!make_model(run.program.data, pins)) return std::nullopt;
  const fs::path dev = root / "dev";
  const fs::path embedder = dev / "packages" / "adapters-embeddings" / "models" / "all-MiniLM-L6-v2";
  fs::create_directories(dev / "a" / "b" / "c");
  if (o.embedder) {
    fs::create_directories(embedder);
    fs::copy_file(fs::path(VELMORRITH_TEST_MODEL_DIR) / "embedder.onnx", embedder / "model_int8.onnx");
    std::ofstream(embedder / "vocab.txt") << "[PAD]\n[UNK]\n[CLS]\n[SEP]\n[MASK]\nwhat\n";
  }
  if (fs::exists(VELMORRITH_SILERO_MODEL)) {
    fs::create_directories(run.program.data / "models" / "vad");
    fs::copy_file(VELMORRITH_SILERO_MODEL, run.program.data / "models" / "vad" / "silero_vad.onnx");
  }
  velmorrith::audio_capture::testing::TestSigner signer;
  std::vector<std::string> args{"--test-speech-pins", pins.string(), "--test-model-dev-base", (dev / "a" / "b" / "c").string()};
  // No host is reached: ".invalid" never resolves.
  for (const char* host : {"downloads.velmorrith.com", "mirror.velmorrith.com", "huggingface.co", "raw.githubusercontent.com"}) {
    args.push_back("--test-connect-to");
    args.push_back(std::string(host) + ":443:no-such-host.invalid:443");
  }
  if (!run.start(o.models_program, args, {{"VELMORRITH_CAPTURE_TOKEN_PUBLIC_KEY_HEX", signer.public_hex()}})) {
    return std::nullopt;
  }
  const auto now_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::system_clock::now().time_since_epoch()).count();
  const std::string token =
      signer.token(velmorrith::audio_capture::testing::claims_text(false, true, std::to_string(now_ms + 600'000)));
  const std::string captured = live::reply_text(live::call_command(run.ipc, "capture_session_start", "main",
                                                                   R"({"token":")" + token + R"("})", 60s));
  if (captured != "200 null") {
    std::fprintf(stderr, "capture_session_start: %s\n", captured.c_str());
    return std::nullopt;
  }
  std::this_thread::sleep_for(2s);
  for (const auto& f : model_files(run.program.data)) drop_from_cache(f);
  drop_program_files(run.program.child.pid(), o.models_program);
  CheckTimes times;
  const auto asked = Clock::now();
  const std::string started = live::reply_text(live::call_command(run.ipc, "transcript_bridge_start", "main", "{}", 60s));
  times.answer = seconds_since(asked);
  if (started.find("being checked") == std::string::npos) {
    std::fprintf(stderr, "the start did not answer that the model is being checked: %s\n", started.c_str());
    return std::nullopt;
  }
  std::this_thread::sleep_for(o.quit_after);
  drop_program_files(run.program.child.pid(), o.models_program);
  const auto quit = run.quit();
  if (!quit) return std::nullopt;
  times.quit = *quit;
  return times;
}

// `cat` of the model's files to /dev/null, dropped from the cache first.
std::optional<double> cat_model(const fs::path& root) {
  Run run(root, "cat");
  if (!make_model(run.program.data, root / "pins")) return std::nullopt;
  std::vector<std::string> argv{"/bin/cat"};
  for (const auto& f : model_files(run.program.data)) {
    drop_from_cache(f);
    argv.push_back(f.string());
  }
  live::Child cat;
  const auto t = Clock::now();
  if (!cat.spawn(argv, {}, "/dev/null", root / "cat.err", false)) return std::nullopt;
  const auto status = cat.wait_for(600s);
  if (!status || !WIFEXITED(*status) || WEXITSTATUS(*status) != 0) return std::nullopt;
  return seconds_since(t);
}

double best(const std::vector<double>& v) { return v.empty() ? -1 : *std::min_element(v.begin(), v.end()); }
double worst(const std::vector<double>& v) { return v.empty() ? -1 : *std::max_element(v.begin(), v.end()); }

}  // namespace

int main(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    const auto value = [&] { return i + 1 < argc ? std::string(argv[++i]) : std::string(); };
    if (a == "--rounds") {
      o.rounds = std::max(1, std::stoi(value()));
    } else if (a == "--bytes-per-second") {
      o.bps = std::stoull(value());
    } else if (a == "--program") {
      o.program = value();
    } else if (a == "--models-program") {
      o.models_program = value();
    } else if (a == "--quit-after-ms") {
      o.quit_after = std::chrono::milliseconds(std::max(0, std::stoi(value())));
    } else if (a == "--no-embedder") {
      o.embedder = false;
    } else {
      std::fprintf(stderr, "unknown argument %s\n", a.c_str());
      return 2;
    }
  }
  const char* tmp = std::getenv("TMPDIR");
  std::string where = std::string(tmp != nullptr && *tmp == '/' ? tmp : "/tmp") + "/velmorrith-slow-disk-bench-XXXXXX";
  std::vector<char> name(where.begin(), where.end());
  name.push_back('\0');
  if (::mkdtemp(name.data()) == nullptr) return 1;
  const fs::path root = name.data();
  const auto disk = disk_of(root);
  std::string why = "the disk under " + root.string() + " is not a block device";
  std::optional<ReadLimit> limit = disk ? ReadLimit::make(*disk, o.bps, why) : std::nullopt;
  if (!limit) {
    std::printf("skipped: %s; nothing measured\n", why.c_str());
    fs::remove_all(root);
    return 0;
  }
  std::printf("reads from disk %s limited to %.1f MB/s; %d rounds\n", disk->c_str(), static_cast<double>(o.bps) / 1e6,
              o.rounds);
  std::vector<double> cached, cold, answers, check_quits;
  int n = 0;
  bool failed = false;
  for (int round = 0; round < o.rounds; ++round) {
    const auto fresh = [&] {
      const fs::path d = root / std::to_string(n++);
      fs::create_directories(d);
      return d;
    };
    if (auto t = idle_quit(o, fresh(), false)) cached.push_back(*t); else failed = true;
    if (auto t = idle_quit(o, fresh(), true)) cold.push_back(*t); else failed = true;
    if (auto t = during_check(o, fresh())) {
      answers.push_back(t->answer);
      check_quits.push_back(t->quit);
    } else {
      failed = true;
    }
    std::printf("  round %d: idle quit cached %.3f s, dropped %.3f s; start's answer %.3f s; quit during the check %.3f s\n",
                round + 1, cached.empty() ? -1 : cached.back(), cold.empty() ? -1 : cold.back(),
                answers.empty() ? -1 : answers.back(), check_quits.empty() ? -1 : check_quits.back());
  }
  const auto cat = cat_model(root / "cat");
  std::printf("floor, an idle quit with the program's files cached: best %.3f s, worst %.3f s\n", best(cached), worst(cached));
  std::printf("idle quit, files dropped:        best %.3f s, worst %.3f s (goal <= 1 s; %.1f x the floor)\n", best(cold),
              worst(cold), worst(cold) / std::max(best(cached), 1e-3));
  std::printf("first on-device start's answer:  best %.3f s, worst %.3f s (goal <= 1 s)\n", best(answers), worst(answers));
  std::printf("quit during the check:           best %.3f s, worst %.3f s (goal <= 1 s; %.1f x the floor)\n",
              best(check_quits), worst(check_quits), worst(check_quits) / std::max(best(cached), 1e-3));
  std::printf("cat of the model's %llu bytes:   %.3f s\n",
              static_cast<unsigned long long>(sm::default_source().total_size()), cat ? *cat : -1.0);
  limit.reset();
  if (failed || !cat) {
    std::fprintf(stderr, "a run failed; its folder is kept: %s\n", root.c_str());
    return 1;
  }
  fs::remove_all(root);
  return 0;
}
