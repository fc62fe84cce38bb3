// The folders a launch names and the threads it asks for, through the real binary: a data or
// runtime folder that cannot be a folder the program writes in, from the command line or the
// environment, none named at all, or a thread the system refuses, is told in one plain line
// (which path or thread, what named it, what is wrong, what to do) and the launch ends with 1,
// before anything is made; never an abort from the single-instance step or the stores.
#include <netinet/in.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <memory>

#include <gtest/gtest.h>

#include "support/live_program.hpp"
#include "velmorrith/support/unique_fd.hpp"

using namespace velmorrith::desktop::testing_live;

namespace {

// What each line ends with: what the user can do, by what named the folder.
const std::string kDataDirRemedy = "; give --data-dir another folder";
const std::string kEnvDataRemedy = "; set VELMORRITH_DATA_DIR to another folder, or give one with --data-dir";
const std::string kXdgDataRemedy = "; set XDG_DATA_HOME to another folder, or give a data folder with --data-dir";
const std::string kXdgRuntimeRemedy = "; set XDG_RUNTIME_DIR to a folder of your own (mode 700), or unset it";
const std::string kDataRuntimeRemedy =
    "; give a data folder of your own, or set XDG_RUNTIME_DIR to a folder of your own (mode 700)";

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
  const fs::path open_run = tmp.dir / "open-run";  // a runtime folder others may enter
  fs::create_directories(open_run);
  fs::permissions(open_run, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                fs::perms::others_read | fs::perms::others_exec,
                  fs::perm_options::replace);
  const std::string no_data_folder =
      "app_data_dir must resolve on every supported platform: no data folder is named (HOME is {}); set HOME to your "
      "home folder, or name a data folder with --data-dir, VELMORRITH_DATA_DIR or XDG_DATA_HOME (an absolute path)";
  auto without_home = [&](std::string why) {
    return no_data_folder.substr(0, no_data_folder.find("{}")) + why + no_data_folder.substr(no_data_folder.find("{}") + 2);
  };

  const std::vector<Case> cases = {
      {"--data-dir a regular file", {"--data-dir", file.string()}, {},
       "the data folder " + file.string() + " (from --data-dir) is not a folder" + kDataDirRemedy},
      {"--data-dir /dev/null", {"--data-dir", "/dev/null"}, {},
       "the data folder /dev/null (from --data-dir) is not a folder" + kDataDirRemedy},
      {"--data-dir under a regular file", {"--data-dir", (file / "data").string()}, {},
       "the data folder " + (file / "data").string() + " (from --data-dir) cannot be made: " + file.string() +
           " is not a folder" + kDataDirRemedy},
      {"--data-dir with a name too long", {"--data-dir", (tmp.dir / long_name).string()}, {},
       "the data folder " + (tmp.dir / long_name).string() + " (from --data-dir) cannot be used: File name too long" + kDataDirRemedy},
      {"--data-dir a link to nothing", {"--data-dir", dangling.string()}, {},
       "the data folder " + dangling.string() + " (from --data-dir) is a link to nothing" + kDataDirRemedy},
      {"a data folder too deep for the socket", {"--data-dir", deep.string()}, {},
       "the runtime folder " + (deep / "run").string() + " (in the data folder) cannot be used: the socket path " +
           (deep / "run" / "instance.sock").string() +
           " is too long; give a data folder with a shorter path, or set XDG_RUNTIME_DIR"},
      {"XDG_RUNTIME_DIR a regular file", {"--data-dir", good.string()}, {{"XDG_RUNTIME_DIR", file.string()}},
       "the runtime folder " + file.string() + " (from XDG_RUNTIME_DIR) is not a folder" + kXdgRuntimeRemedy},
      {"XDG_RUNTIME_DIR under a regular file", {"--data-dir", good.string()}, {{"XDG_RUNTIME_DIR", (file / "run").string()}},
       "the runtime folder " + (file / "run").string() + " (from XDG_RUNTIME_DIR) cannot be made: " + file.string() +
           " is not a folder" + kXdgRuntimeRemedy},
      {"XDG_DATA_HOME a regular file", {}, {{"XDG_DATA_HOME", file.string()}, {"XDG_RUNTIME_DIR", run.string()}},
       "the data folder " + (file / "velmorrith").string() + " (from XDG_DATA_HOME) cannot be made: " + file.string() +
           " is not a folder" + kXdgDataRemedy},
      {"VELMORRITH_DATA_DIR /dev/null", {}, {{"VELMORRITH_DATA_DIR", "/dev/null"}, {"XDG_RUNTIME_DIR", run.string()}},
       "the data folder /dev/null (from VELMORRITH_DATA_DIR) is not a folder" + kEnvDataRemedy},
      {"VELMORRITH_DATA_DIR under a regular file", {},
       {{"VELMORRITH_DATA_DIR", (file / "v").string()}, {"XDG_RUNTIME_DIR", run.string()}},
       "the data folder " + (file / "v").string() + " (from VELMORRITH_DATA_DIR) cannot be made: " + file.string() +
           " is not a folder" + kEnvDataRemedy},
      {"XDG_RUNTIME_DIR open to other users", {"--data-dir", good.string()}, {{"XDG_RUNTIME_DIR", open_run.string()}},
       "the runtime folder " + open_run.string() + " (from XDG_RUNTIME_DIR) is open to other users (mode 755, where it "
       "must be 700)" + kXdgRuntimeRemedy},
      {"no HOME and nothing else", {}, {{"HOME", ""}}, without_home("not set")},
      {"a relative HOME and nothing else", {}, {{"HOME", "home"}, {"XDG_DATA_HOME", "data"}}, without_home("not an absolute path")},
  };
  for (const Case& c : cases) expect_refused(tmp, c, good);
  EXPECT_TRUE(fs::is_empty(open_run));
  // A data folder that will do, whose "run" is a file.
  fs::remove_all(run);
  std::ofstream(run) << "x";
  expect_refused(tmp,
                 {"the data folder's run a regular file", {"--data-dir", tmp.dir.string()}, {},
                  "the runtime folder " + run.string() + " (in the data folder) is not a folder" + kDataRuntimeRemedy},
                 good);
}

// A runtime folder another user owns: only root can give one away here, and root, whom file
// modes do not bind, would otherwise put its socket and token inside.
TEST(LaunchPaths, ARuntimeFolderOfAnotherUserIsTold) {
  if (::geteuid() != 0) GTEST_SKIP() << "only root can give a folder to another user";
  TempDir tmp("velmorrith-paths");
  const fs::path good = tmp.dir / "good";
  const fs::path base = tmp.dir / "xdg";
  fs::create_directories(base / "velmorrith");
  fs::permissions(base, fs::perms::owner_all, fs::perm_options::replace);
  ASSERT_EQ(::chown((base / "velmorrith").c_str(), 65534, 65534), 0);
  expect_refused(tmp,
                 {"a runtime folder of another user", {"--data-dir", good.string()}, {{"XDG_RUNTIME_DIR", base.string()}},
                  "the runtime folder " + (base / "velmorrith").string() +
                      " (in XDG_RUNTIME_DIR) belongs to another user (uid 65534)" + kXdgRuntimeRemedy},
                 good);
  // XDG_RUNTIME_DIR itself another user's, as the system makes it for them (mode 700).
  const fs::path theirs = tmp.dir / "theirs";
  fs::create_directories(theirs);
  fs::permissions(theirs, fs::perms::owner_all, fs::perm_options::replace);
  ASSERT_EQ(::chown(theirs.c_str(), 65534, 65534), 0);
  expect_refused(tmp,
                 {"XDG_RUNTIME_DIR of another user", {"--data-dir", good.string()}, {{"XDG_RUNTIME_DIR", theirs.string()}},
                  "the runtime folder " + theirs.string() + " (from XDG_RUNTIME_DIR) belongs to another user (uid 65534)" +
                      kXdgRuntimeRemedy},
                 good);
  EXPECT_TRUE(fs::is_empty(theirs)) << "no socket nor ipc.json in another user's folder";
}

// Paths the looks pass and the system refuses to make (as root, /proc and /sys look writable):
// told in the same words, exit 1, never an abort from the single-instance step.
TEST(LaunchPaths, AFolderTheSystemWillNotMakeIsToldAndEndsTheLaunchWith1) {
  TempDir tmp("velmorrith-paths");
  for (const std::string dir : {"/proc/velmorrith", "/sys/velmorrith"}) {
    SCOPED_TRACE(dir);
    Child child;
    const fs::path out = tmp.dir / "out.txt", err = tmp.dir / "err.txt";
    ASSERT_TRUE(child.spawn({VELMORRITH_BINARY, "--headless", "--data-dir", dir},
                            {{"XDG_RUNTIME_DIR", ""}, {"VELMORRITH_DATA_DIR", ""}}, out, err, false));
    const auto status = child.wait_for(kStartBudget);
    ASSERT_TRUE(status) << "the program did not end";
    ASSERT_TRUE(WIFEXITED(*status)) << "ended by signal " << WTERMSIG(*status) << ": " << read_file(err);
    EXPECT_EQ(exit_code(*status), 1);
    // What the system says differs by user and machine (no such entry, not permitted, a
    // read-only file system): the line names the folder, says it cannot be made and what to do.
    const std::string said = read_file(err);
    EXPECT_TRUE(said.starts_with("velmorrith: the data folder " + dir + " (from --data-dir) cannot be made: ")) << said;
    EXPECT_TRUE(said.ends_with(kDataDirRemedy + "\n")) << said;
    EXPECT_EQ(std::count(said.begin(), said.end(), '\n'), 1) << said;
    EXPECT_EQ(read_file(out), "");
  }
}

// A system at its limit of threads: whichever thread of the start it refuses, the start ends
// with one line that says what to do, and exit 1; from the thread on which the program listens,
// it runs and stops as ever. The first thread the process asks for is the web toolkit's own,
// made as its library loads, before the program runs: the sweep starts at the second.
TEST(LaunchPaths, AThreadTheSystemRefusesEndsTheStartWithOneLine) {
  TempDir tmp("velmorrith-threads");
  constexpr int kBatch = 6;  // runs side by side: each ends within a fraction of a second
  const std::string remedy = "; the system allows no more threads just now: close some programs, or raise the limit "
                             "of processes (ulimit -u), and try again\n";
  int refused_starts = 0;
  bool listened = false;
  for (int first = 2; !listened && first < 200; first += kBatch) {
    std::vector<std::unique_ptr<Program>> programs;
    for (int n = first; n < first + kBatch; ++n) {
      auto& p = programs.emplace_back(std::make_unique<Program>(tmp.dir / std::to_string(n), "program"));
      ASSERT_TRUE(p->child.spawn({VELMORRITH_BINARY, "--headless", "--data-dir", p->data.string(), "--ipc-port", "0"},
                                 {{"XDG_RUNTIME_DIR", p->runtime.string()}, {"VELMORRITH_DATA_DIR", ""},
                                  {"LD_PRELOAD", VELMORRITH_TEST_IO_STAND_IN},
                                  {"VELMORRITH_TEST_REFUSE_THREADS_FROM", std::to_string(n)}},
                                 p->out, p->err, false));
    }
    for (int i = 0; i < kBatch; ++i) {
      Program& p = *programs[static_cast<std::size_t>(i)];
      SCOPED_TRACE("threads refused from the " + std::to_string(first + i) + "th");
      if (wait_for_ipc_json(p.ipc_file(), p.child, kStartBudget)) {
        listened = true;
        const auto status = p.child.stop();
        ASSERT_TRUE(status && WIFEXITED(*status)) << read_file(p.err);
        EXPECT_EQ(exit_code(*status), 0) << read_file(p.err);
        continue;
      }
      const auto status = p.child.wait_for(kStartBudget);
      ASSERT_TRUE(status) << "the program neither listened nor ended";
      ASSERT_TRUE(WIFEXITED(*status)) << "ended by signal " << WTERMSIG(*status) << ": " << read_file(p.err);
      EXPECT_EQ(exit_code(*status), 1);
      const std::string said = read_file(p.err);
      EXPECT_EQ(std::count(said.begin(), said.end(), '\n'), 1) << said;
      EXPECT_TRUE(said.ends_with(remedy)) << said;
      EXPECT_EQ(read_file(p.out), "");
      ++refused_starts;
    }
  }
  EXPECT_TRUE(listened) << "the program never started";
  // The runtime's pools, the dispatcher, the single instance, the signal waiter, the stores'
  // writers, the samplers, the updater, the tray and the transport: each refused in turn.
  EXPECT_GE(refused_starts, 20);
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
                       "the data folder " + locked.string() + " (from --data-dir) cannot be written in: Permission denied" +
                           kDataDirRemedy},
                 good);
  expect_refused(tmp, {"a data folder in an unwritable one", {"--data-dir", (locked / "data").string()}, {},
                       "the data folder " + (locked / "data").string() + " (from --data-dir) cannot be made: " +
                           locked.string() + " cannot be written in: Permission denied" + kDataDirRemedy},
                 good);
  fs::permissions(locked, fs::perms::owner_all, fs::perm_options::replace);
}

// What else the machine may hold against a start: the loopback port taken by another program,
// and the single-instance lock held by a program that does not answer on its socket (a hung
// one). Each is one line with what to do, and exit 1.
TEST(LaunchPaths, APortTakenOrALockHeldByAProgramThatDoesNotAnswerIsTold) {
  TempDir tmp("velmorrith-held");
  const int taken = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(taken, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::bind(taken, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(taken, 1), 0);
  ASSERT_EQ(::getsockname(taken, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  const std::string port = std::to_string(ntohs(addr.sin_port));

  struct Held {
    std::string name;
    std::vector<std::string> args;
    std::string said;
  };
  Program program(tmp.dir / "p", "program");
  const fs::path run = program.runtime / "velmorrith";
  fs::create_directories(run);
  fs::permissions(run, fs::perms::owner_all, fs::perm_options::replace);
  const std::vector<Held> cases = {
      {"the port taken", {"--ipc-port", port},
       "Velmorrith could not start: could not start the IPC server: could not listen on 127.0.0.1:" + port +
           ": Address already in use; another program uses that port: choose another one, or 0 for any free port\n"},
      {"the lock held, nobody answering", {"--ipc-port", "0"},
       "velmorrith: error while running the Velmorrith desktop shell: single instance: could not reach the running "
       "instance on " + (run / "instance.sock").string() + ": No such file or directory; end it and start again\n"},
  };
  for (const Held& c : cases) {
    SCOPED_TRACE(c.name);
    // The second case: the lock is held here, as by a program that stopped answering.
    velmorrith::support::UniqueFd lock;
    if (&c == &cases.back()) {
      lock = velmorrith::support::UniqueFd(::open((run / "instance.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
      ASSERT_GE(lock.get(), 0);
      ASSERT_EQ(::flock(lock.get(), LOCK_EX | LOCK_NB), 0);
    }
    std::vector<std::string> argv{VELMORRITH_BINARY, "--headless", "--data-dir", program.data.string()};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    Child child;
    ASSERT_TRUE(child.spawn(argv, {{"XDG_RUNTIME_DIR", program.runtime.string()}, {"VELMORRITH_DATA_DIR", ""}},
                            program.out, program.err, false));
    const auto status = child.wait_for(kStartBudget);
    ASSERT_TRUE(status) << "the program did not end";
    ASSERT_TRUE(WIFEXITED(*status)) << "ended by signal " << WTERMSIG(*status) << ": " << read_file(program.err);
    EXPECT_EQ(exit_code(*status), 1);
    EXPECT_EQ(read_file(program.err), c.said);
    EXPECT_FALSE(fs::exists(run / "ipc.json")) << "an ipc.json naming no server";
  }
  ::close(taken);
}

}  // namespace
