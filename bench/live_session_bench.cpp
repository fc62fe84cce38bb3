// Cost of the live transcript road from a speech-to-text event to the front end.
//
// Speech (espeak-ng, 48 kHz stereo, repeated to fill the run) plays from the WAV-file audio
// backend as both captured sources; both conditioning chains with the real voice model feed a
// scripted speech tier (the recognizer's weights are not on this machine), and the transcript
// pump drains it. Measured in one run:
//
// 1. Event to emit: from the moment the tier sends an event to the moment its "transcript-event"
//    reaches the application's listeners, p50 and p99, beside a bare App::emit of the same
//    payloads to the same listener (goal: p99 at most the pump's 50 ms pass plus 1.2 x the bare
//    emit's p99).
// 2. Endpoint timing: from the last transcript event of a turn to its "asr-endpoint-event",
//    against the 400 ms rule (a question) and the 700 ms rule (a statement) (goal: at most 1.15 x
//    each, p99).
//
// Usage: live_session_bench [seconds of speech per sentence kind, default 60]

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <thread>

#include "app/app_context.hpp"
#include "live/dsp_chain.hpp"
#include "live/transcript_pump.hpp"
#include "percentiles.hpp"
#include "support/scripted_tier.hpp"
#include "velmorrith/audio-capture/capture_stream.hpp"
#include "velmorrith/core-algo/policy/turn/history.hpp"
#include "velmorrith/platform/ai_engine.hpp"
#include "velmorrith/platform/onnx_runtime.hpp"
#include "velmorrith/platform/shell_testing.hpp"
#include "velmorrith/vad/silero_vad.hpp"
#include "velmorrith/vad_testing/recordings.hpp"

namespace {

using namespace velmorrith;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
namespace shell = platform::shell;
using Steady = std::chrono::steady_clock;
using transcription::AudioSource;

double ms(Steady::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// The sentence spoken once, padded, then repeated (by sox) to about `seconds`.
std::optional<fs::path> speech_file(const fs::path& dir, const std::string& name, const std::string& text, int seconds) {
  auto one = vad_testing::spoken(dir, name, text, 48000, 2, 0.3, 1.7);
  if (!one) return std::nullopt;
  const fs::path single = vad_testing::private_dir(dir) / (name + ".wav");
  const double length = static_cast<double>(one->samples.size() / 2) / 48000.0;
  const int repeats = std::max(1, static_cast<int>(seconds / length));
  const fs::path out = dir / (name + "-long.wav");
  if (!vad_testing::run_program({"sox", single.string(), out.string(), "repeat", std::to_string(repeats - 1)})) {
    return std::nullopt;
  }
  return out;
}

struct Figures {
  std::vector<double> event_to_emit_ms;
  std::vector<double> bare_emit_ms;
  std::map<std::string, std::vector<double>> endpoint_ms;  // by reason
};

// One run: `seconds` of the sentence through both chains, the pump and the scripted tier.
bool run(const fs::path& wav, const std::string& sentence, int seconds, Figures& out) {
  auto ctx = std::make_shared<const desktop::app::AppContext>(desktop::app::build_app_context());
  shell::TestShell shell(shell::Builder{}, desktop::app::shell_context(ctx));
  shell::App& app = shell.app();

  std::mutex m;
  std::vector<Steady::time_point> sent;                                    // tier send times, in order
  std::vector<std::pair<Steady::time_point, std::string>> transcripts;     // arrivals of transcript events
  std::vector<std::pair<Steady::time_point, std::string>> endpoints;       // arrivals of end-of-turn events
  std::map<int, Steady::time_point> last_transcript;                       // by source, at each end of turn
  app.listen(std::nullopt, [&](const shell::EventMessage& e) {
    const auto now = Steady::now();
    std::lock_guard lock(m);
    if (e.name == "transcript-event") transcripts.emplace_back(now, e.payload);
    if (e.name == "asr-endpoint-event" && e.payload.find("end_of_turn") != std::string::npos) endpoints.emplace_back(now, e.payload);
  });

  desktop::testing_tier::ScriptOptions options;
  options.quiet_us = 1'000'000;  // after both timer rules, so the pump's own rules end each turn
  options.send_turn = false;
  options.on_send = [&](const transcription::TranscriptionEvent&) {
    std::lock_guard lock(m);
    sent.push_back(Steady::now());
  };
  auto clock = support::system_clock();
  const auto start = clock->monotonic_now();
  auto session = std::make_shared<desktop::live::SharedSession>(
      "session lock", std::make_unique<desktop::testing_tier::ScriptedSession>(sentence, options));
  auto endpointer = std::make_shared<desktop::live::SharedEndpointer>(
      "endpointer lock", transcription::endpoint::Endpointer(400'000, 700'000, 45'000'000));
  auto stop = std::make_shared<std::atomic<bool>>(false);
  auto stats = std::make_shared<desktop::live::BridgeStatistics>();
  auto last_voice = std::make_shared<desktop::live::LastVoiceClock>(start);
  auto spans = std::make_shared<desktop::live::SpeechSpans>();

  audio_capture::CaptureContext cap{platform::audio::file_host({wav, wav}), clock};
  audio_capture::RawClaims claims;
  claims.capture = {true, true};
  claims.exp = clock->unix_ms() + 3'600'000;
  std::vector<audio_capture::CaptureStream> streams;
  std::vector<std::thread> threads;
  for (AudioSource source : {AudioSource::Mic, AudioSource::Loopback}) {
    auto stream = audio_capture::start_capture(cap, source, 480'000, claims);
    if (!stream) return false;
    auto voice = vad::SileroVad::load(VELMORRITH_SILERO_MODEL);
    if (!voice) {
      std::fprintf(stderr, "voice model: %s\n", voice.error().display().c_str());
      return false;
    }
    desktop::live::DspChain c;
    c.source = source;
    c.voice = std::move(*voice);
    c.clock = clock;
    c.base = start;
    c.capture = desktop::live::CaptureFeed{stream->ring(), stream->jitter(), stream->sample_rate_slot(), stream->channels_slot()};
    c.statistics = stats;
    c.stop = stop;
    c.paused = std::make_shared<std::atomic<bool>>(false);
    c.last_voice = last_voice;
    c.spans = spans;
    c.endpointer = endpointer;
    c.session = session;
    threads.emplace_back([c = std::move(c)]() mutable { desktop::live::dsp_chain_thread(std::move(c)); });
    streams.push_back(std::move(*stream));
  }
  // No folder is indexed and no embedder loaded here: the speculative search answers an error
  // (what an empty store costs is not this road's) and no final reaches a dispatch.
  desktop::live::LiveAnswerHooks answer;
  answer.search_local = [](platform::shell::App&, std::string_view) -> std::expected<std::vector<std::string>, std::string> {
    return std::unexpected(std::string("no folder is indexed"));
  };
  answer.dispatch = [](const desktop::live::LiveAnswerContext&, transcription::AudioSource, const std::string&,
                       const desktop::live::EmbedderPtr&) {};
  desktop::live::PumpInputs pump{shell.handle(), clock, start, std::make_shared<turn_policy::QuestionHistory>(), stop, endpointer,
                                 session, spans, nullptr, false, turn_policy::MicQuestions::Off, std::move(answer), {}, {}};
  threads.emplace_back([pump]() mutable { desktop::live::transcript_event_pump(std::move(pump)); });

  std::this_thread::sleep_for(std::chrono::seconds(seconds + 3));
  stop->store(true);
  for (auto& t : threads) t.join();
  for (auto& s : streams) s.stop();

  std::vector<std::string> payloads;
  {
    std::lock_guard lock(m);
    const std::size_t n = std::min(sent.size(), transcripts.size());
    for (std::size_t i = 0; i < n; ++i) out.event_to_emit_ms.push_back(ms(transcripts[i].first - sent[i]));
    // Each end of turn against the last transcript event of its source before it.
    for (const auto& [at, payload] : endpoints) {
      const std::string source =
          payload.find("\"source\":\"mic\"") != std::string::npos ? "\"source\":\"mic\"" : "\"source\":\"loopback\"";
      std::optional<Steady::time_point> last;
      for (const auto& [t, p] : transcripts) {
        if (t > at) break;
        if (p.find(source) != std::string::npos) last = t;
      }
      if (!last) continue;
      const std::string reason = payload.find("semantic") != std::string::npos      ? "semantic"
                                 : payload.find("fixed_timer") != std::string::npos ? "fixed_timer"
                                                                                    : "provider_signal";
      out.endpoint_ms[reason].push_back(ms(at - *last));
    }
    for (const auto& [t, p] : transcripts) payloads.push_back(p);
    transcripts.clear();
  }
  // The bare emit of the same payloads to the same listener.
  for (const auto& p : payloads) {
    const auto t0 = Steady::now();
    (void)app.emit("transcript-event", p);
    std::lock_guard lock(m);
    if (!transcripts.empty()) out.bare_emit_ms.push_back(ms(transcripts.back().first - t0));
    transcripts.clear();
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  const int seconds = argc > 1 ? std::max(10, std::atoi(argv[1])) : 60;
  auto runtime = platform::ort::Runtime::load(VELMORRITH_ORT_LIBRARY_PATH);
  if (!runtime) {
    std::fprintf(stderr, "runtime: %s\n", runtime.error().message.c_str());
    return 1;
  }
  ai_engine::commit(*runtime);
  const fs::path dir = fs::temp_directory_path() / ("velmorrith-live-bench-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  const std::string question = "What is the retention period for backups?";
  const std::string statement = "We keep the nightly backups for a month";
  auto q = speech_file(dir, "question", question, seconds);
  auto s = speech_file(dir, "statement", statement, seconds);
  if (!q || !s) {
    std::fprintf(stderr, "could not make the speech with espeak-ng and sox\n");
    return 1;
  }
  Figures f;
  if (!run(*q, question, seconds, f) || !run(*s, statement, seconds, f)) return 1;
  fs::remove_all(dir);

  auto e = bench::percentiles(f.event_to_emit_ms);
  auto b = bench::percentiles(f.bare_emit_ms);
  const double goal = 50.0 + 1.2 * b.p99;
  std::printf("event to emit (%zu events): p50 %.3f ms, p99 %.3f ms; bare emit: p50 %.4f ms, p99 %.4f ms\n",
              f.event_to_emit_ms.size(), e.p50, e.p99, b.p50, b.p99);
  std::printf("  goal p99 <= 50 ms + 1.2 x bare p99 = %.3f ms: %s\n", goal, e.p99 <= goal ? "met" : "NOT met");
  for (auto& [reason, v] : f.endpoint_ms) {
    auto p = bench::percentiles(v);
    const double rule = reason == "semantic" ? 400.0 : reason == "fixed_timer" ? 700.0 : 0.0;
    std::printf("end of turn, %s (%zu): p50 %.1f ms, p99 %.1f ms", reason.c_str(), v.size(), p.p50, p.p99);
    if (rule > 0) std::printf(" = %.3f x %.0f ms (goal <= 1.15): %s", p.p99 / rule, rule, p.p99 <= 1.15 * rule ? "met" : "NOT met");
    std::printf("\n");
  }
  return 0;
}
