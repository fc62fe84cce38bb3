#pragma once
// Wire form of the capture and transcription family: the argument records of
// `transcript_bridge_start` (camelCase keys, read as objects or as arrays in field order), the
// replies `BridgeLevels`, `SourceLevels`, `BridgeStats`, `AudioInputDevice`, `MicDiagnosis` and `CapturePermissionStatus`,
// and the cloud usage report, members in their wire order. Readers return the reason without
// any prefix unless they read a whole call; nothing here throws.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "wire/wire.hpp"

namespace velmorrith::desktop::wire {

// ---- arguments of transcript_bridge_start

// "cloud": the cloud speech-to-text request. "sources" and "vendors" are required; "keyterms"
// and "languages" are empty when absent. The values themselves are the bridge's to check.
struct CloudStartArgs {
  std::vector<std::string> sources;
  std::vector<std::string> vendors;
  std::vector<std::string> keyterms;
  std::vector<std::string> languages;
  friend bool operator==(const CloudStartArgs&, const CloudStartArgs&) = default;
};
[[nodiscard]] std::expected<CloudStartArgs, std::string> read_cloud_start_args(const json::Value& v);

// The JSON arguments of a start, in their order: "cloud", "keyterms", "micQuestions" (not
// given: "off"), "sessionShape" (not given: "interview"). Null counts as not given.
struct StartArgs {
  std::optional<CloudStartArgs> cloud;
  std::vector<std::string> keyterms;
  MicQuestionsArg mic_questions = MicQuestionsArg::off;
  SessionShapeArg session_shape = SessionShapeArg::interview;
};
// The first failing argument's whole error text ("invalid args `cloud` for command ...").

// ---- replies

struct SourceLevels {
  float level_dbfs = -100.0f;  // floor -100
  float peak = 0.0f;
  std::int64_t clipped_samples = 0;
  std::int64_t listening_ms = 0;
  std::optional<std::int64_t> last_signal_ago_ms;  // null: never carried signal
  std::int64_t speech_ms = 0;
};

// A chain that does not run is null.
struct BridgeLevels {
  std::optional<SourceLevels> mic;
  std::optional<SourceLevels> loopback;
};

struct BridgeStats {
  double billed_seconds = 0;
  double speech_seconds = 0;
  std::optional<double> billed_ratio;
  std::int64_t frames_processed = 0;
  std::optional<double> speech_ratio;
  std::optional<double> layer0_rejection_rate;
  std::int64_t dropped_audio_frames = 0;
  std::optional<double> audio_callback_jitter_max_ms;
  LoopbackHealth loopback_health = LoopbackHealth::listening;
};

// Microphone speech above which a silent system-audio chain is suspect (45 s and no more is
// still "listening").
inline constexpr std::uint64_t kSuspectSilentAboveUs = 44'999'999;

// The reply computed from the bridge's counters at the time of the call: ratios are null where
// their divisor is 0, never a division by zero.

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

// The reply of capture_permission_status: the microphone as the sound server answers; system
// audio needs no permission here.
struct CapturePermissionStatus {
  PermissionState microphone = PermissionState::unknown;
  PermissionState system_audio = PermissionState::not_required;
};

void write_value(json::Writer& w, const AudioInputDevice& d);
void write_value(json::Writer& w, const SourceLevels& l);
// {"levelDbfs","peak","clippedSamples","listeningMs","lastSignalAgoMs","speechMs"}
[[nodiscard]] std::string write(const SourceLevels& l);
// {"mic":…,"loopback":…}
[[nodiscard]] std::string write(const BridgeLevels& l);
// {"billedSeconds","speechSeconds","billedRatio","framesProcessed","speechRatio",
//  "layer0RejectionRate","droppedAudioFrames","audioCallbackJitterMaxMs","loopbackHealth"}
[[nodiscard]] std::string write(const BridgeStats& s);
// {"permission":…,"inputDevices":…,"defaultInput":…,"failure":…,"restartFailures":…}
[[nodiscard]] std::string write(const MicDiagnosis& d);
// {"microphone":…,"system_audio":…} (snake case, as the front end reads it)
[[nodiscard]] std::string write(const CapturePermissionStatus& s);

// ---- the live session

// {"reportId", "seconds", "provider"}
struct CloudUsageReportPayload {
  std::string report_id;
  double seconds = 0.0;
  std::string provider;
};
[[nodiscard]] std::string write(const CloudUsageReportPayload& r);

}  // namespace velmorrith::desktop::wire
