// The window surface in a running shell: the main window's close rules with their toasts, the
// tray and its status thread on a manual clock, the tray's clicks and menu, the live shortcuts,
// start at sign-in, toasts over a private session bus, and the exit step.
//
// Toast identity and "once per run" rules are per process; ctest runs every test case in a
// process of its own, and the cases that depend on it say so.
#include <dirent.h>
#include <stdlib.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <set>

#include <gtest/gtest.h>

#include "app/app_context.hpp"
#include "app/commands.hpp"
#include "app/permissions.hpp"
#include "app/setup.hpp"
#include "base/states.hpp"
#include "live/capture_session.hpp"
#include "support/eventually.hpp"
#include "support/no_more_threads.hpp"
#include "support/temp_dir.hpp"
#include "velmorrith/platform/audio_testing.hpp"
#include "velmorrith/platform/dbus_testing.hpp"
#include "velmorrith/platform/shell_testing.hpp"
#include "velmorrith/support/file_io.hpp"
#include "velmorrith/support_testing/faulty_file_system.hpp"
#include "velmorrith/support_testing/own_process.hpp"
#include "windows/autostart.hpp"
#include "windows/live_shortcuts.hpp"
#include "windows/main_window.hpp"
#include "base/notices.hpp"
#include "base/toasts.hpp"
#include "windows/tray.hpp"

namespace fs = std::filesystem;
namespace shell = velmorrith::platform::shell;
namespace tray = velmorrith::platform::tray;
namespace notify = velmorrith::platform::notify;
namespace shortcuts = velmorrith::platform::shortcuts;
namespace autostart = velmorrith::platform::autostart;
namespace support = velmorrith::support;
namespace json = velmorrith::json;
using namespace velmorrith::desktop;
using namespace velmorrith::desktop::windows;
using namespace std::chrono_literals;

namespace {

// A capture session whose running state is set by hand. The scripted audio host stands where a
// real device would be, so a test can be "capturing" without any sound system.
class TestCapture : public live::CaptureSession {
 public:
  TestCapture() : CaptureSession(30000, 1000, {velmorrith::platform::audio::testing::ScriptedHost::make(), {}, {}, {}}) {}
  // Writes the inherited flag directly and starts nothing. Code that polls the flag, such as the
  // tray's status thread, notices the change at its next look and not at this call.
  void set_active(bool on) { capturing_.store(on); }
};

struct Temp : velmorrith::desktop::testing_live::TempDir {
  Temp() : TempDir("velmorrith-surface") {}
};

// Reads the bytes unchanged. A file that cannot be opened gives an empty string, so a comparison
// with the expected content fails instead of throwing.
std::string read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

// Threads of this process whose name is `name`.
int threads_named(std::string_view name) {
  int n = 0;
  // Linux lists each thread of the process as a folder here, and its "comm" holds the name
  // followed by a newline, which getline drops. The kernel keeps at most 15 characters of a name,
  // so a longer `name` would match nothing; "tray-status" and "toast" fit. A thread that ends
  // during the walk leaves nothing to read and is not counted.
  for (const auto& e : fs::directory_iterator("/proc/self/task")) {
    std::ifstream in(e.path() / "comm");
    std::string comm;
    std::getline(in, comm);
    n += comm == name;
  }
  return n;
}

// Waits (real time) until `pred` holds.
using velmorrith::desktop::testing_wait::eventually;

// A shell holding only the states the window surface reads, with its doubles.
struct Surface {
  // Declared first and therefore destroyed last: the states managed below hold paths inside this
  // folder. The shell `s` is declared last, so it goes before the doubles it uses.
  Temp temp;
  std::shared_ptr<TestCapture> capture = std::make_shared<TestCapture>();
  std::shared_ptr<notify::RecordingNotifier> toasts = std::make_shared<notify::RecordingNotifier>();
  std::shared_ptr<tray::HeadlessTray> tray = std::make_shared<tray::HeadlessTray>();
  std::shared_ptr<shortcuts::HeadlessShortcuts> keys = std::make_shared<shortcuts::HeadlessShortcuts>();
  // The tray's status thread sleeps on this clock, so its ticks come when a test advances it and
  // not with real time.
  std::shared_ptr<support::ManualClock> clock = std::make_shared<support::ManualClock>();
  std::unique_ptr<shell::TestShell> s;

  // Builds the shell around the doubles. `with_tray` adds the tray and its status thread, and
  // `with_main` opens the main window. By the time the constructor returns, setup has run and
  // tests may ask for the window or the tray snapshot at once.
  explicit Surface(bool with_tray = false, bool with_main = true) {
    shell::Builder b;
    b.invoke_handler(&app::invoke_handler);
    b.tray_facility(tray).shortcuts_facility(keys).notifier_facility(toasts).global_shortcut(&on_live_shortcut);
    fs::path data = temp.dir / "data";
    fs::create_directories(data);
    // The states are managed before the tray and the window are made, because that code looks them
    // up. The lambda reads the doubles through `this`, so it is tied to this object's address. Any
    // step that fails returns its error and the later steps do not run.
    b.setup([this, data, with_tray, with_main](shell::App& app) -> shell::Result<void> {
      app.manage(std::make_shared<base::AppDataDir>(base::AppDataDir{data}));
      // The cast registers the state under its base type, which is the type the window code works
      // with. `capture` keeps the derived pointer to the same object, so set_active is seen by the
      // shell.
      app.manage(std::static_pointer_cast<live::CaptureSession>(capture));
      app.manage(std::make_shared<LiveShortcuts>());
      app.manage(std::make_shared<windows::WebviewLifecycle>());
      app.manage(std::make_shared<windows::HiddenWhileCapturingNotified>());
      app.manage(std::make_shared<windows::RemoteStartReady>());
      app.manage(std::make_shared<windows::CloseExplainer>(windows::CloseExplainer{data / "close-to-tray-explained"}));
      app.manage(std::make_shared<windows::AutostartMarker>(windows::AutostartMarker{data / "autostart-offered"}));
      // Commands are checked against these capabilities by window label. Without them the command
      // tests would get "not allowed by ACL" in place of the replies they look for.
      for (const auto& cap : app::runtime_capabilities()) {
        if (auto r = app.add_capability(cap); !r) return r;
      }
      if (with_tray) {
        auto handles = build_tray(app, app::default_tray_icon(app));
        if (!handles) return std::unexpected(handles.error());
        // The updater takes over the tray handles and gets the manual clock. From here on a thread
        // named "tray-status" lives until the shell is stopped.
        if (auto r = start_tray_status_updater(app, std::move(*handles), clock); !r) return r;
      }
      if (with_main) return create_main_window(app);
      return {};
    });
    s = std::make_unique<shell::TestShell>(std::move(b), app::shell_context(std::make_shared<const app::AppContext>(app::build_app_context())),
                                           &handle_run_event);
  }
  // Stops the shell while the doubles and the folder still exist, so threads of the window surface
  // do not outlive what they use.
  ~Surface() { s->stop(); }
  shell::App& app() { return s->app(); }
  fs::path data() const { return temp.dir / "data"; }
  // Waits until everything posted to the loop so far has run.
  void settle() {
    // Posts a task that fulfils a promise and blocks until it has run. Tasks run in the order
    // posted, so the earlier ones are done by then. It must not be called from the loop's own
    // thread, which would wait for itself. The locals may be captured by reference because the
    // wait keeps them alive.
    std::promise<void> done;
    auto f = done.get_future();
    ASSERT_TRUE(app().post([&] { done.set_value(); }));
    f.wait();
  }
  // Copies the matching events in the order they were emitted. One emit is one message whatever
  // its audience: an event to all windows appears once, with no target.
  std::vector<shell::EventMessage> events_named(std::string_view name) const {
    std::vector<shell::EventMessage> out;
    for (auto& e : s->events()) {
      if (e.name == name) out.push_back(e);
    }
    return out;
  }
  // Every toast started so far has ended.
  std::vector<notify::Notification> toasts_shown() {
    // A toast is shown from a thread of its own. Without the join the recorder could be read
    // before that thread has written to it, and an "empty" check would pass too early.
    base::join_toasts();
    return toasts->shown();
  }
};

// ---------------------------------------------------------------- close of "main"

enum class Window { hidden, destroyed };

// One case of the close rules: `capture`, `ready` and `marker_before` are set up before the close,
// and the remaining fields are what must hold after it.
struct CloseRow {
  const char* name;
  bool capture;
  bool ready;
  bool marker_before;
  Window window;
  const char* toast_title;  // nullptr: none
  const char* toast_text;
  // Whether the file "close-to-tray-explained" exists after the close.
  bool marker_after;
};

// Capture is looked at first: it hides the window and shows its own toast even with the marker
// present, and it does not write the marker. Without capture, `ready` decides between hiding and
// destroying, and the marker decides whether the "still running" toast appears. So
// "ready_marker_present" hides silently, while "first_close" destroys the window, explains itself
// and leaves the marker.
const CloseRow kCloseRows[] = {
    {"capturing", true, false, false, Window::hidden, "Velmorrith is running in the background",
     "Capture is on. End the session from the tray or your phone.", false},
    {"capturing_ready_marker", true, true, true, Window::hidden, "Velmorrith is running in the background",
     "Capture is on. End the session from the tray or your phone.", true},
    {"ready_first_close", false, true, false, Window::hidden, "Velmorrith is still running",
     "It's in the system tray. Click its icon and choose Show Velmorrith to open it again, or Quit to end it.", true},
    {"ready_marker_present", false, true, true, Window::hidden, nullptr, nullptr, true},
    {"first_close", false, false, false, Window::destroyed, "Velmorrith is still running",
     "It's in the system tray. Click its icon and choose Show Velmorrith to open it again, or Quit to end it.", true},
    {"marker_present", false, false, true, Window::destroyed, nullptr, nullptr, true},
};

// GoogleTest finds this by argument-dependent lookup and prints the row's name in a failure, where
// it would otherwise dump the bytes of the struct.
void PrintTo(const CloseRow& row, std::ostream* os) { *os << row.name; }

class CloseOfMain : public ::testing::TestWithParam<CloseRow> {};

TEST_P(CloseOfMain, FollowsTheRow) {
  const CloseRow& row = GetParam();
  Surface f;
  // The temporary stream creates an empty file and closes it at the end of the statement. The
  // presence of the file is enough; its content plays no part. It has to be there before the close
  // below.
  if (row.marker_before) std::ofstream(f.data() / "close-to-tray-explained");
  f.capture->set_active(row.capture);
  f.app().state<windows::RemoteStartReady>()->value.store(row.ready);
  auto w = f.app().get_window("main");
  ASSERT_TRUE(w);
  ASSERT_TRUE(w->close());
  // The close is carried out on the shell's loop, so the window and the marker are looked at after
  // the loop has caught up.
  f.settle();
  if (row.window == Window::hidden) {
    ASSERT_TRUE(f.app().window_exists("main"));
    EXPECT_FALSE(f.app().get_window("main")->state()->visible);
    // A hidden window keeps its webview, so nothing is counted. The destroyed case below counts
    // exactly one teardown.
    EXPECT_EQ(f.app().state<windows::WebviewLifecycle>()->teardowns.load(), 0u);
  } else {
    EXPECT_FALSE(f.app().window_exists("main"));
    EXPECT_EQ(f.app().state<windows::WebviewLifecycle>()->teardowns.load(), 1u);
  }
  EXPECT_FALSE(f.s->exit_code());  // the process stays
  EXPECT_EQ(fs::exists(f.data() / "close-to-tray-explained"), row.marker_after);
  auto shown = f.toasts_shown();
  if (row.toast_title == nullptr) {
    EXPECT_TRUE(shown.empty());
  } else {
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0].title, row.toast_title);
    EXPECT_EQ(shown[0].body, row.toast_text);
    EXPECT_EQ(shown[0].app_name, "Velmorrith");
  }
  // The capture toast is limited by a state in memory and not by the marker file, which these rows
  // leave as it was. The recorder accumulates over the run, so a total still at 1 after the second
  // close means that close added nothing.
  if (row.capture) {
    // A second close in the same run hides again and shows nothing more.
    ASSERT_TRUE(f.app().get_window("main")->show());
    ASSERT_TRUE(f.app().get_window("main")->close());
    f.settle();
    EXPECT_FALSE(f.app().get_window("main")->state()->visible);
    EXPECT_EQ(f.toasts_shown().size(), 1u);
  }
}

// The row's name becomes the last part of the test name, so it must be unique in the table and use
// only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Rows, CloseOfMain, ::testing::ValuesIn(kCloseRows),
                         [](const auto& info) { return std::string(info.param.name); });

// The hide, marker, toast and teardown rules hang on the label "main". A window with another label
// is simply destroyed, and even the teardown count stays at 0.
TEST(CloseOfMain, OtherWindowsCloseByTheirOwnRules) {
  Surface f;
  ASSERT_TRUE(f.app().create_window({"live-compact", "/live/compact"}));
  ASSERT_TRUE(f.app().get_window("live-compact")->close());
  f.settle();
  EXPECT_FALSE(f.app().window_exists("live-compact"));
  EXPECT_EQ(f.app().state<windows::WebviewLifecycle>()->teardowns.load(), 0u);
  EXPECT_FALSE(fs::exists(f.data() / "close-to-tray-explained"));
  EXPECT_TRUE(f.toasts_shown().empty());
}

// ---------------------------------------------------------------- tray

// The recording image of the 32 x 32 icon, worked out here: m = 32, r = 7.04, ring 1.28.
tray::Image expected_recording(const tray::Image& icon) {
  tray::Image out = icon;
  // The centre is 32 - 7.04 - 1.28 = 23.68 on both axes, which puts the outer edge of the ring
  // exactly on the right and bottom edges of the icon.
  const float r = 7.04f, b = 1.28f, c = 32.0f - 7.04f - 1.28f;
  for (int y = 0; y < 32; ++y) {
    for (int x = 0; x < 32; ++x) {
      // Distances are taken from the middle of the pixel. Pixel (23, 23) is about 0.25 from the
      // centre and turns red; (31, 23) is about 7.82 away, between 7.04 and 8.32, and turns white;
      // the corner (31, 31) is about 11.06 away and keeps the icon's own colour. The edges are
      // hard, with no blending, so the images can be compared byte for byte.
      float dx = (float)x + 0.5f - c, dy = (float)y + 0.5f - c;
      float d = std::sqrt(dx * dx + dy * dy);
      std::uint8_t* p = &out.rgba[(y * 32 + x) * 4];
      if (d <= r) p[0] = 224, p[1] = 36, p[2] = 36, p[3] = 255;
      else if (d <= r + b) p[0] = 255, p[1] = 255, p[2] = 255, p[3] = 255;
    }
  }
  return out;
}

// An id that is not in the menu reads as disabled. The ids themselves are pinned by
// BuiltWithIconTooltipAndFourItems, which compares the whole menu.
bool item_enabled(const tray::HeadlessTray::Snapshot& s, std::string_view id) {
  for (const auto& i : s.menu) {
    if (i.id == id) return i.enabled;
  }
  return false;
}

TEST(Tray, BuiltWithIconTooltipAndFourItems) {
  Surface f(true);
  auto snap = f.tray->snapshot();
  ASSERT_TRUE(snap);
  EXPECT_EQ(snap->tooltip, "Velmorrith");
  EXPECT_FALSE(snap->menu_on_left_click);
  // The comparison covers order, ids, labels and enabled flags. The two session items start
  // disabled because no capture is running when the tray is built.
  EXPECT_EQ(snap->menu, (std::vector<tray::MenuItem>{{"show", "Show Velmorrith", true},
                                                      {"end_session", "End session", false},
                                                      {"someone_objected", "Someone objected", false},
                                                      {"quit", "Quit", true}}));
  auto ctx = app::build_app_context();
  EXPECT_EQ(snap->icon.width, 32u);
  // Without a capture the tray shows the application's own window icon, byte for byte.
  EXPECT_EQ(snap->icon.rgba, std::vector<std::uint8_t>(ctx.default_window_icon->rgba.begin(), ctx.default_window_icon->rgba.end()));
}

TEST(Tray, RecordingImageMatchesThePixelTable) {
  auto ctx = app::build_app_context();
  tray::Image icon{32, 32, {ctx.default_window_icon->rgba.begin(), ctx.default_window_icon->rgba.end()}};
  auto got = recording_image(icon);
  EXPECT_EQ(got, expected_recording(icon));
  // Guards against a drawing that changes nothing: the result has to differ from the input as well
  // as match the table.
  EXPECT_NE(got, icon);
  // Other sizes: the dot scales with the shorter side and its ring is at least one pixel.
  tray::Image small{10, 20, std::vector<std::uint8_t>(10 * 20 * 4, 0)};
  // The input is fully zero, so any opaque red or white pixel found below was drawn by the call.
  auto s = recording_image(small);
  int red = 0, white = 0;
  for (std::size_t i = 0; i < s.rgba.size(); i += 4) {
    // Red pixels have 224 in the first channel and white ones 255, so no pixel is counted twice.
    // The alpha check leaves out pixels that are still transparent.
    red += s.rgba[i] == 224 && s.rgba[i + 3] == 255;
    white += s.rgba[i] == 255 && s.rgba[i + 3] == 255;
  }
  EXPECT_GT(red, 0);
  EXPECT_GT(white, 0);
  // Row 17, column 7 in an image 10 pixels wide: byte (17 * 10 + 7) * 4 = 708, the red channel of
  // that pixel. It lies near the bottom right, so the dot follows the lower edge of a tall image
  // as well.
  EXPECT_EQ(s.rgba[((19 - 2) * 10 + 7) * 4], 224);  // the dot's centre (7.2, 17.2) is red
}

TEST(Tray, FollowsTheCaptureStateATickLater) {
  Surface f(true);
  auto plain = f.tray->snapshot()->icon;
  f.capture->set_active(true);
  // The status thread must already be asleep on the clock. If the clock moved first, the thread
  // could begin its sleep afterwards and the 1000 ms counted here would not line up with its tick.
  ASSERT_TRUE(f.clock->wait_for_blocked(1));
  f.clock->advance(999ms);  // not yet a tick
  f.settle();
  // The flag has been true since before the advance, yet at 999 ms the tray still shows the old
  // state: the change is picked up by the tick and is not pushed.
  EXPECT_EQ(f.tray->snapshot()->tooltip, "Velmorrith");
  f.clock->advance(1ms);
  // Advancing the clock wakes the thread, but its work then takes real time, so the result is
  // polled. Seeing the new tooltip does not prove that the menu, icon and title are done as well;
  // the settle below lets the loop finish them.
  ASSERT_TRUE(eventually([&] { return f.tray->snapshot()->tooltip == "Velmorrith: capturing"; }));
  f.settle();
  auto snap = *f.tray->snapshot();
  EXPECT_TRUE(item_enabled(snap, "end_session"));
  EXPECT_TRUE(item_enabled(snap, "someone_objected"));
  EXPECT_EQ(snap.icon, expected_recording(plain));
  EXPECT_EQ(f.app().get_window("main")->state()->title, "Velmorrith: recording");

  f.capture->set_active(false);
  // The thread has to be back in its next sleep before the clock moves again, for the same reason
  // as in the first half.
  ASSERT_TRUE(f.clock->wait_for_blocked(1));
  f.clock->advance(1s);
  ASSERT_TRUE(eventually([&] { return f.tray->snapshot()->tooltip == "Velmorrith"; }));
  f.settle();
  snap = *f.tray->snapshot();
  EXPECT_FALSE(item_enabled(snap, "end_session"));
  EXPECT_FALSE(item_enabled(snap, "someone_objected"));
  // The plain icon comes back exactly as it was, with no trace of the dot.
  EXPECT_EQ(snap.icon, plain);
  EXPECT_EQ(f.app().get_window("main")->state()->title, "Velmorrith");
}

// Gives the window operations logged from index `from` on, as "label:operation", for example
// "main:show". Callers take the log's size just before the step under test, which keeps set-up
// operations out of the comparison.
std::vector<std::string> ops_since(shell::App& app, std::size_t from) {
  std::vector<std::string> out;
  auto log = app.window_log();
  for (std::size_t i = from; i < log.size(); ++i) out.push_back(log[i].label + ":" + log[i].op);
  return out;
}

TEST(Tray, OnlyALeftReleaseBringsMainForward) {
  Surface f(true);
  ASSERT_TRUE(f.app().get_window("main")->hide());
  ASSERT_TRUE(f.app().get_window("main")->minimize());
  // Taken after the hide and the minimise, so those two do not show up in the list.
  auto from = f.app().window_log().size();
  using K = tray::PointerEvent::Kind;
  using B = tray::MouseButton;
  using S = tray::ButtonState;
  // Each event differs from a left release in at least one way: the button, a press instead of a
  // release, a double click, or the pointer merely entering. None of them may touch a window.
  for (auto e : {tray::PointerEvent{K::click, B::right, S::up}, tray::PointerEvent{K::click, B::left, S::down},
                 tray::PointerEvent{K::double_click, B::left, S::up}, tray::PointerEvent{K::enter, B::left, S::up},
                 tray::PointerEvent{K::click, B::middle, S::up}}) {
    ASSERT_TRUE(f.tray->pointer(e));
  }
  f.settle();
  // The loop has been settled first, so an empty list means the clicks were handled and ignored,
  // not that they are still waiting.
  EXPECT_TRUE(ops_since(f.app(), from).empty());
  ASSERT_TRUE(f.tray->pointer({K::click, B::left, S::up}));
  f.settle();
  EXPECT_EQ(ops_since(f.app(), from), (std::vector<std::string>{"main:show", "main:set_focus"}));
  EXPECT_TRUE(f.app().get_window("main")->state()->minimised);  // never un-minimised

  // Without "main", a left click and "Show Velmorrith" create it.
  ASSERT_TRUE(f.app().get_window("main")->destroy());
  ASSERT_TRUE(f.tray->pointer({K::click, B::left, S::up}));
  f.settle();
  EXPECT_TRUE(f.app().window_exists("main"));
  ASSERT_TRUE(f.app().get_window("main")->destroy());
  ASSERT_TRUE(f.tray->choose("show"));
  f.settle();
  EXPECT_TRUE(f.app().window_exists("main"));
}

TEST(Tray, MenuItemsEmitToEveryWindowAndTeardownsAreCounted) {
  Surface f(true);
  // A disabled item cannot be chosen, so the session events cannot be emitted from the menu while
  // the tray shows no capture.
  ASSERT_FALSE(f.tray->choose("end_session"));  // disabled until a capture runs
  f.capture->set_active(true);
  ASSERT_TRUE(f.clock->wait_for_blocked(1));
  f.clock->advance(1s);
  // The flag alone does not enable the item; the tick has to bring it into the menu. Choosing
  // earlier would fail as it did above.
  ASSERT_TRUE(eventually([&] { return item_enabled(*f.tray->snapshot(), "end_session"); }));
  ASSERT_TRUE(f.tray->choose("end_session"));
  ASSERT_TRUE(f.tray->choose("someone_objected"));
  f.settle();
  for (auto name : {kTrayEndSessionEvent, kTraySomeoneObjectedEvent}) {
    auto got = f.events_named(name);
    ASSERT_EQ(got.size(), 1u) << name;
    EXPECT_EQ(got[0].payload, "null");
    EXPECT_FALSE(got[0].target);  // every window
  }
  // Destroying "main" twice: 2, then 0.
  ASSERT_TRUE(f.app().get_window("main")->destroy());
  ASSERT_TRUE(create_main_window(f.app()));
  ASSERT_TRUE(f.app().get_window("main")->destroy());
  // The call is made under the label "main" although that window has just been destroyed: the test
  // shell needs the label and not a live window.
  auto a = f.s->call("main", "desktop_take_webview_teardowns");
  ASSERT_TRUE(a);
  EXPECT_EQ(a->reply.body, "2");
  // Reading the count also resets it, so a second call reports just the teardowns since the first,
  // here none.
  EXPECT_EQ(f.s->call("main", "desktop_take_webview_teardowns")->reply.body, "0");
}

// "Quit" ends the real program's loop with 0 and runs the exit step: the open copies are
// removed and every thread of the window surface is joined. Runs in a child process.
[[noreturn]] void quit_from_the_tray(const fs::path& dir) {
  auto quiet = std::make_shared<notify::RecordingNotifier>();
  auto headless = std::make_shared<tray::HeadlessTray>();
  shell::Builder b;
  b.invoke_handler(&app::invoke_handler).tray_facility(headless).notifier_facility(quiet);
  app::SetupOptions opts{dir / "data", false, {}};
  // The full application setup runs here, so the audio host is scripted to keep the child off real
  // devices.
  opts.capture.host = velmorrith::platform::audio::testing::ScriptedHost::make();
  b.setup([opts](shell::App& app) { return app::setup_app(app, opts); });
  auto app = *b.build(app::shell_context(std::make_shared<const app::AppContext>(app::build_app_context())));
  // run() occupies the calling thread until the program quits, so another thread plays the user.
  // It waits for both the tray and the window, because they appear during startup and neither can
  // be used before.
  std::thread user([&] {
    while (!headless->snapshot() || !app->window_exists("main")) std::this_thread::sleep_for(1ms);
    // Made after the startup has produced the tray and the window, so that its absence at the end
    // is the work of the exit step.
    fs::create_directories(dir / "data" / "open-copies" / "x");
    // The close explainer's toast is under way while the program quits.
    (void)app->get_window("main")->close();
    (void)headless->choose("quit");
  });
  int code = app->run(&handle_run_event);
  user.join();
  // The three results are taken before the folder is deleted below; afterwards "open-copies" would
  // be gone in any case and the check would prove nothing.
  bool cleaned = !fs::exists(dir / "data" / "open-copies");
  bool joined = threads_named("tray-status") == 0 && threads_named("toast") == 0;
  // The close came first, with no marker and no capture, so exactly one explaining toast must have
  // been recorded even though the program was already quitting.
  bool explained = quiet->shown().size() == 1;
  // A death test's child made its own folder and ends without destructors: it removes it here.
  std::error_code ec;
  fs::remove_all(dir, ec);
  // A failed check ends with 3, which the parent tells apart from the expected 0. _Exit skips
  // destructors and exit handlers.
  std::_Exit(cleaned && joined && explained ? code : 3);
}

TEST(TrayQuit, ExitsZeroAndRunsTheExitStep) {
  // In this style the child is started afresh from the test binary and does not inherit a copy of
  // the parent's threads. It runs the test from its beginning, so it also makes a `Temp` of its
  // own.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  Temp t;
  EXPECT_EXIT(quit_from_the_tray(t.dir), ::testing::ExitedWithCode(0), "");
}

// ---------------------------------------------------------------- live shortcuts

json::Value args_of(std::string_view text) { return *json::parse(text); }

// Sends a command as if from `window` and gives back the raw JSON body. Success and failure look
// alike in kind: "null" or a value for the one, a quoted message for the other. `args` must be
// valid JSON, because the parse result is used unchecked.
std::string call(Surface& f, const std::string& command, std::string_view args = "{}", const std::string& window = "main") {
  auto a = f.s->call(window, command, args_of(args));
  if (!a) return "<no reply>";
  return a->reply.body;
}

TEST(LiveShortcuts, SetListsWhatCouldNotBeBound) {
  Surface f;
  // Plays another program that already owns Ctrl+H, so binding it here must fail.
  f.keys->hold_elsewhere(*shortcuts::parse("Ctrl+H"));
  // The first binding carries an unknown field, which is ignored, and the second is written as an
  // array instead of an object, which is accepted. F9 is refused, Ctrl+H is taken and "Ctrl+Nope"
  // does not parse. The reply names the actions that failed, in request order and without merging
  // repeats, hence "screenshot" twice.
  EXPECT_EQ(call(f, "live_shortcuts_set",
                 R"({"bindings":[{"action":"answer","keys":"Ctrl+Shift+A","extra":1},["screenshot","F9"],)"
                 R"({"action":"click_through","keys":"Ctrl+H"},{"action":"screenshot","keys":"Ctrl+Nope"}]})"),
            R"(["screenshot","click_through","screenshot"])");
  EXPECT_EQ(f.keys->registered(), (std::set<std::string>{"Ctrl+Shift+A"}));
  // A later set starts from nothing.
  EXPECT_EQ(call(f, "live_shortcuts_set", R"({"bindings":[{"action":"screenshot","keys":"Alt+S"}]})"), "[]");
  EXPECT_EQ(f.keys->registered(), (std::set<std::string>{"Alt+S"}));
  EXPECT_EQ(call(f, "live_shortcuts_set", R"({"bindings":[]})"), "[]");
  EXPECT_TRUE(f.keys->registered().empty());
}

TEST(LiveShortcuts, UnknownActionStopsWithEarlierBindingsKept) {
  Surface f;
  // Action names are case-sensitive, so "Answer" is unknown. Unlike a key that cannot be bound,
  // this ends the command with an error: "Ctrl+1" before it stays registered and "Ctrl+3" after it
  // is not tried.
  EXPECT_EQ(call(f, "live_shortcuts_set",
                 R"({"bindings":[{"action":"answer","keys":"Ctrl+1"},{"action":"Answer","keys":"Ctrl+2"},)"
                 R"({"action":"screenshot","keys":"Ctrl+3"}]})"),
            R"("unknown action Answer")");
  EXPECT_EQ(f.keys->registered(), (std::set<std::string>{"Ctrl+1"}));
  ASSERT_TRUE(f.keys->press(*shortcuts::parse("Ctrl+1")));
  EXPECT_EQ(f.events_named(kLiveShortcutEvent).size(), 1u);
}

TEST(LiveShortcuts, ArgumentErrors) {
  Surface f;
  const std::string p = "invalid args `bindings` for command `live_shortcuts_set`: ";
  struct Case {
    const char* args;
    std::string reply;
  };
  // The cases go inwards: the list missing, the list of a wrong type, an element of a wrong type,
  // a field missing, and a field of a wrong type. The body is JSON text, so a quote inside a
  // message arrives escaped.
  for (const auto& c : std::vector<Case>{
           {R"({})", "\"" + p + "command live_shortcuts_set missing required key bindings\""},
           {R"({"bindings":"x"})", "\"" + p + "invalid type: string \\\"x\\\", expected a sequence\""},
           {R"({"bindings":[5]})", "\"" + p + "invalid type: integer `5`, expected struct ShortcutBinding\""},
           {R"({"bindings":[{"action":"answer"}]})", "\"" + p + "missing field `keys`\""},
           {R"({"bindings":[{"action":"answer","keys":7}]})", "\"" + p + "invalid type: integer `7`, expected a string\""},
       }) {
    EXPECT_EQ(call(f, "live_shortcuts_set", c.args), c.reply) << c.args;
  }
  EXPECT_EQ(call(f, "live_shortcut_available", "{}"),
            R"("invalid args `keys` for command `live_shortcut_available`: command live_shortcut_available missing required key keys")");
}

TEST(LiveShortcuts, AvailabilityLeavesNothingNewBehind) {
  Surface f;
  ASSERT_EQ(call(f, "live_shortcuts_set", R"({"bindings":[{"action":"answer","keys":"Ctrl+Shift+A"}]})"), "[]");
  f.keys->hold_elsewhere(*shortcuts::parse("Ctrl+H"));
  struct Case {
    const char* keys;
    const char* reply;
  };
  // Keys this program already holds count as available, whatever their letter case, and so does
  // the free Ctrl+Q. F9, a key held elsewhere and text that is not a shortcut all answer "false"
  // and not an error.
  for (auto c : {Case{"Ctrl+Shift+A", "true"}, Case{"ctrl+shift+a", "true"}, Case{"Ctrl+Q", "true"},
                 Case{"F9", "false"}, Case{"Ctrl+H", "false"}, Case{"nonsense", "false"}}) {
    EXPECT_EQ(call(f, "live_shortcut_available", std::string(R"({"keys":")") + c.keys + "\"}"), c.reply) << c.keys;
  }
  // Ctrl+Q was answered with "true" and yet is not registered, and asking about Ctrl+Shift+A did
  // not release it.
  EXPECT_EQ(f.keys->registered(), (std::set<std::string>{"Ctrl+Shift+A"}));
  // The binding still fires.
  ASSERT_TRUE(f.keys->press(*shortcuts::parse("Ctrl+Shift+A")));
  EXPECT_EQ(f.events_named(kLiveShortcutEvent).size(), 1u);
}

TEST(LiveShortcuts, PressReachesMainOnlyAndStopsWithMain) {
  Surface f;
  ASSERT_TRUE(f.app().create_window({"live-compact", "/live/compact"}));
  ASSERT_EQ(call(f, "live_shortcuts_set",
                 R"({"bindings":[{"action":"click_through","keys":"Ctrl+Shift+C"},{"action":"answer","keys":"Super+A"}]})"),
            "[]");
  auto c = *shortcuts::parse("Ctrl+Shift+C");
  // The press and the release together give one event, so an action does not run twice for one
  // keystroke.
  ASSERT_TRUE(f.keys->press(c));
  ASSERT_TRUE(f.keys->release(c));
  auto got = f.events_named(kLiveShortcutEvent);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].payload, "\"click_through\"");
  // "live-compact" is open as well, but the event is addressed to "main" alone.
  EXPECT_EQ(got[0].target, std::optional<std::string>("main"));
  // Closed to the tray (destroyed): the bindings are gone until the front end sets them again.
  ASSERT_TRUE(f.app().get_window("main")->close());
  f.settle();
  ASSERT_FALSE(f.app().window_exists("main"));
  EXPECT_FALSE(f.keys->press(c));
  EXPECT_TRUE(f.keys->registered().empty());
  EXPECT_EQ(f.events_named(kLiveShortcutEvent).size(), 1u);
  // Releasing when nothing is bound is not an error.
  EXPECT_EQ(call(f, "live_shortcuts_release"), "null");
}

TEST(LiveShortcuts, RaiseMainNeverCreatesIt) {
  Surface f(false, false);
  // With no main window the command succeeds and does nothing, unlike a left click on the tray,
  // which creates the window.
  EXPECT_EQ(call(f, "live_shortcut_raise_main"), "null");
  EXPECT_FALSE(f.app().window_exists("main"));
  ASSERT_TRUE(create_main_window(f.app()));
  ASSERT_TRUE(f.app().get_window("main")->minimize());
  auto from = f.app().window_log().size();
  EXPECT_EQ(call(f, "live_shortcut_raise_main"), "null");
  // The window is un-minimised before it is shown and focused. The tray click leaves that first
  // step out.
  EXPECT_EQ(ops_since(f.app(), from), (std::vector<std::string>{"main:unminimize", "main:show", "main:set_focus"}));
}

// ---------------------------------------------------------------- start at sign-in

struct ConfigHome {
  Temp t;
  // The variable is process-wide, so the entry is written below this temporary folder and not in
  // the user's own configuration. The destructor removes the variable.
  ConfigHome() { ::setenv("XDG_CONFIG_HOME", t.dir.c_str(), 1); }
  ~ConfigHome() { ::unsetenv("XDG_CONFIG_HOME"); }
};

struct AutostartSurface {
  // Declared first, so the variable is set before the autostart facility is built and the folder
  // outlives the shell.
  ConfigHome home;
  std::shared_ptr<autostart::RecordingAutostart> facility;
  std::unique_ptr<shell::TestShell> s;
  // `disk`: the file system the entry goes through; null: the real one.
  explicit AutostartSurface(fs::path marker, velmorrith::support::FileSystem* disk = nullptr) {
    // The recorder wraps the real desktop-entry implementation: calls are noted and the file is
    // truly written, so tests can check both. The program path is fixed and the file there need
    // not exist.
    facility = std::make_shared<autostart::RecordingAutostart>(autostart::xdg_autostart(
        {"com.velmorrith.desktop", "Velmorrith", {"--hidden"}, fs::path("/opt/velmorrith/velmorrith"), disk}));
    shell::Builder b;
    b.invoke_handler(&app::invoke_handler).autostart_facility(facility);
    // Only the marker state and the capabilities are registered, which is enough for the autostart
    // commands. There is no window; calls are made under the label "main".
    b.setup([marker](shell::App& app) -> shell::Result<void> {
      app.manage(std::make_shared<windows::AutostartMarker>(windows::AutostartMarker{marker}));
      for (const auto& cap : app::runtime_capabilities()) {
        if (auto r = app.add_capability(cap); !r) return r;
      }
      return {};
    });
    s = std::make_unique<shell::TestShell>(std::move(b), app::shell_context(std::make_shared<const app::AppContext>(app::build_app_context())));
  }
  std::string call(const std::string& command, std::string_view args = "{}") {
    auto a = s->call("main", command, *json::parse(args));
    return a ? a->reply.body : "<no reply>";
  }
};

TEST(Autostart, ChoicesAndTheMarker) {
  Temp data;
  AutostartSurface f(data.dir / "autostart-offered");
  EXPECT_EQ(f.call("autostart_state"), R"({"enabled":false,"offered":false})");
  EXPECT_EQ(f.call("autostart_set", R"({"enabled":false})"), R"({"enabled":false,"offered":true})");
  // The two commands so far ask for the state three times and change nothing. Turning off what is
  // already off leaves the entry alone, yet the choice is recorded, as the reply's "offered" and
  // the marker show.
  EXPECT_EQ(f.facility->calls(), (std::vector<std::string>{"is_enabled", "is_enabled", "is_enabled"}));  // no disable
  EXPECT_EQ(read_all(data.dir / "autostart-offered"), "1");
  EXPECT_EQ(f.call("autostart_set", R"({"enabled":true})"), R"({"enabled":true,"offered":true})");
  EXPECT_TRUE(fs::exists(f.home.t.dir / "autostart" / "com.velmorrith.desktop.desktop"));
  EXPECT_EQ(f.call("autostart_set", R"({"enabled":false})"), R"({"enabled":false,"offered":true})");
  EXPECT_FALSE(fs::exists(f.home.t.dir / "autostart" / "com.velmorrith.desktop.desktop"));
  auto before = f.facility->calls().size();
  EXPECT_EQ(f.call("autostart_set", R"({"enabled":"true"})"),
            R"("invalid args `enabled` for command `autostart_set`: invalid type: string \"true\", expected a boolean")");
  // A wrongly typed argument is refused before the facility is asked anything, so the number of
  // calls is unchanged.
  EXPECT_EQ(f.facility->calls().size(), before);
  EXPECT_EQ(f.call("autostart_state"), R"({"enabled":false,"offered":true})");
}

TEST(Autostart, UnwritableMarkerAfterTheChange) {
  Temp data;
  // An ordinary file takes the place of the marker's folder, so writing the marker fails with "Not
  // a directory" whatever rights the test runs with.
  std::ofstream(data.dir / "not-a-folder") << "x";
  AutostartSurface f(data.dir / "not-a-folder" / "autostart-offered");
  EXPECT_EQ(f.call("autostart_set", R"({"enabled":true})"),
            R"("could not record the start-at-sign-in choice: Not a directory")");
  // The entry is switched on before the marker is written. When the second step fails the first is
  // not undone: the command reports an error, but start at sign-in is enabled and the choice still
  // counts as not offered.
  EXPECT_EQ(f.call("autostart_state"), R"({"enabled":true,"offered":false})");
}

// The entry is written and removed through the file system it is given: a disk that refuses
// the entry's rename, or its removal, fails the choice with its cause (never a success), and the
// state then says what stands.
TEST(Autostart, ARefusedWriteOrRemovalOfTheEntryIsReportedAsAFailure) {
  Temp data;
  // Declared before the surface, which keeps a plain pointer to it, so it is destroyed later.
  velmorrith::support::FaultyFileSystem disk;
  AutostartSurface f(data.dir / "autostart-offered", &disk);
  const fs::path entry = f.home.t.dir / "autostart" / "com.velmorrith.desktop.desktop";
  // The entry is written beside its place as ".partial" and then renamed. Failing the rename shows
  // that neither the entry nor the partial file is left behind.
  disk.fail_renames(EIO);
  EXPECT_EQ(f.call("autostart_set", R"({"enabled":true})"),
            "\"could not put " + entry.string() + " in place: Input/output error\"");
  EXPECT_FALSE(fs::exists(entry));
  EXPECT_FALSE(fs::exists(fs::path(entry) += ".partial"));
  // The failure comes before the marker is written, so the user has not used up the offer.
  EXPECT_EQ(f.call("autostart_state"), R"({"enabled":false,"offered":false})");
  disk.heal();
  EXPECT_EQ(f.call("autostart_set", R"({"enabled":true})"), R"({"enabled":true,"offered":true})");
  disk.fail_removes(EIO);
  EXPECT_EQ(f.call("autostart_set", R"({"enabled":false})"),
            R"("could not remove the autostart entry: Input/output error")");
  EXPECT_TRUE(fs::exists(entry));
  // "offered" is true from the earlier success, and "enabled" is read from the entry, which still
  // stands.
  EXPECT_EQ(f.call("autostart_state"), R"({"enabled":true,"offered":true})");
  using Call = velmorrith::support::FaultyFileSystem::Call;
  const auto calls = disk.calls();
  // Refused calls are counted too: one rename failed and one succeeded, while the single removal
  // was the refused one.
  EXPECT_EQ(std::ranges::count(calls, Call{"rename", entry}), 2);
  EXPECT_EQ(std::ranges::count(calls, Call{"remove", entry}), 1);
}

// ---------------------------------------------------------------- toasts

struct BusSurface {
  // The bus comes first because the server connects to its address. Both are declared before the
  // shell and so are destroyed after it.
  velmorrith::platform::testing::SessionBus bus;
  velmorrith::platform::testing::NotificationServer server{bus.address()};
  Temp temp;
  std::unique_ptr<shell::TestShell> s;
  explicit BusSurface(std::string product_name = "Velmorrith", fs::path data = {}) {
    // The data folder is named but not created, so the toast code has to make it when it stores
    // the icon.
    if (data.empty()) data = temp.dir / "data";
    shell::Builder b;
    b.notification();
    b.setup([data](shell::App& app) -> shell::Result<void> {
      app.manage(std::make_shared<base::AppDataDir>(base::AppDataDir{data}));
      return {};
    });
    auto ctx = app::shell_context(std::make_shared<const app::AppContext>(app::build_app_context()));
    ctx.product_name = std::move(product_name);
    s = std::make_unique<shell::TestShell>(std::move(b), std::move(ctx), &handle_run_event);
  }
  // Stops the shell while the bus and the server are still there.
  ~BusSurface() { s->stop(); }
};

TEST(Toasts, ReachTheNotificationServiceWithNameAndIcon) {  // first toasts of this process
  if (velmorrith::testing::ran_in_own_process()) return;
  // A product name made of spaces, to reach the fallback name checked below.
  BusSurface f("   ");
  ASSERT_TRUE(f.server.ready());
  base::show_notification(f.s->app(), "First", "One");
  base::show_notification(f.s->app(), "Second", "Two");
  ASSERT_TRUE(f.server.wait_for(2));
  auto calls = f.server.calls();
  // The toasts are sent from separate threads and may arrive in either order, so they are compared
  // as a set.
  std::set<std::string> titles;
  fs::path icon = f.temp.dir / "data" / "notification-icon.png";
  for (const auto& c : calls) {
    titles.insert(c.summary + "/" + c.body);
    EXPECT_EQ(c.app_name, "Velmorrith");  // a blank product name
    EXPECT_EQ(c.app_icon, icon.string());
  }
  EXPECT_EQ(titles, (std::set<std::string>{"First/One", "Second/Two"}));
  // Two toasts, one registration: the first toast fixes the identity for the whole process. That
  // is why the count holds only if no toast was shown before.
  EXPECT_EQ(base::registrations(), 1);
  EXPECT_EQ(base::registered_identity()->identifier, app::build_app_context().config.identifier);
  auto png = base::notification_icon_png();
  EXPECT_EQ(fs::file_size(icon), png.size());
  // A 128 x 128, 8-bit RGBA PNG.
  ASSERT_GT(png.size(), 33u);
  EXPECT_EQ(std::string(png.begin() + 1, png.begin() + 4), "PNG");
  // A PNG starts with an 8-byte signature, then the header chunk's length and type. Width and
  // height follow as big-endian numbers at bytes 16 and 20, so 0, 0, 0, 128 gives 128. Bit depth
  // is byte 24, and colour type 6 in byte 25 means RGB with alpha.
  EXPECT_EQ((png[16] << 24 | png[17] << 16 | png[18] << 8 | png[19]), 128);
  EXPECT_EQ((png[20] << 24 | png[21] << 16 | png[22] << 8 | png[23]), 128);
  EXPECT_EQ(png[24], 8);
  EXPECT_EQ(png[25], 6);
}

TEST(Toasts, AnIconOfAnotherSizeIsReplaced) {  // first toast of this process
  if (velmorrith::testing::ran_in_own_process()) return;
  BusSurface f;
  fs::path icon = f.temp.dir / "data" / "notification-icon.png";
  fs::create_directories(icon.parent_path());
  // These 12 bytes cannot pass for the real icon by size, so the first toast has to write the file
  // again.
  std::ofstream(icon) << "not the icon";
  base::show_notification(f.s->app(), "T", "B");
  ASSERT_TRUE(f.server.wait_for(1));
  auto png = base::notification_icon_png();
  std::ifstream in(icon, std::ios::binary);
  std::string got((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(got, std::string(png.begin(), png.end()));
}

TEST(Toasts, AnUnwritableDataDirectoryStillShowsTheToastIconless) {  // first toast of this process
  if (velmorrith::testing::ran_in_own_process()) return;
  Temp t;
  // A regular file where a parent folder is needed makes the data folder impossible to create.
  std::ofstream(t.dir / "file") << "x";
  BusSurface f("Velmorrith", t.dir / "file" / "data");
  base::show_notification(f.s->app(), "T", "B");
  ASSERT_TRUE(f.server.wait_for(1));
  // The icon is optional: when it cannot be stored, the toast goes out with an empty icon field
  // and its text intact.
  EXPECT_EQ(f.server.calls()[0].app_icon, "");
  EXPECT_EQ(f.server.calls()[0].summary, "T");
}

TEST(Toasts, WithoutABusNothingFails) {
  const char* old = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  // The value is copied before the variable is removed, because the pointer from getenv may not
  // stay valid after that.
  std::string saved = old ? old : "";
  ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
  {
    Temp t;
    shell::Builder b;
    b.notification();
    shell::TestShell s(std::move(b), app::shell_context(std::make_shared<const app::AppContext>(app::build_app_context())), &handle_run_event);
    // No data folder is registered with this shell either, so the toast has to cope without that
    // state as well as without a bus.
    base::show_notification(s.app(), "T", "B");
    EXPECT_EQ(s.stop(), 0);
  }
  // Checked after the shell is gone: a toast that failed must not leave its thread behind.
  EXPECT_EQ(threads_named("toast"), 0);
  if (old) ::setenv("DBUS_SESSION_BUS_ADDRESS", saved.c_str(), 1);
}

TEST(Toasts, RemoteStartNeedsACapture) {
  Surface f;
  EXPECT_EQ(call(f, "desktop_notify_remote_start"), R"("no capture session is running")");
  EXPECT_TRUE(f.toasts_shown().empty());
  f.capture->set_active(true);
  EXPECT_EQ(call(f, "desktop_notify_remote_start"), "null");
  auto shown = f.toasts_shown();
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown[0].title, "A session started from your phone");
  EXPECT_EQ(shown[0].body, "Capture is on. End it from the tray or your phone.");
  EXPECT_EQ(call(f, "desktop_set_remote_start_ready", R"({"ready":true})"), "null");
  EXPECT_TRUE(f.app().state<windows::RemoteStartReady>()->value.load());
  EXPECT_EQ(call(f, "desktop_set_remote_start_ready", R"({"ready":1})"),
            R"("invalid args `ready` for command `desktop_set_remote_start_ready`: invalid type: integer `1`, expected a boolean")");
  // The refused call leaves the flag as the valid call set it; a bad argument is not taken as
  // false.
  EXPECT_TRUE(f.app().state<windows::RemoteStartReady>()->value.load());
}

TEST(Toasts, ShowingReturnsWithoutWaitingForTheService) {
  // A service that answers only after 30 s or when its call is cancelled: the caller is back
  // while the call is still open, and the exit step cancels and joins it.
  struct Slow final : notify::Notifier {
    // Atomic because the toast thread writes it while the test reads it.
    std::atomic<bool> answered{false};
    support::Result<void> show(const notify::Notification&, std::stop_token st) override {
      std::mutex m;
      std::condition_variable_any cv;
      std::unique_lock lk(m);
      // The predicate is constantly false, so the wait ends in two ways: after 30 s, or at once
      // when a stop is requested through `st`.
      cv.wait_for(lk, st, 30s, [] { return false; });
      answered.store(true);
      return {};
    }
  };
  auto slow = std::make_shared<Slow>();
  Temp t;
  shell::Builder b;
  b.notifier_facility(slow);
  shell::TestShell s(std::move(b), app::shell_context(std::make_shared<const app::AppContext>(app::build_app_context())), &handle_run_event);
  base::show_notification(s.app(), "T", "B");
  EXPECT_FALSE(slow->answered.load());  // returned before the service did
  EXPECT_TRUE(eventually([] { return threads_named("toast") == 1; }));
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(s.stop(), 0);
  EXPECT_TRUE(slow->answered.load());
  // The bound lies below the service's 30 s, so passing it means that the call was cancelled. The
  // wide margin allows for a slow machine.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 20s);  // cancelled, not waited out
  EXPECT_EQ(threads_named("toast"), 0);
}

// A notice told once that no notification service takes (here no bus answers, as on a headless
// start or a server) is written to standard error in the same words; one the service takes, and
// an ordinary toast, are not.
TEST(Toasts, ANoticeNoServiceTakesIsWrittenToStandardError) {
  if (velmorrith::testing::ran_in_own_process()) return;
  // Points at a socket that does not exist, so the D-Bus notifier cannot connect.
  ASSERT_EQ(::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/velmorrith-no-bus", 1), 0);
  const base::Notice notice{"Update preferences reset", "Velmorrith's update preferences could not be read."};
  // Runs a fresh shell with the given notifier, sends one notice and one ordinary toast, and
  // returns what was written to standard error. The capture begins after the shell is built, so
  // startup output stays out of it.
  const auto told = [&](std::shared_ptr<notify::Notifier> notifier) {
    shell::Builder b;
    b.notifier_facility(std::move(notifier));
    shell::TestShell s(std::move(b), app::shell_context(std::make_shared<const app::AppContext>(app::build_app_context())),
                       &handle_run_event);
    ::testing::internal::CaptureStderr();
    base::tell(s.app(), notice);
    base::show_notification(s.app(), "An ordinary toast", "not a notice");
    // The toasts are left to finish by themselves before the stop. The exit step cancels toasts
    // still under way, which could change what gets written.
    EXPECT_TRUE(eventually([] { return threads_named("toast") == 0; }));
    EXPECT_EQ(s.stop(), 0);
    return ::testing::internal::GetCapturedStderr();
  };
  const std::string unshown = told(notify::dbus_notifier());
  EXPECT_NE(unshown.find("Update preferences reset: Velmorrith's update preferences could not be read.\n"),
            std::string::npos)
      << unshown;
  EXPECT_EQ(unshown.find("An ordinary toast"), std::string::npos) << unshown;
  auto recording = std::make_shared<notify::RecordingNotifier>();
  const std::string shown = told(recording);
  EXPECT_EQ(shown.find("Update preferences reset:"), std::string::npos) << shown;
  // With a service that takes them, the notice and the toast both arrive there, and the notice is
  // not repeated on standard error.
  EXPECT_EQ(recording->shown().size(), 2u);
}

TEST(Toasts, AThreadTheSystemRefusesLeavesItsWordsOnStderrAndTheProgramGoesOn) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Refusing threads affects the whole process, so it happens in a child, and after the shell has
  // started the threads it needs. The last argument is a regular expression matched against the
  // child's standard error, so the parenthesis in the message is escaped. Exit code 0 shows that
  // the program went on after the failure.
  EXPECT_EXIT(
      {
        Temp t;
        shell::Builder b;
        b.notifier_facility(std::make_shared<notify::RecordingNotifier>());
        shell::TestShell s(std::move(b),
                           app::shell_context(std::make_shared<const app::AppContext>(app::build_app_context())),
                           &handle_run_event);
        velmorrith::desktop::testing_threads::refuse_new_threads();
        base::show_notification(s.app(), "Kept items list repaired", "6 items are back");
        std::fflush(stderr);
        std::_Exit(0);  // the shell's threads are not joined in this child
      },
      testing::ExitedWithCode(0),
      "Kept items list repaired: 6 items are back \\(not shown as a notification: could not start thread 'toast': "
      "Resource temporarily unavailable");
}

// ---------------------------------------------------------------- permissions

TEST(WindowCommands, PerWindowPermissions) {
  Surface f;
  for (const char* command : {"live_shortcuts_set", "live_shortcuts_release", "live_shortcut_available",
                              "live_shortcut_raise_main", "autostart_set", "autostart_state",
                              "desktop_notify_remote_start", "desktop_set_remote_start_ready",
                              "desktop_take_webview_teardowns"}) {
    // "kept-ocr" is refused by label alone, without such a window being open. The arguments are
    // empty, yet the reply is the permission message, so the permission is checked before the
    // arguments.
    EXPECT_EQ(call(f, command, "{}", "kept-ocr"), std::string("\"Command ") + command + " not allowed by ACL\"") << command;
    // Some of these commands still fail here for want of arguments. Only the absence of a
    // permission refusal is checked, so any other reply will do.
    EXPECT_EQ(call(f, command, "{}", "live-compact").find("not allowed"), std::string::npos) << command;
  }
}

}  // namespace
