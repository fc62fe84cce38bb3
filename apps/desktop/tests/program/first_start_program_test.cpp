// The first start on a fresh data folder: the program makes its stores durable with a few flushes
// to disk, not one for each of the schemas' tens of statements, before it listens, so its first
// answer comes about as soon as on a folder made before. The flushes of the main thread up to
// the moment ipc.json appears are counted by a library preloaded into the program.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "support/live_program.hpp"

using namespace velmorrith::desktop::testing_live;

namespace {

// The sanitizer's options of this run, with the check of the libraries' order left out.
std::string asan_options_with_the_stand_in() {
  const char* given = std::getenv("ASAN_OPTIONS");
  return std::string(given != nullptr && *given != '\0' ? std::string(given) + ":" : "") + "verify_asan_link_order=0";
}

// The main thread's flushes until ipc.json was written, for one start on `p`'s data folder;
// -1 when the program did not start or the count was not written.
long syncs_before_listening(Program& p, const fs::path& count_file, const std::string& name) {
  std::error_code ec;
  fs::remove(count_file, ec);
  fs::remove(p.ipc_file(), ec);
  std::map<std::string, std::string> env = {{"XDG_RUNTIME_DIR", p.runtime.string()},
                                            {"VELMORRITH_DATA_DIR", ""},
                                            {"LD_PRELOAD", VELMORRITH_TEST_IO_STAND_IN},
                                            {"VELMORRITH_TEST_SYNC_COUNT", count_file.string()}};
  // A sanitizer's runtime wants to be the first library loaded; the counter comes before it.
  if (kSanitized) env["ASAN_OPTIONS"] = asan_options_with_the_stand_in();
  Child child;
  const fs::path out = p.data.parent_path() / (name + ".out"), err = p.data.parent_path() / (name + ".err");
  if (!child.spawn({VELMORRITH_BINARY, "--data-dir", p.data.string(), "--ipc-port", "0"}, env, out, err, false)) {
    return -1;
  }
  const auto ipc = wait_for_ipc_json(p.ipc_file(), child, kStartBudget);
  EXPECT_TRUE(ipc) << read_file(err);
  const auto stopped = child.stop();
  EXPECT_TRUE(stopped && exit_code(*stopped) == 0) << read_file(err);
  const std::string text = read_file(count_file);
  if (!ipc || text.empty()) return -1;
  return std::stol(text);
}

}  // namespace

// Each new store is made in one transaction (a database's header, its log and one commit, a few
// flushes each), each new folder is flushed into its parent, and ipc.json itself: some fifteen
// flushes in all. Made statement by statement, the stores took over seventy.
TEST(FirstStart, FlushesItsNewStoresTogetherBeforeItListens) {
  TempDir tmp("velmorrith-first-start");
  ASSERT_FALSE(tmp.dir.empty());
  Program p(tmp.dir, "program");
  const long fresh = syncs_before_listening(p, tmp.dir / "syncs", "fresh");
  const long again = syncs_before_listening(p, tmp.dir / "syncs", "again");
  ASSERT_GE(fresh, 0);
  ASSERT_GE(again, 0);
  // ipc.json's own flush is counted: a start that makes nothing makes that one.
  EXPECT_GE(again, 1);
  EXPECT_LE(fresh, 20) << "an existing folder's start flushed " << again << " times";
  std::printf("flushes before listening: %ld on a fresh data folder, %ld on the same folder again\n", fresh, again);
}
