#pragma once
// The generated sentence embedders of the tests, loaded in-process: the model file `model` of
// the test model folder over the vocabulary `vocab` (one token a line), with the pinned ONNX
// Runtime committed to the process first (once; a later commit would keep it anyway). Empty
// when the runtime or the model does not load, which the caller's test reports.
//
// commit_test_runtime alone serves the tests whose in-process program loads its own models.
//
//   static auto tiny = testing_embedders::load_test_embedder("embedder.onnx", "[PAD]\n[UNK]\n...");

#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <system_error>

#include <gtest/gtest.h>

#include "velmorrith/local-retrieval/embedding.hpp"
#include "velmorrith/platform/ai_engine.hpp"
#include "velmorrith/platform/onnx_runtime.hpp"

namespace velmorrith::desktop::testing_embedders {

// The pinned ONNX Runtime loaded and committed to the process, once; false when it does not load.
inline bool commit_test_runtime() {
  static const bool committed = [] {
    auto runtime = platform::ort::Runtime::load(VELMORRITH_ORT_LIBRARY_PATH);
    if (!runtime) return false;
    ai_engine::commit(*runtime);
    return true;
  }();
  return committed;
}

inline std::shared_ptr<embedding::Embedder> load_test_embedder(const std::string& model, const std::string& vocab) {
  if (!commit_test_runtime()) return nullptr;
  static std::atomic<int> made{0};
  const std::filesystem::path file = std::filesystem::path(::testing::TempDir()) /
                                     ("embedder-vocab-" + std::to_string(::getpid()) + "-" + std::to_string(made++) + ".txt");
  std::ofstream(file) << vocab;
  auto e = embedding::Embedder::load(std::filesystem::path(VELMORRITH_TEST_MODEL_DIR) / model, file);
  std::error_code ec;
  std::filesystem::remove(file, ec);  // read whole by the load
  return e ? *e : nullptr;
}

}  // namespace velmorrith::desktop::testing_embedders
