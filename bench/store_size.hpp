// The store's size on disk beside Recoll's index of the same folder (folder_commands_bench's
// "store" part).
#pragma once

#include <filesystem>

#include "velmorrith/local-retrieval/embedding.hpp"

namespace velmorrith::bench {

// Copies the .py files below `code_from` and the PDF and HTML files below `docs_from` into
// folders under `dir`, indexes each into a fresh store with `embedder`, runs recollindex over
// the same folder and prints both sizes with the store's cost per table and chunk.
int bench_store_size(const std::filesystem::path& dir, const embedding::Embedder& embedder,
                     const std::filesystem::path& code_from, const std::filesystem::path& docs_from);

}  // namespace velmorrith::bench
