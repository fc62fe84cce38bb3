/*
 * Fixes the texts, numbers and closed-session answers that the transcription library shows to its
 * callers. One table pairs TranscriptionError values with the three strings each must give, and a
 * second test holds the names, wire values and positions of the enums and event variants. The last
 * two tests drive a NullSession, which refuses work with the closed error, closes with zero totals
 * and ends the process when asked for events. The tests share no state.
 */
#include <gtest/gtest.h>

#include <string>

#include "velmorrith/egress/fetch.hpp"
#include "velmorrith/transcription/transcription.hpp"

namespace velmorrith::transcription {
namespace {

// A failed download shows the user its cause's plain sentence; its detail is for diagnostics.
TEST(TranscriptionError, DisplaysPrefixThenCarriedTextAndADownloadItsCause) {
  // Both sentences are fetched from egress instead of being spelled out, so the table checks which
  // cause is shown and leaves the wording to that library.
  const std::string network(egress::failure_text(egress::FailureCause::network));
  const std::string mismatch(egress::failure_text(egress::FailureCause::mismatch));
  const struct {
    // Display and detail differ only in the model_fetch rows. The "404" row names no cause and
    // expects the network sentence, so network is the default.
    TranscriptionError error;
    std::string display;
    std::string detail;
    const char* text;
  } cases[] = {
      {TranscriptionError::connection("refused"), "transcription connection error: refused",
       "transcription connection error: refused", "refused"},
      {TranscriptionError::protocol("bad frame"), "transcription protocol error: bad frame",
       "transcription protocol error: bad frame", "bad frame"},
      {TranscriptionError::model_load("no file"), "could not load local transcription model: no file",
       "could not load local transcription model: no file", "no file"},
      {TranscriptionError::model_fetch("404"), network, "could not fetch local transcription model: 404", "404"},
      {TranscriptionError::model_fetch("bad digest", egress::FailureCause::mismatch), mismatch,
       "could not fetch local transcription model: bad digest", "bad digest"},
      {TranscriptionError::connection(""), "transcription connection error: ", "transcription connection error: ", ""},
      {TranscriptionError::download_cancelled(), "the speech model download was cancelled",
       "the speech model download was cancelled", ""},
      {TranscriptionError::closed(), "session already closed", "session already closed", ""},
      {TranscriptionError::refused("could not start the worker: no room"), "could not start the worker: no room",
       "could not start the worker: no room", "could not start the worker: no room"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.display(), c.display);
    EXPECT_EQ(c.error.detail(), c.detail);
    EXPECT_EQ(c.error.text(), c.text);
  }
  EXPECT_EQ(TranscriptionError::closed().kind(), TranscriptionError::Kind::Closed);
  // The bare number holds the enumerator's position; inserting a kind before it fails here even
  // though every name still matches.
  EXPECT_EQ(static_cast<int>(TranscriptionError::download_cancelled().kind()), 4);
}

TEST(TranscriptionTypes, SourceAndTierForms) {
  EXPECT_EQ(debug_name(AudioSource::Mic), "Mic");
  EXPECT_EQ(debug_name(AudioSource::Loopback), "Loopback");
  EXPECT_EQ(wire_value(AudioSource::Mic), "mic");
  EXPECT_EQ(wire_value(AudioSource::Loopback), "loopback");
  EXPECT_EQ(wire_value(TierKind::Cloud), "cloud");
  EXPECT_EQ(wire_value(TierKind::Local), "local");
  EXPECT_EQ(static_cast<int>(AudioSource::Loopback), 1);
  EXPECT_EQ(static_cast<int>(TierKind::Local), 1);
  // Variant tags in their fixed order.
  EXPECT_EQ(TranscriptionEvent(event::Interim{}).index(), 0u);
  // index() is the position in the variant's type list, so a new alternative must go after these
  // five to keep the numbers.
  EXPECT_EQ(TranscriptionEvent(event::Final{}).index(), 1u);
  EXPECT_EQ(TranscriptionEvent(event::Turn{}).index(), 2u);
  EXPECT_EQ(TranscriptionEvent(event::Error{}).index(), 3u);
  EXPECT_EQ(TranscriptionEvent(event::Tier{}).index(), 4u);
}

TEST(NullSession, AnswersClosedAndZero) {
  NullSession s;
  const float one[1] = {0.5f};
  auto pushed = s.push_audio(AudioSource::Mic, one, 0);
  ASSERT_FALSE(pushed);
  EXPECT_EQ(pushed.error().display(), "session already closed");
  auto configured = s.configure({KeyTerm{"term", 1.0f}});
  ASSERT_FALSE(configured);
  // This compares whole error values, where the push check above compares only the displayed
  // sentence.
  EXPECT_EQ(configured.error(), TranscriptionError::closed());
  s.set_cloud_allowed(false);
  EXPECT_EQ(s.audio_seconds(), 0.0);
  // Closing succeeds even though the other calls report a closed session.
  auto closed = s.close();
  ASSERT_TRUE(closed);
  EXPECT_EQ(*closed, (SessionTotals{0.0, 0}));
}

TEST(NullSessionDeathTest, EventsStopTheProgram) {
  // The threadsafe style runs the test binary again for the child process instead of continuing
  // straight from a fork.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  NullSession s;
  EXPECT_DEATH((void)s.events(), "NullSession is never polled for events");
}

}  // namespace
}  // namespace velmorrith::transcription
