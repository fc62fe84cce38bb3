#pragma once
// The main window ("main", route "/") and the window leak test.

#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>

#include "velmorrith/platform/shell.hpp"
#include "velmorrith/support/clock.hpp"

namespace velmorrith::desktop::windows {

inline constexpr std::string_view kMainWindowLabel = "main";

// Builds "main" titled by the capture state, 1280 x 800 (at least 960 x 600), and fits it to a
// smaller work area. Fails only when the window cannot be built.
platform::shell::Result<void> create_main_window(platform::shell::App& app);

// The size the window takes on a work area of `width` x `height` logical pixels, or nullopt
// when it keeps 1280 x 800 where the platform put it.
struct FittedSize {
  double width, height;
};
[[nodiscard]] std::optional<FittedSize> fit_main_window(double work_width, double work_height);

// VELMORRITH_LEAK_TEST_CYCLES read as an unsigned 32-bit number ("+" allowed); nullopt when it
// is not one.
[[nodiscard]] std::optional<std::uint32_t> parse_leak_cycles(std::string_view text);

// Starts the leak test thread when VELMORRITH_LEAK_TEST_CYCLES asks for it.
void run_window_leak_test(platform::shell::App& app);

// Calls `cycle` with each number from `first` to `last`, both included, while it returns
// true. Every 32-bit bound ends the loop, the largest included.
void for_each_leak_cycle(std::uint32_t first, std::uint32_t last, const std::function<bool(std::uint32_t)>& cycle);

// The leak test's body: the cycles, their waits on `clock`, and the progress lines on stdout.
void leak_test_cycles(std::shared_ptr<platform::shell::App> app, std::uint32_t cycles, support::Clock& clock);

}  // namespace velmorrith::desktop::windows
