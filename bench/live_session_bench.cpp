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

// When the tier sent each event and when the application's listener saw what came of it.
struct Arrivals {
  std::mutex m;                                                         // guards the three lists
  std::vector<Steady::time_point> sent;                                 // tier send times, in order
  std::vector<std::pair<Steady::time_point, std::string>> transcripts;  // arrivals of transcript events
  std::vector<std::pair<Steady::time_point, std::string>> endpoints;    // arrivals of end-of-turn events
};

void listen_for_arrivals(shell::App& app, Arrivals& a) {
  app.listen(std::nullopt, [&a](const shell::EventMessage& e) {
    const auto now = Steady::now();
    std::lock_guard lock(a.m);
    if (e.name == "transcript-event") a.transcripts.emplace_back(now, e.payload);
    if (e.name == "asr-endpoint-event" && e.payload.find("end_of_turn") != std::string::npos) a.endpoints.emplace_back(now, e.payload);
  });
}

// What both conditioning chains and the pump share: the scripted tier, the endpointer and the
// session's clocks and counters.
struct Road {
  std::shared_ptr<support::Clock> clock;
  support::Clock::MonoTime start;
  std::shared_ptr<desktop::live::SharedSession> session;
  std::shared_ptr<desktop::live::SharedEndpointer> endpointer;
  std::shared_ptr<std::atomic<bool>> stop;
  std::shared_ptr<desktop::live::BridgeStatistics> stats;
  std::shared_ptr<desktop::live::LastVoiceClock> last_voice;
  std::shared_ptr<desktop::live::SpeechSpans> spans;
};

Road make_road(const std::string& sentence, Arrivals& a) {
  desktop::testing_tier::ScriptOptions options;
  options.quiet_us = 1'000'000;  // after both timer rules, so the pump's own rules end each turn
  options.send_turn = false;
  options.on_send = [&a](const transcription::TranscriptionEvent&) {
    std::lock_guard lock(a.m);
    a.sent.push_back(Steady::now());
  };
  Road road;
  road.clock = support::system_clock();
  road.start = road.clock->monotonic_now();
  road.session = std::make_shared<desktop::live::SharedSession>(
      "session lock", std::make_unique<desktop::testing_tier::ScriptedSession>(sentence, options));
  road.endpointer = std::make_shared<desktop::live::SharedEndpointer>(
      "endpointer lock", transcription::endpoint::Endpointer(400'000, 700'000, 45'000'000));
  road.stop = std::make_shared<std::atomic<bool>>(false);
  road.stats = std::make_shared<desktop::live::BridgeStatistics>();
  road.last_voice = std::make_shared<desktop::live::LastVoiceClock>(road.start);
  road.spans = std::make_shared<desktop::live::SpeechSpans>();
  return road;
}

// The capture streams of the WAV file as both sources and the threads that read them: a
// conditioning chain each, then the transcript pump.
struct Running {
  std::vector<audio_capture::CaptureStream> streams;
  std::vector<std::thread> threads;
};

// Starts a conditioning chain with the real voice model on each captured source; false when a
// source or the model does not start (what started is left in `running` to be stopped).
bool start_chains(const fs::path& wav, const Road& road, Running& running) {
  audio_capture::CaptureContext cap{platform::audio::file_host({wav, wav}), road.clock};
  audio_capture::RawClaims claims;
  claims.capture = {true, true};
  claims.exp = road.clock->unix_ms() + 3'600'000;
  for (AudioSource source : {AudioSource::Mic, AudioSource::Loopback}) {
    auto stream = audio_capture::start_capture(cap, source, 480'000, claims);
    if (!stream) {
      std::fprintf(stderr, "capture: %s\n", stream.error().message().c_str());
      return false;
    }
    auto voice = vad::SileroVad::load(VELMORRITH_SILERO_MODEL);
    if (!voice) {
      std::fprintf(stderr, "voice model: %s\n", voice.error().display().c_str());
      return false;
    }
    desktop::live::DspChain c;
    c.source = source;
    c.voice = std::move(*voice);
    c.clock = road.clock;
    c.base = road.start;
    c.capture = desktop::live::CaptureFeed{stream->ring(), stream->jitter(), stream->sample_rate_slot(), stream->channels_slot()};
    c.statistics = road.stats;
    c.stop = road.stop;
    c.paused = std::make_shared<std::atomic<bool>>(false);
    c.last_voice = road.last_voice;
    c.spans = road.spans;
    c.endpointer = road.endpointer;
    c.session = road.session;
    running.threads.emplace_back([c = std::move(c)]() mutable { desktop::live::dsp_chain_thread(std::move(c)); });
    running.streams.push_back(std::move(*stream));
  }
  return true;
}

void start_pump(shell::TestShell& shell, const Road& road, Running& running) {
  // No folder is indexed and no embedder loaded here: the speculative search answers an error
  // (what an empty store costs is not this road's) and no final reaches a dispatch.
  desktop::live::LiveAnswerHooks answer;
  answer.search_local = [](platform::shell::App&, std::string_view) -> std::expected<std::vector<std::string>, std::string> {
    return std::unexpected(std::string("no folder is indexed"));
  };
  answer.dispatch = [](const desktop::live::LiveAnswerContext&, transcription::AudioSource, const std::string&,
                       const desktop::live::EmbedderPtr&) {};
  desktop::live::PumpInputs pump{shell.handle(), road.clock, road.start, std::make_shared<turn_policy::QuestionHistory>(),
                                 road.stop, road.endpointer, road.session, road.spans, nullptr, false,
                                 turn_policy::MicQuestions::Off, std::move(answer), {}, {}};
  running.threads.emplace_back([pump]() mutable { desktop::live::transcript_event_pump(std::move(pump)); });
}

void stop_road(const Road& road, Running& running) {
  road.stop->store(true);
  for (auto& t : running.threads) t.join();
  for (auto& s : running.streams) s.stop();
}

// The event-to-emit and end-of-turn figures from what arrived; returns the transcript payloads
// (for the bare emit) and leaves no transcript arrival behind.
std::vector<std::string> collect_figures(Arrivals& a, Figures& out) {
  std::vector<std::string> payloads;
  std::lock_guard lock(a.m);
  const std::size_t n = std::min(a.sent.size(), a.transcripts.size());
  for (std::size_t i = 0; i < n; ++i) out.event_to_emit_ms.push_back(ms(a.transcripts[i].first - a.sent[i]));
  // Each end of turn against the last transcript event of its source before it.
  for (const auto& [at, payload] : a.endpoints) {
    const std::string source =
        payload.find("\"source\":\"mic\"") != std::string::npos ? "\"source\":\"mic\"" : "\"source\":\"loopback\"";
    std::optional<Steady::time_point> last;
    for (const auto& [t, p] : a.transcripts) {
      if (t > at) break;
      if (p.find(source) != std::string::npos) last = t;
    }
    if (!last) continue;
    const std::string reason = payload.find("semantic") != std::string::npos      ? "semantic"
                               : payload.find("fixed_timer") != std::string::npos ? "fixed_timer"
                                                                                  : "provider_signal";
    out.endpoint_ms[reason].push_back(ms(at - *last));
  }
  for (const auto& [t, p] : a.transcripts) payloads.push_back(p);
  a.transcripts.clear();
  return payloads;
}

// The bare emit of the same payloads to the same listener.
void bare_emit_figures(shell::App& app, Arrivals& a, const std::vector<std::string>& payloads, Figures& out) {
  for (const auto& p : payloads) {
    const auto t0 = Steady::now();
    (void)app.emit("transcript-event", p);
    std::lock_guard lock(a.m);
    if (!a.transcripts.empty()) out.bare_emit_ms.push_back(ms(a.transcripts.back().first - t0));
    a.transcripts.clear();
  }
}

// One run: `seconds` of the sentence through both chains, the pump and the scripted tier.
bool run(const fs::path& wav, const std::string& sentence, int seconds, Figures& out) {
  auto ctx = std::make_shared<const desktop::app::AppContext>(desktop::app::build_app_context());
  shell::TestShell shell(shell::Builder{}, desktop::app::shell_context(ctx));
  shell::App& app = shell.app();
  Arrivals arrivals;
  listen_for_arrivals(app, arrivals);
  const Road road = make_road(sentence, arrivals);
  Running running;
  if (!start_chains(wav, road, running)) {
    stop_road(road, running);
    return false;
  }
  start_pump(shell, road, running);
  std::this_thread::sleep_for(std::chrono::seconds(seconds + 3));
  stop_road(road, running);
  const std::vector<std::string> payloads = collect_figures(arrivals, out);
  bare_emit_figures(app, arrivals, payloads, out);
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
