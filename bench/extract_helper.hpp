#pragma once
// The document helper the extraction benches run: the one VELMORRITH_EXTRACT_HELPER names in the
// environment, else the build's, else the one beside the bench's build folder.

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>

#include "velmorrith/doc-extract/extract.hpp"

namespace velmorrith::bench {

// That helper with the library's limits, for the bench to hand its calls; nothing, with a line on
// stderr naming `bench`, when the helper is not there.
inline std::optional<doc_extract::RunnerConfig> use_extract_helper(const char* bench) {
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
  doc_extract::RunnerConfig config;
  config.helper_path = helper;
  return config;
}

}  // namespace velmorrith::bench
