#include "models/voice_model.hpp"

#include <mutex>

#include "base/deployment.hpp"
#include "base/states.hpp"
#include "models/models.hpp"
#include "velmorrith/support/try.hpp"

namespace velmorrith::desktop::models {

namespace fs = std::filesystem;
namespace shell = platform::shell;

namespace {

constexpr ModelRole kRole = ModelRole::voice_activity;

void mark_ready_unless_ready(ModelRegistry& models) {
  if (auto s = models.status_of(kRole); !s || s->status != ModelState::ready) models.mark_ready(kRole);
}

}  // namespace

vad::SileroModelSource voice_model_source() {
  vad::SileroModelSource source;
  const auto origins = base::download_origins();
  source.origins.assign(origins.begin(), origins.end());
  source.sha256 = std::string(base::voice_model_pin());
  if (const auto upstream = base::voice_model_upstream(); !upstream.empty()) source.upstream = std::string(upstream);
  return source;
}

bool voice_model_available() { return !base::voice_model_pin().empty(); }

std::expected<fs::path, std::string> voice_model_dir(const shell::App& app) { return base::local_model_dir(app, "vad"); }

std::expected<fs::path, NotPresent> voice_model_if_present(shell::App& app) {
  auto dir = voice_model_dir(app);
  if (!dir) return std::unexpected(NotPresent::absent);
  const ClosingForExit closing(app);
  auto file = vad::cached_silero_vad_model(*dir, voice_model_source().sha256, closing.token());
  if (!file) return std::unexpected(file.error() == vad::NotCached::stopped ? NotPresent::stopped : NotPresent::absent);
  mark_ready_unless_ready(*registry(app));
  return std::move(*file);
}

std::expected<fs::path, std::string> ensure_voice_model(shell::App& app) {
  // Held to the end: the download reports to it.
  const std::shared_ptr<ModelRegistry> models = registry(app);
  vad::SileroModelSource source = voice_model_source();
  if (const auto* transport = base::transport_of(app)) source.transport = *transport;
  if (source.sha256.empty()) return std::unexpected(vad::VadError::unavailable().display());
  auto dir = voice_model_dir(app);
  VEL_TRY(dir);
  // The checks of a file here and the download end at the program's stop; a check so ended says
  // nothing of the file, and nothing of the model is told.
  const ClosingForExit closing(app);
  const auto here = [&]() -> std::optional<std::expected<fs::path, std::string>> {
    auto file = vad::cached_silero_vad_model(*dir, source.sha256, closing.token());
    if (file) {
      mark_ready_unless_ready(*models);
      return std::move(*file);
    }
    if (file.error() == vad::NotCached::stopped) return std::unexpected(std::string(shell::kShuttingDownText));
    return std::nullopt;
  };
  if (auto found = here()) return std::move(*found);
  // A failed download is tried again by the next need once a minute has passed; until then the
  // need answers the failure's text at once.
  auto recent_failure = [&models]() -> std::optional<std::string> {
    auto s = models->status_of(kRole);
    if (!s || s->status != ModelState::failed || models->failure_retry_due(kRole)) return std::nullopt;
    return std::string(egress::failure_text(s->cause.value_or(egress::FailureCause::network)));
  };
  if (auto recent = recent_failure()) return std::unexpected(std::move(*recent));
  // One download at a time (the prefetch's and a live start's need may come together), told
  // once: a need that waited finds the file here, or the failure told already.
  std::lock_guard download(models->download_lock(kRole));
  if (auto found = here()) return std::move(*found);
  if (auto recent = recent_failure()) return std::unexpected(std::move(*recent));
  models->mark_needed(kRole);
  DownloadProgress progress;
  progress.role = kRole;
  progress.last = {};  // the first report goes out at once
  egress::FetchWatch watch;
  watch.downloading = [&models] { models->mark_downloading(kRole); };
  watch.progress = [&models, &progress](std::uint64_t done, std::optional<std::uint64_t> total) {
    models->download_progress(progress, done, total);
  };
  watch.cancel = closing.token();
  auto fetched = vad::fetch_silero_vad_model(*dir, source, watch);
  if (!fetched) {
    // The program is closing: its download was ended, not failed.
    if (closing_for_exit(app)) return std::unexpected(std::string(shell::kShuttingDownText));
    const vad::VadError& e = fetched.error();
    models->mark_failed(kRole, e.cause);
    return std::unexpected(e.display());
  }
  mark_ready_unless_ready(*models);
  return std::move(*fetched);
}

void scan_voice_model(shell::App& app) {
  if (auto dir = voice_model_dir(app)) {
    if (vad::cached_silero_vad_model(*dir, voice_model_source().sha256, app.stop_token())) registry(app)->mark_ready(kRole);
  }
}

}  // namespace velmorrith::desktop::models
