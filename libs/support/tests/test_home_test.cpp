// The test harness runs every test with a home, XDG folders and temporary folder of its own under
// the build's test folder, so no test reads or writes the developer's own or the machine's.
#include <cstdlib>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

namespace {

namespace fs = std::filesystem;

TEST(TestHarness, HomeXdgFoldersAndTmpdirAreTheTestsOwn) {
  // VELMORRITH_TEST_TMP is <build>/test-tmp; the harness's folders are under <build>/test-homes.
  const fs::path homes = fs::path(VELMORRITH_TEST_TMP).parent_path() / "test-homes";
  const char* home = std::getenv("HOME");
  ASSERT_NE(home, nullptr);
  const fs::path own = fs::path(home).parent_path();
  EXPECT_EQ(own.parent_path(), homes) << "HOME is " << home << " (run the tests through ctest)";
  for (const char* name : {"XDG_CONFIG_HOME", "XDG_CACHE_HOME", "XDG_DATA_HOME", "XDG_STATE_HOME", "XDG_RUNTIME_DIR",
                           "TMPDIR"}) {
    const char* v = std::getenv(name);
    ASSERT_NE(v, nullptr) << name;
    EXPECT_EQ(fs::path(v).parent_path(), own) << name << " is " << v;
    EXPECT_TRUE(fs::is_directory(v)) << name;
  }
  // Only this test's user may enter its runtime directory, as the XDG rules ask.
  EXPECT_EQ(fs::status(std::getenv("XDG_RUNTIME_DIR")).permissions() & fs::perms::all, fs::perms::owner_all);
}

}  // namespace
