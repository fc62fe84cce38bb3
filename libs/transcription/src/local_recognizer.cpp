#include <atomic>
#include <thread>

#include <fmt/format.h>

#include "velmorrith/support/error.hpp"
#include "velmorrith/support/thread.hpp"
#include "velmorrith/support/try.hpp"
#include "velmorrith/support/unicode.hpp"
#include "velmorrith/transcription/local.hpp"

namespace velmorrith::transcription::local {

namespace fs = std::filesystem;

// ---- Recognizer and Stream

namespace {

// What a call into the library that threw tells its caller, judged by the exception's kind: the
// library's refusal of what it was given is the model's failure (ModelUnusable); running out of
// memory or threads is this call's, and says nothing of the model's files (ModelLoad).
TranscriptionError library_failure(std::string_view call) {
  std::string text = fmt::format("the recognizer failed to {}: {}", call, support::current_exception_text());
  if (support::current_exception_is_the_callers()) return TranscriptionError::model_load(std::move(text));
  return TranscriptionError::model_unusable(std::move(text));
}

}  // namespace

std::shared_ptr<Recognizer> Recognizer::make(std::unique_ptr<StreamingRecognizer> impl) {
  return std::shared_ptr<Recognizer>(new Recognizer(std::move(impl)));
}

Result<Stream> Recognizer::open_stream(std::string_view hotwords) {
  std::unique_ptr<RecognizerStream> made;
  {
    std::lock_guard lock(calls_);
    try {
      made = impl_->open_stream(hotwords);
    } catch (...) {
      return std::unexpected(library_failure("open a stream"));
    }
  }
  if (!made) return std::unexpected(TranscriptionError::model_unusable("the recognizer library could not open a stream"));
  return Stream(shared_from_this(), std::move(made));
}

void Stream::release() {
  if (impl_) {
    std::lock_guard lock(owner_->calls_);
    impl_.reset();
  }
  owner_.reset();
}

Stream& Stream::operator=(Stream&& other) noexcept {
  if (this != &other) {
    release();
    owner_ = std::move(other.owner_);
    impl_ = std::move(other.impl_);
  }
  return *this;
}

Stream::~Stream() { release(); }

Result<StepResult> Stream::feed(std::span<const float> samples) {
  std::lock_guard lock(owner_->calls_);
  try {
    impl_->accept_waveform(kSampleRate, samples);
    while (impl_->is_ready()) impl_->decode();
    StepResult r;
    r.endpoint = impl_->is_endpoint();
    r.json = impl_->result_json();
    return r;
  } catch (...) {
    return std::unexpected(library_failure("decode audio"));
  }
}

Result<std::optional<std::string_view>> Stream::finish() {
  std::lock_guard lock(owner_->calls_);
  try {
    impl_->input_finished();
    while (impl_->is_ready()) impl_->decode();
    return impl_->result_json();
  } catch (...) {
    return std::unexpected(library_failure("finish a stream"));
  }
}

Status Stream::reset() {
  std::lock_guard lock(owner_->calls_);
  try {
    impl_->reset();
  } catch (...) {
    return std::unexpected(library_failure("reset a stream"));
  }
  return {};
}

// ---- paths

Result<std::string> path_text(const fs::path& path) {
  const std::string& native = path.native();
  if (!unicode::is_valid_utf8(native)) {
    // The display form: invalid bytes shown as U+FFFD.
    return std::unexpected(
        TranscriptionError::model_load(unicode::sanitize_utf8(native) + " is not valid UTF-8"));
  }
  return native;
}

// ---- the cache

RecognizerCache::RecognizerCache(Options options) : options_(std::move(options)) {}

RecognizerCache& RecognizerCache::global() {
  static RecognizerCache cache(Options{support::system_clock(), sherpa_loader(), speech_model::default_source(),
                                       [] { start_idle_unloader(); }});
  return cache;
}

Result<std::shared_ptr<Recognizer>> RecognizerCache::load(const fs::path& model_root) {
  std::shared_ptr<Recognizer> fresh;
  {
    std::lock_guard lock(mutex_);
    if (slot_ && slot_->model_dir == model_root) {
      slot_->last_used = options_.clock->monotonic_now();
      return slot_->recognizer;
    }
    // Only the speech model's download fetches its files: the cache opens the files here.
    auto present = speech_model::present_speech_model_paths(model_root, options_.source);
    if (!present) return std::unexpected(TranscriptionError::model_load(std::string(kModelFilesNotHere)));
    const speech_model::LocalSpeechModelPaths& paths = *present;
    auto vocab = speech_model::ensure_bpe_vocab(paths.encoder, options_.source.bpe_vocab);

    RecognizerConfig config;
    for (auto [path, field] : {std::pair{&paths.encoder, &config.encoder}, std::pair{&paths.decoder, &config.decoder},
                               std::pair{&paths.joiner, &config.joiner}, std::pair{&paths.tokens, &config.tokens}}) {
      VEL_ASSIGN_OR_RETURN(auto text, path_text(*path));
      *field = std::move(text);
    }
    if (vocab) {
      VEL_ASSIGN_OR_RETURN(config.bpe_vocab, path_text(*vocab));
    }
    if (!options_.loader) return std::unexpected(TranscriptionError::model_load("no recognizer library"));
    Result<std::unique_ptr<StreamingRecognizer>> impl = std::unexpected(TranscriptionError::closed());
    try {
      impl = options_.loader(config);
    } catch (...) {
      return std::unexpected(library_failure("load the model"));
    }
    VEL_TRY(impl);
    if (!*impl) return std::unexpected(TranscriptionError::model_unusable("the recognizer library made no recognizer"));
    fresh = Recognizer::make(std::move(*impl));
    // The old recognizer, if any, lives on in the sessions that still hold it.
    slot_ = Slot{model_root, options_.clock->monotonic_now(), fresh};
  }
  if (options_.after_fresh_load) options_.after_fresh_load();
  return fresh;
}

bool RecognizerCache::unload_if_idle() {
  std::shared_ptr<Recognizer> dropped;
  {
    std::lock_guard lock(mutex_);
    if (!slot_) return false;
    if (options_.clock->monotonic_now() - slot_->last_used < kIdleUnloadAfter) return false;
    if (slot_->recognizer.use_count() != 1) return false;
    dropped = std::move(slot_->recognizer);
    slot_.reset();
  }
  // Unloading takes a while; the cache is free meanwhile.
  dropped.reset();
  return true;
}

void RecognizerCache::idle_loop(std::stop_token stop) {
  while (options_.clock->sleep_for(kIdleCheckEvery, stop)) unload_if_idle();
}

std::optional<fs::path> RecognizerCache::loaded_dir() const {
  std::lock_guard lock(mutex_);
  if (!slot_) return std::nullopt;
  return slot_->model_dir;
}

Result<std::shared_ptr<Recognizer>> load_recognizer(const fs::path& model_root) {
  return RecognizerCache::global().load(model_root);
}

void start_idle_unloader() {
  static std::once_flag once;
  std::call_once(once, [] {
    // The cache and its clock are made first, so they outlive the holder below: statics go in
    // the reverse order of their making, and the thread is joined before they go.
    (void)RecognizerCache::global();
    auto thread = support::spawn_named(std::string(kIdleThreadName), [](std::stop_token st) { idle_unloader_loop(st); });
    if (!thread) return;
    // Serves the process-wide cache for as long as the process runs; the holder's destructor
    // asks it to stop and joins it at exit.
    static std::jthread holder = std::move(*thread);
  });
}

void idle_unloader_loop(std::stop_token stop) {
  while (!stop.stop_requested()) RecognizerCache::global().idle_loop(stop);
}

}  // namespace velmorrith::transcription::local
