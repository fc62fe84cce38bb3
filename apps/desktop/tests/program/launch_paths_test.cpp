// The folders a launch names, through the real binary: a data or runtime folder that cannot be a
// folder the program writes in, from the command line or the environment, is told in one plain
// line (which path, what named it, what is wrong) and the launch ends with 1, before anything is
// made; never an abort from the single-instance step or the stores.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "support/live_program.hpp"

using namespace velmorrith::desktop::testing_live;

namespace {

struct Case {
  std::string name;
  std::vector<std::string> args;             // after the program and --headless
  std::map<std::string, std::string> env;    // over the defaults below
  std::string said;                          // the whole of stderr
};

void expect_refused(const TempDir& tmp, const Case& c, const fs::path& untouched) {
  SCOPED_TRACE(c.name);
  std::map<std::string, std::string> env = {{"XDG_RUNTIME_DIR", ""}, {"VELMORRITH_DATA_DIR", ""}, {"XDG_DATA_HOME", ""}};
  for (const auto& [k, v] : c.env) env[k] = v;
  std::vector<std::string> argv{VELMORRITH_BINARY, "--headless"};
  argv.insert(argv.end(), c.args.begin(), c.args.end());
  const fs::path out = tmp.dir / "out.txt", err = tmp.dir / "err.txt";
  Child child;
  ASSERT_TRUE(child.spawn(argv, env, out, err, false));
  const auto status = child.wait_for(kStartBudget);
  ASSERT_TRUE(status) << "the program did not end";
  ASSERT_TRUE(WIFEXITED(*status)) << "ended by signal " << WTERMSIG(*status) << ": " << read_file(err);
  EXPECT_EQ(exit_code(*status), 1);
  EXPECT_EQ(read_file(err), "velmorrith: " + c.said + "\n");
  EXPECT_EQ(read_file(out), "");
  // Nothing was made: the check comes before the first folder.
  EXPECT_FALSE(fs::exists(untouched));
}

TEST(LaunchPaths, AFolderThatCannotBeUsedIsToldAndEndsTheLaunchWith1) {
  TempDir tmp("velmorrith-paths");
  const fs::path file = tmp.write("a-file", "not a folder\n");
  const fs::path good = tmp.dir / "good";     // never made: every launch ends before it
  const fs::path run = tmp.dir / "run";       // a runtime folder that will do
  fs::create_directories(run);
  fs::permissions(run, fs::perms::owner_all, fs::perm_options::replace);
  const std::string long_name(300, 'n');
  const fs::path deep = tmp.dir / std::string(100, 'd');  // its socket path is over 107 bytes
  const fs::path dangling = tmp.dir / "dangling";
  fs::create_symlink(tmp.dir / "nothing", dangling);

  const std::vector<Case> cases = {
      {"--data-dir a regular file", {"--data-dir", file.string()}, {},
       "the data folder " + file.string() + " (from --data-dir) is not a folder"},
      {"--data-dir /dev/null", {"--data-dir", "/dev/null"}, {}, "the data folder /dev/null (from --data-dir) is not a folder"},
      {"--data-dir under a regular file", {"--data-dir", (file / "data").string()}, {},
       "the data folder " + (file / "data").string() + " (from --data-dir) cannot be made: " + file.string() +
           " is not a folder"},
      {"--data-dir with a name too long", {"--data-dir", (tmp.dir / long_name).string()}, {},
       "the data folder " + (tmp.dir / long_name).string() + " (from --data-dir) cannot be used: File name too long"},
      {"--data-dir a link to nothing", {"--data-dir", dangling.string()}, {},
       "the data folder " + dangling.string() + " (from --data-dir) is a link to nothing"},
      {"a data folder too deep for the socket", {"--data-dir", deep.string()}, {},
       "the runtime folder " + (deep / "run").string() + " (in the data folder) cannot be used: the socket path " +
           (deep / "run" / "instance.sock").string() +
           " is too long; give a data folder with a shorter path, or set XDG_RUNTIME_DIR"},
      {"XDG_RUNTIME_DIR a regular file", {"--data-dir", good.string()}, {{"XDG_RUNTIME_DIR", file.string()}},
       "the runtime folder " + file.string() + " (from XDG_RUNTIME_DIR) is not a folder"},
      {"XDG_RUNTIME_DIR under a regular file", {"--data-dir", good.string()}, {{"XDG_RUNTIME_DIR", (file / "run").string()}},
       "the runtime folder " + (file / "run").string() + " (from XDG_RUNTIME_DIR) cannot be made: " + file.string() +
           " is not a folder"},
      {"XDG_DATA_HOME a regular file", {}, {{"XDG_DATA_HOME", file.string()}, {"XDG_RUNTIME_DIR", run.string()}},
       "the data folder " + (file / "velmorrith").string() + " (from XDG_DATA_HOME) cannot be made: " + file.string() +
           " is not a folder"},
      {"VELMORRITH_DATA_DIR /dev/null", {}, {{"VELMORRITH_DATA_DIR", "/dev/null"}, {"XDG_RUNTIME_DIR", run.string()}},
       "the data folder /dev/null (from VELMORRITH_DATA_DIR) is not a folder"},
      {"VELMORRITH_DATA_DIR under a regular file", {},
       {{"VELMORRITH_DATA_DIR", (file / "v").string()}, {"XDG_RUNTIME_DIR", run.string()}},
       "the data folder " + (file / "v").string() + " (from VELMORRITH_DATA_DIR) cannot be made: " + file.string() +
           " is not a folder"},
  };
  for (const Case& c : cases) expect_refused(tmp, c, good);
  // A data folder that will do, whose "run" is a file.
  fs::remove_all(run);
  std::ofstream(run) << "x";
  expect_refused(tmp,
                 {"the data folder's run a regular file", {"--data-dir", tmp.dir.string()}, {},
                  "the runtime folder " + run.string() + " (in the data folder) is not a folder"},
                 good);
}

// A runtime folder another user owns: only root can give one away here.
TEST(LaunchPaths, ARuntimeFolderOfAnotherUserIsTold) {
  if (::geteuid() != 0) GTEST_SKIP() << "only root can give a folder to another user";
  TempDir tmp("velmorrith-paths");
  const fs::path good = tmp.dir / "good";
  const fs::path base = tmp.dir / "xdg";
  fs::create_directories(base / "velmorrith");
  ASSERT_EQ(::chown((base / "velmorrith").c_str(), 65534, 65534), 0);
  expect_refused(tmp,
                 {"a runtime folder of another user", {"--data-dir", good.string()}, {{"XDG_RUNTIME_DIR", base.string()}},
                  "the runtime folder " + (base / "velmorrith").string() + " (in XDG_RUNTIME_DIR) belongs to another user"},
                 good);
}

// Folders the user cannot write in: file modes do not bind root.
TEST(LaunchPaths, FoldersTheUserCannotWriteInAreTold) {
  if (::geteuid() == 0) GTEST_SKIP() << "file modes do not bind root";
  TempDir tmp("velmorrith-paths");
  const fs::path good = tmp.dir / "good";
  const fs::path locked = tmp.dir / "locked";
  fs::create_directories(locked);
  fs::permissions(locked, fs::perms::owner_read | fs::perms::owner_exec, fs::perm_options::replace);
  expect_refused(tmp, {"an unwritable data folder", {"--data-dir", locked.string()}, {},
                       "the data folder " + locked.string() + " (from --data-dir) cannot be written in: Permission denied"},
                 good);
  expect_refused(tmp, {"a data folder in an unwritable one", {"--data-dir", (locked / "data").string()}, {},
                       "the data folder " + (locked / "data").string() + " (from --data-dir) cannot be made: " +
                           locked.string() + " cannot be written in: Permission denied"},
                 good);
  fs::permissions(locked, fs::perms::owner_all, fs::perm_options::replace);
}

}  // namespace
