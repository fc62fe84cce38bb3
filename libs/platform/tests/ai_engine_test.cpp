// The ready flag is process-wide and never cleared by a commit: ctest runs each case in a
// process of its own, so each starts with the gate closed.
#include "velmorrith/platform/ai_engine.hpp"

#include <fcntl.h>
#include <unistd.h>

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

TEST(CommitLibrary, TheRealLibraryCommitsThroughAnOpenDescriptorAndRunsAModel) {
  EXPECT_EQ(ensure_ready().error(), kNotReadyText);
  int fd = ::open(kLibrary.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  const fs::path by_fd = "/proc/self/fd/" + std::to_string(fd);
  ASSERT_TRUE(probe_library(by_fd));
  auto r = commit_library(by_fd);
  ::close(fd);
  ASSERT_TRUE(r) << r.error();
  EXPECT_TRUE(is_ready());
  EXPECT_TRUE(ensure_ready().has_value());
  EXPECT_EQ(committed_path(), by_fd);
  auto session = runtime()->open_session(fs::path(VELMORRITH_TEST_MODEL_DIR) / "add.onnx");
  ASSERT_TRUE(session) << session.error().message;
  const std::vector<platform::ort::FloatTensor> in{{"a", {2}, {1.0f, 2.0f}}, {"b", {2}, {3.0f, 4.0f}}};
  const std::vector<std::string> out_names{"sum"};
  auto out = (*session)->run(in, out_names);
  ASSERT_TRUE(out) << out.error().message;
  EXPECT_EQ((*out)[0].values, (std::vector<float>{4.0f, 6.0f}));
  // A second commit keeps the first.
  EXPECT_TRUE(commit_library(kFakeOrt).has_value());
  EXPECT_EQ(committed_path(), by_fd);
}

}  // namespace
}  // namespace velmorrith::ai_engine
