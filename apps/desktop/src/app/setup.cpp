#include "app/setup.hpp"

#include <system_error>

#include "account/account_commands.hpp"
#include "account/device.hpp"
#include "account/updater.hpp"
#include "app/app_context.hpp"
#include "app/crash_reports.hpp"
#include "base/deployment.hpp"
#include "retrieval/egress_ledger.hpp"
#include "app/memory_elasticity.hpp"
#include "app/permissions.hpp"
#include "base/platform_support.hpp"
#include "base/states.hpp"
#include "kept/originals.hpp"
#include "live/transcript_bridge.hpp"
#include "models/local_ai_engine.hpp"
#include "models/model_prefetch.hpp"
#include "models/models.hpp"
#include "models/speech_model.hpp"
#include "practice/private_sessions.hpp"
#include "retrieval/folder_picks.hpp"
#include "retrieval/folder_watcher.hpp"
#include "retrieval/ocr_window.hpp"
#include "retrieval/retrieval.hpp"
#include "retrieval/retrieval_state.hpp"
#include "velmorrith/doc-extract/extract.hpp"
#include "velmorrith/egress/fetch.hpp"
#include "velmorrith/local-retrieval/store/store.hpp"
#include "velmorrith/support/clock.hpp"
#include "velmorrith/support/diag.hpp"
#include "velmorrith/support/try.hpp"
#include "windows/autostart.hpp"
#include "windows/compact_window.hpp"
#include "windows/live_shortcuts.hpp"
#include "windows/main_window.hpp"
#include "windows/tray.hpp"

namespace velmorrith::desktop::app {

namespace shell = platform::shell;
namespace fs = std::filesystem;
using support::Result;

bool launched_hidden(const std::vector<std::string>& args) {
  for (std::size_t i = 1; i < args.size(); ++i) {
    if (args[i] == "--hidden") return true;
  }
  return false;
}

namespace {

// ---- hooks of steps whose subsystems are not built yet. Each returns success and does
// nothing; the part that builds the subsystem puts its step here.

// Step 3: models::start on the engine just built: makes the runtime library ready
// (fetching it when missing); a failure is only a diagnostics line ("[AE-01] ").
void hook_local_ai_engine_start(shell::App&, models::LocalAiEngine& engine) { (void)models::start(engine); }
// Step 6: the extraction helper's path, then the "kept-folder-resume" thread (launch catch-up
// after 30 s on the state's clock); a thread that cannot start is only a diagnostics line.
void hook_kept_folder_resume(shell::App& app) {
  doc_extract::RunnerConfig runner;
  runner.helper_path = VELMORRITH_EXTRACT_HELPER_PATH;
  doc_extract::set_runner_config(runner);
  auto state = app.state<retrieval::RetrievalState>();
  auto resume = retrieval::LaunchCatchUp::start(app.handle(), state->clock, retrieval::system_low_battery());
  if (!resume) {
    support::diag("LI-03", "{}", resume.error().message);
    return;
  }
  // Stopped and joined at exit, before the watchers it may have started are.
  app.on_finish([weak = std::weak_ptr<retrieval::LaunchCatchUp>(*resume)] {
    if (auto r = weak.lock()) r->stop_and_join();
  });
  app.manage(std::move(*resume));
}
// Step 7: LiveShortcuts and FolderPicks.
// The folder picker is the same dialog facility the originals' save dialog uses.
void hook_shortcut_and_folder_pick_states(shell::App& app, std::shared_ptr<platform::dialog::Dialogs> dialogs) {
  app.manage(std::make_shared<windows::LiveShortcuts>());
  app.manage(std::make_shared<retrieval::FolderPicks>(std::move(dialogs)));
}
// Step 8: the private sessions store; the program does not run without it.
Result<void> hook_private_sessions(shell::App& app, const fs::path& data_dir) {
  auto opened = practice::PrivateSessions::open(data_dir / practice::kPrivateSessionsFileName);
  if (!opened) return support::fail("failed to open the private sessions store");
  std::shared_ptr<practice::PrivateSessions> sessions = std::move(*opened);
  app.manage(sessions);
  // A folder revoked or a bundle forgotten takes its practice attempts along.
  app.state<retrieval::RetrievalState>()->forget_source_history =
      [sessions](std::string_view source_id) -> std::expected<void, std::string> {
    auto deleted = sessions->delete_source_attempts(source_id);
    if (!deleted) return std::unexpected(std::move(deleted.error()));
    return {};
  };
  return {};
}
// Steps 10-12: OriginalsState, KeychainHeadsUpState, SessionSecretStore, all over one
// credential store. The originals state opens nothing here: a workspace's stores open, and its
// key is asked for, on first use.
void hook_originals_state(shell::App& app, const fs::path& data_dir, std::shared_ptr<platform::dialog::Dialogs> dialogs,
                          std::shared_ptr<platform::credentials::SecretStore> secrets) {
  app.manage(std::make_shared<kept::OriginalsState>(data_dir, data_dir, keystore::originals_key_target(std::move(secrets)),
                                                    std::move(dialogs)));
}
void hook_keychain_heads_up_state(shell::App& app, const fs::path& data_dir) {
  auto ctx = std::any_cast<std::shared_ptr<const AppContext>>(&app.context().app_data);
  std::string version = ctx != nullptr && *ctx ? (*ctx)->config.version : std::string();
  app.manage(std::make_shared<account::KeychainHeadsUpState>(account::KeychainHeadsUpState{data_dir / "keychain-build", std::move(version)}));
}
void hook_session_secret_store(shell::App& app, std::shared_ptr<platform::credentials::SecretStore> secrets) {
  app.manage(std::make_shared<account::SessionSecretStore>(std::move(secrets)));
}
void hook_stores_and_credentials(shell::App& app, const fs::path& data_dir, const SetupOptions& options,
                                 std::shared_ptr<platform::dialog::Dialogs> dialogs) {
  auto secrets = options.secret_store ? options.secret_store : platform::credentials::secret_service_store();
  hook_originals_state(app, data_dir, std::move(dialogs), secrets);
  hook_keychain_heads_up_state(app, data_dir);
  hook_session_secret_store(app, std::move(secrets));
}
// Step 14: TranscriptBridge::new.
void hook_transcript_bridge(shell::App& app) { app.manage(std::make_shared<live::TranscriptBridge>()); }
// Step 15: the prefetch state, models::startup_scan, then the speech model's download state.
void hook_models(shell::App& app) {
  // The model downloads end as soon as the stop is asked for, whoever waits on them (a grant,
  // a search, the prefetch); the callback lives until the exit's last hooks have run.
  auto cancel = std::make_shared<std::stop_callback<std::function<void()>>>(
      app.stop_token(), std::function<void()>([] { models::cancel_downloads_for_exit(); }));
  app.on_finish([cancel] {});
  app.manage(std::make_shared<models::ModelPrefetch>());
  models::startup_scan(app);
  app.manage(std::make_shared<models::SpeechModelDownload>());
}
// Step 16: init with "crash.log" and "crash-pending"; the marker path is the
// state the two take commands read.
void hook_crash_reports(shell::App& app, const fs::path& data_dir) {
  init(data_dir / "crash.log", data_dir / "crash-pending");
  app.manage(std::make_shared<CrashMarker>(CrashMarker{data_dir / "crash-pending"}));
}
// Step 17: the idle unloader thread, owned by a managed state that joins it.
Result<void> hook_idle_unloader(shell::App& app) {
  return retrieval::start_idle_unloader(app, &retrieval::memory_is_low, live::capture_active_probe(app.handle()));
}
// Step 18: the memory elasticity, resident-memory and resource sampler threads, on the
// retrieval state's clock, owned by a managed state that joins them at exit.
Result<void> hook_samplers(shell::App& app) {
  Environment env{app.handle(), app.state<retrieval::RetrievalState>()->clock};
  auto samplers = Samplers::start(std::move(env), app.state<base::ElasticityLevel>());
  if (!samplers) return support::fail("failed to spawn thread");
  app.manage(std::move(*samplers));
  return {};
}
// Steps 19-20: OcrWindow ("ocr-checked-version") and the reading-window worker thread, which
// the state's owner joins.
Result<void> hook_ocr_window(shell::App& app, const fs::path& data_dir, const SetupOptions& options) {
  auto ctx = std::any_cast<std::shared_ptr<const AppContext>>(&app.context().app_data);
  std::string version = ctx != nullptr && *ctx ? (*ctx)->config.version : std::string();
  return retrieval::start_ocr_window(app, data_dir, std::move(version), app.state<retrieval::RetrievalState>()->clock, options.ocr);
}
// Step 22: account::plugin_config, Updater and its "updater" poll thread.
void hook_updater(shell::App& app, const fs::path& data_dir) {
  const auto* ctx = std::any_cast<std::shared_ptr<const AppContext>>(&app.context().app_data);
  if (ctx == nullptr || !*ctx) return;
  account::start(app, data_dir, (*ctx)->config.plugins, (*ctx)->config.version);
}
// Step 24: build_tray and start_tray_status_updater.
Result<void> hook_tray(shell::App& app, std::shared_ptr<support::Clock> clock) {
  VEL_ASSIGN_OR_RETURN(auto handles, windows::build_tray(app, default_tray_icon(app)));
  windows::start_tray_status_updater(app, std::move(handles), clock ? std::move(clock) : support::system_clock());
  return {};
}

// Step 3: where the inference runtime is looked for: the build's shipped copy first, then the
// data directory's cache.
void register_local_ai_engine(shell::App& app, const fs::path& data_dir) {
  auto engine = std::make_shared<models::LocalAiEngine>(data_dir / "onnxruntime" / models::LocalAiEngine::kRuntimeVersion,
                                                base::runtime_resource_path());
  hook_local_ai_engine_start(app, *engine);
  app.manage(std::move(engine));
}

// Steps 4-5: the retrieval store, opened (and brought up to date) once for the whole run.
Result<void> open_retrieval_store(shell::App& app, const fs::path& data_dir, std::shared_ptr<support::Clock> clock) {
  auto opened = store::Store::open(data_dir / store::kDatabaseFileName);
  if (!opened) return support::fail("failed to open the desktop-local retrieval store: {}", opened.error().to_string());
  auto state = std::make_shared<retrieval::RetrievalState>(std::move(*opened), clock ? std::move(clock) : support::system_clock(),
                                                           retrieval::embedder_loader(app.handle()),
                                                           retrieval::reranker_loader(app.handle()),
                                                           retrieval::scoring_loaders(app.handle()));
  // The folder watchers end and are joined at exit, while everything they use still stands.
  app.on_finish([weak = std::weak_ptr<retrieval::RetrievalState>(state)] {
    if (auto s = weak.lock()) s->watcher_registry.stop_all();
  });
  app.manage(std::move(state));
  return {};
}

}  // namespace

// The data directory holds the user's sessions, index and keys: it is the user's alone (0700),
// and one made wider by an earlier version or by hand is narrowed. The folder's own mode is what
// keeps others out, since nobody else can reach a file below a folder they cannot search; the
// program's umask (set in main) keeps what it creates there 0600 besides.
std::error_code make_private_data_dir(const fs::path& data) {
  std::error_code ec;
  fs::create_directories(data, ec);
  if (ec) return ec;
  if (!fs::is_directory(data, ec)) return ec ? ec : std::make_error_code(std::errc::not_a_directory);
  fs::permissions(data, fs::perms::owner_all, fs::perm_options::replace, ec);
  return ec;
}

// Step 9 (and the exit step): removes the local "open-copies" folder; any failure is ignored.
platform::tray::Image default_tray_icon(shell::App& app) {
  auto ctx = std::any_cast<std::shared_ptr<const AppContext>>(&app.context().app_data);
  platform::tray::Image image;
  if (ctx == nullptr || !*ctx || !(*ctx)->default_window_icon) return image;
  const Icon& icon = *(*ctx)->default_window_icon;
  image.width = icon.width;
  image.height = icon.height;
  image.rgba.assign(icon.rgba.begin(), icon.rgba.end());
  return image;
}

Result<void> setup_app(shell::App& app, const SetupOptions& options) {
  // The extraction helpers end last at exit, once every thread that may read a document has
  // been joined (the hooks run latest first), so none of them outlives the program.
  app.on_finish([] { doc_extract::stop_helpers(); });
  // Every download of this run, and every wait between its attempts, ends with the stop.
  egress::set_exit_token(app.stop_token());
  // 1-2. The data directory.
  if (!options.data_dir) return support::fail("app_data_dir must resolve on every supported platform");
  const fs::path data = *options.data_dir;
  {
    std::error_code ec = make_private_data_dir(data);
    if (ec) return support::fail("failed to create the app data directory for the local retrieval store: {}", ec.message());
  }
  // The platform verdict is judged once, at start, so its diagnostic line comes first.
  (void)base::platform_verdict();
  // 3.
  register_local_ai_engine(app, data);
  // 4-5.
  if (auto r = open_retrieval_store(app, data, options.clock); !r) return r;
  // 6.
  hook_kept_folder_resume(app);
  // 7.
  app.manage(std::make_shared<windows::CompactWindowState>());
  const auto dialogs = options.dialogs ? options.dialogs : platform::dialog::portal_dialogs();
  hook_shortcut_and_folder_pick_states(app, dialogs);
  // 8.
  if (auto r = hook_private_sessions(app, data); !r) return r;
  // 9. On Linux the local application data is the same folder as the data directory.
  clean_open_copies(data);
  // 10-12.
  hook_stores_and_credentials(app, data, options, dialogs);
  // 13.
  // The "egress-ledger" thread, then the registry's sink.
  if (auto r = retrieval::start_egress_ledger(app); !r) return r;
  // 14.
  app.manage(std::make_shared<live::CaptureSession>(30000, 1000, options.capture));
  hook_transcript_bridge(app);
  // 15-17.
  app.manage(std::make_shared<base::AppDataDir>(base::AppDataDir{data}));
  hook_models(app);
  hook_crash_reports(app, data);
  if (auto r = hook_idle_unloader(app); !r) return r;
  // 18.
  app.manage(std::make_shared<base::ElasticityLevel>());
  if (auto r = hook_samplers(app); !r) return r;
  // 19.
  app.manage(std::make_shared<windows::WebviewLifecycle>());
  app.manage(std::make_shared<windows::HiddenWhileCapturingNotified>());
  app.manage(std::make_shared<windows::RemoteStartReady>());
  app.manage(std::make_shared<windows::CloseExplainer>(windows::CloseExplainer{data / "close-to-tray-explained"}));
  // 19-21.
  if (auto r = hook_ocr_window(app, data, options); !r) return r;
  app.manage(std::make_shared<windows::AutostartMarker>(windows::AutostartMarker{data / "autostart-offered"}));
  // 22.
  hook_updater(app, data);
  // 23. Runtime capabilities, in order; the first refused ends the setup.
  for (const auto& cap : runtime_capabilities()) {
    if (auto r = app.add_capability(cap); !r) return r;
  }
  // 24. The tray takes the default window icon.
  auto ctx = std::any_cast<std::shared_ptr<const AppContext>>(&app.context().app_data);
  if (ctx == nullptr || !*ctx || !(*ctx)->default_window_icon) {
    return support::fail("bundled app icon is always present");
  }
  if (auto r = hook_tray(app, options.clock); !r) return r;
  // 25.
  if (!options.launched_hidden) {
    if (auto r = windows::create_main_window(app); !r) return r;
  }
  // 26.
  windows::run_window_leak_test(app);
  return {};
}

}  // namespace velmorrith::desktop::app
