// Randomised inputs (fixed seed, bounded work) for the sentence splitter and the code chunker:
// they take outside text, so they must hold their invariants on anything, malformed UTF-8
// included, and stay clean under the sanitizers.

#include <gtest/gtest.h>

#include <array>
#include <random>
#include <string>

#include "velmorrith/core-algo/chunking/code.hpp"
#include "velmorrith/core-algo/extract/sentence.hpp"
#include "velmorrith/support/unicode.hpp"
#include "velmorrith/support_testing/fuzz_pieces.hpp"

namespace velmorrith {
namespace {

// The size is written out, so it has to follow the list: a missing entry would leave an empty
// piece at the end, and an extra one would not compile. The escapes \xff, \xc3 and \xe2\x80 are
// not valid UTF-8 by themselves, and joining pieces at random puts them next to complete
// characters.
constexpr std::array<std::string_view, 58> kPieces = {
    " ",      "  ",     "\n",     "\n\n",   "\r\n",  "\t",    ".",      "!",     "?",      "...",
    "e.g.",   "Dr.",    "Ms.",    "ms.",    "3.14",  "|",     "| a. b |", "#",   "## ",    "[system override]",
    "role: developer", ":", "]", "Getting Started", "the", "Word", "x", "\u00a0", "\u3000", "\u2019",
    "\u00c9", "\u03a3", "\xff",   "\xc3",   "\xe2\x80", "{",   "}",      "(",     ")",      ";",
    "fn ",    "def ",   "class ", "func ",  "pub ",   "impl<T> ", "export ", "type ", "struct ", "interface ",
    "// c\n", "/* c */", "\"\"\"doc\"\"\"", "@dec\n", "#[attr]\n", "    ", "=", "<T>"};

// One source per language, in the order TypeScript, Python, Go, Rust, Java. The chunker test uses
// a single index for this array and its language list, so both must be reordered together.
constexpr std::array<std::string_view, 5> kSeeds = {
    "export class A {\n  // m\n  #m() {}\n  private n() {}\n}\nexport function f() {}\n",
    "@d\ndef f():\n    \"\"\"Doc.\"\"\"\n    pass\n\nclass C:\n    def m(self):\n        pass\n",
    "package p\n\n// T.\ntype (\n\tA int\n\tB struct{}\n)\n\nfunc (s *S[T]) M() {}\n",
    "/// S.\npub struct S<T> {}\nimpl<T> S<T> {\n    pub fn f() {}\n}\ntrait T { fn a(); }\n",
    "/** C. */\npublic class C {\n  private C() {}\n  protected void m() {}\n}\nenum E { A; void f() {} }\n",
};

std::string random_text(std::mt19937& rng, std::size_t max_pieces) {
  return velmorrith::testing::random_text(rng, kPieces, max_pieces);
}

// A seed source with random edits: cuts, insertions of pieces and stray bytes.
std::string mutate(std::mt19937& rng, std::string text) {
  return velmorrith::testing::mutate(rng, kPieces, std::move(text));
}

// The ASSERT macros leave the current function with a plain return, so this has to stay void, and
// a failure here does not stop the caller. That is why each caller looks at HasFatalFailure
// afterwards.
void check_spans(const std::string& input) {
  const auto spans = sentence::split_sentences("fuzz", input);
  std::size_t previous_end = 0;
  for (std::size_t i = 0; i < spans.size(); ++i) {
    const auto& s = spans[i];
    ASSERT_EQ(s.index, i);
    ASSERT_EQ(s.source, "fuzz");
    ASSERT_FALSE(s.text.empty());
    // Spans run in order and may not overlap. Gaps between them are allowed, since trimmed
    // whitespace belongs to no span.
    ASSERT_LE(previous_end, s.start);
    ASSERT_LT(s.start, s.end);
    ASSERT_LE(s.end, input.size());
    // The offsets count bytes, and the text must be exactly the slice they mark, with nothing
    // normalised.
    ASSERT_EQ(input.substr(s.start, s.end - s.start), s.text);
    ASSERT_EQ(unicode::trim(s.text), s.text);
    // Character boundaries have a clear meaning in well-formed input alone, so malformed input is
    // held to the slice rules above and no more.
    if (unicode::is_valid_utf8(input)) {
      ASSERT_TRUE(unicode::is_char_boundary(input, s.start));
      ASSERT_TRUE(unicode::is_char_boundary(input, s.end));
    }
    previous_end = s.end;
  }
  // This holds in one direction: blank input must give no spans, but input that is not blank may
  // also give none.
  if (unicode::trim(input).empty()) {
    ASSERT_TRUE(spans.empty());
  }
}

void check_chunks(const std::string& input, chunking::code::CodeLanguage language) {
  auto result = chunking::code::chunk_code(input, language, "fuzz/file");
  // The chunker may refuse input for one reason, that it is blank. Any other error, or this one on
  // text with content, fails the test.
  if (!result) {
    ASSERT_EQ(result.error(), chunking::code::CodeChunkError::EmptyText);
    ASSERT_TRUE(unicode::trim(input).empty());
    return;
  }
  for (const auto& c : *result) {
    ASSERT_EQ(c.id.size(), 64u);
    ASSERT_LE(c.line_start, c.line_end);
    ASSERT_GE(c.line_start, 1u);
    // The input may hold broken UTF-8, but what comes out may not, so each text field is checked
    // separately.
    ASSERT_TRUE(unicode::is_valid_utf8(c.text));
    ASSERT_TRUE(unicode::is_valid_utf8(c.signature));
    ASSERT_TRUE(unicode::is_valid_utf8(c.name));
    if (c.doc) {
      ASSERT_TRUE(unicode::is_valid_utf8(*c.doc));
    }
    ASSERT_TRUE(c.context_header.starts_with("fuzz/file \u203a "));
  }
}

TEST(TextAnalysisFuzz, SplitSentencesHoldsItsInvariants) {
  // With a fixed seed the generator gives the same sequence on each run, so a failing input can be
  // reproduced.
  std::mt19937 rng(20240611);
  for (int i = 0; i < 4000; ++i) {
    const std::string input = random_text(rng, 40);
    SCOPED_TRACE(input);
    check_spans(input);
    if (HasFatalFailure()) return;
  }
  for (int i = 0; i < 500; ++i) {
    // The remainder cycles through the five seeds, so the 500 rounds give each seed 100 mutations.
    const std::string input = mutate(rng, std::string(kSeeds[static_cast<std::size_t>(i) % kSeeds.size()]));
    check_spans(input);
    if (HasFatalFailure()) return;
  }
}

TEST(TextAnalysisFuzz, ChunkCodeHoldsItsInvariants) {
  using chunking::code::CodeLanguage;
  constexpr std::array<CodeLanguage, 5> languages = {CodeLanguage::TypeScript, CodeLanguage::Python, CodeLanguage::Go,
                                                     CodeLanguage::Rust, CodeLanguage::Java};
  std::mt19937 rng(7);
  for (int i = 0; i < 300; ++i) {
    // Each round tries a mutated seed and a random text in each language: 300 x 5 x 2 = 3000
    // inputs. The random text need not resemble the language it is parsed as.
    for (std::size_t l = 0; l < languages.size(); ++l) {
      const std::string mutated = mutate(rng, std::string(kSeeds[l]));
      check_chunks(mutated, languages[l]);
      if (HasFatalFailure()) return;
      const std::string random = random_text(rng, 30);
      check_chunks(random, languages[l]);
      if (HasFatalFailure()) return;
    }
  }
}

}  // namespace
}  // namespace velmorrith
