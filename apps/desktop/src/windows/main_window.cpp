/*
 * Builds the main window, shrinks it to fit a small work area, and can close and rebuild it
 * repeatedly on a background thread as a leak test. The size calculation, the number parsing and
 * the counting loop make no window calls themselves. Each test cycle goes through
 * create_main_window, so it repeats the fitting as well as the building.
 */
#include "windows/main_window.hpp"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "live/capture_session.hpp"
#include "velmorrith/support/thread.hpp"
#include "velmorrith/support/try.hpp"
#include "velmorrith/support/unicode.hpp"

namespace velmorrith::desktop::windows {

namespace shell = platform::shell;
using namespace std::chrono_literals;

std::optional<FittedSize> fit_main_window(double work_width, double work_height) {
  // One short side is enough to refit both. A work area of 1366 x 728 gives floor(1297.7) = 1297,
  // capped to 1280, by floor(691.6) = 691. The lower bounds win last, so 800 x 500 still gives 960
  // x 600.
  if (work_width >= 1280 && work_height >= 800) return std::nullopt;
  double w = std::floor(work_width * 0.95), h = std::floor(work_height * 0.95);
  return FittedSize{std::max(960.0, std::min(1280.0, w)), std::max(600.0, std::min(800.0, h))};
}

shell::Result<void> create_main_window(shell::App& app) {
  auto capture = app.try_state<live::CaptureSession>();
  shell::WindowConfig cfg;
  cfg.label = std::string(kMainWindowLabel);
  cfg.route = "/";
  cfg.title = capture && capture->is_active() ? "Velmorrith: recording" : "Velmorrith";
  cfg.width = 1280;
  cfg.height = 800;
  cfg.min_width = 960;
  cfg.min_height = 600;
  VEL_ASSIGN_OR_RETURN(auto window, app.create_window(cfg));
  auto monitor = window.current_monitor();
  // The window exists by now, so an unknown monitor or an unusable scale factor leaves its size
  // alone and still counts as success.
  if (!monitor || !*monitor || (*monitor)->scale_factor <= 0) return {};
  const auto& m = **monitor;
  // Dividing by the scale gives logical pixels: 2560 x 1440 at scale 2 is 1280 x 720, which is
  // fitted to 1216 x 684.
  auto fitted = fit_main_window(m.work_width / m.scale_factor, m.work_height / m.scale_factor);
  if (!fitted) return {};
  (void)window.set_size(fitted->width, fitted->height);
  (void)window.center();
  return {};
}

std::optional<std::uint32_t> parse_leak_cycles(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<std::uint64_t>(c - '0');
    // Tested after each digit, so `v` never exceeds 32 bits before the next multiplication and the
    // 64-bit arithmetic cannot overflow. 4294967295 is accepted; 4294967296 is refused at its last
    // digit.
    if (v > UINT32_MAX) return std::nullopt;
  }
  return static_cast<std::uint32_t>(v);
}

void for_each_leak_cycle(std::uint32_t first, std::uint32_t last, const std::function<bool(std::uint32_t)>& cycle) {
  // A 64-bit counter: with `last` at the 32-bit maximum a 32-bit one would wrap before it
  // passed the bound and the loop would never end.
  for (std::uint64_t i = first; i <= last; ++i) {
    if (!cycle(static_cast<std::uint32_t>(i))) return;
  }
}

void leak_test_cycles(std::shared_ptr<shell::App> app, std::uint32_t cycles, support::Clock& clock) {
  clock.sleep_for(3s);
  for_each_leak_cycle(1, cycles, [&](std::uint32_t i) {
    std::printf("leak-test cycle %u/%u: closing\n", i, cycles);
    std::fflush(stdout);
    if (auto w = app->get_window(kMainWindowLabel)) (void)w->close();
    clock.sleep_for(1500ms);
    std::printf("leak-test cycle %u/%u: recreating\n", i, cycles);
    std::fflush(stdout);
    (void)create_main_window(*app);
    clock.sleep_for(1500ms);
    // A failed close or rebuild does not end the run. With zero cycles this body never runs and
    // only the completion line is printed.
    return true;
  });
  std::printf("leak-test: completed %u cycles\n", cycles);
  std::fflush(stdout);
}

void run_window_leak_test(shell::App& app) {
  const char* value = std::getenv("VELMORRITH_LEAK_TEST_CYCLES");
  if (value == nullptr || !unicode::is_valid_utf8(value)) return;
  auto cycles = parse_leak_cycles(value);
  if (!cycles) {
    std::fprintf(stderr, "VELMORRITH_LEAK_TEST_CYCLES is set but not a valid number, ignoring\n");
    return;
  }
  // The thread is detached and outlives this call, so it holds its own app handle and count by
  // value and creates its clock itself; references to locals here would dangle.
  auto t = support::spawn_named("leak-test", [app = app.handle(), n = *cycles] {
    support::SystemClock clock;
    leak_test_cycles(app, n, clock);
  });
  if (!t) {
    // A system at its limit of threads: the test run is told it did not start; the program goes on.
    std::fprintf(stderr, "leak-test: not started: %s\n", t.error().message.c_str());
    return;
  }
  t->detach();
}

}  // namespace velmorrith::desktop::windows
