#pragma once
// `StoreLock`: the one mutex the owner keeps the store behind (see store.hpp), and `lock`, which
// takes it for indexing work and fails with the indexer's own error.
//
// Thread safety: as `support::PoisonableMutex`; a guard is dropped on the thread that took it.

#include <expected>

#include "velmorrith/local-retrieval/store/errors.hpp"
#include "velmorrith/local-retrieval/store/store.hpp"
#include "velmorrith/support/mutex.hpp"

namespace velmorrith::store {

using StoreLock = support::PoisonableMutex<Store>;

// Blocks until the store is free; fails with `IndexError::lock_poisoned()` once a holder has
// unwound by an exception (the store may then be half-updated).
[[nodiscard]] inline std::expected<StoreLock::Guard, IndexError> lock(StoreLock& store) {
  auto guard = store.lock();
  if (!guard) return std::unexpected(IndexError::lock_poisoned());
  return std::move(*guard);
}

}  // namespace velmorrith::store
