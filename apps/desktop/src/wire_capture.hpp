#pragma once
// Wire form of the capture and live-session records: `AudioInputDevice`, `MicDiagnosis`, the
// bridge's statistics and levels, the speech model's status and the cloud usage report, members
// in their wire order; and the reader of the start command's "cloud" argument.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "wire.hpp"

namespace velmorrith::desktop::wire {

struct AudioInputDevice {
  std::string name;
  std::optional<float> volume;     // null when unknown or not finite
  std::optional<bool> muted;       // null when unknown
  std::optional<bool> is_virtual;  // "virtual"; null when unknown
  std::optional<std::uint32_t> sample_rate;  // Hz; null when unknown
};

struct MicDiagnosis {
  PermissionState permission = PermissionState::unknown;
  std::optional<std::uint64_t> input_devices;
  std::optional<AudioInputDevice> default_input;
  AudioDeviceState failure = AudioDeviceState::none;
  std::uint64_t restart_failures = 0;
};

void write_value(json::Writer& w, const AudioInputDevice& d);
// {"permission":…,"inputDevices":…,"defaultInput":…,"failure":…,"restartFailures":…}
[[nodiscard]] std::string write(const MicDiagnosis& d);

// ---- the live session

// The "cloud" argument of transcript_bridge_start, as given (checked by the start).
struct CloudStartArgs {
  std::vector<std::string> sources;
  std::vector<std::string> vendors;
  std::vector<std::string> keyterms;
  std::vector<std::string> languages;
};
// An object with "sources" and "vendors" (required) and "keyterms" and "languages" (default
// empty), or an array of the four in that order. The reason of a refusal, without a prefix.
[[nodiscard]] std::expected<CloudStartArgs, std::string> read_cloud_start_args(const json::Value& v);

struct BridgeStats {
  double billed_seconds = 0.0;
  double speech_seconds = 0.0;
  std::optional<double> billed_ratio;
  std::uint64_t frames_processed = 0;
  std::optional<double> speech_ratio;
  std::optional<double> layer0_rejection_rate;
  std::uint64_t dropped_audio_frames = 0;
  std::optional<double> audio_callback_jitter_max_ms;
  LoopbackHealth loopback_health = LoopbackHealth::listening;
};
[[nodiscard]] std::string write(const BridgeStats& s);

struct SourceLevels {
  float level_dbfs = -100.0f;
  float peak = 0.0f;
  std::uint64_t clipped_samples = 0;
  std::int64_t listening_ms = 0;
  std::optional<std::int64_t> last_signal_ago_ms;
  std::uint64_t speech_ms = 0;
};
struct BridgeLevels {
  std::optional<SourceLevels> mic;
  std::optional<SourceLevels> loopback;
};
[[nodiscard]] std::string write(const BridgeLevels& l);

// {"reportId", "seconds", "provider"}
struct CloudUsageReportPayload {
  std::string report_id;
  double seconds = 0.0;
  std::string provider;
};
[[nodiscard]] std::string write(const CloudUsageReportPayload& r);

}  // namespace velmorrith::desktop::wire
