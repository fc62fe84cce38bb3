#pragma once
// Large buffers that are written once in full before they are read (an upload's body).
//
// Touching fresh memory costs a page fault per page; on a virtual machine that is dear enough
// that faulting in 100 MiB 4 KiB at a time takes longer than hashing it. Such buffers ask the
// kernel for 2 MiB pages instead (a hint: with transparent huge pages set to "madvise" or
// "always" it is taken, with "never" it is ignored), and are handed out without zeroing.

#include <sys/mman.h>

#include <cstddef>
#include <cstdint>
#include <string>

namespace velmorrith::support {

inline constexpr std::size_t kHugePageBytes = std::size_t{2} << 20;
// Below this a buffer comes from the ordinary heap and gains little from the hint.
inline constexpr std::size_t kHugePageAdviceFrom = std::size_t{4} << 20;

// Asks for huge pages over the whole 2 MiB pages that lie inside [p, p + n).
inline void advise_huge_pages(void* p, std::size_t n) {
  const auto begin = reinterpret_cast<std::uintptr_t>(p);
  const std::uintptr_t first = (begin + kHugePageBytes - 1) & ~std::uintptr_t{kHugePageBytes - 1};
  const std::uintptr_t last = (begin + n) & ~std::uintptr_t{kHugePageBytes - 1};
  if (last > first) (void)::madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
}

// A string of `n` bytes whose contents are not set: for a caller that writes every byte before
// reading any.
inline std::string string_for_overwrite(std::size_t n) {
  std::string s;
  // The operation is told `n` itself rather than trusted to pass it on: GCC 12's library hands
  // it the new capacity instead, which may be larger.
  s.resize_and_overwrite(n, [n](char* p, std::size_t) {
    if (n >= kHugePageAdviceFrom) advise_huge_pages(p, n);
    return n;
  });
  return s;
}

}  // namespace velmorrith::support
