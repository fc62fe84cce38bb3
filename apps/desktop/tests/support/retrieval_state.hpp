#pragma once
// The retrieval state of the retrieval tests: a fresh store file in `dir`, the clock and the
// embedder loader given. Null, with the store's error as a test failure, when the store does
// not open.
//
//   auto state = open_state(tmp.dir, std::make_shared<support::ManualClock>(), no_embedder);

#include <filesystem>
#include <memory>
#include <utility>

#include <gtest/gtest.h>

#include "retrieval/retrieval_state.hpp"
#include "velmorrith/local-retrieval/store/store.hpp"

namespace velmorrith::desktop::testing_retrieval {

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

}  // namespace velmorrith::desktop::testing_retrieval
