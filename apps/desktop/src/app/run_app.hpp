#pragma once
// Process start: the shell's builder with its facilities, the application context made on a
// thread with an 8 MiB stack, the shell built from both, and the event loop.
//
// Command line: "--hidden" (start in the tray), "--data-dir <dir>", "--ipc-port <n>",
// "--print-launch-link" (print the page address with the launch's token), "--audio-mic-file
// <wav>" and "--audio-loopback-file <wav>" (capture from WAV files instead of the sound server;
// either alone leaves the other source without a device). The data directory
// is --data-dir, else $VELMORRITH_DATA_DIR, else $XDG_DATA_HOME/velmorrith, else
// ~/.local/share/velmorrith. A data or runtime folder that cannot be a folder the program
// writes in (launch_paths.hpp) is told on stderr and the launch ends with 1.
//
// Windows: "--desktop" shows them as real GTK windows with the embedded front end, which then
// reaches the program through the windows' own scheme (no port is opened); "--headless" keeps
// them as state only, the front end reaching the program over the loopback transport. Without
// either, real windows when DISPLAY or WAYLAND_DISPLAY is set and the display opens, else
// headless. A --desktop whose display does not open ends the program with 1.

#include <signal.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "app/app_context.hpp"
#include "app/setup.hpp"
#include "velmorrith/platform/audio.hpp"
#include "velmorrith/platform/shell.hpp"

namespace velmorrith::desktop::app {

struct LaunchOptions {
  std::vector<std::string> args;  // program path first
  std::optional<std::filesystem::path> data_dir;
  std::string data_dir_from;  // what named it: "--data-dir", "VELMORRITH_DATA_DIR", "XDG_DATA_HOME" or "HOME"
  std::optional<std::uint16_t> ipc_port;
  bool print_launch_link = false;
  platform::audio::FileSources audio_files;
  enum class Windows { automatic, desktop, headless };
  Windows windows = Windows::automatic;
  bool help = false;  // "--help" or "-h": print the options and exit
};

// Reads the options; fails with a usage text for a malformed --data-dir or --ipc-port, for
// --desktop given with --headless, and for an option it does not know ("unknown option --x").
// Arguments that are not options are left to the second-launch hand-over.
[[nodiscard]] support::Result<LaunchOptions> parse_launch(const std::vector<std::string>& args);
// The text "--help" prints: every option with a line of what it does.
[[nodiscard]] const char* launch_usage();

// Makes the context on its own 8 MiB thread. A build that ends by an exception prints
// "the generated context failed during its creation" and exits with 101; a thread the system
// refuses fails with "unable to create thread with 8MiB stack: <reason>", which the start tells
// as its one line before it ends with 1.
[[nodiscard]] support::Result<std::shared_ptr<const AppContext>> make_context_on_big_stack(
    const std::function<AppContext()>& build);

// SIGINT and SIGTERM: blocked on the calling thread (and so on every thread it starts later),
// and handled on any other thread by a handler that only wakes the waiter. `signals` is set to
// the two.
void take_stop_signals(sigset_t* signals);
// Waits until one of `signals` arrives, or `stop` is requested; true for a signal. Either wakes
// the wait at once.
[[nodiscard]] bool wait_for_stop_signal(const sigset_t& signals, const std::stop_token& stop);

// The second launch's handler: unless its arguments hold "--hidden", brings "main" forward
// (un-minimise, show, focus) or re-creates it.
void on_second_instance(platform::shell::App& app, const std::vector<std::string>& args);

// The whole process: returns the exit code, with which the caller ends the process by
// end_process.
int run_app(const std::vector<std::string>& args, const std::function<AppContext()>& build = build_app_context);
// The same with the surroundings a test program puts in (`environment`'s data directory and
// hidden flag come from the arguments; the rest is as given).
int run_app(const std::vector<std::string>& args, SetupOptions environment,
            const std::function<AppContext()>& build = build_app_context);

// Ends the process with `code` once run_app has returned: by then every thread of the program
// is joined (but one inside a model library's read of a model, which holds nothing of the
// program's and ends with the process), its stores closed and checkpointed and its files
// flushed, so what is left is the
// libraries' own teardown (the web engine's, the inference runtime's), which writes nothing of
// the user's and, on a cold page cache, reads tens of megabytes of their code from the disk. So
// the standard streams are flushed and the process ends without it. A sanitizer build ends the
// ordinary way, for the leak check and the reports made at exit; a coverage build writes its
// counts first.
[[noreturn]] void end_process(int code);

}  // namespace velmorrith::desktop::app
