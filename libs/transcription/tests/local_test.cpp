// The local tier over the scripted recognizer: event rules, dither, streams per source, hotword
// streams, the close-time settling of an utterance, and the recognizer cache on a manual clock.

#include "velmorrith/egress/fetch.hpp"
#include "velmorrith/transcription/local.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <condition_variable>
#include <fstream>
#include <map>
#include <random>
#include <thread>

#include "fake_recognizer.hpp"
#include "velmorrith/egress_testing/https_server.hpp"
#include "velmorrith/support/json.hpp"
#include "velmorrith/support/unicode.hpp"
#include "velmorrith/support_testing/temp_dir.hpp"
#include "velmorrith/transcription_testing/fake_tier.hpp"

namespace {

namespace fs = std::filesystem;
namespace egress = velmorrith::egress;
using namespace velmorrith::transcription;
using namespace velmorrith::transcription::local;
using velmorrith::support::ManualClock;
using velmorrith::transcription::testing::FakeLoader;
using velmorrith::transcription::testing::FakeStep;
using velmorrith::transcription::testing::says;
using velmorrith::testing::TempDir;
using namespace std::chrono_literals;

// Puts the table's four files (empty) into the model directory under `root`.
void place_model_files(const fs::path& root) {
  // Each listed file is written with one byte, 'x', so it exists and is not zero-length. Opening
  // for output truncates, so a second call on the same root leaves the same contents.
  const fs::path dir = speech_model::model_dir(root);
  fs::create_directories(dir);
  for (const auto& f : speech_model::default_source().files) std::ofstream(dir / f.name).put('x');
}

// A cache over the fake library, with files that never download (no pins, no origins).
struct Rig {
  // Time in the cache moves when a test calls advance on this clock, so ages such as 299 s or 3600
  // s are reached without waiting.
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  FakeLoader fake;
  int fresh_loads = 0;
  // Declared after fake and fresh_loads, and therefore destroyed before them: its options hold a
  // loader obtained from fake and a hook that writes fresh_loads. The hook captures this, so a Rig
  // must stay at the address where it was built.
  std::unique_ptr<RecognizerCache> cache;
  TempDir tmp{"local"};

  Rig() {
    speech_model::ModelSource source = speech_model::default_source();
    // The addresses go but the file list stays, so the cache still looks for the names that
    // place_model_files writes, and a missing one shows up as an error.
    source.origins.clear();
    source.upstream_base.clear();
    cache = std::make_unique<RecognizerCache>(
        RecognizerCache::Options{clock, fake.loader(), source, [this] { ++fresh_loads; }});
  }
  // The same name gives the same path on every call, so a test may call this twice and still reach
  // the recognizer cached for that directory.
  fs::path root(const std::string& name = "models") {
    fs::path r = tmp.path() / name;
    place_model_files(r);
    return r;
  }
  // The provider lives for this call alone while the session goes on being used after it. The
  // cache, which belongs to the Rig, is what later starts share, so two sessions from one Rig run
  // on one recognizer while it stays cached.
  SessionPtr start(std::vector<AudioSource> sources, std::vector<KeyTerm> terms = {}) {
    LocalTranscriptionProvider provider(root(), *cache);
    auto s = provider.start(SessionSettings{std::move(sources), std::move(terms), {}});
    EXPECT_TRUE(s.has_value()) << s.error().display();
    return std::move(*s);
  }
};

// Stops at the first receive that yields no event, whether the queue is merely empty or its sender
// is gone, and does not wait. That is enough here because the events of a chunk are already queued
// when push_audio returns.
std::vector<TranscriptionEvent> drain(const SharedEvents& rx) {
  std::vector<TranscriptionEvent> out;
  while (auto e = rx->try_recv()) out.push_back(std::move(*e));
  return out;
}

// The scripted step decides the result, so the samples can be silence. At the 16,000 samples a
// second that the totals test counts with, 320 samples last 0.02 s, which is the 20,000 spacing of
// t_us used below.
const std::vector<float> kChunk(320, 0.0f);

// Each row feeds one scripted step to a fresh session and compares both the events and the stream
// resets. An endpoint with text gives a Final and then a Turn, and one with an unreadable result
// still gives the Turn. An endpoint whose text is empty or a lone filler gives no event at all.
TEST(LocalSession, TurnsEachStepIntoTheRightEvents) {
  using E = std::vector<TranscriptionEvent>;
  const AudioSource M = AudioSource::Mic;
  struct Case {
    const char* what;
    FakeStep step;
    E events;
    // Kept apart from the events because an endpoint resets the stream even when nothing is sent:
    // the empty text and the lone "Um." both expect no events and one reset.
    int resets;
  } cases[] = {
      {"text, no endpoint: the whole text as given", says(" hello  there"), {event::Interim{M, 7, " hello  there"}}, 0},
      {"text at an endpoint", says("hello there", true), {event::Final{M, 7, "hello there"}, event::Turn{M}}, 1},
      {"unreadable at an endpoint", FakeStep{true, std::nullopt}, {event::Turn{M}}, 1},
      {"not JSON at an endpoint", FakeStep{true, std::string("{\"text\":")}, {event::Turn{M}}, 1},
      {"no text field at an endpoint", FakeStep{true, std::string("{\"tokens\":[]}")}, {event::Turn{M}}, 1},
      {"unreadable, no endpoint", FakeStep{false, std::nullopt}, {}, 0},
      {"empty at an endpoint", says("", true), {}, 1},
      {"a lone filler at an endpoint", says("Um.", true), {}, 1},
      {"um. alone", says("um."), {}, 0},
      {"THE alone", says("THE"), {}, 0},
      {"punctuation alone", says("..."), {}, 0},
      {"two fillers are sent", says("um the"), {event::Interim{M, 7, "um the"}}, 0},
      {"one real word is sent", says("Ravensworth"), {event::Interim{M, 7, "Ravensworth"}}, 0},
      {"a filler inside a word is a word", says("theme"), {event::Interim{M, 7, "theme"}}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Rig rig;
    auto session = rig.start({M});
    // Queued before the push, since the chunk takes its step from the script when it is decoded.
    // With a new Rig for each row, stream 0 and its reset count belong to this row alone.
    rig.fake.script->steps.push_back(c.step);
    ASSERT_TRUE(session->push_audio(M, kChunk, 7).has_value());
    EXPECT_EQ(drain(session->events()), c.events);
    EXPECT_EQ(rig.fake.script->stream(0).resets, c.resets);
  }
}

TEST(LocalSession, InterimsRepeatAndExtendThenTheEndpointSettles) {
  Rig rig;
  auto session = rig.start({AudioSource::Loopback});
  auto& steps = rig.fake.script->steps;
  // The third step, a default one, falls at t_us 40,000 and produces no event. The utterance
  // survives it: the next step extends the text and ends it with a Final at 60,000 followed by a
  // Turn.
  steps = {says("what"), says("what is"), FakeStep{}, says("what is the plan", true), says("next")};
  // Five chunks take the five steps in order, with t_us 0, 20,000, 40,000, 60,000 and 80,000. Each
  // event must carry the time of the chunk that caused it.
  for (std::int64_t t = 0; t < 5; ++t) ASSERT_TRUE(session->push_audio(AudioSource::Loopback, kChunk, t * 20'000));
  const AudioSource L = AudioSource::Loopback;
  EXPECT_EQ(drain(session->events()),
            (std::vector<TranscriptionEvent>{event::Interim{L, 0, "what"}, event::Interim{L, 20'000, "what is"},
                                             event::Final{L, 60'000, "what is the plan"}, event::Turn{L},
                                             event::Interim{L, 80'000, "next"}}));
}

// A result text is read once and its reading reused while the stream repeats it: a long run of
// steps drawn with repeats must give, step for step, what each step gives in a fresh session.
TEST(LocalSession, RepeatedResultsGiveWhatEachGivesAlone) {
  // Chosen so that a reading reused wrongly would show: the same text with and without an
  // endpoint, a longer text that starts the same way, unreadable and broken results between good
  // ones, and fillers and empty texts that send nothing.
  const std::vector<FakeStep> pool{says("what is"), says("what is", true), says("what is the plan"),
                                   FakeStep{true, std::nullopt}, FakeStep{false, std::nullopt},
                                   FakeStep{true, std::string("{\"text\":")}, says("um"), says("um", true),
                                   says("", true), says("")};
  // What each step gives alone, from a fresh session at t_us 0 (the events carry the chunk's t_us).
  std::map<std::pair<std::size_t, AudioSource>, std::pair<std::vector<TranscriptionEvent>, int>> alone;
  // Ten steps times two sources make twenty fresh sessions, each fed a single chunk, so no earlier
  // text can influence the expected result.
  for (std::size_t p = 0; p < pool.size(); ++p) {
    for (AudioSource source : {AudioSource::Mic, AudioSource::Loopback}) {
      Rig one;
      auto s1 = one.start({source});
      one.fake.script->steps.push_back(pool[p]);
      ASSERT_TRUE(s1->push_audio(source, kChunk, 0).has_value());
      alone[{p, source}] = {drain(s1->events()), one.fake.script->stream(0).resets};
    }
  }
  // Takes the events by value, so the stored expectation keeps its time of 0 and can be used
  // again. Interim and Final are restamped; the Turn events are left as they are.
  auto at = [](std::vector<TranscriptionEvent> events, std::int64_t t) {
    for (auto& e : events) {
      if (auto* i = std::get_if<event::Interim>(&e)) i->t_us = t;
      if (auto* f = std::get_if<event::Final>(&e)) f->t_us = t;
    }
    return events;
  };
  // The fixed seed repeats the same sequence on each run. The draws use the raw generator with a
  // remainder and not a library distribution, so the sequence is also the same across standard
  // libraries.
  std::mt19937 rng(5);
  Rig rig;
  auto session = rig.start({AudioSource::Mic, AudioSource::Loopback});
  int resets[2] = {0, 0};
  std::size_t p = 0;
  for (std::int64_t t = 0; t < 400; ++t) {
    // Runs of one step, so most steps repeat the text before them.
    if (rng() % 3 == 0) p = rng() % pool.size();
    // About one chunk in three goes to the Loopback, so the two streams interleave. A reading
    // remembered for one stream must not be taken for the other's.
    const AudioSource source = rng() % 3 == 0 ? AudioSource::Loopback : AudioSource::Mic;
    // Streams are numbered in the order of the sources given to start, so the Mic is 0 and the
    // Loopback is 1.
    const std::size_t index = source == AudioSource::Mic ? 0 : 1;
    // The script is shared by both streams: the next fed chunk takes the step.
    rig.fake.script->steps.push_back(pool[p]);
    ASSERT_TRUE(session->push_audio(source, kChunk, t).has_value());
    const auto& [events, step_resets] = alone.at({p, source});
    ASSERT_EQ(drain(session->events()), at(events, t)) << "step " << t;
    // The fake counts resets over the whole life of a stream, while the expectation is for one
    // step, so the steps are summed for each stream.
    resets[index] += step_resets;
    ASSERT_EQ(rig.fake.script->stream(index).resets, resets[index]) << "step " << t;
  }
}

// The generator's state runs on across chunks: the first sample of a chunk uses the draw after the
// last sample of the previous one. Restarting it for each chunk or block would break the exact
// comparison below.
TEST(LocalSession, DithersEveryCopiedSampleFromOneCarriedXorshift) {
  Rig rig;
  auto session = rig.start({AudioSource::Mic});
  // Chunks shorter than, equal to and longer than the generator's block of 320.
  std::vector<std::vector<float>> chunks{std::vector<float>(5, 0.0f), std::vector<float>(700), std::vector<float>(320),
                                         {0.5f, -0.25f, 1.0f}};
  // A ramp from 0 to 699/700 gives neighbouring samples different values, so a sample skipped,
  // repeated or moved at the edge of a block changes the result.
  for (std::size_t i = 0; i < chunks[1].size(); ++i) chunks[1][i] = static_cast<float>(i) / 700.0f;
  for (std::size_t i = 0; i < chunks.size(); ++i) {
    ASSERT_TRUE(session->push_audio(AudioSource::Mic, chunks[i], static_cast<std::int64_t>(i)));
  }
  // The reference: x ^= x << 13; x ^= x >> 17; x ^= x << 5, from 0x9E3779B9, over every chunk.
  std::uint32_t x = 0x9E3779B9u;
  // One call is one draw. The state is scaled by 2^32 to u between 0 and 1, then mapped to noise
  // between -0.00003 and 0.00003. For example, a state of 0xC0000000 gives u = 0.75 and noise of
  // 0.5 * 0.00003 = 0.000015. The shifts never turn a non-zero state into zero, so the sequence
  // cannot get stuck.
  auto next = [&] {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    const float u = static_cast<float>(x) / 4294967296.0f;
    return (2.0f * u - 1.0f) * 0.00003f;
  };
  const auto fed = rig.fake.script->stream(0).fed;
  ASSERT_EQ(fed.size(), chunks.size());
  for (std::size_t c = 0; c < chunks.size(); ++c) {
    std::vector<float> want;
    // Exactly one draw per sample, in sample order, 5 + 700 + 320 + 3 = 1028 in all. The floats
    // are compared for equality, so the arithmetic here has to match step by step and not just
    // approximately.
    for (float s : chunks[c]) want.push_back(s + next());
    EXPECT_EQ(fed[c], want) << "chunk " << c;
  }
  // The first chunk was silence, so what reached the recognizer is the noise alone.
  for (float d : fed[0]) EXPECT_NE(d, 0.0f);
  // The caller's samples are not touched.
  EXPECT_EQ(chunks[3], (std::vector<float>{0.5f, -0.25f, 1.0f}));
}

TEST(LocalSession, StreamsPerSource) {
  Rig rig;
  auto session = rig.start({AudioSource::Mic});
  // The session was started for the Mic only. Audio for another source is refused with an error
  // and does not open a stream on the fly.
  auto err = session->push_audio(AudioSource::Loopback, kChunk, 0);
  ASSERT_FALSE(err.has_value());
  EXPECT_EQ(err.error().display(), "transcription protocol error: no open stream for Loopback");

  // A source listed twice: the second stream replaces the first, which is destroyed.
  Rig twice;
  // Streams open in list order: 0 for the first Mic, 1 for the Loopback and 2 for the second Mic.
  // Audio for the Mic must then reach stream 2.
  auto s2 = twice.start({AudioSource::Mic, AudioSource::Loopback, AudioSource::Mic});
  ASSERT_EQ(twice.fake.script->stream_count(), 3u);
  EXPECT_TRUE(twice.fake.script->stream(0).destroyed);
  EXPECT_FALSE(twice.fake.script->stream(2).destroyed);
  ASSERT_TRUE(s2->push_audio(AudioSource::Mic, kChunk, 0));
  EXPECT_EQ(twice.fake.script->stream(2).fed.size(), 1u);
  EXPECT_EQ(twice.fake.script->stream(1).fed.size(), 0u);
}

TEST(LocalSession, BillsNothingButReportsThePushedSecondsAtClose) {
  Rig rig;
  auto session = rig.start({AudioSource::Mic, AudioSource::Loopback});
  // 16,000 samples count as one second and 8,000 as half a second. The total is summed over the
  // sources, hence 1.5 at close.
  ASSERT_TRUE(session->push_audio(AudioSource::Mic, std::vector<float>(16'000), 0));
  ASSERT_TRUE(session->push_audio(AudioSource::Loopback, std::vector<float>(8'000), 0));
  // Zero even though audio has been pushed: the running figure is the one for billing, and the
  // pushed time appears only in the totals that close returns.
  EXPECT_EQ(session->audio_seconds(), 0.0);
  auto totals = session->close();
  ASSERT_TRUE(totals.has_value());
  EXPECT_EQ(*totals, (SessionTotals{1.5, 0}));
  // Closing ends the session for good. A second close and a later push both get the closed error,
  // and the totals are handed out once.
  EXPECT_EQ(session->close().error(), TranscriptionError::closed());
  EXPECT_EQ(session->push_audio(AudioSource::Mic, kChunk, 1).error(), TranscriptionError::closed());
}

TEST(LocalSession, KeyTermsBecomeHotwordStreamsAndConfigureRebuildsThem) {
  Rig rig;
  // The blank middle term is dropped and leaves no empty line in the hotword text. The other two
  // are joined by a newline, and both streams get the same text.
  auto session = rig.start({AudioSource::Mic, AudioSource::Loopback}, {{"R&D", 1.0f}, {"  ", 1.0f}, {"naïve café", 1.0f}});
  auto& script = *rig.fake.script;
  ASSERT_EQ(script.stream_count(), 2u);
  // Only ASCII letters are raised to capitals, so the ï and é stay in lower case among capitals.
  EXPECT_EQ(script.stream(0).hotwords, "R D\nNAïVE CAFé");
  EXPECT_EQ(script.stream(1).hotwords, "R D\nNAïVE CAFé");

  // Terms that normalise to nothing give plain streams; every old stream goes.
  ASSERT_TRUE(session->configure({{"!!", 1.0f}, {"", 1.0f}}));
  // Configure opens a new stream for each source and does not alter the old ones, so the count
  // goes from 2 to 4 and the live streams are 2 and 3. The next configure therefore starts at
  // stream 4.
  ASSERT_EQ(script.stream_count(), 4u);
  EXPECT_TRUE(script.stream(0).destroyed);
  EXPECT_TRUE(script.stream(1).destroyed);
  EXPECT_EQ(script.stream(2).hotwords, "");
  EXPECT_EQ(script.stream(3).hotwords, "");
  ASSERT_TRUE(session->configure({{"o'Brien-Smith", 1.0f}}));
  EXPECT_EQ(script.stream(4).hotwords, "O'BRIEN SMITH");
}

TEST(LocalSession, CloseSettlesTheUtteranceInProgress) {
  Rig rig;
  auto session = rig.start({AudioSource::Mic, AudioSource::Loopback});
  // Taken before the close so that the events sent while closing can still be read afterwards.
  auto rx = session->events();
  rig.fake.script->steps = {says("see you"), says("see you next")};
  // The text after the end of input is longer than the last interim, so close has to ask the
  // recognizer again. Sending the remembered "see you next" would lose the last word.
  rig.fake.script->finish_json = velmorrith::transcription::testing::result_json("see you next week");
  ASSERT_TRUE(session->push_audio(AudioSource::Mic, kChunk, 100));
  ASSERT_TRUE(session->push_audio(AudioSource::Mic, kChunk, 120));
  // Clears the two interims, so that the comparison below sees only what close sends.
  drain(rx);
  ASSERT_TRUE(session->close().has_value());
  // The Mic's last chunk time, no Turn; the Loopback heard nothing and sends nothing.
  EXPECT_EQ(drain(rx), (std::vector<TranscriptionEvent>{event::Final{AudioSource::Mic, 120, "see you next week"}}));
  EXPECT_TRUE(rig.fake.script->stream(0).finished);
  // No audio was pushed for the Loopback, so close does not even tell its stream that the input
  // has ended.
  EXPECT_FALSE(rig.fake.script->stream(1).finished);
  // Once the queue is empty after a close, a reader is told that the sender is gone, which lets a
  // receiving loop end instead of waiting for more.
  EXPECT_EQ(rx->try_recv().error(), velmorrith::support::TryRecvError::Disconnected);

  // A lone filler left at close is not sent.
  Rig filler;
  auto s2 = filler.start({AudioSource::Mic});
  filler.fake.script->finish_json = velmorrith::transcription::testing::result_json("uh");
  ASSERT_TRUE(s2->push_audio(AudioSource::Mic, kChunk, 5));
  ASSERT_TRUE(s2->close().has_value());
  EXPECT_TRUE(drain(s2->events()).empty());
}

// Memory the system would not give is no judgement of the model's files: the call fails as a
// load that did not happen (ModelLoad), never as a model this computer cannot use.
TEST(LocalSession, ALibraryCallOutOfMemoryIsNoRefusalOfTheModel) {
  for (const std::string at : {"load", "open_stream", "decode"}) {
    SCOPED_TRACE(at);
    Rig rig;
    LocalTranscriptionProvider provider(rig.root(), *rig.cache);
    const SessionSettings settings{{AudioSource::Mic}, {}, {}};
    // Set before anything runs, but without effect until throws_at names a call: in the decode
    // case the session still starts normally with this flag on.
    rig.fake.script->out_of_memory = true;
    // Begins as success, so a call that wrongly succeeds leaves it so and is caught by the check
    // after the branches.
    Status failed;
    if (at == "decode") {
      auto session = provider.start(settings);
      ASSERT_TRUE(session.has_value()) << session.error().detail();
      // Armed only after the start, because decoding is reached through push_audio and needs an
      // open session first.
      rig.fake.script->throws_at = at;
      failed = (*session)->push_audio(AudioSource::Mic, kChunk, 0);
    } else {
      rig.fake.script->throws_at = at;
      auto session = provider.start(settings);
      if (!session) failed = std::unexpected(session.error());
    }
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error().kind(), TranscriptionError::Kind::ModelLoad) << failed.error().detail();
  }
}

// Each call into the recognizer library that throws is an error of that call, told as a model
// this computer cannot use, with the library's words kept for diagnostics; the recognizer's lock
// is released, so the same recognizer serves the next call and the next session.
TEST(LocalSession, ALibraryCallThatThrowsIsThatCallsError) {
  struct Case {
    std::string throws_at;
    std::string step;  // where it shows: "start", "push", "endpoint", "configure" or "close"
  };
  // open_stream is listed twice because both start and configure open streams. open_stream_null
  // stands apart from it: that failure comes without a message from the library.
  const std::vector<Case> cases = {
      {"load", "start"},         {"open_stream", "start"},   {"open_stream_null", "start"},
      {"accept_waveform", "push"}, {"decode", "push"},       {"reset", "endpoint"},
      {"open_stream", "configure"}, {"input_finished", "close"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.throws_at + " at " + c.step);
    Rig rig;
    LocalTranscriptionProvider provider(rig.root(), *rig.cache);
    const SessionSettings settings{{AudioSource::Mic}, {}, {}};
    // Failures at start must be armed before the session exists. The others are armed further
    // down, after a start that has to succeed.
    if (c.step == "start") rig.fake.script->throws_at = c.throws_at;
    auto session = provider.start(settings);
    if (c.step == "start") {
      ASSERT_FALSE(session.has_value());
      EXPECT_EQ(session.error().kind(), TranscriptionError::Kind::ModelUnusable);
      EXPECT_EQ(session.error().cause(), velmorrith::egress::FailureCause::unusable);
      EXPECT_EQ(session.error().display(), std::string(kSpeechModelUnusable)) << "plain words, no path";
      // The null stream brings no words of the library's own, so there is nothing to look for in
      // the detail.
      if (c.throws_at != "open_stream_null") {
        EXPECT_NE(session.error().detail().find("Protobuf parsing failed"), std::string::npos) << session.error().detail();
      }
      // The next start is served.
      auto again = provider.start(settings);
      // Nothing in this test clears throws_at, so the fake's failure hits one call and the next
      // goes through. The same holds for the repeated push and the second session below.
      ASSERT_TRUE(again.has_value()) << again.error().detail();
      EXPECT_TRUE((*again)->push_audio(AudioSource::Mic, kChunk, 0));
      continue;
    }
    ASSERT_TRUE(session.has_value()) << session.error().detail();
    auto& s = *session;
    // The reset call comes with an endpoint, so a step that ends an utterance is needed to reach
    // it.
    if (c.step == "endpoint") rig.fake.script->steps = {says("hello", true)};
    rig.fake.script->throws_at = c.throws_at;
    if (c.step == "push" || c.step == "endpoint") {
      auto pushed = s->push_audio(AudioSource::Mic, kChunk, 0);
      ASSERT_FALSE(pushed.has_value());
      EXPECT_EQ(pushed.error().kind(), TranscriptionError::Kind::ModelUnusable);
      EXPECT_TRUE(s->push_audio(AudioSource::Mic, kChunk, 20)) << "the stream is tried again";
    } else if (c.step == "configure") {
      auto configured = s->configure({{"term", 1.0f}});
      ASSERT_FALSE(configured.has_value());
      EXPECT_EQ(configured.error().kind(), TranscriptionError::Kind::ModelUnusable);
    } else {
      ASSERT_TRUE(s->push_audio(AudioSource::Mic, kChunk, 0));
      // A failure while finishing the input costs the last text at most. Close still returns its
      // totals, so the caller can always complete the shutdown.
      EXPECT_TRUE(s->close().has_value()) << "the session still closes";
    }
    // The recognizer's lock is free: another session on it opens and decodes.
    auto other = provider.start(settings);
    // The first session still exists here and shares the cached recognizer. A lock left held by
    // the failed call would block this start or the push after it.
    ASSERT_TRUE(other.has_value()) << other.error().detail();
    EXPECT_TRUE((*other)->push_audio(AudioSource::Mic, kChunk, 0));
  }
}

TEST(LocalSession, StartsNoThreadAndCloseLeavesTheCountAsItWas) {
  Rig rig;
  const fs::path root = rig.root();
  // Loaded before the count is taken, so a thread made by loading would already be in the
  // baseline. The later start uses the same root and finds the recognizer in the cache.
  ASSERT_TRUE(rig.cache->load(root).has_value());  // the fake cache starts no unloader
  const std::size_t before = velmorrith::egress_testing::thread_count();
  auto session = rig.start({AudioSource::Mic, AudioSource::Loopback});
  EXPECT_EQ(velmorrith::egress_testing::thread_count(), before);
  ASSERT_TRUE(session->push_audio(AudioSource::Mic, kChunk, 0));
  ASSERT_TRUE(session->close().has_value());
  session.reset();
  EXPECT_TRUE(velmorrith::egress_testing::thread_count_becomes(before));
}

TEST(LocalProvider, IsTheLocalTierOverItsModelRoot) {
  Rig rig;
  // The directory does not exist yet, and building a provider over it is no error; the files are
  // looked for later.
  LocalTranscriptionProvider provider(rig.tmp.path() / "absent", *rig.cache);
  EXPECT_EQ(provider.tier(), TierKind::Local);
  // With a file missing, open loads nothing, downloads nothing and succeeds.
  place_model_files(rig.tmp.path() / "absent");
  // One file missing out of the set is enough to make the model count as not present. Prewarm
  // passes over that quietly, while start below reports it.
  fs::remove(speech_model::model_dir(rig.tmp.path() / "absent") / "tokens.txt");
  ASSERT_TRUE(provider.prewarm().has_value());
  EXPECT_EQ(rig.fake.load_count(), 0u);
  EXPECT_FALSE(rig.cache->loaded_dir().has_value());
  // Nor does start: only the speech model's download fetches its files.
  auto s = provider.start(SessionSettings{{AudioSource::Mic}, {}, {}});
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error(), TranscriptionError::model_load(std::string(kModelFilesNotHere)));
  EXPECT_EQ(rig.fake.load_count(), 0u);
  // With every file present, open loads and keeps it in the cache.
  const fs::path root = rig.root("present");
  // The provider was built over the other root, and open loads the one it is handed: the cache
  // then reports this directory.
  ASSERT_TRUE(provider.open(root).has_value());
  EXPECT_EQ(rig.fake.load_count(), 1u);
  EXPECT_EQ(rig.cache->loaded_dir(), root);
}

TEST(LocalProvider, LoadsWithTheTierSettings) {
  Rig rig;
  const fs::path root = rig.root();
  ASSERT_TRUE(rig.cache->load(root).has_value());
  ASSERT_EQ(rig.fake.load_count(), 1u);
  // The fake loader records each configuration it is given, so the settings can be checked without
  // a real model.
  const RecognizerConfig c = rig.fake.loads->at(0);
  const fs::path dir = speech_model::model_dir(root);
  EXPECT_EQ(c.encoder, (dir / "encoder-epoch-99-avg-1.int8.onnx").string());
  EXPECT_EQ(c.decoder, (dir / "decoder-epoch-99-avg-1.onnx").string());
  EXPECT_EQ(c.joiner, (dir / "joiner-epoch-99-avg-1.int8.onnx").string());
  EXPECT_EQ(c.tokens, (dir / "tokens.txt").string());
  // The vocabulary is optional, unlike the four listed files: its absence leaves the field unset
  // and does not fail the load.
  EXPECT_EQ(c.bpe_vocab, std::nullopt);  // no vocabulary carried: the load goes on without it
  EXPECT_EQ(c.decoding_method, "modified_beam_search");
  EXPECT_EQ(c.max_active_paths, 4);
  EXPECT_EQ(c.num_threads, 1);
  EXPECT_FALSE(c.debug);
  EXPECT_TRUE(c.enable_endpoint);
  EXPECT_EQ(c.hotwords_score, 2.5f);

  // A vocabulary already beside the model is handed on.
  Rig with_vocab;
  const fs::path root2 = with_vocab.root();
  std::ofstream(speech_model::model_dir(root2) / "bpe.vocab") << "<blk>\t0\n";
  ASSERT_TRUE(with_vocab.cache->load(root2).has_value());
  EXPECT_EQ(with_vocab.fake.loads->at(0).bpe_vocab, (speech_model::model_dir(root2) / "bpe.vocab").string());
}

TEST(LocalProvider, AModelRootThatIsNotUtf8IsRefused) {
  Rig rig;
  const fs::path root = rig.tmp.path() / "bad-\xff-dir";
  // The files are really there, so the refusal can only come from the path's text and not from a
  // missing file.
  place_model_files(root);
  auto r = rig.cache->load(root);
  ASSERT_FALSE(r.has_value());
  // In the message the bad byte \xff is replaced by U+FFFD, whose UTF-8 bytes are EF BF BD, so the
  // error text itself stays valid UTF-8.
  const std::string shown = (rig.tmp.path() / "bad-\xEF\xBF\xBD-dir").string() + "/" +
                            std::string(speech_model::kModelDirName) + "/encoder-epoch-99-avg-1.int8.onnx";
  EXPECT_EQ(r.error().display(), "could not load local transcription model: " + shown + " is not valid UTF-8");
  // The path is turned down before the loader is called, so the library never sees bytes it might
  // not accept.
  EXPECT_EQ(rig.fake.load_count(), 0u);
  EXPECT_EQ(path_text("/ok/naïve").value(), "/ok/naïve");
}

// ---- the cache

TEST(RecognizerCache, SharesOneRecognizerPerDirectoryAndReplacesItForAnother) {
  Rig rig;
  const fs::path a = rig.root("a");
  const fs::path b = rig.root("b");
  auto s1 = rig.cache->load(a);
  auto s2 = rig.cache->load(a);
  ASSERT_TRUE(s1 && s2);
  EXPECT_EQ(s1->get(), s2->get());
  EXPECT_EQ(rig.fake.load_count(), 1u);
  EXPECT_EQ(rig.fresh_loads, 1);  // reuse starts no unloader

  // The cache holds one recognizer at a time: loading another directory takes the place of the
  // first and counts as a fresh load.
  auto other = rig.cache->load(b);
  ASSERT_TRUE(other);
  EXPECT_NE(other->get(), s1->get());
  EXPECT_EQ(rig.cache->loaded_dir(), b);
  EXPECT_EQ(rig.fresh_loads, 2);
  // The replaced one lives on in whoever holds it.
  EXPECT_EQ(rig.fake.script->recognizers_alive, 2);
  // Both holders have to let go before the first recognizer is destroyed. The one that remains is
  // for the second directory, held by the cache and by other.
  s1->reset();
  s2->reset();
  EXPECT_EQ(rig.fake.script->recognizers_alive, 1);
}

TEST(RecognizerCache, TwoLoadsAtOnceLoadOnce) {
  Rig rig;
  const fs::path root = rig.root();
  std::shared_ptr<Recognizer> got[2];
  {
    std::jthread t1([&] { got[0] = rig.cache->load(root).value(); });
    std::jthread t2([&] { got[1] = rig.cache->load(root).value(); });
  }
  EXPECT_EQ(got[0], got[1]);
  EXPECT_EQ(rig.fake.load_count(), 1u);
}

TEST(RecognizerCache, AHeldRecognizerStaysHoweverOld) {
  Rig rig;
  auto session = rig.start({AudioSource::Mic});
  // Twelve times the idle limit of 300 s, yet the recognizer stays, because the session still
  // holds it. Once close lets go, the age is already past the limit and the next check unloads it
  // at once.
  rig.clock->advance(3600s);
  EXPECT_FALSE(rig.cache->unload_if_idle());
  EXPECT_TRUE(rig.cache->loaded_dir().has_value());
  ASSERT_TRUE(session->close().has_value());
  EXPECT_TRUE(rig.cache->unload_if_idle());
  EXPECT_FALSE(rig.cache->loaded_dir().has_value());
  EXPECT_EQ(rig.fake.script->recognizers_alive, 0);
}

// A manual clock that counts the sleeps begun on it, so a test knows when a loop has finished
// the pass after a wake-up.
class CountingClock final : public velmorrith::support::Clock {
 public:
  explicit CountingClock(std::shared_ptr<ManualClock> inner) : inner_(std::move(inner)) {}
  WallTime now() const override { return inner_->now(); }
  MonoTime monotonic_now() const override { return inner_->monotonic_now(); }
  // The count goes up before the inner sleep begins, so the count alone does not prove that the
  // sleeper is waiting; wait_for_sleeps checks that separately.
  bool sleep_for(Duration d, std::stop_token stop) override {
    {
      std::lock_guard lk(m_);
      ++sleeps_;
    }
    cv_.notify_all();
    return inner_->sleep_for(d, stop);
  }
  // Waits until `n` sleeps have begun and the sleeper is blocked on the inner clock.
  bool wait_for_sleeps(int n) {
    // Two steps are needed. The count shows which pass the loop has reached, and wait_for_blocked
    // shows that it really sleeps on the manual clock. Advancing between the two would start the
    // sleep from the later time and shift every check. The 10 s are real time and turn a hang into
    // a failure.
    std::unique_lock lk(m_);
    if (!cv_.wait_for(lk, 10s, [&] { return sleeps_ >= n; })) return false;
    lk.unlock();
    return inner_->wait_for_blocked(1);
  }

 protected:
  // The base class requires this member. A call to it fails the test, so a cache that began to
  // wait in another way would be noticed.
  bool wait_until_impl(std::unique_lock<std::mutex>&, std::condition_variable&, MonoTime, PredFn, void*) override {
    ADD_FAILURE() << "not used by the cache";
    return false;
  }

 private:
  std::shared_ptr<ManualClock> inner_;
  std::mutex m_;
  std::condition_variable cv_;
  // Guarded by m_, since the loop's thread raises it while the test's thread waits on it.
  int sleeps_ = 0;
};

TEST(RecognizerCache, AnUnusedRecognizerGoesAtTheFirstCheckWhereItIs300SecondsOld) {
  // The load falls at different points of the 30 s rhythm. Loaded at 0, it goes at 300 s, aged
  // 300. Loaded at 10, it is 290 s old at that check and goes at 330 s, aged 320. Loaded at 29, it
  // goes at 330 s, aged 301.
  for (int load_at : {0, 10, 29}) {
    SCOPED_TRACE(load_at);
    auto manual = std::make_shared<ManualClock>();
    auto clock = std::make_shared<CountingClock>(manual);
    FakeLoader fake;
    speech_model::ModelSource source = speech_model::default_source();
    source.origins.clear();
    // The last option, the hook for fresh loads, is empty, so no idle thread is started by loading
    // and the loop below is the only one checking this cache.
    RecognizerCache cache({clock, fake.loader(), source, {}});
    TempDir tmp{"local"};
    const fs::path root = tmp.path() / "m";
    place_model_files(root);

    // Declared after the cache, so it is stopped and joined before the cache is destroyed, also
    // when an assertion leaves the loop early.
    std::jthread unloader([&](std::stop_token st) { cache.idle_loop(st); });
    // The loop sleeps before its first check. Waiting for that sleep fixes the loop's start at 0
    // on the clock, from which all later checks are counted.
    ASSERT_TRUE(clock->wait_for_sleeps(1));
    manual->advance(std::chrono::seconds(load_at));
    ASSERT_TRUE(cache.load(root).has_value());
    // Checks every 30 s from the loop's start; the first at which the load is >= 300 s old
    // empties the slot, between 300 and 330 s after the load.
    int check = 0;
    std::int64_t since_start = load_at;  // seconds on the clock since the loop began
    while (cache.loaded_dir().has_value()) {
      ++check;
      // Twenty checks are 600 s, well past the expected 330, so a recognizer that is never
      // unloaded ends in a failure and not in an endless loop.
      ASSERT_LE(check, 20);
      // The first step is shortened by the time already passed: with a load at 29 s it is 1 s, and
      // each later step is 30 s. The clock thus lands exactly on each check.
      manual->advance(std::chrono::seconds(check * 30 - since_start));
      since_start = check * 30;
      // The sleep numbered check + 1 begins only after that check is done, so the loop condition
      // reads the slot after the check and not during it.
      ASSERT_TRUE(clock->wait_for_sleeps(check + 1));
    }
    const std::int64_t age = since_start - load_at;
    EXPECT_GE(age, 300);
    EXPECT_LT(age, 330);
    unloader.request_stop();
  }
}

TEST(RecognizerCache, UnloadsAtExactly300Seconds) {
  Rig rig;
  ASSERT_TRUE(rig.cache->load(rig.root()).has_value());
  // One second short of the limit the recognizer stays, and at exactly 300 s it goes: the limit
  // itself counts as idle long enough.
  rig.clock->advance(299s);
  EXPECT_FALSE(rig.cache->unload_if_idle());
  rig.clock->advance(1s);
  EXPECT_TRUE(rig.cache->unload_if_idle());
  // Reuse refreshes last_used.
  ASSERT_TRUE(rig.cache->load(rig.root()).has_value());
  rig.clock->advance(200s);
  // At the last check 400 s have passed since the fresh load but only 200 s since this reuse.
  // Without the refresh the recognizer would be unloaded there.
  ASSERT_TRUE(rig.cache->load(rig.root()).has_value());
  rig.clock->advance(200s);
  EXPECT_FALSE(rig.cache->unload_if_idle());
}

TEST(RecognizerCache, ALoadFailureKeepsWhatWasCached) {
  Rig rig;
  const fs::path a = rig.root("a");
  ASSERT_TRUE(rig.cache->load(a).has_value());
  // The slot is left alone until a new recognizer is ready, so a failed load costs nothing that
  // was already working.
  auto missing = rig.cache->load(rig.tmp.path() / "nothing-here");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error(), TranscriptionError::model_load(std::string(kModelFilesNotHere))) << "nothing is fetched";
  // A refused load leaves no trace on the disk, not even an empty model directory.
  EXPECT_FALSE(fs::exists(speech_model::model_dir(rig.tmp.path() / "nothing-here")));
  EXPECT_EQ(rig.cache->loaded_dir(), a);

  // A second cache whose files are present but whose loader fails. This covers an error from the
  // library itself, after the check for files has passed, and the slot must stay empty.
  RecognizerCache failing({rig.clock,
                           [](const RecognizerConfig&) -> Result<std::unique_ptr<StreamingRecognizer>> {
                             return std::unexpected(TranscriptionError::model_load("OnlineRecognizer::create returned None"));
                           },
                           rig.cache->source(),
                           {}});
  auto r = failing.load(a);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().display(), "could not load local transcription model: OnlineRecognizer::create returned None");
  EXPECT_FALSE(failing.loaded_dir().has_value());
}

// Reads the name of each thread of this process from Linux's /proc. The kernel keeps at most 15
// characters of a thread name, and "local-asr-idle" has 14, so it can be compared whole. A thread
// that ends during the scan yields an empty line and is not counted.
std::size_t threads_named(std::string_view name) {
  std::size_t n = 0;
  for (const auto& task : fs::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string line;
    std::getline(comm, line);
    if (line == name) ++n;
  }
  return n;
}

TEST(RecognizerCache, ManyFreshLoadsStartExactlyOneIdleThread) {
  Rig rig;
  speech_model::ModelSource source = rig.cache->source();
  // The hook runs outside the cache's lock, so loads on several threads call it at once.
  std::atomic<int> fresh{0};
  RecognizerCache cache({rig.clock, rig.fake.loader(), source, [&] {
                           ++fresh;
                           start_idle_unloader();
                         }});
  const fs::path a = rig.root("a");
  const fs::path b = rig.root("b");
  std::vector<std::jthread> loaders;
  for (int i = 0; i < 8; ++i) {
    // Odd numbers load a and even ones b, so the threads keep replacing each other's recognizer
    // and cause several fresh loads.
    loaders.emplace_back([&, i] { ASSERT_TRUE(cache.load(i % 2 ? a : b).has_value()); });
  }
  // Destroying the threads joins them, so the count read next is final.
  loaders.clear();
  // Each directory needs at least one fresh load. The exact number depends on how the threads
  // interleave and can reach 8, so only the lower bound is checked.
  EXPECT_GE(fresh.load(), 2);
  // The thread names itself as it starts, a moment after it was made.
  for (int i = 0; i < 2000 && threads_named("local-asr-idle") == 0; ++i) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(threads_named("local-asr-idle"), 1u);
  const int before = fresh.load();
  // When the first load succeeds the second is not tried, so this adds one fresh load at most, or
  // none if b is still in the slot.
  ASSERT_TRUE(cache.load(b).has_value() || cache.load(a).has_value());
  EXPECT_LE(fresh.load(), before + 1);
  EXPECT_EQ(threads_named("local-asr-idle"), 1u);
}

TEST(RecognizerCache, ReuseCallsNoUnloaderStart) {
  Rig rig;
  const fs::path a = rig.root("a");
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(rig.cache->load(a).has_value());
  EXPECT_EQ(rig.fresh_loads, 1);
}

// ---- hotwords

TEST(Hotwords, NormaliseAsTheRecognizerTakesThem) {
  // A run of characters that are neither letters, digits nor the plain apostrophe becomes one
  // space, and spaces at the ends are dropped. The curly apostrophe is not the plain one, so it
  // splits the word. Letters outside ASCII are kept but not raised to capitals.
  const std::pair<std::string, std::string> cases[] = {
      {"Ravensworth", "RAVENSWORTH"},
      {"o'Brien-Smith", "O'BRIEN SMITH"},
      {"R&D", "R D"},
      {"3d  printing", "3D PRINTING"},
      {"don\u2019t", "DON T"},
      {"na\u00efve caf\u00e9", "NA\u00efVE CAF\u00e9"},
      {"\t  lead\n", "LEAD"},
      {"\u00c9cole", "\u00c9COLE"},
      {"\u0663\u0664 x", "\u0663\u0664 X"},  // Arabic-Indic digits are numeric
      {"   ", ""},
      {"#$%&*", ""},
      {"", ""},
  };
  for (const auto& [term, phrase] : cases) EXPECT_EQ(normalize_hotword(term), phrase) << term;

  const std::vector<std::string> terms{"R&D", "  ", "r d", "", "!?", "Kubernetes"};
  // Terms without a phrase vanish, while the order and the duplicates are kept: "R&D" and "r d"
  // both become "R D" and both stay.
  EXPECT_EQ(hotword_phrases(terms), (std::vector<std::string>{"R D", "R D", "KUBERNETES"}));
  EXPECT_TRUE(hotword_phrases(std::vector<std::string>{}).empty());
  EXPECT_EQ(hotword_text(std::vector<KeyTerm>{{"a-b", 1.0f}, {"--", 1.0f}, {"c", 1.0f}}), "A B\nC");
}

TEST(Hotwords, FuzzedTermsGiveWellFormedPhrases) {
  std::mt19937 rng(32);
  // Valid characters are mixed with broken UTF-8: a byte that is never valid, a lead byte without
  // its follower, and the first two bytes of a three-byte character.
  const std::vector<std::string> pieces = {"a", "Z", " ", "\t", "'", "\u2019", "-", "&", "\u00e9", "\u00c9", "9",
                                           "\u0663", "\xFF", "\xC3", "\xE2\x82", "\U0001F600", "\u00a0", "\n", "_"};
  std::uniform_int_distribution<std::size_t> pick(0, pieces.size() - 1);
  std::uniform_int_distribution<int> len(0, 30);
  std::uniform_int_distribution<int> byte(0, 255);
  for (int i = 0; i < 5000; ++i) {
    std::string term;
    const int n = len(rng);
    for (int k = 0; k < n; ++k) {
      // Every third position is a raw byte from 0 to 255. It may complete or break the piece
      // beside it, which gives sequences that the list alone would not.
      if (k % 3 == 0) term.push_back(static_cast<char>(byte(rng)));
      else term += pieces[pick(rng)];
    }
    const std::string p = normalize_hotword(term);
    ASSERT_TRUE(velmorrith::unicode::is_valid_utf8(p)) << i;
    // A term may leave nothing at all, which is a proper result. The checks below need a first and
    // a last character.
    if (p.empty()) continue;
    ASSERT_NE(p.front(), ' ');
    ASSERT_NE(p.back(), ' ');
    ASSERT_EQ(p.find("  "), std::string::npos);
    // Only ASCII small letters are ruled out; one such as é may remain, as in the cases above.
    for (char c : p) ASSERT_FALSE(c >= 'a' && c <= 'z') << p;
    ASSERT_EQ(p.find_first_of("\t\n-&_"), std::string::npos) << p;
    ASSERT_EQ(normalize_hotword(p), p);  // a phrase is its own normal form
  }
}

TEST(RecognizerResult, ReadsOnlyTheText) {
  // The other fields are parsed but not kept.
  EXPECT_EQ(read_result(R"({"text":"hi there","tokens":["hi"],"is_final":false})")->text, "hi there");
  EXPECT_FALSE(read_result("").has_value());
  EXPECT_FALSE(read_result("[]").has_value());
  EXPECT_FALSE(read_result(R"({"text":3})").has_value());
  // The document must end with the object: anything but white space after it makes the whole
  // result unreadable.
  EXPECT_FALSE(read_result(R"({"text":"a"} x)").has_value());
  // Bytes that are not UTF-8, in the text, in a key and in another string, are refused.
  EXPECT_FALSE(read_result("{\"text\":\"\x80\"}").has_value());
  EXPECT_FALSE(read_result("{\"\x80\":1,\"text\":\"a\"}").has_value());
  EXPECT_FALSE(read_result("{\"text\":\"a\",\"tokens\":[\"\xC3\"]}").has_value());
  EXPECT_EQ(read_result(R"( {"tokens":[1,{"a":[]}],"text":"caf\u00e9 \ud83d\ude00","text":5} )")->text,
            "caf\u00e9 \U0001F600");
}

// What the fuzzed documents exercised, as cases: escapes in keys and text, faulty numbers,
// literals and strings anywhere in the document, stray bytes, and the nesting limit.
TEST(RecognizerResult, ReadsTextOnlyFromAStrictJsonObject) {
  // Puts the arrays before the text, so the reader has to get through them to reach it. With 2
  // levels the document is {"a":[[]],"text":"x"}; the outer object adds one more level to the
  // number given.
  const auto nested = [](int levels) {
    return "{\"a\":" + std::string(levels, '[') + std::string(levels, ']') + ",\"text\":\"x\"}";
  };
  const struct {
    std::string doc;
    // No value means that the document must be refused, which differs from an empty text:
    // {"text":""} is a good result that says nothing.
    std::optional<std::string> text;
  } cases[] = {
      {R"({"t\u0065xt":"a"})", "a"},
      {R"({"text ":"a"})", std::nullopt},
      {R"({"text":"a","text":"b"})", "a"},
      {R"({"text":5,"text":"b"})", std::nullopt},
      {R"({"text":null})", std::nullopt},
      {R"({})", std::nullopt},
      {R"({"text":""})", ""},
      {" \n{\"text\":\"\\\"q\\\\\"}\t", "\"q\\"},
      {R"({"text":"\u00e9\n\/"})", "\u00e9\n/"},
      {R"({"text":"\ud83d"})", std::nullopt},
      {R"({"text":"\ude00"})", std::nullopt},
      {R"({"text":"\x"})", std::nullopt},
      {R"({"text":"\u12"})", std::nullopt},
      {"{\"text\":\"\x01\"}", std::nullopt},
      {"{\"text\":\"a\"}\xFF", std::nullopt},
      {R"({"a":-0.5e+3,"b":1E-2,"c":[true,false,null],"text":"x"})", "x"},
      {R"({"a":01,"text":"x"})", std::nullopt},
      {R"({"a":1.,"text":"x"})", std::nullopt},
      {R"({"a":-,"text":"x"})", std::nullopt},
      {R"({"a":.5,"text":"x"})", std::nullopt},
      {R"({"a":+1,"text":"x"})", std::nullopt},
      {R"({"a":nul,"text":"x"})", std::nullopt},
      {R"({"a":tru,"text":"x"})", std::nullopt},
      {R"({text:"x"})", std::nullopt},
      {R"({"text":"x",})", std::nullopt},
      {R"({"a":[1,],"text":"x"})", std::nullopt},
      {R"({"a" : {"b":[]} , "text" : "x"})", "x"},
      {R"({"text":"x"})" "}", std::nullopt},
      {nested(127), "x"},  // 128 levels with the outer object
      {nested(128), std::nullopt},
  };
  for (const auto& c : cases) {
    const auto got = read_result(c.doc);
    // Stops at the first disagreement over whether the document is readable at all, so the text is
    // compared only when both sides have one.
    ASSERT_EQ(got.has_value(), c.text.has_value()) << c.doc;
    if (got) {
      EXPECT_EQ(got->text, *c.text) << c.doc;
    }
  }
}

}  // namespace
