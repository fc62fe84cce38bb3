#pragma once
// A scripted conversation against a question history: instants from a fixed origin, synthetic
// unit embeddings, a table of pair scores that counts its calls, and counter ids.

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "velmorrith/core-algo/policy/turn/history.hpp"

namespace velmorrith::turn_policy::testing {

inline constexpr std::size_t kWidth = 384;

// Basis vector k (indices 10 and above, where the placeholder model weights are 0).
inline std::vector<float> basis(std::size_t k) {
  std::vector<float> v(kWidth, 0.0f);
  v[10 + k] = 1.0f;
  return v;
}

// A unit vector whose cosine with basis(k) is `c`.
inline std::vector<float> near(std::size_t k, float c) {
  std::vector<float> v(kWidth, 0.0f);
  v[10 + k] = c;
  v[200] = std::sqrt(1.0f - c * c);
  return v;
}

class Conversation {
 public:
  explicit Conversation(bool live_shape = false, MicQuestions mic = MicQuestions::All)
      : live_(live_shape), mic_(mic) {}

  Instant at(double secs) const {
    return Instant{} + std::chrono::hours(1) +
           std::chrono::duration_cast<Instant::duration>(std::chrono::duration<double>(secs));
  }

  TriggerDecision ask(AudioSource source, std::string_view text, std::vector<float> embedding, double secs,
                      std::optional<std::vector<float>> cue = std::nullopt) {
    return history.evaluate(source, live_, mic_, text, std::move(embedding), cue, at(secs), pair_score(), new_id());
  }
  TriggerDecision ask(std::string_view text, std::vector<float> embedding, double secs,
                      std::optional<std::vector<float>> cue = std::nullopt) {
    return ask(AudioSource::Loopback, text, std::move(embedding), secs, std::move(cue));
  }
  std::optional<TriggerDecision> clarify(AudioSource source, std::string_view text, double secs) {
    return history.check_clarification(source, live_, mic_, text, at(secs), new_id());
  }
  void turn(std::string_view text, AudioSource source = AudioSource::Loopback) {
    history.record_turn(text, "turn-" + std::to_string(++turns_), source);
  }

  PairScore pair_score() {
    return [this](std::string_view a, std::string_view b) -> std::optional<double> {
      ++pair_calls;
      auto it = pairs.find({std::string(a), std::string(b)});
      if (it == pairs.end()) return std::nullopt;
      return it->second;
    };
  }
  NewId new_id() {
    return [this] { return "id-" + std::to_string(++ids_); };
  }

  QuestionHistory history;
  std::map<std::pair<std::string, std::string>, double> pairs;
  int pair_calls = 0;

 private:
  bool live_;
  MicQuestions mic_;
  int ids_ = 0;
  int turns_ = 0;
};

// A copy: callers often pass a temporary decision.
inline Triggered triggered(const TriggerDecision& d) {
  if (!std::holds_alternative<Triggered>(d)) {
    ADD_FAILURE() << "expected a triggered decision, got reason "
                  << static_cast<int>(std::get<Suppressed>(d).reason);
    return Triggered{};
  }
  return std::get<Triggered>(d);
}

inline std::optional<SuppressReason> reason(const TriggerDecision& d) {
  if (const auto* s = std::get_if<Suppressed>(&d)) return s->reason;
  return std::nullopt;
}

}  // namespace velmorrith::turn_policy::testing
