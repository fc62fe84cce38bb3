// A running Gemini Live session against a loopback secure WebSocket peer: transcriptions into
// events, go-away with and without resumption, vocabulary changes, the stop, the keep-alive,
// audio in both activity modes, and the reads that fail.

#include <gtest/gtest.h>

#include <cstdlib>

#include "velmorrith/transcription/gemini.hpp"
#include "velmorrith/transcription_testing/cloud_peer.hpp"

namespace velmorrith::transcription::cloud_stream {
namespace {

using namespace testing;

const std::string kMarker = "MARKER-gm-51b7";
// Built from kMarker, which must stay defined above it: globals of one file are initialized in the
// order they are written. The marker makes the credential's address easy to find in what the peer
// recorded.
const std::string kGeminiUrl = "wss://" + std::string(kGeminiHost) +
                               "/ws/BidiGenerateContent?access_token=" + kMarker;

// Hands the provider its addresses from a list and counts how often it asked. A single answer
// serves several connections: the go-away test fetches three times from the default list.
class ScriptedGemini final : public GeminiCredentialSource {
 public:
  using Answer = std::expected<std::string, std::string>;
  explicit ScriptedGemini(std::vector<Answer> answers = {kGeminiUrl}) : script_(std::move(answers)) {}
  Answer fetch() override { return script_.next(); }
  std::size_t calls() const { return script_.calls(); }

 private:
  ScriptedAnswers<Answer> script_;
};

class EnvSetting {
 public:
  EnvSetting(const char* name, const char* value) : name_(name) {
    if (value != nullptr) {
      ::setenv(name, value, 1);
    } else {
      ::unsetenv(name);
    }
  }
  // Leaves the variable unset, whatever it held before the scope.
  ~EnvSetting() { ::unsetenv(name_); }

 private:
  const char* name_;
};

// Members are destroyed in reverse order, so the session is released before the peer it talks to.
// Keep peer first.
struct Running {
  std::unique_ptr<WsPeer> peer;
  std::shared_ptr<ScriptedGemini> credentials;
  SessionPtr session;
  SharedEvents events;
};

// Starts a peer that plays the script for each connection, and a microphone session pointed at it.
// Terms become the first vocabulary; tweak may change network limits beforehand.
Running run(egress_testing::WsScript script, std::shared_ptr<support::Clock> clock = support::system_clock(),
            std::function<void(StreamNetwork&)> tweak = {}, std::vector<std::string> terms = {"alpha"}) {
  Running r;
  // The peer is given the provider's host name, because the credential's address names that host
  // although the connection goes to a local port.
  r.peer = start_peer(std::move(script), PeerCert::valid, std::string(kGeminiHost));
  r.credentials = std::make_shared<ScriptedGemini>();
  GeminiOptions options{network_to(r.peer->port()), std::move(clock)};
  // Has to run before the provider is built, since the provider is constructed from these options.
  if (tweak) tweak(options.network);
  // Local to this function, so the session returned from here goes on working after its provider
  // is gone.
  GeminiLiveProvider provider(r.credentials, options);
  std::vector<KeyTerm> key_terms;
  for (auto& t : terms) key_terms.push_back({t, 1.0f});
  auto session = provider.start(SessionSettings{{AudioSource::Mic}, key_terms, {"en"}});
  // An exception, because the ASSERT macros need a function returning void; one thrown here fails
  // the calling test.
  if (!session) throw std::runtime_error(session.error().display());
  r.session = std::move(*session);
  r.events = r.session->events();
  return r;
}

// These helpers paste their text into the JSON unescaped, so pass them text without quotes,
// backslashes or control characters.
std::string content(std::string_view body) { return R"({"serverContent":)" + std::string(body) + "}"; }
std::string interim(std::string_view text) {
  return content(R"({"interimInputTranscription":{"text":")" + std::string(text) + R"("}})");
}
std::string final_text(std::string_view text) {
  return content(R"({"inputTranscription":{"text":")" + std::string(text) + R"("}})");
}
const std::string kTurnComplete = content(R"({"turnComplete":true})");
std::string resumable(std::string_view handle, bool yes = true) {
  return R"({"sessionResumptionUpdate":{"newHandle":")" + std::string(handle) + R"(","resumable":)" +
         (yes ? "true" : "false") + "}}";
}
const std::string kGoAway = R"({"goAway":{"timeLeft":"10s"}})";

bool contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

// Time zero matches what untimed leaves behind, so expected and received events compare equal.
TranscriptionEvent fin(std::string text) { return event::Final{AudioSource::Mic, 0, std::move(text)}; }
TranscriptionEvent inter(std::string text) { return event::Interim{AudioSource::Mic, 0, std::move(text)}; }
const TranscriptionEvent kTurn = event::Turn{AudioSource::Mic};

// The events with their times cleared (times are checked where they matter).
std::vector<TranscriptionEvent> untimed(std::vector<TranscriptionEvent> events) {
  for (auto& e : events) {
    if (auto* i = std::get_if<event::Interim>(&e)) i->t_us = 0;
    if (auto* f = std::get_if<event::Final>(&e)) f->t_us = 0;
  }
  return events;
}

// The count goes up inside the predicate, which turns true on the nth event itself. The test then
// goes on while the session is still open.
std::vector<TranscriptionEvent> first_n(EventReceiver& events, std::size_t n) {
  std::size_t seen = 0;
  return collect_until(events, [&](const TranscriptionEvent&) { return ++seen >= n; });
}

TEST(GeminiSession, InterimsThenAFinalWithRisingTimes) {
  // The scripts share a shape: give up if the opening fails, read the setup, send the server's
  // messages, then drain, which takes in whatever the session still sends until the connection
  // ends.
  auto r = run([](WsPeerConnection& c) {
    if (!c.open()) return;
    c.read();  // the setup
    c.send_text(interim("A"));
    c.send_text(interim("AB"));
    c.send_text(final_text("ABC"));
    c.drain();
  });
  ASSERT_TRUE(r.session->push_audio(AudioSource::Mic, std::vector<float>(320, 0.0f), 500'000).has_value());
  const auto seen = first_n(*r.events, 3);
  ASSERT_EQ(untimed(seen), (std::vector<TranscriptionEvent>{inter("A"), inter("AB"), fin("ABC")})) << error_text(seen);
  const auto t0 = std::get<event::Interim>(seen[0]).t_us;
  const auto t1 = std::get<event::Interim>(seen[1]).t_us;
  const auto t2 = std::get<event::Final>(seen[2]).t_us;
  // The comparison is strict: messages sent back to back must still get different, rising times.
  EXPECT_LT(t0, t1);
  EXPECT_LT(t1, t2);
  ASSERT_TRUE(r.session->close().has_value());
  // The peer works beside the test, so its records are read after it has become idle; earlier they
  // could be incomplete.
  r.peer->wait_for_idle();
  const auto records = r.peer->records();
  ASSERT_EQ(records.size(), 1u);
  // The setup first, with the session's languages and vocabulary and client detection.
  const std::string& setup = records[0].messages.at(0).data;
  EXPECT_TRUE(contains(setup, R"("languageCodes":["en"],"customVocabulary":["alpha"])")) << setup;
  EXPECT_TRUE(contains(setup, R"("disabled":true)")) << setup;
  EXPECT_TRUE(records[0].request.target.find(kMarker) != std::string::npos);
}

TEST(GeminiSession, TurnCompletionSettlesThePendingInterimAndAFinalBesideAnInterimIsDropped) {
  auto r = run([](WsPeerConnection& c) {
    if (!c.open()) return;
    c.read();
    c.send_text(kTurnComplete);                // nothing pending: a turn
    c.send_text(interim("A"));
    c.send_text(kTurnComplete);                // Final A, then the turn
    // With both texts in one message the interim wins: X becomes pending and Y is dropped.
    c.send_text(content(R"({"interimInputTranscription":{"text":"X"},"inputTranscription":{"text":"Y"}})"));
    // An empty interim neither appears as an event nor replaces the pending X, and a false
    // turnComplete ends no turn.
    c.send_text(content(R"({"interimInputTranscription":{"text":""},"turnComplete":false})"));  // nothing
    c.send_text(R"({"setupComplete":{}})");    // nothing
    c.send_text("not json");                   // skipped
    // The final clears the pending X, which is why the next turn completion adds a turn and no
    // second final.
    c.send_text(final_text("Z"));              // replaces X without settling it
    c.send_text(kTurnComplete);
    c.drain();
  });
  // Seven events: the lone turn, then A, its final and its turn, then X, and last Z with its turn.
  const auto seen = first_n(*r.events, 7);
  EXPECT_EQ(untimed(seen),
            (std::vector<TranscriptionEvent>{kTurn, inter("A"), fin("A"), kTurn, inter("X"), fin("Z"), kTurn}))
      << error_text(seen);
  ASSERT_TRUE(r.session->close().has_value());
  // Nothing was left pending: the close adds no final.
  EXPECT_TRUE(drain(*r.events, 2s).empty());
}

TEST(GeminiSession, GoAwayReconnectsResumingOnlyWithAResumableHandle) {
  // Counts connections across runs of the script, which work beside the test, hence atomic.
  // Declared before r so that it outlives the peer that refers to it.
  std::atomic<int> connection{0};
  auto r = run([&](WsPeerConnection& c) {
    if (!c.open()) return;
    const int n = connection++;
    c.read();  // the setup
    if (n == 0) {  // hands out two handles, the later one counts
      c.send_text(resumable("h1-old"));
      c.send_text(resumable("h1-new"));
      c.send_text(interim("A"));
      // A is still pending here, so the go-away settles it as a final before the session
      // reconnects.
      c.send_text(kGoAway);
    } else if (n == 1) {  // updates that do not count, then away again; its content is ignored
      // A handle marked not resumable and a resumable update without a handle both leave nothing
      // to resume with. As h1-new went into the second setup already, the third connection starts
      // afresh.
      c.send_text(resumable("h2", /*yes=*/false));
      c.send_text(R"({"sessionResumptionUpdate":{"resumable":true}})");
      // The go-away is acted on ahead of content in the same message, so this text must not show
      // up among the events.
      c.send_text(R"({"goAway":{},"serverContent":{"inputTranscription":{"text":"ignored"}}})");
    } else {
      c.send_text(final_text("third"));
    }
    c.drain();
  });
  const auto seen = first_n(*r.events, 3);
  EXPECT_EQ(untimed(seen), (std::vector<TranscriptionEvent>{inter("A"), fin("A"), fin("third")})) << error_text(seen);
  ASSERT_TRUE(r.session->close().has_value());
  r.peer->wait_for_idle();
  const auto records = r.peer->records();
  ASSERT_EQ(records.size(), 3u);
  EXPECT_TRUE(contains(records[0].messages.at(0).data, R"("sessionResumption":{}})"));
  EXPECT_TRUE(contains(records[1].messages.at(0).data, R"("sessionResumption":{"handle":"h1-new"}})"))
      << records[1].messages.at(0).data;
  EXPECT_TRUE(contains(records[2].messages.at(0).data, R"("sessionResumption":{}})"));
  EXPECT_EQ(r.credentials->calls(), 3u);  // a fresh credential for every connection
  // Dropped connections get no close frame from the worker.
  for (const auto& rec : records) EXPECT_TRUE(rec.closes_received.empty());
}

// Uses two connections: the first leaves a handle and a pending interim behind, the second shows
// which of them survives the change of vocabulary.
TEST(GeminiSession, ConfigureEndsTheStreamAndReconnectsWithTheNewVocabularyKeepingThePendingText) {
  std::atomic<int> connection{0};
  auto r = run([&](WsPeerConnection& c) {
    if (!c.open()) return;
    const int n = connection++;
    c.read();
    if (n == 0) {
      // Offered so that the second setup can show that configure does not resume with it.
      c.send_text(resumable("h1"));
      c.send_text(interim("A"));
      c.drain();
      return;
    }
    // Sent on the second connection, this settles text that arrived on the first: the events are
    // the final A and then the turn.
    c.send_text(kTurnComplete);
    c.drain();
  });
  // Waiting for A ensures that the text is pending, and that the handle sent before it has been
  // read, when configure is called.
  ASSERT_EQ(untimed(first_n(*r.events, 1)), std::vector<TranscriptionEvent>{inter("A")});
  // The setup carries the terms' texts in this order; their weights do not appear in it.
  ASSERT_TRUE(r.session->configure({{"beta", 1.0f}, {"gamma", 0.5f}}).has_value());
  const auto seen = first_n(*r.events, 2);
  EXPECT_EQ(untimed(seen), (std::vector<TranscriptionEvent>{fin("A"), kTurn})) << error_text(seen);
  ASSERT_TRUE(r.session->close().has_value());
  r.peer->wait_for_idle();
  const auto records = r.peer->records();
  ASSERT_EQ(records.size(), 2u);
  // No audio was pushed, so the old connection holds the setup and the end of stream and nothing
  // else.
  ASSERT_EQ(records[0].messages.size(), 2u);
  EXPECT_EQ(records[0].messages[1].data, kAudioStreamEndMessage);
  const std::string& second = records[1].messages.at(0).data;
  EXPECT_TRUE(contains(second, R"("customVocabulary":["beta","gamma"])")) << second;
  EXPECT_TRUE(contains(second, R"("sessionResumption":{}})")) << second;  // the handle was dropped
}

TEST(GeminiSession, CloseEndsTheStreamSettlesThePendingTextAndAwaitsNothingMore) {
  auto r = run([](WsPeerConnection& c) {
    if (!c.open()) return;
    c.read();
    c.send_text(interim("A"));
    // Blocks until the session's end of stream arrives, so "late" is sent after the stop has begun
    // and must be missing from the events.
    auto end = c.read();
    if (end) c.send_text(final_text("late"));
    c.drain();
  });
  ASSERT_EQ(untimed(first_n(*r.events, 1)), std::vector<TranscriptionEvent>{inter("A")});
  ASSERT_TRUE(r.session->close().has_value());
  EXPECT_EQ(untimed(drain(*r.events, 5s)), std::vector<TranscriptionEvent>{fin("A")});
  r.peer->wait_for_idle();
  const auto records = r.peer->records();
  ASSERT_EQ(records.at(0).messages.size(), 2u);
  EXPECT_EQ(records[0].messages[1].data, kAudioStreamEndMessage);
  EXPECT_TRUE(records[0].closes_received.empty());
}

TEST(GeminiSession, TwelveQuietSecondsSendOneKeepAliveThatIsNotBilled) {
  auto clock = std::make_shared<SteppingClock>();
  auto r = run(
      [](WsPeerConnection& c) {
        if (!c.open()) return;
        c.read();
        // The interim tells the test that the session has finished its setup and is reading.
        c.send_text(interim("ready"));
        c.drain();
      },
      clock);
  ASSERT_EQ(first_n(*r.events, 1).size(), 1u);  // streaming: the idle clock has started
  // Nine seconds stay under the limit of twelve; the three added below reach it exactly.
  clock->advance(9s);
  // A real pause, as the worker runs in real time even though its idle time follows the stepped
  // clock. Without it, the check for no message could pass before the worker had looked.
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(r.peer->records()[0].messages.size(), 1u);
  clock->advance(3s);
  ASSERT_TRUE(r.peer->wait_for_messages(2));
  // Gives a second keep-alive time to appear, should one be sent by mistake.
  std::this_thread::sleep_for(200ms);
  const auto messages = r.peer->records()[0].messages;
  ASSERT_EQ(messages.size(), 2u);
  // The keep-alive is an ordinary audio message of 1600 silent samples, 0.1 s at 16000 a second,
  // yet the session's audio seconds stay at zero.
  EXPECT_EQ(messages[1].data, audio_message(std::vector<float>(1600, 0.0f)));
  EXPECT_EQ(r.session->audio_seconds(), 0.0);
  ASSERT_TRUE(r.session->close().has_value());
}

TEST(GeminiSession, ServerModeSendsEachChunkAndClientModeHoldsQuietFrames) {
  std::vector<float> frame(320, 0.0f);
  {
    // Set before the session starts, because the mode goes into the setup message.
    EnvSetting mode("VELMORRITH_GEMINI_ACTIVITY", "server");
    // Must exist before the session so that its outbound data is recorded.
    EgressRecorder egress;
    auto r = run([](WsPeerConnection& c) {
      if (!c.open()) return;
      c.drain();
    });
    // Times are in microseconds: 320 samples at 16000 a second last 20,000 of them, so the frames
    // adjoin.
    for (int i = 0; i < 4; ++i) ASSERT_TRUE(r.session->push_audio(AudioSource::Mic, frame, i * 20'000).has_value());
    // Waits for the setup and four chunks, so that each chunk is seen to go out by itself before
    // the stop.
    ASSERT_TRUE(r.peer->wait_for_messages(5));
    ASSERT_TRUE(r.session->close().has_value());
    r.peer->wait_for_idle();
    const auto messages = r.peer->records()[0].messages;
    ASSERT_EQ(messages.size(), 6u);  // setup, 4 chunks, end of stream
    EXPECT_TRUE(contains(messages[0].data, R"("disabled":false)"));
    for (int i = 1; i <= 4; ++i) EXPECT_EQ(messages[i].data, audio_message(frame));
    EXPECT_EQ(messages[5].data, kAudioStreamEndMessage);
    EXPECT_DOUBLE_EQ(r.session->audio_seconds(), 4 * 320 / 16000.0);
    // The setup and the audio are declared outbound; the end of stream is not counted.
    std::uint64_t out = 0;
    // Stops at index 4 to leave out the end of stream at index 5.
    for (int i = 0; i <= 4; ++i) out += messages[i].data.size();
    const auto rows = egress.events();
    // The whole session is declared as one row with the summed bytes, not one row for each
    // message.
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0], (egress::EgressEvent{"speech-to-text provider", "live speech to text: audio", out,
                                            egress::EgressCategory::content, egress::EgressDirection::outbound}));
  }
  {
    EnvSetting mode("VELMORRITH_GEMINI_ACTIVITY", nullptr);
    auto r = run([](WsPeerConnection& c) {
      if (!c.open()) return;
      c.drain();
    });
    for (int i = 0; i < 20; ++i) ASSERT_TRUE(r.session->push_audio(AudioSource::Mic, frame, i * 20'000).has_value());
    // In client mode 15 frames, 300 ms, are held back, so 20 pushes release 5; with the setup that
    // makes 6 messages.
    ASSERT_TRUE(r.peer->wait_for_messages(6));
    ASSERT_TRUE(r.session->close().has_value());
    r.peer->wait_for_idle();
    const auto messages = r.peer->records()[0].messages;
    // Setup, the 5 frames pushed out by newer ones, then at the stop the 15 held frames as one
    // message, and the end of stream.
    ASSERT_EQ(messages.size(), 8u);
    for (int i = 1; i <= 5; ++i) EXPECT_EQ(messages[i].data, audio_message(frame));
    EXPECT_EQ(messages[6].data, audio_message(std::vector<float>(15 * 320, 0.0f)));
    EXPECT_EQ(messages[7].data, kAudioStreamEndMessage);
    // Held frames are counted too once the stop sends them: 20 * 320 / 16000 = 0.4 s.
    EXPECT_DOUBLE_EQ(r.session->audio_seconds(), 20 * 320 / 16000.0);
  }
}

TEST(GeminiSession, AServerCloseIsOneReadFailureAndThenPushesAreRefused) {
  auto r = run([](WsPeerConnection& c) {
    if (!c.open()) return;
    c.read();
    // Code 1000 is a normal closure, but the session did not ask for it, so it is reported as an
    // error all the same.
    c.send_close(1000, "bye");
    c.drain();
  });
  const auto seen = drain(*r.events, 10s);
  ASSERT_EQ(seen, (std::vector<TranscriptionEvent>{event::Error{
                      "Mic read failed: transcription connection error: server closed the connection (1000: bye)"}}));
  auto pushed = r.session->push_audio(AudioSource::Mic, std::vector<float>(320, 0.0f), 0);
  ASSERT_FALSE(pushed.has_value());
  // Once the worker has failed, pushing and configuring are refused while close still succeeds, so
  // callers can shut down in the usual way.
  EXPECT_EQ(pushed.error().kind(), TranscriptionError::Kind::Closed);
  EXPECT_FALSE(r.session->configure({}).has_value());
  EXPECT_TRUE(r.session->close().has_value());
}

TEST(GeminiSession, HostileReadsFailOnceInBoundedMemory) {
  // An oversized message is refused before it is buffered; a frame cut off by a dropped
  // connection is one read failure. The pending interim is settled after the error.
  for (int variant = 0; variant < 2; ++variant) {
    auto r = run(
        [variant](WsPeerConnection& c) {
          if (!c.open()) return;
          c.read();
          c.send_text(interim("A"));
          if (variant == 0) {
            // 64 KiB of text against the limit of 4096 bytes that the tweak below sets.
            c.send_text(final_text(std::string(64 * 1024, 'x')));
          } else {
            // A text frame header announcing 126 bytes, then only five of them.
            c.send_raw(std::string("\x81\x7e\x00\x7e", 4) + "hello");
            // Five of the 126 announced bytes are out and no close frame follows, so the reader is
            // left in the middle of a frame.
            c.drop();
            return;
          }
          c.drain();
        },
        support::system_clock(), [](StreamNetwork& n) { n.read_message_max = 4096; });
    const auto seen = drain(*r.events, 10s);
    ASSERT_EQ(seen.size(), 3u) << error_text(seen);
    EXPECT_EQ(untimed({seen[0]}), std::vector<TranscriptionEvent>{inter("A")});
    // The two variants fail with different details, so the shared beginning is all that is
    // compared.
    EXPECT_TRUE(contains(std::get<event::Error>(seen[1]).message, "Mic read failed: ")) << error_text(seen);
    EXPECT_EQ(untimed({seen[2]}), std::vector<TranscriptionEvent>{fin("A")});
    EXPECT_TRUE(r.session->close().has_value());
  }
}

TEST(GeminiSession, ARefusedAddressIsAConnectFailureThatNeverQuotesIt) {
  auto peer = start_peer([](WsPeerConnection& c) { c.drain(); }, PeerCert::valid, std::string(kGeminiHost));
  // The waits between attempts go through this clock, which records them for the check below.
  auto clock = std::make_shared<SteppingClock>();
  auto credentials = std::make_shared<ScriptedGemini>(
      std::vector<ScriptedGemini::Answer>{"wss://elsewhere.example/?k=" + kMarker});
  GeminiLiveProvider provider(credentials, GeminiOptions{network_to(peer->port()), clock});
  auto session = provider.start(SessionSettings{{AudioSource::Loopback}, {}, {}});
  // Starting succeeds even with a bad address; the failure comes later, as an event.
  ASSERT_TRUE(session.has_value());
  const auto seen = drain(*(*session)->events(), 10s);
  // The full text is compared, which proves that neither the address nor the marker in it is
  // quoted. Three attempts still give a single error.
  ASSERT_EQ(seen, (std::vector<TranscriptionEvent>{event::Error{
                      "Loopback connect failed: transcription connection error: refused the speech-to-text "
                      "address: not the provider's host"}}));
  // Each of the three attempts asks for a new credential, with a wait between one and the next,
  // hence two sleeps.
  EXPECT_EQ(credentials->calls(), 3u);
  EXPECT_EQ(clock->sleeps().size(), 2u);
  // The host is checked before anything is dialled, so the peer saw no connection.
  EXPECT_EQ(peer->connection_count(), 0u);
  EXPECT_TRUE((*session)->close().has_value());
}

}  // namespace
}  // namespace velmorrith::transcription::cloud_stream
