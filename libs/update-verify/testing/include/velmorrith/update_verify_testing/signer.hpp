#pragma once
// An independent signer for the tests: Debian's minisign, with a key pair made in a private
// folder when the test runs (no key is ever committed).
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "velmorrith/support/base64.hpp"

namespace velmorrith::update_verify::testing {

namespace fs = std::filesystem;

inline std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

inline void spit(const fs::path& p, std::string_view bytes) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

struct TempFolder {
  fs::path dir;
  TempFolder() {
    char tmpl[] = "/tmp/velmorrith-update-XXXXXX";
    if (::mkdtemp(tmpl) == nullptr) throw std::runtime_error("mkdtemp failed");
    dir = tmpl;
  }
  ~TempFolder() {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;
};

// Runs minisign with fixed arguments (paths are private temporary folders: no quoting needed).
inline void minisign(const std::string& args) {
  const std::string command = "minisign " + args + " >/dev/null 2>&1";
  if (std::system(command.c_str()) != 0) throw std::runtime_error("minisign failed: " + args);
}

class Signer {
 public:
  Signer() {
    minisign("-G -W -p " + pub().string() + " -s " + sec().string());
    public_key_b64_ = support::base64_encode(slurp(pub()));
  }

  // Base64 of the public key file, as the program's configuration holds it.
  [[nodiscard]] const std::string& public_key() const { return public_key_b64_; }

  // Base64 of the signature file of `data` with that trusted comment; `legacy` signs the data
  // itself instead of its digest.
  [[nodiscard]] std::string sign(std::string_view data, const std::string& trusted_comment, bool legacy = false) const {
    const fs::path file = folder_.dir / "data";
    const fs::path sig = folder_.dir / "data.minisig";
    spit(file, data);
    fs::remove(sig);
    minisign(std::string("-S ") + (legacy ? "-l " : "") + "-W -s " + sec().string() + " -m " + file.string() + " -x " +
             sig.string() + " -t '" + trusted_comment + "'");
    return support::base64_encode(slurp(sig));
  }

  [[nodiscard]] fs::path pub() const { return folder_.dir / "key.pub"; }
  [[nodiscard]] fs::path sec() const { return folder_.dir / "key.sec"; }
  [[nodiscard]] const fs::path& dir() const { return folder_.dir; }

 private:
  TempFolder folder_;
  std::string public_key_b64_;
};

inline std::vector<std::uint8_t> bytes_of(std::string_view s) { return {s.begin(), s.end()}; }

}  // namespace velmorrith::update_verify::testing
