#pragma once
// A fresh directory under the test scratch folder (VELMORRITH_TEST_TMP), named from `prefix`,
// removed with everything in it when the fixture ends. A directory that cannot be made fails
// the test.
//
//   velmorrith::testing::TempDir dir{"ort"};
//   std::ofstream(dir.path() / "garbage.onnx") << "not a model";

#include <stdlib.h>

#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

#include <gtest/gtest.h>

namespace velmorrith::testing {

class TempDir {
 public:
  explicit TempDir(std::string_view prefix) {
    std::filesystem::create_directories(VELMORRITH_TEST_TMP);
    std::string templ = (std::filesystem::path(VELMORRITH_TEST_TMP) / (std::string(prefix) + "-XXXXXX")).string();
    if (::mkdtemp(templ.data()) == nullptr) ADD_FAILURE() << "cannot make a directory from " << templ;
    else path_ = templ;
  }
  ~TempDir() {
    std::error_code ec;
    if (!path_.empty()) std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

}  // namespace velmorrith::testing
