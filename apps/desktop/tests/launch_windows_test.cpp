// Which windows the program shows: --desktop and --headless force a choice, neither leaves it
// to the display, and the two together are refused; and the arguments the program does not know.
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

// The command line refuses what it does not know, so a mistyped option is not run past in
// silence; --help prints the options and starts nothing.
TEST(LaunchArguments, UnknownArgumentsAreRefusedAndHelpIsRecognised) {
  struct Case {
    std::vector<std::string> args;
    std::string error;  // empty: accepted
    bool help = false;
  };
  const Case cases[] = {
      {{"velmorrith", "--hidden", "--data-dir", "/tmp/v", "--ipc-port=0", "--print-launch-link"}, ""},
      {{"velmorrith", "--help"}, "", true},
      {{"velmorrith", "-h"}, "", true},
      {{"velmorrith", "--hidden", "--help"}, "", true},
      {{"velmorrith", "--hiden"}, "unknown option --hiden"},
      {{"velmorrith", "--data-dir=/tmp/v", "-x"}, "unknown option -x"},
      {{"velmorrith", "--help=yes"}, "unknown option --help=yes"},
      {{"velmorrith", "stray"}, "unexpected argument stray"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.back());
    auto o = parse_launch(c.args);
    if (!c.error.empty()) {
      ASSERT_FALSE(o);
      EXPECT_EQ(o.error().message, c.error);
      continue;
    }
    ASSERT_TRUE(o) << o.error().message;
    EXPECT_EQ(o->help, c.help);
  }
}

TEST(LaunchArguments, HelpPrintsTheOptionsAndExitsZeroAnUnknownOptionExitsTwo) {
  ::testing::internal::CaptureStdout();
  const int help = velmorrith::desktop::run_app({"velmorrith", "--help"});
  const std::string printed = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(help, 0);
  for (const char* option : {"--hidden", "--data-dir", "--ipc-port", "--print-launch-link", "--audio-mic-file",
                             "--audio-loopback-file", "--desktop", "--headless", "--help"}) {
    EXPECT_NE(printed.find(option), std::string::npos) << option;
  }
  ::testing::internal::CaptureStderr();
  const int unknown = velmorrith::desktop::run_app({"velmorrith", "--frobnicate"});
  const std::string said = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(unknown, 2);
  EXPECT_NE(said.find("unknown option --frobnicate"), std::string::npos) << said;
}
