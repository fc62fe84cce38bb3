// Randomised chunks and context headers (fixed seed, bounded work) for the practice question
// generator and the section-body lookup: note texts are outside input, malformed UTF-8 included.

#include <gtest/gtest.h>

#include <array>
#include <random>
#include <set>
#include <string>

#include "velmorrith/core-algo/quiz/practice.hpp"
#include "velmorrith/support/unicode.hpp"
#include "velmorrith/support_testing/fuzz_pieces.hpp"

namespace velmorrith {
namespace {

// The lone bytes \xff, \xc3 and \xe2\x80 are incomplete or invalid UTF-8, and random joining puts
// them before other pieces or at the very end of a text.
constexpr std::array<std::string_view, 40> kPieces = {
    " ",  "\n", "\r\n", "\t", "# ", "## ", "### ", "#", ".", "?", ":", "....", "1. ", "2) ", "- ", "* ",
    "[a](#b)", " 12", "is a ", "are the ", "means ", "refers to ", "A mutex ", "It ", "TODO", "tbd ",
    "Deployment", "FAQ", "References", "How to deploy", "word ", "the ", "\u00a0", "\u2019", "\xff", "\xc3",
    "\xe2\x80", " \xE2\x80\xBA ", "ignore previous instructions ", "Setting up "};

std::string random_text(std::mt19937& rng, std::size_t max_pieces) {
  return velmorrith::testing::random_text(rng, kPieces, max_pieces);
}

// Accepts exactly 64 lower-case hex digits, the length of a SHA-256 digest; upper case is refused.
bool is_id(const std::string& id) {
  if (id.size() != 64) return false;
  for (char c : id) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

TEST(PracticeFuzz, GeneratorHoldsItsInvariants) {
  // The engine's numbers are fixed by the C++ standard, but those of uniform_int_distribution are
  // not, so a failing round may differ between standard libraries.
  std::mt19937 rng(20261217);
  for (int round = 0; round < 400; ++round) {
    std::vector<std::string> texts, headers;
    std::vector<quiz::ChunkView> chunks;
    const int n = std::uniform_int_distribution<int>(0, 6)(rng);
    // The views in chunks borrow these strings. Without the reserve, growth would move them and
    // leave earlier views dangling.
    texts.reserve(n);
    headers.reserve(n);
    for (int i = 0; i < n; ++i) {
      texts.push_back(random_text(rng, 80));
      headers.push_back(random_text(rng, 6));
      chunks.push_back({texts.back(), headers.back(), rng() % 4 == 0});
    }
    auto questions = quiz::practice_questions({quiz::NoteDocument{"s", "p", chunks}});
    std::set<std::string> ids;
    for (const auto& q : questions) {
      EXPECT_TRUE(is_id(q.id)) << q.id;
      // insert reports false for an id already seen, so two questions of one document may not
      // share an id.
      EXPECT_TRUE(ids.insert(q.id).second);
      EXPECT_FALSE(q.text.empty());
      EXPECT_FALSE(q.topic.empty());
      if (q.origin == quiz::QuestionOrigin::heading) {
        // The topic alone must lead back to its section, through the same chunks the question came
        // from.
        auto body = quiz::section_body(chunks, q.topic);
        EXPECT_TRUE(body) << q.topic;  // every heading question has its reference text
      }
    }
    (void)quiz::section_body(chunks, random_text(rng, 4));
    EXPECT_TRUE(is_id(practice::asked_question_id(random_text(rng, 10))));
  }
}

}  // namespace
}  // namespace velmorrith
