#pragma once
// Shared fixture for the cloud tier tests: a loopback secure WebSocket peer that presents a
// certificate for the provider's host, a network setting that dials that host to the peer, a
// scripted credential source and a recorder of egress declarations.

#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <expected>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "velmorrith/egress/registry.hpp"
#include "velmorrith/egress_testing/ws_peer.hpp"
#include "velmorrith/transcription/cloud_stream.hpp"
#include "velmorrith/transcription/openai.hpp"

namespace velmorrith::transcription {
// Both test headers print errors the same way; whichever comes first defines it.
#ifndef VELMORRITH_TRANSCRIPTION_PRINT_ERROR
#define VELMORRITH_TRANSCRIPTION_PRINT_ERROR
inline void PrintTo(const TranscriptionError& e, std::ostream* os) { *os << e.display(); }
#endif
}  // namespace velmorrith::transcription

namespace velmorrith::transcription::testing {

using namespace std::chrono_literals;
using egress_testing::PeerCert;
using egress_testing::WsPeer;
using egress_testing::WsPeerConnection;

inline const egress_testing::TestCa& test_ca() {
  static const egress_testing::TestCa ca = [] {
    auto generated = egress_testing::TestCa::generate();
    if (!generated) throw std::runtime_error(generated.error().message);
    return *generated;
  }();
  return ca;
}

inline std::unique_ptr<WsPeer> start_peer(egress_testing::WsScript script, PeerCert cert = PeerCert::valid,
                                          std::string host = std::string(openai::kProviderHost)) {
  auto peer = WsPeer::start(test_ca(), std::move(host), std::move(script), cert);
  if (!peer) throw std::runtime_error(peer.error().message);
  return std::move(*peer);
}

// The provider's host dialled to 127.0.0.1:`port`. Tests of silent peers shorten the connect
// deadline themselves; this one leaves room for a loaded machine.
inline cloud_stream::StreamNetwork network_to(std::uint16_t port) {
  cloud_stream::StreamNetwork n;
  n.dialer = [port](std::string_view, std::uint16_t) -> std::expected<std::vector<platform::wss::Endpoint>, std::string> {
    return std::vector<platform::wss::Endpoint>{{"127.0.0.1", port}};
  };
  n.extra_root_pem = test_ca().ca_cert_pem;
  n.connect_deadline = 3s;
  n.write_timeout = 1s;
  n.close_timeout = 300ms;
  return n;
}

// For peers that go silent: the deadline is what is being tested. It runs from the start of the
// opening sequence, so it must still leave the steps before the silent one (the TLS set-up reads
// the system's roots, then the handshake) time to finish on a loaded machine, and more in a
// sanitizer build.
#ifdef VELMORRITH_SANITIZE
inline constexpr auto kShortDeadline = 5s;
#else
inline constexpr auto kShortDeadline = 2s;
#endif
// A step that has not ended within this much real time hangs. It is far beyond every bounded
// step (a deadline, the closing handshake, a write), so a loaded machine does not trip it.
inline constexpr auto kHangBound = 20s;

inline cloud_stream::StreamNetwork short_deadline_network_to(std::uint16_t port) {
  auto n = network_to(port);
  n.connect_deadline = kShortDeadline;
  return n;
}

inline const std::string kSecret = "sk-MARKER-9f3e1c";
inline const std::string kUrl = "wss://api.openai.com/v1/realtime?intent=transcription&ticket=" + kSecret;
inline const std::string kAuthorization = "Bearer " + kSecret;

// A credential source's script: the answers in order (the last one again when they run out),
// and how many were asked for. Safe to use from several threads.
template <class Answer>
class ScriptedAnswers {
 public:
  explicit ScriptedAnswers(std::vector<Answer> answers) : answers_(std::move(answers)) {}
  Answer next() {
    std::lock_guard lock(mutex_);
    const std::size_t i = std::min(calls_, answers_.size() - 1);
    ++calls_;
    return answers_[i];
  }
  std::size_t calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<Answer> answers_;
  std::size_t calls_ = 0;
};

// Hands out the scripted answers in order (the last one again when they run out) and counts calls.
class ScriptedCredentials final : public openai::OpenAiCredentialSource {
 public:
  using Answer = std::expected<openai::OpenAiCredential, std::string>;
  explicit ScriptedCredentials(std::vector<Answer> answers) : script_(std::move(answers)) {}
  static std::shared_ptr<ScriptedCredentials> good() {
    return std::make_shared<ScriptedCredentials>(std::vector<Answer>{openai::OpenAiCredential{kUrl, kAuthorization}});
  }
  Answer fetch() override { return script_.next(); }
  std::size_t calls() const { return script_.calls(); }

 private:
  ScriptedAnswers<Answer> script_;
};

// Records every egress declaration of the process while alive.
class EgressRecorder {
 public:
  EgressRecorder() {
    egress::install_sink([this](egress::EgressEvent e) {
      std::lock_guard lock(mutex_);
      events_.push_back(e);
    });
    // Declarations queued before any sink existed were just replayed; they are not this test's.
    std::lock_guard lock(mutex_);
    events_.clear();
  }
  ~EgressRecorder() { egress::install_sink([](egress::EgressEvent) {}); }
  std::vector<egress::EgressEvent> events() const {
    std::lock_guard lock(mutex_);
    return events_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<egress::EgressEvent> events_;
};

// A clock whose sleeps return at once, moving its time on and recording each sleep; advance()
// moves it on too. Waits are real, short polls.
class SteppingClock final : public support::Clock {
 public:
  WallTime now() const override { return WallTime(std::chrono::seconds(1'700'000'000)) + offset(); }
  MonoTime monotonic_now() const override { return MonoTime(std::chrono::hours(1)) + offset(); }
  bool sleep_for(Duration d, std::stop_token stop = {}) override {
    std::lock_guard lock(mutex_);
    sleeps_.push_back(d);
    offset_ += d;
    return !stop.stop_requested();
  }
  void advance(Duration d) {
    std::lock_guard lock(mutex_);
    offset_ += d;
  }
  std::vector<Duration> sleeps() const {
    std::lock_guard lock(mutex_);
    return sleeps_;
  }

 protected:
  bool wait_until_impl(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, MonoTime deadline,
                       PredFn pred, void* ctx) override {
    while (!pred(ctx) && monotonic_now() < deadline) cv.wait_for(lock, 5ms);
    return pred(ctx);
  }

 private:
  Duration offset() const {
    std::lock_guard lock(mutex_);
    return offset_;
  }
  mutable std::mutex mutex_;
  Duration offset_{0};
  std::vector<Duration> sleeps_;
};

// Events until one matches `stop` (included) or `timeout` passes.
template <class Pred>
std::vector<TranscriptionEvent> collect_until(EventReceiver& events, Pred stop, std::chrono::milliseconds timeout = 30s) {
  std::vector<TranscriptionEvent> out;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    auto e = events.try_recv();
    if (!e) {
      if (e.error() == support::TryRecvError::Disconnected) break;
      std::this_thread::sleep_for(2ms);
      continue;
    }
    out.push_back(*e);
    if (stop(out.back())) break;
  }
  return out;
}

inline bool is_error(const TranscriptionEvent& e) { return std::holds_alternative<event::Error>(e); }

inline std::string error_text(const std::vector<TranscriptionEvent>& events) {
  for (const auto& e : events) {
    if (const auto* err = std::get_if<event::Error>(&e)) return err->message;
  }
  return {};
}

// Every event left until the channel disconnects.
inline std::vector<TranscriptionEvent> drain(EventReceiver& events, std::chrono::milliseconds timeout = 30s) {
  return collect_until(events, [](const TranscriptionEvent&) { return false; }, timeout);
}

// One JSON text of the provider's kinds.
inline std::string delta(std::string_view item, std::string_view text) {
  return R"({"type":"conversation.item.input_audio_transcription.delta","item_id":")" + std::string(item) +
         R"(","delta":")" + std::string(text) + R"("})";
}
inline std::string completed(std::string_view item, std::string_view text) {
  return R"({"type":"conversation.item.input_audio_transcription.completed","item_id":")" + std::string(item) +
         R"(","transcript":")" + std::string(text) + R"("})";
}

}  // namespace velmorrith::transcription::testing
