// The running program answers the inference-engine and model commands through its real IPC, as
// the main window: the runtime was committed at start and the five models are listed.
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

}  // namespace
}  // namespace velmorrith::desktop::testing_live
