#include "models/models.hpp"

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

// ---- settings

std::mutex g_settings_mutex;
TestSettings& settings() {
  static auto* s = new TestSettings();
  return *s;
}
TestSettings settings_copy() {
  std::lock_guard lock(g_settings_mutex);
  return settings();
}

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

// The catalogue, the clock and the registry below are fixed at their first use from the
// settings in force then. reset_for_tests drops them (set_test_settings the catalogue) and the
// next use makes them anew; a dropped one is never freed, since a thread may still hold it.
// What a reset drops is kept here, reachable and never freed, so the leak check at exit does
// not take it for lost. The list itself is never destroyed: exit-time teardown would make the
// dropped objects unreachable again before that check runs.
std::mutex g_retired_mutex;
std::vector<const void*>* g_retired = new std::vector<const void*>();

template <class T>
void retire(T*& held) {
  if (held == nullptr) return;
  std::lock_guard lock(g_retired_mutex);
  g_retired->push_back(held);
  held = nullptr;
}

std::mutex g_catalogue_mutex;
const std::array<ModelSpec, kRoleCount>* g_catalogue = nullptr;

const std::array<ModelSpec, kRoleCount>& active_catalogue() {
  std::lock_guard lock(g_catalogue_mutex);
  if (g_catalogue == nullptr) {
    auto s = settings_copy();
    g_catalogue = new std::array<ModelSpec, kRoleCount>(s.catalogue ? *s.catalogue : built_in_catalogue());
  }
  return *g_catalogue;
}

std::vector<std::string> origins() {
  auto s = settings_copy();
  if (s.origins) return *s.origins;
  auto d = base::download_origins();
  return {d.begin(), d.end()};
}

fs::path development_base() {
  auto s = settings_copy();
  return s.development_base ? *s.development_base : base::model_development_base();
}

std::mutex g_clock_mutex;
std::shared_ptr<support::Clock>* g_clock = nullptr;

support::Clock& clock() {
  std::lock_guard lock(g_clock_mutex);
  if (g_clock == nullptr) {
    auto s = settings_copy();
    g_clock = new std::shared_ptr<support::Clock>(s.clock ? s.clock : support::system_clock());
  }
  return **g_clock;
}

// Writes, fsyncs and renames (a failed rename leaves the temporary file for the next attempt);
// the errno on failure.
std::expected<void, int> write_file(const fs::path& tmp, const fs::path& target, std::span<const std::uint8_t> bytes) {
  auto s = settings_copy();
  if (s.write) return s.write(tmp, target, bytes);
  auto w = support::write_file_atomically(
      target, bytes, {.mode = 0644, .partial = tmp, .keep_partial_on_rename_failure = true, .fs = s.file_system});
  if (!w) return std::unexpected(w.error().error);
  return {};
}

support::FileSystem* file_system() { return settings_copy().file_system; }

// What a refused file operation means to the user: a full disk, or a folder that cannot be
// written.
egress::FailureCause disk_cause(int error) {
  return error == ENOSPC || error == EDQUOT ? egress::FailureCause::no_space : egress::FailureCause::disk;
}

// Creates (or empties) the file the download will be written to, so a folder that cannot take
// it is known before anything is fetched; the errno when it cannot.
std::expected<void, int> probe_writable(const fs::path& tmp) {
  support::FileSystem* fsys = file_system();
  support::FileSystem& files = fsys != nullptr ? *fsys : support::real_file_system();
  auto fd = files.open(tmp, O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (!fd) return std::unexpected(fd.error());
  return files.close(std::move(*fd));
}

// ---- the registry

struct Registry {
  support::PoisonableMutex<std::vector<ModelStatus>> statuses{"model status lock"};
  support::PoisonableMutex<std::vector<ModelRole>> wanted{"wanted models lock"};
  support::PoisonableMutex<std::shared_ptr<const ProgressListener>> progress_listener{"model progress listener lock"};
  support::PoisonableMutex<std::shared_ptr<const NeededListener>> needed_listener{"model needed listener lock"};
  std::array<std::mutex, kRoleCount> download_locks;
  // How many "failed" entries each role has reported; only grows.
  std::array<std::atomic<std::uint64_t>, kStatusCount> failures_reported{};
  // When each role's entry last turned failed; guarded by failed_at_mutex.
  std::mutex failed_at_mutex;
  std::array<std::optional<support::Clock::MonoTime>, kStatusCount> failed_at{};

  Registry() {
    auto g = statuses.lock_ignoring_poison();
    for (const auto& spec : active_catalogue()) {
      ModelStatus s;
      s.size_bytes = spec.size_bytes();
      s.id = spec.role;
      s.available = available_in_this_build(spec);
      g->push_back(s);
    }
    ModelStatus voice;
    voice.size_bytes = vad::kSileroVadSizeBytes;
    voice.id = ModelRole::voice_activity;
    voice.available = !base::voice_model_pin().empty();
    g->push_back(voice);
  }
};

std::mutex g_registry_mutex;
Registry* g_registry = nullptr;

Registry& registry() {
  std::lock_guard lock(g_registry_mutex);
  if (g_registry == nullptr) g_registry = new Registry();
  return *g_registry;
}

void notify_progress(const ModelStatus& status) {
  if (status.status == ModelState::failed) {
    registry().failures_reported[static_cast<std::size_t>(status.id)].fetch_add(1);
  }
  std::shared_ptr<const ProgressListener> l = *registry().progress_listener.lock_ignoring_poison();
  if (l && *l) (*l)(status);
}

void notify_needed(ModelRole role) {
  std::shared_ptr<const NeededListener> l = *registry().needed_listener.lock_ignoring_poison();
  if (l && *l) (*l)(role);
}

// Applies `change` to the role's entry under the status lock and returns a copy of it.
template <class F>
std::optional<ModelStatus> update(ModelRole role, F&& change) {
  auto g = registry().statuses.lock_ignoring_poison();
  for (auto& s : *g) {
    if (s.id == role) {
      change(s);
      return s;
    }
  }
  return std::nullopt;
}

template <class F>
void update_and_notify(ModelRole role, F&& change) {
  if (auto copy = update(role, std::forward<F>(change))) notify_progress(*copy);
}

void note_failed_now(ModelRole role) {
  auto& r = registry();
  std::lock_guard lock(r.failed_at_mutex);
  r.failed_at[static_cast<std::size_t>(role)] = clock().monotonic_now();
}

void forget_failure(ModelRole role) {
  auto& r = registry();
  std::lock_guard lock(r.failed_at_mutex);
  r.failed_at[static_cast<std::size_t>(role)].reset();
}

// How long ago the role's entry turned failed; nothing when it never did since its last reset.
std::optional<support::Clock::Duration> since_failure(ModelRole role) {
  auto& r = registry();
  std::lock_guard lock(r.failed_at_mutex);
  const auto& at = r.failed_at[static_cast<std::size_t>(role)];
  if (!at) return std::nullopt;
  return clock().monotonic_now() - *at;
}

// Turns the entry failed for `cause` (its other fields stay) and tells the listener.
void fail_entry(ModelRole role, egress::FailureCause cause, std::optional<NoSpace> no_space = std::nullopt) {
  note_failed_now(role);
  update_and_notify(role, [&](ModelStatus& s) {
    s.status = ModelState::failed;
    s.cause = cause;
    if (no_space) s.no_space = no_space;
  });
}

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

// Whether the file's SHA-256 equals `pin`, streamed through one buffer; the system's error text
// when it cannot be read.
std::expected<bool, std::string> pin_check(const fs::path& path, std::string_view pin) {
  support::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return std::unexpected(std::error_code(errno, std::generic_category()).message());
  hash::Sha256 h;
  std::vector<std::uint8_t> buf(1 << 20);
  for (;;) {
    ssize_t n = ::read(fd.get(), buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(std::error_code(errno, std::generic_category()).message());
    if (n == 0) break;
    h.update(std::span<const std::uint8_t>(buf.data(), static_cast<std::size_t>(n)));
  }
  return hash::to_hex(h.finish()) == pin;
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

std::span<const ModelSpec> catalogue() { return active_catalogue(); }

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

const ModelSpec& spec_for(ModelRole role) { return active_catalogue()[static_cast<std::size_t>(role)]; }

std::expected<fs::path, std::string> cache_dir(const shell::App& app, const ModelSpec& spec) {
  auto data = app.try_state<base::AppDataDir>();
  if (!data) return std::unexpected(std::string("could not resolve app data directory: the data directory is not known"));
  return data->path / "models" / spec.name;
}

ModelPaths model_file_path(const ModelSpec& spec) {
  const fs::path base = development_base();
  if (base.empty()) return {};
  const fs::path dir = base / spec.source_dir;
  return {dir / kGraphName, dir / spec.tokenizer.local_name};
}

std::optional<ModelPaths> development_files(const ModelSpec& spec) {
  // Only a build with a development base looks outside the pinned cache at all; a shipped build
  // has none and never reads the variable, so no environment can swap its models.
  if (development_base().empty()) return std::nullopt;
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

std::optional<ModelPaths> local_model_if_present(const shell::App& app, const ModelSpec& spec) {
  if (auto dev = development_files(spec)) return dev;
  if (!available_in_this_build(spec)) return std::nullopt;  // no cached file can match no pin
  auto dir = cache_dir(app, spec);
  if (!dir) return std::nullopt;
  const fs::path graph = *dir / spec.model.local_name;
  if (!file_matches_pin(graph, spec.model.sha256)) return std::nullopt;
  const fs::path tokenizer = *dir / spec.tokenizer.local_name;
  if (!file_matches_pin(tokenizer, spec.tokenizer.sha256)) return std::nullopt;
  return ModelPaths{graph, tokenizer};
}

bool file_matches_pin(const fs::path& path, std::string_view pin) {
  auto r = pin_check(path, pin);
  return r && *r;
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

std::string summary_json() {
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

std::optional<ModelStatus> status_of(ModelRole role) {
  return update(role, [](ModelStatus&) {});
}

std::vector<ModelStatus> status_summary() { return *registry().statuses.lock_ignoring_poison(); }

void mark_ready(ModelRole role) {
  forget_failure(role);
  update_and_notify(role, [](ModelStatus& s) {
    s.status = ModelState::ready;
    s.done_bytes = s.size_bytes;
    s.total_bytes = s.size_bytes;
    s.cause.reset();
    s.available = true;  // development files serve a model the build has no pins for
  });
}

void mark_failed(ModelRole role) {
  note_failed_now(role);
  update_and_notify(role, [](ModelStatus& s) { s.status = ModelState::failed; });
}

void mark_needed(ModelRole role) { notify_needed(role); }

// Downloading from nothing, with the last failure's details cleared.
void mark_downloading(ModelRole role) {
  update_and_notify(role, [](ModelStatus& s) {
    s.status = ModelState::downloading;
    s.done_bytes = 0;
    s.total_bytes.reset();
    s.no_space.reset();
    s.cause.reset();
  });
}

void mark_failed(ModelRole role, egress::FailureCause cause) { fail_entry(role, cause); }

std::uint64_t failures_reported(ModelRole role) {
  return registry().failures_reported[static_cast<std::size_t>(role)].load();
}

void reset_failed() {
  std::vector<ModelStatus> changed;
  {
    auto g = registry().statuses.lock_ignoring_poison();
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
    forget_failure(s.id);
    notify_progress(s);
  }
}

void want_role(ModelRole role) {
  auto g = registry().wanted.lock_ignoring_poison();
  if (std::find(g->begin(), g->end(), role) == g->end()) g->push_back(role);
}

std::vector<ModelRole> wanted_roles() { return *registry().wanted.lock_ignoring_poison(); }

void set_progress_listener(ProgressListener listener) {
  *registry().progress_listener.lock_ignoring_poison() = std::make_shared<const ProgressListener>(std::move(listener));
}

void set_needed_listener(NeededListener listener) {
  *registry().needed_listener.lock_ignoring_poison() = std::make_shared<const NeededListener>(std::move(listener));
}

// ---- downloads

std::optional<std::uint64_t> available_space_for(const fs::path& path) {
  auto s = settings_copy();
  if (s.disks) {
    const auto disks = s.disks();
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

std::optional<NoSpace> room_shortfall(const fs::path& path, std::uint64_t bytes) {
  return room_shortfall(available_space_for(path), bytes);
}

std::string user_message(egress::FailureCause cause, std::string_view internal) {
  support::diag("MD-01", "{}", internal);
  return std::string(egress::failure_text(cause));
}

void download_progress(DownloadProgress& p, std::uint64_t done, std::optional<std::uint64_t> total) {
  const auto now = clock().monotonic_now();
  if (now - p.last < kProgressEvery) return;
  p.last = now;
  auto copy = update(p.role, [&](ModelStatus& s) {
    s.status = ModelState::downloading;
    s.done_bytes = p.before + done;
    if (total) {
      s.total_bytes = p.before + *total + p.after;
    } else {
      s.total_bytes.reset();
    }
  });
  if (copy) notify_progress(*copy);
}

namespace {

// Why one file of a download failed: the internal text and the cause the user is told.
struct FileFailure {
  std::string detail;
  egress::FailureCause cause = egress::FailureCause::network;
};

// One file of a download: left alone when the cached copy matches its pin, else fetched,
// checked once more and written into place.
std::expected<void, FileFailure> bring_one(shell::App& app, const ModelSpec& spec, const ModelFile& file,
                                           const fs::path& dir, DownloadProgress& progress) {
  const fs::path target = dir / file.local_name;
  if (present(target)) {
    auto valid = pin_check(target, file.sha256);
    if (!valid) return std::unexpected(FileFailure{valid.error(), egress::FailureCause::disk});
    if (*valid) return {};
  }
  fs::path tmp = target;
  tmp.replace_extension("tmp");
  // The file is made before the first request: a folder that cannot take it is told at once,
  // not after the whole download.
  if (auto probe = probe_writable(tmp); !probe) {
    return std::unexpected(FileFailure{fmt::format("could not create {}: {}", tmp.string(), support::errno_text(probe.error())),
                                       disk_cause(probe.error())});
  }
  const std::vector<std::string> from = origins();
  std::optional<std::string> upstream;
  if (!spec.base_url.empty()) upstream = fmt::format("{}/{}", spec.base_url, file.remote_path);
  const std::string pin(file.sha256);
  auto fetched = egress::fetch_pinned(
      from, egress::PinnedFile{pin, std::string(file.local_name)}, upstream, egress::sha256_verifier(pin),
      egress::thread_sleeper(), [&](const std::string& url) {
        egress::FetchRequest r;
        r.max_bytes = kFileCap;
        r.timeout = kFileTimeout;
        r.url = url;
        r.destination = "model-host";
        r.purpose = spec.label;
        r.category = egress::EgressCategory::model;
        r.transport = base::transport_of(app);
        return egress::fetch(
            r, [&](std::uint64_t done, std::optional<std::uint64_t> total) { download_progress(progress, done, total); },
            [&app] { return closing_for_exit(app); });
      });
  if (!fetched) {
    std::error_code ec;
    fs::remove(tmp, ec);  // the empty file made above; nothing came to fill it
    return std::unexpected(FileFailure{fetched.error().display(), fetched.error().cause});
  }
  const std::string actual = sha256_hex(*fetched);
  if (actual != file.sha256) {
    return std::unexpected(FileFailure{fmt::format("checksum mismatch for {}: expected {}, got {} -- refusing to write "
                                                   "a model asset that doesn't match its pinned hash",
                                                   file.remote_path, file.sha256, actual),
                                       egress::FailureCause::mismatch});
  }
  if (auto w = write_file(tmp, target, *fetched); !w) {
    return std::unexpected(FileFailure{fmt::format("could not write {}: {}", target.string(), support::errno_text(w.error())),
                                       disk_cause(w.error())});
  }
  return {};
}

// The failure's text when the role's entry failed less than a minute ago; nothing otherwise.
std::optional<std::string> recent_failure_text(ModelRole role) {
  auto s = status_of(role);
  if (!s || s->status != ModelState::failed) return std::nullopt;
  auto ago = since_failure(role);
  if (!ago || *ago >= kRetryAfter) return std::nullopt;
  const auto cause = s->cause.value_or(egress::FailureCause::network);
  return user_message(cause, fmt::format("models.{}: {} failed {} ms ago; the next attempt waits until a minute has "
                                         "passed",
                                         egress::cause_name(cause), debug_name(role),
                                         std::chrono::duration_cast<std::chrono::milliseconds>(*ago).count()));
}

}  // namespace

bool failure_retry_due(ModelRole role) { return !recent_failure_text(role).has_value(); }

// Asked of the program's own stop and its prefetch's, never of a flag of the process: a program
// that closed in this process must not end the downloads of one started after it.
bool closing_for_exit(shell::App& app) {
  if (app.stop_token().stop_requested()) return true;
  auto prefetch = app.try_state<ModelPrefetch>();
  return prefetch && prefetch->stopping.load();
}

std::expected<ModelPaths, std::string> ensure_model(shell::App& app, const ModelSpec& spec) {
  const ModelRole role = spec.role;
  // Development files win: a developer's own model is used as it is, never fetched over.
  if (auto dev = development_files(spec)) {
    mark_ready(role);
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
  if (auto recent = recent_failure_text(role)) return std::unexpected(std::move(*recent));
  // Asked for and not ready: the front end is told the model is needed.
  if (auto s = status_of(role); !s || s->status != ModelState::ready) notify_needed(role);
  // A folder that cannot be made (a read-only data folder, a file in its place) is the disk's
  // failure, told as such before anything is fetched.
  if (auto made = support::create_folders(dir, 0777, file_system()); !made) {
    const auto cause = disk_cause(made.error());
    fail_entry(role, cause);
    return std::unexpected(user_message(cause, fmt::format("models.{}: could not create model cache directory {}: {}",
                                                           egress::cause_name(cause), dir.string(),
                                                           support::errno_text(made.error()))));
  }
  // Free space for what is missing, checked before any byte is fetched, so a full disk is told
  // as such rather than as a broken download.
  std::uint64_t missing = 0;
  if (!file_matches_pin(graph, spec.model.sha256)) missing += spec.model.size_bytes;
  if (!file_matches_pin(tokenizer, spec.tokenizer.sha256)) missing += spec.tokenizer.size_bytes;
  if (missing > 0) {
    if (auto short_by = room_shortfall(dir, missing)) {
      fail_entry(role, egress::FailureCause::no_space, short_by);
      return std::unexpected(user_message(egress::FailureCause::no_space,
                                          fmt::format("models.no_space: {} needs {} bytes, {} free", debug_name(role),
                                                      short_by->need_bytes, short_by->free_bytes)));
    }
  }
  // One download per role; a caller that waited may find it done.
  std::lock_guard download(registry().download_locks[static_cast<std::size_t>(role)]);
  if (auto s = status_of(role); s && s->status == ModelState::ready && file_matches_pin(graph, spec.model.sha256) &&
                                file_matches_pin(tokenizer, spec.tokenizer.sha256)) {
    return ModelPaths{graph, tokenizer};
  }
  // A caller that waited behind a download that failed does not try again at once.
  if (auto recent = recent_failure_text(role)) return std::unexpected(std::move(*recent));
  // The role is downloading from nothing, with the last failure's details cleared.
  mark_downloading(role);
  DownloadProgress progress;
  progress.role = role;
  progress.last = clock().monotonic_now() - kProgressEvery;
  // The graph, then the tokenizer.
  std::expected<void, FileFailure> outcome;
  progress.before = 0;
  progress.after = spec.tokenizer.size_bytes;
  outcome = bring_one(app, spec, spec.model, dir, progress);
  if (outcome) {
    progress.before = spec.model.size_bytes;
    progress.after = 0;
    outcome = bring_one(app, spec, spec.tokenizer, dir, progress);
  }
  if (!outcome) {
    // A failed file fails the role, with its cause for the front end and its detail for
    // diagnostics.
    const FileFailure& failure = outcome.error();
    support::diag("MD-02", "{} {}", debug_name(role), failure.detail);
    fail_entry(role, failure.cause);
    return std::unexpected(
        user_message(failure.cause, fmt::format("models.{}: {}", egress::cause_name(failure.cause), failure.detail)));
  }
  // Both files match their pins.
  mark_ready(role);
  return ModelPaths{dir / kGraphName, tokenizer};
}

void startup_scan(shell::App& app) {
  std::weak_ptr<shell::App> weak = app.handle();
  set_progress_listener([weak](const ModelStatus& s) {
    if (auto a = weak.lock()) (void)a->emit("models:progress", status_json(s));
  });
  set_needed_listener([weak](ModelRole role) {
    if (auto a = weak.lock()) {
      std::string payload = "{\"id\":";
      json::append_quoted(payload, wire_name(role));
      payload += '}';
      (void)a->emit("models:needed", std::move(payload));
    }
  });
  for (const auto& spec : active_catalogue()) {
    bool ready = development_files(spec).has_value();
    // Without pins a cached file of the right size proves nothing: no loader would accept it.
    if (!ready && available_in_this_build(spec)) {
      if (auto dir = cache_dir(app, spec)) {
        ready = size_is(*dir / spec.model.local_name, spec.model.size_bytes) &&
                size_is(*dir / spec.tokenizer.local_name, spec.tokenizer.size_bytes);
      }
    }
    if (ready) mark_ready(spec.role);
  }
}

void set_test_settings(TestSettings s) {
  {
    std::lock_guard lock(g_settings_mutex);
    settings() = std::move(s);
  }
  // The catalogue follows the settings in force from the next use on.
  std::lock_guard lock(g_catalogue_mutex);
  retire(g_catalogue);
}

void reset_for_tests() {
  set_test_settings({});
  {
    std::lock_guard lock(g_registry_mutex);
    retire(g_registry);
  }
  {
    std::lock_guard lock(g_clock_mutex);
    retire(g_clock);
  }
  std::lock_guard lock(g_catalogue_mutex);
  retire(g_catalogue);
}

}  // namespace velmorrith::desktop::models
