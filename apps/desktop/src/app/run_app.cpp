#include "app/run_app.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>

#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "app/commands.hpp"
#include "app/launch_paths.hpp"
#include "app/setup.hpp"
#include "velmorrith/platform/audio.hpp"
#include "velmorrith/platform/desktop.hpp"
#include "velmorrith/platform/ipc.hpp"
#include "velmorrith/support/file_io.hpp"
#include "velmorrith/support/json.hpp"
#include "velmorrith/support/thread.hpp"
#include "windows/compact_window.hpp"
#include "windows/live_shortcuts.hpp"
#include "windows/main_window.hpp"
#include "windows/tray.hpp"

// Present only in a build with coverage counters, which write them out at the ordinary exit.
extern "C" void __gcov_dump(void) __attribute__((weak));

namespace velmorrith::desktop::app {

namespace shell = platform::shell;
namespace fs = std::filesystem;

namespace {
// Whether end_process ends the process without the libraries' teardown (a sanitizer build ends
// the ordinary way, for its reports).
#if defined(VELMORRITH_SANITIZE)
constexpr bool kEndsWithoutTeardown = false;
#else
constexpr bool kEndsWithoutTeardown = true;
#endif
}  // namespace

const char* launch_usage() {
  return "Usage: velmorrith [options]\n"
         "\n"
         "Options:\n"
         "  --hidden                    start in the tray without showing the main window\n"
         "  --data-dir <dir>            keep the program's data in <dir>\n"
         "  --ipc-port <n>              serve the front end on this loopback port (0: any free port)\n"
         "  --print-launch-link         print the main window's address with its token\n"
         "  --audio-mic-file <wav>      take the microphone from a WAV file\n"
         "  --audio-loopback-file <wav> take the system audio from a WAV file\n"
         "  --desktop                   show real windows\n"
         "  --headless                  keep the windows as state; the front end connects over the port\n"
         "  -h, --help                  print this help and exit\n"
         "\n"
         "The data directory is --data-dir, else $VELMORRITH_DATA_DIR, else $XDG_DATA_HOME/velmorrith,\n"
         "else ~/.local/share/velmorrith.\n";
}

support::Result<LaunchOptions> parse_launch(const std::vector<std::string>& args) {
  LaunchOptions o;
  o.args = args;
  for (std::size_t i = 1; i < args.size(); ++i) {
    std::string_view a = args[i];
    auto value = [&](std::string_view name) -> std::optional<std::string> {
      if (a == name) {
        if (i + 1 >= args.size()) return std::nullopt;
        return args[++i];
      }
      return std::string(a.substr(name.size() + 1));
    };
    if (a == "--data-dir" || a.starts_with("--data-dir=")) {
      auto v = value("--data-dir");
      if (!v || v->empty()) return support::fail("--data-dir needs a folder");
      o.data_dir = fs::absolute(*v);
      o.data_dir_from = "--data-dir";
    } else if (a == "--ipc-port" || a.starts_with("--ipc-port=")) {
      auto v = value("--ipc-port");
      unsigned port = 0;
      if (!v || v->empty() || std::from_chars(v->data(), v->data() + v->size(), port).ptr != v->data() + v->size() ||
          port > 65535) {
        return support::fail("--ipc-port needs a port number from 0 to 65535");
      }
      o.ipc_port = static_cast<std::uint16_t>(port);
    } else if (a == "--audio-mic-file" || a.starts_with("--audio-mic-file=")) {
      auto v = value("--audio-mic-file");
      if (!v || v->empty()) return support::fail("--audio-mic-file needs a WAV file");
      o.audio_files.mic = fs::absolute(*v);
    } else if (a == "--audio-loopback-file" || a.starts_with("--audio-loopback-file=")) {
      auto v = value("--audio-loopback-file");
      if (!v || v->empty()) return support::fail("--audio-loopback-file needs a WAV file");
      o.audio_files.loopback = fs::absolute(*v);
    } else if (a == "--print-launch-link") {
      o.print_launch_link = true;
    } else if (a == "--desktop" || a == "--headless") {
      auto chosen = a == "--desktop" ? LaunchOptions::Windows::desktop : LaunchOptions::Windows::headless;
      if (o.windows != LaunchOptions::Windows::automatic && o.windows != chosen) {
        return support::fail("--desktop and --headless cannot be given together");
      }
      o.windows = chosen;
    } else if (a == "--help" || a == "-h") {
      o.help = true;
    } else if (a == "--hidden") {
      // Read by the setup and by the second-launch handler from the raw arguments.
    } else if (a.starts_with("-")) {
      return support::fail("unknown option {}", a);
    } else {
      // The program takes no words of its own: `velmorrith start` or `velmorrith help` is a
      // user guessing at a command, told so rather than started as if nothing were given.
      return support::fail("unexpected argument {}", a);
    }
  }
  if (!o.data_dir) {
    const char* env = std::getenv("VELMORRITH_DATA_DIR");
    const char* xdg = std::getenv("XDG_DATA_HOME");
    const char* home = std::getenv("HOME");
    if (env != nullptr && *env != '\0') {
      o.data_dir = fs::absolute(env);
      o.data_dir_from = "VELMORRITH_DATA_DIR";
    } else if (xdg != nullptr && *xdg == '/') {
      o.data_dir = fs::path(xdg) / "velmorrith";
      o.data_dir_from = "XDG_DATA_HOME";
    } else if (home != nullptr && *home == '/') {
      o.data_dir = fs::path(home) / ".local" / "share" / "velmorrith";
      o.data_dir_from = "HOME";
    }
  }
  return o;
}

namespace {

struct ContextThread {
  const std::function<AppContext()>* build;
  std::shared_ptr<const AppContext> result;
  bool failed = false;
};

void* context_thread_main(void* p) {
  auto* t = static_cast<ContextThread*>(p);
  pthread_setname_np(pthread_self(), "gen-context");
  try {
    t->result = std::make_shared<const AppContext>((*t->build)());
  } catch (...) {
    t->failed = true;
  }
  return nullptr;
}

// The windows whose pages the user opens: the front end's own. The program's internal windows
// (the hidden reading window of scanned files) are served by the program itself and never
// offered to the user.
bool shown_to_user(std::string_view label) {
  return label == windows::kMainWindowLabel || label == windows::kCompactWindowLabel;
}

// The headless windows, which also print the launch link of each front-end window the program
// opens once the transport listens (the main window's is printed when it starts listening).
class LinkPrintingBackend final : public shell::Backend {
 public:
  explicit LinkPrintingBackend(bool print) : print_(print), print_internal_(print && internal_links_asked()) {}
  void attach(std::weak_ptr<shell::App> app) { app_ = std::move(app); }
  shell::Result<void> realise(const shell::WindowState& state, std::string_view op) override {
    if (print_ && op == "create" && (shown_to_user(state.label) || print_internal_)) {
      if (auto app = app_.lock(); app && app->ipc_port() != 0) {
        std::string link = shell::launch_link(app->ipc_port(), state.route, state.label, app->window_token(state.label));
        std::printf("Open the %s window: %s\n", state.label.c_str(), link.c_str());
        std::fflush(stdout);
      }
    }
    return inner_.realise(state, op);
  }
  void destroyed(const std::string& label) override { inner_.destroyed(label); }
  std::optional<shell::Monitor> monitor_for(const shell::WindowState& state) override { return inner_.monitor_for(state); }

 private:
  // The internal windows' links are for the program's own test drivers, which reach those
  // windows' commands as the windows would: printed only with "VELMORRITH_PRINT_INTERNAL_LINKS=1"
  // in the environment beside --print-launch-link, never in a user's start.
  static bool internal_links_asked() {
    const char* v = std::getenv("VELMORRITH_PRINT_INTERNAL_LINKS");
    return v != nullptr && std::string_view(v) == "1";
  }
  bool print_;
  bool print_internal_;
  std::weak_ptr<shell::App> app_;
  shell::HeadlessBackend inner_;
};

// The body limit of each command: the upload commands and the large records may carry up to
// 128 MiB, every other command 32 MiB, the shell's own commands 64 KiB; unknown names none.
std::optional<std::size_t> command_body_limit(std::string_view command) {
  if (command.starts_with("plugin:")) return std::size_t{64} << 10;
  const CommandEntry* e = find_command(command);
  if (e == nullptr) return std::nullopt;
  static constexpr std::string_view kLarge[] = {"originals_put",         "originals_save_copy", "originals_open_in_app",
                                                "kept_ocr_prepared_page", "kept_ocr_page_layout", "index_bundle_part",
                                                "kept_put",              "note_put"};
  for (auto name : kLarge) {
    if (name == command) return std::size_t{128} << 20;
  }
  return std::size_t{32} << 20;
}

// SIGINT and SIGTERM end the loop the ordinary way. They are blocked on the main thread, so
// every thread the program starts carries the mask and the waiter takes them; but threads the
// toolkit's libraries start while they load exist before that mask, and the kernel may pick one
// of them. So the signals also have a handler, which only writes to a pipe the waiter watches.
int g_stop_pipe[2] = {-1, -1};

extern "C" void on_stop_signal(int) {
  int saved = errno;
  char c = 1;
  ssize_t n = ::write(g_stop_pipe[1], &c, 1);
  (void)n;
  errno = saved;
}

}  // namespace

void take_stop_signals(sigset_t* signals) {
  sigemptyset(signals);
  sigaddset(signals, SIGINT);
  sigaddset(signals, SIGTERM);
  if (g_stop_pipe[0] < 0 && ::pipe2(g_stop_pipe, O_CLOEXEC | O_NONBLOCK) == 0) {
    struct sigaction sa{};
    sa.sa_handler = &on_stop_signal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    ::sigaction(SIGINT, &sa, nullptr);
    ::sigaction(SIGTERM, &sa, nullptr);
  }
  pthread_sigmask(SIG_BLOCK, signals, nullptr);
}

// Waits until a stop signal came, by either way; false when `st` asked the waiter to end. The
// blocked signals are read from a signalfd, the handler's from its pipe, and a stop request
// writes to an eventfd of this wait's own: every way wakes the wait at once.
bool wait_for_stop_signal(const sigset_t& signals, const std::stop_token& st) {
  const int taken = ::signalfd(-1, &signals, SFD_CLOEXEC | SFD_NONBLOCK);
  const int woken = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  std::optional<std::stop_callback<std::function<void()>>> wake;
  wake.emplace(st, [woken] {
    if (woken >= 0) (void)!::eventfd_write(woken, 1);
  });
  // Without the descriptors (the system refused them) the pending signals and the stop are
  // looked at every 100 ms instead.
  const bool looking = taken < 0 || woken < 0;
  bool signalled = false;
  while (!signalled && !st.stop_requested()) {
    pollfd p[3] = {{taken, POLLIN, 0}, {g_stop_pipe[0], POLLIN, 0}, {woken, POLLIN, 0}};
    const int ready = ::poll(p, 3, looking ? 100 : -1);
    if (st.stop_requested()) break;
    if (taken < 0 || ready < 0) {
      const timespec now{0, 0};
      siginfo_t info;
      const int sig = sigtimedwait(&signals, &info, &now);
      signalled = sig == SIGINT || sig == SIGTERM;
    } else if ((p[0].revents & POLLIN) != 0) {
      signalfd_siginfo info{};
      signalled = ::read(taken, &info, sizeof info) == static_cast<ssize_t>(sizeof info);
    }
    if (!signalled && (p[1].revents & POLLIN) != 0) {
      char c;
      signalled = ::read(g_stop_pipe[0], &c, 1) == 1;
    }
  }
  wake.reset();  // no stop writes to the eventfd once it is closed
  if (taken >= 0) ::close(taken);
  if (woken >= 0) ::close(woken);
  return signalled;
}

support::Result<std::shared_ptr<const AppContext>> make_context_on_big_stack(const std::function<AppContext()>& build) {
  ContextThread t{&build, nullptr, false};
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, 8u * 1024 * 1024);
  pthread_t thread;
  int rc = pthread_create(&thread, &attr, &context_thread_main, &t);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    return support::fail("unable to create thread with 8MiB stack: {}{}", std::strerror(rc),
                         rc == EAGAIN ? std::string_view(support::kThreadRefusedRemedy) : std::string_view());
  }
  pthread_join(thread, nullptr);
  if (t.failed || !t.result) {
    std::fprintf(stderr, "the generated context failed during its creation\n");
    std::fflush(stderr);
    std::_Exit(101);
  }
  return t.result;
}

void on_second_instance(shell::App& app, const std::vector<std::string>& args) {
  if (launched_hidden(args)) return;
  if (auto w = app.get_window(windows::kMainWindowLabel)) {
    (void)w->unminimize();
    (void)w->show();
    (void)w->set_focus();
    return;
  }
  (void)windows::create_main_window(app);
}

namespace {

// The exit code when the launch ends here: bad options, help, or a sound file that cannot be
// played (it would give a capture that runs with no sound and no word).
std::optional<int> launch_ends(const support::Result<LaunchOptions>& opts) {
  if (!opts) {
    std::fprintf(stderr, "velmorrith: %s\nTry 'velmorrith --help' for the options.\n", opts.error().message.c_str());
    return 2;
  }
  if (opts->help) {
    std::fputs(launch_usage(), stdout);
    return 0;
  }
  for (const auto& [flag, file] : {std::pair{"--audio-mic-file", opts->audio_files.mic},
                                   std::pair{"--audio-loopback-file", opts->audio_files.loopback}}) {
    if (!file) continue;
    if (auto ok = platform::audio::check_wav_file(*file); !ok) {
      std::fprintf(stderr, "velmorrith: %s: %s\n", flag, ok.error().message.c_str());
      return 2;
    }
  }
  return std::nullopt;
}

// $XDG_RUNTIME_DIR/velmorrith, else the data folder's "run"; a relative XDG_RUNTIME_DIR is
// ignored, as the base directory rules say.
bool runtime_in_xdg() {
  const char* xdg = std::getenv("XDG_RUNTIME_DIR");
  return xdg != nullptr && *xdg == '/';
}

std::optional<fs::path> runtime_dir_of(const LaunchOptions& opts) {
  if (runtime_in_xdg()) return fs::path(std::getenv("XDG_RUNTIME_DIR")) / "velmorrith";
  if (opts.data_dir) return *opts.data_dir / "run";
  return std::nullopt;
}

// A start that cannot go on, from the machine or the user: one line, what and where and what to
// do, and the exit code 1.
int start_fails(std::string_view line) {
  std::fprintf(stderr, "velmorrith: %.*s\n", static_cast<int>(line.size()), line.data());
  std::fflush(stderr);
  return 1;
}

// The folders of the launch: none named, or one that will not do, ends it here, told, before
// the single instance or a store is made in it; then both are made, so that a path the looks
// passed and the system refuses (as under /proc) is told in the same words.
std::optional<std::string> folders_problem(const LaunchOptions& opts, const std::optional<fs::path>& runtime_dir) {
  if (!opts.data_dir) return no_data_folder_problem(std::getenv("HOME"));
  const LaunchFolders folders{opts.data_dir, opts.data_dir_from, runtime_dir, runtime_in_xdg()};
  if (auto problem = launch_folders_problem(folders)) return problem;
  return make_launch_folders(folders);
}

// The backend the builder was given: real windows, or the headless one that prints links.
struct Backends {
  LinkPrintingBackend* links = nullptr;
  shell::DesktopBackend* windows = nullptr;
};

// Real windows when asked for, or when a display is named and opens; else the headless ones.
// Nothing when the windows asked for could not open (the reason is printed).
std::optional<Backends> choose_backend(shell::Builder& builder, const LaunchOptions& opts,
                                       const std::optional<fs::path>& runtime_dir) {
  Backends out;
  if (opts.windows == LaunchOptions::Windows::desktop ||
      (opts.windows == LaunchOptions::Windows::automatic && shell::display_named())) {
    shell::DesktopOptions d;
    d.body_limit = &command_body_limit;
    if (runtime_dir) d.runtime_dir = *runtime_dir;
    if (opts.data_dir) {
      d.website_data_dir = *opts.data_dir / kWebsiteDataFolder;
      d.website_cache_dir = *opts.data_dir / kWebsiteCacheFolder;
    }
    auto started = shell::DesktopBackend::start(std::move(d));
    if (started) {
      out.windows = started->get();
      builder.tray_facility(out.windows->tray()).shortcuts_facility(out.windows->shortcuts());
      builder.backend(std::move(*started));
    } else if (opts.windows == LaunchOptions::Windows::desktop) {
      std::fprintf(stderr, "velmorrith: %s (--headless runs without one)\n", started.error().message.c_str());
      return std::nullopt;
    }
  }
  if (out.windows == nullptr) {
    auto backend = std::make_unique<LinkPrintingBackend>(opts.print_launch_link);
    out.links = backend.get();
    builder.backend(std::move(backend));
  }
  return out;
}

shell::IpcConfig ipc_config(const LaunchOptions& opts, const fs::path& runtime_dir, support::FileSystem* files) {
  shell::IpcConfig ipc;
  ipc.fs = files;
  ipc.port = opts.ipc_port.value_or(0);
  ipc.runtime_dir = runtime_dir;
  ipc.token_window = std::string(windows::kMainWindowLabel);
  ipc.body_limit = &command_body_limit;
  // A hidden start has no main window yet, and a window that does not exist is refused: its
  // link is printed when a later launch opens the window.
  bool link = opts.print_launch_link && !launched_hidden(opts.args);
  fs::path where = runtime_dir / "ipc.json";
  ipc.on_listening = [link, where](std::uint16_t port, const std::string& token) {
    std::printf("Velmorrith is listening on http://127.0.0.1:%u (port and token in %s)\n", port, where.c_str());
    if (link) std::printf("Open the front end: %s\n", shell::launch_link(port, "/", windows::kMainWindowLabel, token).c_str());
    std::fflush(stdout);
  };
  return ipc;
}

// The running program's port and main-window token, from the ipc.json it wrote.
std::optional<std::pair<std::uint16_t, std::string>> running_transport(const fs::path& file) {
  auto text = support::read_regular_file(file, 64 << 10, O_NOFOLLOW);
  if (!text) return std::nullopt;
  auto v = json::parse(*text);
  if (!v) return std::nullopt;
  auto port = json::get_uint(*v, "port", 1, 65535);
  auto token = json::get_string(*v, "token");
  if (!port || !token || token->empty()) return std::nullopt;
  return std::pair{static_cast<std::uint16_t>(*port), std::string(*token)};
}

// The arguments went to the running program; say where it is, as its own start did, and give
// the front end's link when asked for it. A hidden launch opens no window, so it gets none,
// as a hidden first start does.
void say_already_running(const std::optional<fs::path>& runtime_dir, const LaunchOptions& opts) {
  const std::optional<fs::path> file = runtime_dir ? std::optional(*runtime_dir / "ipc.json") : std::nullopt;
  const auto transport = file ? running_transport(*file) : std::nullopt;
  if (transport) {
    std::printf("Velmorrith is already running (port and token in %s)\n", file->c_str());
    if (opts.print_launch_link && !launched_hidden(opts.args)) {
      std::printf("Open the front end: %s\n",
                  shell::launch_link(transport->first, "/", windows::kMainWindowLabel, transport->second).c_str());
    }
  } else {
    std::printf("Velmorrith is already running\n");
  }
  std::fflush(stdout);
}

}  // namespace

int run_app(const std::vector<std::string>& args, const std::function<AppContext()>& build) {
  return run_app(args, SetupOptions{}, build);
}

int run_app(const std::vector<std::string>& args, SetupOptions environment, const std::function<AppContext()>& build) {
  auto opts = parse_launch(args);
  if (auto code = launch_ends(opts)) return *code;
  const std::optional<fs::path> runtime_dir = runtime_dir_of(*opts);
  if (auto problem = folders_problem(*opts, runtime_dir)) return start_fails(*problem);
  // Signals are taken by one thread, so Ctrl-C ends the loop the ordinary way.
  sigset_t signals;
  take_stop_signals(&signals);

  shell::Builder builder;
  if (runtime_dir) {
    builder.single_instance(*runtime_dir, opts->args, [](shell::App& app, std::vector<std::string> a, std::string) {
      on_second_instance(app, a);
    });
  }
  // The start-at-sign-in entry is one of the files written through the set-up's file system.
  builder.dialog().global_shortcut(&windows::on_live_shortcut).notification().autostart({"--hidden"},
                                                                                         environment.file_system);
  builder.invoke_handler(&invoke_handler);
  const std::optional<Backends> backends = choose_backend(builder, *opts, runtime_dir);
  if (!backends) return 1;
  shell::DesktopBackend* windows = backends->windows;
  SetupOptions setup = std::move(environment);
  setup.data_dir = opts->data_dir;
  setup.launched_hidden = launched_hidden(opts->args);
  setup.exit_ends_process = kEndsWithoutTeardown;
  // The desktop windows ask with GTK's own choosers; the headless program asks the portal.
  if (windows != nullptr) setup.dialogs = windows->dialogs();
  if (opts->audio_files.mic || opts->audio_files.loopback) {
    setup.capture.host = platform::audio::file_host(opts->audio_files);
  }
  builder.setup([setup](shell::App& app) { return setup_app(app, setup); });
  // The desktop windows reach the program through their own scheme: no port is opened.
  if (runtime_dir && windows == nullptr) builder.ipc(ipc_config(*opts, *runtime_dir, setup.file_system));

  auto context = make_context_on_big_stack(build);
  if (!context) return start_fails(context.error().message);
  auto app = builder.build(shell_context(*context));
  if (!app) return start_fails("error while running the Velmorrith desktop shell: " + app.error().message);
  if ((*app)->is_second_instance()) {
    say_already_running(runtime_dir, *opts);
    return 0;
  }
  if (backends->links != nullptr) backends->links->attach(*app);
  if (windows != nullptr) windows->attach(*app);

  std::weak_ptr<shell::App> weak = *app;
  auto waiter = support::spawn_named("signals", [signals, weak](std::stop_token st) {
    if (!wait_for_stop_signal(signals, st)) return;
    if (auto a = weak.lock()) a->exit(0);
  });
  // Without its waiter the program would not hear Ctrl-C or SIGTERM, which stay blocked.
  if (!waiter) return start_fails(waiter.error().message);
  int code = (*app)->run(&windows::handle_run_event);
  // The windows go while the App is still held here, so it is never let go on their thread.
  if (windows != nullptr) windows->shutdown();
  return code;
}

void end_process(int code) {
  std::fflush(nullptr);
  if constexpr (!kEndsWithoutTeardown) {
    std::exit(code);
  } else {
    if (__gcov_dump != nullptr) __gcov_dump();
    std::_Exit(code);
  }
}

}  // namespace velmorrith::desktop::app
