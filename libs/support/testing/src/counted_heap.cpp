/*
 * Replaces the program's global operator new and delete so that memory taken through them is
 * tallied in one live count, with its highest value kept beside it. A measurement takes its
 * baseline from start_peak, runs the code, then compares peak_bytes with that baseline.
 */
#include "velmorrith/support_testing/counted_heap.hpp"

#include <malloc.h>

#include <atomic>
#include <cstdlib>
#include <new>

namespace {

std::atomic<std::size_t> g_live{0};
std::atomic<std::size_t> g_peak{0};

void* counted(void* p) {
  if (p == nullptr) throw std::bad_alloc();
  // The usable size, not the requested one: a delete may know only the pointer, and both sides
  // must count the same figure.
  const std::size_t size = malloc_usable_size(p);
  const std::size_t live = g_live.fetch_add(size) + size;
  std::size_t peak = g_peak.load();
  // A failed exchange reloads peak, so the loop ends once some thread has stored a value at least
  // this high.
  while (live > peak && !g_peak.compare_exchange_weak(peak, live)) {
  }
  return p;
}

// malloc(0) may return null, which counted would report as bad_alloc.
void* counted_alloc(std::size_t n) { return counted(std::malloc(n == 0 ? 1 : n)); }

void* counted_aligned_alloc(std::size_t n, std::align_val_t align) {
  const auto a = static_cast<std::size_t>(align);
  // Rounded up to a multiple of the alignment: 20 bytes at 16 become 32.
  return counted(std::aligned_alloc(a, (n + a - 1) / a * a));
}

void counted_free(void* p) {
  if (p == nullptr) return;
  g_live.fetch_sub(malloc_usable_size(p));
  std::free(p);
}

}  // namespace

void* operator new(std::size_t n) { return counted_alloc(n); }
void* operator new[](std::size_t n) { return counted_alloc(n); }
void operator delete(void* p) noexcept { counted_free(p); }
void operator delete[](void* p) noexcept { counted_free(p); }
void operator delete(void* p, std::size_t) noexcept { counted_free(p); }
void operator delete[](void* p, std::size_t) noexcept { counted_free(p); }
void* operator new(std::size_t n, std::align_val_t a) { return counted_aligned_alloc(n, a); }
void operator delete(void* p, std::align_val_t) noexcept { counted_free(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { counted_free(p); }

namespace velmorrith::counted_heap {

std::size_t live_bytes() { return g_live.load(); }

std::size_t start_peak() {
  const std::size_t now = g_live.load();
  g_peak.store(now);
  return now;
}

std::size_t peak_bytes() { return g_peak.load(); }

}  // namespace velmorrith::counted_heap
