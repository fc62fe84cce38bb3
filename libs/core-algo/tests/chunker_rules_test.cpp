// The chunker's rules held against the chunker as it stood before its byte bounds, on generated
// texts of every structure it knows (headings short and of hundreds of words, paragraphs short
// and long, tables, lists, fences open and closed, page breaks, "\r\n" lines, a heading right
// after a line of text). Where the earlier chunker kept every chunk within kMaxChunkBytes and
// every repeated heading prefix within its bound, both give the same chunks: texts, identifiers,
// and pages, and the heading path's texts and the context header, each cut at the end of a word
// within kMaxHeadingBytes when longer. Where it did
// not, every chunk keeps the bounds.

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "earlier_chunker.hpp"
#include "velmorrith/core-algo/chunking/chunker.hpp"
#include "velmorrith/support/unicode.hpp"

namespace velmorrith {
namespace {

class StressText {
 public:
  explicit StressText(std::uint32_t seed) : rng_(seed) {}

  std::vector<std::string> blocks() {
    std::vector<std::string> out(1 + pick(3));
    for (std::string& b : out) b = block();
    return out;
  }

 private:
  std::size_t pick(std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng_); }
  bool chance(int percent) { return static_cast<int>(pick(100)) < percent; }

  std::string words(std::size_t n) {
    static const char* const kinds[] = {"w", "\xC3\xA9t\xC3\xA9", "\xE6\x97\xA5", "\xF0\x9F\x98\x80", "l"};
    std::string out;
    for (std::size_t i = 0; i < n; ++i) {
      if (i > 0) out += chance(8) ? "\n" : " ";
      out += kinds[pick(std::size(kinds))];
      out += std::to_string(pick(1000));
    }
    return out;
  }

  // A count of words: mostly short, sometimes around the target or past it.
  std::size_t length() {
    const std::size_t r = pick(100);
    if (r < 55) return 1 + pick(40);
    if (r < 80) return 100 + pick(200);
    if (r < 95) return 400 + pick(200);
    return 900 + pick(400);
  }

  std::string heading() {
    const std::size_t level = 1 + pick(chance(5) ? 7 : 6);
    std::string out(level, '#');
    const std::size_t r = pick(100);
    const std::size_t n = r < 10 ? 0 : r < 70 ? 1 + pick(6) : r < 85 ? 50 + pick(150) : 300 + pick(500);
    if (n > 0) {
      std::string text = words(n);
      for (char& c : text) c = c == '\n' ? ' ' : c;
      out += ' ' + text;
    }
    return out;
  }

  std::string block() {
    std::string out;
    const std::size_t parts = pick(14);
    for (std::size_t i = 0; i < parts; ++i) {
      if (i > 0) out += chance(12) ? "\n" : chance(10) ? "\r\n\r\n" : "\n\n";
      const std::size_t kind = pick(100);
      if (kind < 30) {
        out += heading();
      } else if (kind < 75) {
        out += words(length());
      } else if (kind < 83) {
        const std::size_t rows = 3 + pick(chance(30) ? 120 : 10);
        out += "| head a | head b |\n" + std::string(chance(70) ? "|---|:--:|" : "| --- | --- |");
        for (std::size_t r = 0; r < rows; ++r) out += "\n| " + words(1 + pick(8)) + " | c |";
      } else if (kind < 91) {
        const std::size_t items = 2 + pick(chance(30) ? 150 : 10);
        for (std::size_t r = 0; r < items; ++r) out += (r > 0 ? "\n" : "") + std::string(chance(50) ? "- " : "* ") + words(1 + pick(8));
      } else {
        std::string body = words(chance(20) ? 600 + pick(400) : 1 + pick(60));
        out += "```py\n" + body + (chance(80) ? "\n```" : "");
      }
    }
    return out;
  }

  std::mt19937 rng_;
};

std::string joined_path(const std::vector<std::string>& path) {
  std::string out;
  for (std::size_t i = 0; i < path.size(); ++i) out += (i > 0 ? " \xE2\x80\xBA " : "") + path[i];
  return out;
}

// `cut` is `whole` cut at the end of a word within kMaxHeadingBytes.
void expect_cut_at_word(const std::string& cut, const std::string& whole) {
  ASSERT_LE(cut.size(), chunker::kMaxHeadingBytes);
  ASSERT_GT(cut.size(), chunker::kMaxHeadingBytes / 2);
  ASSERT_TRUE(whole.starts_with(cut));
  ASSERT_TRUE(unicode::is_white_space(static_cast<unsigned char>(whole[cut.size()])));
}

TEST(ChunkerRules, SameChunksAsTheEarlierChunkerWithinTheBounds) {
  StressText gen(0x0c4a11u);
  std::size_t compared = 0, outside = 0, cut_headers = 0;
  for (int t = 0; t < 2000; ++t) {
    const std::vector<std::string> texts = gen.blocks();
    std::vector<chunker::TextBlock> blocks;
    for (const std::string& s : texts) blocks.push_back(chunker::TextBlock{s});
    SCOPED_TRACE("text " + std::to_string(t));
    const auto earlier = earlier_chunker::chunk_document(blocks);
    const auto now = chunker::chunk_document(blocks);
    ASSERT_EQ(now.has_value(), earlier.chunks.has_value());
    if (!now) continue;

    bool within = earlier.longest_prefix <= chunker::kMaxHeadingBytes && earlier.most_prefix_words <= 100;
    for (const chunker::Chunk& c : *earlier.chunks) within = within && c.text.size() <= chunker::kMaxChunkBytes;
    if (!within) {
      ++outside;
      for (const chunker::Chunk& c : *now) {
        ASSERT_LE(c.text.size(), chunker::kMaxChunkBytes + chunker::kMaxHeadingBytes + 2);
        ASSERT_LE(c.context_header.size(), chunker::kMaxHeadingBytes);
        ASSERT_TRUE(unicode::is_valid_utf8(c.text));
      }
      continue;
    }
    ++compared;
    ASSERT_EQ(now->size(), earlier.chunks->size());
    for (std::size_t k = 0; k < now->size(); ++k) {
      const chunker::Chunk& a = (*now)[k];
      const chunker::Chunk& b = (*earlier.chunks)[k];
      SCOPED_TRACE("chunk " + std::to_string(k));
      ASSERT_EQ(a.text, b.text);
      ASSERT_EQ(a.id, b.id);
      ASSERT_EQ(a.heading_path.size(), b.heading_path.size());
      for (std::size_t h = 0; h < a.heading_path.size(); ++h) {
        if (b.heading_path[h].size() <= chunker::kMaxHeadingBytes) {
          ASSERT_EQ(a.heading_path[h], b.heading_path[h]);
        } else {
          expect_cut_at_word(a.heading_path[h], b.heading_path[h]);
        }
      }
      ASSERT_EQ(a.page, b.page);
      if (b.context_header.size() <= chunker::kMaxHeadingBytes) {
        ASSERT_EQ(a.context_header, b.context_header);
      } else {
        // The header of the path as held, cut in its turn.
        ++cut_headers;
        const std::string whole = joined_path(a.heading_path);
        if (whole.size() <= chunker::kMaxHeadingBytes) {
          ASSERT_EQ(a.context_header, whole);
        } else {
          expect_cut_at_word(a.context_header, whole);
        }
      }
      if (HasFatalFailure()) return;
      ASSERT_EQ(b.context_header, joined_path(b.heading_path));
    }
  }
  std::printf("compared %zu, outside the bounds %zu, cut headers %zu\n", compared, outside, cut_headers);
  // The generator reaches both sides of the bounds and the headers that are cut.
  EXPECT_GT(compared, 1000u);
  EXPECT_GT(outside, 20u);
  EXPECT_GT(cut_headers, 20u);
}

}  // namespace
}  // namespace velmorrith
