#pragma once
// A fresh directory under the test scratch folder (VELMORRITH_TEST_TMP), named from `prefix`:
// TempDir removes it with everything in it when the fixture ends, make_temp_dir leaves that to
// the test. A directory that cannot be made fails the test.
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

// "<prefix>-XXXXXX" made anew under the scratch folder and left for the test to remove; a folder
// that cannot be made fails the test that asked.
inline std::filesystem::path make_temp_dir(std::string_view prefix) {
  const std::filesystem::path base = VELMORRITH_TEST_TMP;
  std::filesystem::create_directories(base);
  std::string pattern = (base / (std::string(prefix) + "-XXXXXX")).string();
  if (::mkdtemp(pattern.data()) == nullptr) ADD_FAILURE() << "mkdtemp failed";
  return std::filesystem::path(pattern);
}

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
