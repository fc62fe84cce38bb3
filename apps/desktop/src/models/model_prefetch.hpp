#pragma once
// The background downloads of the on-device models. The prefetch: one thread "model-prefetch" at
// a time walks the catalogue and makes every model that is not ready present, waiting while a
// live transcription runs so that no download competes with it. The fetch on demand: a live
// step (a question's search and scoring, a session's start) never waits for a download; a model
// it finds missing is fetched on the thread "model-fetch" while the step goes on without it; the
// voice model, which a live session needs, on a thread of its own ("voice-fetch"), so that it
// is never queued behind a catalogue model's download.
// Progress and failures reach the front end only through the models' status list and events.
// The program's exit step stops and joins both threads.
//
// Thread safety: `running` and `pending` are single atomic exchanges, `wake` a stop source; the
// thread handles and the fetch-on-demand queue are kept under `worker_mutex`.

#include <atomic>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "models/models.hpp"
#include "models/voice_model.hpp"
#include "velmorrith/platform/shell.hpp"
#include "velmorrith/support/clock.hpp"

namespace velmorrith::desktop::models {

// The live transcription a pass gives way to: whether one runs now, and the clock the pass waits
// on between askings.
struct LiveTranscription {
  std::function<bool()> running;
  std::shared_ptr<support::Clock> clock;
};

// How a pass makes one model present; ensure_model unless a test puts its own in.
using EnsureFn = std::function<std::expected<ModelPaths, std::string>(platform::shell::App& app, const ModelSpec& spec)>;
// How the voice model is made present; ensure_voice_model unless a test puts its own in.
using VoiceEnsureFn = std::function<std::expected<std::filesystem::path, std::string>(platform::shell::App& app)>;

// Managed state.
struct ModelPrefetch {
  // `program`: the program's stop, which requests `wake`; empty: only the exit step does.
  explicit ModelPrefetch(std::stop_token program = {}) : program_stop(std::move(program), Request{&wake}) {}
  ModelPrefetch(const ModelPrefetch&) = delete;
  ModelPrefetch& operator=(const ModelPrefetch&) = delete;
  // Joins a thread still running, unless this is that thread dropping the last handle.
  ~ModelPrefetch();

  std::atomic<bool> running{false};   // a thread exists and owns the right to run passes
  std::atomic<bool> pending{false};   // one more pass was asked for
  // The prefetch's stop, requested by the program's stop and by the exit step (stop_prefetch):
  // no pass or fetch starts or goes on, and a pass's wait for the live transcription ends at
  // once, so the exit step never waits out that wait.
  std::stop_source wake;
  std::mutex worker_mutex;
  std::jthread worker;  // the latest thread; an earlier one has ended or is ending

  // The fetch on demand, guarded by `worker_mutex`: the catalogue roles waiting for it in the
  // order they were asked for, the one being fetched, and its thread (the latest; an earlier one
  // has ended or is ending); then the voice model's own: whether it is being fetched, and its
  // thread (likewise the latest).
  std::vector<ModelRole> asked;
  std::optional<ModelRole> fetching;
  std::jthread asked_worker;
  bool voice_fetching = false;
  std::jthread voice_worker;
  // How the fetch on demand makes a model present; empty: ensure_model. Set before first use.
  EnsureFn asked_ensure;
  // How the prefetch and the fetch on demand make the voice model present; empty:
  // ensure_voice_model. Set before first use.
  VoiceEnsureFn voice_ensure;

 private:
  struct Request {
    std::stop_source* source;
    void operator()() const { source->request_stop(); }
  };
  std::stop_callback<Request> program_stop;  // after `wake`, which it requests
};

// Starts the thread unless one runs or the program is closing; false only for the closing (the
// exit step stops the prefetch, so a thread started after it would outlive the program).
bool start_prefetch(std::shared_ptr<ModelPrefetch> prefetch, std::shared_ptr<platform::shell::App> app,
                    LiveTranscription live, EnsureFn ensure = {});
// One walk: first the voice model when it is not ready (at once: a live session needs it; its
// failure ends nothing), then every catalogue role that is not ready (the answer check only
// when wanted), each after the live transcription has ended (asking every 2 s); the first
// catalogue failure ends the walk.
// A stop on `stop` (the prefetch's `wake`) ends the walk before its next model, and the wait
// for the live transcription at once.
void prefetch_pass(const LiveTranscription& live, platform::shell::App& app, const EnsureFn& ensure = {},
                   const VoiceEnsureFn& voice = {}, std::stop_token stop = {});
// The exit step: no further pass or fetch, downloads cancelled, both threads joined. Call after
// the live transcription has stopped (a pass waits for it).
void stop_prefetch(ModelPrefetch& prefetch);

// Queues `role` for the fetch on demand unless it is queued or being fetched already, and starts
// the thread "model-fetch" unless it runs or the program is closing. The thread makes each
// queued model present in turn, not waiting for the live session, and ends when none is left.
// The voice model is never queued: it is fetched at once on "voice-fetch", beside whatever
// else downloads. True when the role is queued or being fetched on return.
bool fetch_in_background(const std::shared_ptr<ModelPrefetch>& prefetch, std::shared_ptr<platform::shell::App> app,
                         ModelRole role);

// Why a live step has no model now.
struct NotHereNow {
  std::string text;       // for diagnostics: the model is not available in this build, or not here yet
  bool fetching = false;  // a download of it is going on, which reports its end itself
  // Set when the files are here and their load was refused: what the user is told of it.
  std::optional<egress::FailureCause> cause = std::nullopt;
  // The files may be here and are being looked at and loaded off the caller's thread: the next
  // call may find the model resident.
  bool loading = false;
};

// A live step's way of getting a model: its files when they are on this computer now (the
// development files, or cached files that match their pins; an entry not ready then turns
// ready), at once and without any download. Otherwise NotHereNow at once; unless the build
// cannot have the model or its last download failed (a new attempt is the user's to ask for),
// its download goes on in the background: one already running (a prefetch, a grant), or the
// fetch on demand of the application's ModelPrefetch, started here. A check the program's stop
// ends answers kShuttingDownText, and nothing is fetched.
[[nodiscard]] std::expected<ModelPaths, NotHereNow> present_or_fetch_in_background(platform::shell::App& app,
                                                                                   const ModelSpec& spec);

}  // namespace velmorrith::desktop::models
