// Random-input checks of the utterance road: the question detector is total on any text and
// recurses at most once, and nothing on the road emits malformed UTF-8. Fixed seeds keep the
// runs reproducible; the counts keep them quick under the sanitizers.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "policy/turn/detection_internal.hpp"
#include "velmorrith/core-algo/policy/turn/language_gate.hpp"
#include "velmorrith/core-algo/policy/turn/detection.hpp"
#include "velmorrith/core-algo/policy/turn/fragment_join.hpp"
#include "velmorrith/core-algo/policy/turn/split_questions.hpp"
#include "velmorrith/core-algo/policy/turn/turn_text.hpp"
#include "velmorrith/support/unicode.hpp"

namespace velmorrith::turn_policy {
namespace {

// Characters the road treats specially, plus a spread of scripts and planes.
constexpr char32_t kSpecial[] = {
    U' ',      U' ',      U'\t',     U'\n',     U'\u00A0', U'\u2003', U'\u3000', U'?',      U'?',      U'?',
    U',',      U',',      U'.',      U'.',      U'!',      U';',      U':',      U'\'',     U'\u2019', U'"',
    U'&',      U'-',      U'_',      U'#',      U'\u2026', U'\u3002', U'\u3001', U'\uFF1F', U'\uFF01', U'\uFF0E',
    U'\u0130', U'\u03A3', U'\u00DF', U'\u0300', U'\u200B', U'\uFFFD', U'\u30FB', U'\u30FC', U'\U0001F600', U'\U00010400'};

// The Japanese, French and German words put several scripts and languages into one text, beside
// the English question words.
constexpr std::string_view kVocabulary[] = {
    "what", "how", "why", "which", "is", "are", "do", "does", "did", "can", "could", "would", "you", "your",
    "i", "we", "me", "my", "the", "a", "it", "this", "that", "so", "okay", "um", "and", "or", "vs", "between",
    "difference", "explain", "tell", "if", "happens", "right", "isn't", "don't", "asked", "was", "were", "what's",
    "let's", "say", "hear", "mic", "screen", "working", "because", "know", "not", "any", "questions", "there",
    "Postgres", "MySQL", "Kafka", "か", "です", "ください", "何", "ありがとう", "そう", "le", "est", "der", "ist"};

// Out of ten draws, three give lowercase letters, two a special character and one each of the
// other groups, so plain words form often enough to be broken up by odd characters.
char32_t random_char(std::mt19937_64& rng) {
  std::uniform_int_distribution<int> pick(0, 9);
  switch (pick(rng)) {
    case 0: case 1: case 2: return static_cast<char32_t>(std::uniform_int_distribution<int>('a', 'z')(rng));
    case 3: return static_cast<char32_t>(std::uniform_int_distribution<int>('A', 'Z')(rng));
    // Characters listed more than once are drawn more often: the question mark has three entries
    // and the space two.
    case 4: case 5: return kSpecial[std::uniform_int_distribution<std::size_t>(0, std::size(kSpecial) - 1)(rng)];
    case 6: return static_cast<char32_t>(std::uniform_int_distribution<int>(0x3041, 0x30FF)(rng));  // kana
    case 7: return static_cast<char32_t>(std::uniform_int_distribution<int>(0x0400, 0x04FF)(rng));  // Cyrillic
    case 8: return static_cast<char32_t>(std::uniform_int_distribution<int>(0x20, 0x7E)(rng));
    default: {
      char32_t c = static_cast<char32_t>(std::uniform_int_distribution<std::uint32_t>(0x80, 0x10FFFF)(rng));
      // Surrogates are not characters and have no valid UTF-8 form, so they are swapped for
      // U+FFFD. Otherwise the check on the generated text would fail.
      return (c >= 0xD800 && c <= 0xDFFF) ? U'\uFFFD' : c;
    }
  }
}

std::string random_characters(std::mt19937_64& rng) {
  std::string s;
  // Counts characters, not bytes, and 0 is allowed, so empty text is tested too.
  const int n = std::uniform_int_distribution<int>(0, 60)(rng);
  for (int i = 0; i < n; ++i) unicode::append_utf8(s, random_char(rng));
  return s;
}

// Word salad from the detector's own vocabulary, so the deep stages are reached.
std::string random_utterance(std::mt19937_64& rng) {
  std::string s;
  const int n = std::uniform_int_distribution<int>(0, 14)(rng);
  for (int i = 0; i < n; ++i) {
    if (i > 0) s.push_back(' ');
    s += kVocabulary[std::uniform_int_distribution<std::size_t>(0, std::size(kVocabulary) - 1)(rng)];
    // After about one word in five comes an entry from positions 7 to 19, which are the question
    // mark through the double quote. Reordering kSpecial would change what is drawn here.
    if (std::uniform_int_distribution<int>(0, 4)(rng) == 0) unicode::append_utf8(s, kSpecial[std::uniform_int_distribution<std::size_t>(7, 19)(rng)]);
  }
  // Four of six draws add an ending and two add none. An ending can also stand alone when no words
  // were drawn.
  switch (std::uniform_int_distribution<int>(0, 5)(rng)) {
    case 0: s += ", you know?"; break;
    case 1: s += ", why not?"; break;
    case 2: s += "?"; break;
    case 3: s += "."; break;
    default: break;
  }
  return s;
}

std::string random_bytes(std::mt19937_64& rng) {
  std::string s;
  const int n = std::uniform_int_distribution<int>(0, 40)(rng);
  // Covers all byte values including 0, so stray continuation bytes and cut sequences are common.
  for (int i = 0; i < n; ++i) s.push_back(static_cast<char>(std::uniform_int_distribution<int>(0, 255)(rng)));
  return s;
}

// Takes one text through the whole road: classify it raw, release what is due, join it with held
// fragments, split the result, then mark and classify each question. It returns void because the
// ASSERT macros need that, and they leave only this function, so callers must test for a fatal
// failure themselves.
void check_road(FragmentJoiner& joiner, const std::string& text, long ms) {
  int calls = 0;
  const QuestionTier tier = detection::internal::classify_question_counted(text, calls);
  ASSERT_LE(static_cast<int>(tier), 2) << text;
  ASSERT_GE(calls, 1);
  // The first call plus at most one recursion makes two; a third would mean the recursion is not
  // bounded.
  ASSERT_LE(calls, 2) << text;
  (void)language_gate::non_english_script(text);

  // Time is simulated from ms, so no test waits. Callers pass growing values, which keeps the
  // joiner's clock moving forward.
  const Instant now = Instant{} + std::chrono::milliseconds(ms);
  // Switches between the two sources as time passes: 0 ms gives Mic, 900 ms gives Loopback and
  // 1800 ms gives Mic again.
  const AudioSource source = (ms / 700) % 2 == 0 ? AudioSource::Mic : AudioSource::Loopback;
  // Runs before the join at the same instant, so fragments already due are released and checked
  // before new text arrives.
  for (const auto& released : fragment_join::flush_due(joiner, now)) {
    ASSERT_TRUE(unicode::is_valid_utf8(released.text));
  }
  for (const std::string& utterance : fragment_join::join_fragments(joiner, source, text, now)) {
    ASSERT_TRUE(unicode::is_valid_utf8(utterance)) << text;
    for (const std::string& question : split_questions::split_questions(utterance)) {
      ASSERT_TRUE(unicode::is_valid_utf8(question)) << utterance;
      ASSERT_TRUE(unicode::is_valid_utf8(turn_text::mark_question(question))) << question;
      // Starts again at 0 for each question, so the limit applies to one classification and not to
      // their sum.
      int inner = 0;
      detection::internal::classify_question_counted(question, inner);
      ASSERT_LE(inner, 2) << question;
    }
  }
}

TEST(TurnPolicyFuzz, RandomUnicodeText) {
  std::mt19937_64 rng(0x5eed'0001);
  // One joiner serves the whole loop, so fragments held from one round can meet the text of later
  // ones.
  FragmentJoiner joiner;
  for (int i = 0; i < 3000; ++i) {
    const std::string text = random_characters(rng);
    // Tests the generator itself, so that a later UTF-8 failure points to the road and not to its
    // input.
    ASSERT_TRUE(unicode::is_valid_utf8(text));
    check_road(joiner, text, i * 900L);
    // Stops at the first failing text instead of repeating the report for the remaining rounds.
    if (HasFatalFailure()) return;
  }
}

TEST(TurnPolicyFuzz, RandomUtterances) {
  std::mt19937_64 rng(0x5eed'0002);
  FragmentJoiner joiner;
  for (int i = 0; i < 3000; ++i) {
    // The wider step of 1300 ms gives the joiner different gaps and a different order of sources
    // than the test above.
    check_road(joiner, random_utterance(rng), i * 1300L);
    if (HasFatalFailure()) return;
  }
}

TEST(TurnPolicyFuzz, MalformedBytes) {
  std::mt19937_64 rng(0x5eed'0003);
  FragmentJoiner joiner;
  // The input need not be valid UTF-8 here, so only what the joiner and later steps return is held
  // to that rule.
  for (int i = 0; i < 1000; ++i) {
    // The detector only reads; fragment joining repairs before it keeps or returns text.
    check_road(joiner, random_bytes(rng), i * 1100L);
    if (HasFatalFailure()) return;
  }
}

}  // namespace
}  // namespace velmorrith::turn_policy
