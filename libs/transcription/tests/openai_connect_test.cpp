// The OpenAI tier's connection against a loopback secure WebSocket peer: the request it makes,
// the credential and certificate checks, the retry rule, deadlines, and that no credential
// reaches an error text, an event, an egress row or a diagnostics line.

#include <gtest/gtest.h>

#include <atomic>
#include <stop_token>
#include <thread>

#include <sys/socket.h>
#include <netinet/in.h>
#include <unistd.h>

#include "velmorrith/support/diag.hpp"
#include "velmorrith/transcription_testing/cloud_peer.hpp"

namespace velmorrith::transcription::openai {
namespace {

using namespace testing;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// A port on which nothing listens.
std::uint16_t closed_port() {
  // The zeroed address asks for port 0, so bind picks a free port and getsockname reads it back.
  // The socket never listens, so once it is closed a loopback connect to that port is refused
  // instead of left waiting.
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // getsockname reads this as the size of the buffer before it writes the real length, so it must
  // be set before the call.
  socklen_t len = sizeof addr;
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

// The peer opens and then drains, so its record holds both the upgrade request and the close that
// follows. One connection carries all the checks.
TEST(OpenAiConnect, SendsOneAuthorizationHeaderAsGivenToTheCheckedTargetWithTheProviderAsServerName) {
  auto peer = start_peer([](WsPeerConnection& c) {
    if (c.open()) c.drain();
  });
  auto connection = connect_openai(OpenAiCredential{kUrl, kAuthorization}, network_to(peer->port()));
  // The next line dereferences the result, so a failure has to end the test here.
  ASSERT_TRUE(connection.has_value()) << connection.error().display();
  (*connection)->close_without_status();
  // The close is taken in on the peer's side, so the records are read only after it has gone idle.
  // Read earlier, the close might not be among them yet.
  ASSERT_TRUE(peer->wait_for_idle());
  const auto records = peer->records();
  ASSERT_EQ(records.size(), 1u);
  // The connection lands on the loopback peer, yet the TLS server name must stay the provider's
  // host.
  EXPECT_EQ(records[0].server_name, "api.openai.com");
  EXPECT_EQ(records[0].request.target, "/v1/realtime?intent=transcription&ticket=" + kSecret);
  // Every Authorization value is collected, without regard to case as HTTP header names have none.
  // Comparing the whole list then fails on a second header as well as on a missing or altered one.
  std::vector<std::string> authorizations;
  for (const auto& [name, value] : records[0].request.headers) {
    if (strcasecmp(name.c_str(), "Authorization") == 0) authorizations.push_back(value);
    EXPECT_NE(strcasecmp(name.c_str(), "Sec-WebSocket-Protocol"), 0);
  }
  EXPECT_EQ(authorizations, std::vector<std::string>{kAuthorization});
  // One entry without a value means one close frame that carried no status code.
  EXPECT_EQ(records[0].closes_received, (std::vector<std::optional<std::uint16_t>>{std::nullopt}));
}

// The peer runs only to show that it is not reached. Each bad value breaks the form differently: a
// lower-case scheme, a scheme with no space after it, and a line break that would begin a second
// header.
TEST(OpenAiConnect, AMalformedAuthorizationIsRefusedBeforeAnyConnectionAndNeverQuoted) {
  auto peer = start_peer([](WsPeerConnection& c) { c.open(); });
  // The braced list needs a single element type, hence the explicit std::string around the plain
  // literal.
  for (const std::string& bad : {"bearer " + kSecret, std::string("Bearer"), "Bearer " + kSecret + "\nX: y"}) {
    auto connection = connect_openai(OpenAiCredential{kUrl, bad}, network_to(peer->port()));
    ASSERT_FALSE(connection.has_value());
    // The whole text is compared, not a prefix, so a credential quoted anywhere in it would fail
    // here. display() puts the kind's words before what text() returns.
    EXPECT_EQ(connection.error().display(),
              "transcription connection error: refused the speech-to-text credential: it is malformed");
  }
  auto refused_url = connect_openai(OpenAiCredential{"wss://evil.test/?t=" + kSecret, kAuthorization},
                                    network_to(peer->port()));
  EXPECT_EQ(refused_url.error().text(), "refused the speech-to-text address: not the provider's host");
  // Covers the three credentials and the foreign host together: all four were turned down before a
  // connection was opened.
  EXPECT_EQ(peer->connection_count(), 0u);
}

TEST(OpenAiConnect, ATargetTheRequestCannotCarryIsAnInvalidUrl) {
  auto peer = start_peer([](WsPeerConnection& c) {
    if (c.open()) c.drain();
  });
  // The two escaped bytes are an accented letter in UTF-8. The host is the right one, so the
  // address passes the host check and only the request target is at fault.
  auto connection = connect_openai(OpenAiCredential{"wss://api.openai.com/v1/caf\xc3\xa9", kAuthorization},
                                   network_to(peer->port()));
  ASSERT_FALSE(connection.has_value());
  EXPECT_EQ(connection.error().text(), "invalid URL: the request target is not a path of visible ASCII");
  peer->stop();
  // at(0) throws if there is no record, so this also shows that the peer was reached. Unlike a
  // malformed credential, this target is refused after the connection opens but before the
  // upgrade.
  EXPECT_FALSE(peer->records().at(0).upgraded);
}

TEST(OpenAiConnect, ACertificateThatDoesNotVerifyFailsTheTlsHandshake) {
  for (PeerCert cert : {PeerCert::untrusted, PeerCert::other_name}) {
    auto peer = start_peer([](WsPeerConnection& c) { c.open(); }, cert);
    auto connection = connect_openai(OpenAiCredential{kUrl, kAuthorization}, network_to(peer->port()));
    ASSERT_FALSE(connection.has_value());
    EXPECT_EQ(connection.error().kind(), TranscriptionError::Kind::Connection);
    // Only the step's name is fixed; the wording after it is left open and printed when the check
    // fails.
    EXPECT_TRUE(connection.error().text().starts_with("TLS handshake: ")) << connection.error().text();
    peer->stop();
    // The loop accepts any number of records, even none. What counts is that no connection got as
    // far as a WebSocket.
    for (const auto& r : peer->records()) EXPECT_FALSE(r.upgraded);
  }
  // Without the test root the valid certificate is a stranger too: no built-in bypass.
  auto peer = start_peer([](WsPeerConnection& c) { c.open(); });
  auto network = network_to(peer->port());
  network.extra_root_pem.clear();
  auto connection = connect_openai(OpenAiCredential{kUrl, kAuthorization}, network);
  ASSERT_FALSE(connection.has_value());
  EXPECT_TRUE(connection.error().text().starts_with("TLS handshake: ")) << connection.error().text();
}

// The first peer never answers the TLS handshake; the second completes it and then leaves the
// upgrade request unanswered. Each step must end by the deadline and name itself in the error.
TEST(OpenAiConnect, SilentPeersFailTheirStepWithinTheDeadline) {
  struct Case {
    egress_testing::WsScript script;
    // Compared as the whole error text below, despite the name.
    std::string prefix;
  };
  const std::vector<Case> cases = {
      {[](WsPeerConnection& c) { c.hold(); }, "TLS handshake: timed out"},
      {[](WsPeerConnection& c) {
         if (c.tls_handshake()) c.hold();
       },
       "WS handshake: timed out"},
  };
  for (const auto& c : cases) {
    auto peer = start_peer(c.script);
    const auto started = Clock::now();
    auto connection = connect_openai(OpenAiCredential{kUrl, kAuthorization}, short_deadline_network_to(peer->port()));
    const auto took = Clock::now() - started;
    ASSERT_FALSE(connection.has_value());
    EXPECT_EQ(connection.error().text(), c.prefix);
    EXPECT_LT(took, kShortDeadline + kHangBound);  // a deadline that did not act would hang here
  }
}

// The pauses lie between attempts, so three attempts give two of 400 ms and none after the last.
// The credential is fetched anew for each attempt, which is why the source counts three calls.
TEST(OpenAiConnectWithRetry, ARefusingEndpointGetsThreeAttemptsTwoPausesAndThreeFetches) {
  auto credentials = ScriptedCredentials::good();
  SteppingClock clock;
  auto connected = connect_with_retry(*credentials, network_to(closed_port()), clock);
  ASSERT_FALSE(connected.has_value());
  // The error names the provider's host although the socket went to a loopback port.
  EXPECT_TRUE(connected.error().text().starts_with("TCP connect to api.openai.com: ")) << connected.error().text();
  EXPECT_EQ(credentials->calls(), 3u);
  EXPECT_EQ(clock.sleeps(), (std::vector<support::Clock::Duration>{400ms, 400ms}));
}

TEST(OpenAiConnectWithRetry, ACredentialFailureEndsAtOnceAndASecondAttemptCanSucceed) {
  auto peer = start_peer([](WsPeerConnection& c) {
    if (c.open()) c.drain();
  });
  const auto network = network_to(peer->port());
  // Refused before any connection, so it uses up an attempt without the peer seeing it.
  const OpenAiCredential malformed{kUrl, "bearer x"};
  {
    ScriptedCredentials first_fails({std::unexpected(std::string("no speech-to-text credential arrived in time"))});
    SteppingClock clock;
    auto connected = connect_with_retry(first_fails, network, clock);
    // A failed fetch ends the retries: its text comes back with nothing added, after one call and
    // no pause.
    EXPECT_EQ(connected.error(), TranscriptionError::connection("no speech-to-text credential arrived in time"));
    EXPECT_EQ(first_fails.calls(), 1u);
    EXPECT_TRUE(clock.sleeps().empty());
  }
  {
    // The malformed credential only fails its own attempt, so a second fetch follows. That fetch
    // fails and ends the run, leaving a third attempt unused: two calls, not three.
    ScriptedCredentials later_fails({malformed, std::unexpected(std::string("no speech-to-text credential is available"))});
    SteppingClock clock;
    auto connected = connect_with_retry(later_fails, network, clock);
    EXPECT_EQ(connected.error(), TranscriptionError::connection("no speech-to-text credential is available"));
    EXPECT_EQ(later_fails.calls(), 2u);
  }
  // Checked before the last block, which is the first one meant to reach the peer.
  EXPECT_EQ(peer->connection_count(), 0u);
  {
    ScriptedCredentials second_works({malformed, OpenAiCredential{kUrl, kAuthorization}});
    SteppingClock clock;
    auto connected = connect_with_retry(second_works, network, clock);
    ASSERT_TRUE(connected.has_value()) << connected.error().display();
    // Two fetches and one pause: the malformed credential costs the first attempt, the good one
    // connects on the second.
    EXPECT_EQ(second_works.calls(), 2u);
    EXPECT_EQ(clock.sleeps().size(), 1u);
  }
  EXPECT_EQ(peer->connection_count(), 1u);
}

// start() succeeds although no connection can be made; the failure comes later as an event. The
// peer finishes TLS and then holds, so each attempt runs into its deadline in the WebSocket
// handshake.
TEST(OpenAiSession, AConnectFailureIsOneErrorEventAndCloseReturnsAfterTheBoundedAttempts) {
  auto peer = start_peer([](WsPeerConnection& c) {
    if (c.tls_handshake()) c.hold();
  });
  OpenAiOptions options{short_deadline_network_to(peer->port()), std::make_shared<SteppingClock>()};
  OpenAiRealtimeProvider provider(ScriptedCredentials::good(), options);
  // Taken while the peer's acceptor runs but before the session starts. With the session closed
  // and the peer stopped, the count must therefore settle one below this, or a thread has been
  // left behind.
  const std::size_t threads_before = egress_testing::thread_count();
  auto session = provider.start(SessionSettings{{AudioSource::Mic}, {}, {}});
  ASSERT_TRUE(session.has_value());
  auto events = (*session)->events();
  const auto started = Clock::now();
  auto seen = collect_until(*events, is_error);
  EXPECT_EQ(error_text(seen), "Mic connect failed: transcription connection error: WS handshake: timed out");
  EXPECT_TRUE((*session)->close().has_value());
  // Three attempts can each use up a full deadline. The pauses between them go to the
  // SteppingClock and have no share in this bound.
  EXPECT_LT(Clock::now() - started, 3 * kShortDeadline + kHangBound);
  EXPECT_EQ(peer->connection_count(), 3u);
  peer->stop();  // its acceptor goes too
  EXPECT_TRUE(egress_testing::thread_count_becomes(threads_before - 1)) << egress_testing::thread_count();
  // Nothing may follow the error, so the three failed attempts gave one event and not three.
  EXPECT_EQ(drain(*events).size(), 0u);
}

TEST(OpenAiSession, TheCredentialReachesNoErrorEventEgressRowOrDiagnosticsLine) {
  // Diagnostics are forced on, so that the search of stderr below has lines to look through.
  support::set_diagnostics_override(true);
  EgressRecorder recorder;
  std::vector<std::string> texts;
  // Each script but the silent one sends the secret back by another road: the body of a refused
  // upgrade, the code and message of an error event, and the reason of a close.
  const std::vector<egress_testing::WsScript> scripts = {
      [](WsPeerConnection& c) {
        if (c.tls_handshake()) c.refuse(401, "invalid token " + kSecret);
      },
      [](WsPeerConnection& c) { c.hold(); },
      [](WsPeerConnection& c) {
        if (c.open()) c.send_text(R"({"type":"error","error":{"code":")" + kSecret + R"(","message":")" + kSecret + "\"}}");
        c.drain();
      },
      [](WsPeerConnection& c) {
        if (c.open()) c.send_close(4001, "bad " + kSecret);
      },
  };
  ::testing::internal::CaptureStderr();
  // The order fixes the indexes used below: texts 0 to 3 are the four scripts with the valid
  // certificate, 4 to 7 the same scripts with the untrusted one.
  for (PeerCert cert : {PeerCert::valid, PeerCert::untrusted}) {
    for (const auto& script : scripts) {
      auto peer = start_peer(script, cert);
      // The silent peer's deadline is the test's; the others must not hit it.
      OpenAiOptions options{&script == &scripts[1] ? short_deadline_network_to(peer->port()) : network_to(peer->port()),
                            std::make_shared<SteppingClock>()};
      OpenAiRealtimeProvider provider(ScriptedCredentials::good(), options);
      auto session = provider.start(SessionSettings{{AudioSource::Mic}, {}, {}});
      auto events = (*session)->events();
      auto seen = collect_until(*events, is_error);
      texts.push_back(error_text(seen));
      (void)(*session)->close();
    }
  }
  const std::string stderr_text = ::testing::internal::GetCapturedStderr();
  support::set_diagnostics_override(std::nullopt);
  EXPECT_EQ(texts[0].rfind("Mic connect failed: transcription connection error: WS handshake: ", 0), 0u) << texts[0];
  // The secret was sent as the error's code as well as its message; the code is not one that may
  // be passed on, so a fixed word stands in for it.
  EXPECT_EQ(texts[2], "provider error: unknown");
  EXPECT_EQ(texts[3], "Mic read failed: transcription connection error: server closed the connection (4001)");
  // With the untrusted certificate no script gets past TLS, so all four end in the same step. The
  // silent peer fits too, as its timeout falls in that step.
  for (std::size_t i = scripts.size(); i < texts.size(); ++i) {
    EXPECT_TRUE(texts[i].starts_with("Mic connect failed: transcription connection error: TLS handshake: ")) << texts[i];
  }
  for (const auto& t : texts) {
    // An empty text would pass the search below without proving anything.
    EXPECT_FALSE(t.empty());
    EXPECT_EQ(t.find("MARKER"), std::string::npos) << t;
  }
  EXPECT_EQ(stderr_text.find("MARKER"), std::string::npos);
  for (const auto& row : recorder.events()) {
    EXPECT_EQ(row.destination, "speech-to-text provider");
    EXPECT_EQ(row.purpose.find("MARKER"), std::string::npos);
  }
}

// A stop request from another thread after `after`.
std::jthread stop_after(std::stop_source& source, std::chrono::milliseconds after) {
  // The source is held by reference and must outlive the thread. Callers declare it first, so the
  // returned jthread is destroyed, and joined, before it.
  return std::jthread([&source, after] {
    std::this_thread::sleep_for(after);
    source.request_stop();
  });
}

// The peer reaches the step it holds on, then the stop is requested: on a loaded machine the
// steps before it may take any time, so the stop waits for the peer, not for the clock.
TEST(OpenAiStop, AStopEndsTheOpeningSequenceAtOnce) {
  struct Case {
    bool after_tls;
    std::string text;
  };
  for (const auto& c : {Case{false, "TLS handshake: stopped"}, Case{true, "WS handshake: stopped"}}) {
    std::atomic<bool> holding{false};
    // With after_tls false the flag is raised before the peer answers the handshake, so the client
    // is stuck in TLS. With it true the handshake is done and the client waits for the upgrade.
    auto peer = start_peer([&holding, after_tls = c.after_tls](WsPeerConnection& conn) {
      if (after_tls && !conn.tls_handshake()) return;
      holding = true;
      conn.hold();
    });
    std::stop_source stop;
    std::atomic<Clock::rep> stop_at{0};
    std::jthread stopper([&] {
      // The wait is bounded: if the peer never gets there, the stop is still sent and the check of
      // `holding` fails instead of the test hanging.
      for (const auto until = Clock::now() + kHangBound; !holding && Clock::now() < until;) {
        std::this_thread::sleep_for(1ms);
      }
      // Stored before the request, so the time measured below covers the whole reaction to the
      // stop.
      stop_at = Clock::now().time_since_epoch().count();
      stop.request_stop();
    });
    // The network's own deadline is far off: only the stop can end this early.
    auto network = network_to(peer->port());
    network.connect_deadline = kHangBound;
    auto connection = connect_openai(OpenAiCredential{kUrl, kAuthorization}, network, stop.get_token());
    // Read before the join, so waiting for the stopper thread does not count as time the
    // connection took.
    const auto returned = Clock::now();
    stopper.join();
    ASSERT_FALSE(connection.has_value());
    EXPECT_TRUE(holding.load());
    EXPECT_EQ(connection.error().text(), c.text);
    // The stop ended the step: far sooner than the deadline it was waiting on.
    EXPECT_LT(returned - Clock::time_point(Clock::duration(stop_at.load())), kHangBound / 4);
  }
}

TEST(OpenAiStop, AStopEndsThePauseBetweenAttempts) {
  auto credentials = ScriptedCredentials::good();
  // A clock nobody advances: the 400 ms pause would never end by itself.
  support::ManualClock clock;
  std::stop_source stop;
  // The closed port refuses the first attempt quickly, so after 100 ms the run is already in its
  // first pause.
  auto stopper = stop_after(stop, 100ms);
  const auto started = Clock::now();
  auto connected = connect_with_retry(*credentials, network_to(closed_port()), clock, stop.get_token());
  ASSERT_FALSE(connected.has_value());
  // The kind tells a stop from a failed attempt, which would be Connection.
  EXPECT_EQ(connected.error().kind(), TranscriptionError::Kind::Closed);
  EXPECT_LT(Clock::now() - started, 1s);
}

TEST(OpenAiStop, ClosingASessionWhoseWorkerIsConnectingReturnsAtOnce) {
  auto peer = start_peer([](WsPeerConnection& c) { c.hold(); });
  OpenAiOptions options;
  options.network = network_to(peer->port());
  OpenAiRealtimeProvider provider(ScriptedCredentials::good(), options);
  SessionSettings settings;
  settings.sources = {AudioSource::Mic};
  auto session = provider.start(settings);
  ASSERT_TRUE(session.has_value());
  // Closing before the worker has connected would test nothing, so this waits up to 5 s for the
  // peer to see it. The peer then holds, which keeps the worker in the handshake.
  for (auto until = Clock::now() + 5s; peer->connection_count() == 0 && Clock::now() < until;) {
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_EQ(peer->connection_count(), 1u) << "the worker is in its TLS handshake";
  const auto started = Clock::now();
  (void)(*session)->close();
  // close() has to break off the handshake, not wait for its deadline.
  EXPECT_LT(Clock::now() - started, 1s);
}

}  // namespace
}  // namespace velmorrith::transcription::openai
