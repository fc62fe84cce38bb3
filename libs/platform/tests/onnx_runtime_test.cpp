/*
 * Drives the ONNX Runtime wrapper from loading the library to reading tensors, against small
 * generated models. The path is the same throughout: Runtime::load gives a runtime, open_session
 * gives a session for one model file, and run takes named input tensors and the names of the
 * wanted outputs. Each step returns either a value or an error with a message, so a test checks
 * the result before it dereferences it. The error tests compare those messages, and the last test
 * shares one session between two threads to check what a stop request reaches.
 */
#include "velmorrith/platform/onnx_runtime.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <stdlib.h>

#include <pthread.h>
#include <time.h>

#include <atomic>
#include <cmath>
#include <fstream>
#include <stop_token>
#include <thread>

#include "velmorrith/support_testing/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using namespace velmorrith::platform::ort;
using testing::HasSubstr;
using testing::StartsWith;
using velmorrith::testing::TempDir;

const fs::path kLibrary = VELMORRITH_ORT_LIBRARY_PATH;
// A model with the inputs a and b and the output sum, added element by element. The error tests
// use it too, so that what is wrong lies in the call and not in the model.
const fs::path kAddModel = fs::path(VELMORRITH_TEST_MODEL_DIR) / "add.onnx";

TEST(OnnxRuntime, LoadsThePinnedRuntimeAndRunsAGeneratedModel) {
  auto runtime = Runtime::load(kLibrary);
  ASSERT_TRUE(runtime.has_value()) << runtime.error().message;
  EXPECT_EQ((*runtime)->version(), "1.22.0");

  auto session = (*runtime)->open_session(kAddModel);
  ASSERT_TRUE(session.has_value()) << session.error().message;
  EXPECT_EQ((*session)->input_names(), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ((*session)->output_names(), (std::vector<std::string>{"sum"}));

  const std::vector<std::string> outputs{"sum"};
  {
    // Expected sums: 1.5 + 2.5 = 4, -2 + 2 = 0, 3000000 + 1 = 3000001 and 0.25 - 0.75 = -0.5. A
    // float holds each of these exactly (whole numbers are exact up to 16777216), so the results
    // can be compared without a tolerance.
    const std::vector<FloatTensor> inputs{{"a", {4}, {1.5f, -2.0f, 3e6f, 0.25f}}, {"b", {4}, {2.5f, 2.0f, 1.0f, -0.75f}}};
    auto out = (*session)->run(inputs, outputs);
    ASSERT_TRUE(out.has_value()) << out.error().message;
    ASSERT_EQ(out->size(), 1u);
    EXPECT_EQ((*out)[0].name, "sum");
    EXPECT_EQ((*out)[0].shape, (std::vector<std::int64_t>{4}));
    EXPECT_EQ((*out)[0].values, (std::vector<float>{4.0f, 0.0f, 3000001.0f, -0.5f}));
  }
  {
    // The length is a free dimension of the model; the inputs may come in any order.
    const std::vector<FloatTensor> inputs{{"b", {1}, {-7.0f}}, {"a", {1}, {10.0f}}};
    // The same session now takes length 1 after length 4: 10 + (-7) = 3.
    auto out = (*session)->run(inputs, outputs);
    ASSERT_TRUE(out.has_value()) << out.error().message;
    EXPECT_EQ((*out)[0].values, (std::vector<float>{3.0f}));
  }
}

TEST(OnnxRuntime, LoaderErrorsNameTheCause) {
  // One way for loading to fail, with the complete message it must give.
  struct Case {
    fs::path library;
    std::string expected_version;
    std::string error;
  };
  const fs::path missing = fs::path(VELMORRITH_TEST_TMP) / "no-such-dir" / "libonnxruntime.so.1";
  // The cases fail at successive stages: no file at the path, a file without the entry symbol, and
  // the real library asked for a version it does not have. The last message has to name both the
  // expected and the found version.
  const Case cases[] = {
      {missing, "1.22.0", "ONNX Runtime library not found: " + missing.string()},
      {VELMORRITH_TEST_NOT_ORT_LIBRARY, "1.22.0",
       std::string(VELMORRITH_TEST_NOT_ORT_LIBRARY) +
           " is not an ONNX Runtime library: the symbol OrtGetApiBase is missing"},
      {kLibrary, "9.9.9", "wrong ONNX Runtime version in " + kLibrary.string() + ": expected 9.9.9, found 1.22.0"},
  };
  for (const auto& c : cases) {
    auto r = Runtime::load(c.library, c.expected_version);
    ASSERT_FALSE(r.has_value()) << c.library;
    EXPECT_EQ(r.error().message, c.error);
  }
}

TEST(OnnxRuntime, ModelAndRunErrorsNameTheCause) {
  auto runtime = Runtime::load(kLibrary);
  ASSERT_TRUE(runtime.has_value()) << runtime.error().message;
  TempDir dir{"ort"};

  const fs::path missing = dir.path() / "absent.onnx";
  EXPECT_EQ((*runtime)->open_session(missing).error().message, "model file not found: " + missing.string());

  const fs::path garbage = dir.path() / "garbage.onnx";
  std::ofstream(garbage) << "this is not a model";
  auto bad = (*runtime)->open_session(garbage);
  ASSERT_FALSE(bad.has_value());
  EXPECT_THAT(bad.error().message, StartsWith("could not load model " + garbage.string() + ": "));
  // The prefix alone is not enough: some text giving the cause must follow it. That text is not
  // compared, since its wording is not the wrapper's own.
  EXPECT_GT(bad.error().message.size(), ("could not load model " + garbage.string() + ": ").size());

  auto session = (*runtime)->open_session(kAddModel);
  ASSERT_TRUE(session.has_value()) << session.error().message;
  const std::vector<std::string> outputs{"sum"};

  // Shape [3] needs 3 values and 'a' brings 2, while 'b' is consistent, so the message must single
  // out 'a'. It is compared whole and lacks the "could not run model" prefix of the two cases
  // below.
  const std::vector<FloatTensor> short_input{{"a", {3}, {1.0f, 2.0f}}, {"b", {3}, {1.0f, 2.0f, 3.0f}}};
  EXPECT_EQ((*session)->run(short_input, outputs).error().message, "input 'a' has 2 values but shape [3] needs 3");

  const std::vector<FloatTensor> wrong_name{{"a", {1}, {1.0f}}, {"c", {1}, {1.0f}}};
  auto r = (*session)->run(wrong_name, outputs);
  ASSERT_FALSE(r.has_value());
  EXPECT_THAT(r.error().message, StartsWith("could not run model " + kAddModel.string() + ": "));
  EXPECT_THAT(r.error().message, HasSubstr("input name: c"));

  // Each tensor matches its own shape here, so the value count gives no reason to refuse. Lengths
  // 2 and 3 cannot be added, nor can either be broadcast to the other as a length of 1 could, so
  // the run itself must fail.
  const std::vector<FloatTensor> mismatched{{"a", {2}, {1.0f, 2.0f}}, {"b", {3}, {1.0f, 2.0f, 3.0f}}};
  r = (*session)->run(mismatched, outputs);
  ASSERT_FALSE(r.has_value());
  EXPECT_THAT(r.error().message, StartsWith("could not run model " + kAddModel.string() + ": "));
}

TEST(OnnxRuntime, RunsInt64InputsWithThreadSettings) {
  auto runtime = Runtime::load(kLibrary);
  ASSERT_TRUE(runtime.has_value()) << runtime.error().message;
  SessionConfig config;
  config.intra_op_threads = 2;
  config.inter_op_threads = 1;
  // The value "0" makes the runtime's idle pool threads sleep while they wait for work instead of
  // spinning on a processor.
  config.config_entries = {{"session.intra_op.allow_spinning", "0"}, {"session.inter_op.allow_spinning", "0"}};
  auto session = (*runtime)->open_session(fs::path(VELMORRITH_TEST_MODEL_DIR) / "embedder.onnx", config);
  ASSERT_TRUE(session.has_value()) << session.error().message;

  // Integer inputs leave the third field, the float values, empty and put their values in the
  // fourth, with the last field true. The float inputs of the slow model below do the reverse.
  const std::vector<InputTensor> inputs{
      {"input_ids", {1, 2}, {}, {5, 6}, true},
      {"attention_mask", {1, 2}, {}, {1, 1}, true},
      {"token_type_ids", {1, 2}, {}, {0, 0}, true},
  };
  const std::vector<std::string> outputs{"last_hidden_state"};
  auto out = (*session)->run(inputs, outputs);
  ASSERT_TRUE(out.has_value()) << out.error().message;
  EXPECT_EQ((*out)[0].shape, (std::vector<std::int64_t>{1, 2, 384}));
  // 1 x 2 x 384 = 768 values. The size is asserted because the first element is read next.
  ASSERT_EQ((*out)[0].values.size(), 768u);
  // Row 5 of the generated table, dimension 0: sin(6 * 1 * 0.013).
  EXPECT_FLOAT_EQ((*out)[0].values[0], static_cast<float>(std::sin(6 * 0.013)));

  // A misspelt configuration key is refused when the session is made.
  SessionConfig bad;
  bad.config_entries = {{"", "0"}};
  EXPECT_FALSE((*runtime)->open_session(fs::path(VELMORRITH_TEST_MODEL_DIR) / "embedder.onnx", bad).has_value());
}

// Processor time the thread has used, in milliseconds.
double thread_cpu_ms(pthread_t thread) {
  clockid_t clock{};
  // A failed lookup counts as no time used, so a caller that polls for a minimum keeps waiting
  // instead of going on too early.
  if (::pthread_getcpuclockid(thread, &clock) != 0) return 0;
  timespec t{};
  ::clock_gettime(clock, &t);
  // Seconds and nanoseconds are joined into milliseconds: 0 s and 50000000 ns give 50.
  return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_nsec) / 1e6;
}

// One session run from two threads at once: a stop asked for while a long run computes ends it
// (a run of the generated slow model takes tens of seconds whole), and the other run, which was
// given no stop, gives its full result.
TEST(OnnxRuntime, AStopEndsTheRunUnderWayAndNoOtherRunOfTheSession) {
  auto runtime = Runtime::load(kLibrary);
  ASSERT_TRUE(runtime.has_value()) << runtime.error().message;
  SessionConfig config;
  config.intra_op_threads = 1;  // each run computes on its caller's thread alone
  config.inter_op_threads = 1;
  auto session = (*runtime)->open_session(fs::path(VELMORRITH_TEST_MODEL_DIR) / "slow.onnx", config);
  ASSERT_TRUE(session.has_value()) << session.error().message;
  const std::vector<std::string> outputs{"y"};
  // The long input has 4096 x 256 = 1048576 values, against 3 x 256 = 768 for the short one.
  constexpr std::int64_t kWidth = 256, kLongRows = 4096;

  std::stop_source stop;
  // The thread id is stored before the flag is set, and the main thread reads the id after it has
  // seen the flag, so it asks for the processor time of a thread that is really known.
  std::atomic<pthread_t> long_thread{};
  std::atomic<bool> long_started{false};
  // Starts as an error because the type needs some state before the run ends. The runner writes it
  // without a lock, so it may be read only after the join.
  Result<std::vector<FloatTensor>> long_run = std::unexpected(Error{"not run"});
  std::thread runner([&] {
    long_thread = ::pthread_self();
    long_started = true;
    const std::vector<InputTensor> inputs{{"x", {kLongRows, kWidth}, std::vector<float>(kLongRows * kWidth, 1.0f), {}, false}};
    RunControl control;
    // Only this run gets the token. The stop source is captured by reference and must outlive the
    // thread, which the join below ensures.
    control.stop = stop.get_token();
    long_run = (*session)->run(inputs, outputs, control);
  });
  while (!long_started.load()) std::this_thread::yield();
  // Inside the run once it has computed for a while: what comes before it takes microseconds.
  while (thread_cpu_ms(long_thread.load()) < 50) std::this_thread::yield();

  std::vector<float> x(3 * kWidth);
  // Gives the whole numbers -3 to 3 in turn. As 256 is not a multiple of 7 the rows differ: row 0
  // starts at -3, and row 1, at index 256, starts at 256 % 7 - 3 = 1. Rows swapped or repeated
  // would therefore show in the comparison.
  for (std::size_t i = 0; i < x.size(); ++i) x[i] = static_cast<float>(i % 7) - 3.0f;
  const std::vector<InputTensor> short_inputs{{"x", {3, kWidth}, x, {}, false}};
  // Made on this thread while the runner is still inside the same session, with no RunControl and
  // so no stop token.
  auto short_run = (*session)->run(short_inputs, outputs);

  stop.request_stop();
  // The join comes before the assertions: an assertion that returned early with the thread still
  // joinable would end the whole process in the destructor of std::thread.
  runner.join();
  ASSERT_FALSE(long_run.has_value());
  EXPECT_THAT(long_run.error().message, HasSubstr(std::string(kStoppedText)));
  ASSERT_TRUE(short_run.has_value()) << short_run.error().message;
  EXPECT_EQ((*short_run)[0].values, x) << "a product with the identity leaves the input as it is";

  // A stop asked for before the run: it does not start.
  const std::vector<InputTensor> one_row{{"x", {1, kWidth}, std::vector<float>(kWidth, 2.0f), {}, false}};
  RunControl stopped;
  // A stop source cannot be reset, so a token taken from it now is already stopped when the run
  // receives it.
  stopped.stop = stop.get_token();
  auto refused = (*session)->run(one_row, outputs, stopped);
  ASSERT_FALSE(refused.has_value());
  EXPECT_THAT(refused.error().message, HasSubstr(std::string(kStoppedText)));
}

}  // namespace
