/*
 * Splits a stream of samples into stretches of speech, marked by start and end items, and the
 * quiet audio between them. step cuts chunks into whole frames, and handle_frame compares each
 * frame's level with a noise floor that follows the sound. Quiet frames pass through a ring that
 * delays them, so that an onset can take the sound before it into its activity. flush empties what
 * is still held at the end.
 */
#include <algorithm>
#include <cmath>

#include "velmorrith/transcription/gemini.hpp"

namespace velmorrith::transcription::cloud_stream {

namespace {

// One slot more than is held back: a new frame is written before the oldest one leaves, and would
// otherwise overwrite it.
constexpr std::size_t kRingSlots = ActivityDetector::kPreSpeechFrames + 1;
constexpr float kFloorMin = -65.0f;
constexpr float kThresholdMin = -55.0f;
constexpr float kAboveFloor = 10.0f;
constexpr float kFloorRise = 0.25f;

// dBFS of one frame: mean square in single precision, at least 1e-12 (so at least -120).
float frame_level(const float* frame) {
  float sum = 0.0f;
  for (std::size_t i = 0; i < ActivityDetector::kFrame; ++i) sum += frame[i] * frame[i];
  const float mean = std::max(sum / static_cast<float>(ActivityDetector::kFrame), 1e-12f);
  return 10.0f * std::log10(mean);
}

}  // namespace

ActivityDetector::ActivityDetector() : ring_(kRingSlots * kFrame) { pending_.reserve(kFrame); }

// Emits no end item and keeps the noise floor, the ring and any partial frame.
void ActivityDetector::reset_speech() {
  in_speech_ = false;
  silent_run_ = 0;
  activity_frames_ = 0;
}

void ActivityDetector::start_activity(std::vector<float>& activity, std::vector<ActivityItem>& out) {
  in_speech_ = true;
  silent_run_ = 0;
  activity_frames_ = 0;
  out.push_back(ActivityItem::start());
  // The held-back sound before the onset goes out with the activity, oldest first.
  for (std::size_t k = 0; k < ring_count_; ++k) {
    const float* slot = ring_.data() + ((ring_head_ + k) % kRingSlots) * kFrame;
    activity.insert(activity.end(), slot, slot + kFrame);
  }
  ring_head_ = 0;
  ring_count_ = 0;
}

void ActivityDetector::handle_frame(const float* frame, std::vector<float>& activity, std::vector<ActivityItem>& out) {
  const float level = frame_level(frame);
  // The frame is judged against the floor left by earlier frames; the floor moves afterwards. It
  // drops at once to a quieter level but rises by only 0.25 dB a frame, during speech too. From a
  // floor of -60 the threshold is -50, so a steady sound at -40 counts as speech for 40 frames and
  // then as background.
  const float threshold = std::max(noise_floor_ + kAboveFloor, kThresholdMin);
  const bool speech = level > threshold;
  if (level < noise_floor_) {
    noise_floor_ = std::max(level, kFloorMin);
  } else {
    noise_floor_ += kFloorRise;
  }

  if (in_speech_) {
    activity.insert(activity.end(), frame, frame + kFrame);
    ++activity_frames_;
    silent_run_ = speech ? 0 : silent_run_ + 1;
    // The ring's frames, the onset among them, are not counted in activity_frames_, so an activity
    // can run longer than kMaxActivityFrames by what the ring held. If both limits are met
    // together, the silence wins and no new activity starts.
    if (activity_frames_ >= kMaxActivityFrames || silent_run_ >= kEndSilenceFrames) {
      out.push_back(ActivityItem::audio(std::move(activity)));
      // Later frames of the same chunk append to this vector, and step tests whether it is empty,
      // so it must not stay in a moved-from state.
      activity = {};
      out.push_back(ActivityItem::end());
      in_speech_ = false;
      if (silent_run_ < kEndSilenceFrames) {  // cut for length while speech goes on
        in_speech_ = true;
        silent_run_ = 0;
        activity_frames_ = 0;
        out.push_back(ActivityItem::start());
      }
    }
    return;
  }

  // Outside speech the frame joins the ring first, so an onset takes itself along.
  float* slot = ring_.data() + ((ring_head_ + ring_count_) % kRingSlots) * kFrame;
  std::copy(frame, frame + kFrame, slot);
  ++ring_count_;
  if (speech) {
    start_activity(activity, out);
    return;
  }
  if (ring_count_ > kPreSpeechFrames) {
    const float* oldest = ring_.data() + ring_head_ * kFrame;
    out.push_back(ActivityItem::audio(std::vector<float>(oldest, oldest + kFrame)));
    ring_head_ = (ring_head_ + 1) % kRingSlots;
    --ring_count_;
  }
}

std::vector<ActivityItem> ActivityDetector::step(std::span<const float> chunk) {
  std::vector<ActivityItem> out;
  std::vector<float> activity;
  std::size_t used = 0;
  // Complete a frame begun by an earlier chunk.
  if (!pending_.empty()) {
    used = std::min(kFrame - pending_.size(), chunk.size());
    pending_.insert(pending_.end(), chunk.begin(), chunk.begin() + static_cast<std::ptrdiff_t>(used));
    if (pending_.size() < kFrame) return out;
    handle_frame(pending_.data(), activity, out);
    pending_.clear();
  }
  // Whole frames straight from the chunk; the remainder waits.
  for (; used + kFrame <= chunk.size(); used += kFrame) handle_frame(chunk.data() + used, activity, out);
  // Less than one frame is left here and pending_ is empty. A chunk of two and a half frames, with
  // nothing pending, leaves half a frame for the next call.
  pending_.insert(pending_.end(), chunk.begin() + static_cast<std::ptrdiff_t>(used), chunk.end());
  if (!activity.empty()) out.push_back(ActivityItem::audio(std::move(activity)));
  return out;
}

std::vector<ActivityItem> ActivityDetector::flush() {
  std::vector<ActivityItem> out;
  std::vector<float> rest;
  rest.reserve(ring_count_ * kFrame + pending_.size());
  for (std::size_t k = 0; k < ring_count_; ++k) {
    const float* slot = ring_.data() + ((ring_head_ + k) % kRingSlots) * kFrame;
    rest.insert(rest.end(), slot, slot + kFrame);
  }
  // The partial frame is the newest sound, so it follows the ring. During speech the ring is
  // empty, and this remainder goes out before the end item.
  rest.insert(rest.end(), pending_.begin(), pending_.end());
  ring_head_ = 0;
  ring_count_ = 0;
  pending_.clear();
  if (!rest.empty()) out.push_back(ActivityItem::audio(std::move(rest)));
  if (in_speech_) {
    out.push_back(ActivityItem::end());
    in_speech_ = false;
  }
  return out;
}

}  // namespace velmorrith::transcription::cloud_stream
