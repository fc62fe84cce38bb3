// What the paragraph chunker holds on the heap while it cuts a text, for every shape of text
// beside plain prose of the same size: tiny paragraphs by the million, a paragraph of short
// lines, headings by the million, long lists, tables and fences of short lines. This program
// counts every byte that operator new hands out, so the figures are exact and the same on every
// run; the chunker may hold its chunks and a bounded amount of work, never a record for each line
// or paragraph of the text.

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <span>
#include <string>

#include "velmorrith/core-algo/chunking/chunker.hpp"
#include "velmorrith/support_testing/counted_heap.hpp"
#include "velmorrith/support_testing/text_shapes.hpp"

namespace velmorrith {
namespace {

// The most the chunker held at once past what was held before, when each chunk it hands on is
// let go at once.
std::size_t peak_heap_streamed(const std::string& text) {
  const std::size_t before = counted_heap::start_peak();
  const chunker::TextBlock block{text};
  std::size_t chunks = 0;
  chunker::chunk_document_each(std::span<const chunker::TextBlock>(&block, 1), [&](chunker::Chunk&&) { ++chunks; });
  EXPECT_GT(chunks, 0u);
  return counted_heap::peak_bytes() - before;
}

// The most the chunker held at once past what was held before, the chunks it returns included.
std::size_t peak_heap_of(const std::string& text, std::size_t* chunks = nullptr) {
  const std::size_t before = counted_heap::start_peak();
  const auto got = chunker::chunk_text(text);
  const std::size_t peak = counted_heap::peak_bytes() - before;
  if (chunks != nullptr) *chunks = got ? got->size() : 0;
  return peak;
}

using testing::repeat_to;

constexpr std::size_t kBytes = 3'000'000;

TEST(ChunkerMemory, EveryShapeHoldsAboutWhatPlainProseHolds) {
  const std::string plain = repeat_to(kBytes, [](std::size_t i) {
    return "The pump is primed through valve " + std::to_string(i % 97) + " before the first start.\n\n";
  });
  const struct {
    const char* name;
    std::string text;
    // Past plain prose's figure. A section under a long heading repeats a kilobyte of it in
    // front of each chunk, in its path and in its header: bounded, and so linear in the text.
    std::size_t times = 2;
    // Lines that end in "\r\n": a part is read as a copy without its carriage returns.
    bool copies_part = false;
  } shapes[] = {
      {"tiny paragraphs", repeat_to(kBytes, [](std::size_t) { return std::string("w\n\n"); })},
      {"short paragraphs", repeat_to(kBytes, [](std::size_t) { return std::string("one two three\n\n"); })},
      {"short lines in one paragraph", repeat_to(kBytes, [](std::size_t i) { return "l" + std::to_string(i % 10) + "\n"; })},
      {"short lines, \\r\\n ends", repeat_to(kBytes, [](std::size_t i) { return "l" + std::to_string(i % 10) + "\r\n"; }), 2, true},
      {"headings", repeat_to(kBytes, [](std::size_t i) { return "# h" + std::to_string(i % 10) + "\n"; })},
      {"headings over one word each", repeat_to(kBytes, [](std::size_t i) {
         return "## Part " + std::to_string(i) + "\n\nw\n\n";
       })},
      {"a bullet list of short items", repeat_to(kBytes, [](std::size_t) { return std::string("- a\n"); })},
      {"a table of short rows", "| a | b |\n|---|---|\n" + repeat_to(kBytes, [](std::size_t) { return std::string("|c|\n"); })},
      {"a fence of short lines", "```\n" + repeat_to(kBytes, [](std::size_t) { return std::string("x\n"); }) + "```\n"},
      {"an unclosed fence of short lines", "```\n" + repeat_to(kBytes, [](std::size_t) { return std::string("x\n"); })},
      // Six headings of 200 words each over a paragraph of one-letter words: a prefix of all six
      // in front of each piece would leave every piece one word long.
      {"long headings over short words", [] {
         std::string out;
         for (std::size_t level = 1; level <= 6; ++level) {
           out += std::string(level, '#') + repeat_to(400, [](std::size_t) { return std::string(" a"); }) + "\n\n";
         }
         return out + repeat_to(kBytes / 10, [](std::size_t) { return std::string("w "); });
       }(), 2},
      {"a heading line of a megabyte", "# " + repeat_to(1'000'000, [](std::size_t i) { return "h" + std::to_string(i % 10) + " "; }) +
                                           "\n\n" + repeat_to(kBytes, [](std::size_t) { return std::string("w\n\n"); }),
       8},
  };
  std::size_t plain_chunks = 0;
  const std::size_t plain_peak = peak_heap_of(plain, &plain_chunks);
  ASSERT_GT(plain_chunks, 100u);
  std::printf("%-34s %8.1f MB held, %zu chunks\n", "plain prose", static_cast<double>(plain_peak) / 1e6, plain_chunks);
  // Plain prose holds its chunks: about the text once, with their records.
  EXPECT_LT(plain_peak, 3 * kBytes);
  for (const auto& s : shapes) {
    SCOPED_TRACE(s.name);
    std::size_t chunks = 0;
    const std::size_t peak = peak_heap_of(s.text, &chunks);
    std::printf("%-34s %8.1f MB held, %zu chunks\n", s.name, static_cast<double>(peak) / 1e6, chunks);
    EXPECT_GT(chunks, 0u);
    EXPECT_LT(peak, s.times * plain_peak) << peak << " bytes against " << plain_peak << " for plain prose";
    // Handed on one at a time, the chunks cost the chunker a few of them at once, whatever the
    // size of the text.
    EXPECT_LT(peak_heap_streamed(s.text), 256u * 1024 + (s.copies_part ? s.text.size() : 0)) << s.name;
  }
  EXPECT_LT(peak_heap_streamed(plain), 256u * 1024);
}

}  // namespace
}  // namespace velmorrith
