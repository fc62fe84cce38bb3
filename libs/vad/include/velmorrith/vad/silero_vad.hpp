#pragma once
// Voice activity: the Silero VAD model run through the on-device inference runtime on 32 ms
// frames (512 samples) of 16 kHz mono audio, one speech probability per frame, and the pinned
// download of its model file.
//
// Each SileroVad keeps the model's recurrent state and the last 64 samples of the previous frame
// for its whole life (no reset: a new live session loads a new one). One conditioning thread
// owns each instance.

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "velmorrith/egress/fetch.hpp"

namespace velmorrith::platform::ort {
class Session;
}

namespace velmorrith::vad {

struct VadError {
  // Unavailable: the build carries no pin for the model, so nothing is fetched for it.
  enum class Kind : std::uint8_t { Load, Inference, FrameSize, Fetch, Unavailable };
  Kind kind = Kind::Load;
  std::string message;        // Load, Inference, Fetch
  std::size_t expected = 0;   // FrameSize
  std::size_t got = 0;        // FrameSize
  egress::FailureCause cause = egress::FailureCause::network;  // Fetch: what the user is told

  static VadError load(std::string m) { return {Kind::Load, std::move(m), 0, 0}; }
  static VadError inference(std::string m) { return {Kind::Inference, std::move(m), 0, 0}; }
  static VadError frame_size(std::size_t expected, std::size_t got) { return {Kind::FrameSize, {}, expected, got}; }
  static VadError fetch(std::string m, egress::FailureCause c = egress::FailureCause::network) {
    return {Kind::Fetch, std::move(m), 0, 0, c};
  }
  static VadError unavailable() { return {Kind::Unavailable, {}, 0, 0}; }

  // "could not load Silero VAD model: <m>", "Silero VAD inference failed: <m>",
  // "expected a <n>-sample frame, got <k>", for Fetch the plain sentence of its cause (no file
  // name or address), "the on-device voice activity model is not available in this build".
  [[nodiscard]] std::string display() const;
  // The same, except Fetch: "could not fetch Silero VAD model: <m>", for diagnostics.
  [[nodiscard]] std::string detail() const;
  friend bool operator==(const VadError&, const VadError&) = default;
};

// What the conditioning thread needs of a voice model: a probability per 512-sample frame.
class VoiceModel {
 public:
  virtual ~VoiceModel() = default;
  [[nodiscard]] virtual std::expected<float, VadError> process_frame(std::span<const float> frame) = 0;
};

class SileroVad final : public VoiceModel {
 public:
  static constexpr std::size_t kFrame = 512;
  static constexpr std::size_t kContext = 64;
  static constexpr std::size_t kState = 256;

  // Passes the runtime's readiness gate, then opens the model with one intra- and one
  // inter-operator thread and spinning off.
  [[nodiscard]] static std::expected<std::unique_ptr<SileroVad>, VadError> load(const std::filesystem::path& model);
  ~SileroVad() override;

  // The speech probability of one frame. Any other length than 512 fails with FrameSize and
  // changes nothing; the context advances before the model runs, the state only after a run
  // that produced every output.
  [[nodiscard]] std::expected<float, VadError> process_frame(std::span<const float> frame) override;

  [[nodiscard]] const std::array<float, kState>& state() const { return state_; }
  [[nodiscard]] const std::array<float, kContext>& context() const { return context_; }

 private:
  explicit SileroVad(std::unique_ptr<platform::ort::Session> session);
  std::unique_ptr<platform::ort::Session> session_;
  std::array<float, kState> state_{};
  std::array<float, kContext> context_{};
};

// The published model's SHA-256 and its cache file name.
inline constexpr std::string_view kSileroVadSha256 = "2623a2953f6ff3d2c1e61740c6cdb7168133479b267dfef114a4a3cc5bdd788f";
inline constexpr std::string_view kSileroVadFile = "silero_vad.onnx";
// The published model's size in bytes.
inline constexpr std::uint64_t kSileroVadSizeBytes = 2'327'524;
// Limits of one download attempt: the model is about 2 MiB.
inline constexpr std::uint64_t kSileroVadMaxBytes = 16ull * 1024 * 1024;
inline constexpr std::chrono::seconds kSileroVadTimeout{300};

// Where the model comes from: the product's download host and its storage mirror, in order,
// and the publisher's copy (all three deployment settings of the program).
struct SileroModelSource {
  std::vector<std::string> origins;
  std::optional<std::string> upstream;
  std::string sha256 = std::string(kSileroVadSha256);  // empty: the build has no voice model
  // The wait between attempts; empty: the calling thread waits, until the transport's stop.
  egress::SleepFn sleep = {};
  // Limits of each attempt, besides the downloader's stall guard.
  std::uint64_t max_bytes = kSileroVadMaxBytes;
  std::chrono::milliseconds timeout = kSileroVadTimeout;
  // How the fetches reach the hosts.
  egress::TransportSettings transport = {};
};

// The verified model file `dir`/silero_vad.onnx: the cached one when its digest matches the pin,
// otherwise downloaded, checked and written through "silero_vad.tmp". Without a pin it fails
// with Unavailable before touching the disk or the network. A failure's detail is printed as a
// "[VD-01]" diagnostics line. `watch` hears the download; its cancel ends it as a Fetch error
// with the message "cancelled", as it ends the check of a cached file. Calls are serialised
// process-wide, so concurrent starts download once. A failed download keeps any previous file.
[[nodiscard]] std::expected<std::filesystem::path, VadError> fetch_silero_vad_model(const std::filesystem::path& dir,
                                                                                    const SileroModelSource& source,
                                                                                    const egress::FetchWatch& watch = {});

// Why cached_silero_vad_model has no file to give.
enum class NotCached : std::uint8_t {
  absent,   // no file, one that cannot be read, or not the pinned one (or no pin)
  stopped,  // `stop` ended the check: nothing is known of the file, which stays as it is
};

// The cached model file when its digest matches `sha256` (never with an empty pin); no network,
// no lock, nothing written. The file is read in steps that leave the disk to the rest of the
// program (support::read_sharing_the_disk), and `stop` ends the check within one of them.
[[nodiscard]] std::expected<std::filesystem::path, NotCached> cached_silero_vad_model(const std::filesystem::path& dir,
                                                                                    std::string_view sha256,
                                                                                    const std::stop_token& stop = {});

}  // namespace velmorrith::vad
