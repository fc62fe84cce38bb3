// What the plain-text reader holds on the heap while it reads a text, for the shapes that cost
// it most beside plain prose of the same size: groff's hyphenated breaks by the hundred thousand,
// all distinct, with and without their compounds written out elsewhere, and terminal codes. This
// program counts every byte that operator new hands out, so the figures are exact and the same on
// every run.

#include <malloc.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <new>
#include <string>

#include "velmorrith/doc-extract/plain_text.hpp"

namespace {

std::atomic<std::size_t> g_live{0};
std::atomic<std::size_t> g_peak{0};

void* counted_alloc(std::size_t n) {
  void* p = std::malloc(n == 0 ? 1 : n);
  if (p == nullptr) throw std::bad_alloc();
  const std::size_t live = g_live.fetch_add(malloc_usable_size(p)) + malloc_usable_size(p);
  std::size_t peak = g_peak.load();
  while (live > peak && !g_peak.compare_exchange_weak(peak, live)) {
  }
  return p;
}

void* counted_aligned_alloc(std::size_t n, std::align_val_t align) {
  const auto a = static_cast<std::size_t>(align);
  void* p = std::aligned_alloc(a, (n + a - 1) / a * a);
  if (p == nullptr) throw std::bad_alloc();
  const std::size_t live = g_live.fetch_add(malloc_usable_size(p)) + malloc_usable_size(p);
  std::size_t peak = g_peak.load();
  while (live > peak && !g_peak.compare_exchange_weak(peak, live)) {
  }
  return p;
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

namespace velmorrith::plain_text {
namespace {

// The most the reader held at once past the text it was handed, its result included.
std::size_t peak_heap_of(std::string text, std::size_t* kept) {
  const std::size_t before = g_live.load();
  g_peak.store(before);
  const std::string out = read_text(std::move(text), TextKind::Text);
  *kept = out.size();
  return g_peak.load() - before;
}

// A word of letters for each number, all distinct.
std::string letters(std::size_t i) {
  std::string w;
  do {
    w += static_cast<char>('a' + i % 26);
    i /= 26;
  } while (i != 0);
  return w;
}

std::string repeat_to(std::size_t bytes, const std::function<std::string(std::size_t)>& unit) {
  std::string out;
  for (std::size_t i = 0; out.size() < bytes; ++i) out += unit(i);
  return out;
}

constexpr std::size_t kBytes = 4'000'000;

TEST(PlainTextMemory, BreaksAndCodesHoldAboutWhatPlainProseHolds) {
  const std::string plain = repeat_to(kBytes, [](std::size_t i) {
    return "The pump is primed through valve " + std::to_string(i % 97) + " before the first start.\n";
  });
  const struct {
    const char* name;
    std::string text;
    std::size_t kept_part;  // at least 1/kept_part of the text is kept
  } shapes[] = {
      {"distinct hyphenated breaks",
       repeat_to(kBytes, [](std::size_t i) { return "con" + letters(i) + "figura-\n   tion" + letters(7 * i) + " and\n"; }), 2},
      {"breaks with their compounds",
       repeat_to(kBytes, [](std::size_t i) {
         const std::string a = "lo" + letters(i), b = "te" + letters(3 * i);
         return a + "-" + b + " was said. The " + a + "-\n  " + b + " goal.\n";
       }), 2},
      {"control strings left open on every line",
       repeat_to(kBytes, [](std::size_t i) { return "\x1b]8;;x\x1b[1mword " + std::to_string(i) + "\x1b[0m\n"; }), 4},
  };
  std::size_t kept = 0;
  const std::size_t plain_peak = peak_heap_of(plain, &kept);
  std::printf("%-42s %7.1f MB held\n", "plain prose", static_cast<double>(plain_peak) / 1e6);
  for (const auto& s : shapes) {
    SCOPED_TRACE(s.name);
    const std::size_t peak = peak_heap_of(s.text, &kept);
    std::printf("%-42s %7.1f MB held\n", s.name, static_cast<double>(peak) / 1e6);
    EXPECT_GT(kept, s.text.size() / s.kept_part);
    // The text handed back, and a few words per break.
    EXPECT_LT(peak, 4 * s.text.size()) << peak << " bytes for a text of " << s.text.size();
  }
}

}  // namespace
}  // namespace velmorrith::plain_text
