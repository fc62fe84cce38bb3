// Randomised texts (fixed seed, bounded work) for coverage grading: answers and notes are
// outside input, malformed UTF-8 included. Also one hostile size: a long answer without a
// sentence break against a long note, which must stay linear.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <limits>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "extract/policy_text.hpp"
#include "quiz/coverage_internal.hpp"
#include "velmorrith/core-algo/extract/words.hpp"
#include "velmorrith/core-algo/quiz/coverage.hpp"
#include "velmorrith/support/unicode.hpp"
#include "velmorrith/support_testing/fuzz_pieces.hpp"

namespace velmorrith {
namespace {

constexpr std::array<std::string_view, 56> kPieces = {
    " ",        "\n",      "\r\n",     "\n\n",      "\t",       ", but ",   ", while ",  "; ",      ",",
    ":",        ".",       "|",        "| a | b |", "|---|",    "# ",       "- ",        "1. ",     "2)",
    "one ",     "twenty ", "hundred ", "thousand ", "and ",     "first ",   "second ",   "of ",     "March ",
    "may ",     "hours ",  "minutes ", "hrs ",      "99999999999999999999 ", "18446744073709551616 ", "3.50 ",
    "1,000 ",   "2024-01-15 ", "gpt-4 ", "10-minute ", "config.yaml ", "snake_case ", "camelCase ", "CPU ",
    "`code` ",  "#tag ",   "Alice's ", "no ",      "not ",     "n't ",     "by ",       "was ",    "approved ",
    "my manager ", "\u00e9t\u00e9 ", "\u2019s ", "\xff", "\xe2\x80"};

std::string random_text(std::mt19937& rng, std::size_t max_pieces) {
  return velmorrith::testing::random_text(rng, kPieces, max_pieces);
}

bool is_fact(const std::string& f) {
  static const std::set<std::string> ranks = {"1st", "2nd", "3rd", "4th", "5th"};
  if (ranks.contains(f)) return true;
  std::string_view digits = f;
  if (digits.ends_with('s')) digits.remove_suffix(1);
  return !digits.empty() && std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }) &&
         (digits.size() == 1 || digits.front() != '0');
}

TEST(CoverageFuzz, QuantityFactsAreNormalised) {
  std::mt19937 rng(20261217);
  for (int round = 0; round < 2000; ++round) {
    const std::string text = random_text(rng, 30);
    for (const std::string& f : coverage::quantity_facts(text)) EXPECT_TRUE(is_fact(f)) << f << " from " << text;
  }
}

TEST(CoverageFuzz, TokensAndUnsupportedTermsComeFromTheirText) {
  std::mt19937 rng(7);
  for (int round = 0; round < 1000; ++round) {
    const std::string sentence = random_text(rng, 30);
    const std::vector<std::string> sources = {random_text(rng, 40), random_text(rng, 10)};
    const std::string question = random_text(rng, 8);
    for (const std::string& t : coverage::content_tokens(sentence)) {
      EXPECT_FALSE(t.empty());
      EXPECT_TRUE(unicode::is_valid_utf8(t));
    }
    const std::vector<std::string> terms = coverage::unsupported_terms(sentence, sources, question, true);
    EXPECT_EQ(std::set<std::string>(terms.begin(), terms.end()).size(), terms.size()) << sentence;
    for (const std::string& t : terms) {
      EXPECT_FALSE(t.empty());
      EXPECT_NE(sentence.find(t), std::string::npos) << t;
    }
    // A sentence is fully backed by itself.
    EXPECT_TRUE(coverage::unsupported_terms(sentence, std::vector<std::string>{sentence}, "", true).empty()) << sentence;
  }
}

TEST(CoverageFuzz, PointsArePlainTrimmedLines) {
  std::mt19937 rng(11);
  for (int round = 0; round < 1000; ++round) {
    const std::string text = random_text(rng, 60);
    for (const std::string& p : coverage::split_points(text)) {
      EXPECT_FALSE(p.empty());
      EXPECT_EQ(p.find('\n'), std::string::npos) << p;
      EXPECT_EQ(unicode::trim(p).size(), p.size()) << p;
    }
    for (const std::string& piece : coverage::split_pieces(text)) EXPECT_FALSE(unicode::trim(piece).empty());
  }
}

TEST(CoverageFuzz, ScoreStaysInRangeWithDisjointLists) {
  std::mt19937 rng(13);
  std::normal_distribution<float> value(0.0f, 1.0f);
  auto vectors = [&](std::size_t n) {
    std::vector<std::vector<float>> out(n, std::vector<float>(4));
    for (auto& v : out) {
      for (float& x : v) x = value(rng);
    }
    return out;
  };
  for (int round = 0; round < 300; ++round) {
    const std::string reference = random_text(rng, 60);
    const std::string answer = random_text(rng, 40);
    const std::vector<std::string> points = coverage::key_points(reference, random_text(rng, 5));
    const std::vector<std::string> sentences = coverage::answer_sentences(answer);
    const std::vector<std::string> notes = coverage::note_sentences(reference);
    const std::vector<std::string> refs = {reference};
    const auto pv = vectors(points.size()), av = vectors(sentences.size()), nv = vectors(notes.size());
    const quiz::CoverageResult r = quiz::coverage_score({answer, points, pv, sentences, av, notes, nv, refs});
    ASSERT_LE(points.size(), 10u);
    EXPECT_GE(r.coverage, 0.0);
    EXPECT_LE(r.coverage, 1.0);
    EXPECT_EQ(r.covered.size() + r.not_mentioned.size(), points.size());
    EXPECT_TRUE(std::is_sorted(r.covered.begin(), r.covered.end()));
    EXPECT_TRUE(std::is_sorted(r.not_in_notes.begin(), r.not_in_notes.end()));
    for (std::size_t j : r.not_in_notes) EXPECT_LT(j, sentences.size());
  }
}

// The traded-blocks test as written: try every l, then every j.
bool swapped_by_search(const std::vector<std::string_view>& x, const std::vector<std::string_view>& y) {
  const std::size_t n = x.size();
  std::size_t p = 0;
  while (p < n && x[p] == y[p]) ++p;
  std::size_t s = 0;
  while (s < n - p && x[n - 1 - s] == y[n - 1 - s]) ++s;
  const std::size_t m = n - p - s;
  if (m < 2) return false;
  const std::vector<std::string_view> xm(x.begin() + p, x.begin() + p + m), ym(y.begin() + p, y.begin() + p + m);
  for (std::size_t l = 1; l < m; ++l) {
    for (std::size_t j = 1; l + j < m; ++j) {
      std::vector<std::string_view> e(xm.end() - j, xm.end());
      e.insert(e.end(), xm.begin() + l, xm.end() - j);
      e.insert(e.end(), xm.begin(), xm.begin() + l);
      if (e == ym) return true;
    }
  }
  return false;
}

TEST(CoverageFuzz, SwappedBlocksMatchesTheFullSearch) {
  std::mt19937 rng(17);
  const std::vector<std::string_view> names = {"a", "b", "c", "d", "e", "f", "g", "h"};
  std::size_t found = 0;
  for (int round = 0; round < 20000; ++round) {
    const std::size_t n = 4 + rng() % 5;
    std::vector<std::string_view> x(names.begin(), names.begin() + n), y = x;
    // Either a random order or a real trade of blocks, so both answers are well represented.
    if (rng() % 2) {
      std::shuffle(y.begin(), y.end(), rng);
    } else {
      const std::size_t l = 1 + rng() % (n - 2), j = 1 + rng() % (n - 1 - l);
      y.assign(x.end() - j, x.end());
      y.insert(y.end(), x.begin() + l, x.end() - j);
      y.insert(y.end(), x.begin(), x.begin() + l);
    }
    const bool expected = swapped_by_search(x, y);
    found += expected;
    ASSERT_EQ(coverage::detail::swapped_blocks(x, y), expected) << round;
  }
  EXPECT_GT(found, 1000u);
}

TEST(CoverageFuzz, PolarityFastPathMatchesTheClauseWalk) {
  std::mt19937 rng(19);
  for (int round = 0; round < 2000; ++round) {
    const std::string text = random_text(rng, 20);
    const std::vector<std::string> tokens = coverage::content_tokens(text);
    const auto fast = coverage::detail::polarity_and_words(text, &tokens);
    const auto slow = coverage::detail::polarity_and_words(text);
    EXPECT_EQ(fast.polarity.affirmed, slow.polarity.affirmed) << text;
    EXPECT_EQ(fast.polarity.negated, slow.polarity.negated) << text;
    EXPECT_EQ(fast.words, slow.words) << text;
  }
}

// The gate that skips texts without a number, month or rank word against running every phase:
// texts drawn from words on both sides of it ("sec" names a rank word's unit, "K" is the Kelvin
// sign, which lower-cases to an ASCII letter).
TEST(CoverageFuzz, QuantityGateMatchesEveryPhase) {
  const std::array<std::string_view, 33> pool = {
      "the", "cache", "stores", "sec", "secs", "First", "second", "fifth", "sixth", "March", "may", "twenty",
      "nineteen", "ninety", "hundred", "hours", "and", "3", "2nd", "07", "min", "of", "\u212A", "Tokens",
      "caf\u00e9", "THIRD", "don't", "1st'", "it\u2019s", "'5", "\u2019twenty", "no", "not"};
  std::mt19937 rng(29);
  std::size_t stated = 0;
  for (int round = 0; round < 4000; ++round) {
    std::string text;
    for (std::size_t n = 1 + rng() % 6; n > 0; --n) {
      text += pool[rng() % pool.size()];
      text += rng() % 4 == 0 ? ", " : " ";
    }
    const coverage::TextSet gated = coverage::quantity_facts(text);
    const coverage::TextSet full =
        coverage::detail::quantity_facts_of_words(words::alnum_words(turn_policy::detail::lower(text)));
    EXPECT_EQ(gated, full) << text;
    const std::vector<std::string> words = coverage::detail::polarity_and_words(text).words;
    EXPECT_EQ(coverage::detail::quantity_facts_of_apostrophe_words(words), full) << text;
    stated += !full.empty();
  }
  EXPECT_GT(stated, 1000u);  // both sides of the gate are reached
}

// The side-by-side sums against the plain loop, bit for bit: lists shorter and longer than a
// block of eight, vectors of unequal lengths, zero vectors and a NaN now and then.
TEST(CoverageFuzz, BlockedCosineMatchesThePlainLoop) {
  std::mt19937 rng(23);
  std::normal_distribution<float> value(0.0f, 1.0f);
  auto vector = [&](std::size_t n) {
    std::vector<float> v(n);
    const unsigned kind = rng() % 16;
    for (float& x : v) x = kind == 0 ? 0.0f : value(rng);
    if (kind == 1 && n > 0) v[rng() % n] = std::numeric_limits<float>::quiet_NaN();
    return v;
  };
  auto length = [&] { return rng() % 8 == 0 ? rng() % 40 : std::size_t{24}; };
  for (int round = 0; round < 3000; ++round) {
    const std::vector<float> v = vector(length());
    std::vector<std::vector<float>> list;
    for (std::size_t n = rng() % 30; n > 0; --n) list.push_back(vector(length()));
    const float plain = coverage::max_cosine(v, list);
    const float blocked = coverage::detail::max_cosine(v, coverage::detail::normed(list));
    EXPECT_EQ(std::bit_cast<std::uint32_t>(plain), std::bit_cast<std::uint32_t>(blocked))
        << "round " << round << ": " << plain << " vs " << blocked;
  }
}

// A distinct capitalised name per number: "Qa", "Qb", ..., "Qba", ...
std::string name(int i) {
  std::string letters;
  do {
    letters.insert(letters.begin(), static_cast<char>('a' + i % 26));
    i /= 26;
  } while (i > 0);
  return "Q" + letters;
}

// 8,000 characters of answer without a sentence break, cut into hundreds of pieces and full of
// distinct names, against a 120,000-character note that is one sentence: a pass that compared
// every piece with the whole note, or searched the note once per name by a quadratic method,
// would run for minutes here.
TEST(CoverageFuzz, LongAnswerAgainstLongNoteStaysLinear) {
  std::string answer;
  for (int i = 0; answer.size() < 7950; ++i) {
    answer += "the cache stores session tokens for " + name(i) + ", but writes stay slow";
    answer += i % 3 == 0 ? "; " : ", while ";
  }
  answer.resize(8000, 'x');
  std::string note;
  for (int i = 0; note.size() < 120000; ++i) {
    note += "the cache stores session tokens, eviction removes entry" + std::to_string(i) + " and ";
  }
  note.resize(120000);

  const std::vector<std::string> points = coverage::key_points(note, answer);
  ASSERT_EQ(points.size(), 1u);
  const std::vector<std::string> sentences = coverage::answer_sentences(answer);
  ASSERT_EQ(sentences.size(), 1u);
  ASSERT_GT(coverage::split_pieces(sentences[0]).size(), 200u);
  const std::vector<std::string> notes = coverage::note_sentences(note);
  const std::vector<std::string> refs = {note};
  const std::vector<std::vector<float>> one = {std::vector<float>(384, 0.05f)};
  const quiz::CoverageResult r = quiz::coverage_score({"q", points, one, sentences, one, notes, one, refs});
  EXPECT_THAT(r.not_in_notes, ::testing::ElementsAre(0u));  // the gateway names are nowhere in the note

  // A long word against repetitive text: the search for it must not restart at every position.
  const std::string word = "A" + std::string(7000, 'a') + "b";
  const std::string flat(120000, 'a');
  EXPECT_EQ(coverage::unsupported_terms("see " + word, std::vector<std::string>{flat}, "", true),
            std::vector<std::string>{word});
  std::string repeated, anchor;
  while (repeated.size() < 120000) repeated += "aaa ";
  while (anchor.size() < 60000) anchor += "aaa ";
  EXPECT_EQ(coverage::key_points(repeated + ". Entries expire after one hour.", anchor + "aaab").size(), 2u);
}

}  // namespace
}  // namespace velmorrith
