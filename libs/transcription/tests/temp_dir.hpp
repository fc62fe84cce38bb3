#pragma once
// A fresh directory under the test scratch folder (VELMORRITH_TEST_TMP), named from `prefix`,
// removed with everything in it when the fixture ends.

#include <stdlib.h>

#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

namespace velmorrith::transcription::testing {

class TempDir {
 public:
  explicit TempDir(std::string_view prefix) {
    std::filesystem::create_directories(VELMORRITH_TEST_TMP);
    std::string templ = (std::filesystem::path(VELMORRITH_TEST_TMP) / (std::string(prefix) + "-XXXXXX")).string();
    path_ = ::mkdtemp(templ.data());
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

}  // namespace velmorrith::transcription::testing
