// A running OpenAI session against a loopback secure WebSocket peer: audio on the wire, events
// from the provider's messages, keep-alive and egress, reads that fail, the orderly stop and
// the stops that must not hang.

#include <gtest/gtest.h>

#include <future>

#include "velmorrith/support/base64.hpp"
#include "velmorrith/transcription_testing/cloud_peer.hpp"

namespace velmorrith::transcription::openai {
namespace {

using namespace testing;
using Clock = std::chrono::steady_clock;
using Kind = std::vector<TranscriptionEvent>;

struct Running {
  std::unique_ptr<WsPeer> peer;
  std::shared_ptr<support::Clock> clock;
  SessionPtr session;
  SharedEvents events;
};

Running run(egress_testing::WsScript script, std::shared_ptr<support::Clock> clock = support::system_clock(),
            std::function<void(cloud_stream::StreamNetwork&)> tweak = {},
            std::vector<AudioSource> sources = {AudioSource::Mic}) {
  Running r;
  r.peer = start_peer(std::move(script));
  r.clock = std::move(clock);
  OpenAiOptions options{network_to(r.peer->port()), r.clock};
  if (tweak) tweak(options.network);
  OpenAiRealtimeProvider provider(ScriptedCredentials::good(), options);
  auto session = provider.start(SessionSettings{std::move(sources), {{"ignored", 1.0f}}, {"en"}});
  if (!session) throw std::runtime_error(session.error().display());
  r.session = std::move(*session);
  r.events = r.session->events();
  return r;
}

bool upgraded(const WsPeer& peer) {
  for (int i = 0; i < 500; ++i) {
    for (const auto& rec : peer.records()) {
      if (rec.upgraded) return true;
    }
    std::this_thread::sleep_for(5ms);
  }
  return false;
}

bool is_turn(const TranscriptionEvent& e) { return std::holds_alternative<event::Turn>(e); }

// Runs close() on its own thread, so a test can move the session's clock while it waits.
std::future<Result<SessionTotals>> close_in_background(TranscriptionSession& session) {
  return std::async(std::launch::async, [&session] { return session.close(); });
}

bool returned(const std::future<Result<SessionTotals>>& closing, std::chrono::milliseconds within) {
  return closing.wait_for(within) == std::future_status::ready;
}

TEST(OpenAiSession, QueuedAudioGoesOutAsAppendsAndTheProviderTextComesBackStamped) {
  EgressRecorder recorder;
  auto r = run([](WsPeerConnection& c) {
    if (!c.open()) return;
    for (int i = 0; i < 3; ++i) c.read();
    c.send_text(delta("item_1", "Hel"));
    c.ping();
    c.send_text(delta("item_1", "lo"));
    c.send_text(completed("item_1", "Hello"));
    c.drain();
  });
  std::vector<float> chunk(320, 0.25f);
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(r.session->push_audio(AudioSource::Mic, chunk, 20'000 * i).has_value());
  const auto seen = collect_until(*r.events, is_turn);
  ASSERT_EQ(seen.size(), 4u) << error_text(seen);
  const auto& i1 = std::get<event::Interim>(seen[0]);
  const auto& i2 = std::get<event::Interim>(seen[1]);
  const auto& f = std::get<event::Final>(seen[2]);
  EXPECT_EQ(i1.text, "Hel");
  EXPECT_EQ(i2.text, "Hello");
  EXPECT_EQ(f.text, "Hello");
  EXPECT_EQ(seen[3], TranscriptionEvent(event::Turn{AudioSource::Mic}));
  EXPECT_EQ(i1.t_us, 40'000);  // never before the newest pushed audio
  EXPECT_LT(i1.t_us, i2.t_us);
  EXPECT_LT(i2.t_us, f.t_us);
  EXPECT_DOUBLE_EQ(r.session->audio_seconds(), 960.0 / 16000.0);

  auto totals = r.session->close();
  ASSERT_TRUE(totals.has_value());
  EXPECT_EQ(*totals, (SessionTotals{960.0 / 16000.0, 0}));
  r.peer->wait_for_idle();
  const auto messages = r.peer->records().at(0).messages;
  ASSERT_EQ(messages.size(), 4u);
  PcmUpsampler expected;
  for (int i = 0; i < 3; ++i) {
    EXPECT_TRUE(messages[i].text);
    EXPECT_EQ(messages[i].data, append_message(encode_openai_audio(expected, chunk)));
  }
  EXPECT_EQ(messages[3].data, kCommitMessage);
  // Ended before five seconds: one declaration per direction, the commit not counted.
  const auto rows = recorder.events();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].direction, egress::EgressDirection::outbound);
  EXPECT_EQ(rows[0].byte_count, messages[0].data.size() + messages[1].data.size() + messages[2].data.size());
  EXPECT_EQ(rows[1].direction, egress::EgressDirection::inbound);
  EXPECT_EQ(rows[1].byte_count, delta("item_1", "Hel").size() + delta("item_1", "lo").size() +
                                    completed("item_1", "Hello").size());
}

TEST(OpenAiSession, AfterTenQuietSecondsASilentAppendKeepsTheLineAndEgressIsDeclaredEveryFiveSeconds) {
  EgressRecorder recorder;
  auto clock = std::make_shared<SteppingClock>();
  // The first turn tells the test that the worker streams (its idle clock has started).
  const std::string first = delta("a", "x");
  const std::string second = completed("a", "x");
  const std::string third = completed("b", "y");
  auto r = run(
      [&](WsPeerConnection& c) {
        if (!c.open()) return;
        c.send_text(first);
        c.send_text(second);
        c.read();
        c.send_text(third);
        c.drain();
      },
      clock);
  (void)collect_until(*r.events, is_turn);
  clock->advance(9s);
  // Nine seconds: no keep-alive yet, but the loop's next turn declares what it read so far.
  for (int i = 0; i < 200 && recorder.events().empty(); ++i) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(recorder.events(), (std::vector<egress::EgressEvent>{{"speech-to-text provider", "live speech to text: transcript",
                                                                 first.size() + second.size(), egress::EgressCategory::content,
                                                                 egress::EgressDirection::inbound}}));
  EXPECT_EQ(r.peer->records()[0].messages.size(), 0u);
  clock->advance(1s);
  ASSERT_TRUE(r.peer->wait_for_messages(1));
  EXPECT_EQ(r.peer->records()[0].messages[0].data, keepalive_message());
  EXPECT_EQ(r.session->audio_seconds(), 0.0);
  (void)collect_until(*r.events, is_turn);  // the last text has been read
  ASSERT_TRUE(r.session->close().has_value());
  // The end declares the rest: the keep-alive out (the commit is not counted), the last text in.
  const auto rows = recorder.events();
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[1], (egress::EgressEvent{"speech-to-text provider", "live speech to text: audio", 6447,
                                          egress::EgressCategory::content, egress::EgressDirection::outbound}));
  EXPECT_EQ(rows[2].byte_count, third.size());
  EXPECT_EQ(rows[2].direction, egress::EgressDirection::inbound);
}

TEST(OpenAiSession, ASessionThatMovedNothingDeclaresNothing) {
  EgressRecorder recorder;
  auto r = run([](WsPeerConnection& c) {
    if (c.open()) c.drain();
  });
  ASSERT_TRUE(upgraded(*r.peer));
  ASSERT_TRUE(r.session->close().has_value());
  EXPECT_TRUE(recorder.events().empty());
}

TEST(OpenAiSession, ReadFailuresEndTheWorkerWithOneErrorAfterSettlingPendingText) {
  struct Case {
    egress_testing::WsScript script;
    std::string error;
  };
  const std::vector<Case> cases = {
      {[](WsPeerConnection& c) {
         c.open();
         c.send_text(delta("a", "partial"));
         c.send_close(1000, "bye");
       },
       "Mic read failed: transcription connection error: server closed the connection (1000)"},
      {[](WsPeerConnection& c) {
         c.open();
         c.send_close(std::nullopt);
       },
       "Mic read failed: transcription connection error: server closed the connection (no code)"},
      {[](WsPeerConnection& c) {
         c.open();
         c.send_binary("\xff\xfe");
         c.drain();
       },
       "Mic read failed: transcription protocol error: non-UTF-8 binary frame: invalid UTF-8 sequence"},
      {[](WsPeerConnection& c) {
         c.open();
         c.send_text(R"({"type":"error","error":{"code":"session_expired"}})");
         c.drain();
       },
       "provider error: session_expired"},
  };
  for (const auto& c : cases) {
    auto r = run(c.script);
    const auto seen = collect_until(*r.events, is_error);
    EXPECT_EQ(error_text(seen), c.error);
    if (c.error.find("(1000)") != std::string::npos) {
      ASSERT_EQ(seen.size(), 3u);
      EXPECT_EQ(std::get<event::Final>(seen[1]).text, "partial");  // pending text first, then the error
    }
    for (int i = 0; i < 200 && r.session->push_audio(AudioSource::Mic, std::vector<float>(1, 0.0f), 0); ++i) {
      std::this_thread::sleep_for(5ms);
    }
    EXPECT_EQ(r.session->push_audio(AudioSource::Mic, std::vector<float>(1, 0.0f), 0).error(),
              TranscriptionError::closed());
    ASSERT_TRUE(r.session->close().has_value());
  }
}

TEST(OpenAiSession, AConnectionDroppedMidFrameGivesOneReadFailure) {
  auto r = run([](WsPeerConnection& c) {
    if (!c.open()) return;
    // A text frame announcing 256 bytes, ten of them sent.
    c.send_raw(std::string("\x81\x7e\x01\x00", 4) + "0123456789");
    std::this_thread::sleep_for(150ms);  // the half frame waits across reads
    c.drop();
  });
  const auto seen = drain(*r.events);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_TRUE(error_text(seen).starts_with("Mic read failed: transcription connection error: read failed: "))
      << error_text(seen);
  ASSERT_TRUE(r.session->close().has_value());
}

TEST(OpenAiSession, AnOversizedMessageFailsTheReadBeforeItIsBuffered) {
  auto r = run(
      [](WsPeerConnection& c) {
        if (!c.open()) return;
        c.send_text(std::string(8u << 20, 'x'));
        c.drain();
      },
      support::system_clock(), [](cloud_stream::StreamNetwork& n) { n.read_message_max = 64 * 1024; });
  const auto seen = collect_until(*r.events, is_error);
  EXPECT_TRUE(error_text(seen).starts_with("Mic read failed: transcription connection error: read failed: "))
      << error_text(seen);
  auto closing = close_in_background(*r.session);
  ASSERT_TRUE(returned(closing, kHangBound));
  ASSERT_TRUE(closing.get().has_value());
}

TEST(OpenAiSession, ABinaryFrameOfUtf8IsReadAsTextAndAFrameSplitAcrossReadsArrivesWhole) {
  const std::string split = completed("h", "half");
  ASSERT_LT(split.size(), 126u);
  auto r = run([&](WsPeerConnection& c) {
    if (!c.open()) return;
    c.send_binary(completed("b", "Grüße"));
    // One unmasked text frame whose second half comes three read time-outs later.
    const std::string frame = std::string("\x81") + static_cast<char>(split.size()) + split;
    c.send_raw(frame.substr(0, 20));
    std::this_thread::sleep_for(150ms);
    c.send_raw(frame.substr(20));
    c.drain();
  });
  auto seen = collect_until(*r.events, is_turn);
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(std::get<event::Final>(seen[0]).text, "Grüße");
  seen = collect_until(*r.events, is_turn);
  ASSERT_EQ(seen.size(), 2u) << error_text(seen);
  EXPECT_EQ(std::get<event::Final>(seen[0]).text, "half");
  ASSERT_TRUE(r.session->close().has_value());
}

TEST(OpenAiSession, StopCommitsReadsWhileItemsPendAndSettlesWhatDidNotComplete) {
  // The drain's 1.5 s run on the session's clock, which only the test moves.
  auto clock = std::make_shared<SteppingClock>();
  auto r = run(
      [](WsPeerConnection& c) {
        if (!c.open()) return;
        c.send_text(delta("a", "Hel"));
        c.drain();  // never completes the item
      },
      clock);
  auto seen = collect_until(*r.events, [](const TranscriptionEvent& e) { return std::holds_alternative<event::Interim>(e); });
  ASSERT_EQ(seen.size(), 1u);
  auto closing = close_in_background(*r.session);
  ASSERT_TRUE(r.peer->wait_for_messages(1));  // the commit went out; the worker now reads
  EXPECT_FALSE(returned(closing, 200ms));
  clock->advance(1499ms);
  EXPECT_FALSE(returned(closing, 200ms));  // still inside the drain
  clock->advance(1ms);
  const bool ended = returned(closing, kHangBound);
  if (!ended) clock->advance(1h);  // so a failing stop still ends and the test can report
  ASSERT_TRUE(ended);
  ASSERT_TRUE(closing.get().has_value());
  seen = drain(*r.events);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(std::get<event::Final>(seen[0]).text, "Hel");
  r.peer->wait_for_idle();
  const auto rec = r.peer->records().at(0);
  ASSERT_EQ(rec.messages.size(), 1u);
  EXPECT_EQ(rec.messages[0].data, kCommitMessage);
  EXPECT_EQ(rec.closes_received, (std::vector<std::optional<std::uint16_t>>{std::nullopt}));
}

TEST(OpenAiSession, ACompletionDuringTheStopEndsItEarly) {
  // The session's clock never moves, so only the completion can end the drain.
  auto clock = std::make_shared<SteppingClock>();
  auto r = run(
      [](WsPeerConnection& c) {
        if (!c.open()) return;
        c.send_text(delta("a", "Hel"));
        if (auto commit = c.read(); commit && commit->data == kCommitMessage) c.send_text(completed("a", "Hello"));
        c.drain();
      },
      clock);
  (void)collect_until(*r.events, [](const TranscriptionEvent& e) { return std::holds_alternative<event::Interim>(e); });
  auto closing = close_in_background(*r.session);
  ASSERT_TRUE(returned(closing, kHangBound));
  ASSERT_TRUE(closing.get().has_value());
  const auto seen = drain(*r.events);
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(std::get<event::Final>(seen[0]).text, "Hello");
  EXPECT_TRUE(is_turn(seen[1]));
}

TEST(OpenAiSession, APeerThatIgnoresTheCloseFrameDoesNotHoldTheStop) {
  auto r = run([](WsPeerConnection& c) {
    if (!c.open()) return;
    c.read();  // the commit
    c.hold();
  });
  ASSERT_TRUE(upgraded(*r.peer));
  const std::size_t threads = egress_testing::thread_count();
  // The peer never answers the close frame: only the bounded closing handshake ends the stop.
  auto closing = close_in_background(*r.session);
  ASSERT_TRUE(returned(closing, kHangBound));
  ASSERT_TRUE(closing.get().has_value());
  EXPECT_TRUE(egress_testing::thread_count_becomes(threads - 1));  // the worker was joined
}

// The stop sends its close frame and goes: a peer that reads nothing and never answers holds
// the stop (and a quit behind it) a moment, not for the closing handshake's whole bound, nor for
// the connection's teardown waiting on that bound's timer.
TEST(OpenAiSession, TheStopDoesNotWaitOutTheClosingHandshakeOfAPeerThatNeverAnswersIt) {
  auto r = run(
      [](WsPeerConnection& c) {
        if (c.open()) c.hold();
      },
      support::system_clock(),
      [](cloud_stream::StreamNetwork& n) { n.close_timeout = cloud_stream::StreamNetwork{}.close_timeout; });
  ASSERT_TRUE(upgraded(*r.peer));
  const std::vector<float> chunk(320, 0.1f);
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(r.session->push_audio(AudioSource::Mic, chunk, i * 20'000).has_value());
  std::this_thread::sleep_for(200ms);  // sent, and the worker reads again
  const auto started = Clock::now();
  auto closing = close_in_background(*r.session);
  ASSERT_TRUE(returned(closing, kHangBound));
  EXPECT_LT(Clock::now() - started, cloud_stream::StreamNetwork{}.close_timeout * 3 / 4)
      << "the stop waited for the peer's answer to its close frame";
  ASSERT_TRUE(closing.get().has_value());
}

TEST(OpenAiSession, APeerThatStopsReadingFailsTheSendWithinTheWriteTimeout) {
  auto r = run(
      [](WsPeerConnection& c) {
        if (c.open()) c.hold();
      },
      support::system_clock(), [](cloud_stream::StreamNetwork& n) { n.write_timeout = 300ms; });
  ASSERT_TRUE(upgraded(*r.peer));
  // 2.5 s chunks (about 160 kB on the wire each) until the socket buffers are full.
  const std::vector<float> chunk(40'000, 0.3f);
  std::vector<TranscriptionEvent> seen;
  for (int i = 0; i < 400 && seen.empty(); ++i) {
    (void)r.session->push_audio(AudioSource::Mic, chunk, i);
    std::this_thread::sleep_for(10ms);
    if (auto e = r.events->try_recv()) seen.push_back(*e);
  }
  if (seen.empty()) seen = collect_until(*r.events, is_error);
  EXPECT_EQ(error_text(seen), "Mic audio send failed: transcription protocol error: send failed: timed out");
  auto closing = close_in_background(*r.session);
  ASSERT_TRUE(returned(closing, kHangBound));
  ASSERT_TRUE(closing.get().has_value());
}

TEST(OpenAiSession, AStalledConnectKeepsTheNewestTwoSecondsAndCloseCountsTheDrops) {
  EgressRecorder recorder;
  auto r = run(
      [](WsPeerConnection& c) {
        if (!c.tls_handshake()) return;
        std::this_thread::sleep_for(600ms);
        if (c.accept()) c.drain();
      },
      support::system_clock(), [](cloud_stream::StreamNetwork& n) { n.connect_deadline = 3s; });
  const std::vector<float> chunk(320, 0.1f);
  for (int i = 0; i < 150; ++i) ASSERT_TRUE(r.session->push_audio(AudioSource::Mic, chunk, i * 20'000).has_value());
  ASSERT_TRUE(r.peer->wait_for_messages(100));
  auto totals = r.session->close();
  ASSERT_TRUE(totals.has_value());
  EXPECT_EQ(totals->count, 50u);
  EXPECT_NEAR(totals->audio_seconds, 3.0, 1e-9);
  r.peer->wait_for_idle();
  EXPECT_EQ(r.peer->records().at(0).messages.size(), 101u);  // 100 appends and the commit
  // No transcript came back: only the outbound use is declared.
  for (const auto& row : recorder.events()) EXPECT_EQ(row.direction, egress::EgressDirection::outbound);
  EXPECT_FALSE(recorder.events().empty());
}

// Until the service answers the upgrade the session waits for it, and the audio pushed
// meanwhile is not counted as sent; once it answers, the queued audio goes out and counts.
TEST(OpenAiSession, TheSessionAwaitsItsServiceUntilTheUpgradeIsAnsweredAndCountsOnlyWhatItSent) {
  auto release = std::make_shared<std::promise<void>>();
  auto r = run(
      [gate = release->get_future().share()](WsPeerConnection& c) {
        if (!c.tls_handshake()) return;
        gate.wait();
        if (c.accept()) c.drain();
      },
      support::system_clock(), [](cloud_stream::StreamNetwork& n) { n.connect_deadline = kHangBound; });
  const std::vector<float> chunk(320, 0.1f);
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(r.session->push_audio(AudioSource::Mic, chunk, i * 20'000).has_value());
  std::this_thread::sleep_for(300ms);
  EXPECT_TRUE(r.session->awaiting_service());
  EXPECT_EQ(r.session->audio_seconds(), 0.0);
  release->set_value();
  ASSERT_TRUE(r.peer->wait_for_messages(10));
  EXPECT_FALSE(r.session->awaiting_service());
  // Counted just after each send, so just after the peer may have read it.
  for (int i = 0; i < 500 && r.session->audio_seconds() < 0.2 - 1e-9; ++i) std::this_thread::sleep_for(5ms);
  EXPECT_NEAR(r.session->audio_seconds(), 0.2, 1e-9);
  ASSERT_TRUE(r.session->close().has_value());
}

TEST(OpenAiSession, EachSourceHasItsOwnConnectionAndClock) {
  auto r = run(
      [](WsPeerConnection& c) {
        if (!c.open()) return;
        c.read();
        c.send_text(completed("x", "heard"));
        c.drain();
      },
      support::system_clock(), {}, {AudioSource::Mic, AudioSource::Loopback});
  ASSERT_TRUE(r.session->push_audio(AudioSource::Loopback, std::vector<float>(320, 0.0f), 7'000'000).has_value());
  ASSERT_TRUE(r.session->push_audio(AudioSource::Mic, std::vector<float>(320, 0.0f), 1'000).has_value());
  std::vector<TranscriptionEvent> finals;
  const auto deadline = Clock::now() + 5s;
  while (finals.size() < 2 && Clock::now() < deadline) {
    auto e = r.events->try_recv();
    if (!e) {
      std::this_thread::sleep_for(2ms);
      continue;
    }
    if (std::holds_alternative<event::Final>(*e)) finals.push_back(*e);
  }
  ASSERT_EQ(finals.size(), 2u);
  for (const auto& e : finals) {
    const auto& f = std::get<event::Final>(e);
    EXPECT_EQ(f.t_us, f.source == AudioSource::Mic ? 1'000 : 7'000'000);
  }
  ASSERT_TRUE(r.session->close().has_value());
  EXPECT_EQ(r.peer->connection_count(), 2u);
}

TEST(CloudStreamRead, TheLongCloseFormKeepsTheCodeAndTheFirst120CharactersOfTheReason) {
  // 123 bytes (a close frame's most), 122 characters: a byte cut at 120 would split the "é".
  const std::string reason = std::string(119, 'r') + "\xc3\xa9" + "XY";
  const std::string first_120 = std::string(119, 'r') + "\xc3\xa9";
  auto peer = start_peer([&](WsPeerConnection& c) {
    if (!c.open()) return;
    c.send_binary("{\"ok\":\"\xc3\xa9\"}");
    c.send_close(1011, reason);
  });
  auto connection = connect_openai(OpenAiCredential{kUrl, kAuthorization}, network_to(peer->port()));
  ASSERT_TRUE(connection.has_value()) << connection.error().display();
  std::vector<std::string> texts;
  std::optional<TranscriptionError> error;
  for (int i = 0; i < 100 && !error; ++i) {
    auto read = cloud_stream::read_text(**connection);
    if (!read) error = read.error();
    else if (*read) texts.push_back(**read);
  }
  EXPECT_EQ(texts, std::vector<std::string>{"{\"ok\":\"\xc3\xa9\"}"});
  ASSERT_TRUE(error.has_value());
  EXPECT_EQ(*error, TranscriptionError::connection("server closed the connection (1011: " + first_120 + ")"));

  // Longer reasons than a frame can carry are cut the same way; no code is the short form.
  platform::wss::ReadResult closed{platform::wss::ReadResult::Kind::closed, {}, 1000, std::string(300, 'a')};
  EXPECT_EQ(cloud_stream::long_close_text(closed), "server closed the connection (1000: " + std::string(120, 'a') + ")");
  closed.close_code.reset();
  EXPECT_EQ(cloud_stream::long_close_text(closed), "server closed the connection");
}

}  // namespace
}  // namespace velmorrith::transcription::openai
