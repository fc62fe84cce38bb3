#pragma once
// SpeechGate: measures how much audio a first-layer speech filter would reject. Runs of speech
// frames become segments; at the end of each run the segment is judged by its spectral
// flatness (noise), its duration (very short, short) and its loudness fingerprint (a repeat of
// one of the recently accepted segments). Frames that are not speech, and the frames of
// rejected segments, count as rejected.
//
// Thread safety: none; one conditioning thread owns each gate.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <vector>

namespace velmorrith::vad {

struct SpeechGateConfig {
  std::uint64_t history = 32;   // fingerprints of accepted segments remembered
  float threshold = 0.5f;       // a frame is speech at this probability or above
  std::uint32_t min_ms = 400;   // shorter segments are VeryShort
  std::uint32_t short_ms = 700; // shorter segments are Short
  float max_flatness = 0.3f;    // flatter segments are Flat (noise)
};

enum class SegmentVerdict : std::uint8_t { Accepted = 0, Flat = 1, VeryShort = 2, Short = 3, Repeat = 4 };

// Forward FFTs of any size; each size's transform is prepared once and kept.
class FftPlanner {
 public:
  FftPlanner();
  ~FftPlanner();
  FftPlanner(const FftPlanner&) = delete;
  FftPlanner& operator=(const FftPlanner&) = delete;
  // The complex transform of real `input` (interleaved re, im pairs in the result).
  [[nodiscard]] std::vector<float> forward_real(std::span<const float> input);
  [[nodiscard]] std::size_t prepared_sizes() const { return plans_.size(); }

 private:
  struct Plan;
  std::map<std::size_t, std::unique_ptr<Plan>> plans_;
};

class SpeechGate {
 public:
  explicit SpeechGate(SpeechGateConfig config);

  // One 512-sample frame and its speech probability (NaN counts as below the threshold).
  void push(std::span<const float> frame, float probability);
  // Judges the segment in progress, if any.
  void finish();

  [[nodiscard]] std::uint64_t frames_seen() const { return frames_seen_; }
  [[nodiscard]] std::uint64_t frames_rejected() const { return frames_rejected_; }
  // The verdict of the latest judged segment, if any.
  [[nodiscard]] std::optional<SegmentVerdict> last_verdict() const { return last_verdict_; }

  // Spectral flatness of the first min(n, 2048) samples, at most 1 (NaN when under 2 samples).
  [[nodiscard]] float flatness(std::span<const float> samples);
  // The loudness fingerprint of a segment.
  [[nodiscard]] static std::uint64_t fingerprint(std::span<const float> samples);

 private:
  SegmentVerdict judge(std::span<const float> samples);
  void close_segment();

  SpeechGateConfig config_;
  std::vector<float> segment_;
  bool in_segment_ = false;
  std::deque<std::uint64_t> fingerprints_;
  FftPlanner fft_;
  std::uint64_t frames_seen_ = 0;
  std::uint64_t frames_rejected_ = 0;
  std::optional<SegmentVerdict> last_verdict_;
};

}  // namespace velmorrith::vad
