// The running program answers the inference-engine and model commands through its real IPC, as
// the main window: the runtime was committed at start and the five models are listed.
#include <dlfcn.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/live_program.hpp"

namespace velmorrith::desktop::testing_live {
namespace {

using ::testing::StartsWith;

TEST(EngineIpc, TheRunningProgramIsReadyAndListsFiveModels) {
  TempDir tmp("velmorrith-engine");
  ASSERT_FALSE(tmp.dir.empty());
  Program p(tmp.dir, "engine");
  ASSERT_TRUE(p.start());
  auto ipc = wait_for_ipc_json(p.ipc_file(), p.child, kStartBudget);
  ASSERT_TRUE(ipc) << read_file(p.err);

  auto status = call_command(*ipc, "local_ai_engine_status", "main");
  ASSERT_TRUE(status);
  EXPECT_EQ(status->status, 200);
  EXPECT_EQ(status->body, R"({"ready":true})");
  auto retry = call_command(*ipc, "local_ai_engine_retry", "main");
  ASSERT_TRUE(retry);
  EXPECT_EQ(retry->body, R"({"ready":true})");

  auto models = call_command(*ipc, "models_state", "main");
  ASSERT_TRUE(models);
  auto v = json::parse(models->body);
  ASSERT_TRUE(v) << models->body;
  const json::Value* list = v->find("models");
  ASSERT_TRUE(list != nullptr && list->if_array() != nullptr) << models->body;
  ASSERT_EQ(list->if_array()->size(), 6u);
  const char* ids[] = {"embedder", "reranker", "answer_check", "repeat_check", "multilingual_rerank", "voice_activity"};
  for (std::size_t i = 0; i < 6; ++i) {
    const auto& e = (*list->if_array())[i];
    EXPECT_EQ(*e.find("id")->if_string(), ids[i]);
    EXPECT_EQ(*e.find("status")->if_string(), "waiting");
  }
  // Nothing was downloaded or created for the runtime: the build's copy was used.
  EXPECT_FALSE(fs::exists(p.data / "onnxruntime"));

  auto st = p.child.stop();
  ASSERT_TRUE(st);
  EXPECT_EQ(exit_code(*st), 0) << read_file(p.err);
}

// The build's dependency cache, where the runtime and the recognizer's library were fetched.
fs::path dependency_cache() { return fs::path(VELMORRITH_ORT_LIBRARY_PATH).parent_path().parent_path().parent_path(); }

// Runs `program` with the dependency cache out of sight (a tmpfs mounted over it in a private
// mount namespace) and a home and cache folder of its own, as another user or an emptied cache
// would have it. False when this machine cannot make such a namespace (`why` says what stopped it).
bool start_without_the_cache(Program& p, const fs::path& program, const fs::path& home, std::string& why) {
  Child probe;
  const fs::path out = home / "probe.out", err = home / "probe.err";
  fs::create_directories(home);
  if (!probe.spawn({"/usr/bin/unshare", "--user", "--map-root-user", "--mount", "/bin/sh", "-c",
                    "mount -t tmpfs velmorrith-hidden \"$1\"", "sh", dependency_cache().string()},
                   {}, out, err, false)) {
    why = "unshare could not be started";
    return false;
  }
  auto st = probe.wait_for(30s);
  if (!st || exit_code(*st) != 0) {
    why = read_file(err).empty() ? std::string("unshare --user --mount failed") : read_file(err);
    return false;
  }
  const std::vector<std::string> argv{"/usr/bin/unshare", "--user", "--map-root-user", "--mount", "/bin/sh", "-c",
                                      "mount -t tmpfs velmorrith-hidden \"$1\" && shift && exec \"$@\"", "sh",
                                      dependency_cache().string(), program.string(), "--data-dir", p.data.string(),
                                      "--ipc-port", "0"};
  return p.child.spawn(argv,
                       {{"XDG_RUNTIME_DIR", p.runtime.string()}, {"VELMORRITH_DATA_DIR", ""}, {"HOME", home.string()},
                        {"XDG_CACHE_HOME", (home / ".cache").string()}, {"VELMORRITH_DIAGNOSTICS", "1"}},
                       p.out, p.err, true);
}

// The libraries the program loads travel with the build: without the cache it was built from, the
// runtime copied beside the program is committed and the recognizer's library beside it opens; a
// program copied without them says why it has no engine, in its status reply and diagnostics.
TEST(EngineIpc, TheBuildDoesNotLeanOnItsDependencyCache) {
  TempDir tmp("velmorrith-nocache");
  ASSERT_FALSE(tmp.dir.empty());
  const fs::path beside = fs::canonical(VELMORRITH_BINARY).parent_path();
  {
    Program p(tmp.dir, "built");
    std::string why;
    if (!start_without_the_cache(p, VELMORRITH_BINARY, tmp.dir / "home", why)) GTEST_SKIP() << why;
    auto ipc = wait_for_ipc_json(p.ipc_file(), p.child, kStartBudget);
    ASSERT_TRUE(ipc) << read_file(p.err);
    auto status = call_command(*ipc, "local_ai_engine_status", "main");
    ASSERT_TRUE(status);
    EXPECT_EQ(status->body, R"({"ready":true})") << read_file(p.err);
    const std::string maps = read_file("/proc/" + std::to_string(p.child.pid()) + "/maps");
    EXPECT_NE(maps.find((beside / "onnxruntime" / "libonnxruntime.so.1").string()), std::string::npos) << maps;
    EXPECT_EQ(maps.find(dependency_cache().string()), std::string::npos) << maps;
    EXPECT_FALSE(fs::exists(p.data / "onnxruntime"));
    auto st = p.child.stop();
    ASSERT_TRUE(st);
    EXPECT_EQ(exit_code(*st), 0) << read_file(p.err);
  }
  // The recognizer's library opens from beside the program, with the runtime it links there.
  const fs::path sherpa = beside / "sherpa-onnx" / "libsherpa-onnx-c-api.so";
  // Kept mapped after dlclose: what its initialisers allocate for the life of the process is then
  // still named by its frames when the leak checker looks at the end, instead of an unloaded
  // library's bare addresses that no suppression can match.
  void* handle = ::dlopen(sherpa.c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
  EXPECT_NE(handle, nullptr) << ::dlerror();
  if (handle != nullptr) {
    EXPECT_NE(::dlsym(handle, "SherpaOnnxCreateOnlineRecognizer"), nullptr);
    ::dlclose(handle);
  }
  // The program alone, copied without its libraries: no engine, and the reply and diagnostics say
  // why. A cached runtime that cannot be read ends the start without a download.
  const fs::path alone = tmp.dir / "copied";
  fs::create_directories(alone);
  fs::copy_file(VELMORRITH_BINARY, alone / "velmorrith");
  Program p(tmp.dir, "alone");
  fs::create_directories(p.data / "onnxruntime" / "1.22.0" / "libonnxruntime.so.1");
  std::string why;
  ASSERT_TRUE(start_without_the_cache(p, alone / "velmorrith", tmp.dir / "home", why)) << why;
  auto ipc = wait_for_ipc_json(p.ipc_file(), p.child, kStartBudget);
  ASSERT_TRUE(ipc) << read_file(p.err);
  auto status = call_command(*ipc, "local_ai_engine_status", "main");
  ASSERT_TRUE(status);
  auto v = json::parse(status->body);
  ASSERT_TRUE(v) << status->body;
  EXPECT_EQ(json::get_bool(*v, "ready").value_or(true), false) << status->body;
  EXPECT_EQ(json::get_string(*v, "error").value_or(""),
            "the on-device AI engine's library is not beside the program, and it could not be fetched")
      << status->body;
  const std::string err = read_file(p.err);
  EXPECT_NE(err.find("[AE-02] no inference runtime beside the program at " +
                     (fs::canonical(alone) / "onnxruntime" / "libonnxruntime.so.1").string()),
            std::string::npos)
      << err;
  EXPECT_NE(err.find("[AE-01] "), std::string::npos) << err;
  auto st = p.child.stop();
  ASSERT_TRUE(st);
  EXPECT_EQ(exit_code(*st), 0) << err;
}

}  // namespace
}  // namespace velmorrith::desktop::testing_live
