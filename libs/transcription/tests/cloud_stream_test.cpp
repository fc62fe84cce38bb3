// The cloud frame's own rules: the address check, usage declarations, event stamps, the audio
// queue and the worker thread body.

#include "velmorrith/transcription/cloud_stream.hpp"

#include <gtest/gtest.h>

#include "velmorrith/transcription_testing/cloud_peer.hpp"

namespace velmorrith::transcription::cloud_stream {
namespace {

using testing::EgressRecorder;
using testing::SteppingClock;

// The host that the address cases are checked against. The check takes it as an argument, so the
// cases below hold only for this value.
constexpr std::string_view kHost = "api.openai.com";

// The host is compared without regard to letter case and as a whole, so a longer name that merely
// begins with it is refused. The scheme must be lower case. A colon with no digits after it counts
// as a wrong port, while an address with no port passes. An "@" or a query matters only by where
// it stands relative to the authority.
TEST(CheckSocketAddress, RefusesEachFaultWithItsReasonAndAcceptsTheRestUnchanged) {
  struct Case {
    std::string address;
    std::string reason;  // empty: accepted
  };
  const std::vector<Case> cases = {
      {"wss://API.OPENAI.COM/v1/realtime", ""},
      {"wss://api.openai.com", ""},
      {"wss://api.openai.com:443/v1?x=1", ""},
      {"wss://api.openai.com?model=a@b", ""},  // an "@" after the authority is no user information
      {"wss://api.openai.com/p@q", ""},
      {"ws://api.openai.com/v1", "not wss"},
      {"https://api.openai.com/v1", "not wss"},
      {"WSS://api.openai.com/v1", "not wss"},
      {"wss:/", "not wss"},
      {"", "not wss"},
      {"wss://user:pw@api.openai.com/v1", "it carries user information"},
      {"wss://api.openai.com:8443/v1", "not port 443"},
      {"wss://api.openai.com:44/v1", "not port 443"},
      {"wss://api.openai.com:/v1", "not port 443"},
      {"wss://api.openai.com.evil.test/v1", "not the provider's host"},
      {"wss://evil.test:443/v1", "not the provider's host"},
      {"wss://evil.test:8443/v1", "not the provider's host"},  // the host is checked first
      {"wss://api.openai.com/v1#frag", "it is malformed"},
      {"wss://api.openai.com/v1?a=b#c", "it is malformed"},
      {"wss://api.openai.com/v1 x", "it is malformed"},
      {"wss://api.openai.com/v1\tx", "it is malformed"},
      {"wss://api.openai.com/v1\nx", "it is malformed"},
      {"wss://api.openai.com/v1\xc2\xa0x", "it is malformed"},      // no-break space
      {"wss://api.openai.com/v1\xe2\x80\x83x", "it is malformed"},  // em space
      {"wss://api.openai.com/v1\xc2\x85x", "it is malformed"},      // C1 control
      {"wss://api.openai.com/v1\xffx", "it is malformed"},          // not UTF-8
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.address);
    // The reason depends on the order of the checks when an address has several faults, so a row
    // with two of them also fixes which one is reported.
    auto checked = check_socket_address(c.address, kHost);
    if (c.reason.empty()) {
      // The streamed text is evaluated only when the assertion fails, so error() is not read on a
      // result that holds a value.
      ASSERT_TRUE(checked.has_value()) << checked.error().display();
      // Acceptance does not normalise: the upper-case host in the first row comes back in upper
      // case.
      EXPECT_EQ(*checked, c.address);
    } else {
      ASSERT_FALSE(checked.has_value());
      EXPECT_EQ(checked.error(), TranscriptionError::connection("refused the speech-to-text address: " + c.reason));
    }
  }
}

// A missing path becomes a slash, also in front of a bare query, so "?a=1" turns into "/?a=1". The
// host and port are left out of the result.
TEST(CheckSocketAddress, RequestTargetIsThePathAndQueryOrASlash) {
  EXPECT_EQ(request_target("wss://api.openai.com"), "/");
  EXPECT_EQ(request_target("wss://api.openai.com:443"), "/");
  EXPECT_EQ(request_target("wss://api.openai.com?a=1"), "/?a=1");
  EXPECT_EQ(request_target("wss://api.openai.com/v1/realtime?a=1"), "/v1/realtime?a=1");
}

// The clock is stepped by hand, so the five-second interval is met exactly: 4999 ms is not yet due
// and one more millisecond is.
TEST(StreamUsage, DeclaresOncePerDirectionThatMovedAndOnlyWhenDue) {
  EgressRecorder recorder;
  auto clock = std::make_shared<SteppingClock>();
  {
    // The inner block matters: its end runs the destructor, which declares the remaining bytes
    // before the recorder is read.
    StreamUsage usage(clock);
    usage.audio_bytes = 100;
    clock->advance(std::chrono::milliseconds(4999));
    EXPECT_FALSE(usage.flush_due());
    clock->advance(std::chrono::milliseconds(1));
    EXPECT_TRUE(usage.flush_due());
    usage.flush();
    EXPECT_FALSE(usage.flush_due());
    usage.flush();  // nothing moved: nothing declared
    usage.audio_bytes = 7;
    usage.transcript_bytes = 9;
  }  // the end declares what is left
  const auto events = recorder.events();
  // The first flush gives 100, the second gives nothing, and the destructor gives 7 outbound and
  // then 9 inbound, which makes three events.
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0], (egress::EgressEvent{kEgressDestination, kAudioPurpose, 100, egress::EgressCategory::content,
                                            egress::EgressDirection::outbound}));
  EXPECT_EQ(events[1].byte_count, 7u);
  EXPECT_EQ(events[2], (egress::EgressEvent{kEgressDestination, kTranscriptPurpose, 9, egress::EgressCategory::content,
                                            egress::EgressDirection::inbound}));
}

// A stamp is the audio clock's value, or one more than the last stamp if the clock has not moved
// past it. The zeros passed in as times are overwritten. With the clock at 5000 the interims get
// 5000 and 5001; at 9000 the final gets 9000. Interim and final share one rising sequence.
TEST(EventEmitter, StampsInterimAndFinalStrictlyRisingPastTheAudioClockAndLeavesTheRest) {
  auto [sender, receiver] = support::make_channel<TranscriptionEvent>();
  auto audio_clock = std::make_shared<std::atomic<std::int64_t>>(5000);
  EventEmitter emitter(sender, audio_clock);
  EXPECT_TRUE(emitter.emit(event::Interim{AudioSource::Mic, 0, "a"}));
  EXPECT_TRUE(emitter.emit(event::Turn{AudioSource::Mic}));
  EXPECT_TRUE(emitter.emit(event::Interim{AudioSource::Mic, 0, "b"}));
  audio_clock->store(9000);
  EXPECT_TRUE(emitter.emit(event::Final{AudioSource::Mic, 0, "c"}));
  EXPECT_TRUE(emitter.emit(event::Error{"x"}));
  EXPECT_EQ(std::get<event::Interim>(*receiver.try_recv()).t_us, 5000);
  // Turn and Error carry no stamp and come through equal to what was sent, without using up a
  // value: the next interim is 5001, not 5002.
  EXPECT_EQ(*receiver.try_recv(), TranscriptionEvent(event::Turn{AudioSource::Mic}));
  EXPECT_EQ(std::get<event::Interim>(*receiver.try_recv()).t_us, 5001);
  EXPECT_EQ(std::get<event::Final>(*receiver.try_recv()).t_us, 9000);
  EXPECT_EQ(*receiver.try_recv(), TranscriptionEvent(event::Error{"x"}));
  EXPECT_EQ(emitter.last_t_us(), 9000);
  { auto gone = std::move(receiver); }
  // With the receiver destroyed, emit returns false, which tells the caller that nobody is
  // listening.
  EXPECT_FALSE(emitter.emit(event::Interim{AudioSource::Mic, 0, "late"}));
}

// Two seconds at 16000 samples a second are 32000 samples. Ten chunks of 3200 fill that exactly
// and nothing is dropped. The eleventh would make 35200, so one whole chunk goes and ten remain.
// Each chunk is filled with its own index, which shows which one left.
TEST(CloudAudioQueue, KeepsTheNewestTwoSecondsInWholeChunksButNeverDropsTheNewest) {
  CloudAudioQueue queue;
  for (int i = 0; i < 10; ++i) queue.push(std::vector<float>(3200, static_cast<float>(i)));
  EXPECT_EQ(queue.queued_samples(), 32000u);
  EXPECT_EQ(queue.dropped(), 0u);
  queue.push(std::vector<float>(3200, 10.0f));
  EXPECT_EQ(queue.dropped(), 1u);
  EXPECT_EQ(queue.queued_chunks(), 10u);
  EXPECT_EQ(queue.pop()->front(), 1.0f);  // the oldest went
  // Popping lowers the sample count too: 32000 less 3200 is 28800.
  EXPECT_EQ(queue.queued_samples(), 28800u);

  CloudAudioQueue one;
  // 40000 samples are over the limit on their own, but the only chunk is also the newest, so it
  // stays and is not counted as dropped.
  one.push(std::vector<float>(40000, 0.5f));
  EXPECT_EQ(one.queued_chunks(), 1u);
  EXPECT_EQ(one.dropped(), 0u);
  one.push(std::vector<float>(10, 0.5f));  // now the long one goes, the newest stays
  EXPECT_EQ(one.dropped(), 1u);
  EXPECT_EQ(one.pop()->size(), 10u);
  EXPECT_FALSE(one.pop().has_value());
}

// After poisoning, the total reads 0 rather than the 1 second already added or the 2 it would have
// reached. Neither call throws, so losing the statistics does not stop the caller.
TEST(CloudSessionStats, APoisonedLockSkipsAdditionsAndReadsZero) {
  CloudSessionStats stats;
  stats.add(seconds_of(16000));
  EXPECT_EQ(stats.audio_seconds(), 1.0);
  stats.poison_for_test();
  stats.add(1.0);
  EXPECT_EQ(stats.audio_seconds(), 0.0);
}

TEST(WorkerThreadMain, AWorkerLeftByAnExceptionStillLeavesTheRunningFlagFalse) {
  auto running = std::make_shared<std::atomic<bool>>(true);
  auto [sender, receiver] = support::make_channel<TranscriptionEvent>();
  auto [commands_tx, commands_rx] = support::make_channel<StreamCommand>();
  // A default stop token has no stop source, so no stop is ever requested here and the body can be
  // left only through its exception.
  WorkerInputs inputs{AudioSource::Mic, std::move(commands_rx), std::make_shared<CloudAudioQueue>(),
                      std::make_shared<CloudSessionStats>(),
                      EventEmitter(sender, std::make_shared<std::atomic<std::int64_t>>(0)), std::stop_token{}};
  const WorkerBody body = [&](WorkerInputs) {
    // The flag must still be true while the body runs. It falls only once the body has been left.
    EXPECT_TRUE(running->load());
    throw std::runtime_error("boom");
  };
  ::testing::internal::CaptureStderr();
  // The exception has to be caught inside worker_thread_main, because one that escapes a thread's
  // function ends the whole process. Standard error is captured before the thread starts, so its
  // line is not missed.
  std::thread t([&] { worker_thread_main(running, body, std::move(inputs)); });
  t.join();
  EXPECT_NE(::testing::internal::GetCapturedStderr().find("[CS-02]"), std::string::npos);
  // Reading the flag after the join means the thread has finished, so there is no race with its
  // last store.
  EXPECT_FALSE(running->load());
}

TEST(CloudStreamSession, PushNamesTheMissingSourceAndAnEndedWorkerIsClosed) {
  // A worker that ends at once, as a failed connect would.
  auto started =
      CloudStreamSession::start({AudioSource::Mic}, [](WorkerInputs in) { (void)in.emitter.emit(event::Error{"gone"}); });
  ASSERT_TRUE(started);
  // A reference into the object that started owns, so started must outlive every use of it.
  CloudStreamSession& session = **started;
  auto events = session.events();
  // Waiting for the error event shows that the worker's body has run, though not yet that its
  // thread has finished.
  auto seen = testing::collect_until(*events, testing::is_error);
  ASSERT_EQ(testing::error_text(seen), "gone");
  const std::vector<float> chunk(160, 0.0f);
  // Loopback was not among the sources given to start, so this fails at once and needs no waiting.
  EXPECT_EQ(session.push_audio(AudioSource::Loopback, chunk, 0).error(),
            TranscriptionError::protocol("no open worker for Loopback"));
  EXPECT_EQ(session.push_audio(AudioSource::Loopback, chunk, 0).error().display(),
            "transcription protocol error: no open worker for Loopback");
  // The worker may still count as open for a moment after its error arrives, and pushes succeed
  // until then. The loop retries for at most 200 times 5 ms, about one second.
  for (int i = 0; i < 200 && session.push_audio(AudioSource::Mic, chunk, 0).has_value(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_EQ(session.push_audio(AudioSource::Mic, chunk, 0).error(), TranscriptionError::closed());
  // Closing still yields totals although the worker ended by itself beforehand.
  auto totals = session.close();
  ASSERT_TRUE(totals.has_value());
}

}  // namespace
}  // namespace velmorrith::transcription::cloud_stream
