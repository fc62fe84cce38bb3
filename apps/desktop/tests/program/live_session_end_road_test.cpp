// What the running program tells its user when a live session cannot go on, and what it does not
// take for a question: the test program with its scripted tier, a private PulseAudio daemon's
// null sink as the system's audio, espeak-ng speaking into it, and the events read over the IPC
// as the front end reads them.
//  - A cloud session whose only tier loses its credential: the front end hears that no tier is
//    left, the bridge no longer reads as running, and the refused audio is reported once.
//  - A cloud service that takes the connection and never answers is told within seconds, while
//    the session keeps trying, and bills nothing.
//  - A backchannel after a question is never triggered as one.
#include <algorithm>
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "support/live_road.hpp"
#include "velmorrith/egress_testing/silent_host.hpp"
#include "velmorrith/transcription/failover.hpp"

namespace {

using namespace velmorrith::desktop::testing_live;
namespace json = velmorrith::json;
namespace models = velmorrith::desktop::models;

std::size_t occurrences(const std::string& text, const std::string& needle) {
  std::size_t n = 0;
  for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + needle.size())) ++n;
  return n;
}

// The cloud tier's credential is refused and the plan's languages keep the device from standing
// in: no tier is left. The session ends as a stop ends it, the front end is told through the
// session's error event, and speech played afterwards is not refused chunk by chunk.
TEST(LiveSessionEnd, WhenNoTierIsLeftTheSessionEndsAndSaysSo) {
  LiveRoad live("velmorrith-end", "vt_end");
  ASSERT_TRUE(live.server) << live.server_error;
  const fs::path wav = live.speak("what is the retention period for backups and who owns the restore plan", "spoken");
  ASSERT_FALSE(wav.empty()) << live.speech_errors();
  ASSERT_TRUE(live.start("What is the retention period?", no_dev_models(live.tmp.dir),
                         {.env = {{"VELMORRITH_DIAGNOSTICS", "1"}}}));

  ASSERT_EQ(live.capture_loopback(), "200 null") << read_file(live.p.err);
  ASSERT_EQ(live.call("transcript_bridge_start",
                      R"({"cloud":{"sources":["loopback"],"vendors":["openai"],"keyterms":[],"languages":["en"]}})"),
            "200 null")
      << read_file(live.p.err);
  EXPECT_EQ(live.call("transcript_bridge_is_active"), "200 true");
  ASSERT_TRUE(live.events.wait_for(R"("event":"transcript-cloud-token-request-event")", 20s))
      << live.all_events() << read_file(live.p.err);
  ASSERT_EQ(live.call("transcript_bridge_provide_cloud_socket",
                      R"({"provider":"openai","socketUrl":null,"authorization":null})"),
            "200 null");
  ASSERT_TRUE(live.events.wait_for(R"("kind":"error","message":"Live transcription stopped: )", 20s))
      << live.all_events() << read_file(live.p.err);

  // Speech after the end: a bridge still running would refuse each of its chunks.
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(live.play(wav), 0);
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(live.call("transcript_bridge_is_active"), "200 false") << read_file(live.p.err);
  EXPECT_EQ(live.call("transcript_bridge_pause"), R"(400 "no active transcript bridge session to pause/resume")");
  EXPECT_LE(occurrences(read_file(live.p.err), "[TB-07]"), 1u) << read_file(live.p.err);
  EXPECT_EQ(live.events.count(R"("message":"Live transcription stopped: )"), 1u) << live.all_events();

  // The front end's own stop finds nothing left to stop, and a new session starts.
  EXPECT_EQ(live.call("transcript_bridge_stop"), "200 null");
  ASSERT_EQ(live.call("transcript_bridge_start"), "200 null") << read_file(live.p.err);
  EXPECT_EQ(live.call("transcript_bridge_is_active"), "200 true");
  live.stop_all(kSanitized ? 10s : 3s);
}

// A number member of a reply's object; -1 when it is missing.
double number_member(const std::string& reply, const std::string& key) {
  const std::string head = "\"" + key + "\":";
  const auto at = reply.find(head);
  if (at == std::string::npos) return -1.0;
  return std::stod(reply.substr(at + head.size()));
}

// The vendor's host takes the connection and never answers (no TLS handshake): the session
// goes on trying as its tier does, but the user is told within seconds that the service has not
// answered, and the speech heard meanwhile, pushed into a session no service opened, is billed
// as nothing.
TEST(LiveSessionEnd, ASilentCloudServiceIsToldWithinSecondsAndBillsNothing) {
  auto host = velmorrith::egress_testing::SilentHost::start();
  ASSERT_TRUE(host) << host.error().message;
  LiveRoad live("velmorrith-silent", "vt_silent");
  ASSERT_TRUE(live.server) << live.server_error;
  const fs::path wav = live.speak("what is the retention period for backups and who owns the restore plan", "spoken");
  ASSERT_FALSE(wav.empty()) << live.speech_errors();
  ASSERT_TRUE(live.start("What is the retention period?", no_dev_models(live.tmp.dir),
                         {.args = {"--test-cloud-port", std::to_string((*host)->port())},
                          .env = {{"VELMORRITH_DIAGNOSTICS", "1"}}}));
  ASSERT_EQ(live.capture_loopback(), "200 null") << read_file(live.p.err);
  std::this_thread::sleep_for(300ms);  // the monitor stream opens

  const auto started = std::chrono::steady_clock::now();
  ASSERT_EQ(live.call("transcript_bridge_start",
                      R"({"cloud":{"sources":["loopback"],"vendors":["openai"],"keyterms":[],"languages":["en"]}})"),
            "200 null")
      << read_file(live.p.err);
  ASSERT_TRUE(live.events.wait_for(R"("event":"transcript-cloud-token-request-event")", 10s))
      << live.all_events() << read_file(live.p.err);
  ASSERT_EQ(live.call("transcript_bridge_provide_cloud_socket",
                      R"({"provider":"openai","socketUrl":"wss://api.openai.com/v1/realtime?intent=transcription",)"
                      R"("authorization":"Bearer sk-test-silent"})"),
            "200 null");
  const std::string notice = R"("kind":"tier","tier":"cloud","reason":)" +
                             json::dump(json::Value(std::string(velmorrith::transcription::failover::kServiceNotAnswering)));
  ASSERT_TRUE(live.events.wait_for(notice, kSanitized ? 15s : 5s)) << live.all_events() << read_file(live.p.err);
  EXPECT_LT(std::chrono::steady_clock::now() - started, kSanitized ? 15s : 5s);
  EXPECT_GE((*host)->connections(), 1u);  // the tier did reach the host, which said nothing
  EXPECT_EQ(live.play(wav), 0);

  // The speech was heard and pushed, and nothing of it was billed; the session still runs.
  const std::string stats = live.call("transcript_bridge_stats");
  ASSERT_TRUE(stats.starts_with("200 {")) << stats;
  EXPECT_EQ(number_member(stats, "billedSeconds"), 0.0) << stats;
  EXPECT_GT(number_member(stats, "speechSeconds"), 0.5) << stats;
  EXPECT_EQ(live.call("transcript_bridge_is_active"), "200 true");
  EXPECT_EQ(live.events.count(R"("kind":"error")"), 0u) << live.all_events();
  live.stop_all(kSanitized ? 10s : 3s);
}

// "Uh-huh." after a question (and after an unfinished one, which it would seem to complete)
// acknowledges it: it is never triggered, alone or joined to the question before it.
TEST(LiveSessionEnd, ABackchannelAfterAQuestionIsNeverTriggered) {
  LiveRoad live("velmorrith-ack", "vt_ack");
  ASSERT_TRUE(live.server) << live.server_error;
  const fs::path wav = live.speak("what is the deadline for the report", "spoken");
  ASSERT_FALSE(wav.empty()) << live.speech_errors();
  // The generated embedder where the test program looks for it.
  const fs::path dev = dev_models(live.tmp.dir, {{models::ModelRole::embedder, "embedder.onnx",
                                                  "[PAD]\n[UNK]\n[CLS]\n[SEP]\n[MASK]\nwhat\nis\nthe\ndeadline\nfor\n"
                                                  "report\n?\nuh\n-\nhuh\n.\n"}});
  const std::vector<std::string> heard = {"What is the deadline for the report?", "Uh-huh.", "What is the deadline for",
                                          "Uh-huh."};
  std::string script;
  for (const auto& h : heard) script += (script.empty() ? "" : "|") + h;
  ASSERT_TRUE(live.start(script, dev, {.env = {{"VELMORRITH_DIAGNOSTICS", "1"}}}));
  ASSERT_EQ(live.capture_loopback(), "200 null") << read_file(live.p.err);
  ASSERT_EQ(live.call("transcript_bridge_start"), "200 null") << read_file(live.p.err);
  std::this_thread::sleep_for(500ms);  // the monitor stream opens

  // One utterance per sentence of the script, each waited for as its final.
  std::size_t finals = 0;
  for (const auto& h : heard) {
    EXPECT_EQ(live.play(wav), 0);
    const std::string final_text = R"("kind":"final","source":"loopback","text":)" + json::dump(json::Value(h));
    ASSERT_TRUE(live.events.wait_for(final_text, 60s, h == "Uh-huh." ? finals : 0)) << h << live.all_events();
    if (h == "Uh-huh.") ++finals;
  }
  std::this_thread::sleep_for(1s);  // a trigger would leave before the final's own event

  std::vector<std::string> triggered;
  for (const auto& m : live.events.received()) {
    if (auto v = payload_of(m, "question-trigger-event"); v && text_member(*v, "kind") == "triggered") {
      triggered.push_back(text_member(*v, "text"));
      EXPECT_EQ(triggered.back().find("Uh-huh"), std::string::npos) << m;
    }
  }
  // The question before the first backchannel was asked: the backchannel follows a live one.
  EXPECT_NE(std::find(triggered.begin(), triggered.end(), heard[0]), triggered.end())
      << live.all_events() << read_file(live.p.err);
  live.stop_all();
}

}  // namespace
