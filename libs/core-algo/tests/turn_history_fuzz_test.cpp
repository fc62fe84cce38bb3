// Random conversations against the question history: random UTF-8 utterances (word salad of
// the policy's own cue words, scripts and separators), random embeddings (any width, NaN and
// infinities included) and random, even backwards, instants. No decision throws, every text a
// decision carries is valid UTF-8, and the history stays within its capacities. Fixed seeds;
// counts kept small enough for the sanitizer builds.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "turn_history_fixture.hpp"
#include "velmorrith/core-algo/policy/turn/clarify.hpp"
#include "velmorrith/core-algo/policy/turn/normalize.hpp"
#include "velmorrith/core-algo/policy/turn/repeat_contrast.hpp"
#include "velmorrith/core-algo/policy/turn/repeat_cue.hpp"
#include "velmorrith/support/unicode.hpp"

namespace velmorrith::turn_policy {
namespace {

// Single letters are here so that spelled-out acronyms can form. Characters such as "İ", "ß" and
// "ﬃ" can change length under case mapping, which catches code that reuses byte offsets between a
// text and its folded copy. The wide spaces and the combining accent test splitting at places that
// are not single bytes.
constexpr std::string_view kVocabulary[] = {
    "what", "how", "why", "is", "are", "the", "a", "you", "your", "i", "I", "mean", "i'm", "asking", "was",
    "sorry", "again", "catch", "that", "this", "one", "second", "last", "week", "per", "day", "not", "unclear",
    "clear", "read", "write", "over", "from", "to", "rather", "than", "instead", "of", "and", "or", "next",
    "moving", "on", "let's", "going", "back", "mentioned", "said", "for", "if", "we", "API", "application",
    "programming", "interface", "WHAT", "A", "P", "S", "did", "ever", "tell", "me", "about", "time", "failover",
    "so", "um", "actually", "then", "right?", ", right?", "who", "cares", "3", "2nd", "21st", "gpt4o", "can't",
    "isn\u2019t", "Ünïcode", "ÉTÉ", "İ", "ß", "ﬃ", "Σ", "か", "です", "何", "—", "\u2019s", "'s", "-", "...",
    "?", ".", "!", ",", ";", ":", "\u00A0", "\u3000", "\t", "\n", "\U0001F600", "\u0301"};

// Joins 0 to 24 pieces, so an empty text is possible. About one piece in six is an arbitrary code
// point, one in six a space, and the rest come from the vocabulary.
std::string random_text(std::mt19937_64& rng) {
  std::string s;
  const int n = std::uniform_int_distribution<int>(0, 24)(rng);
  for (int i = 0; i < n; ++i) {
    switch (std::uniform_int_distribution<int>(0, 5)(rng)) {
      case 0: {
        char32_t c = static_cast<char32_t>(std::uniform_int_distribution<std::uint32_t>(0x20, 0x10FFFF)(rng));
        // Surrogates have no valid UTF-8 form. Left in, they would make the input itself invalid,
        // and a failed check on the output would say nothing about the policy.
        if (c >= 0xD800 && c <= 0xDFFF) c = U'\uFFFD';
        unicode::append_utf8(s, c);
        break;
      }
      case 1: s.push_back(' '); break;
      default: s.append(kVocabulary[std::uniform_int_distribution<std::size_t>(0, std::size(kVocabulary) - 1)(rng)]);
    }
    // A third of the pieces get no space after them, so words, punctuation and suffixes such as
    // "'s" also run together.
    if (std::uniform_int_distribution<int>(0, 2)(rng) != 0) s.push_back(' ');
  }
  return s;
}

// Utterances shaped like the conversation the history expects, with salad spliced in.
constexpr std::string_view kShaped[] = {
    "What is the retry policy?", "How does the cache scale?", "for the staging one", "I mean the EU region",
    "if we use Postgres", "I was asking about the retry policy", "Why is that?", "Okay, next question.",
    "Sorry, could you say that again?", "What did we ship last week?", "Did you use Kafka?",
    "Going back to the cache, is it big?", "What's the deadline for", "the second phase",
    "HOW DO I SET UP S S O?", "Would you pick Postgres over MySQL?"};

std::string shaped_text(std::mt19937_64& rng) {
  std::string s(kShaped[std::uniform_int_distribution<std::size_t>(0, std::size(kShaped) - 1)(rng)]);
  // Three in four keep the plain sentence, which lets the rules that need a well-formed question
  // fire often enough.
  if (std::uniform_int_distribution<int>(0, 3)(rng) == 0) s += " " + random_text(rng);
  return s;
}

std::vector<float> random_embedding(std::mt19937_64& rng) {
  // Three of the seven widths are 384, the width the fixture uses. The others are empty, tiny, or
  // off by one on either side.
  static constexpr std::size_t kWidths[] = {0, 1, 383, 384, 384, 384, 385};
  std::vector<float> v(kWidths[std::uniform_int_distribution<std::size_t>(0, std::size(kWidths) - 1)(rng)]);
  std::normal_distribution<float> normal(0.0f, 1.0f);
  for (float& x : v) x = normal(rng);
  // The emptiness test must come first: for an empty vector, size() - 1 below would wrap around to
  // a huge index.
  if (!v.empty() && std::uniform_int_distribution<int>(0, 9)(rng) == 0) {
    // 1e38f is finite, but its square overflows a float, so a norm summed in single precision
    // turns infinite from an ordinary-looking input.
    constexpr float kOdd[] = {std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity(),
                              -std::numeric_limits<float>::infinity(), 0.0f, -0.0f, 1e38f};
    v[std::uniform_int_distribution<std::size_t>(0, v.size() - 1)(rng)] =
        kOdd[std::uniform_int_distribution<std::size_t>(0, std::size(kOdd) - 1)(rng)];
  }
  return v;
}

void expect_valid(const TriggerDecision& d) {
  if (const auto* s = std::get_if<Suppressed>(&d)) {
    EXPECT_TRUE(unicode::is_valid_utf8(s->text));
    // Holds in both directions: a duplicate must name the question it repeats, and no other reason
    // may carry such an id. The Triggered branch ties repeat_of to the Repeat relation in the same
    // way.
    EXPECT_EQ(s->duplicate_of.has_value(), s->reason == SuppressReason::Duplicate);
    return;
  }
  const auto& t = std::get<Triggered>(d);
  EXPECT_TRUE(unicode::is_valid_utf8(t.text)) << t.text;
  EXPECT_TRUE(unicode::is_valid_utf8(t.normalized_text)) << t.normalized_text;
  EXPECT_TRUE(unicode::is_valid_utf8(t.search_text)) << t.search_text;
  EXPECT_EQ(t.repeat_of.has_value(), t.relation == QuestionRelation::Repeat);
}

TEST(QuestionHistoryFuzz, RandomConversations) {
  int triggered = 0, clarified = 0;
  // Three seeds with 4 sessions of 150 steps give 1800 decisions. The engine's sequence is fixed
  // by the standard but the distributions' algorithms are not, so another standard library may
  // produce other conversations and other totals from the same seeds.
  for (std::uint64_t seed : {1u, 2u, 3u}) {
    std::mt19937_64 rng(seed);
    for (int session = 0; session < 4; ++session) {
      const bool live = std::uniform_int_distribution<int>(0, 1)(rng) == 1;
      const auto mic = static_cast<MicQuestions>(std::uniform_int_distribution<int>(0, 2)(rng));
      testing::Conversation c(live, mic);
      double secs = 0.0;
      for (int step = 0; step < 150; ++step) {
        const std::string text = std::uniform_int_distribution<int>(0, 1)(rng) ? shaped_text(rng) : random_text(rng);
        const auto source = std::uniform_int_distribution<int>(0, 3)(rng) == 0 ? AudioSource::Mic : AudioSource::Loopback;
        // Time moves forward 5 seconds a step on average but may step back by up to 2. Even 150
        // backward steps lose only 300 seconds, well inside the hour that Conversation::at adds to
        // the origin.
        secs += std::uniform_real_distribution<double>(-2.0, 12.0)(rng);
        // Announces the text as one part of a split utterance just before it is judged, so the
        // sibling rules are exercised as well.
        if (std::uniform_int_distribution<int>(0, 4)(rng) == 0) {
          std::vector<std::string> parts{text, random_text(rng)};
          c.history.note_utterance(parts);
        }
        // The fixture's pair model has no score for a pair missing from this table. Scoring the
        // newest question against the coming text, in that key order, lets the pair-model rule see
        // real values, on both sides of its threshold.
        if (std::uniform_int_distribution<int>(0, 3)(rng) == 0) {
          c.pairs[{c.history.asked_questions().empty() ? "" : c.history.asked_questions().back().text, text}] =
              std::uniform_real_distribution<double>(0.0, 1.0)(rng);
        }
        std::optional<TriggerDecision> d;
        // The clarification check goes first, and only a text it passes over is judged as a
        // question. `d` is declared outside because the macro runs its statement in a scope of its
        // own.
        EXPECT_NO_THROW(d = c.clarify(source, text, secs));
        if (!d) {
          std::optional<std::vector<float>> cue;
          if (std::uniform_int_distribution<int>(0, 2)(rng) == 0) cue = random_embedding(rng);
          EXPECT_NO_THROW(d = c.ask(source, text, random_embedding(rng), secs, cue));
        }
        // Has to be an ASSERT: if ask threw, `d` is still empty, and the dereference on the next
        // line would be undefined.
        ASSERT_TRUE(d.has_value());
        expect_valid(*d);
        if (const auto* t = std::get_if<Triggered>(&*d)) {
          ++triggered;
          if (t->relation == QuestionRelation::Clarifies) ++clarified;
        }
        // Logged after the decision and whatever its outcome, so a text is weighed against earlier
        // turns and never against itself.
        c.turn(text, source);
      }
      EXPECT_LE(c.history.asked_questions().size(), QuestionHistory::kMaxQuestions);
      // A session logs 150 turns, more than the 128 the log holds, so eviction does take place
      // before this check.
      EXPECT_LE(c.history.turn_log().size(), QuestionHistory::kMaxTurns);
      for (const AskedQuestion& q : c.history.asked_questions()) EXPECT_TRUE(unicode::is_valid_utf8(q.text));
    }
  }
  // The salad reaches the deeper rules, not only the early refusals.
  EXPECT_GT(triggered, 100);
  // Without these lower bounds the test could pass while every utterance was suppressed and the
  // Triggered checks never ran.
  EXPECT_GT(clarified, 0);
  std::printf("triggered %d, clarified %d\n", triggered, clarified);
}

// Calls the text helpers directly, without a history. Inputs that an earlier rule would have
// turned away in a conversation therefore reach each of them.
TEST(QuestionHistoryFuzz, TextTestsKeepUtf8) {
  std::mt19937_64 rng(7);
  for (int i = 0; i < 3000; ++i) {
    const std::string a = random_text(rng);
    const std::string b = random_text(rng);
    // Both modes are tried on the same pair of texts, since the quick and the late merge may
    // accept different fragments.
    for (bool quick : {true, false}) {
      if (auto m = clarify::merge_clarification(a, b, quick)) {
        EXPECT_TRUE(unicode::is_valid_utf8(*m)) << a;
      }
    }
    if (auto s = clarify::self_correction(a, b)) {
      EXPECT_TRUE(unicode::is_valid_utf8(*s));
    }
    if (auto r = repeat_cue::detect_repeat_cue(a)) {
      EXPECT_TRUE(unicode::is_valid_utf8(*r));
    }
    EXPECT_TRUE(unicode::is_valid_utf8(normalize::fix_all_caps(a))) << a;
    EXPECT_TRUE(unicode::is_valid_utf8(normalize::rewrite_follow_up(a, std::string_view(b))));
    const double score = clarify::back_reference_score(a, clarify::words(b));
    // Also rejects NaN, for which both comparisons are false. The resolve_reference call after it
    // has no result to compare; it only has to return without throwing.
    EXPECT_TRUE(score >= 0.0 && score <= 1.0);
    (void)repeat_contrast::resolve_reference(a, b);
  }
}

}  // namespace
}  // namespace velmorrith::turn_policy
