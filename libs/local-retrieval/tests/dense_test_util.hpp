#pragma once
// Shared fixtures of the embedder, pair-model and dense tests: a fresh temporary directory,
// the committed ONNX Runtime, and a scripted inference session.

#include <gtest/gtest.h>

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "velmorrith/local-retrieval/inference.hpp"
#include "velmorrith/platform/ai_engine.hpp"
#include "velmorrith/platform/onnx_runtime.hpp"

namespace velmorrith::dense_testing {

namespace fs = std::filesystem;

class TempDir {
 public:
  TempDir() {
    fs::create_directories(VELMORRITH_TEST_TMP);
    std::string templ = (fs::path(VELMORRITH_TEST_TMP) / "dense-XXXXXX").string();
    if (::mkdtemp(templ.data()) == nullptr) ADD_FAILURE() << "mkdtemp failed";
    path_ = templ;
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }
  fs::path write(const std::string& name, const std::string& content) const {
    const fs::path p = path_ / name;
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << content;
    return p;
  }

 private:
  fs::path path_;
};

inline fs::path model_path(const std::string& stem) { return fs::path(VELMORRITH_TEST_MODEL_DIR) / (stem + ".onnx"); }

// Loads the pinned runtime and opens the readiness gate.
inline void commit_runtime() {
  auto runtime = platform::ort::Runtime::load(VELMORRITH_ORT_LIBRARY_PATH);
  ASSERT_TRUE(runtime.has_value()) << runtime.error().message;
  ai_engine::commit(*runtime);
}

// A session whose run is scripted by the test; it records every call's inputs.
class FakeSession final : public inference::Session {
 public:
  using Script = std::function<std::expected<std::vector<inference::FloatOutput>, std::string>(
      std::span<const inference::Int64Input>)>;
  FakeSession(Script script, std::vector<std::vector<inference::Int64Input>>* calls)
      : script_(std::move(script)), calls_(calls) {}

  std::expected<std::vector<inference::FloatOutput>, std::string> run(
      std::span<const inference::Int64Input> inputs) override {
    if (calls_ != nullptr) calls_->emplace_back(inputs.begin(), inputs.end());
    return script_(inputs);
  }

 private:
  Script script_;
  std::vector<std::vector<inference::Int64Input>>* calls_;
};

}  // namespace velmorrith::dense_testing
