#pragma once
// The application shell: the frame a program runs in. It keeps the windows (by label, each with
// its route and state), the registry of managed state (one shared object per type), the
// capabilities that decide which window may call which command, the command delivery with its
// one-time replies, the events sent to the front end, and the event loop on which the setup
// hook, run events and window operations run.
//
// Backends: the shell's windows are state objects; a Backend realises them. The headless
// backend (the default) only keeps the state, and the front end reaches the shell through the
// IPC transport (ipc.hpp); a desktop backend can realise the same windows as real ones.
//
// Threads: App::run() runs the loop on the calling thread (the main thread in the program).
// Window operations may be called from any thread: they are carried out on the loop, and a
// caller off the loop waits for the result. The transport hands each call to the command
// dispatcher (dispatch()), whose own threads deliver it, so no command body ever runs on a
// socket thread; asynchronous commands run on the AsyncRuntime. Events may be emitted from any
// thread.
//
// Exit: once the loop ends, every operation still queued on it, and every one asked for later,
// is refused with "the event loop has stopped"; only then are the transport, the dispatcher and
// the runtime stopped and joined, so nothing waits on a loop that will not run again.
//
// Ownership: the App is shared (std::shared_ptr); a CommandRequest and a Window hold a handle.

#include <any>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <typeindex>
#include <utility>
#include <variant>
#include <vector>

#include "velmorrith/platform/autostart.hpp"
#include "velmorrith/platform/notify.hpp"
#include "velmorrith/platform/shell_acl.hpp"
#include "velmorrith/platform/shell_runtime.hpp"
#include "velmorrith/platform/shortcuts.hpp"
#include "velmorrith/platform/tray.hpp"
#include "velmorrith/support/error.hpp"
#include "velmorrith/support/hash.hpp"
#include "velmorrith/support/json.hpp"
#include "velmorrith/support/shutting_down.hpp"

namespace velmorrith::platform::shell {

using support::Error;
using support::Result;

class App;

using support::kShuttingDownText;

// ---------------------------------------------------------------------------------------------
// Calls and replies

struct RawBytes {
  std::string bytes;
  // The SHA-256 of `bytes`, worked out by the transport while they arrived, for a call that
  // declares the digest of its body ("x-file-sha256"); empty otherwise.
  std::optional<hash::Sha256Digest> sha256 = std::nullopt;
};
// A call's body: one JSON value, or raw bytes for the upload commands.
using Payload = std::variant<json::Value, RawBytes>;

class Headers {
 public:
  void add(std::string name, std::string value) { items_.emplace_back(std::move(name), std::move(value)); }
  // The first header whose name matches without regard to ASCII case.
  [[nodiscard]] std::optional<std::string_view> get(std::string_view name) const;
  [[nodiscard]] const std::vector<std::pair<std::string, std::string>>& items() const { return items_; }

 private:
  std::vector<std::pair<std::string, std::string>> items_;
};

struct Reply {
  enum class Kind { json, bytes, error };
  Kind kind = Kind::json;
  std::string body;  // JSON text (json, error) or the raw bytes
  int status = 0;    // a transport status for the shell's own refusals (0: the usual one)

  [[nodiscard]] static Reply ok(std::string json_text) { return {Kind::json, std::move(json_text), 0}; }
  [[nodiscard]] static Reply ok(const json::Value& v) { return {Kind::json, json::dump(v), 0}; }
  [[nodiscard]] static Reply null() { return {Kind::json, "null", 0}; }
  [[nodiscard]] static Reply bytes(std::string raw) { return {Kind::bytes, std::move(raw), 0}; }
  // An error text, sent as one JSON string.
  [[nodiscard]] static Reply error(std::string_view message);
  // An error value given as JSON text (an error object).
  [[nodiscard]] static Reply error_json(std::string json_text) { return {Kind::error, std::move(json_text), 0}; }
};

// The reply channel of one call: takes exactly one reply. Move-only. When it is destroyed
// without having replied (a task that ended early), it sends the error
// "command <name> ended without a reply", so every call is answered once.
class Responder {
 public:
  using Sink = std::move_only_function<void(Reply)>;
  Responder() = default;
  Responder(std::string command, Sink sink);
  Responder(Responder&&) noexcept = default;
  Responder& operator=(Responder&& other) noexcept;
  Responder(const Responder&) = delete;
  Responder& operator=(const Responder&) = delete;
  ~Responder();

  // Sends the reply; false when this channel has replied already or holds no sink.
  bool reply(Reply r);
  [[nodiscard]] bool replied() const { return state_ == nullptr || state_->done; }

 private:
  struct State {
    std::string command;
    Sink sink;
    bool done = false;
  };
  std::unique_ptr<State> state_;
};

struct CommandRequest {
  std::shared_ptr<App> app;  // the application handle, reached through the calling window
  std::string window;        // the calling window's label
  std::string command;
  Payload payload;
  Headers headers;
  Responder responder;
  // The identifiers of the capabilities that allowed the call; nullopt when nothing checked.
  std::optional<std::vector<std::string>> resolved_permissions;
};

// Returns true when a handler took the request (it has replied, or its task will).
using InvokeHandler = std::function<bool(CommandRequest)>;

// ---------------------------------------------------------------------------------------------
// Windows

// Every field has its default here, so a window named by its label alone reads as such.
struct WindowConfig {
  std::string label;
  std::string route = "/";
  std::string title{};
  double width = 800;   // inner size, logical pixels
  double height = 600;
  std::optional<double> min_width{};
  std::optional<double> min_height{};
  bool visible = true;
  bool focused = true;
  bool always_on_top = false;
};

struct WindowState {
  std::string label;
  std::string route;
  std::string title;
  double width = 0;  // inner size, logical pixels
  double height = 0;
  std::optional<double> min_width;
  std::optional<double> min_height;
  bool visible = true;
  bool minimised = false;
  bool focused = false;
  bool always_on_top = false;
  bool ignore_mouse = false;
  bool centred = false;  // asked to centre on its monitor since its last move
  std::uint64_t generation = 0;  // distinguishes re-created windows with the same label
};

struct Monitor {
  double work_width = 1920;  // work area (screen without task bars), physical pixels
  double work_height = 1040;
  double scale_factor = 1.0;
};

// One window operation, as recorded by the test double and carried out by the backend.
struct WindowOp {
  std::string label;
  std::string op;  // "create", "unminimize", "show", "hide", "set_focus", "close", "destroy", ...
};

// A handle to a window by label; every operation fails with "window `<label>` not found" once
// the window is gone.
class Window {
 public:
  Window(std::shared_ptr<App> app, std::string label) : app_(std::move(app)), label_(std::move(label)) {}
  [[nodiscard]] const std::string& label() const { return label_; }
  [[nodiscard]] std::optional<WindowState> state() const;

  Result<void> unminimize() const;
  Result<void> minimize() const;
  Result<void> show() const;
  Result<void> hide() const;
  Result<void> set_focus() const;
  // Asks the window to close: the run-event handler may prevent it; otherwise it is destroyed.
  Result<void> close() const;
  Result<void> destroy() const;
  Result<void> set_always_on_top(bool on) const;
  Result<void> set_ignore_cursor_events(bool ignore) const;
  Result<void> set_title(std::string title) const;
  Result<void> set_size(double width, double height) const;  // logical pixels
  Result<void> center() const;
  // The monitor the window is on; nullopt when there is none.
  Result<std::optional<Monitor>> current_monitor() const;

 private:
  std::shared_ptr<App> app_;
  std::string label_;
};

class Backend {
 public:
  virtual ~Backend() = default;
  // Called on the loop after the shell changed a window's state (created included).
  virtual Result<void> realise(const WindowState& state, std::string_view op) = 0;
  virtual void destroyed(const std::string& label) = 0;
  virtual std::optional<Monitor> monitor_for(const WindowState& state) = 0;
};

// Keeps window state only; the monitor is fixed and can be set (tests).
class HeadlessBackend final : public Backend {
 public:
  Result<void> realise(const WindowState&, std::string_view) override { return {}; }
  void destroyed(const std::string&) override {}
  std::optional<Monitor> monitor_for(const WindowState&) override;
  void set_monitor(std::optional<Monitor> m);

 private:
  std::mutex mutex_;
  std::optional<Monitor> monitor_ = Monitor{};
};

// ---------------------------------------------------------------------------------------------
// Run events

enum class RunEventKind { ready, window_close_requested, window_destroyed, exit_requested, exit };

class RunEvent {
 public:
  RunEvent(RunEventKind kind, std::string label = {}, std::optional<int> code = std::nullopt)
      : kind_(kind), label_(std::move(label)), code_(code) {}
  [[nodiscard]] RunEventKind kind() const { return kind_; }
  [[nodiscard]] const std::string& label() const { return label_; }
  // exit_requested: the requested exit code; nullopt when the shell wants to exit on its own
  // (its last window is gone).
  [[nodiscard]] std::optional<int> code() const { return code_; }
  // For window_close_requested and exit_requested: keep the window / the process.
  void prevent_default() { prevented_ = true; }
  [[nodiscard]] bool prevented() const { return prevented_; }

 private:
  RunEventKind kind_;
  std::string label_;
  std::optional<int> code_;
  bool prevented_ = false;
};

using RunEventHandler = std::function<void(App&, RunEvent&)>;

// ---------------------------------------------------------------------------------------------
// Events to the front end

struct EventMessage {
  std::string name;
  std::string payload;                // JSON text
  std::optional<std::string> target;  // a window label; nullopt: every window
};

using EventSink = std::function<void(const EventMessage&)>;

// ---------------------------------------------------------------------------------------------
// Pages served to the windows

class AssetProvider;  // assets.hpp

// What the shell is built from: the parts of the application context the shell reads.
struct Context {
  std::string product_name;
  std::string version;
  std::string identifier;
  acl::Table acl;
  std::shared_ptr<const AssetProvider> assets;  // may be null (nothing served at "/")
  std::string csp;                              // the policy text for served pages
  std::any app_data;                            // the program's own context record, kept alive
};

// ---------------------------------------------------------------------------------------------
// The application

using SetupHook = std::function<Result<void>(App&)>;
using SecondInstanceHandler = std::function<void(App&, std::vector<std::string> args, std::string cwd)>;
// A press or release of a registered global shortcut, on the thread the facility reports it.
using ShortcutHandler = std::function<void(App&, const shortcuts::ShortcutEvent& event)>;
struct IpcConfig;  // ipc.hpp
class IpcServer;

class App : public std::enable_shared_from_this<App> {
 public:
  ~App();
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  [[nodiscard]] const Context& context() const { return context_; }
  [[nodiscard]] std::shared_ptr<App> handle() { return shared_from_this(); }

  // ---- managed state
  template <class T>
  bool manage(std::shared_ptr<T> value) {
    return manage_any(typeid(T), type_name_of(typeid(T)), std::static_pointer_cast<void>(std::move(value)));
  }
  template <class T>
  [[nodiscard]] std::shared_ptr<T> try_state() const {
    return std::static_pointer_cast<T>(find_state(typeid(T)));
  }
  // Stops the program with "state() called before manage() for <type>" when T was never
  // registered.
  template <class T>
  [[nodiscard]] std::shared_ptr<T> state() const {
    auto p = find_state(typeid(T));
    if (!p) missing_state(typeid(T));
    return std::static_pointer_cast<T>(p);
  }
  // The registered types' names in the order of registration.
  [[nodiscard]] std::vector<std::string> managed_types() const;
  [[nodiscard]] static std::string type_name_of(const std::type_info& t);

  // ---- windows
  // Fails with "a window with the label `<label>` already exists" while one exists.
  Result<Window> create_window(WindowConfig config);
  [[nodiscard]] std::optional<Window> get_window(std::string_view label);
  [[nodiscard]] std::vector<WindowState> windows() const;
  [[nodiscard]] bool window_exists(std::string_view label) const;
  // What happened to a window outside the shell (a desktop backend reports minimising, focus
  // and size changes made by the user or the window manager): `change` is applied on the loop
  // to the window of that generation, if it still exists, and nothing is realised again.
  // Returns at once; false when the loop has stopped.
  bool window_changed_outside(std::string label, std::uint64_t generation, std::function<void(WindowState&)> change);
  // The latest window operations carried out (at most kWindowLogLength), oldest first (for tests
  // and diagnostics).
  static constexpr std::size_t kWindowLogLength = 256;
  [[nodiscard]] std::vector<WindowOp> window_log() const;

  // ---- window credentials
  // The secret that identifies the window `label` to the transport: made (32 random bytes) the
  // first time the label is created or asked for, then kept for the life of the process.
  [[nodiscard]] std::string window_token(std::string_view label);
  // Binds a fixed token to `label` (tests, or a token given on the command line); false when
  // the label or the token is bound already.
  bool set_window_token(std::string_view label, std::string token);
  // The label whose token equals `token` (compared in constant time), or nullopt.
  [[nodiscard]] std::optional<std::string> window_for_token(std::string_view token) const;

  // ---- access control
  Result<void> add_capability(const acl::Capability& capability) { return acl_->add_capability(capability); }
  [[nodiscard]] const acl::AccessControl& access_control() const { return *acl_; }

  // ---- commands
  // Delivers one call as the transport received it: refuses names the window may not call
  // ("Command <name> not allowed by ACL"), hands application commands to the invoke handler and
  // answers "Command <name> not found" when it declines. Names beginning with "plugin:" go to
  // the shell's own commands ("plugin:<area>|<command>"). Runs on the calling thread.
  void deliver(std::string window, std::string command, Payload payload, Headers headers, Responder responder);
  // Hands the call to the command dispatcher, whose threads deliver() it; returns at once.
  // Once the program is stopping the call is answered "the program is shutting down" (503), and
  // so is a call under way that fails after the stop was asked for (it was cut short by it).
  void dispatch(std::string window, std::string command, Payload payload, Headers headers, Responder responder);
  // Whether the call would be refused before its body is read, and with what: a "plugin:"
  // command the shell does not know (404), or an application command the window may not call
  // (403). nullopt: go on.
  [[nodiscard]] std::optional<Reply> early_refusal(std::string_view window, std::string_view command) const;

  // ---- events
  Result<void> emit(std::string_view event, std::string payload_json);
  Result<void> emit_to(std::string_view label, std::string_view event, std::string payload_json);
  // Receives every event meant for `label` (nullopt: every event). Returns an id for unlisten.
  std::uint64_t listen(std::optional<std::string> label, EventSink sink);
  void unlisten(std::uint64_t id);

  // ---- loop
  // Runs `fn` on the loop; false when the loop has stopped.
  bool post(std::move_only_function<void()> fn);
  [[nodiscard]] bool on_loop_thread() const;
  // Asks the loop to end with `code`; the run-event handler may prevent it.
  void exit(int code);
  [[nodiscard]] AsyncRuntime& runtime() { return *runtime_; }

  // ---- stopping
  // Requested first thing when the loop's life ends (an exit, Quit, the update restart), before
  // anything is joined. Long work polls it, or hangs a std::stop_callback on it to be woken, and
  // ends early so that it can be joined at once.
  [[nodiscard]] std::stop_token stop_token() const { return stop_.get_token(); }
  [[nodiscard]] bool stopping() const { return stop_.stop_requested(); }
  // Runs `join` when the loop's life ends, after the stop request and after the command tasks
  // have ended; hooks run latest first. For threads of the program's own, which must be joined
  // before anything they use is torn down.
  void on_finish(std::move_only_function<void()> join);

  // ---- facilities
  [[nodiscard]] const std::vector<std::string>& facilities() const { return facilities_; }
  [[nodiscard]] const std::vector<std::string>& autostart_args() const { return autostart_args_; }
  [[nodiscard]] const ShortcutHandler& shortcut_handler() const { return shortcut_handler_; }
  // The facilities, each present for the App's whole life (headless ones unless the builder
  // was given others; toasts are dropped unless notification() was asked for).
  [[nodiscard]] const std::shared_ptr<tray::Tray>& tray() const { return tray_; }
  [[nodiscard]] const std::shared_ptr<shortcuts::GlobalShortcuts>& shortcuts() const { return shortcuts_; }
  [[nodiscard]] const std::shared_ptr<notify::Notifier>& notifier() const { return notifier_; }
  [[nodiscard]] const std::shared_ptr<autostart::Autostart>& autostart() const { return autostart_; }

  // ---- run
  // Runs the loop on this thread: starts the single-instance listener, runs the setup hook
  // once, starts the IPC transport when one is configured, then handles posted work and run
  // events until an exit is not prevented. Returns the exit code. A second instance (one that
  // handed its arguments to the running one at build) returns 0 at once. A failed setup hook
  // prints "<product name> could not start: <error>" on stderr and returns 1, as does a transport
  // that cannot start ("... could not start: could not start the IPC server: <error>").
  int run(RunEventHandler handler = {});
  [[nodiscard]] bool is_second_instance() const { return second_instance_; }
  // The running transport's port, 0 when none runs.
  [[nodiscard]] std::uint16_t ipc_port() const;
  // Hands a second launch's command line to the handler on the loop (the single-instance
  // listener calls it; tests may too).
  void handle_second_instance(std::vector<std::string> args, std::string cwd);

 private:
  friend class Builder;
  friend class Window;
  App() = default;

  bool manage_any(std::type_index t, std::string name, std::shared_ptr<void> value);
  std::shared_ptr<void> find_state(std::type_index t) const;
  [[noreturn]] static void missing_state(const std::type_info& t);

  // Runs `fn` on the loop and waits (inline when already on it).
  Result<void> on_loop(std::move_only_function<Result<void>()> fn);
  Result<void> window_op(const std::string& label, std::string op, std::function<void(WindowState&)> change);
  Result<void> close_window(const std::string& label);
  Result<void> destroy_window(const std::string& label);
  void dispatch_run_event(RunEvent& e);
  void deliver_shell_command(std::string window, std::string command, Payload payload, Responder responder);
  // Ends the loop's life: requests the stop, refuses queued work, then stops the transport, the
  // dispatcher and the runtime and runs the finish hooks. Returns `code`.
  int finish(int code);

  Context context_{};
  std::unique_ptr<acl::AccessControl> acl_;
  std::unique_ptr<Backend> backend_;
  std::unique_ptr<AsyncRuntime> runtime_;
  std::unique_ptr<TaskPool> dispatcher_;
  InvokeHandler invoke_handler_;
  SetupHook setup_;
  SecondInstanceHandler second_instance_handler_;
  ShortcutHandler shortcut_handler_;
  std::vector<std::string> facilities_;
  std::vector<std::string> autostart_args_;
  std::shared_ptr<tray::Tray> tray_;
  std::shared_ptr<shortcuts::GlobalShortcuts> shortcuts_;
  std::shared_ptr<notify::Notifier> notifier_;
  std::shared_ptr<autostart::Autostart> autostart_;
  std::shared_ptr<IpcConfig> ipc_config_;
  std::unique_ptr<IpcServer> ipc_;  // set and stopped on the thread that runs the loop
  // The transport's port for readers on any thread (tests wait for it from another thread
  // while the loop starts the transport).
  std::atomic<std::uint16_t> ipc_port_{0};
  struct SingleInstanceSlot;
  std::unique_ptr<SingleInstanceSlot> single_instance_;
  bool second_instance_ = false;
  RunEventHandler run_handler_;

  // Managed state. Guarded by state_mutex_.
  mutable std::mutex state_mutex_;
  std::map<std::type_index, std::shared_ptr<void>> states_;
  std::vector<std::string> state_order_;

  // Windows. Guarded by window_mutex_; changed only on the loop.
  mutable std::mutex window_mutex_;
  std::map<std::string, WindowState, std::less<>> windows_;
  std::deque<WindowOp> window_log_;
  std::uint64_t window_generation_ = 0;
  std::map<std::string, std::string, std::less<>> window_tokens_;  // label -> token
  void log_window_op(std::string label, std::string op);  // with window_mutex_ held

  // Events. Guarded by listen_mutex_.
  std::mutex listen_mutex_;
  std::uint64_t next_listener_ = 0;
  std::map<std::uint64_t, std::pair<std::optional<std::string>, EventSink>> listeners_;

  // Loop. Guarded by loop_mutex_.
  mutable std::mutex loop_mutex_;
  std::condition_variable loop_ready_;
  std::deque<std::move_only_function<void()>> loop_queue_;
  bool loop_stopped_ = false;
  std::optional<int> exit_code_;
  std::atomic<std::thread::id> loop_thread_{};

  // Stopping. stop_ does its own locking; finish_hooks_ is guarded by finish_mutex_.
  std::stop_source stop_;
  std::mutex finish_mutex_;
  std::vector<std::move_only_function<void()>> finish_hooks_;
};

// Builds an App. Facilities are recorded in the order they are registered.
class Builder {
 public:
  Builder();
  ~Builder();
  Builder(Builder&&) noexcept;
  Builder& operator=(Builder&&) noexcept;

  // A second launch hands its arguments to the running instance through a UNIX socket in
  // `runtime_dir` and ends; the running one calls `handler` on its loop.
  // `own_args` is this process's command line (program path first), handed over when another
  // instance runs.
  Builder& single_instance(std::filesystem::path runtime_dir, std::vector<std::string> own_args,
                           SecondInstanceHandler handler);
  Builder& dialog();
  Builder& global_shortcut(ShortcutHandler handler);
  // Toasts through the desktop notification service.
  Builder& notification();
  // Start at sign-in through the XDG autostart entry named after the context's identifier,
  // written and removed through `fs` (null: the real file system; REQUIRES: it outlives the App).
  Builder& autostart(std::vector<std::string> launch_args, support::FileSystem* fs = nullptr);
  // Other implementations of the facilities (a desktop shell's, or tests' doubles).
  Builder& tray_facility(std::shared_ptr<tray::Tray> tray);
  Builder& shortcuts_facility(std::shared_ptr<shortcuts::GlobalShortcuts> shortcuts);
  Builder& notifier_facility(std::shared_ptr<notify::Notifier> notifier);
  Builder& autostart_facility(std::shared_ptr<autostart::Autostart> autostart);
  Builder& invoke_handler(InvokeHandler handler);
  Builder& setup(SetupHook hook);
  Builder& backend(std::unique_ptr<Backend> backend);
  Builder& ipc(IpcConfig config);
  Builder& runtime_threads(std::size_t workers, std::size_t blocking);
  // Threads that deliver the transport's calls (default 8): that many synchronous commands can
  // run at once before further calls wait their turn.
  Builder& dispatch_threads(std::size_t threads);

  // Fails when the single-instance socket cannot be set up, or when the system refuses a thread
  // of the runtime's or the dispatcher's pools (what was started ends with the App).
  Result<std::shared_ptr<App>> build(Context context);

 private:
  struct Parts;
  std::unique_ptr<Parts> parts_;
};

}  // namespace velmorrith::platform::shell
