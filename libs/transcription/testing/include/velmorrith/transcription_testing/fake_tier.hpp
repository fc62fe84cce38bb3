#pragma once
// A scripted tier for the combinator tests: it records what reaches it and fails, emits or
// flushes where the test says. The test holds the FakeTier (the provider and its script); each
// start() makes a FakeSession whose event sender stays with the FakeTier, so the test can emit
// events and drop the channel itself.

#include <dirent.h>

#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <ostream>
#include <optional>
#include <thread>
#include <vector>

#include "velmorrith/transcription/transcription.hpp"

namespace velmorrith::transcription {
// Both test headers print errors the same way; whichever comes first defines it.
#ifndef VELMORRITH_TRANSCRIPTION_PRINT_ERROR
#define VELMORRITH_TRANSCRIPTION_PRINT_ERROR
inline void PrintTo(const TranscriptionError& e, std::ostream* os) { *os << e.display(); }
#endif
}  // namespace velmorrith::transcription

namespace velmorrith::transcription::testing {

struct PushRecord {
  AudioSource source;
  std::int64_t t_us;
  std::size_t samples;
  friend bool operator==(const PushRecord&, const PushRecord&) = default;
};

class FakeTier : public TranscriptionProvider, public std::enable_shared_from_this<FakeTier> {
 public:
  static std::shared_ptr<FakeTier> make(TierKind kind) { return std::shared_ptr<FakeTier>(new FakeTier(kind)); }

  // ---- script (set before the step it affects)
  std::optional<TranscriptionError> start_error;
  std::optional<TranscriptionError> push_error;       // every push fails with it
  std::optional<TranscriptionError> configure_error;
  std::optional<TranscriptionError> close_error;
  SessionTotals totals{};                          // answered by close
  double billed_seconds = 0.0;                     // answered by audio_seconds
  std::vector<TranscriptionEvent> flush_on_close;  // emitted while closing, as a cloud tier flushes
  bool emit_on_push = false;                       // every push emits Interim {source, t_us, "p"}
  bool awaiting_service = false;                   // answered by awaiting_service

  // Changes the script while a session runs (the session reads it under the same lock).
  template <class F>
  void script(F change) {
    std::lock_guard lk(m_);
    change(*this);
  }

  // ---- what reached the tier
  std::vector<PushRecord> pushes() const { std::lock_guard lk(m_); return pushes_; }
  std::vector<std::vector<KeyTerm>> configures() const { std::lock_guard lk(m_); return configures_; }
  std::vector<SessionSettings> starts() const { std::lock_guard lk(m_); return starts_; }
  std::vector<bool> cloud_switches() const { std::lock_guard lk(m_); return cloud_switches_; }
  // Pushes seen so far at each events() call (the failover worker calls it once per turn).
  std::vector<std::size_t> pushes_at_poll() const { std::lock_guard lk(m_); return pushes_at_poll_; }
  int closes() const { std::lock_guard lk(m_); return closes_; }
  int attempts() const { std::lock_guard lk(m_); return attempts_; }

  // Sends on the latest session's channel.
  void emit(TranscriptionEvent ev) {
    std::lock_guard lk(m_);
    if (sender_) (void)sender_->send(std::move(ev));
  }
  // Sends several events at once: no poll of the session falls between them.
  void emit_all(std::vector<TranscriptionEvent> events) {
    std::lock_guard lk(m_);
    if (!sender_) return;
    for (auto& ev : events) (void)sender_->send(std::move(ev));
  }
  // Drops the latest session's sender: its channel disconnects.
  void drop_channel() {
    std::lock_guard lk(m_);
    sender_.reset();
  }

  Result<SessionPtr> start(SessionSettings settings) override;
  TierKind tier() const override { return kind_; }

 private:
  friend class FakeSession;
  explicit FakeTier(TierKind kind) : kind_(kind) {}

  const TierKind kind_;
  mutable std::mutex m_;
  std::vector<PushRecord> pushes_;
  std::vector<std::vector<KeyTerm>> configures_;
  std::vector<SessionSettings> starts_;
  std::vector<bool> cloud_switches_;
  std::vector<std::size_t> pushes_at_poll_;
  int closes_ = 0;
  int attempts_ = 0;
  std::optional<EventSender> sender_;
};

class FakeSession final : public TranscriptionSession {
 public:
  FakeSession(std::shared_ptr<FakeTier> tier, SharedEvents events) : tier_(std::move(tier)), events_(std::move(events)) {}

  Status push_audio(AudioSource source, std::span<const float> samples, std::int64_t t_us) override {
    std::lock_guard lk(tier_->m_);
    if (closed_) return std::unexpected(TranscriptionError::closed());
    if (tier_->push_error) return std::unexpected(*tier_->push_error);
    tier_->pushes_.push_back({source, t_us, samples.size()});
    if (tier_->emit_on_push && tier_->sender_) (void)tier_->sender_->send(event::Interim{source, t_us, "p"});
    return {};
  }
  Status configure(std::vector<KeyTerm> key_terms) override {
    std::lock_guard lk(tier_->m_);
    tier_->configures_.push_back(key_terms);
    if (tier_->configure_error) return std::unexpected(*tier_->configure_error);
    return {};
  }
  SharedEvents events() override {
    std::lock_guard lk(tier_->m_);
    tier_->pushes_at_poll_.push_back(tier_->pushes_.size());
    return events_;
  }
  Result<SessionTotals> close() override {
    std::lock_guard lk(tier_->m_);
    closed_ = true;
    ++tier_->closes_;
    if (tier_->sender_) {
      for (auto& ev : tier_->flush_on_close) (void)tier_->sender_->send(ev);
    }
    tier_->sender_.reset();  // nothing more is produced
    if (tier_->close_error) return std::unexpected(*tier_->close_error);
    return tier_->totals;
  }
  void set_cloud_allowed(bool allowed) override {
    std::lock_guard lk(tier_->m_);
    tier_->cloud_switches_.push_back(allowed);
  }
  double audio_seconds() override {
    std::lock_guard lk(tier_->m_);
    return tier_->billed_seconds;
  }
  bool awaiting_service() override {
    std::lock_guard lk(tier_->m_);
    return tier_->awaiting_service;
  }

 private:
  std::shared_ptr<FakeTier> tier_;
  SharedEvents events_;
  bool closed_ = false;
};

inline Result<SessionPtr> FakeTier::start(SessionSettings settings) {
  std::lock_guard lk(m_);
  ++attempts_;
  if (start_error) return std::unexpected(*start_error);
  starts_.push_back(std::move(settings));
  auto [tx, rx] = support::make_channel<TranscriptionEvent>();
  sender_ = std::move(tx);
  return std::make_unique<FakeSession>(shared_from_this(), std::make_shared<EventReceiver>(std::move(rx)));
}

// Threads of this process now.
inline int thread_count() {
  int n = 0;
  if (DIR* d = opendir("/proc/self/task")) {
    while (dirent* e = readdir(d)) {
      if (e->d_name[0] != '.') ++n;
    }
    closedir(d);
  }
  return n;
}

// Waits (real time) until the thread count is back to `n`; a joined thread leaves the task list
// at once, so this only absorbs the kernel's bookkeeping.
inline bool thread_count_returns_to(int n) {
  for (int i = 0; i < 200; ++i) {
    if (thread_count() == n) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return thread_count() == n;
}

// The next event within `timeout`, nullopt on timeout or disconnection.
inline std::optional<TranscriptionEvent> next_event(EventReceiver& rx,
                                                    std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
  auto ev = rx.recv_timeout(timeout);
  if (!ev) return std::nullopt;
  return std::move(*ev);
}

// Every event until the channel reports disconnection; false in `disconnected` on a 5 s stall.
inline std::vector<TranscriptionEvent> read_until_disconnected(EventReceiver& rx, bool* disconnected = nullptr) {
  std::vector<TranscriptionEvent> out;
  while (true) {
    auto ev = rx.recv_timeout(std::chrono::seconds(5));
    if (!ev) {
      if (disconnected) *disconnected = ev.error() == support::RecvTimeoutError::Disconnected;
      return out;
    }
    out.push_back(std::move(*ev));
  }
}

inline std::vector<float> samples(std::size_t n) { return std::vector<float>(n, 0.25f); }

}  // namespace velmorrith::transcription::testing
