#include "models/models.hpp"

#include <algorithm>
#include <atomic>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <limits>
#include <mutex>
#include <system_error>

#include <fmt/core.h>

#include "base/deployment.hpp"
#include "base/states.hpp"
#include "models/model_prefetch.hpp"
#include "velmorrith/egress/fetch.hpp"
#include "velmorrith/support/diag.hpp"
#include "velmorrith/support/file_io.hpp"
#include "velmorrith/support/hash.hpp"
#include "velmorrith/support/json.hpp"
#include "velmorrith/support/mutex.hpp"
#include "velmorrith/support/shared_disk_read.hpp"
#include "velmorrith/support/try.hpp"
#include "velmorrith/support/unique_fd.hpp"
#include "velmorrith/vad/silero_vad.hpp"

namespace velmorrith::desktop::models {

namespace shell = platform::shell;
using namespace std::chrono_literals;

namespace {

constexpr std::uint64_t kFileCap = 268'435'456;
constexpr auto kFileTimeout = std::chrono::seconds(1800);
constexpr auto kProgressEvery = 100ms;
constexpr std::string_view kGraphName = "model_int8.onnx";
constexpr std::string_view kVocab = "vocab.txt";
constexpr std::string_view kTokenizerJson = "tokenizer.json";

}  // namespace

std::array<ModelSpec, kRoleCount> built_in_catalogue() {
  using base::hub_base_url;
  using base::model_pins;
  auto entry = [](std::string_view source_dir, std::string_view name, std::string_view label, std::string_view remote,
                  std::uint64_t model_size, std::string_view tokenizer, std::uint64_t tokenizer_size, bool hub,
                  ModelRole role) {
    // The pins are the build's; a model whose pins it leaves empty is not available in it.
    const auto pins = model_pins(name);
    return ModelSpec{source_dir,
                     name,
                     label,
                     hub ? hub_base_url(name) : std::string_view{},
                     ModelFile{remote, kGraphName, pins.model, model_size},
                     ModelFile{tokenizer, tokenizer, pins.tokenizer, tokenizer_size},
                     role};
  };
  return {
      entry("../../../packages/adapters-embeddings/models/all-MiniLM-L6-v2", "all-MiniLM-L6-v2",
            "On-device AI: spotting questions", "onnx/model_int8.onnx", 22'972'370, kVocab, 231'508, true,
            ModelRole::embedder),
      entry("../../../packages/adapters-reranking/models/ms-marco-MiniLM-L-6-v2", "ms-marco-MiniLM-L-6-v2",
            "On-device AI: finding your notes", "onnx/model_int8.onnx", 23'012'404, kVocab, 231'508, true,
            ModelRole::reranker),
      entry("../../../packages/adapters-reranking/models/qnli-electra-base", "qnli-electra-base",
            "On-device AI: checking answers", "qnli-electra-base-f16w.onnx", 219'427'753, kVocab, 231'508, false,
            ModelRole::answer_check),
      entry("../../../packages/adapters-reranking/models/quora-distilroberta-base", "quora-distilroberta-base",
            "On-device AI: spotting repeated questions", "onnx/model_quint8_avx2.onnx", 82'821'509, kTokenizerJson,
            3'558'642, true, ModelRole::repeat_check),
      entry("../../../packages/adapters-reranking/models/mmarco-mMiniLMv2-L12-H384-v1", "mmarco-mMiniLMv2-L12-H384-v1",
            "On-device AI: questions in other languages", "onnx/model_quint8_avx2.onnx", 118'620'016, kTokenizerJson,
            17'082'660, true, ModelRole::multilingual_rerank),
  };
}

namespace {

// What a refused file operation means to the user: a full disk, or a folder that cannot be
// written.
egress::FailureCause disk_cause(int error) {
  return error == ENOSPC || error == EDQUOT ? egress::FailureCause::no_space : egress::FailureCause::disk;
}

// Creates (or empties) the file the download will be written to, so a folder that cannot take
// it is known before anything is fetched; the errno when it cannot.
std::expected<void, int> probe_writable(support::FileSystem& files, const fs::path& tmp) {
  auto fd = files.open(tmp, O_WRONLY | O_CREAT | O_TRUNC, 0644);
  VEL_TRY(fd);
  return files.close(std::move(*fd));
}

std::vector<std::string> built_in_origins() {
  auto d = base::download_origins();
  return {d.begin(), d.end()};
}

}  // namespace

// ---- the retry minute

void RetryWait::note_failed(support::Clock::MonoTime now) {
  std::lock_guard lock(mutex_);
  failed_at_ = now;
}

void RetryWait::forget() {
  std::lock_guard lock(mutex_);
  failed_at_.reset();
}

std::optional<support::Clock::Duration> RetryWait::waiting_since(support::Clock::MonoTime now) const {
  std::optional<support::Clock::MonoTime> at;
  support::Clock::Duration after;
  {
    std::lock_guard lock(mutex_);
    at = failed_at_;
    after = after_;
  }
  if (!at || now - *at >= after) return std::nullopt;
  return now - *at;
}

void RetryWait::set_after(support::Clock::Duration after) {
  std::lock_guard lock(mutex_);
  after_ = after;
}

// ---- the registry

struct ModelRegistry::State {
  // Fixed at construction: the settings with every empty member filled with the build's or the
  // machine's own.
  const std::array<ModelSpec, kRoleCount> catalogue;
  const std::vector<std::string> origins;
  const fs::path development_base;
  const std::function<std::vector<platform::disks::Disk>()> disks;
  const std::shared_ptr<support::Clock> clock;
  const std::function<std::expected<void, int>(const fs::path&, const fs::path&, std::span<const std::uint8_t>)> write;
  const std::function<ssize_t(int, char*, std::size_t)> check_read;
  support::FileSystem* const file_system;

  support::PoisonableMutex<std::vector<ModelStatus>> statuses{"model status lock"};
  support::PoisonableMutex<std::vector<ModelRole>> wanted{"wanted models lock"};
  support::PoisonableMutex<std::shared_ptr<const ProgressListener>> progress_listener{"model progress listener lock"};
  support::PoisonableMutex<std::shared_ptr<const NeededListener>> needed_listener{"model needed listener lock"};
  std::array<std::mutex, kStatusCount> download_locks;  // the voice model's too
  // How many "failed" entries each role has reported; only grows.
  std::array<std::atomic<std::uint64_t>, kStatusCount> failures_reported{};
  // When each role's entry last turned failed.
  std::array<RetryWait, kStatusCount> retry;
  const support::Clock::Duration retry_after;

  State(Settings s, support::FileSystem* fsys)
      : catalogue(s.catalogue ? *s.catalogue : built_in_catalogue()),
        origins(s.origins ? std::move(*s.origins) : built_in_origins()),
        development_base(s.development_base ? std::move(*s.development_base) : base::model_development_base()),
        disks(std::move(s.disks)),
        clock(s.clock ? std::move(s.clock) : support::system_clock()),
        write(std::move(s.write)),
        check_read(std::move(s.check_read)),
        file_system(fsys != nullptr ? fsys : &support::real_file_system()),
        retry_after(s.retry_after.value_or(kRetryAfter)) {
    for (RetryWait& r : retry) r.set_after(retry_after);
    auto g = statuses.lock_ignoring_poison();
    for (const auto& spec : catalogue) {
      ModelStatus st;
      st.size_bytes = spec.size_bytes();
      st.id = spec.role;
      st.available = available_in_this_build(spec);
      g->push_back(st);
    }
    ModelStatus voice;
    voice.size_bytes = vad::kSileroVadSizeBytes;
    voice.id = ModelRole::voice_activity;
    voice.available = !base::voice_model_pin().empty();
    g->push_back(voice);
  }

  void notify_progress(const ModelStatus& status) {
    if (status.status == ModelState::failed) failures_reported[static_cast<std::size_t>(status.id)].fetch_add(1);
    std::shared_ptr<const ProgressListener> l = *progress_listener.lock_ignoring_poison();
    if (l && *l) (*l)(status);
  }

  void notify_needed(ModelRole role) {
    std::shared_ptr<const NeededListener> l = *needed_listener.lock_ignoring_poison();
    if (l && *l) (*l)(role);
  }

  // Applies `change` to the role's entry under the status lock and returns a copy of it.
  template <class F>
  std::optional<ModelStatus> update(ModelRole role, F&& change) {
    auto g = statuses.lock_ignoring_poison();
    for (auto& st : *g) {
      if (st.id == role) {
        change(st);
        return st;
      }
    }
    return std::nullopt;
  }

  template <class F>
  void update_and_notify(ModelRole role, F&& change) {
    if (auto copy = update(role, std::forward<F>(change))) notify_progress(*copy);
  }

  void note_failed_now(ModelRole role) { retry[static_cast<std::size_t>(role)].note_failed(clock->monotonic_now()); }
  void forget_failure(ModelRole role) { retry[static_cast<std::size_t>(role)].forget(); }
  // How long ago the role's entry turned failed, while less than kRetryAfter ago.
  std::optional<support::Clock::Duration> waiting_since_failure(ModelRole role) const {
    return retry[static_cast<std::size_t>(role)].waiting_since(clock->monotonic_now());
  }
};

ModelRegistry::ModelRegistry(Settings settings, support::FileSystem* file_system)
    : state_(std::make_unique<State>(std::move(settings), file_system)) {}

ModelRegistry::~ModelRegistry() = default;

std::shared_ptr<ModelRegistry> registry(shell::App& app) {
  if (auto r = app.try_state<ModelRegistry>()) return r;
  // Two first uses at once: one registration wins and both read it.
  (void)app.manage(std::make_shared<ModelRegistry>());
  return app.state<ModelRegistry>();
}

namespace {

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

bool present(const fs::path& p) {
  std::error_code ec;
  return !p.empty() && fs::exists(p, ec);
}

bool regular_file(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec);
}

bool size_is(const fs::path& p, std::uint64_t size) {
  std::error_code ec;
  auto s = fs::file_size(p, ec);
  return !ec && s == size;
}

// A pin check's outcome, with the errno of a file that could not be read.
struct PinRead {
  PinCheck outcome = PinCheck::unreadable;
  int error = 0;
};

// The file's SHA-256 against `pin`, streamed in steps that leave the disk to the rest of the
// program and hear `how.stop` before each step.
PinRead pin_check(const fs::path& path, std::string_view pin, const support::SharedRead& how) {
  if (how.stop.stop_requested()) return {PinCheck::stopped};
  support::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return {PinCheck::unreadable, errno};
  hash::Sha256 h;
  const auto read = support::read_sharing_the_disk(fd.get(), [&h](std::string_view step) { h.update(step); }, how);
  // Ended by the stop, the read says nothing of the file.
  if (!read && read.error() == ECANCELED && how.stop.stop_requested()) return {PinCheck::stopped};
  if (!read) return {PinCheck::unreadable, read.error()};
  return {hash::to_hex(h.finish()) == pin ? PinCheck::matches : PinCheck::differs};
}

}  // namespace

// ---- catalogue

std::string_view wire_name(ModelRole role) {
  switch (role) {
    case ModelRole::embedder: return "embedder";
    case ModelRole::reranker: return "reranker";
    case ModelRole::answer_check: return "answer_check";
    case ModelRole::repeat_check: return "repeat_check";
    case ModelRole::multilingual_rerank: return "multilingual_rerank";
    case ModelRole::voice_activity: return "voice_activity";
  }
  return "embedder";
}

std::string_view debug_name(ModelRole role) {
  switch (role) {
    case ModelRole::embedder: return "Embedder";
    case ModelRole::reranker: return "Reranker";
    case ModelRole::answer_check: return "AnswerCheck";
    case ModelRole::repeat_check: return "RepeatCheck";
    case ModelRole::multilingual_rerank: return "MultilingualRerank";
    case ModelRole::voice_activity: return "VoiceActivity";
  }
  return "Embedder";
}

std::span<const ModelSpec> ModelRegistry::catalogue() const { return state_->catalogue; }

bool available_in_this_build(const ModelSpec& spec) { return !spec.model.sha256.empty() && !spec.tokenizer.sha256.empty(); }

std::string unavailable_text(const ModelSpec& spec) {
  std::string_view what = "embedder";
  switch (spec.role) {
    case ModelRole::embedder: what = "embedder"; break;
    case ModelRole::reranker: what = "reranker"; break;
    case ModelRole::answer_check: what = "answer check"; break;
    case ModelRole::repeat_check: what = "repeat check"; break;
    case ModelRole::multilingual_rerank: what = "multilingual"; break;
    case ModelRole::voice_activity: what = "voice activity"; break;
  }
  return fmt::format("the {} model {} is not available in this build", what, spec.name);
}

const ModelSpec& ModelRegistry::spec_for(ModelRole role) const { return state_->catalogue[static_cast<std::size_t>(role)]; }

std::vector<std::string> ModelRegistry::origins() const { return state_->origins; }

support::Clock& ModelRegistry::clock() const { return *state_->clock; }

support::FileSystem& ModelRegistry::file_system() const { return *state_->file_system; }

std::expected<void, int> ModelRegistry::write_file(const fs::path& tmp, const fs::path& target,
                                                   std::span<const std::uint8_t> bytes) const {
  if (state_->write) return state_->write(tmp, target, bytes);
  auto w = support::write_file_atomically(
      target, bytes,
      {.mode = 0644, .partial = tmp, .keep_partial_on_rename_failure = true, .fs = state_->file_system});
  if (!w) return std::unexpected(w.error().error);
  return {};
}

support::SharedRead ModelRegistry::check_read(std::stop_token stop) const {
  support::SharedRead how;
  how.read = state_->check_read;
  how.stop = std::move(stop);
  return how;
}

std::expected<fs::path, std::string> cache_dir(const shell::App& app, const ModelSpec& spec) {
  auto data = app.try_state<base::AppDataDir>();
  if (!data) return std::unexpected(std::string("could not resolve app data directory: the data directory is not known"));
  return data->path / "models" / spec.name;
}

ModelPaths ModelRegistry::model_file_path(const ModelSpec& spec) const {
  const fs::path& base = state_->development_base;
  if (base.empty()) return {};
  const fs::path dir = base / spec.source_dir;
  return {dir / kGraphName, dir / spec.tokenizer.local_name};
}

std::optional<ModelPaths> ModelRegistry::development_files(const ModelSpec& spec) const {
  // Only a build with a development base looks outside the pinned cache at all; a shipped build
  // has none and never reads the variable, so no environment can swap its models.
  if (state_->development_base.empty()) return std::nullopt;
  if (const char* named = std::getenv(std::string(kDevModelDirVariable).c_str()); named != nullptr && *named != '\0') {
    const fs::path dir = fs::path(named);
    if (dir.is_absolute()) {
      const fs::path own = dir / spec.name;
      ModelPaths paths{own / kGraphName, own / spec.tokenizer.local_name};
      if (regular_file(paths.first) && regular_file(paths.second)) return paths;
    }
  }
  auto dev = model_file_path(spec);
  if (present(dev.first) && present(dev.second)) return dev;
  return std::nullopt;
}

std::expected<ModelPaths, NotPresent> local_model_if_present(shell::App& app, const ModelSpec& spec) {
  const std::shared_ptr<ModelRegistry> models = registry(app);
  if (auto dev = models->development_files(spec)) return std::move(*dev);
  // No cached file can match no pin.
  if (!available_in_this_build(spec)) return std::unexpected(NotPresent::absent);
  auto dir = cache_dir(app, spec);
  if (!dir) return std::unexpected(NotPresent::absent);
  const ClosingForExit closing(app);
  const support::SharedRead how = models->check_read(closing.token());
  ModelPaths paths{*dir / spec.model.local_name, *dir / spec.tokenizer.local_name};
  for (const auto& [path, pin] : {std::pair{&paths.first, spec.model.sha256}, std::pair{&paths.second, spec.tokenizer.sha256}}) {
    switch (file_matches_pin(*path, pin, how)) {
      case PinCheck::matches: break;
      case PinCheck::stopped: return std::unexpected(NotPresent::stopped);
      case PinCheck::differs:
      case PinCheck::unreadable: return std::unexpected(NotPresent::absent);
    }
  }
  return paths;
}

void discard_unusable(shell::App& app) {
  const std::shared_ptr<ModelRegistry> models = registry(app);
  auto unusable = [&models](ModelRole role) {
    const auto s = models->status_of(role);
    return s && told_unusable(*s);
  };
  // The voice model's one file, kept beside the catalogue's folders.
  if (unusable(ModelRole::voice_activity)) {
    if (auto dir = base::local_model_dir(app, "vad")) {
      std::error_code ec;
      fs::remove(*dir / vad::kSileroVadFile, ec);
      if (ec) support::diag("MD-09", "could not remove {}: {}", (*dir / vad::kSileroVadFile).string(), ec.message());
    }
  }
  for (const ModelSpec& spec : models->catalogue()) {
    if (!unusable(spec.role)) continue;
    if (models->development_files(spec)) continue;
    auto dir = cache_dir(app, spec);
    if (!dir) continue;
    for (std::string_view name : {spec.model.local_name, spec.tokenizer.local_name}) {
      std::error_code ec;
      fs::remove(*dir / name, ec);
      if (ec) support::diag("MD-09", "could not remove {}: {}", (*dir / name).string(), ec.message());
    }
  }
}

PinCheck file_matches_pin(const fs::path& path, std::string_view pin, const support::SharedRead& how) {
  return pin_check(path, pin, how).outcome;
}

std::string sha256_hex(std::span<const std::uint8_t> bytes) { return egress::sha256_hex(bytes); }

// ---- status list

std::string_view wire_name(ModelState state) {
  switch (state) {
    case ModelState::ready: return "ready";
    case ModelState::downloading: return "downloading";
    case ModelState::waiting: return "waiting";
    case ModelState::failed: return "failed";
  }
  return "waiting";
}

std::string status_json(const ModelStatus& s) {
  std::string out = "{\"id\":";
  json::append_quoted(out, wire_name(s.id));
  out += ",\"status\":";
  json::append_quoted(out, wire_name(s.status));
  out += fmt::format(",\"sizeBytes\":{},\"doneBytes\":{},\"totalBytes\":", s.size_bytes, s.done_bytes);
  out += s.total_bytes ? std::to_string(*s.total_bytes) : "null";
  if (s.no_space) {
    out += fmt::format(",\"noSpace\":{{\"needBytes\":{},\"freeBytes\":{}}}", s.no_space->need_bytes, s.no_space->free_bytes);
  }
  if (s.cause) {
    out += ",\"cause\":";
    json::append_quoted(out, egress::cause_name(*s.cause));
    out += ",\"message\":";
    json::append_quoted(out, egress::failure_text(*s.cause));
  }
  if (!s.available) out += ",\"available\":false";
  out += '}';
  return out;
}

std::string ModelRegistry::summary_json() const {
  std::string out = "{\"models\":[";
  bool first = true;
  for (const auto& s : status_summary()) {
    if (!first) out += ',';
    first = false;
    out += status_json(s);
  }
  out += "]}";
  return out;
}

std::optional<ModelStatus> ModelRegistry::status_of(ModelRole role) const {
  return state_->update(role, [](ModelStatus&) {});
}

std::vector<ModelStatus> ModelRegistry::status_summary() const { return *state_->statuses.lock_ignoring_poison(); }

void ModelRegistry::mark_ready(ModelRole role) {
  state_->forget_failure(role);
  state_->update_and_notify(role, [](ModelStatus& s) {
    s.status = ModelState::ready;
    s.done_bytes = s.size_bytes;
    s.total_bytes = s.size_bytes;
    s.cause.reset();
    s.available = true;  // development files serve a model the build has no pins for
  });
}

void ModelRegistry::mark_present(ModelRole role) {
  const auto s = status_of(role);
  if (!s || s->status == ModelState::ready || told_unusable(*s)) return;
  mark_ready(role);
}

void ModelRegistry::mark_failed(ModelRole role) {
  state_->note_failed_now(role);
  state_->update_and_notify(role, [](ModelStatus& s) { s.status = ModelState::failed; });
}

void ModelRegistry::mark_needed(ModelRole role) { state_->notify_needed(role); }

// Downloading from nothing, with the last failure's details cleared.
void ModelRegistry::mark_downloading(ModelRole role) {
  state_->update_and_notify(role, [](ModelStatus& s) {
    s.status = ModelState::downloading;
    s.done_bytes = 0;
    s.total_bytes.reset();
    s.no_space.reset();
    s.cause.reset();
  });
}

void ModelRegistry::mark_failed(ModelRole role, egress::FailureCause cause) { fail_entry(role, cause); }

void ModelRegistry::fail_entry(ModelRole role, egress::FailureCause cause, std::optional<NoSpace> no_space) {
  state_->note_failed_now(role);
  state_->update_and_notify(role, [&](ModelStatus& s) {
    s.status = ModelState::failed;
    s.cause = cause;
    if (no_space) s.no_space = no_space;
  });
}

std::uint64_t ModelRegistry::failures_reported(ModelRole role) const {
  return state_->failures_reported[static_cast<std::size_t>(role)].load();
}

void ModelRegistry::reset_failed() {
  std::vector<ModelStatus> changed;
  {
    auto g = state_->statuses.lock_ignoring_poison();
    for (auto& s : *g) {
      if (s.status != ModelState::failed) continue;
      s.status = ModelState::waiting;
      s.done_bytes = 0;
      s.total_bytes.reset();
      s.no_space.reset();
      s.cause.reset();
      changed.push_back(s);
    }
  }
  for (const auto& s : changed) {
    state_->forget_failure(s.id);
    state_->notify_progress(s);
  }
}

void ModelRegistry::allow_retry_now(ModelRole role) { state_->forget_failure(role); }

void ModelRegistry::want_role(ModelRole role) {
  auto g = state_->wanted.lock_ignoring_poison();
  if (std::find(g->begin(), g->end(), role) == g->end()) g->push_back(role);
}

std::vector<ModelRole> ModelRegistry::wanted_roles() const { return *state_->wanted.lock_ignoring_poison(); }

void ModelRegistry::set_progress_listener(ProgressListener listener) {
  *state_->progress_listener.lock_ignoring_poison() = std::make_shared<const ProgressListener>(std::move(listener));
}

void ModelRegistry::set_needed_listener(NeededListener listener) {
  *state_->needed_listener.lock_ignoring_poison() = std::make_shared<const NeededListener>(std::move(listener));
}

std::mutex& ModelRegistry::download_lock(ModelRole role) { return state_->download_locks[static_cast<std::size_t>(role)]; }

// ---- downloads

std::optional<std::uint64_t> ModelRegistry::available_space_for(const fs::path& path) const {
  if (state_->disks) {
    const auto disks = state_->disks();
    return platform::disks::available_space_for(path, disks);
  }
  return platform::disks::available_space_for(path);
}

std::optional<NoSpace> room_shortfall(std::optional<std::uint64_t> free, std::uint64_t bytes) {
  if (!free) return std::nullopt;
  const std::uint64_t need = saturating_add(bytes, kSpaceMargin);
  if (*free >= need) return std::nullopt;
  return NoSpace{need, *free};
}

std::optional<NoSpace> ModelRegistry::room_shortfall(const fs::path& path, std::uint64_t bytes) const {
  return models::room_shortfall(available_space_for(path), bytes);
}

std::string user_message(egress::FailureCause cause, std::string_view internal) {
  support::diag("MD-01", "{}", internal);
  return std::string(egress::failure_text(cause));
}

void ModelRegistry::download_progress(DownloadProgress& p, std::uint64_t done, std::optional<std::uint64_t> total) {
  const auto now = state_->clock->monotonic_now();
  if (now - p.last < kProgressEvery) return;
  p.last = now;
  auto copy = state_->update(p.role, [&](ModelStatus& s) {
    s.status = ModelState::downloading;
    s.done_bytes = p.before + done;
    if (total) {
      s.total_bytes = p.before + *total + p.after;
    } else {
      s.total_bytes.reset();
    }
  });
  if (copy) state_->notify_progress(*copy);
}

std::optional<std::string> ModelRegistry::recent_failure_text(ModelRole role) const {
  auto s = status_of(role);
  if (!s || s->status != ModelState::failed) return std::nullopt;
  const auto ago = state_->waiting_since_failure(role);
  if (!ago) return std::nullopt;
  const auto cause = s->cause.value_or(egress::FailureCause::network);
  return user_message(cause, fmt::format("models.{}: {} failed {} ms ago; the next attempt waits until a minute has "
                                         "passed",
                                         egress::cause_name(cause), debug_name(role),
                                         std::chrono::duration_cast<std::chrono::milliseconds>(*ago).count()));
}

support::Clock::Duration ModelRegistry::retry_after() const { return state_->retry_after; }

bool ModelRegistry::failure_retry_due(ModelRole role) const { return !recent_failure_text(role).has_value(); }

namespace {

// Why one file of a download failed: the internal text and the cause the user is told; or the
// program's stop, which ended it and says nothing of the model.
struct FileFailure {
  std::string detail;
  egress::FailureCause cause = egress::FailureCause::network;
  bool stopped = false;
};

FileFailure stopped_here() { return FileFailure{{}, egress::FailureCause::network, true}; }

// One file of a download: left alone when the cached copy matches its pin, else fetched,
// checked once more and written into place. Its check and its fetch end at `closing`'s stop.
std::expected<void, FileFailure> bring_one(shell::App& app, ModelRegistry& models, const ModelSpec& spec,
                                           const ModelFile& file, const fs::path& dir, DownloadProgress& progress,
                                           const ClosingForExit& closing) {
  const fs::path target = dir / file.local_name;
  if (present(target)) {
    const PinRead valid = pin_check(target, file.sha256, models.check_read(closing.token()));
    switch (valid.outcome) {
      case PinCheck::matches: return {};
      case PinCheck::stopped: return std::unexpected(stopped_here());
      case PinCheck::unreadable:
        return std::unexpected(FileFailure{std::error_code(valid.error, std::generic_category()).message(),
                                           egress::FailureCause::disk});
      case PinCheck::differs: break;
    }
  }
  fs::path tmp = target;
  tmp.replace_extension("tmp");
  // The file is made before the first request: a folder that cannot take it is told at once,
  // not after the whole download.
  if (auto probe = probe_writable(models.file_system(), tmp); !probe) {
    return std::unexpected(FileFailure{fmt::format("could not create {}: {}", tmp.string(), support::errno_text(probe.error())),
                                       disk_cause(probe.error())});
  }
  const std::vector<std::string> from = models.origins();
  std::optional<std::string> upstream;
  if (!spec.base_url.empty()) upstream = fmt::format("{}/{}", spec.base_url, file.remote_path);
  const std::string pin(file.sha256);
  const egress::TransportSettings* transport = base::transport_of(app);
  auto fetched = egress::fetch_pinned(
      from, egress::PinnedFile{pin, std::string(file.local_name)}, upstream, egress::sha256_verifier(pin),
      egress::thread_sleeper(transport != nullptr ? transport->stop : std::stop_token{}),
      [&](const std::string& url, std::chrono::milliseconds quiet_limit) {
        egress::FetchRequest r;
        r.max_bytes = kFileCap;
        r.timeout = kFileTimeout;
        r.url = url;
        r.destination = "model-host";
        r.purpose = spec.label;
        r.category = egress::EgressCategory::model;
        r.transport = transport;
        r.quiet_limit = quiet_limit;
        return egress::fetch(
            r,
            [&](std::uint64_t done, std::optional<std::uint64_t> total) { models.download_progress(progress, done, total); },
            closing.token());
      },
      egress::quiet_budget_of(transport));
  if (!fetched) {
    std::error_code ec;
    fs::remove(tmp, ec);  // the empty file made above; nothing came to fill it
    // Ended by the program's stop, the download did not fail.
    if (closing.token().stop_requested()) return std::unexpected(stopped_here());
    return std::unexpected(FileFailure{fetched.error().display(), fetched.error().cause});
  }
  const std::string actual = sha256_hex(*fetched);
  if (actual != file.sha256) {
    return std::unexpected(FileFailure{fmt::format("checksum mismatch for {}: expected {}, got {} -- refusing to write "
                                                   "a model asset that doesn't match its pinned hash",
                                                   file.remote_path, file.sha256, actual),
                                       egress::FailureCause::mismatch});
  }
  if (auto w = models.write_file(tmp, target, *fetched); !w) {
    return std::unexpected(FileFailure{fmt::format("could not write {}: {}", target.string(), support::errno_text(w.error())),
                                       disk_cause(w.error())});
  }
  return {};
}

}  // namespace

// Asked of the program's own stop and its prefetch's, never of a flag of the process: a program
// that closed in this process must not end the downloads of one started after it.
ClosingForExit::ClosingForExit(shell::App& app) : program_(app.stop_token(), Request{&source_}) {
  if (auto prefetch = app.try_state<ModelPrefetch>()) exit_step_.emplace(prefetch->wake.get_token(), Request{&source_});
}

bool closing_for_exit(shell::App& app) {
  if (app.stop_token().stop_requested()) return true;
  auto prefetch = app.try_state<ModelPrefetch>();
  return prefetch && prefetch->wake.stop_requested();
}

std::expected<ModelPaths, std::string> ensure_model(shell::App& app, const ModelSpec& spec) {
  // Held to the end: the download reports to it.
  const std::shared_ptr<ModelRegistry> held = registry(app);
  ModelRegistry& models = *held;
  const ModelRole role = spec.role;
  // Development files win: a developer's own model is used as it is, never fetched over.
  if (auto dev = models.development_files(spec)) {
    models.mark_present(role);
    return *dev;
  }
  // A model the build has no pins for is not asked for and not fetched: it stays waiting.
  if (!available_in_this_build(spec)) return std::unexpected(unavailable_text(spec));
  // The cache directory the model is kept in.
  VEL_ASSIGN_OR_RETURN(auto dir, cache_dir(app, spec));
  const fs::path graph = dir / spec.model.local_name;
  const fs::path tokenizer = dir / spec.tokenizer.local_name;
  // A failed model is tried again by the next call that needs it, at most once a minute: each
  // question or search that wants it would otherwise start (and fail) a new download, and tell
  // it each time. Until then the call answers the failure's own text at once.
  if (auto recent = models.recent_failure_text(role)) return std::unexpected(std::move(*recent));
  // One download per role, and one telling of its need and its end: callers that come together
  // (the prefetch, a fetch on demand, a folder pass) each wait here, and one that waited finds it
  // done, or its failure told already.
  std::lock_guard download(models.download_lock(role));
  // Every check and the download below end at the program's stop; a check so ended says nothing
  // of the files: they are neither missing nor damaged, nothing of the model is told, and the
  // call ends as the program does.
  const ClosingForExit closing(app);
  const support::SharedRead how = models.check_read(closing.token());
  const auto shutting_down = [] { return std::unexpected(std::string(shell::kShuttingDownText)); };
  if (closing.token().stop_requested()) return shutting_down();
  if (auto s = models.status_of(role); s && s->status == ModelState::ready) {
    PinCheck found = file_matches_pin(graph, spec.model.sha256, how);
    if (found == PinCheck::matches) found = file_matches_pin(tokenizer, spec.tokenizer.sha256, how);
    if (found == PinCheck::stopped) return shutting_down();
    if (found == PinCheck::matches) return ModelPaths{graph, tokenizer};
  }
  // A caller that waited behind a download that failed does not try again at once.
  if (auto recent = models.recent_failure_text(role)) return std::unexpected(std::move(*recent));
  // Asked for and not ready: the front end is told the model is needed.
  if (auto s = models.status_of(role); !s || s->status != ModelState::ready) models.mark_needed(role);
  // A folder that cannot be made (a read-only data folder, a file in its place) is the disk's
  // failure, told as such before anything is fetched.
  if (auto made = support::create_folders(dir, 0777, &models.file_system()); !made) {
    const auto cause = disk_cause(made.error());
    models.fail_entry(role, cause);
    return std::unexpected(user_message(cause, fmt::format("models.{}: could not create model cache directory {}: {}",
                                                           egress::cause_name(cause), dir.string(),
                                                           support::errno_text(made.error()))));
  }
  // Free space for what is missing, checked before any byte is fetched, so a full disk is told
  // as such rather than as a broken download.
  std::uint64_t missing = 0;
  for (const ModelFile* file : {&spec.model, &spec.tokenizer}) {
    const PinCheck found = file_matches_pin(dir / file->local_name, file->sha256, how);
    if (found == PinCheck::stopped) return shutting_down();
    if (found != PinCheck::matches) missing += file->size_bytes;
  }
  if (missing > 0) {
    if (auto short_by = models.room_shortfall(dir, missing)) {
      models.fail_entry(role, egress::FailureCause::no_space, short_by);
      return std::unexpected(user_message(egress::FailureCause::no_space,
                                          fmt::format("models.no_space: {} needs {} bytes, {} free", debug_name(role),
                                                      short_by->need_bytes, short_by->free_bytes)));
    }
  }
  // The role is downloading from nothing, with the last failure's details cleared.
  models.mark_downloading(role);
  DownloadProgress progress;
  progress.role = role;
  progress.last = models.clock().monotonic_now() - kProgressEvery;
  // The graph, then the tokenizer.
  std::expected<void, FileFailure> outcome;
  progress.before = 0;
  progress.after = spec.tokenizer.size_bytes;
  outcome = bring_one(app, models, spec, spec.model, dir, progress, closing);
  if (outcome) {
    progress.before = spec.model.size_bytes;
    progress.after = 0;
    outcome = bring_one(app, models, spec, spec.tokenizer, dir, progress, closing);
  }
  if (!outcome && outcome.error().stopped) return shutting_down();
  if (!outcome) {
    // A failed file fails the role, with its cause for the front end and its detail for
    // diagnostics.
    const FileFailure& failure = outcome.error();
    support::diag("MD-02", "{} {}", debug_name(role), failure.detail);
    models.fail_entry(role, failure.cause);
    return std::unexpected(
        user_message(failure.cause, fmt::format("models.{}: {}", egress::cause_name(failure.cause), failure.detail)));
  }
  // Both files match their pins.
  models.mark_ready(role);
  return ModelPaths{dir / kGraphName, tokenizer};
}

void startup_scan(shell::App& app) {
  const std::shared_ptr<ModelRegistry> models = registry(app);
  // The listeners hold the App weakly: the registry is its state and must not keep it alive.
  std::weak_ptr<shell::App> weak = app.handle();
  models->set_progress_listener([weak](const ModelStatus& s) {
    if (auto a = weak.lock()) (void)a->emit("models:progress", status_json(s));
  });
  models->set_needed_listener([weak](ModelRole role) {
    if (auto a = weak.lock()) {
      std::string payload = "{\"id\":";
      json::append_quoted(payload, wire_name(role));
      payload += '}';
      (void)a->emit("models:needed", std::move(payload));
    }
  });
  for (const auto& spec : models->catalogue()) {
    bool ready = models->development_files(spec).has_value();
    // Without pins a cached file of the right size proves nothing: no loader would accept it.
    if (!ready && available_in_this_build(spec)) {
      if (auto dir = cache_dir(app, spec)) {
        ready = size_is(*dir / spec.model.local_name, spec.model.size_bytes) &&
                size_is(*dir / spec.tokenizer.local_name, spec.tokenizer.size_bytes);
      }
    }
    if (ready) models->mark_ready(spec.role);
  }
}

}  // namespace velmorrith::desktop::models
