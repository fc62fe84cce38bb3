#pragma once
// The setup hook: start-up proper, run once on the event loop when it is ready. It brings the
// areas up in order, each stage a function named after what it registers.

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "account/device_probes.hpp"
#include "account/updater.hpp"
#include "base/states.hpp"
#include "live/capture_session.hpp"
#include "live/transcript_bridge.hpp"
#include "models/models.hpp"
#include "practice/session_files.hpp"
#include "retrieval/ocr_window.hpp"
#include "velmorrith/doc-extract/extract.hpp"
#include "velmorrith/egress/fetch.hpp"
#include "velmorrith/platform/credentials.hpp"
#include "velmorrith/platform/dialog.hpp"
#include "velmorrith/platform/shell.hpp"
#include "velmorrith/platform/tray.hpp"
#include "velmorrith/support/clock.hpp"
#include "velmorrith/support/file_io.hpp"
#include "velmorrith/transcription/speech_model.hpp"

namespace velmorrith::desktop::app {

// Everything the program takes from its surroundings, handed to each area's state at set-up:
// the shipped program leaves each member at its default (the machine's own), and a test passes
// its doubles here, never through a process-wide setter, so no program started in the same
// process sees what an earlier one was given.
struct SetupOptions {
  std::optional<std::filesystem::path> data_dir;  // nullopt: it does not resolve
  bool launched_hidden = false;
  // The retrieval state's and the tray status thread's clock; null: the system clock.
  std::shared_ptr<support::Clock> clock = nullptr;
  // The capture session's devices, clock and neighbours; empty: PulseAudio, the system clock.
  live::CaptureEnvironment capture = {};
  // The reading window's battery probe and reader; empty: the platform's, the native reader.
  retrieval::OcrEnvironment ocr = {};
  // The credential store and file dialogs; null: the Secret Service and the desktop portal.
  std::shared_ptr<platform::credentials::SecretStore> secret_store = nullptr;
  std::shared_ptr<platform::dialog::Dialogs> dialogs = nullptr;
  // The low-battery, disk-encryption and voice probes the commands run; an empty member: the
  // machine's own.
  account::ProbeBodies probes = {};
  // The reader of the session files the user hands over; empty: the real one.
  practice::Reader session_file_reader = nullptr;
  // In place of the build's update hosts, key and installer folder; nullopt: the build's.
  std::optional<account::Overrides> updater = std::nullopt;
  // What a live session's start uses of the machine and the other tiers; nullopt: the program's.
  std::optional<live::BridgeEnvironment> bridge = std::nullopt;
  // The document helper this program's extractions start, and their limits; nullopt: the
  // build's helper with the library's limits. Handed with each of the program's extractions,
  // so other callers in the same process keep their own.
  std::optional<doc_extract::RunnerConfig> extraction = std::nullopt;
  // How the program's downloads reach their hosts; default: the system roots and the standard
  // connect limit and stall guard.
  egress::TransportSettings transport = {};
  // In place of the build's model catalogue, origins and development base, and of the machine's
  // disks, clock and file write, for the program's model registry; empty members: the build's
  // and the machine's own.
  models::Settings models = {};
  // In place of the build's speech model files, pins and hosts; nullopt: the build's.
  std::optional<transcription::speech_model::ModelSource> speech_model = std::nullopt;
  // How long after the start the launch catch-up of the kept folders runs; nullopt: 30 s.
  std::optional<std::chrono::milliseconds> launch_catch_up_delay = std::nullopt;
  // The files the program writes outside its kept stores (the updater's staged files and
  // preferences, the start-at-sign-in marker, ipc.json, the model downloads; through run_app,
  // the start-at-sign-in entry too) go through it. REQUIRES: it outlives the program.
  support::FileSystem* file_system = &support::real_file_system();
  // The process ends without its libraries' teardown once the program has ended (run_app's
  // callers end it by end_process): the exit then need not wait for a model library's read of a
  // model, which cannot be cut short, and leaves that thread to it.
  bool exit_ends_process = false;
};

// True when an argument after the program path equals "--hidden" exactly.
[[nodiscard]] bool launched_hidden(const std::vector<std::string>& args);

using base::clean_open_copies;
using base::kWebsiteCacheFolder;
using base::kWebsiteDataFolder;

// The tray's picture: the configuration's window icon, or an empty picture without one.
[[nodiscard]] platform::tray::Image default_tray_icon(platform::shell::App& app);

// Creates the data directory (and its parents) and narrows it to the user alone (0700).
[[nodiscard]] std::error_code make_private_data_dir(const std::filesystem::path& data);

platform::shell::Result<void> setup_app(platform::shell::App& app, const SetupOptions& options);

}  // namespace velmorrith::desktop::app
