// A second thread writing the turn log and the split group while a scripted conversation runs
// its decisions: the history's locks keep every part consistent (run under ThreadSanitizer by
// `make test-tsan`).

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "turn_history_fixture.hpp"

namespace velmorrith::turn_policy {
namespace {

using testing::basis;
using testing::Conversation;

TEST(QuestionHistoryThreads, WritersBesideDecisions) {
  Conversation c(true);
  std::atomic<bool> stop{false};
  std::atomic<int> written{0};
  std::thread writer([&] {
    const std::vector<std::string> parts{"What is Kafka?", "How does it scale?"};
    const std::vector<std::string> one{"Okay."};
    int i = 0;
    // The "or" keeps the writer going until it has been told to stop and has also written at least
    // 50 turns, so the count checked at the end holds even if the decisions finish first.
    while (!stop.load(std::memory_order_relaxed) || i < 50) {
      c.history.record_turn(i % 7 == 0 ? "Okay, next question." : "We use a queue for the logs.",
                            "w" + std::to_string(i), i % 2 ? AudioSource::Mic : AudioSource::Loopback);
      c.history.note_utterance(i % 3 ? parts : one);
      ++i;
      written.store(i, std::memory_order_relaxed);
    }
  });
  const char* questions[] = {"What is Kafka?", "How does it scale?", "Why is that?", "What about the queue then?",
                             "Going back to the logs, how big are they?", "What is Kafka?"};
  int decisions = 0;
  for (int round = 0; round < 40; ++round) {
    for (std::size_t q = 0; q < std::size(questions); ++q) {
      // Time only moves forward: questions are 3 seconds apart, round 1 runs from 30 to 45, and
      // the last question of round 39 comes at 1185.
      const double secs = round * 30.0 + static_cast<double>(q) * 3.0;
      if (!c.clarify(AudioSource::Loopback, questions[q], secs)) {
        c.ask(questions[q], basis(q % 4), secs);
      }
      c.turn(questions[q]);
      ++decisions;
    }
  }
  stop = true;
  // Joining first means the writer is done before the checks below, and written then holds its
  // final value despite the relaxed stores.
  writer.join();
  // 40 rounds of 6 questions, counted whether clarify or ask took the question.
  EXPECT_EQ(decisions, 240);
  EXPECT_GE(written.load(), 50);
  EXPECT_LE(c.history.turn_log().size(), QuestionHistory::kMaxTurns);
  EXPECT_FALSE(c.history.asked_questions().empty());
}

}  // namespace
}  // namespace velmorrith::turn_policy
