// Which windows the program shows: --desktop and --headless force a choice, neither leaves it
// to the display, and the two together are refused; and the arguments the program does not know.
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>

#include <gtest/gtest.h>

#include "app/run_app.hpp"

using velmorrith::desktop::app::LaunchOptions;
using velmorrith::desktop::app::parse_launch;

TEST(LaunchWindows, FlagsForceTheChoice) {
  using W = velmorrith::desktop::app::LaunchOptions::Windows;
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
    auto o = velmorrith::desktop::app::parse_launch(c.args);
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
      {{"velmorrith", "notes.txt"}, "unexpected argument notes.txt"},
      {{"velmorrith", "start"}, "unexpected argument start"},
      {{"velmorrith", "--hidden", "help"}, "unexpected argument help"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.back());
    auto o = velmorrith::desktop::app::parse_launch(c.args);
    if (!c.error.empty()) {
      ASSERT_FALSE(o);
      EXPECT_EQ(o.error().message, c.error);
      continue;
    }
    ASSERT_TRUE(o) << o.error().message;
    EXPECT_EQ(o->help, c.help);
  }
}

namespace {

struct Ran {
  int status = -1;  // as waitpid gives it
  std::string out, err;
};

// run_app in a child with its output caught; a program that starts instead of answering is
// ended by the alarm rather than left running.
Ran run_in_child(const std::vector<std::string>& args) {
  int out[2], err[2];
  if (::pipe(out) != 0 || ::pipe(err) != 0) return {};
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(out[1], 1);
    ::dup2(err[1], 2);
    ::alarm(20);
    const int code = velmorrith::desktop::app::run_app(args);
    std::fflush(nullptr);
    ::_exit(code);
  }
  ::close(out[1]);
  ::close(err[1]);
  Ran r;
  auto drain = [](int fd, std::string& into) {
    char buf[4096];
    ssize_t n;
    while ((n = ::read(fd, buf, sizeof buf)) > 0) into.append(buf, static_cast<std::size_t>(n));
    ::close(fd);
  };
  drain(out[0], r.out);
  drain(err[0], r.err);
  ::waitpid(pid, &r.status, 0);
  return r;
}

}  // namespace

TEST(LaunchArguments, HelpPrintsTheOptionsAndExitsZeroAnUnknownOptionExitsTwo) {
  const Ran help = run_in_child({"velmorrith", "--help"});
  ASSERT_TRUE(WIFEXITED(help.status)) << "the program ran instead of printing its help";
  EXPECT_EQ(WEXITSTATUS(help.status), 0);
  for (const char* option : {"--hidden", "--data-dir", "--ipc-port", "--print-launch-link", "--audio-mic-file",
                             "--audio-loopback-file", "--desktop", "--headless", "--help"}) {
    EXPECT_NE(help.out.find(option), std::string::npos) << option;
  }
  const Ran unknown = run_in_child({"velmorrith", "--frobnicate"});
  ASSERT_TRUE(WIFEXITED(unknown.status)) << "the program ran past an unknown option";
  EXPECT_EQ(WEXITSTATUS(unknown.status), 2);
  EXPECT_NE(unknown.err.find("unknown option --frobnicate"), std::string::npos) << unknown.err;
  const Ran stray = run_in_child({"velmorrith", "start"});
  ASSERT_TRUE(WIFEXITED(stray.status)) << "the program ran past a stray word";
  EXPECT_EQ(WEXITSTATUS(stray.status), 2);
  EXPECT_NE(stray.err.find("unexpected argument start"), std::string::npos) << stray.err;
  EXPECT_NE(stray.err.find("velmorrith --help"), std::string::npos) << stray.err;
}
