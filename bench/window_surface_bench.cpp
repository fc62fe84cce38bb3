// The window surface's two hot paths, each against the least the same job could cost, in the
// same run:
//   a live shortcut's press reaching a "live-shortcut" listener  vs a bare App::emit_to
//   show_notification returning to its caller                    vs starting an empty named thread
// Prints each pair's best-of-five times and their ratio (goal <= 1.5 each).

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "run_benchmarks.hpp"
#include "app/app_context.hpp"
#include "velmorrith/platform/shell_testing.hpp"
#include "velmorrith/support/thread.hpp"
#include "windows/live_shortcuts.hpp"
#include "base/toasts.hpp"

namespace {

using namespace velmorrith;
namespace shell = platform::shell;

// Takes every toast and shows none.
struct Quiet final : platform::notify::Notifier {
  support::Result<void> show(const platform::notify::Notification&, std::stop_token) override { return {}; }
};

struct Fixture {
  std::shared_ptr<platform::shortcuts::HeadlessShortcuts> keys = std::make_shared<platform::shortcuts::HeadlessShortcuts>();
  std::unique_ptr<shell::TestShell> s;
  platform::shortcuts::Combination combo = *platform::shortcuts::parse("Ctrl+Shift+A");
  std::atomic<std::uint64_t> heard{0};
  Fixture() {
    shell::Builder b;
    b.shortcuts_facility(keys).notifier_facility(std::make_shared<Quiet>()).global_shortcut(&desktop::windows::on_live_shortcut);
    b.setup([](shell::App& app) -> shell::Result<void> {
      app.manage(std::make_shared<desktop::windows::LiveShortcuts>());
      return {};
    });
    s = std::make_unique<shell::TestShell>(std::move(b), desktop::app::shell_context(std::make_shared<const desktop::app::AppContext>(
                                                             desktop::app::build_app_context())));
    (void)s->app().create_window({"main"});
    auto bound = desktop::windows::set(s->app(), *s->app().state<desktop::windows::LiveShortcuts>(), {{"answer", "Ctrl+Shift+A"}});
    if (!bound || !bound->empty()) std::abort();
    s->app().listen(std::string("main"), [this](const shell::EventMessage&) { heard.fetch_add(1); });
  }
};

// The machine is shared: each figure is the best of five runs.
double smallest(const std::vector<double>& v) { return *std::min_element(v.begin(), v.end()); }

Fixture& fixture() {
  static Fixture* f = new Fixture();
  return *f;
}

void BM_ShortcutPressToListener(benchmark::State& state) {
  auto& f = fixture();
  for (auto _ : state) benchmark::DoNotOptimize(f.keys->press(f.combo));
  if (f.heard.load() == 0) state.SkipWithError("no event heard");
}
BENCHMARK(BM_ShortcutPressToListener)->Repetitions(5)->ComputeStatistics("min", smallest)->ReportAggregatesOnly(true);

void BM_BareEmitTo(benchmark::State& state) {
  auto& f = fixture();
  for (auto _ : state) benchmark::DoNotOptimize(f.s->app().emit_to("main", "live-shortcut", "\"answer\""));
}
BENCHMARK(BM_BareEmitTo)->Repetitions(5)->ComputeStatistics("min", smallest)->ReportAggregatesOnly(true);

void BM_ShowNotificationReturn(benchmark::State& state) {
  auto& f = fixture();
  for (auto _ : state) desktop::base::show_notification(f.s->app(), "Title", "Text");
  desktop::base::join_toasts();  // after the timed loop
}
BENCHMARK(BM_ShowNotificationReturn)->Iterations(3000)->Repetitions(5)->ComputeStatistics("min", smallest)->ReportAggregatesOnly(true);

void BM_StartEmptyNamedThread(benchmark::State& state) {
  std::vector<std::jthread> started;
  started.reserve(64);
  for (auto _ : state) {
    auto t = support::spawn_named("toast", [] {});
    started.push_back(std::move(*t));
    // Joined as show_notification joins its ended threads: by a later call.
    if (started.size() >= 64) {
      started.front().join();
      started.erase(started.begin());
    }
  }
  started.clear();  // after the timed loop
}
BENCHMARK(BM_StartEmptyNamedThread)->Iterations(3000)->Repetitions(5)->ComputeStatistics("min", smallest)->ReportAggregatesOnly(true);

}  // namespace

using velmorrith::bench::print_ratio;

int main(int argc, char** argv) {
  velmorrith::bench::Collector collector;
  velmorrith::bench::run_collecting(argc, argv, collector);
  print_ratio(collector, "BM_ShortcutPressToListener/repeats:5_min", "BM_BareEmitTo/repeats:5_min", 1.5);
  print_ratio(collector, "BM_ShowNotificationReturn/iterations:3000/repeats:5_min",
              "BM_StartEmptyNamedThread/iterations:3000/repeats:5_min", 1.5);
  benchmark::Shutdown();
  std::fflush(stdout);
  std::_Exit(0);  // the fixture's shell runs until the process ends
}
