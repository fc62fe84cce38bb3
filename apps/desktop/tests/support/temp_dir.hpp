#pragma once
// A fresh folder under /tmp named from `stem` (short, so UNIX socket paths inside it stay within
// their limit), removed with everything in it when the fixture ends.
//
//   TempDir tmp("velmorrith-retrieval");
//   const auto vocab = tmp.write("vocab.txt", "[PAD]\n[UNK]\n");

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>

namespace velmorrith::desktop::testing_live {

struct TempDir {
  std::filesystem::path dir;
  explicit TempDir(const char* stem = "velmorrith-live") {
    std::string tmpl = std::string("/tmp/") + stem + "-XXXXXX";
    if (const char* made = ::mkdtemp(tmpl.data()); made != nullptr) dir = made;
  }
  ~TempDir() {
    std::error_code ec;
    if (!dir.empty()) std::filesystem::remove_all(dir, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  // Writes `bytes` to `name` inside the folder (its parent folders made) and gives its path.
  std::filesystem::path write(const std::string& name, const std::string& bytes) const {
    const std::filesystem::path p = dir / name;
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << bytes;
    return p;
  }
};

}  // namespace velmorrith::desktop::testing_live
