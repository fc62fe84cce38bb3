// The ready flag is process-wide and never cleared by a commit (a runtime library once loaded
// stays), so the one case that opens the gate does it in a process of its own: the others find
// it closed in whatever order the program runs them.
#include "velmorrith/platform/ai_engine.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "velmorrith/platform/onnx_runtime.hpp"

namespace velmorrith::ai_engine {
namespace {

namespace fs = std::filesystem;
using testing::StartsWith;

const fs::path kLibrary = VELMORRITH_ORT_LIBRARY_PATH;
const fs::path kNotOrt = VELMORRITH_TEST_NOT_ORT_LIBRARY;
const fs::path kFakeOrt = VELMORRITH_TEST_FAKE_ORT_LIBRARY;

TEST(ProbeLibrary, AcceptsLibrariesWithTheEntryPointAndRefusesTheRest) {
  EXPECT_TRUE(probe_library(kLibrary).has_value());
  EXPECT_TRUE(probe_library(kFakeOrt).has_value());
  auto no_symbol = probe_library(kNotOrt);
  ASSERT_FALSE(no_symbol);
  EXPECT_THAT(no_symbol.error(), StartsWith("onnxruntime library has no OrtGetApiBase (local_ai_engine_load_failed): "));
  auto missing = probe_library("/nonexistent/libonnxruntime.so.1");
  ASSERT_FALSE(missing);
  EXPECT_THAT(missing.error(), StartsWith("onnxruntime library will not load (local_ai_engine_load_failed): "));
  EXPECT_FALSE(is_ready());
}

TEST(CommitLibrary, AFakeLibraryIsRefusedAndTheGateStaysClosed) {
  auto r = commit_library(kFakeOrt);
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error(), StartsWith("ort::init_from(..).commit() failed: "));
  EXPECT_FALSE(is_ready());
  EXPECT_EQ(ensure_ready().error(), kNotReadyText);
  EXPECT_EQ(committed_path(), std::nullopt);
}

// Ends the process with `what` on stderr and status 1 unless `ok`.
void check(bool ok, const std::string& what) {
  if (ok) return;
  std::fprintf(stderr, "%s\n", what.c_str());
  std::fflush(stderr);
  std::_Exit(1);
}

// The commit and a model run over the real library, in the process it is called in; ends it with
// status 0 when every step held.
[[noreturn]] void commit_and_run_a_model() {
  check(!ensure_ready() && ensure_ready().error() == kNotReadyText, "the gate was open before the commit");
  int fd = ::open(kLibrary.c_str(), O_RDONLY | O_CLOEXEC);
  check(fd >= 0, "the library does not open");
  const fs::path by_fd = "/proc/self/fd/" + std::to_string(fd);
  check(probe_library(by_fd).has_value(), "the probe refused the library through its descriptor");
  auto r = commit_library(by_fd);
  ::close(fd);
  check(r.has_value(), r ? "" : "the commit failed: " + r.error());
  check(is_ready() && ensure_ready().has_value(), "the gate stayed closed after the commit");
  check(committed_path() == by_fd, "the committed path is not the descriptor's");
  auto session = runtime()->open_session(fs::path(VELMORRITH_TEST_MODEL_DIR) / "add.onnx");
  check(session.has_value(), session ? "" : "no session: " + session.error().message);
  const std::vector<platform::ort::FloatTensor> in{{"a", {2}, {1.0f, 2.0f}}, {"b", {2}, {3.0f, 4.0f}}};
  const std::vector<std::string> out_names{"sum"};
  auto out = (*session)->run(in, out_names);
  check(out.has_value(), out ? "" : "the run failed: " + out.error().message);
  check((*out)[0].values == std::vector<float>{4.0f, 6.0f}, "the model's sum is wrong");
  // A second commit keeps the first.
  check(commit_library(kFakeOrt).has_value(), "a second commit failed");
  check(committed_path() == by_fd, "a second commit replaced the first");
  std::_Exit(0);
}

TEST(CommitLibrary, TheRealLibraryCommitsThroughAnOpenDescriptorAndRunsAModel) {
  // A fresh run of this program for this case alone, so the gate it opens stays in that process.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(commit_and_run_a_model(), testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace velmorrith::ai_engine
