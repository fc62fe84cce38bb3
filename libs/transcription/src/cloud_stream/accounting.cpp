/*
 * Keeps the accounts of a cloud stream. StreamUsage books its byte counts with the egress registry
 * whenever it is flushed, and its destructor books the rest. Waiting audio sits in a queue that
 * sheds its oldest chunks, and events get their times just before they are sent.
 */
#include <algorithm>

#include "velmorrith/egress/registry.hpp"
#include "velmorrith/transcription/cloud_stream.hpp"

namespace velmorrith::transcription::cloud_stream {

StreamUsage::StreamUsage(std::shared_ptr<support::Clock> clock)
    : clock_(std::move(clock)), last_flush_(clock_->monotonic_now()) {}

StreamUsage::~StreamUsage() { flush(); }

bool StreamUsage::flush_due() const { return clock_->monotonic_now() - last_flush_ >= kFlushPeriod; }

void StreamUsage::flush() {
  if (audio_bytes > 0) {
    egress::record_use(egress::EgressEvent{kEgressDestination, kAudioPurpose, audio_bytes,
                                           egress::EgressCategory::content, egress::EgressDirection::outbound});
  }
  if (transcript_bytes > 0) {
    egress::record_use(egress::EgressEvent{kEgressDestination, kTranscriptPurpose, transcript_bytes,
                                           egress::EgressCategory::content, egress::EgressDirection::inbound});
  }
  // Zeroed once booked, so the next flush, or the destructor's, books only what came since.
  audio_bytes = 0;
  transcript_bytes = 0;
  last_flush_ = clock_->monotonic_now();
}

void CloudSessionStats::add(double seconds) {
  // When the lock yields no guard these seconds are lost without an error, and audio_seconds
  // answers 0.0.
  if (auto guard = seconds_.lock()) **guard += seconds;
}

double CloudSessionStats::audio_seconds() {
  if (auto guard = seconds_.lock()) return **guard;
  return 0.0;
}

void CloudSessionStats::poison_for_test() {
  try {
    auto guard = seconds_.lock();
    throw 0;
  } catch (...) {
  }
}

void CloudAudioQueue::push(std::vector<float> chunk) {
  std::lock_guard lock(mutex_);
  samples_ += chunk.size();
  chunks_.push_back(std::move(chunk));
  // The newest chunk stays even if it alone exceeds kMaxSamples. Of three chunks of half the limit
  // each, only the oldest goes, since a total equal to the limit is allowed.
  while (samples_ > kMaxSamples && chunks_.size() >= 2) {
    samples_ -= chunks_.front().size();
    chunks_.pop_front();
    dropped_.fetch_add(1);
  }
}

std::optional<std::vector<float>> CloudAudioQueue::pop() {
  std::lock_guard lock(mutex_);
  if (chunks_.empty()) return std::nullopt;
  std::vector<float> chunk = std::move(chunks_.front());
  chunks_.pop_front();
  samples_ -= chunk.size();
  return chunk;
}

std::uint64_t CloudAudioQueue::queued_samples() const {
  std::lock_guard lock(mutex_);
  return samples_;
}

std::size_t CloudAudioQueue::queued_chunks() const {
  std::lock_guard lock(mutex_);
  return chunks_.size();
}

bool EventEmitter::emit(TranscriptionEvent event) {
  const auto stamp = [&](std::int64_t& t_us) {
    // Interim and final events share one strictly rising time: after a stamp of 500, with the
    // audio clock still at 500, the next is 501.
    t_us = std::max(audio_clock_->load(), last_t_us_ + 1);
    last_t_us_ = t_us;
  };
  if (auto* interim = std::get_if<event::Interim>(&event)) stamp(interim->t_us);
  if (auto* final_event = std::get_if<event::Final>(&event)) stamp(final_event->t_us);
  return sender_.send(std::move(event)).has_value();
}

}  // namespace velmorrith::transcription::cloud_stream
