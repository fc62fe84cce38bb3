// The real binary started under a permissive umask: the data directory and everything it writes
// there are the user's alone, and a data directory left wider than that is narrowed at start.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "support/live_program.hpp"

using namespace velmorrith::desktop::testing_live;

namespace {

// Restores the test process's umask however the test ends.
struct Umask {
  mode_t old;
  explicit Umask(mode_t m) : old(::umask(m)) {}
  ~Umask() { ::umask(old); }
};

constexpr auto kShared = fs::perms::group_all | fs::perms::others_all;

TEST(DataModes, EverythingTheProgramWritesIsTheUsersAlone) {
  TempDir tmp("velmorrith-modes");
  ASSERT_FALSE(tmp.dir.empty());
  Program p(tmp.dir, "program");
  // An existing data directory as an earlier version left it: readable by everyone.
  fs::permissions(p.data, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                              fs::perms::others_read | fs::perms::others_exec,
                  fs::perm_options::replace);
  {
    Umask open_umask(022);
    // No runtime directory: the program keeps its ipc.json under the data directory's run/.
    std::vector<std::string> argv{VELMORRITH_BINARY, "--data-dir", p.data.string(), "--ipc-port", "0"};
    ASSERT_TRUE(p.child.spawn(argv, {{"XDG_RUNTIME_DIR", ""}, {"VELMORRITH_DATA_DIR", ""}}, p.out, p.err, false));
  }
  auto ipc = wait_for_ipc_json(p.data / "run" / "ipc.json", p.child, kStartBudget);
  ASSERT_TRUE(ipc) << read_file(p.err);
  auto reply = call_command(*ipc, "capture_session_is_active", "main");
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 200);
  auto st = p.child.stop();
  ASSERT_TRUE(st);
  EXPECT_EQ(exit_code(*st), 0) << read_file(p.err);

  EXPECT_EQ(fs::status(p.data).permissions() & fs::perms::all, fs::perms::owner_all);
  std::vector<std::string> seen;
  for (const auto& e : fs::recursive_directory_iterator(p.data)) {
    const auto mode = e.symlink_status().permissions();
    EXPECT_EQ(mode & kShared, fs::perms::none) << e.path() << " is open to others";
    seen.push_back(e.path().filename().string());
  }
  // The stores written at start are among what was checked.
  for (const char* name : {"local-retrieval.sqlite3", "private-sessions.sqlite3", "run"}) {
    EXPECT_NE(std::find(seen.begin(), seen.end(), name), seen.end()) << name << " was not written";
  }
}

}  // namespace
