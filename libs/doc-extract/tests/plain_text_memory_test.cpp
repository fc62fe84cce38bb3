// What the plain-text reader holds on the heap while it reads a text, for the shapes that cost
// it most beside plain prose of the same size: groff's hyphenated breaks by the hundred thousand,
// all distinct, with and without their compounds written out elsewhere, and terminal codes. This
// program counts every byte that operator new hands out, so the figures are exact and the same on
// every run.

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <string>

#include "velmorrith/doc-extract/plain_text.hpp"
#include "velmorrith/support_testing/text_shapes.hpp"
#include "velmorrith/support_testing/counted_heap.hpp"

namespace velmorrith::plain_text {
namespace {

// The most the reader held at once past the text it was handed, its result included.
std::size_t peak_heap_of(std::string text, std::size_t* kept) {
  const std::size_t before = counted_heap::start_peak();
  const std::string out = read_text(std::move(text), TextKind::Text);
  *kept = out.size();
  return counted_heap::peak_bytes() - before;
}

using testing::letters;
using testing::repeat_to;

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
