#pragma once
// A speech-to-text tier for tests only, standing in for the on-device recognizer, whose weights
// are not on this machine: it "hears" one scripted sentence in whatever audio it is given.
// While the pushed audio is loud it sends growing Interims of the sentence (one more word per
// 250 ms of loud audio); once 600 ms of quiet audio follow, it sends the whole sentence as a
// Final and then a Turn. Times are the pushed audio's t_us. Never part of the shipped program.

#include <cmath>
#include <memory>
#include <mutex>
#include <span>
#include <sstream>
#include <string>
#include <vector>

#include "velmorrith/transcription/transcription.hpp"

namespace velmorrith::desktop::testing_tier {

namespace tx = transcription;

class ScriptedSession final : public tx::TranscriptionSession {
 public:
  static constexpr float kLoudRms = 0.01f;
  static constexpr std::int64_t kWordEveryUs = 250'000;
  static constexpr std::int64_t kQuietUs = 600'000;

  explicit ScriptedSession(std::string sentence) : sentence_(std::move(sentence)) {
    std::istringstream in(sentence_);
    for (std::string w; in >> w;) words_.push_back(w);
    auto [tx_, rx] = support::make_channel<tx::TranscriptionEvent>();
    sender_.emplace(std::move(tx_));
    events_ = std::make_shared<tx::EventReceiver>(std::move(rx));
  }

  tx::Status push_audio(tx::AudioSource source, std::span<const float> samples, std::int64_t t_us) override {
    std::lock_guard lock(mutex_);
    if (!sender_) return std::unexpected(tx::TranscriptionError::closed());
    pushed_ += samples.size();
    double sum = 0;
    for (float s : samples) sum += static_cast<double>(s) * s;
    const float rms = samples.empty() ? 0.0f : static_cast<float>(std::sqrt(sum / samples.size()));
    const std::int64_t chunk_us = static_cast<std::int64_t>(samples.size()) * 1'000'000 / 16'000;
    if (rms >= kLoudRms) {
      loud_us_ += chunk_us;
      last_loud_end_us_ = t_us + chunk_us;
      source_ = source;
      const std::size_t n = std::min(words_.size(), static_cast<std::size_t>(1 + loud_us_ / kWordEveryUs));
      if (n != sent_words_) {
        sent_words_ = n;
        send(tx::event::Interim{source, t_us, prefix(n)});
      }
    } else if (loud_us_ > 0 && t_us + chunk_us - last_loud_end_us_ >= kQuietUs) {
      settle(t_us);
    }
    return {};
  }
  tx::Status configure(std::vector<tx::KeyTerm>) override { return {}; }
  tx::SharedEvents events() override { return events_; }
  tx::Result<tx::SessionTotals> close() override {
    std::lock_guard lock(mutex_);
    if (loud_us_ > 0) settle(last_loud_end_us_);
    sender_.reset();
    return tx::SessionTotals{tx::seconds_of(pushed_), 0};
  }
  double audio_seconds() override { return 0.0; }

 private:
  std::string prefix(std::size_t n) const {
    std::string out;
    for (std::size_t i = 0; i < n; ++i) out += (i ? " " : "") + words_[i];
    return out;
  }
  void settle(std::int64_t t_us) {
    send(tx::event::Final{source_, t_us, sentence_});
    send(tx::event::Turn{source_});
    loud_us_ = 0;
    sent_words_ = 0;
  }
  void send(tx::TranscriptionEvent e) {
    if (sender_) (void)sender_->send(std::move(e));
  }

  const std::string sentence_;
  std::vector<std::string> words_;
  std::mutex mutex_;
  std::optional<tx::EventSender> sender_;  // guarded by mutex_
  tx::SharedEvents events_;
  std::size_t pushed_ = 0;
  std::int64_t loud_us_ = 0;
  std::int64_t last_loud_end_us_ = 0;
  std::size_t sent_words_ = 0;
  tx::AudioSource source_ = tx::AudioSource::Mic;
};

class ScriptedTier final : public tx::TranscriptionProvider {
 public:
  explicit ScriptedTier(std::string sentence) : sentence_(std::move(sentence)) {}
  tx::Result<tx::SessionPtr> start(tx::SessionSettings) override { return std::make_unique<ScriptedSession>(sentence_); }
  [[nodiscard]] tx::TierKind tier() const override { return tx::TierKind::Local; }

 private:
  std::string sentence_;
};

}  // namespace velmorrith::desktop::testing_tier
