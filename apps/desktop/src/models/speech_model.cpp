#include "models/speech_model.hpp"

#include <algorithm>
#include <thread>

#include <fmt/core.h>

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

// Whether the files here were found not to load: they are no reason to call the model ready.
bool marked_unusable(const SpeechModelStatus& s) {
  return s.status == SpeechModelPhase::failed && s.cause == egress::FailureCause::unusable;
}

// The last failure's plain text while it is less than kRetryAfter old and the phase still says
// failed; nothing otherwise.
std::optional<std::string> recent_failure_text(SpeechModelDownload& state) {
  const auto ago = state.retry.waiting_since(state.env.clock->monotonic_now());
  if (!ago) return std::nullopt;
  const SpeechModelStatus now = copy(state);
  if (now.status != SpeechModelPhase::failed) return std::nullopt;
  const auto cause = now.cause.value_or(egress::FailureCause::network);
  support::diag("SM-03", "the speech model's download failed ({}) {} ms ago; the next attempt waits until a minute has "
                "passed",
                egress::cause_name(cause), std::chrono::duration_cast<std::chrono::milliseconds>(*ago).count());
  return std::string(egress::failure_text(cause));
}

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
  // The phase a caller that knows only the phases reads for a check too; this tells the two apart.
  if (s.status == SpeechModelPhase::downloading) w.key("activity").value(s.checking ? "checking" : "downloading");
  w.end_object();
  return w.take();
}

SpeechModelEnvironment default_speech_model_environment(std::shared_ptr<const ModelRegistry> models,
                                                        const egress::TransportSettings& transport,
                                                        std::optional<sm::ModelSource> given) {
  SpeechModelEnvironment env;
  sm::ModelSource source = given ? std::move(*given) : sm::default_source();
  source.transport = transport;
  env.files_present = [source](const fs::path& dir) { return sm::speech_model_files_present(dir, source); };
  env.fetch = [source](const fs::path& dir, const egress::FetchWatch& watch) {
    return sm::fetch_local_speech_model(dir, source, watch);
  };
  env.free_space = [models = std::move(models)](const fs::path& dir) {
    return models ? models->available_space_for(dir) : platform::disks::available_space_for(dir);
  };
  env.clock = support::system_clock();
  env.available = [source] { return sm::available_in_this_build(source); };
  env.verify = [source](const fs::path& dir, const egress::FetchWatch& watch) {
    return sm::verify_speech_model_files(dir, source, watch);
  };
  env.identity = [source](const fs::path& dir) { return sm::speech_model_files_identity(dir, source); };
  env.discard = [](const fs::path& dir) {
    std::error_code ec;
    fs::remove_all(sm::model_dir(dir), ec);
    if (ec) support::diag("SM-04", "could not remove the speech model files in {}: {}", sm::model_dir(dir).string(), ec.message());
  };
  return env;
}

namespace {

std::string how_far_text(std::string_view what, std::uint64_t done_bytes, std::uint64_t size_bytes) {
  const std::uint64_t done = std::min(done_bytes, size_bytes);
  // Rounded down, so 100% is said only of a finished download.
  const auto percent = size_bytes == 0 ? 0 : static_cast<int>(100.0L * static_cast<long double>(done) /
                                                              static_cast<long double>(size_bytes));
  return fmt::format("the on-device speech model is {} ({}%, {} of {} MB); start the session again once it has "
                     "finished",
                     what, percent, done / 1'000'000, (size_bytes + 500'000) / 1'000'000);
}

// A progress callback for the download state's thread: `done_bytes` told at most every 100 ms.
egress::ProgressFn throttled_progress(SpeechModelDownload& s, shell::App& app) {
  auto last = std::make_shared<support::Clock::MonoTime>(s.env.clock->monotonic_now() - 100ms);
  return [&s, &app, last](std::uint64_t done, std::optional<std::uint64_t>) {
    const auto now = s.env.clock->monotonic_now();
    if (now - *last < 100ms) return;
    *last = now;
    SpeechModelStatus snapshot;
    {
      auto st = base::lock_or_stop(s.status);
      st->done_bytes = std::min(st->size_bytes, done);
      snapshot = *st;
    }
    emit_status(app, snapshot);
  };
}

}  // namespace

std::string still_downloading_text(std::uint64_t done_bytes, std::uint64_t size_bytes) {
  return how_far_text("still downloading", done_bytes, size_bytes);
}

std::string still_checking_text(std::uint64_t done_bytes, std::uint64_t size_bytes) {
  return how_far_text("being checked", done_bytes, size_bytes);
}

void download_thread(std::shared_ptr<SpeechModelDownload> state, fs::path dir,
                     std::shared_ptr<shell::App> app, bool discard_present) {
  SpeechModelDownload& s = *state;
  const support::Clock& clock = *s.env.clock;
  // Files that did not load are fetched again whole, not kept because they are here.
  if (discard_present && s.env.discard) s.env.discard(dir);
  // The phase was set to downloading when the download was decided.
  emit_status(*app, copy(s));
  egress::FetchWatch watch;
  watch.progress = throttled_progress(s, *app);
  watch.cancel = s.cancel.get_token();
  auto result = s.env.fetch(dir, watch);
  const bool failed = !result && result.error().kind() != transcription::TranscriptionError::Kind::DownloadCancelled;
  // Noted before the phase turns failed, so no one who sees it failed finds the minute unset.
  if (failed) {
    s.retry.note_failed(clock.monotonic_now());
  } else {
    s.retry.forget();
  }
  if (result && s.env.identity) {
    // The download matched every file to its pin just now: they need not be read again.
    std::lock_guard lk(s.verified_mutex);
    s.verified = s.env.identity(dir);
    s.rejected.reset();
    s.unreadable.reset();
  }
  SpeechModelStatus snapshot;
  {
    auto st = base::lock_or_stop(s.status);
    st->checking = false;
    if (result) {
      st->status = SpeechModelPhase::ready;
      st->done_bytes = st->size_bytes;
    } else if (!failed) {
      st->status = SpeechModelPhase::missing;
      st->done_bytes = 0;
    } else {
      st->status = SpeechModelPhase::failed;
      st->cause = result.error().cause();
    }
    snapshot = *st;
  }
  emit_status(*app, snapshot);
  if (failed) support::diag("SM-01", "{}", result.error().detail());
  s.busy.store(false);
}

SpeechModelStatus speech_model_state(shell::App& app, SpeechModelDownload& state) {
  auto dir = base::local_model_dir(app, "transcription-local");
  const bool present = dir && state.env.files_present(*dir);
  auto st = base::lock_or_stop(state.status);
  if (!state.busy.load() && !marked_unusable(*st)) {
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

namespace {

// Starts `body` on the thread "speech-model" for a download or a check, the caller holding
// `busy`: let go again, with `running` (when given) and the status as they were, when the thread
// cannot begin. The phase says downloading from the decision on, so whoever asks next (a live
// start's reply, then speech_model_state) reads the same; the thread tells it as it begins, and
// `body` is handed the status from before.
template <class Body>
std::expected<void, std::string> start_worker(shell::App& app, SpeechModelDownload& state,
                                              std::atomic<bool>* running, Body body) {
  std::lock_guard lk(state.worker_mutex);
  // The exit step ends the thread under this lock: one begun after it would outlive it.
  if (state.stopping.stop_requested() || app.stopping()) {
    state.busy.store(false);
    return std::unexpected(std::string(shell::kShuttingDownText));
  }
  // An earlier thread let go of `busy` as its last step, so it has ended or is just returning.
  if (state.worker.joinable()) state.worker.join();
  state.cancel = std::stop_source{};  // an earlier cancel does not reach this one
  SpeechModelStatus before;
  {
    auto st = base::lock_or_stop(state.status);
    before = *st;
    st->status = SpeechModelPhase::downloading;
    st->done_bytes = 0;
    st->cause.reset();
    st->no_space.reset();
    st->checking = running == &state.checking;
  }
  if (running != nullptr) running->store(true);
  // The program's stop (through `stopping`) cancels this one as the user's cancel does.
  auto t = support::spawn_named("speech-model", [body = std::move(body), before, closing = state.stopping.get_token(),
                                                 cancel = state.cancel] {
    const std::stop_callback linked(closing, [cancel]() mutable { cancel.request_stop(); });
    body(before);
  });
  if (!t) {
    *base::lock_or_stop(state.status) = before;
    if (running != nullptr) running->store(false);
    state.busy.store(false);
    return std::unexpected(t.error().message);
  }
  state.worker = std::move(*t);
  return {};
}

}  // namespace

std::expected<void, std::string> speech_model_download(const std::shared_ptr<shell::App>& app,
                                                       const std::shared_ptr<SpeechModelDownload>& state) {
  auto dir = base::local_model_dir(*app, "transcription-local");
  VEL_TRY(dir);
  const auto free = state->env.free_space(*dir);
  const bool present = state->env.files_present(*dir);
  // Presence first: a model already here decides nothing, so `busy` is not touched, unless its
  // files did not load.
  const bool unusable = present && marked_unusable(copy(*state));
  if (present && !unusable) return {};
  // A build without the pins has nothing to download: say so, and start nothing.
  if (state->env.available && !state->env.available()) {
    return std::unexpected(std::string(transcription::kSpeechModelUnavailable));
  }
  // A failed download is tried again, by whoever asks, once a minute has passed: a wrong file or
  // a host that is down would otherwise be fetched from byte 0 at every ask. Until then the ask
  // is answered with the failure's own text and nothing is fetched.
  if (!state->busy.load()) {
    if (auto recent = recent_failure_text(*state)) return std::unexpected(std::move(*recent));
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
  return start_worker(*app, *state, nullptr,
                      [state, dir = *dir, app, unusable](const SpeechModelStatus&) {
                        download_thread(state, dir, app, unusable);
                      });
}

namespace {

// The thread body of a check: the files read against their pins in steps that hear the cancel,
// the bytes read told as a download's, then what it found recorded by the files' identity and
// told.
void check_thread(std::shared_ptr<SpeechModelDownload> state, fs::path dir, std::shared_ptr<shell::App> app,
                  std::optional<std::string> identity, SpeechModelStatus before) {
  SpeechModelDownload& s = *state;
  emit_status(*app, copy(s));
  egress::FetchWatch watch;
  watch.progress = throttled_progress(s, *app);
  watch.cancel = s.cancel.get_token();
  const transcription::Status checked = s.env.verify(dir, watch);
  using Kind = transcription::TranscriptionError::Kind;
  const bool wrong = !checked && checked.error().kind() == Kind::ModelUnusable;
  {
    std::lock_guard lk(s.verified_mutex);
    if (checked) {
      s.verified = identity;
    } else if (wrong) {
      s.rejected = identity;
    } else if (checked.error().kind() != Kind::DownloadCancelled) {
      // The disk failed the check, not the files: said once, and checked again at the next ask.
      s.unreadable.emplace(identity, "the on-device speech model's files on this computer could not be read; check "
                                     "that the disk holding Velmorrith's data folder can be read, then start the "
                                     "session again");
    }
  }
  if (!checked) support::diag("SM-05", "{}", checked.error().detail());
  SpeechModelStatus snapshot;
  {
    auto st = base::lock_or_stop(s.status);
    st->checking = false;
    if (checked) {
      st->status = SpeechModelPhase::ready;
      st->done_bytes = st->size_bytes;
      st->cause.reset();
    } else if (wrong) {
      // Nothing usable is here: none of the model counts as done.
      st->status = SpeechModelPhase::failed;
      st->done_bytes = 0;
      st->cause = egress::FailureCause::unusable;
    } else {
      *st = before;
    }
    snapshot = *st;
  }
  emit_status(*app, snapshot);
  s.checking.store(false);
  s.busy.store(false);
}

// What the checks learnt of the files of `identity`, when they learnt it; null: nothing yet.
std::optional<std::expected<void, std::string>> learnt(SpeechModelDownload& state, const std::optional<std::string>& identity) {
  std::lock_guard lk(state.verified_mutex);
  if (identity && state.verified == identity) return std::expected<void, std::string>();
  if (identity && state.rejected == identity) {
    return std::expected<void, std::string>(std::unexpect, std::string(transcription::kSpeechModelUnusable));
  }
  if (state.unreadable && state.unreadable->first == identity) {
    std::string text = std::move(state.unreadable->second);
    state.unreadable.reset();
    return std::expected<void, std::string>(std::unexpect, std::move(text));
  }
  return std::nullopt;
}

// Begins the check on the thread "speech-model", unless a download or a check runs; the text of
// where the model stands meanwhile, or nothing when the check could not begin for its own reason.
std::expected<void, std::string> begin_check(const std::shared_ptr<shell::App>& app,
                                             const std::shared_ptr<SpeechModelDownload>& state, const fs::path& dir,
                                             const std::optional<std::string>& identity) {
  if (state->busy.exchange(true)) return {};  // told by the caller, as the running one stands
  return start_worker(*app, *state, &state->checking,
                      [state, dir, app, identity](const SpeechModelStatus& before) {
                        check_thread(state, dir, app, identity, before);
                      });
}

}  // namespace

std::expected<void, std::string> speech_model_check_files(const std::shared_ptr<shell::App>& app,
                                                          const std::shared_ptr<SpeechModelDownload>& state,
                                                          const fs::path& dir, std::chrono::milliseconds wait) {
  if (!state->env.verify || !state->env.identity) return {};
  const std::optional<std::string> identity = state->env.identity(dir);
  if (auto known = learnt(*state, identity)) return std::move(*known);
  VEL_TRY(begin_check(app, state, dir, identity));
  // Waited for a little, never past the program's stop: the files of a fast disk are read by then.
  const auto until = std::chrono::steady_clock::now() + wait;
  while (state->checking.load() && !state->stopping.stop_requested() && !app->stopping() &&
         std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(10ms);
  }
  if (auto known = learnt(*state, identity)) return std::move(*known);
  if (state->stopping.stop_requested() || app->stopping()) return std::unexpected(std::string(shell::kShuttingDownText));
  const SpeechModelStatus now = copy(*state);
  const std::uint64_t done = now.status == SpeechModelPhase::downloading ? now.done_bytes : 0;
  if (state->checking.load()) return std::unexpected(still_checking_text(done, now.size_bytes));
  if (state->busy.load()) return std::unexpected(still_downloading_text(done, now.size_bytes));
  // A check that was cancelled just now: nothing learnt, the next ask begins it again.
  return std::unexpected(still_checking_text(0, now.size_bytes));
}

std::expected<void, std::string> speech_model_now(const std::shared_ptr<shell::App>& app,
                                                  const std::shared_ptr<SpeechModelDownload>& state) {
  auto dir = base::local_model_dir(*app, "transcription-local");
  VEL_TRY(dir);
  if (state->env.files_present(*dir)) return speech_model_check_files(app, state, *dir);
  // The one download: started here, or the one already running joined.
  VEL_TRY(speech_model_download(app, state));
  if (state->env.files_present(*dir)) return speech_model_check_files(app, state, *dir);
  const SpeechModelStatus now = copy(*state);
  if (state->busy.load()) {
    // Downloading from the decision on; one just ending may say ready a moment before its
    // files are seen.
    const std::uint64_t done = now.status == SpeechModelPhase::downloading ? now.done_bytes : 0;
    return std::unexpected(still_downloading_text(done, now.size_bytes));
  }
  switch (now.status) {
    case SpeechModelPhase::nospace: return std::unexpected(std::string(egress::failure_text(egress::FailureCause::no_space)));
    case SpeechModelPhase::failed:
      return std::unexpected(std::string(egress::failure_text(now.cause.value_or(egress::FailureCause::network))));
    case SpeechModelPhase::ready:
    case SpeechModelPhase::downloading:
    case SpeechModelPhase::missing: break;
  }
  // Cancelled just now, or the program is closing: nothing is on its way.
  if (state->stopping.stop_requested()) return std::unexpected(std::string(shell::kShuttingDownText));
  return std::unexpected(std::string(kSpeechModelNotHere));
}

SpeechModelDownload::~SpeechModelDownload() {
  std::lock_guard lk(worker_mutex);
  support::join_unless_self(worker);
}

void speech_model_stop(SpeechModelDownload& state) {
  std::jthread worker;
  {
    std::lock_guard lk(state.worker_mutex);
    state.stopping.request_stop();  // the running download's cancel with it
    worker = std::move(state.worker);
  }
  support::join_unless_self(worker);
}

void speech_model_loaded(shell::App& app, SpeechModelDownload& state, bool usable) {
  SpeechModelStatus snapshot;
  {
    auto st = base::lock_or_stop(state.status);
    // A download that runs now brings other files; its own end tells how they are.
    if (state.busy.load() || marked_unusable(*st) != usable) return;
    if (usable) {
      st->status = SpeechModelPhase::ready;
      st->done_bytes = st->size_bytes;
      st->cause.reset();
    } else {
      // Nothing usable is here: none of the model counts as done.
      st->status = SpeechModelPhase::failed;
      st->done_bytes = 0;
      st->cause = egress::FailureCause::unusable;
    }
    snapshot = *st;
  }
  emit_status(app, snapshot);
}

bool speech_model_marked_unusable(SpeechModelDownload& state) { return marked_unusable(copy(state)); }

void speech_model_cancel(SpeechModelDownload& state) {
  std::lock_guard lk(state.worker_mutex);
  if (state.busy.load()) state.cancel.request_stop();
}

}  // namespace velmorrith::desktop::models
