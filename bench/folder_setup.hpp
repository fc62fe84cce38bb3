// What the folder benches set up before they measure: the build's inference runtime and
// extraction helper, as the program starts them, and the generated embedder over a vocabulary
// of the words their documents use.
#pragma once

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "velmorrith/doc-extract/extract.hpp"
#include "velmorrith/local-retrieval/indexer.hpp"
#include "velmorrith/local-retrieval/embedding.hpp"
#include "velmorrith/platform/ai_engine.hpp"
#include "velmorrith/platform/onnx_runtime.hpp"

namespace velmorrith::bench {

// The build's document helper with the library's limits, which the benches hand every pass and
// extraction of theirs, as the program hands its own.
inline const doc_extract::RunnerConfig& build_helper() {
  static const doc_extract::RunnerConfig config{.helper_path = VELMORRITH_EXTRACT_HELPER};
  return config;
}
// The machine's own environment for a pass, its documents read in the build's helper.
inline indexer::IndexEnvironment build_environment() {
  indexer::IndexEnvironment env;
  env.extraction = build_helper();
  return env;
}

// Commits the build's inference runtime for this process; the runtime. Nullptr, with the reason
// on stderr, when it does not load.
inline std::shared_ptr<platform::ort::Runtime> start_folder_runtime() {
  auto runtime = platform::ort::Runtime::load(VELMORRITH_ORT_LIBRARY_PATH);
  if (!runtime) {
    std::fprintf(stderr, "runtime: %s\n", runtime.error().message.c_str());
    return nullptr;
  }
  ai_engine::commit(*runtime);
  return *runtime;
}

// A vocabulary for the generated models: their special tokens, then `words`, one a line. The
// generated embedder's table has 256 rows, so it knows at most that many tokens.
inline std::string vocabulary(std::span<const char* const> words) {
  std::string vocab = "[PAD]\n[UNK]\n[CLS]\n[SEP]\n[MASK]\n";
  for (const char* w : words) vocab += std::string(w) + "\n";
  return vocab;
}

// The vocabulary of the benches that index a slice of /usr/share/doc: common English and code
// words and each letter alone and as a word's continuation, within the generated embedder's 256
// rows.
inline std::string doc_vocabulary() {
  const char* const words[] = {"the", "of", "and", "to", "a", "in", "is", "it", "for", "that", "def", "return", "self",
                               "if", "else", "import", "from", "class", "not", "none", "true", "false", "with", "as",
                               "on", "be", "by", "this", "or", "an", "are", "file", "version", "new", "fix", "debian",
                               "package", "upload", "release", "bug", "data", "value", "name", "list", "type", "error"};
  std::string vocab = vocabulary(words);
  for (char c = 'a'; c <= 'z'; ++c) vocab += std::string(1, c) + "\n##" + std::string(1, c) + "\n";
  return vocab;
}

// `vocab` written as dir/<name>; the file's path.
inline std::filesystem::path write_vocabulary(const std::filesystem::path& dir, const std::string& vocab,
                                              std::string_view name = "vocab.txt") {
  const std::filesystem::path file = dir / name;
  std::ofstream(file) << vocab;
  return file;
}

// The generated embedder over the vocabulary file `vocab`; nullptr, with the reason on stderr,
// when it does not load.
inline std::shared_ptr<embedding::Embedder> load_test_embedder(const std::filesystem::path& vocab) {
  auto loaded = embedding::Embedder::load(std::filesystem::path(VELMORRITH_TEST_MODEL_DIR) / "embedder.onnx", vocab);
  if (!loaded) {
    std::fprintf(stderr, "embedder: %s\n", loaded.error().text().c_str());
    return nullptr;
  }
  return *loaded;
}

}  // namespace velmorrith::bench
