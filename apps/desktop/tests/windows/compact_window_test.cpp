// The live-compact window through the real command matcher and setup hook on the in-process
// shell: its build properties, the stored update, the on-top and click-through rules with their
// event, closing, and what happens when a shell operation or a lock fails.
#include <unistd.h>

#include <filesystem>
#include <mutex>
#include <set>
#include <stdexcept>

#include <fmt/core.h>
#include <gtest/gtest.h>

#include "app/app_context.hpp"
#include "app/commands.hpp"
#include "app/setup.hpp"
#include "velmorrith/platform/shell_testing.hpp"
#include "windows/compact_window.hpp"

namespace shell = velmorrith::platform::shell;
namespace json = velmorrith::json;
namespace support = velmorrith::support;
using namespace velmorrith::desktop;
using namespace velmorrith::desktop::windows;

namespace {

// The headless backend, except that the operations named in `failing` fail.
struct FailPlan {
  // Guards `failing`. A test adds to it from its own thread while `realise` may be reading it on
  // the runtime thread that runs a command.
  std::mutex mutex;
  std::set<std::string> failing;
  // Takes effect from the next matching operation and cannot be taken back. A case therefore makes
  // its set-up calls first, names the failing operation afterwards, and the next case starts a new
  // Running.
  void fail(std::string op) {
    std::lock_guard lk(mutex);
    failing.insert(std::move(op));
  }
};

// The backend is moved into the builder and is out of reach from then on. The shared plan is the
// handle through which a test can still change its behaviour.
class FailingBackend final : public shell::Backend {
 public:
  explicit FailingBackend(std::shared_ptr<FailPlan> plan) : plan_(std::move(plan)) {}
  // Matches on the operation name alone, so a planned failure hits that operation on whichever
  // window it is asked of. The text names both, as in "show failed on `live-compact`", and the
  // tests expect exactly that text in the reply.
  shell::Result<void> realise(const shell::WindowState& s, std::string_view op) override {
    std::lock_guard lk(plan_->mutex);
    if (plan_->failing.contains(std::string(op))) return support::fail("{} failed on `{}`", op, s.label);
    return {};
  }
  void destroyed(const std::string&) override {}
  std::optional<shell::Monitor> monitor_for(const shell::WindowState&) override { return shell::Monitor{}; }

 private:
  std::shared_ptr<FailPlan> plan_;
};

// One complete shell for one test or one case, with its own directory and fail plan, so flags,
// updates and event logs never carry over between cases.
struct Running {
  std::filesystem::path dir;
  std::shared_ptr<FailPlan> plan = std::make_shared<FailPlan>();
  std::unique_ptr<shell::TestShell> s;

  Running() {
    // mkdtemp writes the generated name over the six X characters, so the template has to be a
    // writable array.
    char tmpl[] = "/tmp/velmorrith-compact-XXXXXX";
    dir = ::mkdtemp(tmpl);
    shell::Builder b;
    b.invoke_handler(&app::invoke_handler);
    b.backend(std::make_unique<FailingBackend>(plan));
    app::SetupOptions opts{dir / "data", true};
    // The options are captured by value because they are a local of this constructor, while the
    // builder holding the closure is moved into the shell.
    b.setup([opts](shell::App& app) { return app::setup_app(app, opts); });
    auto ctx = std::make_shared<const app::AppContext>(app::build_app_context());
    // As in the program, the shell's own wish to exit after its last window is refused.
    auto keep_running = [](shell::App&, shell::RunEvent& e) {
      // Only a request without a code is refused. An exit asked for with an explicit code still
      // goes through.
      if (e.kind() == shell::RunEventKind::exit_requested && !e.code()) e.prevent_default();
    };
    s = std::make_unique<shell::TestShell>(std::move(b), app::shell_context(ctx), keep_running);
  }
  ~Running() {
    // The shell has to go before its directory, because the app was set up with a data path below
    // `dir`.
    s.reset();
    std::filesystem::remove_all(dir);
  }

  shell::App& app() { return s->app(); }

  // The reply body of a call from "main" (or the error text, quoted).
  std::string call(const std::string& command, std::string_view body = "{}", const std::string& window = "main") {
    // The parse result is dereferenced unchecked, so `body` must be valid JSON.
    auto a = s->call(window, command, *json::parse(body));
    if (!a) return "<no reply>";
    // Successful bodies are JSON text, which cannot begin with a bare error:, so one string
    // comparison tells success from failure.
    return a->reply.kind == shell::Reply::Kind::error ? "error:" + a->reply.body : a->reply.body;
  }

  // Returns a copy of the state at this moment, or nothing when the window does not exist. Call it
  // again after each command, since an earlier result does not follow the window.
  std::optional<shell::WindowState> compact() {
    auto w = app().get_window(kCompactWindowLabel);
    if (!w) return std::nullopt;
    return w->state();
  }

  // The result is dereferenced without a check, so this is only for tests in which the flags can
  // be read.
  windows::CompactWindowFlags flags() { return *read_compact_flags(app()); }

  // Payloads of the events named `name`, each checked to have gone to the compact window only.
  std::vector<std::string> events(std::string_view name) {
    // The list runs from the start of the shell, not from the last call. A test that wants only
    // the newer events takes the size first and compares what follows it.
    std::vector<std::string> out;
    for (const auto& e : s->events()) {
      if (e.name != name) continue;
      // An ASSERT macro needs a void function, so a wrong target is recorded as a failure here and
      // the payload is still collected.
      EXPECT_EQ(e.target, std::optional<std::string>(std::string(kCompactWindowLabel))) << name;
      out.push_back(e.payload);
    }
    return out;
  }

  // Reads the shell's log and not the window, so it also works after the window is gone. An
  // operation that failed is listed too, which the failure cases rely on.
  std::vector<std::string> compact_ops() {
    std::vector<std::string> out;
    for (const auto& op : app().window_log()) {
      if (op.label == kCompactWindowLabel) out.push_back(op.op);
    }
    return out;
  }
};

// Builds what `call` returns for a failed command. The error body is a JSON string, so the text
// goes through the JSON quoting: show failed becomes error:"show failed".
std::string quoted_error(std::string_view text) {
  std::string out = "error:";
  json::append_quoted(out, text);
  return out;
}

TEST(CompactWindow, OpenBuildsTheWindowUnpinnedFromATask) {
  Running r;
  // Goes past the `call` helper, which would drop the `replied_before_return` field checked below.
  auto a = r.s->call("main", "live_compact_window_open");
  ASSERT_TRUE(a);
  EXPECT_FALSE(a->replied_before_return);  // a task of the runtime answers
  EXPECT_EQ(a->reply.body, "null");
  auto w = r.compact();
  ASSERT_TRUE(w);
  EXPECT_EQ(w->route, "/live/compact");
  EXPECT_EQ(w->title, "Velmorrith: answers");
  EXPECT_EQ(w->width, 420);
  EXPECT_EQ(w->height, 560);
  EXPECT_EQ(w->min_width, std::optional<double>(320));
  EXPECT_EQ(w->min_height, std::optional<double>(360));
  EXPECT_TRUE(w->visible);
  EXPECT_TRUE(w->focused);
  EXPECT_FALSE(w->always_on_top);
  EXPECT_FALSE(w->ignore_mouse);
  // The flags were reset before the window existed: nothing was sent to it.
  EXPECT_TRUE(r.events("live-compact-click-through").empty());
}

TEST(CompactWindow, OpeningAnExistingWindowOnlyShowsAndFocusesIt) {
  Running r;
  ASSERT_EQ(r.call("live_compact_window_open"), "null");
  const auto generation = r.compact()->generation;
  ASSERT_EQ(r.call("live_compact_window_set_on_top", R"({"onTop":true})"), "null");
  ASSERT_EQ(r.call("live_compact_window_set_click_through", R"({"on":true})"), "true");
  // Hidden through the shell itself, so that opening again has a real change to make and the
  // visible check below can fail.
  ASSERT_TRUE(r.app().get_window(kCompactWindowLabel)->hide());
  const auto ops_before = r.compact_ops().size();

  EXPECT_EQ(r.call("live_compact_window_open"), "null");
  auto ops = r.compact_ops();
  // Compares only the operations after the earlier count. The exact list shows that neither the
  // pin nor the mouse setting was touched, which is why both are still on below.
  EXPECT_EQ(std::vector<std::string>(ops.begin() + static_cast<std::ptrdiff_t>(ops_before), ops.end()),
            (std::vector<std::string>{"show", "set_focus"}));
  auto w = r.compact();
  // An equal generation is the sign that the window was kept and not built anew under the same
  // label.
  EXPECT_EQ(w->generation, generation);
  EXPECT_TRUE(w->visible);
  EXPECT_TRUE(w->focused);
  EXPECT_TRUE(w->always_on_top);
  EXPECT_TRUE(w->ignore_mouse);
  EXPECT_TRUE(r.flags().on_top);
  EXPECT_TRUE(r.flags().click_through);
}

TEST(CompactWindow, ReopenAfterTitleBarCloseResetsFlagsButKeepsTheUpdate) {
  Running r;
  ASSERT_EQ(r.call("live_compact_window_open"), "null");
  ASSERT_EQ(r.call("live_compact_window_set_on_top", R"({"onTop":true})"), "null");
  // Without `on` the command toggles. The stored value is false after opening, so it becomes true,
  // and the reply is the new value.
  ASSERT_EQ(r.call("live_compact_window_set_click_through", "{}"), "true");
  ASSERT_EQ(r.call("live_compact_window_update", R"({"update":{"answer":"x"}})"), "null");
  // The user closes it with its own button: the shell closes it, none of the commands run.
  ASSERT_TRUE(r.app().get_window(kCompactWindowLabel)->close());
  ASSERT_FALSE(r.compact());
  EXPECT_TRUE(r.flags().on_top);  // survives until the next open

  EXPECT_EQ(r.call("live_compact_window_open"), "null");
  auto w = r.compact();
  ASSERT_TRUE(w);
  EXPECT_FALSE(w->always_on_top);
  EXPECT_FALSE(w->ignore_mouse);
  EXPECT_FALSE(r.flags().on_top);
  EXPECT_FALSE(r.flags().click_through);
  // Opening resets the two flags but not the stored update, so the page of a new window can still
  // fetch the last answer.
  EXPECT_EQ(r.call("live_compact_window_state"), R"({"answer":"x"})");
}

TEST(CompactWindow, UpdatesAreStoredVerbatimAndSentOnlyWhileTheWindowExists) {
  Running r;
  EXPECT_EQ(r.call("live_compact_window_state"), "null");  // nothing stored yet
  // The values are chosen to show any rewriting: b stands before a, one string is not ASCII, and
  // false, null and 0 must not be mistaken for a missing update.
  for (std::string_view v : {R"([1,"two",{"three":3}])", R"({"b":1,"a":[true,null]})", R"("text é")", "-12.5",
                             "false", "null", "0"}) {
    // Doubled braces are literal braces to fmt, so the value -12.5 gives {"update":-12.5}.
    const std::string body = fmt::format(R"({{"update":{}}})", v);
    EXPECT_EQ(r.call("live_compact_window_update", body), "null") << v;
    EXPECT_EQ(r.call("live_compact_window_state"), v) << v;
  }
  EXPECT_TRUE(r.events("live-compact-state").empty());  // no window: nothing sent

  ASSERT_EQ(r.call("live_compact_window_open"), "null");
  EXPECT_EQ(r.call("live_compact_window_update", R"({"update":{"z":1,"a":2}})"), "null");
  EXPECT_EQ(r.events("live-compact-state"), (std::vector<std::string>{R"({"z":1,"a":2})"}));
  // The compact window itself may read its state.
  EXPECT_EQ(r.call("live_compact_window_state", "{}", "live-compact"), R"({"z":1,"a":2})");
  // A missing key is an error, while the explicit null in the loop above is accepted as a value.
  EXPECT_EQ(r.call("live_compact_window_update", "{}"),
            quoted_error("invalid args `update` for command `live_compact_window_update`: command "
                         "live_compact_window_update missing required key update"));
}

TEST(CompactWindow, ClickThroughFollowsThePin) {
  struct Case {
    const char* name;
    bool pinned;
    const char* body;  // the arguments of set_click_through, applied once or twice
    int times;
    const char* reply;  // of the last call
    bool ignore_mouse;
    std::vector<std::string> events;  // every "live-compact-click-through" after pinning
  };
  // A request refused because the window is unpinned still sends one event carrying false, so the
  // page hears the real state and not the one it asked for.
  const std::vector<Case> cases = {
      {"on while unpinned", false, R"({"on":true})", 1, "false", false, {"false"}},
      {"toggle while unpinned", false, "{}", 1, "false", false, {"false"}},
      {"on while pinned", true, R"({"on":true})", 1, "true", true, {"true"}},
      {"off while pinned", true, R"({"on":false})", 1, "false", false, {"false"}},
      {"toggle twice while pinned", true, R"({"on":null})", 2, "false", false, {"true", "false"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Running r;
    ASSERT_EQ(r.call("live_compact_window_open"), "null");
    // fmt prints a bool as true or false, which is also its JSON form.
    ASSERT_EQ(r.call("live_compact_window_set_on_top", fmt::format(R"({{"onTop":{}}})", c.pinned)), "null");
    // Counted after the pin call, so an event which that call may send is not taken for one of the
    // click-through call.
    const auto before = r.events("live-compact-click-through").size();
    std::string reply;
    // Only the last reply is kept. In the case applied twice, null counts as no value and toggles:
    // false becomes true, then false again, giving the events true and false and the reply false.
    for (int i = 0; i < c.times; ++i) reply = r.call("live_compact_window_set_click_through", c.body);
    EXPECT_EQ(reply, c.reply);
    EXPECT_EQ(r.compact()->ignore_mouse, c.ignore_mouse);
    // One expected value serves the window and the stored flag, because the two must agree after
    // each command.
    EXPECT_EQ(r.flags().click_through, c.ignore_mouse);
    EXPECT_EQ(r.flags().on_top, c.pinned);
    auto events = r.events("live-compact-click-through");
    EXPECT_EQ(std::vector<std::string>(events.begin() + static_cast<std::ptrdiff_t>(before), events.end()), c.events);
  }
}

TEST(CompactWindow, ClickThroughWithoutAWindowChangesNothing) {
  Running r;
  ASSERT_EQ(r.call("live_compact_window_set_on_top", R"({"onTop":true})"), "null");  // stored only
  // The pin is already stored as on, so the refusal can only come from the missing window.
  EXPECT_EQ(r.call("live_compact_window_set_click_through", R"({"on":true})"), "false");
  EXPECT_EQ(r.call("live_compact_window_set_click_through", "{}"), "false");
  EXPECT_TRUE(r.flags().on_top);
  EXPECT_FALSE(r.flags().click_through);
  EXPECT_TRUE(r.events("live-compact-click-through").empty());
  EXPECT_TRUE(r.compact_ops().empty());
}

TEST(CompactWindow, UnpinningTurnsClickThroughOff) {
  Running r;
  ASSERT_EQ(r.call("live_compact_window_open"), "null");
  ASSERT_EQ(r.call("live_compact_window_set_on_top", R"({"onTop":true})"), "null");
  ASSERT_EQ(r.call("live_compact_window_set_click_through", R"({"on":true})"), "true");
  // Pinning again keeps click-through.
  ASSERT_EQ(r.call("live_compact_window_set_on_top", R"({"onTop":true})"), "null");
  EXPECT_TRUE(r.compact()->ignore_mouse);
  // Looks at the last event only, so pinning again may either repeat the true event or send
  // nothing.
  EXPECT_EQ(r.events("live-compact-click-through").back(), "true");

  // One command has to undo both settings, in the window and in the stored flags, and tell the
  // page.
  EXPECT_EQ(r.call("live_compact_window_set_on_top", R"({"onTop":false})"), "null");
  auto w = r.compact();
  EXPECT_FALSE(w->always_on_top);
  EXPECT_FALSE(w->ignore_mouse);
  EXPECT_EQ(r.events("live-compact-click-through").back(), "false");
  EXPECT_FALSE(r.flags().on_top);
  EXPECT_FALSE(r.flags().click_through);
}

TEST(CompactWindow, PinWhileAbsentIsStoredAndResetByTheNextOpen) {
  Running r;
  EXPECT_EQ(r.call("live_compact_window_set_on_top", R"({"onTop":true})"), "null");
  EXPECT_TRUE(r.flags().on_top);
  EXPECT_TRUE(r.compact_ops().empty());
  ASSERT_EQ(r.call("live_compact_window_open"), "null");
  // The reset on opening wins over a pin stored while no window existed, so a new window never
  // starts out pinned.
  EXPECT_FALSE(r.flags().on_top);
  EXPECT_FALSE(r.compact()->always_on_top);
  // Unpinned, so click-through cannot come on.
  EXPECT_EQ(r.call("live_compact_window_set_click_through", R"({"on":true})"), "false");
}

TEST(CompactWindow, CloseClearsEverythingWithOrWithoutAWindow) {
  {
    SCOPED_TRACE("no window");
    Running r;
    ASSERT_EQ(r.call("live_compact_window_update", R"({"update":[1]})"), "null");
    ASSERT_EQ(r.call("live_compact_window_set_on_top", R"({"onTop":true})"), "null");
    EXPECT_EQ(r.call("live_compact_window_close"), "null");
    EXPECT_EQ(r.call("live_compact_window_state"), "null");
    EXPECT_FALSE(r.flags().on_top);
    EXPECT_TRUE(r.events("live-compact-click-through").empty());
  }
  {
    SCOPED_TRACE("open window");
    Running r;
    ASSERT_EQ(r.call("live_compact_window_open"), "null");
    ASSERT_EQ(r.call("live_compact_window_set_on_top", R"({"onTop":true})"), "null");
    ASSERT_EQ(r.call("live_compact_window_set_click_through", R"({"on":true})"), "true");
    ASSERT_EQ(r.call("live_compact_window_update", R"({"update":"s"})"), "null");
    // Called from the window being closed. The reply must still arrive, otherwise `call` would
    // return its no-reply text.
    EXPECT_EQ(r.call("live_compact_window_close", "{}", "live-compact"), "null");
    EXPECT_FALSE(r.compact());
    EXPECT_EQ(r.call("live_compact_window_state"), "null");
    EXPECT_FALSE(r.flags().on_top);
    EXPECT_FALSE(r.flags().click_through);
    // Mouse input came back before the window closed, and its page was told.
    auto ops = r.compact_ops();
    // Stops the test before `ops.end() - 3` could reach in front of the first element.
    ASSERT_GE(ops.size(), 3u);
    EXPECT_EQ(std::vector<std::string>(ops.end() - 3, ops.end()),
              (std::vector<std::string>{"set_ignore_cursor_events", "close", "destroy"}));
    EXPECT_EQ(r.events("live-compact-click-through").back(), "false");
  }
}

TEST(CompactWindow, ShellFailuresAreTheReplyAndStopTheCommand) {
  {
    SCOPED_TRACE("showing fails: no focus");
    Running r;
    ASSERT_EQ(r.call("live_compact_window_open"), "null");
    // Set after the first open, so the window exists and the second open takes the path that shows
    // it.
    r.plan->fail("show");
    EXPECT_EQ(r.call("live_compact_window_open"), quoted_error("show failed on `live-compact`"));
    // The failed show is the last operation logged, so set_focus was not tried after it.
    EXPECT_EQ(r.compact_ops().back(), "show");
  }
  {
    SCOPED_TRACE("building fails");
    Running r;
    r.plan->fail("create");
    EXPECT_EQ(r.call("live_compact_window_open"), quoted_error("create failed on `live-compact`"));
    EXPECT_FALSE(r.compact());
  }
  {
    SCOPED_TRACE("pinning fails: nothing stored");
    Running r;
    ASSERT_EQ(r.call("live_compact_window_open"), "null");
    r.plan->fail("set_always_on_top");
    EXPECT_EQ(r.call("live_compact_window_set_on_top", R"({"onTop":true})"),
              quoted_error("set_always_on_top failed on `live-compact`"));
    // The flag is stored only once the window has accepted the pin, so the two still agree after a
    // failure.
    EXPECT_FALSE(r.flags().on_top);
    EXPECT_TRUE(r.events("live-compact-click-through").empty());
  }
  {
    SCOPED_TRACE("mouse pass-through fails: flags kept, no event");
    Running r;
    ASSERT_EQ(r.call("live_compact_window_open"), "null");
    ASSERT_EQ(r.call("live_compact_window_set_on_top", R"({"onTop":true})"), "null");
    const auto before = r.events("live-compact-click-through").size();
    r.plan->fail("set_ignore_cursor_events");
    EXPECT_EQ(r.call("live_compact_window_set_click_through", R"({"on":true})"),
              quoted_error("set_ignore_cursor_events failed on `live-compact`"));
    // Here the order is the reverse of pinning: the flag is already stored when the window
    // refuses, and the event would only have come after the window operation.
    EXPECT_TRUE(r.flags().click_through);
    EXPECT_EQ(r.events("live-compact-click-through").size(), before);
    // Closing stops at the same failure: the update is cleared, the window stays.
    ASSERT_EQ(r.call("live_compact_window_update", R"({"update":1})"), "null");
    EXPECT_EQ(r.call("live_compact_window_close"), quoted_error("set_ignore_cursor_events failed on `live-compact`"));
    EXPECT_TRUE(r.compact());
    EXPECT_EQ(r.call("live_compact_window_state"), "null");
  }
}

// Unpinning and turning click-through on, racing: the window never ends unpinned while it lets
// clicks through, and it always matches the stored flags.
TEST(CompactWindow, RacingPinAndClickThroughNeverLeaveAnUnpinnedClickThroughWindow) {
  Running r;
  ASSERT_EQ(r.call("live_compact_window_open"), "null");
  int bad = 0;
  // Each round pins first, so either order is possible. If unpinning wins, click-through is
  // refused; if click-through wins, it comes on and unpinning turns it off again. Both orders end
  // unpinned with click-through off.
  for (int round = 0; round < 2000; ++round) {
    ASSERT_EQ(r.call("live_compact_window_set_on_top", R"({"onTop":true})"), "null");
    // The replies are dropped because the click-through call may rightly answer true or false,
    // depending on which thread came first.
    std::thread unpin([&] { (void)r.call("live_compact_window_set_on_top", R"({"onTop":false})"); });
    std::thread through([&] { (void)r.call("live_compact_window_set_click_through", R"({"on":true})"); });
    unpin.join();
    through.join();
    // Both threads are joined by now, so the window and the flags can be read one after the other
    // without a command changing them in between.
    auto st = r.compact();
    ASSERT_TRUE(st);
    auto f = r.flags();
    // The first two conditions look for click-through without a pin, in the window and in the
    // flags. The last two look for a window that differs from its flags.
    if ((st->ignore_mouse && !st->always_on_top) || (f.click_through && !f.on_top) || st->ignore_mouse != f.click_through ||
        st->always_on_top != f.on_top) {
      // Counts and goes on, so the final check reports how many of the 2000 rounds ended wrongly.
      ++bad;
    }
  }
  EXPECT_EQ(bad, 0);
}

// Leaves `mutex` poisoned, as a holder that unwound by an exception would.
template <class T>
void poison(support::PoisonableMutex<T>& mutex) {
  try {
    // The guard must still be held when the exception is thrown, because it is released during
    // unwinding and that marks the mutex as poisoned.
    auto guard = mutex.lock();
    throw std::runtime_error("holder failed");
  } catch (const std::runtime_error&) {
  }
  // A failing ASSERT leaves only this function. The calling test goes on.
  ASSERT_TRUE(mutex.is_poisoned());
}

TEST(CompactWindow, PoisonedLocksAnswerTheirError) {
  const std::string poisoned = quoted_error("compact window lock poisoned");
  {
    SCOPED_TRACE("update lock");
    Running r;
    poison(r.app().state<windows::CompactWindowState>()->last_update);
    EXPECT_EQ(r.call("live_compact_window_update", R"({"update":1})"), poisoned);
    EXPECT_EQ(r.call("live_compact_window_state"), poisoned);
    EXPECT_EQ(r.call("live_compact_window_close"), poisoned);
    // The update and the flags have separate locks, so one being poisoned does not stop commands
    // that need only the other.
    EXPECT_EQ(r.call("live_compact_window_set_on_top", R"({"onTop":true})"), "null");  // the flags still work
  }
  {
    SCOPED_TRACE("flags lock");
    Running r;
    ASSERT_EQ(r.call("live_compact_window_open"), "null");
    // Poisoned after the first open, because building a new window resets the flags and needs this
    // lock.
    poison(r.app().state<windows::CompactWindowState>()->flags);
    EXPECT_EQ(r.call("live_compact_window_set_on_top", R"({"onTop":true})"), poisoned);
    // The lock is taken before the window is asked, so the error leaves the window as it was.
    EXPECT_FALSE(r.compact()->always_on_top);
    EXPECT_EQ(r.call("live_compact_window_set_click_through", "{}"), poisoned);
    EXPECT_EQ(r.call("live_compact_window_open"), "null");  // an existing window needs no flags
    EXPECT_EQ(r.call("live_compact_window_close"), poisoned);
    // Closing needs the flags before it reaches the window, so the window stays open when they
    // cannot be locked.
    EXPECT_TRUE(r.compact());
    EXPECT_EQ(r.call("live_compact_window_update", R"({"update":2})"), "null");
  }
}

}  // namespace
