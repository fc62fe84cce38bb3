// transcript_bridge_start: assembles one live session on the bridge from the streams of the
// active capture session: a voice model per source, one speech-to-text session, one
// conditioning thread per source, the event pump, the inactivity watch and, for cloud sessions,
// the usage meter.
//
// Starts run one at a time, and none waits on a download or reads a model file: the on-device
// recognizer and the voice model are taken only when they are on this computer, the sentence
// embedder only when it is resident (its look and load run on a thread of their own), and their
// downloads go on in the background. A start whose recognizer is still on its way answers at
// once with how far its download is (the one download the speech model commands tell and
// cancel). The refusals ("already active", no capture) come before the vendor slots are
// published, so a refused start never touches the running session's. Until the voice model comes each
// conditioning thread counts every frame as speech, then loads its own detector; the pump takes
// the embedder up once it is resident, and judges questions by their words meanwhile.

#include <algorithm>
#include <chrono>

#include "live/capture_session.hpp"
#include "live/cloud_usage.hpp"
#include "live/dsp_chain.hpp"
#include "live/live_inactivity.hpp"
#include "live/speech_spans.hpp"
#include "live/transcript_bridge.hpp"
#include "live/transcript_pump.hpp"
#include "models/models.hpp"
#include "retrieval/retrieval.hpp"
#include "retrieval/retrieval_state.hpp"
#include "velmorrith/core-algo/policy/turn/history.hpp"
#include "velmorrith/platform/ai_engine.hpp"
#include "velmorrith/platform/shell.hpp"
#include "velmorrith/support/diag.hpp"
#include "velmorrith/support/thread.hpp"
#include "velmorrith/support/try.hpp"

namespace velmorrith::desktop::live {

namespace fs = std::filesystem;
namespace shell = platform::shell;
using transcription::endpoint::Endpointer;

namespace {

using Fail = std::unexpected<std::string>;

// What an on-device start that failed for a reason of this computer, not of the model's files,
// says (the library's own words go to diagnostics).
constexpr std::string_view kOnDeviceStartFailed =
    "the on-device recognizer could not start on this computer just now; start the session again";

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

// The plan a "cloud" argument asks for; the first failure is the command's error.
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
    if (auto line = CloudVendor::parse(name, env.cloud.new_slot(app, name), env.cloud.network)) plan.cloud_lines.push_back(std::move(*line));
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
  // A thread the system refuses fails the start with the system's reason; the caller abandons
  // what began.
  VEL_ASSIGN_OR_RETURN(auto t, support::spawn_named(std::move(name), std::forward<F>(body)), support::as_text);
  a.session.threads.push_back(std::move(t));
  return {};
}

std::int64_t ms_since(const support::Clock& clock, MonoTime t0) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(clock.monotonic_now() - t0).count();
}

// The session's modes, as the command asks for them.
struct StartOptions {
  bool live_shape = false;
  turn_policy::MicQuestions mic_questions = turn_policy::MicQuestions::Off;
};

// What the command asks of the session: worked out first, acted on only once the refusals are
// behind.
struct StartRequest {
  StartOptions options;
  std::vector<std::string> key_terms;  // on-device sessions; a cloud plan carries its own
  std::optional<CloudPlan> plan;
  // The on-device tier's files as its opening step found them before the start's lock.
  std::expected<LocalFiles, std::string> local_files = LocalFiles::not_here;
};

std::expected<StartRequest, std::string> read_start_request(const std::shared_ptr<shell::App>& app,
                                                            const BridgeEnvironment& env, const wire::StartArgs& args) {
  StartRequest request;
  request.options = StartOptions{args.session_shape == wire::SessionShapeArg::live, mic_questions(args.mic_questions)};
  if (!args.cloud) {
    request.key_terms = clean_key_terms(args.keyterms);
  } else {
    VEL_ASSIGN_OR_RETURN(request.plan, make_plan(app, env, *args.cloud));
  }
  return request;
}

// The directories the on-device recognizer and the voice model live in.
struct ModelDirs {
  fs::path local;
  fs::path vad;
};

std::expected<ModelDirs, std::string> resolve_model_dirs(const shell::App& app) {
  VEL_ASSIGN_OR_RETURN(fs::path local, local_model_dir(app, "transcription-local"));
  VEL_ASSIGN_OR_RETURN(fs::path vad, local_model_dir(app, "vad"));
  return ModelDirs{std::move(local), std::move(vad)};
}

// The resident embedder, or none: a session without it runs on, but detects no question until
// it comes. Neither its download nor its files' read is waited for: the look and load run on a
// thread of their own (`retrieval::start_embedder_road`), and the pump takes the model up once it
// is resident.
EmbedderPtr embedder_resident_or_on_its_way(shell::App& app, retrieval::RetrievalState& retrieval) {
  if (auto resident = retrieval.embedder_slot.resident_now()) return resident;
  const std::shared_ptr<models::ModelRegistry> models = models::registry(app);
  const std::uint64_t embedder_failures = models->failures_reported(models::ModelRole::embedder);
  (void)retrieval::start_embedder_road(retrieval, app, [weak = std::weak_ptr<shell::App>(app.handle()), models,
                                                       embedder_failures](const retrieval::EmbedderNow& loaded) {
    if (loaded || loaded.error().loading) return;
    // A program that is ending has nothing to tell of the model.
    if (auto strong = weak.lock(); !strong || strong->stopping()) return;
    support::diag("TB-11", "{}", loaded.error().text);
    // The user hears of it once for this session, as the model's failed entry ("models:progress"):
    // from the download going on when there is one, else here, unless loading it already said so.
    if (loaded.error().fetching || models->failures_reported(models::ModelRole::embedder) != embedder_failures) return;
    // A refused load says why; otherwise the entry keeps the cause its last download gave it.
    if (const auto cause = loaded.error().cause) {
      models->mark_failed(models::ModelRole::embedder, *cause);
    } else {
      models->mark_failed(models::ModelRole::embedder);
    }
  });
  return nullptr;
}

// What the pump asks while it has no embedder: the resident embedder, else none. Once the
// download has made the entry ready the look and load are started on their own thread, so the
// pump never reads a model file, nor one while it is being fetched.
std::function<EmbedderPtr()> embedder_when_ready(const std::shared_ptr<shell::App>& app) {
  return [weak = std::weak_ptr<shell::App>(app)]() -> EmbedderPtr {
    auto strong = weak.lock();
    if (!strong) return nullptr;
    auto retrieval = strong->try_state<retrieval::RetrievalState>();
    if (!retrieval) return nullptr;
    if (auto resident = retrieval->embedder_slot.resident_now()) return resident;
    auto entry = models::registry(*strong)->status_of(models::ModelRole::embedder);
    if (!entry || entry->status != models::ModelState::ready) return nullptr;
    return embedder_resident_or_on_its_way(*strong, *retrieval);
  };
}

// The refusals, before the start publishes its vendor slots.
std::expected<void, std::string> refuse_busy_or_without_capture(TranscriptBridge& bridge, const CaptureHandles& handles) {
  if (lock_or_stop(bridge.active)->has_value()) return Fail("transcript bridge already active");
  if (!handles.mic && !handles.loopback) return Fail("no active capture source to transcribe");
  return {};
}

// Whether the session opens the on-device recognizer: an on-device start, or a cloud plan that
// leaves a captured source to the device.
bool opens_on_device(const std::optional<CloudPlan>& plan, const CaptureHandles& handles) {
  if (!plan) return true;
  const auto in_cloud = [&](AudioSource s) {
    return std::find(plan->cloud_sources.begin(), plan->cloud_sources.end(), s) != plan->cloud_sources.end();
  };
  return (handles.mic && !in_cloud(AudioSource::Mic)) || (handles.loopback && !in_cloud(AudioSource::Loopback));
}

// The voice model file when it is here (nothing while it downloads in the background) and, for
// a session that opens it, whether the on-device recognizer's files are here, as the start found
// them before its lock (`local_files`). Neither is waited for: a recognizer still on its way is
// answered at once with how far its download is, and that download (the one the speech model
// commands tell and cancel) goes on.
std::expected<std::optional<fs::path>, std::string> models_outside_slot(shell::App& app, const BridgeEnvironment& env,
                                                                        const ModelDirs& dirs, bool on_device,
                                                                        const std::expected<LocalFiles, std::string>& local_files) {
  auto voice_file = env.voice_model_now(app, dirs.vad);
  if (!voice_file) return Fail("failed to resolve the VAD model: " + voice_file.error());
  if (on_device) {
    if (!local_files) return Fail("failed to open local transcription session: " + local_files.error());
    if (*local_files == LocalFiles::not_here) {
      if (auto here = env.local_model_now(app, dirs.local); !here) {
        return Fail("failed to open local transcription session: " + here.error());
      }
    }
  }
  return std::move(*voice_file);
}

// Publishes the plan's vendor slots (none for an on-device start) before the session slot is
// taken, so a cloud opening that waits for the front end's credential is served while the rest
// of the start runs.
void publish_vendor_slots(TranscriptBridge& bridge, const std::optional<CloudPlan>& plan) {
  TranscriptBridge::VendorSlots slots;
  if (plan) {
    for (const CloudVendor& line : plan->cloud_lines) slots.emplace_back(line.name, line.slot);
  }
  *lock_or_stop(bridge.vendor_slots) = std::move(slots);
}

// What the session is opened with, made from the request under the session slot.
struct TakenStart {
  std::vector<AudioSource> sources;
  std::optional<CloudPlan> plan;
  std::vector<transcription::KeyTerm> weighted;
  StartOptions options;
};

TakenStart take_start(StartRequest&& request, const CaptureHandles& handles) {
  TakenStart taken;
  if (handles.mic) taken.sources.push_back(AudioSource::Mic);
  if (handles.loopback) taken.sources.push_back(AudioSource::Loopback);
  taken.plan = std::move(request.plan);
  for (std::string& t : request.key_terms) taken.weighted.push_back({std::move(t), 1.0f});
  taken.options = request.options;
  return taken;
}

// The speech-to-text session: on the device, or routed over the plan's cloud lines. What the
// on-device tier's files are is told by its opening step; the user reads plain words, the
// library's own (with paths) go to diagnostics.
std::expected<std::shared_ptr<SharedSession>, std::string> open_transcription_session(
    const BridgeEnvironment& env, const transcription::ProviderPtr& local, TakenStart& taken) {
  if (!taken.plan) {
    // The session slot is held here: a tier that throws (the opening step itself never does) is
    // this opening's failure, and says nothing of the model's files.
    transcription::Result<transcription::SessionPtr> opened = std::unexpected(transcription::TranscriptionError::closed());
    try {
      opened = local->start(transcription::SessionSettings{taken.sources, std::move(taken.weighted), {}});
    } catch (...) {
      support::diag("TB-22", "the on-device tier failed to start: {}", support::current_exception_text());
      opened = std::unexpected(transcription::TranscriptionError::model_load(std::string(kOnDeviceStartFailed)));
    }
    if (!opened) return Fail("failed to open local transcription session: " + opened.error().display());
    return std::make_shared<SharedSession>("transcript bridge session lock", std::move(*opened));
  }
  std::expected<transcription::SessionPtr, std::string> opened = std::unexpected(std::string());
  try {
    opened = env.cloud.open_transcription(*taken.plan, local, taken.sources);
  } catch (...) {
    opened = std::unexpected("failed to open cloud transcription: " + support::current_exception_text());
  }
  VEL_TRY(opened);
  return std::make_shared<SharedSession>("transcript bridge session lock", std::move(*opened));
}

// What the session's workers share besides the session itself.
struct SessionParts {
  MonoTime start;
  std::shared_ptr<SharedEndpointer> endpointer;
  std::shared_ptr<BridgeStatistics> statistics;
  std::shared_ptr<LastVoiceClock> last_voice;
  std::shared_ptr<SpeechSpans> spans;
};

// The session's base instant, endpointer, statistics (published on the bridge), last-voice clock
// and speech spans.
SessionParts make_session_parts(TranscriptBridge& bridge, const support::Clock& clock, ActiveSession& session,
                                const std::optional<CloudPlan>& plan) {
  const MonoTime start = clock.monotonic_now();
  auto endpointer = std::make_shared<SharedEndpointer>("endpointer lock", Endpointer(400'000, 700'000, 45'000'000));
  auto statistics = std::make_shared<BridgeStatistics>();
  statistics->set_started_at(start);
  if (plan) {
    for (AudioSource s : plan->cloud_sources) statistics->cloud_source.at(static_cast<std::size_t>(s)) = true;
    for (const CloudVendor& line : plan->cloud_lines) statistics->cloud_usage.push_back(line.usage);
  }
  *lock_or_stop(bridge.statistics) = statistics;
  auto last_voice = std::make_shared<LastVoiceClock>(start);
  auto spans = std::make_shared<SpeechSpans>();
  session.spans = spans;
  return SessionParts{start, std::move(endpointer), std::move(statistics), std::move(last_voice), std::move(spans)};
}

// The voice model's load; an exception out of its library is the load's failure. `refused` says
// whether the failure was the runtime's refusal of the file: only with the on-device AI engine
// loaded, and not for memory or a thread the load could not have.
using VoiceLoad = decltype(BridgeEnvironment::load_voice_model);
std::expected<std::unique_ptr<vad::VoiceModel>, std::string> load_voice_model_guarded(const VoiceLoad& load,
                                                                                      const fs::path& file,
                                                                                      bool* refused = nullptr) {
  bool the_callers = false;
  std::expected<std::unique_ptr<vad::VoiceModel>, std::string> loaded = std::unexpected(std::string());
  try {
    loaded = load(file);
  } catch (...) {
    the_callers = support::current_exception_is_the_callers();
    loaded = std::unexpected(support::current_exception_text());
  }
  if (refused != nullptr) *refused = !loaded && !the_callers && ai_engine::ensure_ready().has_value();
  return loaded;
}

// Where the session's conditioning threads get their voice model: the file when it was here at
// the start, else the folder its download fills; the flag that a file which came did not load.
struct VoiceSupply {
  std::optional<fs::path> file;
  fs::path dir;
  // The program's model registry, whose voice entry tells when a download brought the file.
  std::shared_ptr<models::ModelRegistry> models;
  std::shared_ptr<std::atomic<bool>> load_failed = std::make_shared<std::atomic<bool>>(false);
};

DspChain dsp_chain_for(const BridgeEnvironment& env, const SessionParts& parts, const ActiveSession& session,
                       AudioSource source, const StreamHandles& h, std::unique_ptr<vad::VoiceModel> voice) {
  DspChain c;
  c.source = source;
  c.voice = std::move(voice);
  c.clock = env.clock;
  c.base = parts.start;
  c.capture = CaptureFeed{h.ring, h.jitter, h.sample_rate, h.channels};
  c.statistics = parts.statistics;
  c.stop = session.stop;
  c.paused = session.paused;
  c.last_voice = parts.last_voice;
  c.spans = parts.spans;
  c.endpointer = parts.endpointer;
  c.session = session.session;
  return c;
}

// A chain's way to its detector once the voice model's download has made the file present: the
// source's own model, loaded on the chain's thread. A file that does not load is reported once
// for the session (its entry turns failed) and not tried again: the chain goes on without.
std::function<std::unique_ptr<vad::VoiceModel>()> voice_on_arrival(const BridgeEnvironment& env, AudioSource source,
                                                                   const VoiceSupply& voice) {
  return [arrived = env.voice_model_arrived, load = env.load_voice_model, source, dir = voice.dir, models = voice.models,
          load_failed = voice.load_failed]() -> std::unique_ptr<vad::VoiceModel> {
    if (!arrived || !load || !models || load_failed->load()) return nullptr;
    auto file = arrived(*models, dir);
    if (!file) return nullptr;
    bool refused = false;
    auto model = load_voice_model_guarded(load, *file, &refused);
    if (!model) {
      support::diag("TB-20", "failed to load the VAD model for {}: {}", source == AudioSource::Mic ? "mic" : "loopback",
                    model.error());
      // Not tried again this session either way; only the runtime's refusal is the file's.
      if (!load_failed->exchange(true) && refused) {
        models->mark_failed(models::ModelRole::voice_activity, egress::FailureCause::unusable);
      }
      return nullptr;
    }
    return std::move(*model);
  };
}

// One source's conditioning thread, over a voice model of its own: loaded now when the file is
// here, else once it comes.
std::expected<void, std::string> start_dsp_chain(Assembly& a, const BridgeEnvironment& env, const SessionParts& parts,
                                                 AudioSource source, const StreamHandles& h, const VoiceSupply& voice) {
  std::unique_ptr<vad::VoiceModel> model;
  if (voice.file) {
    // A file here that the runtime refuses is told as one that came and does not load.
    bool refused = false;
    auto mark_unusable = [&voice, &refused](std::string text) {
      if (refused && voice.models && !voice.load_failed->exchange(true)) {
        voice.models->mark_failed(models::ModelRole::voice_activity, egress::FailureCause::unusable);
      }
      return std::unexpected(std::move(text));
    };
    VEL_ASSIGN_OR_RETURN(model, load_vad_model(env, source, *voice.file, &refused), mark_unusable);
  }
  DspChain c = dsp_chain_for(env, parts, a.session, source, h, std::move(model));
  if (!c.voice) c.voice_when_ready = voice_on_arrival(env, source, voice);
  return spawn_into(a, source == AudioSource::Mic ? "dsp-mic" : "dsp-loopback",
                    [c = std::move(c)]() mutable { dsp_chain_thread(std::move(c)); });
}

// The microphone's chain, then the loopback's; a model that fails to load leaves no thread of
// its source behind.
std::expected<void, std::string> start_dsp_chains(Assembly& a, const BridgeEnvironment& env, const SessionParts& parts,
                                                  const CaptureHandles& handles, const VoiceSupply& voice) {
  if (handles.mic) VEL_TRY(start_dsp_chain(a, env, parts, AudioSource::Mic, *handles.mic, voice));
  if (handles.loopback) {
    parts.statistics->loopback_expected.store(true);
    VEL_TRY(start_dsp_chain(a, env, parts, AudioSource::Loopback, *handles.loopback, voice));
  }
  return {};
}

// The event pump. A session that ends by itself is ended on a runtime task: the pump cannot join
// itself.
std::expected<void, std::string> start_event_pump(Assembly& a, const std::shared_ptr<shell::App>& app,
                                                  const BridgeEnvironment& env, const SessionParts& parts,
                                                  const EmbedderPtr& embedder, const StartOptions& opts) {
  auto session_ended = [weak_app = std::weak_ptr<shell::App>(app), stop = a.session.stop] {
    if (auto strong = weak_app.lock()) hand_session_end_to_runtime(strong, stop);
  };
  PumpInputs pump{app,      env.clock, parts.start,       std::make_shared<turn_policy::QuestionHistory>(),
                  a.session.stop, parts.endpointer, a.session.session, parts.spans,
                  embedder, opts.live_shape, opts.mic_questions, env.answer, session_ended,
                  embedder ? std::function<EmbedderPtr()>() : embedder_when_ready(app)};
  return spawn_into(a, "transcript-pump", [p = std::move(pump)]() mutable { transcript_event_pump(std::move(p)); });
}

std::expected<void, std::string> start_inactivity_watch(Assembly& a, const std::shared_ptr<shell::App>& app,
                                                        const BridgeEnvironment& env, const InactivitySettings& inactivity,
                                                        const SessionParts& parts) {
  InactivityInputs watch{app, env.clock, inactivity, a.session.stop, parts.last_voice};
  return spawn_into(a, "live-inactivity", [w = std::move(watch)]() mutable { live_inactivity_watcher(std::move(w)); });
}

// The usage meter of a cloud session, over the plan's vendor lines.
std::expected<void, std::string> start_usage_meter(Assembly& a, const BridgeEnvironment& env, const CloudPlan& plan) {
  CloudUsageInputs meter;
  for (const CloudVendor& line : plan.cloud_lines) meter.vendors.emplace_back(line.name, line.usage);
  meter.emit = plan.usage_emitter;
  meter.stop = a.session.stop;
  meter.clock = env.clock;
  return spawn_into(a, "cloud-usage", [m = std::move(meter)]() mutable { cloud_usage_meter(std::move(m)); });
}

// How long the start took, and how much of it the embedder's load.
void report_start_timing(const support::Clock& clock, MonoTime t0, std::int64_t embed_ms) {
  const std::int64_t total = ms_since(clock, t0);
  support::diag("TB-19", "{} {} {}", total, embed_ms, std::max<std::int64_t>(0, total - embed_ms));
}

// Everything from the refusals on: the session slot is held from the recheck to the end, and a
// failure past the opening stops and joins what began and closes the session.
std::expected<void, std::string> assemble_live_session(const std::shared_ptr<shell::App>& app, TranscriptBridge& bridge,
                                                       const CaptureHandles& handles, const ModelDirs& dirs,
                                                       const InactivitySettings& inactivity, const EmbedderPtr& embedder,
                                                       StartRequest& request) {
  const BridgeEnvironment& env = bridge.env();
  VEL_TRY(refuse_busy_or_without_capture(bridge, handles));
  VoiceSupply voice;
  voice.dir = dirs.vad;
  voice.models = models::registry(*app);
  const bool on_device = opens_on_device(request.plan, handles);
  VEL_ASSIGN_OR_RETURN(voice.file, models_outside_slot(*app, env, dirs, on_device, request.local_files));
  publish_vendor_slots(bridge, request.plan);

  auto active = lock_or_stop(bridge.active);
  if (active->has_value()) return Fail("transcript bridge already active");
  // Checked just now by this start: the tier opens them without asking again.
  const bool files_checked = on_device && request.local_files == LocalFiles::checked;
  TakenStart taken = take_start(std::move(request), handles);
  transcription::ProviderPtr local = env.local_tier(app, dirs.local, files_checked);
  Assembly a;
  VEL_ASSIGN_OR_RETURN(a.session.session, open_transcription_session(env, local, taken));
  a.opened = true;
  const SessionParts parts = make_session_parts(bridge, *env.clock, a.session, taken.plan);
  auto abandon = [&](std::string text) -> std::expected<void, std::string> {
    a.abandon();
    return Fail(std::move(text));
  };
  VEL_TRY(start_dsp_chains(a, env, parts, handles, voice), abandon);
  VEL_TRY(start_event_pump(a, app, env, parts, embedder, taken.options), abandon);
  VEL_TRY(start_inactivity_watch(a, app, env, inactivity, parts), abandon);
  *lock_or_stop(bridge.last_voice) = parts.last_voice;
  if (taken.plan) {
    // The last-voice clock just published goes with the session it belongs to.
    VEL_TRY(start_usage_meter(a, env, *taken.plan), [&](std::string text) {
      lock_or_stop(bridge.last_voice)->reset();
      return abandon(std::move(text));
    });
  }
  *active = std::move(a.session);
  return {};
}

}  // namespace

std::expected<std::unique_ptr<vad::VoiceModel>, std::string> load_vad_model(const BridgeEnvironment& env, AudioSource source,
                                                                            const fs::path& file, bool* refused) {
  auto model = load_voice_model_guarded(env.load_voice_model, file, refused);
  if (!model) {
    return Fail(std::string("failed to load the VAD model for ") + (source == AudioSource::Mic ? "mic: " : "loopback: ") +
                model.error());
  }
  return std::move(*model);
}

std::expected<void, std::string> transcript_bridge_start(const std::shared_ptr<shell::App>& app, TranscriptBridge& bridge,
                                                         retrieval::RetrievalState& retrieval, CaptureSession& capture,
                                                         wire::StartArgs args) {
  const BridgeEnvironment& env = bridge.env();
  const support::Clock& clock = *env.clock;
  // The on-device tier's files are looked at and their pins' check begun before the lock, and an
  // on-device start waits a little for it there, so a stop or the quit never waits behind it; a
  // cloud start only begins it, for the device that may stand in for the cloud.
  std::expected<LocalFiles, std::string> local_files = LocalFiles::not_here;
  if (env.prepare_local && !app->stopping()) {
    if (auto local = local_model_dir(*app, "transcription-local")) local_files = env.prepare_local(*app, *local, !args.cloud);
  }
  std::lock_guard one_at_a_time(bridge.starting);
  // The exit step stops the bridge under this lock once the program's stop is asked for, and the
  // capture after it: a start that takes the lock later would leave a session nobody stops.
  if (app->stopping()) return Fail(std::string(support::kShuttingDownText));

  VEL_ASSIGN_OR_RETURN(StartRequest request, read_start_request(app, env, args));
  request.local_files = std::move(local_files);
  const CaptureHandles handles = capture.stream_handles();
  VEL_ASSIGN_OR_RETURN(const ModelDirs dirs, resolve_model_dirs(*app));
  const InactivitySettings inactivity = inactivity_settings_from_env();
  const MonoTime t0 = clock.monotonic_now();
  const EmbedderPtr embedder = embedder_resident_or_on_its_way(*app, retrieval);
  const std::int64_t embed_ms = ms_since(clock, t0);

  auto outcome = assemble_live_session(app, bridge, handles, dirs, inactivity, embedder, request);
  report_start_timing(clock, t0, embed_ms);
  return outcome;
}

}  // namespace velmorrith::desktop::live
