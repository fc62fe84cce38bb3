#pragma once
// Taking a lock whose poisoning means a broken invariant, for the threads of every area.

#include <utility>

#include "velmorrith/support/mutex.hpp"
#include "velmorrith/transcription/transcription.hpp"

namespace velmorrith::desktop::base {

// Locks `m`; a poisoned lock is a broken invariant and stops the program with its text.
template <class T>
[[nodiscard]] typename support::PoisonableMutex<T>::Guard lock_or_stop(support::PoisonableMutex<T>& m) {
  auto g = m.lock();
  if (!g) transcription::stop_program(g.error());
  return std::move(*g);
}

}  // namespace velmorrith::desktop::base
