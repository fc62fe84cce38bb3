// Which windows the program shows: --desktop and --headless force a choice, neither leaves it
// to the display, and the two together are refused.
#include <gtest/gtest.h>

#include "run_app.hpp"

using velmorrith::desktop::LaunchOptions;
using velmorrith::desktop::parse_launch;

TEST(LaunchWindows, FlagsForceTheChoice) {
  using W = LaunchOptions::Windows;
  struct Case {
    std::vector<std::string> args;
    std::optional<W> expected;  // nullopt: refused
  };
  const Case cases[] = {
      {{"velmorrith"}, W::automatic},
      {{"velmorrith", "--desktop"}, W::desktop},
      {{"velmorrith", "--headless"}, W::headless},
      {{"velmorrith", "--headless", "--hidden", "--headless"}, W::headless},
      {{"velmorrith", "--desktop", "--headless"}, std::nullopt},
      {{"velmorrith", "--headless", "--desktop"}, std::nullopt},
  };
  for (const auto& c : cases) {
    std::string line;
    for (const auto& a : c.args) line += a + " ";
    SCOPED_TRACE(line);
    auto o = parse_launch(c.args);
    if (!c.expected) {
      ASSERT_FALSE(o);
      EXPECT_EQ(o.error().message, "--desktop and --headless cannot be given together");
      continue;
    }
    ASSERT_TRUE(o) << o.error().message;
    EXPECT_EQ(o->windows, *c.expected);
  }
}
