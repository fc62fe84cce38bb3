#pragma once
// Every byte operator new hands out, counted: a test program that calls these links the counting
// operator new and delete in place of the standard ones, so a test can hold a step to what it
// keeps on the heap, exactly and the same on every run. Programs that do not call them keep the
// standard operators.

#include <cstddef>

namespace velmorrith::counted_heap {

// What is held now.
[[nodiscard]] std::size_t live_bytes();
// Starts a new high-water mark at what is held now, and returns that.
std::size_t start_peak();
// The most held at once since the last start_peak.
[[nodiscard]] std::size_t peak_bytes();

}  // namespace velmorrith::counted_heap
