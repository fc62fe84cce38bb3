#pragma once
// The baseline the folder benches set an indexing pass against: every file of a folder read the
// way the indexer reads it (extracted when its kind is extractable, read whole otherwise), with
// nothing stored.

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "velmorrith/doc-extract/extract.hpp"
#include "velmorrith/local-retrieval/indexer.hpp"

namespace velmorrith::bench {

// Seconds to read the `files` (relative to `root`) as the indexer would, documents in `helper`.
inline double bare_extraction_seconds(const std::filesystem::path& root, const std::vector<std::string>& files,
                                      const doc_extract::RunnerConfig& helper) {
  const auto start = std::chrono::steady_clock::now();
  for (const std::string& name : files) {
    if (indexer::is_extractable_path(name)) {
      (void)doc_extract::extract_file(root / name, doc_extract::INDEX_LIMITS.on(&helper));
    } else {
      std::ifstream in(root / name, std::ios::binary);
      std::string s((std::istreambuf_iterator<char>(in)), {});
      if (s.empty()) std::fputs("", stderr);  // keeps the read from being optimised away
    }
  }
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace velmorrith::bench
