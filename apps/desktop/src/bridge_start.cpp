// transcript_bridge_start: assembles one live session on the bridge from the streams of the
// active capture session: a voice model per source, one speech-to-text session, one
// conditioning thread per source, the event pump, the inactivity watch and, for cloud sessions,
// the usage meter.
//
// Starts run one at a time. Everything that may wait on a network (the voice model and the
// on-device recognizer's files) is fetched before the session slot is taken, and the refusals
// ("already active", no capture) come before anything is recorded, so a refused start never
// touches the running session's vendor slots, plan or options.

#include <algorithm>
#include <chrono>

#include "cloud_usage.hpp"
#include "dsp_chain.hpp"
#include "live_inactivity.hpp"
#include "models.hpp"
#include "speech_spans.hpp"
#include "states.hpp"
#include "transcript_bridge.hpp"
#include "transcript_pump.hpp"
#include "velmorrith/core-algo/policy/history.hpp"
#include "velmorrith/platform/shell.hpp"
#include "velmorrith/support/diag.hpp"
#include "velmorrith/support/thread.hpp"

namespace velmorrith::desktop {

namespace fs = std::filesystem;
namespace shell = platform::shell;
using transcription::endpoint::Endpointer;

namespace {

using Fail = std::unexpected<std::string>;

// The wire enumeration is the command's vocabulary; the turn policy keeps its own.
turn_policy::MicQuestions mic_questions(wire::MicQuestionsArg arg) {
  switch (arg) {
    case wire::MicQuestionsArg::all:
      return turn_policy::MicQuestions::All;
    case wire::MicQuestionsArg::clarify_only:
      return turn_policy::MicQuestions::ClarifyOnly;
    case wire::MicQuestionsArg::off:
      break;
  }
  return turn_policy::MicQuestions::Off;
}

// Step 3: the plan a "cloud" argument asks for; the first failure is the command's error.
std::expected<CloudPlan, std::string> make_plan(const std::shared_ptr<shell::App>& app, const BridgeEnvironment& env,
                                                const wire::CloudStartArgs& cloud) {
  CloudPlan plan;
  for (const std::string& name : cloud.sources) {
    AudioSource s;
    if (name == "mic") {
      s = AudioSource::Mic;
    } else if (name == "loopback") {
      s = AudioSource::Loopback;
    } else {
      return Fail("unknown cloud transcription source " + name);
    }
    if (std::find(plan.cloud_sources.begin(), plan.cloud_sources.end(), s) == plan.cloud_sources.end()) {
      plan.cloud_sources.push_back(s);
    }
  }
  if (plan.cloud_sources.size() != 1) return Fail("cloud transcription takes exactly one stream");
  plan.key_terms = clean_key_terms(cloud.keyterms);
  if (cloud.languages.size() > 3) return Fail("too many speech languages");
  for (const std::string& code : cloud.languages) {
    const bool shape = (code.size() == 2 || code.size() == 3) &&
                       std::all_of(code.begin(), code.end(), [](char c) { return c >= 'a' && c <= 'z'; });
    if (!shape) return Fail("unknown speech language " + code);
  }
  plan.languages = cloud.languages;
  auto add_line = [&](const std::string& name) {
    if (name != "gemini" && name != "openai") return;  // no slot is made for another name
    const bool seen = std::any_of(plan.cloud_lines.begin(), plan.cloud_lines.end(),
                                  [&](const CloudVendor& v) { return v.name == name; });
    if (seen) return;
    if (auto line = CloudVendor::parse(name, env.cloud.new_slot(app, name))) plan.cloud_lines.push_back(std::move(*line));
  };
  for (const std::string& name : cloud.vendors) add_line(name);
  if (plan.cloud_lines.empty()) add_line("gemini");
  plan.usage_emitter = usage_emitter(app);
  return plan;
}

// The resources of a start past the session slot, released in one place when it fails.
struct Assembly {
  ActiveSession session;
  bool opened = false;

  // Stops and joins what began and closes the session it opened.
  void abandon() {
    session.stop->store(true);
    for (auto& t : session.threads) {
      if (t.joinable()) t.join();
    }
    session.threads.clear();
    if (opened && session.session) {
      if (auto guard = session.session->lock(); guard && **guard) (void)(**guard)->close();
    }
  }
};

template <class F>
std::expected<void, std::string> spawn_into(Assembly& a, std::string name, F&& body) {
  auto t = support::spawn_named(std::move(name), std::forward<F>(body));
  if (!t) return Fail("failed to spawn thread");
  a.session.threads.push_back(std::move(*t));
  return {};
}

std::int64_t ms_since(const support::Clock& clock, MonoTime t0) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(clock.monotonic_now() - t0).count();
}

}  // namespace

std::expected<std::unique_ptr<vad::VoiceModel>, std::string> load_vad_model(const BridgeEnvironment& env, AudioSource source,
                                                                            const fs::path& file) {
  auto model = env.load_voice_model(file);
  if (!model) {
    return Fail(std::string("failed to load the VAD model for ") + (source == AudioSource::Mic ? "mic: " : "loopback: ") +
                model.error());
  }
  return std::move(*model);
}

std::expected<void, std::string> transcript_bridge_start(const std::shared_ptr<shell::App>& app, TranscriptBridge& bridge,
                                                         RetrievalState& retrieval, CaptureSession& capture,
                                                         wire::StartArgs args) {
  const BridgeEnvironment& env = bridge.env();
  const support::Clock& clock = *env.clock;
  std::lock_guard one_at_a_time(bridge.starting);

  // 1-3, worked out now and recorded only once the refusals are behind.
  const PendingOptions options{args.session_shape == wire::SessionShapeArg::live, mic_questions(args.mic_questions)};
  std::vector<std::string> key_terms;
  if (!args.cloud) key_terms = clean_key_terms(args.keyterms);
  std::optional<CloudPlan> plan;
  if (args.cloud) {
    auto made = make_plan(app, env, *args.cloud);
    if (!made) return Fail(made.error());
    plan = std::move(*made);
  }
  // 4.
  CaptureHandles handles = capture.stream_handles();
  // 5.
  auto local_dir = local_model_dir(*app, "transcription-local");
  if (!local_dir) return Fail(local_dir.error());
  auto vad_dir = local_model_dir(*app, "vad");
  if (!vad_dir) return Fail(vad_dir.error());
  // 6.
  const InactivitySettings inactivity = inactivity_settings_from_env();
  // 7.
  const MonoTime t0 = clock.monotonic_now();
  EmbedderPtr embedder;
  const std::uint64_t embedder_failures = models::failures_reported(models::ModelRole::embedder);
  if (auto loaded = retrieval.embedder_slot.get_or_load(); loaded) {
    embedder = std::move(*loaded);
  } else {
    support::diag("TB-11", "{}", loaded.error());
    // Without the embedder no question is detected: the user hears of it once for this session,
    // as the model's failed entry ("models:progress"), unless fetching it already said so.
    if (models::failures_reported(models::ModelRole::embedder) == embedder_failures) {
      models::mark_failed(models::ModelRole::embedder);
    }
  }
  const std::int64_t embed_ms = ms_since(clock, t0);
  auto report_timing = [&] {
    const std::int64_t total = ms_since(clock, t0);
    support::diag("TB-19", "{} {} {}", total, embed_ms, std::max<std::int64_t>(0, total - embed_ms));
  };

  auto outcome = [&]() -> std::expected<void, std::string> {
    // 8-9.
    if (lock_or_stop(bridge.active)->has_value()) return Fail("transcript bridge already active");
    if (!handles.mic && !handles.loopback) return Fail("no active capture source to transcribe");
    // 10, and the on-device recognizer's files for a session that runs on it: both may take a
    // network's time, so neither holds the session slot.
    auto voice_file = env.fetch_voice_model(*vad_dir);
    if (!voice_file) return Fail("failed to resolve the VAD model: " + voice_file.error());
    if (!plan) {
      if (auto fetched = env.fetch_local_model(*local_dir); !fetched) {
        return Fail("failed to open local transcription session: " + fetched.error());
      }
    }
    // What steps 1-3 record; the vendor slots first, so a cloud opening that waits for the
    // front end's credential is served while the rest of the start runs.
    *lock_or_stop(bridge.pending_options) = options;
    *lock_or_stop(bridge.pending_key_terms) = std::move(key_terms);
    {
      TranscriptBridge::VendorSlots slots;
      if (plan) {
        for (const CloudVendor& line : plan->cloud_lines) slots.emplace_back(line.name, line.slot);
      }
      *lock_or_stop(bridge.vendor_slots) = std::move(slots);
    }
    *lock_or_stop(bridge.pending_cloud) = std::move(plan);

    auto active = lock_or_stop(bridge.active);
    if (active->has_value()) return Fail("transcript bridge already active");
    // 11-14.
    std::vector<AudioSource> sources;
    if (handles.mic) sources.push_back(AudioSource::Mic);
    if (handles.loopback) sources.push_back(AudioSource::Loopback);
    std::optional<CloudPlan> taken_plan = std::exchange(*lock_or_stop(bridge.pending_cloud), std::nullopt);
    std::vector<transcription::KeyTerm> weighted;
    for (std::string& t : std::exchange(*lock_or_stop(bridge.pending_key_terms), {})) weighted.push_back({std::move(t), 1.0f});
    const PendingOptions opts = std::exchange(*lock_or_stop(bridge.pending_options), PendingOptions{});
    // 15-17.
    transcription::ProviderPtr local = env.local_tier(*local_dir);
    Assembly a;
    if (!taken_plan) {
      auto opened = local->start(transcription::SessionSettings{sources, std::move(weighted), {}});
      if (!opened) return Fail("failed to open local transcription session: " + opened.error().display());
      a.session.session = std::make_shared<SharedSession>("transcript bridge session lock", std::move(*opened));
    } else {
      auto opened = env.cloud.open_transcription(*taken_plan, local, sources);
      if (!opened) return Fail(opened.error());
      a.session.session = std::make_shared<SharedSession>("transcript bridge session lock", std::move(*opened));
    }
    a.opened = true;
    // 18-20.
    const MonoTime start = clock.monotonic_now();
    auto endpointer = std::make_shared<SharedEndpointer>("endpointer lock", Endpointer(400'000, 700'000, 45'000'000));
    auto statistics = std::make_shared<BridgeStatistics>();
    statistics->set_started_at(start);
    *lock_or_stop(bridge.statistics) = statistics;
    auto last_voice = std::make_shared<LastVoiceClock>(start);
    auto spans = std::make_shared<SpeechSpans>();
    a.session.spans = spans;
    auto chain_for = [&](AudioSource source, const StreamHandles& h, std::unique_ptr<vad::VoiceModel> voice) {
      DspChain c;
      c.source = source;
      c.voice = std::move(voice);
      c.clock = env.clock;
      c.base = start;
      c.capture = CaptureFeed{h.ring, h.jitter, h.sample_rate, h.channels};
      c.statistics = statistics;
      c.stop = a.session.stop;
      c.paused = a.session.paused;
      c.last_voice = last_voice;
      c.spans = spans;
      c.endpointer = endpointer;
      c.session = a.session.session;
      return c;
    };
    auto fail = [&](std::string text) -> std::expected<void, std::string> {
      a.abandon();
      return Fail(std::move(text));
    };
    // A model that fails to load leaves no thread behind.
    if (handles.mic) {
      auto voice = load_vad_model(env, AudioSource::Mic, *voice_file);
      if (!voice) return fail(voice.error());
      if (auto r = spawn_into(a, "dsp-mic", [c = chain_for(AudioSource::Mic, *handles.mic, std::move(*voice))]() mutable {
            dsp_chain_thread(std::move(c));
          });
          !r) {
        return fail(r.error());
      }
    }
    if (handles.loopback) {
      statistics->loopback_expected.store(true);
      auto voice = load_vad_model(env, AudioSource::Loopback, *voice_file);
      if (!voice) return fail(voice.error());
      if (auto r = spawn_into(a, "dsp-loopback",
                              [c = chain_for(AudioSource::Loopback, *handles.loopback, std::move(*voice))]() mutable {
                                dsp_chain_thread(std::move(c));
                              });
          !r) {
        return fail(r.error());
      }
    }
    // 23-24.
    // A session that ends by itself is ended on a runtime task: the pump cannot join itself.
    auto session_ended = [weak_app = std::weak_ptr<shell::App>(app), stop = a.session.stop] {
      if (auto strong = weak_app.lock()) hand_session_end_to_runtime(strong, stop);
    };
    PumpInputs pump{app,      env.clock, start,           std::make_shared<turn_policy::QuestionHistory>(),
                    a.session.stop, endpointer, a.session.session, spans,
                    embedder, opts.live_shape, opts.mic_questions, env.answer, session_ended};
    if (auto r = spawn_into(a, "transcript-pump", [p = std::move(pump)]() mutable { transcript_event_pump(std::move(p)); });
        !r) {
      return fail(r.error());
    }
    // 25-26.
    InactivityInputs watch{app, env.clock, inactivity, a.session.stop, last_voice};
    if (auto r = spawn_into(a, "live-inactivity", [w = std::move(watch)]() mutable { live_inactivity_watcher(std::move(w)); });
        !r) {
      return fail(r.error());
    }
    *lock_or_stop(bridge.last_voice) = last_voice;
    // 27.
    if (taken_plan) {
      CloudUsageInputs meter;
      for (const CloudVendor& line : taken_plan->cloud_lines) meter.vendors.emplace_back(line.name, line.usage);
      meter.emit = taken_plan->usage_emitter;
      meter.stop = a.session.stop;
      meter.clock = env.clock;
      if (auto r = spawn_into(a, "cloud-usage", [m = std::move(meter)]() mutable { cloud_usage_meter(std::move(m)); }); !r) {
        lock_or_stop(bridge.last_voice)->reset();
        return fail(r.error());
      }
    }
    // 28-30.
    *active = std::move(a.session);
    return {};
  }();
  report_timing();
  return outcome;
}

}  // namespace velmorrith::desktop
