/*
 * Gathers consecutive frames at or above the threshold into a segment and judges it when a lower
 * frame or finish() ends it. The verdict weighs spectral flatness, then duration, then whether a
 * similar loudness outline was accepted recently. Frames outside segments and frames of refused
 * segments both add to the rejected count. Durations and counts are worked out from the sample
 * total, taking 512 samples as one 32 ms frame.
 */
#include "velmorrith/vad/speech_gate.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include <kiss_fft.h>

#include "siphash.hpp"

namespace velmorrith::vad {

struct FftPlanner::Plan {
  // The null buffer arguments make kiss_fft allocate the configuration itself, which is why the
  // destructor has to free it.
  explicit Plan(std::size_t n) : size(n), cfg(kiss_fft_alloc(static_cast<int>(n), 0, nullptr, nullptr)) {}
  ~Plan() { kiss_fft_free(cfg); }
  std::size_t size;
  kiss_fft_cfg cfg;
};

// Defined here, where Plan is a complete type, because destroying the stored plans needs its
// destructor.
FftPlanner::FftPlanner() = default;
FftPlanner::~FftPlanner() = default;

std::vector<float> FftPlanner::forward_real(std::span<const float> input) {
  const std::size_t n = input.size();
  std::vector<float> out(2 * n, 0.0f);
  if (n == 0) return out;
  // A size seen for the first time inserts an empty entry, filled on the next line; later calls of
  // that size reuse the plan.
  auto& plan = plans_[n];
  if (!plan) plan = std::make_unique<Plan>(n);
  std::vector<kiss_fft_cpx> in(n), res(n);
  for (std::size_t i = 0; i < n; ++i) in[i] = kiss_fft_cpx{input[i], 0.0f};
  kiss_fft(plan->cfg, in.data(), res.data());
  for (std::size_t i = 0; i < n; ++i) {
    out[2 * i] = res[i].r;
    out[2 * i + 1] = res[i].i;
  }
  return out;
}

SpeechGate::SpeechGate(SpeechGateConfig config) : config_(config) {}

void SpeechGate::push(std::span<const float> frame, float probability) {
  ++frames_seen_;
  if (probability >= config_.threshold) {  // false for NaN
    segment_.insert(segment_.end(), frame.begin(), frame.end());
    in_segment_ = true;
    return;
  }
  // A single low frame ends the segment. If ten speech frames are then refused, the count rises by
  // 10 for them and by 1 for this frame.
  if (in_segment_) close_segment();
  ++frames_rejected_;
}

void SpeechGate::finish() {
  if (in_segment_) close_segment();
}

void SpeechGate::close_segment() {
  in_segment_ = false;
  std::vector<float> samples;
  // The swap leaves segment_ empty for the next run of speech.
  samples.swap(segment_);
  const SegmentVerdict verdict = judge(samples);
  last_verdict_ = verdict;
  if (verdict != SegmentVerdict::Accepted) frames_rejected_ += samples.size() / 512;
}

// Divides the geometric mean of the bin powers by their arithmetic mean: near 1 for an even
// spectrum, near 0 when a few bins dominate. Only the first 2048 samples count, and only half the
// bins, as the rest mirror them for real input.
float SpeechGate::flatness(std::span<const float> samples) {
  const std::size_t m = std::min<std::size_t>(samples.size(), 2048);
  const std::size_t bins = m / 2;
  if (bins == 0) return std::numeric_limits<float>::quiet_NaN();
  const auto spectrum = fft_.forward_real(samples.first(m));
  double log_sum = 0.0, sum = 0.0;
  for (std::size_t i = 0; i < bins; ++i) {
    const double re = spectrum[2 * i], im = spectrum[2 * i + 1];
    // The floor keeps log() finite for empty bins; digital silence puts every bin at the floor and
    // so scores about 1.
    const double power = std::max(re * re + im * im, 1e-12);
    log_sum += std::log(power);
    sum += power;
  }
  const double n = static_cast<double>(bins);
  return static_cast<float>(std::min(std::exp(log_sum / n) / (sum / n), 1.0));
}

std::uint64_t SpeechGate::fingerprint(std::span<const float> samples) {
  const std::size_t n = samples.size();
  // With 5120 samples each of the 16 slices holds 320. Below 16 samples, each slice is one sample
  // and there are fewer slices.
  const std::size_t k = std::max<std::size_t>(n / 16, 1);
  std::vector<std::uint8_t> bytes;
  bytes.reserve(64);
  for (std::size_t slice = 0; slice < 16; ++slice) {
    const std::size_t from = slice * k;
    if (from >= n) break;
    const std::size_t to = std::min(from + k, n);
    float squares = 0.0f;
    for (std::size_t i = from; i < to; ++i) squares += samples[i] * samples[i];
    // Rounding to hundredths lets slight loudness differences match: RMS values of 0.051 and 0.054
    // both become 5.
    const float v = std::round(100.0f * std::sqrt(squares / static_cast<float>(to - from)));
    std::int32_t q = 0;
    // NaN and values beyond int32 are handled first, because converting them directly would be
    // undefined.
    if (std::isnan(v)) q = 0;
    else if (v >= 2147483648.0f) q = std::numeric_limits<std::int32_t>::max();
    else q = static_cast<std::int32_t>(v);
    const auto u = static_cast<std::uint32_t>(q);
    for (int b = 0; b < 4; ++b) bytes.push_back(static_cast<std::uint8_t>(u >> (8 * b)));
  }
  return siphash(1, 3, 0, 0, bytes);
}

SegmentVerdict SpeechGate::judge(std::span<const float> samples) {
  const std::uint64_t duration_ms = samples.size() / 512 * 32;
  const float flat = flatness(samples);
  // Flatness comes before length, so a short noisy segment is reported as Flat, not VeryShort.
  if (flat > config_.max_flatness) return SegmentVerdict::Flat;  // NaN passes
  if (duration_ms < config_.min_ms) return SegmentVerdict::VeryShort;
  if (duration_ms < config_.short_ms) return SegmentVerdict::Short;
  const std::uint64_t print = fingerprint(samples);
  if (std::find(fingerprints_.begin(), fingerprints_.end(), print) != fingerprints_.end()) {
    return SegmentVerdict::Repeat;
  }
  // Only accepted segments are remembered, oldest dropped first; a repeat neither adds an entry
  // nor renews the old one. A history of 0 empties the list at once, so nothing counts as a
  // repeat.
  fingerprints_.push_back(print);
  while (fingerprints_.size() > config_.history) fingerprints_.pop_front();
  return SegmentVerdict::Accepted;
}

}  // namespace velmorrith::vad
