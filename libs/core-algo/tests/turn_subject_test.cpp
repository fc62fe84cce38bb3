// What a question asks about: two questions whose words mostly agree but differ in the word they
// ask about are neither duplicates nor follow-ups of each other, whatever their embeddings say;
// rephrasings of one question still are, and questions that lean on the one before still follow
// it up. The embeddings come from a stand-in that places unrelated questions close, as the mean
// of word vectors does.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "policy/turn/subject_words_lists.hpp"
#include "turn_history_fixture.hpp"
#include "turn_list_checks.hpp"
#include "velmorrith/core-algo/policy/turn/clarify.hpp"

namespace velmorrith::turn_policy {
namespace {

using testing::Conversation;
using testing::kWidth;
using testing::reason;
using testing::triggered;

// Words that the stand-in weighs twice, as the long vectors of frequent words dominate a mean.
bool frequent(std::string_view w) {
  for (std::string_view f : {"a", "an", "the", "how", "what", "do", "does", "i", "can", "to", "on", "is", "are",
                             "of", "in", "it", "my", "we", "you", "for", "there"}) {
    if (f == w) return true;
  }
  return false;
}

// A unit vector in the dimensions from 11 on (the placeholder model weights there are 0), one per
// word, the same for the same word.
std::vector<float> word_vector(std::string_view w) {
  std::uint64_t h = 1469598103934665603ull;
  for (char c : w) h = (h ^ static_cast<unsigned char>(c)) * 1099511628211ull;
  std::mt19937_64 gen(h);
  std::normal_distribution<float> normal;
  std::vector<float> v(kWidth, 0.0f);
  float n = 0.0f;
  for (std::size_t i = 11; i < kWidth; ++i) {
    v[i] = normal(gen);
    n += v[i] * v[i];
  }
  for (float& x : v) x /= std::sqrt(n);
  return v;
}

// The stand-in embedder: one direction every sentence shares (cosine 0.7 between sentences that
// share no word) plus the weighted mean of its word vectors.
std::vector<float> embed(std::string_view text) {
  std::vector<float> words(kWidth, 0.0f);
  for (const std::string& w : clarify::words(text)) {
    const float weight = frequent(w) ? 2.0f : 1.0f;
    const std::vector<float> v = word_vector(w);
    for (std::size_t i = 0; i < kWidth; ++i) words[i] += weight * v[i];
  }
  float n = 0.0f;
  for (float x : words) n += x * x;
  std::vector<float> out(kWidth, 0.0f);
  out[10] = std::sqrt(0.7f);
  for (std::size_t i = 11; i < kWidth; ++i) out[i] = n > 0.0f ? std::sqrt(0.3f) * words[i] / std::sqrt(n) : 0.0f;
  return out;
}

double cosine(std::string_view a, std::string_view b) { return QuestionHistory::similarity(embed(a), embed(b)); }

TEST(SubjectLists, CountsAndForms) {
  using namespace clarify::lists;
  turn_policy::testing::expect_word_list(kQuestionFrameWords, 52, "question frame words");
  turn_policy::testing::expect_word_list(kSubjectNegations, 19, "negations");
  turn_policy::testing::expect_word_list(kOppositePrefixes, 5, "opposite prefixes");
}

TEST(SubjectWords, RootsNumbersAndFrames) {
  using clarify::subject_words;
  using clarify::Words;
  EXPECT_EQ(subject_words("Can you tell me how I install the 2nd source package?"),
            (Words{"install", "2", "source", "package"}));
  EXPECT_EQ(subject_words("What are the top three risks, please?"), (Words{"top", "3", "risk"}));
  EXPECT_EQ(subject_words("Why doesn't the build never start?"), (Words{"build", "start"}));
  EXPECT_TRUE(subject_words("What is it?").empty());
}

// Pairs of questions: whether the second asks about another subject than the first.
TEST(SubjectWords, OtherSubject) {
  struct Case {
    const char* earlier;
    const char* question;
    bool other;
  };
  const Case cases[] = {
      // The word asked about exchanged.
      {"What does the testing distribution contain?", "What does the unstable distribution contain?", true},
      {"How do I put a package on hold?", "How do I install a source package?", true},
      {"How can I contribute resources to the Debian project?",
       "How can I contribute financially to the Debian project?", true},
      {"What is the API uptime?", "What is the API latency?", true},
      {"What are the top 3 risks?", "What are the top 5 risks?", true},
      // Rephrasings and questions that only add a word ask about the same thing.
      {"How do I install a source package?", "How can I install a source package?", false},
      {"How do I install a source package?", "Can you tell me how installing source packages works?", false},
      {"How do I install a source package?", "Do you know how I would install source packages?", false},
      {"What are the top 3 risks?", "What are the top three risks?", false},
      {"What is the rate limit?", "What are the rate limits?", false},
      {"What is the cache?", "What is the shared cache?", false},
      {"Is the output unclear?", "Is the output not clear?", false},
      {"What about the second option?", "What about the 2nd option?", false},
      {"What does the stable distribution contain?", "What does the unstable distribution contain?", false},
      {"What is Kafka?", "What is Kafka?", false},
      {"", "What is Kafka?", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(clarify::asks_about_other_subject(c.earlier, c.question), c.other) << c.earlier << " | " << c.question;
  }
}

TEST(SubjectWords, NamesItsOwnSubject) {
  struct Case {
    const char* question;
    const char* previous;
    bool own;
  };
  const Case cases[] = {
      {"Is it possible to keep a package from being upgraded?", "How do I set up the printer?", true},
      {"How long does it take to install the testing distribution?", "How do I set up the printer?", true},
      // A subject word shared with the previous question, or too few words of its own.
      {"How long does it take to install the testing distribution?", "What does the stable distribution contain?",
       false},
      {"How does it scale?", "What is Kafka?", false},
      {"does this work offline?", "How do I set up the printer?", false},
      {"How do I configure it for production?", "What is Kafka?", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(clarify::names_own_subject(c.question, c.previous), c.own) << c.question << " | " << c.previous;
  }
}

// The stand-in does what the embedders did: unrelated questions near 0.7, questions that
// differ in one word above the duplicate bar.
TEST(SubjectStandIn, PlacesUnrelatedQuestionsClose) {
  EXPECT_NEAR(cosine("What does the testing distribution contain?", "Where are logs kept?"), 0.7, 0.05);
  EXPECT_GE(cosine("What does the testing distribution contain?", "What does the unstable distribution contain?"), 0.92);
  EXPECT_GE(cosine("How do I put a package on hold?", "How do I install a source package?"), 0.92);
  EXPECT_GE(cosine("How can I contribute resources to the Debian project?",
                   "How can I contribute financially to the Debian project?"),
            0.92);
}

// Two questions asked 10 s apart, the second's decision: "duplicate", "new" or "follows_up".
struct Pair {
  const char* first;
  const char* second;
  const char* decision;
};

std::string decide(const Pair& p, bool live_shape) {
  Conversation c(live_shape);
  triggered(c.ask(p.first, embed(p.first), 0));
  c.history.record_turn(p.first, "t1", AudioSource::Loopback);
  const TriggerDecision d = c.ask(p.second, embed(p.second), 10);
  if (const auto r = reason(d)) return *r == SuppressReason::Duplicate ? "duplicate" : "suppressed";
  return std::string(wire_value(std::get<Triggered>(d).relation));
}

TEST(SubjectDecisions, DifferentQuestionsAreNotDuplicates) {
  const Pair pairs[] = {
      {"What does the testing distribution contain?", "What does the unstable distribution contain?", "new"},
      {"How do I put a package on hold?", "How do I install a source package?", "new"},
      {"How can I contribute resources to the Debian project?", "How can I contribute financially to the Debian project?",
       "new"},
      // The same question, and phrasings of it, are still duplicates.
      {"What does the testing distribution contain?", "What does the testing distribution contain?", "duplicate"},
      {"How do I install a source package?", "How can I install a source package?", "duplicate"},
      {"What are the top 3 risks?", "What are the top three risks?", "duplicate"},
      {"What is the cache?", "What is the shared cache?", "duplicate"},
      {"What is the API rate limit?", "What is the application programming interface rate limit?", "duplicate"},
  };
  for (const Pair& p : pairs) {
    for (bool live : {false, true}) {
      EXPECT_EQ(decide(p, live), p.decision) << p.first << " | " << p.second << (live ? " (live)" : "");
    }
  }
}

TEST(SubjectDecisions, UnrelatedQuestionsAreNotFollowUps) {
  const Pair pairs[] = {
      {"How do I set up the printer?", "Is it possible to keep a package from being upgraded?", "new"},
      {"What is the default shell?", "How long does it take to install the testing distribution?", "new"},
      {"Where are logs kept?", "What should I do if a package won't install, how do I fix it?", "new"},
      // Questions that lean on the one before still follow it up.
      {"What is Kafka?", "How does it scale?", "follows_up"},
      {"How do I set up the printer?", "does this work offline?", "follows_up"},
      {"How many seats does the Pro plan include?", "and what about the enterprise one?", "follows_up"},
      {"What is Kafka?", "Why is that?", "follows_up"},
      {"What does the stable distribution contain?", "How long does it take to install the testing distribution?",
       "follows_up"},
  };
  for (const Pair& p : pairs) {
    EXPECT_EQ(decide(p, true), p.decision) << p.first << " | " << p.second;
  }
}

}  // namespace
}  // namespace velmorrith::turn_policy
