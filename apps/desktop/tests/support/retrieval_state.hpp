#pragma once
// The retrieval tests' stores and models: the retrieval state on a fresh store file, a store
// with a folder as its one source, and the sine embedding model.
//
//   auto state = open_state(tmp.dir, std::make_shared<support::ManualClock>(), no_embedder);

#include <expected>
#include <filesystem>
#include <fstream>
#include <memory>
#include <utility>

#include <gtest/gtest.h>

#include "retrieval/retrieval_state.hpp"
#include "velmorrith/local-retrieval/embedding.hpp"
#include "velmorrith/local-retrieval/store/store.hpp"
#include "velmorrith/local_retrieval_testing/sine_embedding.hpp"

namespace velmorrith::desktop::testing_retrieval {

// The retrieval state on a fresh store file in `dir`, with the clock and the embedder loader
// given. Null, with the store's error as a test failure, when the store does not open.
inline std::unique_ptr<retrieval::RetrievalState> open_state(const std::filesystem::path& dir,
                                                             std::shared_ptr<support::Clock> clock,
                                                             retrieval::RetrievalState::EmbedderSlot::Loader loader) {
  auto opened = store::Store::open(dir / "local-retrieval.sqlite3");
  if (!opened) {
    ADD_FAILURE() << opened.error().to_string();
    return nullptr;
  }
  return std::make_unique<retrieval::RetrievalState>(std::move(*opened), std::move(clock), std::move(loader));
}

// The store file in `dir` with the folder `root` as its source "s1" (a local-only source whose
// root is known); each step that fails is a test failure.
inline store::DbResult<store::Store> open_with_folder(const std::filesystem::path& dir,
                                                     const std::filesystem::path& root) {
  auto opened = store::Store::open(dir / "local-retrieval.sqlite3");
  EXPECT_TRUE(opened.has_value());
  if (opened) {
    EXPECT_TRUE(opened->upsert_source("s1", root.string(), "local_only").has_value());
    EXPECT_TRUE(opened->set_root_path("s1", root.string()).has_value());
  }
  return opened;
}

// The sine embedding model over a small vocabulary ("the", "report"), written into `dir`.
inline std::shared_ptr<embedding::Embedder> sine_embedder(const std::filesystem::path& dir) {
  std::ofstream(dir / "vocab.txt") << "[PAD]\n[UNK]\n[CLS]\n[SEP]\n[MASK]\nthe\nreport\n";
  auto tok = embedding::build_bert_tokenizer(dir / "vocab.txt");
  EXPECT_TRUE(tok.has_value());
  return embedding::Embedder::from_parts(*tok, std::make_unique<embedding_testing::SineSession>());
}

}  // namespace velmorrith::desktop::testing_retrieval
