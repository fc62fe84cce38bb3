#pragma once
// The document helper the extraction benches run: the one VELMORRITH_EXTRACT_HELPER names in the
// environment, else the build's, else the one beside the bench's build folder.

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>

#include "velmorrith/doc-extract/extract.hpp"

namespace velmorrith::bench {

// Points extraction at that helper, keeping the library's limits, and gives its path; nothing,
// with a line on stderr naming `bench`, when the helper is not there.
inline std::optional<std::filesystem::path> use_extract_helper(const char* bench) {
  namespace fs = std::filesystem;
  fs::path helper;
  if (const char* env = std::getenv("VELMORRITH_EXTRACT_HELPER"); env && *env) {
    helper = env;
  } else {
#ifdef VELMORRITH_EXTRACT_HELPER
    helper = VELMORRITH_EXTRACT_HELPER;
#else
    helper = fs::read_symlink("/proc/self/exe").parent_path().parent_path() / "apps" / "extract" / "velmorrith-extract";
#endif
  }
  if (!fs::exists(helper)) {
    std::fprintf(stderr, "%s: the helper %s is missing; build velmorrith-extract first\n", bench, helper.c_str());
    return std::nullopt;
  }
  doc_extract::RunnerConfig config = doc_extract::runner_config();
  config.helper_path = helper;
  doc_extract::set_runner_config(config);
  return helper;
}

}  // namespace velmorrith::bench
