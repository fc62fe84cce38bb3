#include "models/speech_model.hpp"

#include <thread>

#include "base/lock.hpp"
#include "base/states.hpp"
#include "velmorrith/support/diag.hpp"
#include "velmorrith/support/json.hpp"
#include "velmorrith/support/thread.hpp"
#include "velmorrith/support/try.hpp"

namespace velmorrith::desktop::models {

namespace fs = std::filesystem;
namespace shell = platform::shell;
namespace sm = transcription::speech_model;
using namespace std::chrono_literals;

namespace {

std::string_view phase_name(SpeechModelPhase p) {
  switch (p) {
    case SpeechModelPhase::missing: return "missing";
    case SpeechModelPhase::downloading: return "downloading";
    case SpeechModelPhase::ready: return "ready";
    case SpeechModelPhase::failed: return "failed";
    case SpeechModelPhase::nospace: return "nospace";
  }
  return "missing";
}

SpeechModelStatus copy(SpeechModelDownload& state) { return *base::lock_or_stop(state.status); }

void emit_status(shell::App& app, const SpeechModelStatus& s) { (void)app.emit(kSpeechModelProgressEvent, write(s)); }

}  // namespace

std::string write(const SpeechModelStatus& s) {
  json::Writer w;
  w.begin_object();
  w.key("status").value(phase_name(s.status));
  w.key("sizeBytes").value(s.size_bytes);
  w.key("doneBytes").value(s.done_bytes);
  if (s.no_space) {
    w.key("noSpace").begin_object();
    w.key("needBytes").value(s.no_space->need_bytes);
    w.key("freeBytes").value(s.no_space->free_bytes);
    w.end_object();
  }
  if (s.cause) {
    w.key("cause").value(egress::cause_name(*s.cause));
    w.key("message").value(egress::failure_text(*s.cause));
  }
  w.end_object();
  return w.take();
}

SpeechModelEnvironment default_speech_model_environment(std::shared_ptr<const ModelRegistry> models,
                                                        const egress::TransportSettings& transport) {
  SpeechModelEnvironment env;
  env.files_present = [](const fs::path& dir) { return sm::speech_model_files_present(dir); };
  sm::ModelSource source = sm::default_source();
  source.transport = transport;
  env.fetch = [source](const fs::path& dir, const sm::Progress& progress, const sm::CancelCheck& cancel) {
    return sm::fetch_local_speech_model(dir, source, {.progress = progress, .cancel = cancel});
  };
  env.free_space = [models = std::move(models)](const fs::path& dir) {
    return models ? models->available_space_for(dir) : platform::disks::available_space_for(dir);
  };
  env.clock = support::system_clock();
  env.available = [] { return sm::available_in_this_build(); };
  return env;
}

void download_thread(std::shared_ptr<SpeechModelDownload> state, fs::path dir,
                     std::shared_ptr<shell::App> app) {
  SpeechModelDownload& s = *state;
  const support::Clock& clock = *s.env.clock;
  {
    auto st = base::lock_or_stop(s.status);
    st->status = SpeechModelPhase::downloading;
    st->done_bytes = 0;
    st->cause.reset();
  }
  emit_status(*app, copy(s));
  auto last = clock.monotonic_now() - 100ms;
  auto progress = [&](std::uint64_t done) {
    const auto now = clock.monotonic_now();
    if (now - last < 100ms) return;
    last = now;
    SpeechModelStatus snapshot;
    {
      auto st = base::lock_or_stop(s.status);
      st->done_bytes = std::min(st->size_bytes, done);
      snapshot = *st;
    }
    emit_status(*app, snapshot);
  };
  auto cancelled = [&] { return s.cancel.load(); };
  auto result = s.env.fetch(dir, progress, cancelled);
  SpeechModelStatus snapshot;
  {
    auto st = base::lock_or_stop(s.status);
    if (result) {
      st->status = SpeechModelPhase::ready;
      st->done_bytes = st->size_bytes;
    } else if (result.error().kind() == transcription::TranscriptionError::Kind::DownloadCancelled) {
      st->status = SpeechModelPhase::missing;
      st->done_bytes = 0;
    } else {
      st->status = SpeechModelPhase::failed;
      st->cause = result.error().cause();
    }
    snapshot = *st;
  }
  emit_status(*app, snapshot);
  if (!result && result.error().kind() != transcription::TranscriptionError::Kind::DownloadCancelled) {
    support::diag("SM-01", "{}", result.error().detail());
  }
  s.busy.store(false);
}

SpeechModelStatus speech_model_state(shell::App& app, SpeechModelDownload& state) {
  auto dir = base::local_model_dir(app, "transcription-local");
  const bool present = dir && state.env.files_present(*dir);
  auto st = base::lock_or_stop(state.status);
  if (!state.busy.load()) {
    if (present) {
      st->status = SpeechModelPhase::ready;
      st->done_bytes = st->size_bytes;
    } else if (st->status == SpeechModelPhase::ready) {
      st->status = SpeechModelPhase::missing;
      st->done_bytes = 0;
    }
  }
  return *st;
}

std::expected<void, std::string> speech_model_download(const std::shared_ptr<shell::App>& app,
                                                       const std::shared_ptr<SpeechModelDownload>& state) {
  auto dir = base::local_model_dir(*app, "transcription-local");
  VEL_TRY(dir);
  const auto free = state->env.free_space(*dir);
  const bool present = state->env.files_present(*dir);
  // Presence first: a model already here decides nothing, so `busy` is not touched.
  if (present) return {};
  // A build without the pins has nothing to download: say so, and start nothing.
  if (state->env.available && !state->env.available()) {
    return std::unexpected(std::string(transcription::kSpeechModelUnavailable));
  }
  if (state->busy.exchange(true)) return {};
  const std::uint64_t size = base::lock_or_stop(state->status)->size_bytes;
  if (auto short_by = room_shortfall(free, size)) {
    SpeechModelStatus snapshot;
    {
      auto st = base::lock_or_stop(state->status);
      st->status = SpeechModelPhase::nospace;
      st->done_bytes = 0;
      st->no_space = short_by;
      st->cause.reset();
      snapshot = *st;
    }
    emit_status(*app, snapshot);
    state->busy.store(false);
    return {};
  }
  base::lock_or_stop(state->status)->no_space.reset();
  std::lock_guard lk(state->worker_mutex);
  if (state->stopping.load()) {
    state->busy.store(false);
    return {};
  }
  state->cancel.store(false);
  // An earlier download let go of `busy` as its last step, so it has ended or is just returning.
  if (state->worker.joinable()) state->worker.join();
  auto t = support::spawn_named("speech-model", [state, dir = *dir, app] { download_thread(state, dir, app); });
  if (!t) {
    state->busy.store(false);
    return std::unexpected(t.error().message);
  }
  state->worker = std::move(*t);
  return {};
}

SpeechModelDownload::~SpeechModelDownload() {
  std::lock_guard lk(worker_mutex);
  support::join_unless_self(worker);
}

void speech_model_stop(SpeechModelDownload& state) {
  std::jthread worker;
  {
    std::lock_guard lk(state.worker_mutex);
    state.stopping.store(true);
    state.cancel.store(true);
    worker = std::move(state.worker);
  }
  support::join_unless_self(worker);
}

void speech_model_cancel(SpeechModelDownload& state) {
  if (state.busy.load()) state.cancel.store(true);
}

}  // namespace velmorrith::desktop::models
