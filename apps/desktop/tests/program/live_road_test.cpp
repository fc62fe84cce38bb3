// The live road through the running program: a spoken question, played as the system's audio,
// reaches the front end's events. espeak-ng speaks the question into a WAV, sox makes it 48 kHz
// stereo with a second of silence around it, and the program captures it as loopback: once from
// the WAV-file audio backend, once from a private PulseAudio daemon's null sink while paplay
// plays it. The real voice model and the generated sentence embedder serve; the recognizer's
// weights are not on this machine, so the test program's scripted tier hears the sentence.
#include <utility>
#include <atomic>
#include <chrono>
#include <fstream>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "support/live_road.hpp"
#include "velmorrith/support_testing/word_vocab.hpp"

namespace {

using namespace velmorrith::desktop::testing_live;
namespace models = velmorrith::desktop::models;

constexpr const char* kSpoken = "what is the retention period for backups";
constexpr const char* kHeard = "What is the retention period for backups?";

// The generated embedder in a development folder whose catalogue location resolves inside `dir`.
fs::path prepare(const fs::path& dir) {
  return dev_models(dir, {{models::ModelRole::embedder, "embedder.onnx",
                           "[PAD]\n[UNK]\n[CLS]\n[SEP]\n[MASK]\nwhat\nis\nthe\nretention\nperiod\nfor\nbackups\n?\n"}});
}

std::size_t index_of(const std::vector<std::string>& events, const std::string& needle) {
  for (std::size_t i = 0; i < events.size(); ++i) {
    if (events[i].find(needle) != std::string::npos) return i;
  }
  return events.size();
}

// Starts the program hearing the question, then capture and the bridge, lets `play` make the
// sound, and checks what reached the events. `stop_first`: stop the bridge and the capture before
// the program; otherwise its exit step does.
void ride(LiveRoad& live, const fs::path& dev_base, RoadLaunch launch, const std::function<void()>& play,
          bool stop_first) {
  ASSERT_TRUE(live.start(kHeard, dev_base, std::move(launch)));
  ASSERT_EQ(live.capture_loopback(), "200 null");
  ASSERT_EQ(live.call("transcript_bridge_start"), "200 null") << read_file(live.p.err);
  EXPECT_EQ(live.call("transcript_bridge_is_active"), "200 true");
  if (play) play();

  // The final's own transcript event leaves before the question events of its dispatch.
  const bool triggered = live.events.wait_for(R"("event":"question-trigger-event")", 60s) &&
                         live.events.wait_for(R"("payload":{"kind":"final")", 10s);
  const auto got = live.events.received();
  std::string all;
  for (const auto& m : got) all += m + "\n";
  ASSERT_TRUE(triggered) << all << read_file(live.p.err);

  EXPECT_NE(index_of(got, R"("payload":{"kind":"interim","source":"loopback","text":"What)"), got.size()) << all;
  const std::size_t final_at =
      index_of(got, std::string(R"("payload":{"kind":"final","source":"loopback","text":")") + kHeard + R"(","tMicros":)");
  ASSERT_NE(final_at, got.size()) << all;
  EXPECT_EQ(got[final_at].find(R"("spanStartMicros":null)"), std::string::npos) << "the final carries its span: " << got[final_at];
  const std::size_t cascade_at = index_of(
      got, std::string(R"({"event":"question-cascade-event","payload":{"source":"loopback","text":")") + kHeard +
               R"(","verdict":"likely_question"}})");
  const std::size_t trigger_at = index_of(got, R"({"event":"question-trigger-event","payload":{"kind":"triggered","source":"loopback")");
  ASSERT_NE(cascade_at, got.size()) << all;
  ASSERT_NE(trigger_at, got.size()) << all;
  EXPECT_LT(cascade_at, trigger_at);
  EXPECT_LT(final_at, cascade_at) << "a final's transcript event never waits for its dispatch";
  EXPECT_NE(index_of(got, R"("event":"asr-endpoint-event")"), got.size()) << all;

  if (stop_first) {
    EXPECT_EQ(live.call("transcript_bridge_stop"), "200 null");
    EXPECT_EQ(live.call("transcript_bridge_is_active"), "200 false");
    EXPECT_EQ(live.call("capture_session_stop"), "200 null");
  }
  live.expect_clean_exit();
}

TEST(LiveRoad, ASpokenQuestionFromTheFileBackendReachesTheEvents) {
  LiveRoad live("velmorrith-road", "");  // no sound server: the sound comes from the file
  const fs::path wav = live.speak(kSpoken);
  ASSERT_FALSE(wav.empty()) << live.speech_errors();
  ride(live, prepare(live.tmp.dir),
       {.args = {"--audio-loopback-file", wav.string()},
        .env = {{"PULSE_SERVER", "unix:" + (live.tmp.dir / "no-server").string()}}},
       {}, true);
}

// The embedder's files here but slow to read (every open of its graph takes 3 s, as on a slow
// disk with nothing cached): the start answers at once, no command's thread waits on the read,
// and the question is still heard and triggered, judged by its words until the model is up.
TEST(LiveRoad, AStartAnswersAtOnceWhileTheEmbedderIsSlowToRead) {
  LiveRoad live("velmorrith-road-slow", "");
  const fs::path wav = live.speak(kSpoken);
  ASSERT_FALSE(wav.empty()) << live.speech_errors();
  const fs::path seen = live.tmp.dir / "graph-opened";
  ASSERT_TRUE(live.start(kHeard, prepare(live.tmp.dir),
                         {.args = {"--audio-loopback-file", wav.string()},
                          .env = {{"PULSE_SERVER", "unix:" + (live.tmp.dir / "no-server").string()},
                                  {"LD_PRELOAD", VELMORRITH_TEST_IO_STAND_IN},
                                  {"VELMORRITH_TEST_SLOW_OPEN_PREFIX", "model_int8"},
                                  {"VELMORRITH_TEST_SLOW_OPEN_MS", "3000"},
                                  {"VELMORRITH_TEST_SLOW_OPEN_SEEN", seen.string()}}}));
  ASSERT_EQ(live.capture_loopback(), "200 null");
  const auto asked = std::chrono::steady_clock::now();
  ASSERT_EQ(live.call("transcript_bridge_start"), "200 null") << read_file(live.p.err);
  const auto took = std::chrono::steady_clock::now() - asked;
  EXPECT_LT(took, 1s) << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
  // Other commands answer meanwhile too: a search goes on without the model.
  const auto searching = std::chrono::steady_clock::now();
  EXPECT_EQ(live.call("local_retrieval_search", R"({"query":"retention period","topK":3})"), "200 []");
  EXPECT_LT(std::chrono::steady_clock::now() - searching, 1s);
  EXPECT_TRUE(live.events.wait_for(R"("event":"question-trigger-event")", 60s)) << live.all_events() << read_file(live.p.err);
  EXPECT_TRUE(fs::exists(seen)) << "the embedder's graph was read";
  EXPECT_EQ(live.call("transcript_bridge_stop"), "200 null");
  EXPECT_EQ(live.call("capture_session_stop"), "200 null");
  live.expect_clean_exit();
}

// A quit while the model library reads the embedder (every open of its graph takes 3 s, as on a
// slow disk with nothing cached) ends at once: the read holds nothing of the program's, so the
// exit leaves it to the end of the process, and the program's own ending still runs whole, its
// stores closed and checkpointed.
TEST(LiveRoad, AQuitWhileTheEmbedderIsReadEndsAtOnceAndClosesTheStores) {
  LiveRoad live("velmorrith-road-quit", "");
  const fs::path seen = live.tmp.dir / "graph-opened";
  ASSERT_TRUE(live.start(kHeard, prepare(live.tmp.dir),
                         {.env = {{"PULSE_SERVER", "unix:" + (live.tmp.dir / "no-server").string()},
                                  {"LD_PRELOAD", VELMORRITH_TEST_IO_STAND_IN},
                                  {"VELMORRITH_TEST_SLOW_OPEN_PREFIX", "model_int8"},
                                  {"VELMORRITH_TEST_SLOW_OPEN_MS", "3000"},
                                  {"VELMORRITH_TEST_SLOW_OPEN_SEEN", seen.string()}},
                          .listen = false}));
  // A search starts the embedder's look and load, and goes on without it.
  EXPECT_EQ(live.call("local_retrieval_search", R"({"query":"retention period","topK":3})"), "200 []");
  for (auto by = std::chrono::steady_clock::now() + kStartBudget; !fs::exists(seen) && std::chrono::steady_clock::now() < by;) {
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_TRUE(fs::exists(seen)) << "the embedder's graph was not read\n" << read_file(live.p.err);
  ASSERT_TRUE(fs::exists(live.p.data / "local-retrieval.sqlite3-wal")) << "the store's log, while it is open";
  const auto asked = std::chrono::steady_clock::now();
  ASSERT_TRUE(live.p.child.signal(SIGTERM));
  const auto st = live.p.child.wait_for(kSanitized ? 30s : 10s);
  const auto took = std::chrono::steady_clock::now() - asked;
  ASSERT_TRUE(st) << read_file(live.p.err);
  EXPECT_EQ(exit_code(*st), 0) << read_file(live.p.err);
  if (!kSanitized) {
    EXPECT_LT(took, 1s) << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
  }
  for (const auto& entry : fs::directory_iterator(live.p.data)) {
    EXPECT_FALSE(entry.path().string().ends_with("-wal")) << entry.path() << " was left: a store was not closed";
  }
}

// A sound file the backend cannot play is refused when the program starts, with its name and
// the reason, before anything listens; a capture that ran silent would tell the user nothing.
TEST(LiveRoad, AnAudioFileThatCannotBePlayedIsRefusedAtStart) {
  TempDir tmp("velmorrith-road-bad");
  Program p(tmp.dir, "bad");
  const fs::path text = tmp.dir / "notes.wav";
  {
    std::ofstream(text) << "not sound\n";
  }
  struct Case {
    std::string flag;
    fs::path file;
  };
  for (const Case& c : {Case{"--audio-loopback-file", text}, Case{"--audio-mic-file", tmp.dir / "missing.wav"}}) {
    Child child;
    ASSERT_TRUE(p.start(child, {c.flag, c.file.string()}, p.out, p.err));
    auto st = child.wait_for(kSanitized ? 60s : 20s);
    ASSERT_TRUE(st) << "the program did not refuse " << c.file;
    EXPECT_EQ(exit_code(*st), 2);
    const std::string err = read_file(p.err);
    EXPECT_TRUE(err.starts_with("velmorrith: " + c.flag + ": " + c.file.string() + " cannot be read as WAV: ")) << err;
    EXPECT_FALSE(fs::exists(p.ipc_file()));
  }
}

TEST(LiveRoad, ASpokenQuestionPlayedIntoTheNullSinkReachesTheEvents) {
  LiveRoad live("velmorrith-road-pa", "vt_live");
  ASSERT_TRUE(live.server) << live.server_error;
  const fs::path wav = live.speak(kSpoken);
  ASSERT_FALSE(wav.empty());
  ride(live, prepare(live.tmp.dir), {}, [&] {
    std::this_thread::sleep_for(500ms);  // the monitor stream opens
    EXPECT_EQ(live.play(wav), 0);
  }, false);  // the program ends with the session running: its exit step stops it
}

// On a line that carries both speakers, the answer said right after a question is no
// clarification of it: only the question triggers, and nothing is answered as the question with
// the reply glued on. A third utterance closes the script, so that its cascade event comes after
// every decision the reply could have led to.
TEST(LiveRoad, AReplyHeardAfterAQuestionIsNotTriggered) {
  constexpr const char* kQuestion = "What are your music interests?";
  constexpr const char* kReply = "just about any kind of music.";
  constexpr const char* kAfter = "The weather was nice today.";
  LiveRoad live("velmorrith-road-reply", "vt_reply");
  ASSERT_TRUE(live.server) << live.server_error;
  const fs::path wav = live.speak(kSpoken);
  ASSERT_FALSE(wav.empty()) << live.speech_errors();
  const fs::path dev = dev_models(
      live.tmp.dir, {{models::ModelRole::embedder, "embedder.onnx", velmorrith::testing::word_vocab({kQuestion, kReply, kAfter})}});
  ASSERT_TRUE(live.start(std::string(kQuestion) + "|" + kReply + "|" + kAfter, dev));
  ASSERT_EQ(live.capture_loopback(), "200 null");
  ASSERT_EQ(live.call("transcript_bridge_start"), "200 null") << read_file(live.p.err);
  std::this_thread::sleep_for(500ms);  // the monitor stream opens
  for (const char* heard : {kQuestion, kReply, kAfter}) {
    EXPECT_EQ(live.play(wav), 0);
    const std::string cascade =
        std::string(R"({"event":"question-cascade-event","payload":{"source":"loopback","text":")") + heard + "\"";
    ASSERT_TRUE(live.events.wait_for(cascade, 60s)) << heard << read_file(live.p.err);
  }
  std::vector<std::string> triggers;
  std::string all;
  for (const auto& m : live.events.received()) {
    all += m + "\n";
    if (m.find(R"("event":"question-trigger-event")") != std::string::npos) triggers.push_back(m);
  }
  ASSERT_EQ(triggers.size(), 1u) << all;
  EXPECT_NE(triggers[0].find(std::string(R"("kind":"triggered","source":"loopback","text":")") + kQuestion + "\""),
            std::string::npos)
      << triggers[0];
  EXPECT_EQ(all.find("any kind of music?"), std::string::npos) << all;
  live.expect_clean_exit();
}

}  // namespace
