#pragma once
// Test recordings: speech spoken by espeak-ng and noise made by sox, converted by sox to the rate,
// channel count and padding a test asks for, and read back as 32-bit floats. Both programs run
// with fixed argument lists, never through a shell.

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <sndfile.h>

extern char** environ;

namespace velmorrith::vad_testing {

struct Recording {
  std::vector<float> samples;  // interleaved
  std::uint32_t rate = 0;
  std::uint16_t channels = 0;
  std::filesystem::path path;  // where the recording was written
};

// Runs argv[0] (looked up on PATH) and waits; true when it exited with status 0.
inline bool run_program(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  if (posix_spawnp(&pid, args[0], nullptr, nullptr, args.data(), environ) != 0) return false;
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) return false;
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// ctest runs every case in its own process, several at once, and cases of one suite ask for the
// same names: each process writes under its own folder so no case reads a file another is writing.
inline std::filesystem::path private_dir(const std::filesystem::path& dir) {
  auto own = dir / std::to_string(::getpid());
  std::filesystem::create_directories(own);
  return own;
}

inline std::optional<Recording> read_wav(const std::filesystem::path& path) {
  SF_INFO info{};
  SNDFILE* f = sf_open(path.c_str(), SFM_READ, &info);
  if (f == nullptr) return std::nullopt;
  Recording r;
  r.path = path;
  r.rate = static_cast<std::uint32_t>(info.samplerate);
  r.channels = static_cast<std::uint16_t>(info.channels);
  r.samples.resize(static_cast<std::size_t>(info.frames) * static_cast<std::size_t>(info.channels));
  const sf_count_t got = sf_readf_float(f, r.samples.data(), info.frames);
  sf_close(f);
  r.samples.resize(static_cast<std::size_t>(got) * r.channels);
  return r;
}

// espeak-ng's `text`, converted to `rate` Hz and `channels`, with `pad_before` and `pad_after`
// seconds of digital silence; written to `out` and read back.
inline std::optional<Recording> spoken(const std::filesystem::path& dir, const std::string& name, const std::string& text,
                                       std::uint32_t rate, std::uint16_t channels, double pad_before = 0.0,
                                       double pad_after = 0.0) {
  const auto own = private_dir(dir);
  const auto raw = own / (name + ".espeak.wav");
  const auto out = own / (name + ".wav");
  if (!run_program({"espeak-ng", "-v", "en", "-s", "150", "-w", raw.string(), text})) return std::nullopt;
  if (!run_program({"sox", raw.string(), "-r", std::to_string(rate), "-c", std::to_string(channels), out.string(),
                    "pad", std::to_string(pad_before), std::to_string(pad_after)})) {
    return std::nullopt;
  }
  return read_wav(out);
}

// `seconds` of sox's white noise at `amplitude` (0..1), mono at `rate` Hz.
inline std::optional<Recording> white_noise(const std::filesystem::path& dir, const std::string& name, double seconds,
                                            std::uint32_t rate, double amplitude = 0.3) {
  const auto out = private_dir(dir) / (name + ".wav");
  if (!run_program({"sox", "-n", "-r", std::to_string(rate), "-c", "1", "-b", "16", out.string(), "synth",
                    std::to_string(seconds), "whitenoise", "vol", std::to_string(amplitude)})) {
    return std::nullopt;
  }
  return read_wav(out);
}

}  // namespace velmorrith::vad_testing
