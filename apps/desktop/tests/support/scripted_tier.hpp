#pragma once
// A speech-to-text tier for tests only, standing in for the on-device recognizer, whose weights
// are not on this machine: it "hears" one scripted sentence in whatever audio it is given.
// While the pushed audio is loud it sends growing Interims of the sentence (one more word per
// 250 ms of loud audio); once 600 ms of quiet audio follow, it sends the whole sentence as a
// Final and then a Turn. Each source is heard on its own; times are the pushed audio's t_us.
// A script of several sentences separated by "|" is heard one sentence per utterance, in
// order, the last one again once the script has run out.
// Never part of the shipped program.

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <functional>
#include <optional>
#include <memory>
#include <mutex>
#include <span>
#include <sstream>
#include <string>
#include <vector>

#include "velmorrith/transcription/transcription.hpp"

namespace velmorrith::desktop::testing_tier {

namespace tx = transcription;

// How the scripted tier speaks: its quiet gap before the Final, whether a Turn follows, and a
// hook told of every event as it is sent (the bench times the road from there).
struct ScriptOptions {
  std::int64_t quiet_us = 600'000;
  bool send_turn = true;
  std::function<void(const tx::TranscriptionEvent&)> on_send;
};

class ScriptedSession final : public tx::TranscriptionSession {
 public:
  static constexpr float kLoudRms = 0.01f;
  static constexpr std::int64_t kWordEveryUs = 250'000;

  explicit ScriptedSession(std::string sentence, ScriptOptions options = {})
      : options_(std::move(options)) {
    std::istringstream script(sentence);
    for (std::string one; std::getline(script, one, '|');) sentences_.push_back(one);
    if (sentences_.empty()) sentences_.emplace_back();
    listen_for(0);
    auto [tx_, rx] = support::make_channel<tx::TranscriptionEvent>();
    sender_.emplace(std::move(tx_));
    events_ = std::make_shared<tx::EventReceiver>(std::move(rx));
    open_sessions().fetch_add(1);
  }
  ~ScriptedSession() override {
    std::lock_guard lock(mutex_);
    if (sender_) open_sessions().fetch_sub(1);
  }

  // The sessions of this process opened and not yet closed nor dropped: a program whose live
  // session was never stopped ends with one left.
  static std::atomic<int>& open_sessions() {
    static std::atomic<int> n{0};
    return n;
  }

  tx::Status push_audio(tx::AudioSource source, std::span<const float> samples, std::int64_t t_us) override {
    std::lock_guard lock(mutex_);
    if (!sender_) return std::unexpected(tx::TranscriptionError::closed());
    pushed_ += samples.size();
    double sum = 0;
    for (float s : samples) sum += static_cast<double>(s) * s;
    const float rms = samples.empty() ? 0.0f : static_cast<float>(std::sqrt(sum / samples.size()));
    const std::int64_t chunk_us = static_cast<std::int64_t>(samples.size()) * 1'000'000 / 16'000;
    Heard& h = heard_[static_cast<std::size_t>(source)];
    if (rms >= kLoudRms) {
      h.loud_us += chunk_us;
      h.last_loud_end_us = t_us + chunk_us;
      const std::size_t n = std::min(words_.size(), static_cast<std::size_t>(1 + h.loud_us / kWordEveryUs));
      if (n != h.sent_words) {
        h.sent_words = n;
        send(tx::event::Interim{source, t_us, prefix(n)});
      }
    } else if (h.loud_us > 0 && t_us + chunk_us - h.last_loud_end_us >= options_.quiet_us) {
      settle(source, t_us);
    }
    return {};
  }
  tx::Status configure(std::vector<tx::KeyTerm>) override { return {}; }
  tx::SharedEvents events() override { return events_; }
  tx::Result<tx::SessionTotals> close() override {
    std::lock_guard lock(mutex_);
    for (std::size_t i = 0; i < heard_.size(); ++i) {
      if (heard_[i].loud_us > 0) settle(static_cast<tx::AudioSource>(i), heard_[i].last_loud_end_us);
    }
    if (sender_) open_sessions().fetch_sub(1);
    sender_.reset();
    return tx::SessionTotals{tx::seconds_of(pushed_), 0};
  }
  double audio_seconds() override { return 0.0; }

 private:
  struct Heard {
    std::int64_t loud_us = 0;
    std::int64_t last_loud_end_us = 0;
    std::size_t sent_words = 0;
  };

  void listen_for(std::size_t k) {
    next_ = std::min(k, sentences_.size() - 1);
    words_.clear();
    std::istringstream in(sentences_[next_]);
    for (std::string w; in >> w;) words_.push_back(w);
  }
  std::string prefix(std::size_t n) const {
    std::string out;
    for (std::size_t i = 0; i < n; ++i) out += (i ? " " : "") + words_[i];
    return out;
  }
  void settle(tx::AudioSource source, std::int64_t t_us) {
    send(tx::event::Final{source, t_us, sentences_[next_]});
    if (options_.send_turn) send(tx::event::Turn{source});
    heard_[static_cast<std::size_t>(source)] = {};
    listen_for(next_ + 1);
  }
  void send(tx::TranscriptionEvent e) {
    if (!sender_) return;
    if (options_.on_send) options_.on_send(e);
    (void)sender_->send(std::move(e));
  }

  const ScriptOptions options_;
  std::vector<std::string> sentences_;
  std::size_t next_ = 0;             // the sentence being heard; guarded by mutex_
  std::vector<std::string> words_;   // its words; guarded by mutex_
  std::mutex mutex_;
  std::optional<tx::EventSender> sender_;  // guarded by mutex_
  tx::SharedEvents events_;
  std::size_t pushed_ = 0;
  std::array<Heard, 2> heard_{};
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
