// Random UTF-8 through the subject check's word tools, its sub-steps and the instant answer's
// word tests: they read passages and questions from outside, so each must be total, return
// valid UTF-8 for valid input, and cut only on character boundaries of its input.

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <random>
#include <string>
#include <vector>

#include "policy/answer/subject_text.hpp"
#include "extract/policy_text.hpp"
#include "velmorrith/core-algo/extract/text.hpp"
#include "velmorrith/core-algo/policy/answer/instant_answer_words.hpp"
#include "velmorrith/core-algo/policy/answer/subject_check.hpp"
#include "velmorrith/core-algo/extract/words.hpp"
#include "velmorrith/support/unicode.hpp"
#include "velmorrith/support_testing/fuzz_pieces.hpp"

namespace velmorrith {
namespace {

constexpr std::array<std::string_view, 44> kPieces = {
    " ",       "  ",       "\n",      "\r\n",     "\t",      ".",        ". ",      ",",     ":",      "?",
    "'s",      "\u2019s",  "#",       "## ",      "- ",      "* ",       "1. ",     "4) ",   "2024",   "3rd",
    "Brindle", "brindle",  "Korvath", "Tower",    "the",     "than",     "not",     "of",    "Who",    "Why is",
    "\u0130",  "\u0130stanbul", "\u03a3", "\u03c3\u03c2", "\u00e9t\u00e9", "\u00a0", "\u3000", "\u4e2d", "x-ray",
    "r2.1",    "Q3",       "=",       "|",        "\U0001F600"};

std::string random_text(std::mt19937& rng, std::size_t max_pieces) {
  return velmorrith::testing::random_text(rng, kPieces, max_pieces);
}

// Every slice lies inside `text` and starts and ends on its character boundaries.
void expect_slices(std::string_view text, const std::vector<std::string_view>& slices) {
  for (std::string_view s : slices) {
    if (s.empty()) continue;
    ASSERT_GE(s.data(), text.data());
    const auto start = static_cast<std::size_t>(s.data() - text.data());
    ASSERT_LE(start + s.size(), text.size());
    ASSERT_TRUE(unicode::is_char_boundary(text, start)) << text;
    ASSERT_TRUE(unicode::is_char_boundary(text, start + s.size())) << text;
  }
}

void expect_valid(const std::optional<std::string>& s) {
  if (s) {
    ASSERT_TRUE(unicode::is_valid_utf8(*s)) << *s;
  }
}

TEST(AnswerWordsFuzz, TotalValidAndOnBoundaries) {
  std::mt19937 rng(2612);
  for (int round = 0; round < 1500; ++round) {
    const std::string question = random_text(rng, 12);
    const std::string answer = random_text(rng, 10);
    const std::string passage = random_text(rng, 40) + answer + random_text(rng, 20);
    const std::vector<std::string> other_texts = {random_text(rng, 30), random_text(rng, 30)};
    const std::vector<std::string_view> others(other_texts.begin(), other_texts.end());
    const std::size_t position = passage.size() - answer.size() - 0;  // may be off: positions are clamped
    std::uniform_int_distribution<std::size_t> any_pos(0, passage.size() + 3);

    expect_slices(question, subject_check::tokens(question));
    expect_slices(question, subject_check::plain_tokens(question));
    expect_slices(question, subject_check::alnum_words(question));
    expect_slices(question, subject_check::identifier_words(question));
    expect_slices(question, subject_check::name_words(question));
    expect_slices(passage, subject_check::content_lines(passage));
    expect_slices(passage, subject_check::heading_lines(passage));
    expect_slices(answer, instant_answer::lowercase_initial_words(answer));
    ASSERT_TRUE(unicode::is_valid_utf8(subject_check::number_shape(question)));
    for (std::string_view t : subject_check::tokens(question)) {
      expect_valid(subject_check::ordinal_shape(t));
      (void)subject_check::contains_word_form(passage, t);
      (void)subject_check::contains_word(passage, t);
      (void)subject_check::names_match(t, answer);
      (void)subject_check::used_as_name(passage, t);
    }
    (void)subject_check::is_title_case(question);
    (void)subject_check::asks_other_section(question, passage, answer);

    const subject_check::SubjectTexts texts(passage, others);
    expect_valid(subject_check::substituted_name(question, answer, texts));
    const auto unmatched = subject_check::unmatched_name(question, texts);
    expect_valid(unmatched);
    expect_valid(subject_check::heading_name_instead(question, texts, unmatched.value_or("Brindle")));
    (void)subject_check::sibling_bullet_mentions(answer, passage, any_pos(rng), "Brindle");
    (void)subject_check::number_elsewhere(answer, passage, position, "2024");
    (void)subject_check::number_elsewhere(answer, passage, any_pos(rng), question);
    for (std::string_view w : subject_check::alnum_words(question)) (void)subject_check::is_topic_word(w, texts);

    const instant_answer::WordSet set = instant_answer::content_words(question);
    for (const std::string& w : set) ASSERT_TRUE(unicode::is_valid_utf8(w));
    (void)instant_answer::shared_word_count(set, passage);
    for (const std::string& w : instant_answer::shared_words(set, answer)) ASSERT_TRUE(unicode::is_valid_utf8(w));
    std::vector<std::string> words;
    for (std::string_view w : subject_check::alnum_words(passage)) words.emplace_back(w);
    for (std::string_view t : subject_check::alnum_words(answer)) (void)instant_answer::term_matches_any(words, t);
  }
}

// The word tools' own lower-casing maps word by word; it must equal the full mapping of the
// whole text, final sigma included, and their white-space words and trims those of the kit.
TEST(AnswerWordsFuzz, LowerCasingAndCutsMatchTheUnicodeKit) {
  std::mt19937 rng(9);
  for (int round = 0; round < 3000; ++round) {
    std::string text = random_text(rng, 16);
    if (round % 3 == 0) text += "ÿÃ";  // malformed bytes map like the kit maps them
    ASSERT_EQ(subject_check::detail::lower(text), unicode::to_lower(text)) << text;
    ASSERT_EQ(subject_check::detail::white_space_words(text), unicode::split_white_space(text)) << text;
    for (std::string_view w : unicode::split_white_space(text)) {
      ASSERT_EQ(subject_check::detail::trim_alnum(w), text::trim_non_alnum(w)) << w;
    }
  }
  EXPECT_EQ(subject_check::detail::lower("ΟΔΥΣΣΕΥΣ ΣA"),
            "οδυσσευς σa");
}

// The word tools map most non-ASCII characters one by one; every code point, alone and among
// others, must map as the kit's full mapping maps it.
TEST(AnswerWordsFuzz, LowerCasingOfEveryCodePointMatchesTheUnicodeKit) {
  std::string run;
  std::size_t in_run = 0;
  for (char32_t c = 0x80; c <= 0x10FFFF; ++c) {
    if (c >= 0xD800 && c <= 0xDFFF) continue;
    std::string one;
    unicode::append_utf8(one, c);
    ASSERT_EQ(subject_check::detail::lower("A" + one + "b"), unicode::to_lower("A" + one + "b")) << std::hex << static_cast<std::uint32_t>(c);
    if (c != 0x130 && c != 0x212A) {
      const std::string mapped = unicode::to_lower(one);
      ASSERT_TRUE(std::all_of(mapped.begin(), mapped.end(), [](char b) { return static_cast<unsigned char>(b) >= 0x80; }))
          << std::hex << static_cast<std::uint32_t>(c);
    }
    run += one;
    if (++in_run == 48) {
      ASSERT_EQ(subject_check::detail::lower("x " + run + " Y"), unicode::to_lower("x " + run + " Y")) << std::hex << static_cast<std::uint32_t>(c);
      run.clear();
      in_run = 0;
    }
  }
}

// Texts rich in what the name rules read: capitalised runs, articles, "of" and contrast words
// before them, possessives, quotes, month names, non-ASCII white space and capitals.
constexpr std::array<std::string_view, 40> kNamePieces = {
    "Harbor",  "HARBOR",   "harbor",  "Harbor's", "Harbor\u2019s", "\u201cHarbor\u201d", "(Harbor)", "MacHarbor",
    "Tower",   "Brindle",  "Korvath", "Unlike",  "unlike",         "than",     "Than",      "instead",
    "the",     "The",      "a",       "An",      "of",             "Of",       "not",       "No",
    "January", "Monday",   "I",       "Q3",      "H",              "\u212aorvath", "\u0130stanbul", "\u00c9mile",
    "said.",   "#",        "-",       "x",       "Orla",           "Venn",     "replacing", "since"};
constexpr std::array<std::string_view, 7> kNameGaps = {" ", " ", "\n", "  ", "\u00a0", "\u2028", "\t"};

// The lookup that reads a text only where the word's capitalised form stands must give what the
// whole name list gives, for every word and text.
TEST(AnswerWordsFuzz, NameWordLookupMatchesTheNameList) {
  std::mt19937 rng(2626);
  std::uniform_int_distribution<std::size_t> piece(0, kNamePieces.size() - 1);
  std::uniform_int_distribution<std::size_t> gap(0, kNameGaps.size() - 1);
  std::uniform_int_distribution<std::size_t> length(0, 14);
  std::size_t found = 0;
  for (int round = 0; round < 4000; ++round) {
    std::string text = round % 5 == 0 ? random_text(rng, 10) : std::string();
    for (std::size_t n = length(rng); n > 0; --n) {
      text += kNamePieces[piece(rng)];
      text += kNameGaps[gap(rng)];
    }
    std::vector<std::string> words = {"harbor", "HARBOR", "tower", "korvath", "the", "january", "i", "h", "q3", ""};
    for (std::string_view t : subject_check::tokens(text)) words.emplace_back(t);
    for (const std::string& w : words) {
      if (!std::all_of(w.begin(), w.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; })) continue;
      const bool listed = subject_check::detail::name_word_listed(text, w);
      ASSERT_EQ(subject_check::detail::ascii_name_word_occurs(text, w), listed) << "text «" << text << "» word " << w;
      found += listed ? 1 : 0;
    }
  }
  EXPECT_GT(found, 1000u);  // the comparison saw many words that are names
}

// term_matches_any as its rule reads, over code points: the same first five, or both five or
// more long, lengths within one and a Levenshtein distance of at most one.
bool plain_term_match(const std::vector<std::string>& list, std::string_view word) {
  const std::u32string w = unicode::to_u32(word);
  for (const std::string& entry : list) {
    const std::u32string e = unicode::to_u32(entry);
    if (e.substr(0, 5) == w.substr(0, 5)) return true;
    if (e.size() < 5 || w.size() < 5) continue;
    std::vector<std::size_t> row(w.size() + 1);
    for (std::size_t j = 0; j <= w.size(); ++j) row[j] = j;
    for (std::size_t i = 1; i <= e.size(); ++i) {
      std::size_t diagonal = row[0];
      row[0] = i;
      for (std::size_t j = 1; j <= w.size(); ++j) {
        const std::size_t up = row[j];
        row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (e[i - 1] == w[j - 1] ? 0 : 1)});
        diagonal = up;
      }
    }
    if (row[w.size()] <= 1) return true;
  }
  return false;
}

TEST(AnswerWordsFuzz, TermMatchAgreesWithItsPlainRule) {
  constexpr std::array<std::string_view, 7> kLetters = {"a", "b", "c", "d", "\u00e9", "\u00fc", "\u4e2d"};
  std::mt19937 rng(2661);
  std::uniform_int_distribution<std::size_t> letter(0, kLetters.size() - 1);
  std::uniform_int_distribution<std::size_t> length(0, 9);
  std::uniform_int_distribution<int> ascii_only(0, 1);
  auto random_word = [&] {
    const bool ascii = ascii_only(rng) == 1;
    std::string w;
    for (std::size_t n = length(rng); n > 0; --n) w += kLetters[ascii ? letter(rng) % 4 : letter(rng)];
    return w;
  };
  std::size_t matched = 0;
  for (int round = 0; round < 20000; ++round) {
    const std::string word = random_word();
    std::vector<std::string> list;
    for (int n = round % 4; n > 0; --n) list.push_back(random_word());
    // A neighbour of the word: one letter changed, added or dropped.
    std::u32string near = unicode::to_u32(word);
    if (!near.empty()) {
      const std::size_t at = letter(rng) % near.size();
      switch (round % 3) {
        case 0: near[at] = U'b'; break;
        case 1: near.insert(near.begin() + static_cast<std::ptrdiff_t>(at), U'\u00e9'); break;
        default: near.erase(at, 1); break;
      }
    }
    list.push_back(unicode::from_u32(near));
    const bool expected = plain_term_match(list, word);
    ASSERT_EQ(instant_answer::term_matches_any(list, word), expected) << word << " / " << list.back();
    matched += expected ? 1 : 0;
  }
  EXPECT_GT(matched, 5000u);
  EXPECT_LT(matched, 15000u);
}

// number_elsewhere as its rule reads, testing every prose line outside the answer.
bool plain_number_elsewhere(std::string_view answer, std::string_view passage, std::size_t position,
                            std::string_view token) {
  const std::string shape = subject_check::number_shape(token);
  for (std::string_view w : unicode::split_white_space(answer)) {
    const std::string_view t = text::trim_non_alnum(w);
    if (subject_check::number_shape(t) == shape && !subject_check::detail::ascii_iequal(t, token)) return false;
  }
  const std::size_t start = unicode::floor_boundary(passage, std::min(position, passage.size()));
  const std::size_t end = unicode::floor_boundary(passage, std::min(start + answer.size(), passage.size()));
  auto prose = [](std::string_view line) {
    const std::string_view rest = unicode::trim_start(line);
    if (rest.starts_with('#') || rest.starts_with("- ") || rest.starts_with("* ")) return false;
    const std::size_t mark = rest.find_first_of(".)");
    return !(mark != std::string_view::npos && mark >= 1 && mark <= 3 &&
             std::all_of(rest.begin(), rest.begin() + static_cast<std::ptrdiff_t>(mark),
                         [](char c) { return c >= '0' && c <= '9'; }));
  };
  for (std::string_view part : {passage.substr(0, start), passage.substr(end)}) {
    for (std::string_view line : text::split_lines(part)) {
      if (prose(line) && subject_check::contains_word(line, token)) return true;
    }
  }
  return false;
}

TEST(AnswerWordsFuzz, NumberElsewhereMatchesEveryLineRead) {
  constexpr std::array<std::string_view, 13> kTokens = {"2024", "3rd", "Brindle", "tower", "TOWER", "x-ray", "of",
                                                         "kelp", "tai",  "istanbul", "r2.1", "a b", "2024\n"};
  // The Kelvin sign lower-cases to "k" and U+0130 to "i" and a combining dot.
  constexpr std::array<std::string_view, 10> kExtra = {"Tower", "TOWER",          "tower.",  "x-RAY",   "\u212aelp",
                                                       "kelp",  "\u0130stanbul", "TA\u0130", "than 2024", "A B"};
  std::mt19937 rng(2640);
  std::uniform_int_distribution<std::size_t> extra(0, kExtra.size() - 1);
  std::size_t held = 0;
  for (int round = 0; round < 6000; ++round) {
    std::string passage = random_text(rng, 30);
    for (int n = round % 4; n > 0; --n) passage += std::string(kExtra[extra(rng)]) + random_text(rng, 6);
    const std::string answer = random_text(rng, 4);
    std::uniform_int_distribution<std::size_t> pos(0, passage.size() + 2);
    const std::size_t at = pos(rng);
    for (std::string_view token : kTokens) {
      const bool expected = plain_number_elsewhere(answer, passage, at, token);
      ASSERT_EQ(subject_check::number_elsewhere(answer, passage, at, token), expected)
          << "passage «" << passage << "» token " << token << " at " << at;
      held += expected ? 1 : 0;
    }
  }
  EXPECT_GT(held, 3000u);
}

// The word list read byte by byte over ASCII must be the runs of letters and digits, each
// lower-cased, as the character-by-character reading gives them.
TEST(AnswerWordsFuzz, AlnumWordsLowerMatchesTheRunsOfCharacters) {
  std::mt19937 rng(2662);
  for (int round = 0; round < 3000; ++round) {
    std::string text = random_text(rng, 24);
    if (round % 4 == 0) text += "\xff\xc3" "Ab";  // malformed bytes
    std::vector<std::string> plain;
    for (std::string_view r : turn_policy::detail::runs_of(text, [](char32_t c) { return turn_policy::detail::is_alnum(c); })) {
      plain.push_back(turn_policy::detail::lower(r));
    }
    ASSERT_EQ(words::alnum_words_lower(text), plain) << text;
  }
}

// The sub-steps over a long question and ten long passages run to the end (their time is
// measured by the answer-words benchmark).
TEST(AnswerWordsFuzz, LongQuestionAgainstLongPassages) {
  std::mt19937 rng(77);
  std::string question;
  while (question.size() < 2048) question += random_text(rng, 8);
  std::vector<std::string> passages(10);
  for (std::string& p : passages) {
    while (p.size() < 64 * 1024) p += random_text(rng, 64);
  }
  std::vector<std::string_view> others(passages.begin() + 1, passages.end());
  const subject_check::SubjectTexts texts(passages[0], others);
  const std::string answer = passages[0].substr(1000, 200);
  expect_valid(subject_check::substituted_name(question, answer, texts));
  const auto name = subject_check::unmatched_name(question, texts);
  expect_valid(subject_check::heading_name_instead(question, texts, name.value_or("Brindle")));
  (void)subject_check::sibling_bullet_mentions(answer, passages[0], 1000, "Brindle");
  (void)subject_check::number_elsewhere(answer, passages[0], 1000, "2024");
  for (std::string_view w : subject_check::alnum_words(question)) (void)subject_check::is_topic_word(w, texts);
}

}  // namespace
}  // namespace velmorrith
