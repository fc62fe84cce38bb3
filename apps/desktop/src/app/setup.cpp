#include "app/setup.hpp"

#include <system_error>

#include <fmt/core.h>

#include "account/account_commands.hpp"
#include "account/device.hpp"
#include "account/device_probes.hpp"
#include "account/updater.hpp"
#include "app/app_context.hpp"
#include "app/crash_reports.hpp"
#include "app/memory_elasticity.hpp"
#include "app/permissions.hpp"
#include "app/store_files.hpp"
#include "base/deployment.hpp"
#include "base/notices.hpp"
#include "base/platform_support.hpp"
#include "base/states.hpp"
#include "base/toasts.hpp"
#include "kept/originals.hpp"
#include "live/transcript_bridge.hpp"
#include "models/local_ai_engine.hpp"
#include "models/model_prefetch.hpp"
#include "models/models.hpp"
#include "models/speech_model.hpp"
#include "models/voice_model.hpp"
#include "practice/private_sessions.hpp"
#include "practice/session_files.hpp"
#include "retrieval/egress_ledger.hpp"
#include "retrieval/folder_picks.hpp"
#include "retrieval/folder_watcher.hpp"
#include "retrieval/grants_waiting.hpp"
#include "retrieval/ocr_window.hpp"
#include "retrieval/retrieval.hpp"
#include "retrieval/retrieval_state.hpp"
#include "velmorrith/doc-extract/extract.hpp"
#include "velmorrith/egress/fetch.hpp"
#include "velmorrith/egress/registry.hpp"
#include "velmorrith/local-retrieval/store/store.hpp"
#include "velmorrith/support/clock.hpp"
#include "velmorrith/support/diag.hpp"
#include "velmorrith/support/file_io.hpp"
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

// A store the program cannot run without that does not open stops the start. Its message says
// which file it is and what the user can do about it: the file is moved aside, not deleted, so
// what it holds can still be brought back. Each store is named first as the start's own text
// has it, then in the words the user meets elsewhere (the notices of base/notices.hpp).
struct StartStore {
  std::string_view failure;  // "failed to open the ..."
  std::string_view plainly;  // what the user knows it as
};
constexpr StartStore kRetrievalStore{"failed to open the desktop-local retrieval store", "Velmorrith's search index"};
constexpr StartStore kSessionsStore{"failed to open the private sessions store", "Velmorrith's session history"};

support::Error store_open_failure(const StartStore& store, const fs::path& file, std::string_view cause) {
  const std::string what = fmt::format("{} ({})", store.failure, store.plainly);
  // A folder where the database belongs (a restore that copied folders for files) is named as
  // such: moving a damaged file is not what the user has to do.
  std::error_code ec;
  if (fs::is_directory(fs::symlink_status(file, ec))) {
    return support::Error{fmt::format("{}: {} is a folder, where Velmorrith keeps its database file, so Velmorrith "
                                      "cannot start. Move that folder out of {} (or put back the file from a backup) "
                                      "and start Velmorrith again: a new, empty database is then made in its place.",
                                      what, file.string(), file.parent_path().string())};
  }
  // The database's journal files beside it, when one of them is what is in the way (a folder
  // where the journal belongs): moving the database itself would not help.
  for (const char* suffix : {"-wal", "-shm"}) {
    const fs::path companion = fs::path(file.string() + suffix);
    const auto st = fs::symlink_status(companion, ec);
    if (!ec && fs::exists(st) && !fs::is_regular_file(st)) {
      return support::Error{fmt::format("{}: {}. Velmorrith cannot start while {} is not a file. Move it out of that "
                                        "folder and start Velmorrith again.",
                                        what, cause, companion.string())};
    }
  }
  return support::Error{fmt::format("{}: {}. Velmorrith cannot start without the file {}. If it is damaged, move it "
                                    "out of that folder (or put back a copy from a backup) and start Velmorrith "
                                    "again: a new, empty one is then made in its place.",
                                    what, cause, file.string())};
}

// ---- one function per stage of the start: each registers the states and threads of one area,
// so setup_app below reads as the order in which they come up.

// Makes the inference runtime ready on the engine just built, fetching it when missing. The
// program runs on without it (the engine keeps the failure for the local models to answer), so
// a failure is only a diagnostics line ("[AE-01] ").
void hook_local_ai_engine_start(shell::App&, models::LocalAiEngine& engine) { (void)models::start(engine); }
// The document helper of a program given none: the build's, with the library's limits.
doc_extract::RunnerConfig build_extraction() {
  doc_extract::RunnerConfig runner;
  runner.helper_path = VELMORRITH_EXTRACT_HELPER_PATH;
  return runner;
}
// Starts the "kept-folder-resume" thread, which after `delay` (30 s) on the state's clock catches
// the granted folders up with what changed while the program was closed. A thread the system
// refuses ends the start, told: the folders would otherwise stay behind without a word.
Result<void> hook_kept_folder_resume(shell::App& app, std::chrono::milliseconds delay) {
  auto state = app.state<retrieval::RetrievalState>();
  auto resume = retrieval::LaunchCatchUp::start(app.handle(), state->clock, retrieval::system_low_battery(), delay);
  if (!resume) return support::fail("{}", resume.error().message);
  // Stopped and joined at exit, before the watchers it may have started are.
  app.on_finish([weak = std::weak_ptr<retrieval::LaunchCatchUp>(*resume)] {
    if (auto r = weak.lock()) r->stop_and_join();
  });
  app.manage(std::move(*resume));
  return {};
}
// The compact window's state, the live shortcuts and the folder picks; the folder picker is the
// same dialog facility the originals' save dialog uses.
void hook_compact_shortcut_and_folder_pick_states(shell::App& app, std::shared_ptr<platform::dialog::Dialogs> dialogs) {
  app.manage(std::make_shared<windows::CompactWindowState>());
  app.manage(std::make_shared<windows::LiveShortcuts>());
  app.manage(std::make_shared<retrieval::FolderPicks>(std::move(dialogs)));
}
// The private sessions store; the program does not run without it. Found empty, it is kept
// aside and made anew, and the user is told.
Result<void> hook_private_sessions(shell::App& app, const fs::path& data_dir, std::vector<base::Notice>& notices) {
  const fs::path file = data_dir / practice::kPrivateSessionsFileName;
  auto empty = keep_aside_if_empty(file);
  if (!empty) return std::unexpected(store_open_failure(kSessionsStore, file, empty.error()));
  if (*empty) notices.push_back(base::sessions_found_empty(**empty));
  auto opened = practice::PrivateSessions::open(file);
  if (!opened) return std::unexpected(store_open_failure(kSessionsStore, file, opened.error()));
  std::shared_ptr<practice::PrivateSessions> sessions = std::move(*opened);
  app.manage(sessions);
  // A folder revoked or a bundle forgotten takes its practice attempts along.
  app.state<retrieval::RetrievalState>()->forget_source_history =
      [sessions](std::string_view source_id) -> std::expected<void, std::string> {
    VEL_TRY(sessions->delete_source_attempts(source_id));
    return {};
  };
  return {};
}
// The originals, the keychain heads-up and the session secrets, all over one credential store.
// The originals state opens nothing here: a workspace's stores open, and its key is asked for, on
// first use, so the start never waits on the keychain.
void hook_originals_state(shell::App& app, const fs::path& data_dir, std::shared_ptr<platform::dialog::Dialogs> dialogs,
                          std::shared_ptr<platform::credentials::SecretStore> secrets) {
  auto state = std::make_shared<kept::OriginalsState>(data_dir, data_dir, keystore::originals_key_target(std::move(secrets)),
                                                      std::move(dialogs));
  std::weak_ptr<shell::App> weak = app.handle();
  state->tell_user = [weak](std::string title, std::string text) {
    if (auto a = weak.lock()) base::tell(*a, {std::move(title), std::move(text)});
  };
  state->stop = app.stop_token();
  app.manage(std::move(state));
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
// The capture session and the transcript bridge, which holds a live session's records between
// its commands.
void hook_capture_and_transcript_bridge(shell::App& app, const SetupOptions& options) {
  app.manage(std::make_shared<live::CaptureSession>(30000, 1000, options.capture));
  app.manage(std::make_shared<live::TranscriptBridge>(options.bridge ? *options.bridge : live::program_bridge_environment()));
}
// The model registry, from the set-up's model settings and file system, registered before
// anything that may fetch or look up a model runs (the first is the kept folders' catch-up);
// then how the other downloads of this program reach their hosts, before any of them can start.
void hook_model_registry_and_transport(shell::App& app, std::shared_ptr<models::ModelRegistry> registry,
                                       const egress::TransportSettings& transport) {
  app.manage(std::move(registry));
  app.manage(std::make_shared<base::Transport>(base::Transport{transport}));
}
// The data directory's state (the model cache lies below it), the model prefetch, the start's
// scan of the model cache, then the speech model's download state.
void hook_models(shell::App& app, const fs::path& data_dir, std::shared_ptr<const models::ModelRegistry> registry,
                 const SetupOptions& options, const egress::TransportSettings& transport) {
  app.manage(std::make_shared<base::AppDataDir>(base::AppDataDir{data_dir}));
  // The model downloads end as soon as the program's stop is asked for, whoever waits on them
  // (a grant, a search, the prefetch): they look at it at every chunk.
  app.manage(std::make_shared<models::ModelPrefetch>(app.stop_token()));
  models::startup_scan(app);
  models::scan_voice_model(app);
  app.manage(std::make_shared<models::SpeechModelDownload>(
      models::default_speech_model_environment(std::move(registry), transport, options.speech_model), app.stop_token()));
}
// Crash reports go to "crash.log", with "crash-pending" counting those not yet handed to the
// front end. The hook is installed as soon as the data directory stands and taken out when the
// run ends, after every thread of the program's own has been joined, so whatever the process
// runs next does not write to this program's files.
void install_crash_hook(shell::App& app, const fs::path& data_dir) {
  app.on_finish(init(data_dir / "crash.log", data_dir / "crash-pending"));
}
// The marker's path is the state the two take commands read.
void hook_crash_reports(shell::App& app, const fs::path& data_dir) {
  app.manage(std::make_shared<CrashMarker>(CrashMarker{data_dir / "crash-pending"}));
}
// The idle unloader thread, which frees the retrieval models left unused while no capture runs
// (sooner when memory is low); it is owned by a managed state that joins it.
Result<void> hook_idle_unloader(shell::App& app) {
  return retrieval::start_idle_unloader(app, &retrieval::memory_is_low, live::capture_active_probe(app.handle()));
}
// The elasticity, resident-memory and resource sampler threads, on the retrieval state's clock,
// owned by a managed state that joins them at exit; the evaluator writes the memory level
// registered with the retrieval state.
Result<void> hook_samplers(shell::App& app) {
  Environment env{app.handle(), app.state<retrieval::RetrievalState>()->clock};
  VEL_ASSIGN_OR_RETURN(auto samplers, Samplers::start(std::move(env), app.state<base::ElasticityLevel>()));
  app.manage(std::move(samplers));
  return {};
}
// The windows' states, before any window exists.
void hook_window_states(shell::App& app, const fs::path& data_dir, const SetupOptions& options) {
  app.manage(std::make_shared<windows::WebviewLifecycle>());
  app.manage(std::make_shared<windows::HiddenWhileCapturingNotified>());
  app.manage(std::make_shared<windows::RemoteStartReady>());
  app.manage(std::make_shared<windows::CloseExplainer>(windows::CloseExplainer{data_dir / "close-to-tray-explained"}));
  app.manage(std::make_shared<windows::AutostartMarker>(
      windows::AutostartMarker{data_dir / "autostart-offered", options.file_system}));
}
// The text-recognition window ("ocr-checked-version") and its worker thread, which the state's
// owner joins.
Result<void> hook_ocr_window(shell::App& app, const fs::path& data_dir, const SetupOptions& options) {
  auto ctx = std::any_cast<std::shared_ptr<const AppContext>>(&app.context().app_data);
  std::string version = ctx != nullptr && *ctx ? (*ctx)->config.version : std::string();
  return retrieval::start_ocr_window(app, data_dir, std::move(version), app.state<retrieval::RetrievalState>()->clock, options.ocr);
}
// The plugin configuration, the updater and its "updater" poll thread.
Result<void> hook_updater(shell::App& app, const fs::path& data_dir, const SetupOptions& options) {
  const auto* ctx = std::any_cast<std::shared_ptr<const AppContext>>(&app.context().app_data);
  if (ctx == nullptr || !*ctx) return {};
  return account::start(app, data_dir, (*ctx)->config.plugins, (*ctx)->config.version, options.updater,
                        options.file_system);
}
// The bodies of the blocking probes and the session files' reader (reading in the program's
// document helper), which their commands read when called.
void hook_probes_and_readers(shell::App& app, const SetupOptions& options, const doc_extract::RunnerConfig& extraction) {
  app.manage(std::make_shared<account::ProbeBodies>(account::with_machine_probes(options.probes)));
  app.manage(std::make_shared<practice::SessionFileReader>(practice::SessionFileReader{
      options.session_file_reader ? options.session_file_reader : practice::real_reader(extraction)}));
}
// The tray icon and the thread that keeps its status up to date.
Result<void> hook_tray(shell::App& app, std::shared_ptr<support::Clock> clock) {
  VEL_ASSIGN_OR_RETURN(auto handles, windows::build_tray(app, default_tray_icon(app)));
  return windows::start_tray_status_updater(app, std::move(handles), clock ? std::move(clock) : support::system_clock());
}

// The local inference engine: the runtime is looked for in the build's shipped copy first,
// then in the data directory's cache.
void register_local_ai_engine(shell::App& app, const fs::path& data_dir, const egress::TransportSettings& transport) {
  auto engine = std::make_shared<models::LocalAiEngine>(data_dir / "onnxruntime" / models::LocalAiEngine::kRuntimeVersion,
                                                base::runtime_resource_path(), transport);
  hook_local_ai_engine_start(app, *engine);
  app.manage(std::move(engine));
}

// The retrieval store, opened (and brought up to date) once for the whole run. Found empty, it
// is kept aside and made anew, and the user is told.
Result<void> open_retrieval_store(shell::App& app, const fs::path& data_dir, std::shared_ptr<support::Clock> clock,
                                  std::shared_ptr<const models::ModelRegistry> registry,
                                  std::vector<base::Notice>& notices, const doc_extract::RunnerConfig& extraction,
                                  bool exit_ends_process) {
  const fs::path file = data_dir / store::kDatabaseFileName;
  auto empty = keep_aside_if_empty(file);
  if (!empty) return std::unexpected(store_open_failure(kRetrievalStore, file, empty.error()));
  if (*empty) notices.push_back(base::retrieval_found_empty(**empty));
  auto opened = store::Store::open(file);
  if (!opened) return std::unexpected(store_open_failure(kRetrievalStore, file, opened.error().to_string()));
  auto state = std::make_shared<retrieval::RetrievalState>(std::move(*opened), clock ? std::move(clock) : support::system_clock(),
                                                           retrieval::embedder_loader(app.handle()),
                                                           retrieval::reranker_loader(app.handle()),
                                                           retrieval::scoring_loaders(app.handle()), app.stop_token());
  state->free_space = [registry = std::move(registry)](const fs::path& path) { return registry->available_space_for(path); };
  // The memory level the samplers' evaluator keeps, which the folder passes go by; bound here,
  // before any thread that indexes starts.
  auto level = std::make_shared<base::ElasticityLevel>();
  state->memory_level = [level] { return static_cast<std::uint8_t>(level->level.load(std::memory_order_acquire)); };
  state->extraction = extraction;
  // The folder watchers end and are joined at exit, while everything they use still stands. A
  // process that ends without its teardown leaves a model library's read of its model to it.
  app.on_finish([weak = std::weak_ptr<retrieval::RetrievalState>(state), exit_ends_process] {
    if (auto s = weak.lock()) s->watcher_registry.stop_all(exit_ends_process);
  });
  app.manage(std::move(state));
  app.manage(std::move(level));
  return {};
}

}  // namespace

// The data directory holds the user's sessions, index and keys: it is the user's alone (0700),
// and one made wider by an earlier version or by hand is narrowed. The folder's own mode is what
// keeps others out, since nobody else can reach a file below a folder they cannot search; the
// program's umask (set in main) keeps what it creates there 0600 besides.
std::error_code make_private_data_dir(const fs::path& data) {
  if (auto made = support::create_folders(data); !made) return {made.error(), std::generic_category()};
  std::error_code ec;
  if (!fs::is_directory(data, ec)) return ec ? ec : std::make_error_code(std::errc::not_a_directory);
  fs::permissions(data, fs::perms::owner_all, fs::perm_options::replace, ec);
  return ec;
}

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
  // Every download of this run, and every wait between its attempts, ends with the stop; once
  // the run is over (this hook runs last of all, the hooks running latest first), the downloads
  // and document reads of whatever the process does next are no longer this run's to end, and
  // its document reads start helpers again.
  // The network uses this run declares before its ledger's sink is installed wait in its own
  // queue, and the queue goes with the run: what the process declares after it is not this
  // run's to record.
  app.on_finish([pending = std::make_unique<egress::PendingUses>()]() mutable {
    doc_extract::resume_helpers();
    pending.reset();
  });
  // The extraction helpers end last at exit, once every thread that may read a document has
  // been joined, so none of them outlives the program.
  app.on_finish([] { doc_extract::stop_helpers(); });
  // Every download of this run reaches its hosts through these settings, and ends with its stop.
  egress::TransportSettings transport = options.transport;
  transport.stop = app.stop_token();
  // This run's document helper, handed with every extraction of its folder passes, reading
  // window and session files.
  const doc_extract::RunnerConfig extraction = options.extraction.value_or(build_extraction());
  // The data directory comes first: every store below lives in it.
  if (!options.data_dir) return support::fail("app_data_dir must resolve on every supported platform");
  const fs::path data = *options.data_dir;
  {
    std::error_code ec = make_private_data_dir(data);
    if (ec) return support::fail("failed to create the app data directory for the local retrieval store: {}", ec.message());
  }
  // The crash hook as early as its folder stands, so a panic anywhere after is recorded.
  install_crash_hook(app, data);
  // The platform verdict is judged once, at start, so its diagnostic line comes first.
  (void)base::platform_verdict();
  // The model registry is made here, since the retrieval store's disk-room check reads its
  // disks, and registered once that store is.
  const auto model_registry = std::make_shared<models::ModelRegistry>(options.models, options.file_system);
  // The runtime's download, if it needs one, reaches its hosts through the options' transport.
  register_local_ai_engine(app, data, transport);
  // What the stores' opens have to tell the user, told once the start stands; a start that
  // stops after one was made says it beside its stop message, since the next start finds the
  // new store and has nothing more to tell.
  std::vector<base::Notice> notices;
  struct SaidOnStop {
    std::vector<base::Notice>& notices;
    ~SaidOnStop() {
      for (const auto& notice : notices) base::tell_on_stop(notice);
    }
  } said_on_stop{notices};
  // The retrieval store before anything that searches or watches folders.
  if (auto r = open_retrieval_store(app, data, options.clock, model_registry, notices, extraction, options.exit_ends_process); !r) return r;
  hook_model_registry_and_transport(app, model_registry, transport);
  if (auto r = hook_kept_folder_resume(app, options.launch_catch_up_delay.value_or(retrieval::kLaunchCatchUpDelay)); !r)
    return r;
  const auto dialogs = options.dialogs ? options.dialogs : platform::dialog::portal_dialogs();
  hook_compact_shortcut_and_folder_pick_states(app, dialogs);
  if (auto r = hook_private_sessions(app, data, notices); !r) return r;
  // On Linux the local application data is the same folder as the data directory.
  clean_open_copies(data);
  hook_stores_and_credentials(app, data, options, dialogs);
  // The "egress-ledger" thread, then the registry's sink.
  if (auto r = retrieval::start_egress_ledger(app); !r) return r;
  hook_capture_and_transcript_bridge(app, options);
  hook_models(app, data, model_registry, options, transport);
  // Folders granted before the embedder came wait for it again, now that the models are known;
  // the other unfinished ones wait for the launch catch-up, when it runs.
  retrieval::hold_unfinished_for_embedder(app);
  if (app.try_state<retrieval::LaunchCatchUp>()) retrieval::note_waiting_for_catch_up(app);
  hook_crash_reports(app, data);
  if (auto r = hook_idle_unloader(app); !r) return r;
  if (auto r = hook_samplers(app); !r) return r;
  hook_window_states(app, data, options);
  if (auto r = hook_ocr_window(app, data, options); !r) return r;
  if (auto r = hook_updater(app, data, options); !r) return r;
  hook_probes_and_readers(app, options, extraction);
  // Runtime capabilities, in order; the first refused ends the setup.
  for (const auto& cap : runtime_capabilities()) {
    if (auto r = app.add_capability(cap); !r) return r;
  }
  // The tray takes the default window icon.
  auto ctx = std::any_cast<std::shared_ptr<const AppContext>>(&app.context().app_data);
  if (ctx == nullptr || !*ctx || !(*ctx)->default_window_icon) {
    return support::fail("bundled app icon is always present");
  }
  if (auto r = hook_tray(app, options.clock); !r) return r;
  // The main window last, once every state its commands read is registered; a start with
  // "--hidden" leaves the program in the tray.
  if (!options.launched_hidden) {
    if (auto r = windows::create_main_window(app); !r) return r;
  }
  for (auto& notice : notices) base::tell(app, std::move(notice));
  notices.clear();
  windows::run_window_leak_test(app);
  return {};
}

}  // namespace velmorrith::desktop::app
