// WAV files as the audio host's two sources, for running the program and its end-to-end tests
// without sound hardware. Each capture stream plays its file once, in real time, in 10 ms
// buffers at the file's own rate and channels, then delivers silence until closed.

#include <sndfile.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string_view>
#include <thread>
#include <vector>

#include "velmorrith/platform/audio.hpp"
#include "velmorrith/support/thread.hpp"
#include "velmorrith/support/try.hpp"

namespace velmorrith::platform::audio {

namespace {

using support::fail;
using support::Result;

// Owns one libsndfile handle and closes it on destruction when the open succeeded. Copying is
// deleted because two owners would close the same handle twice.
struct SndFile {
  SNDFILE* f = nullptr;
  SF_INFO info{};
  SndFile() = default;
  SndFile(const SndFile&) = delete;
  SndFile& operator=(const SndFile&) = delete;
  ~SndFile() {
    if (f != nullptr) sf_close(f);
  }
};

// Keeps the channel count within 1 to 64, so the later casts to 16 bits lose nothing. A file
// refused for its format is closed as `s` goes out of scope.
Result<std::unique_ptr<SndFile>> open_file(const std::string& path) {
  auto s = std::make_unique<SndFile>();
  s->f = sf_open(path.c_str(), SFM_READ, &s->info);
  // With no handle to ask, `sf_strerror(nullptr)` gives the reason of the failed open.
  if (s->f == nullptr) return fail("device not available: {}", sf_strerror(nullptr));
  if (s->info.samplerate <= 0 || s->info.channels <= 0 || s->info.channels > 64) {
    return fail("unsupported audio file format");
  }
  return s;
}

// Plays from a thread of its own that `play()` starts. The data callback runs on that thread, so
// it must not destroy the player: the destructor would then join its own thread.
class FilePlayer final : public Stream {
 public:
  FilePlayer(std::unique_ptr<SndFile> file, InputCallback data) : file_(std::move(file)), data_(std::move(data)) {}
  ~FilePlayer() override {
    {
      // Set under the mutex, so the player thread cannot miss the flag between testing it and
      // falling asleep. The join then waits for a running callback to return, while the members
      // `run()` uses are still alive.
      std::lock_guard lk(mutex_);
      stop_ = true;
    }
    cv_.notify_all();
    if (thread_.joinable()) thread_.join();
  }

  Result<void> play() override {
    // A second call finds the thread running and succeeds without starting the file over.
    if (thread_.joinable()) return {};
    auto t = support::spawn_named("audio-file", [this] { run(); });
    if (!t) return fail("{}", t.error().message);
    thread_ = std::move(*t);
    return {};
  }

 private:
  void run() {
    const auto channels = static_cast<std::size_t>(file_->info.channels);
    // 44100 Hz gives 441 frames, in stereo a buffer of 882 floats. Rates below 100 Hz would give
    // 0, hence the minimum of one frame.
    const auto frames = static_cast<std::size_t>(std::max(1, file_->info.samplerate / 100));
    std::vector<float> buffer(frames * channels);
    bool at_end = false;
    // Deadlines are counted on from this start, not from the end of the last callback, so time
    // spent in callbacks does not add up to drift.
    auto next = std::chrono::steady_clock::now();
    for (;;) {
      if (!at_end) {
        const sf_count_t got = sf_readf_float(file_->f, buffer.data(), static_cast<sf_count_t>(frames));
        const std::size_t have = got > 0 ? static_cast<std::size_t>(got) : 0;
        // A short read is padded with silence: 100 of 441 stereo frames fill 200 floats and the
        // other 682 become zero. It also marks the end, so the file is not read again; a read
        // error counts as zero frames.
        std::fill(buffer.begin() + static_cast<std::ptrdiff_t>(have * channels), buffer.end(), 0.0f);
        if (have < frames) at_end = true;
      } else {
        std::fill(buffer.begin(), buffer.end(), 0.0f);
      }
      // Called without the mutex, so the destructor can set `stop_` while a callback is still
      // busy.
      if (data_) data_(buffer);
      next += std::chrono::milliseconds(10);
      std::unique_lock lk(mutex_);
      // Sleeps until the next buffer is due, but returns at once when the destructor sets the
      // flag.
      if (cv_.wait_until(lk, next, [&] { return stop_; })) return;
    }
  }

  std::unique_ptr<SndFile> file_;
  InputCallback data_;
  std::mutex mutex_;
  std::condition_variable cv_;
  bool stop_ = false;  // guarded by mutex_
  std::jthread thread_;
};

// Nothing renders a file's "output": the keep-alive there has nothing to keep going.
class SilentOutput final : public Stream {
 public:
  Result<void> play() override { return {}; }
};

// The files are fixed for the life of the host, so there is no change to tell and the callback is
// dropped.
class NoWatch final : public Watch {};

class FileHost final : public AudioHost {
 public:
  explicit FileHost(FileSources files) : files_(std::move(files)) {}

  std::optional<Device> default_input() override { return device(DeviceKind::input, files_.mic); }
  std::optional<Device> default_output() override { return device(DeviceKind::output, files_.loopback); }
  Result<StreamConfig> default_input_config(const Device& d) override { return config(d); }
  Result<StreamConfig> default_output_config(const Device& d) override {
    if (d.kind != DeviceKind::output) return fail("not an output device");
    return config(d);
  }
  Result<std::unique_ptr<Stream>> build_input_stream(const Device& d, const StreamConfig& c, InputCallback data,
                                                     ErrorCallback) override {
    VEL_ASSIGN_OR_RETURN(auto f, open_file(d.id));
    // Nothing is resampled or remixed here, so the format must equal the file's own, as
    // `default_input_config` gives it.
    if (static_cast<std::uint32_t>(f->info.samplerate) != c.sample_rate ||
        static_cast<std::uint16_t>(f->info.channels) != c.channels) {
      return fail("the file's format is not the one asked for");
    }
    return std::unique_ptr<Stream>(std::make_unique<FilePlayer>(std::move(f), std::move(data)));
  }
  Result<std::unique_ptr<Stream>> build_output_stream(const Device& d, const StreamConfig&, OutputCallback,
                                                      ErrorCallback) override {
    if (d.kind != DeviceKind::output) return fail("not an output device");
    return std::unique_ptr<Stream>(std::make_unique<SilentOutput>());
  }
  std::optional<std::size_t> count_input_devices() override { return files_.mic ? 1 : 0; }
  Result<std::unique_ptr<Watch>> watch_default(DeviceKind, std::function<void()>) override {
    return std::unique_ptr<Watch>(std::make_unique<NoWatch>());
  }

 private:
  // The full path serves as the device id, which the other methods open again; the bare file name
  // is what gets shown.
  static std::optional<Device> device(DeviceKind kind, const std::optional<std::filesystem::path>& p) {
    if (!p) return std::nullopt;
    return Device{kind, p->string(), p->filename().string()};
  }
  // Opens the file for its header alone and closes it again on return.
  static Result<StreamConfig> config(const Device& d) {
    VEL_ASSIGN_OR_RETURN(auto f, open_file(d.id));
    return StreamConfig{static_cast<std::uint32_t>(f->info.samplerate),
                        static_cast<std::uint16_t>(f->info.channels), std::nullopt};
  }

  const FileSources files_;
};

}  // namespace

std::shared_ptr<AudioHost> file_host(FileSources files) { return std::make_shared<FileHost>(std::move(files)); }

// Tells before a run whether a file can serve as a source. It is stricter than `open_file`, which
// takes other formats libsndfile reads and empty files too.
Result<void> check_wav_file(const std::filesystem::path& path) {
  auto refuse = [&](std::string_view why) { return fail("{} cannot be read as WAV: {}", path.string(), why); };
  std::error_code ec;
  const auto st = std::filesystem::status(path, ec);
  // A missing file may show as an error code or as a status of "not found"; both are refused.
  if (ec || !std::filesystem::exists(st)) return refuse(ec ? ec.message() : "No such file or directory");
  if (!std::filesystem::is_regular_file(st)) return refuse("not a regular file");
  SndFile s;
  s.f = sf_open(path.c_str(), SFM_READ, &s.info);
  if (s.f == nullptr) return refuse(sf_strerror(nullptr));
  // The mask strips the sample encoding and byte order, so 16-bit and float WAV files both pass.
  const int major = s.info.format & SF_FORMAT_TYPEMASK;
  if (major != SF_FORMAT_WAV && major != SF_FORMAT_WAVEX && major != SF_FORMAT_RF64) return refuse("not a WAV file");
  if (s.info.samplerate <= 0 || s.info.channels <= 0 || s.info.channels > 64) {
    return refuse("unsupported sample rate or channel count");
  }
  if (s.info.frames <= 0) return refuse("it holds no audio");
  return {};
}

}  // namespace velmorrith::platform::audio
