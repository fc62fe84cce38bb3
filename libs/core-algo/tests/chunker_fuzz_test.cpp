// Pseudo-random documents (fixed seed) through the paragraph chunker and secret masking:
// no crash, valid UTF-8 out, and the invariants that callers rely on.

#include "velmorrith/core-algo/chunking/chunker.hpp"
#include "velmorrith/core-algo/extract/secret_mask.hpp"
#include "velmorrith/support/unicode.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <unordered_set>
#include <vector>

namespace velmorrith {
namespace {

// Builds pseudo-random documents from Markdown fragments, Unicode text and credential-like pieces,
// then checks what chunking and masking make of them. DocGenerator draws every choice from one
// engine, so adding or removing a draw changes the documents after it. The test passes each
// document's blocks together to check_chunks, then each block alone to check_masking. The latter
// compares mask_secrets with a second route through reference_key_masking. Both checkers use fatal
// assertions, which leave only the checker, so the test loop itself has to look for failures.
class DocGenerator {
 public:
  explicit DocGenerator(std::uint32_t seed) : rng_(seed) {}

  // Gives 0 to n - 1. n must be at least 1, since 0 - 1 wraps to the largest std::size_t.
  std::size_t pick(std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng_); }
  // pick(100) gives 0 to 99, so chance(3) is true for 0, 1 and 2.
  bool chance(int percent) { return static_cast<int>(pick(100)) < percent; }

  std::string block(bool allow_invalid) {
    std::string out;
    // Zero tokens is possible and gives an empty block.
    const std::size_t tokens = pick(120);
    for (std::size_t i = 0; i < tokens; ++i) {
      if (chance(3)) {
        long_run(out);
        continue;
      }
      out += token();
      if (allow_invalid && chance(1)) out += kInvalid[pick(std::size(kInvalid))];
    }
    return out;
  }

 private:
  // Runs long enough to be cut into pieces: plain words, a table or a list.
  void long_run(std::string& out) {
    // The kind is drawn once, so the whole run has one structure. With 60 to 199 steps, the
    // plain-word kind yields at least 240 words, four per step.
    const std::size_t kind = pick(4);
    const std::size_t n = 60 + pick(140);
    out += "\n";
    for (std::size_t i = 0; i < n; ++i) {
      switch (kind) {
        case 0:
          out += "w" + std::to_string(i) + (chance(10) ? "\n" : " ") + "x y z ";
          break;
        case 1:
          // The delimiter row is written just before the second row, so row 0 becomes the table's
          // header.
          if (i == 1) out += chance(50) ? "|---|:--:|\n" : "| --- | --- |\n";
          out += "| c" + std::to_string(i) + " d e | f g |\n";
          break;
        case 2:
          out += std::string(chance(50) ? "- " : "* ") + "item " + std::to_string(i) + " a b c d e\n";
          break;
        default:
          out += "```\n" + std::string(chance(50) ? "code line a b c\n" : "");
          // Half of the fences stay open, so the next step's opening marks may act as the closing
          // ones.
          if (chance(50)) out += "```\n";
          break;
      }
    }
    out += "\n";
  }

  std::string token() {
    // Entries are drawn with equal chance, so repeating "\n" and " " makes them more frequent. One
    // entry holds the same bytes that join_path puts between headings, so heading text can contain
    // the separator.
    static const std::vector<std::string> pool = {
        "#", "##", "###", "######", "#######", "# ", "## Head", "# T", "#tag", "```", "```py", "````", "~~~", "|",
        "|---|---|", "| --- |", "- ", "* ", "+ ", "1. ", "\n", "\n", "\n", "\n\n", "\r\n", "\r", " ", " ", "  ",
        "\t", "word", "alpha", "beta", "e\xCC\x81", "\xC3\xA9t\xC3\xA9", "\xE6\x97\xA5\xE6\x9C\xAC", "\xF0\x9F\x98\x80",
        "\xC2\xA0", "\xE2\x80\xA8", "\xE3\x80\x80", "\xC2\x85", "\xE2\x80\xBA", "---", ":", "=", "\"", "'",
        // Fragments that can form credentials (assembled here, never written whole).
        std::string("AK") + "IA", std::string("gh") + "p_", std::string("xo") + "xb-", std::string("AI") + "za",
        std::string("sk") + "_live_", std::string("sk-") + "ant-", "api_key", "Client-Secret", "-----",
        std::string("-----BEGIN ") + "RSA PRIVATE" + " KEY-----", std::string("-----BEGIN ") + "PRIVATE" + " KEY-----",
        std::string("-----END ") + "RSA PRIVATE" + " KEY-----", "BEGIN", "PRIVATE KEY",
    };
    if (chance(15)) {
      // A run of credential-like characters of random length.
      static constexpr std::string_view mixed = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789_-";
      static constexpr std::string_view upper = "ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
      const std::string_view alphabet = chance(50) ? mixed : upper;
      std::string run;
      // The run is exactly 16 characters in about a third of cases, otherwise 8 to 47.
      const std::size_t n = chance(30) ? 16 : 8 + pick(40);
      for (std::size_t i = 0; i < n; ++i) run += alphabet[pick(alphabet.size())];
      // The closing quote is drawn separately from the opening one, so the two may differ.
      if (chance(20)) return std::string(chance(50) ? "secret_key: '" : "ACCESS-TOKEN=\"") + run + (chance(50) ? "'" : "\"");
      return run;
    }
    return pool[pick(pool.size())];
  }

  static constexpr const char* kInvalid[] = {"\xFF", "\xC3", "\xE6\x97", "\xED\xA0\x80", "\xC0\xAF"};
  std::mt19937 rng_;
};

// Rebuilds the expected context header. The separator goes only between headings, so one heading
// is returned unchanged and an empty path gives an empty string.
std::string join_path(const std::vector<std::string>& path) {
  std::string out;
  for (std::size_t i = 0; i < path.size(); ++i) {
    if (i > 0) out += " \xE2\x80\xBA ";
    out += path[i];
  }
  return out;
}

bool is_lower_hex_64(std::string_view s) {
  return s.size() == 64 && std::all_of(s.begin(), s.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

void check_chunks(const std::vector<std::string>& texts) {
  std::vector<chunker::TextBlock> blocks;
  // Starts true, so a document with no blocks counts as blank and must yield no chunks.
  bool all_blank = true;
  bool all_valid = true;
  for (const std::string& t : texts) {
    blocks.push_back(chunker::TextBlock{t});
    all_blank = all_blank && unicode::trim(t).empty();
    all_valid = all_valid && unicode::is_valid_utf8(t);
  }
  const auto chunks = chunker::chunk_document(blocks);
  // A result exists exactly when some block has text. An existing result must also hold at least
  // one chunk.
  ASSERT_EQ(chunks.has_value(), !all_blank);
  if (!chunks) return;
  ASSERT_FALSE(chunks->empty());

  // Holds views into the chunk texts, so chunks must outlive it unchanged.
  std::unordered_set<std::string_view> out_words;
  std::uint32_t last_page = 0;
  for (std::size_t k = 0; k < chunks->size(); ++k) {
    const chunker::Chunk& c = (*chunks)[k];
    ASSERT_TRUE(unicode::is_valid_utf8(c.text));
    ASSERT_FALSE(unicode::trim(c.text).empty());
    ASSERT_TRUE(is_lower_hex_64(c.id));
    // The identifier can be recomputed from the text and the position alone, so moving a chunk can
    // change its identifier.
    ASSERT_EQ(c.id, chunker::chunk_id(c.text, k));
    // The header is the path, cut at the end of a word when it is long.
    const std::string whole = join_path(c.heading_path);
    if (whole.size() <= chunker::kMaxHeadingBytes) {
      ASSERT_EQ(c.context_header, whole);
    } else {
      ASSERT_LE(c.context_header.size(), chunker::kMaxHeadingBytes);
      ASSERT_TRUE(whole.starts_with(c.context_header));
    }
    for (const std::string& h : c.heading_path) ASSERT_TRUE(unicode::is_valid_utf8(h));
    // A single block carries no page. With several, pages count from 1 and never go back: for
    // three blocks 1, 1, 3 passes and 2, 1 fails.
    if (blocks.size() == 1) {
      ASSERT_FALSE(c.page.has_value());
    } else {
      ASSERT_TRUE(c.page.has_value());
      ASSERT_GE(*c.page, 1u);
      ASSERT_LE(*c.page, blocks.size());
      ASSERT_GE(*c.page, last_page);
      last_page = *c.page;
    }
    for (const std::string_view w : unicode::split_white_space(c.text)) out_words.insert(w);
  }
  // Nothing is lost: every word of the input is in some chunk.
  if (all_valid) {
    for (const std::string& t : texts) {
      for (const std::string_view w : unicode::split_white_space(t)) ASSERT_TRUE(out_words.contains(w)) << w;
    }
  }
}

// Private-key masking done with the lazy three-group pattern, for comparison.
std::string reference_key_masking(const std::string& text) {
  std::string out;
  // End of the last match handled. Text between matches is copied from here, and without any match
  // the final append returns the whole input.
  std::size_t copied = 0;
  for (const regex::Match& m : secret_mask::private_key_block_pattern().find_all(text)) {
    out += text.substr(copied, m.start() - copied);
    out += m.str(text, 1);
    const std::string_view body = m.str(text, 2);
    std::size_t start = 0;
    while (true) {
      const std::size_t nl = body.find('\n', start);
      const std::string_view line = body.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
      // Blank lines are copied as they are and others become one marker, so "\nabc\n\nxyz\n" keeps
      // its four line breaks and gets two markers.
      out += unicode::trim(line).empty() ? line : secret_mask::kSecretMarker;
      if (nl == std::string_view::npos) break;
      out += '\n';
      start = nl + 1;
    }
    out += m.str(text, 3);
    copied = m.end();
  }
  out += text.substr(copied);
  return out;
}

void check_masking(const std::string& text) {
  const secret_mask::MaskedText m = secret_mask::mask_secrets(text);
  ASSERT_TRUE(unicode::is_valid_utf8(m.text));
  // Masking may shorten lines but must neither add nor remove one, so line numbers still fit the
  // original text.
  ASSERT_EQ(std::count(m.text.begin(), m.text.end(), '\n'), std::count(text.begin(), text.end(), '\n'));
  // Malformed input is left out because the output must be valid UTF-8 and so cannot equal it.
  if (m.kinds.empty() && unicode::is_valid_utf8(text)) {
    ASSERT_EQ(m.text, text);
  }

  // Kinds: each at most once, the private key first, then table order.
  std::vector<std::string_view> order = {"a private key block"};
  for (const secret_mask::SecretPattern& p : secret_mask::secret_patterns()) order.push_back(p.description);
  std::size_t at = 0;
  for (const std::string_view kind : m.kinds) {
    const auto it = std::find(order.begin() + static_cast<std::ptrdiff_t>(at), order.end(), kind);
    ASSERT_NE(it, order.end()) << kind;
    // The next search starts past the kind just found, so a repeated kind or one out of order
    // reaches the end and fails.
    at = static_cast<std::size_t>(it - order.begin()) + 1;
  }

  if (unicode::is_valid_utf8(text)) {
    // Masking the key blocks beforehand must not change the final text. Only texts are compared,
    // not the reported kinds.
    const secret_mask::MaskedText r = secret_mask::mask_secrets(reference_key_masking(text));
    ASSERT_EQ(m.text, r.text);
  }
}

TEST(ChunkerFuzz, RandomDocuments) {
  DocGenerator gen(0x5eed1234u);
  for (int i = 0; i < 3000; ++i) {
    const bool allow_invalid = gen.chance(10);
    std::vector<std::string> texts;
    // One document in five has no blocks; the rest have one to four.
    const std::size_t n = gen.chance(20) ? 0 : 1 + gen.pick(4);
    // About a tenth of the blocks are just zero to two spaces, which gives blank pages among full
    // ones.
    for (std::size_t b = 0; b < n; ++b) texts.push_back(gen.chance(10) ? std::string(gen.pick(3), ' ') : gen.block(allow_invalid));
    SCOPED_TRACE("input " + std::to_string(i));
    check_chunks(texts);
    for (const std::string& t : texts) check_masking(t);
    // Stops at the first failing document, whose number the trace above reports.
    if (HasFatalFailure()) return;
  }
}

}  // namespace
}  // namespace velmorrith
