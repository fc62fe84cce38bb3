// The logistic models over the sentence embedding (mechanics only: the shipped weights are
// placeholders), the rhetorical lists and the directed-at-user test.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "policy/directed_lists.hpp"
#include "policy/rhetorical_lists.hpp"
#include "turn_list_checks.hpp"
#include "velmorrith/core-algo/policy/directed.hpp"
#include "velmorrith/core-algo/policy/embedding_classifiers.hpp"

namespace velmorrith {
namespace {

using detection::kEmbeddingWidth;
using turn_policy::QuestionTier;
using turn_policy::testing::expect_word_list;

std::vector<float> zeros(std::size_t n = kEmbeddingWidth) { return std::vector<float>(n, 0.0f); }

// The embedding that puts all of the model's weight on component 0 with weight 1: z = x0 + bias.
std::array<float, kEmbeddingWidth> unit_weights() {
  std::array<float, kEmbeddingWidth> w{};
  w[0] = 1.0f;
  return w;
}

TEST(ModelLists, Counts) {
  expect_word_list(detection::lists::kRhetoricalOpeners, 32, "rhetorical openers");
  expect_word_list(detection::lists::kRhetoricalPhrases, 21, "rhetorical phrases");
  expect_word_list(directed::lists::kPersonalTopics, 99, "personal topics");
  expect_word_list(directed::lists::kSystemNouns, 51, "system nouns");
  expect_word_list(directed::lists::kPastTenseVerbs, 31, "past tense verbs");
  expect_word_list(directed::lists::kPreferenceVerbs, 47, "preference verbs");
  expect_word_list(directed::lists::kYouWords, 8, "you words");
  expect_word_list(directed::lists::kBehaviouralPhrases, 6, "behavioural phrases");
  expect_word_list(directed::lists::kYouReferenceOpeners, 5, "you reference openers");
  expect_word_list(directed::lists::kSkippedAdverbs, 14, "skipped adverbs");
}

TEST(Models, KnownWeightsAndZeroVector) {
  const auto q = detection::question_weights();
  EXPECT_EQ(q[0], 0.06478024f);
  EXPECT_EQ(q[2], 0.68460196f);
  EXPECT_EQ(q[383], -0.19082862f);
  EXPECT_EQ(detection::directed_weights()[382], -1.8136731f);
  EXPECT_EQ(detection::rhetorical_weights()[2], 1.0118583f);

  const auto z = zeros();
  const std::span<const float, kEmbeddingWidth> x(z.data(), kEmbeddingWidth);
  EXPECT_NEAR(detection::logistic_probability(x, q, detection::question_bias()), 0.6798, 1e-4);
  EXPECT_NEAR(detection::logistic_probability(x, detection::rhetorical_weights(), detection::rhetorical_bias()), 0.2109, 1e-4);
  EXPECT_NEAR(detection::logistic_probability(x, detection::directed_weights(), detection::directed_bias()), 0.1716, 1e-4);
  EXPECT_EQ(detection::classify_question_embedding(z), QuestionTier::LikelyQuestion);
  EXPECT_EQ(detection::classify_question_embedding(zeros(383)), QuestionTier::Uncertain);
  EXPECT_EQ(detection::classify_question_embedding(zeros(385)), QuestionTier::Uncertain);
  auto nan = zeros();
  nan[7] = std::numeric_limits<float>::quiet_NaN();
  EXPECT_EQ(detection::classify_question_embedding(nan), QuestionTier::Uncertain);
}

TEST(Models, SumsIn32BitsInIndexOrderFromNegativeZero) {
  // 1e8 + 1 - 1e8 in 32-bit floats in index order is 0 (the 1 is lost); in any wider or
  // reordered sum it would be 1.
  std::array<float, kEmbeddingWidth> w{};
  w[0] = w[1] = w[2] = 1.0f;
  auto x = zeros();
  x[0] = 1e8f;
  x[1] = 1.0f;
  x[2] = -1e8f;
  const std::span<const float, kEmbeddingWidth> xs(x.data(), kEmbeddingWidth);
  EXPECT_EQ(detection::logistic_probability(xs, w, 0.0f), 0.5f);
  const auto unit = unit_weights();
  // A large negative sum: exp overflows to infinity and p is exactly 0; large positive, p is 1.
  auto big = zeros();
  big[0] = 1e6f;
  EXPECT_EQ(detection::logistic_probability(std::span<const float, kEmbeddingWidth>(big.data(), kEmbeddingWidth), unit, 0.0f), 1.0f);
  big[0] = -1e6f;
  EXPECT_EQ(detection::logistic_probability(std::span<const float, kEmbeddingWidth>(big.data(), kEmbeddingWidth), unit, 0.0f), 0.0f);
}

TEST(Models, Thresholds) {
  EXPECT_EQ(detection::question_tier_of(0.65f), QuestionTier::LikelyQuestion);
  EXPECT_EQ(detection::question_tier_of(std::nextafter(0.65f, 0.0f)), QuestionTier::Uncertain);
  EXPECT_EQ(detection::question_tier_of(0.35f), QuestionTier::LikelyNotQuestion);
  EXPECT_EQ(detection::question_tier_of(std::nextafter(0.35f, 1.0f)), QuestionTier::Uncertain);
  EXPECT_EQ(detection::question_tier_of(std::numeric_limits<float>::quiet_NaN()), QuestionTier::Uncertain);
  EXPECT_TRUE(detection::rhetorical_from(0.5f));
  EXPECT_FALSE(detection::rhetorical_from(std::nextafter(0.5f, 0.0f)));
  EXPECT_FALSE(detection::rhetorical_from(std::numeric_limits<float>::quiet_NaN()));
  // The directed band: exactly 0.35 goes to the word rule, exactly 0.55 is directed.
  const char* work = "How would you design the ingestion pipeline?";
  EXPECT_FALSE(directed::directed_from_score(std::nextafter(0.35f, 0.0f), "Did you use Kafka?"));
  EXPECT_TRUE(directed::directed_from_score(0.35f, "Did you use Kafka?"));
  EXPECT_FALSE(directed::directed_from_score(0.35f, work));
  EXPECT_FALSE(directed::directed_from_score(std::nextafter(0.55f, 0.0f), work));
  EXPECT_TRUE(directed::directed_from_score(0.55f, work));
}

TEST(Models, RhetoricalTests) {
  using detection::has_rhetorical_opener;
  using detection::is_rhetorical_phrase;
  EXPECT_TRUE(has_rhetorical_opener("who careshmm"));
  EXPECT_TRUE(has_rhetorical_opener("Isn\u2019t it the same index?"));
  EXPECT_TRUE(has_rhetorical_opener("WHO KNEW"));
  EXPECT_TRUE(has_rhetorical_opener("it scales, right?"));
  EXPECT_FALSE(has_rhetorical_opener("it scales right?"));
  EXPECT_FALSE(has_rhetorical_opener(""));
  EXPECT_TRUE(is_rhetorical_phrase("What could possibly go wrong"));
  EXPECT_TRUE(is_rhetorical_phrase("How hard could it be?"));

  const auto zero = zeros();
  // A phrase decides whatever the embedding; an opener needs the model's agreement.
  EXPECT_TRUE(history::is_rhetorical("How hard could it be?", zero));
  EXPECT_TRUE(history::is_rhetorical("How hard could it be?", zeros(385)));
  EXPECT_FALSE(history::is_rhetorical("Who cares about the cache size?", zero));
  auto agree = zeros();
  agree[0] = 3.0f;
  const auto unit = unit_weights();
  EXPECT_TRUE(history::is_rhetorical("Who cares about the cache size?", agree, unit, -1.3197817f));
  EXPECT_FALSE(history::is_rhetorical("Who cares about the cache size?", std::vector<float>(385, 0.0f), unit, 100.0f));
  EXPECT_FALSE(history::is_rhetorical("Why is the cache slow?", agree, unit, 100.0f));
}

TEST(Directed, YouCue) {
  EXPECT_TRUE(directed::has_you_cue("What do YOU think?"));
  EXPECT_TRUE(directed::has_you_cue("Could you've known"));
  EXPECT_TRUE(directed::has_you_cue("you\u2019ve"));  // U+2019 cuts, leaving "you"
  EXPECT_FALSE(directed::has_you_cue("youth and bayou"));
  EXPECT_TRUE(directed::has_you_cue("Describe a time the build broke"));
  EXPECT_FALSE(directed::has_you_cue("How does the cache scale?"));
}

TEST(Directed, AsksAboutWork) {
  struct Case {
    const char* text;
    bool expected;
  };
  const Case cases[] = {
      {"How would you design the ingestion pipeline?", true},
      {"Did you use Kafka?", false},
      {"Do you like working remotely?", false},
      {"Are you running Postgres?", true},
      {"Are you happy here?", false},
      {"What does your team use for caching?", true},
      {"What is your biggest weakness?", false},
      {"You mentioned Kafka. How does it scale?", true},
      {"How do you handle failover?", true},
      {"How do you handle failure?", false},
      {"Give an example of a project you led", false},
      {"How does the cache scale?", false},
      {"Tell me about your own project", false},
      {"Would you usually deploy on Fridays?", true},
      {"Would you usually?", false},
      {"Would you ever have picked Rust?", false},
      {"How did you build it?", false},
      {"You'd shard the table how?", true},
      {"What stressful part?", false},
  };
  for (const Case& c : cases) EXPECT_EQ(directed::asks_about_work(c.text), c.expected) << c.text;
}

TEST(Directed, DirectedAtUser) {
  const auto unit = unit_weights();
  auto in_band = zeros();
  in_band[0] = 0.0f;  // with bias 0: p = 0.5, inside the band
  auto high = zeros();
  high[0] = 5.0f;
  // No you-word in text or context: false without looking at the embeddings.
  EXPECT_FALSE(directed::directed_at_user("How does it scale?", "How does it scale?", high, std::nullopt, unit, 0.0f));
  // The context alone may carry the cue.
  EXPECT_TRUE(directed::directed_at_user("Which one?", "Tell me about yourself. Which one?", high, std::nullopt, unit, 0.0f));
  EXPECT_TRUE(directed::directed_at_user("Give an example of a project you led", "", high, std::nullopt, unit, 0.0f));
  EXPECT_TRUE(directed::directed_at_user("Give an example of a project you led", "", in_band, std::nullopt, unit, 0.0f));
  EXPECT_TRUE(directed::directed_at_user("Did you use Kafka?", "", in_band, std::nullopt, unit, 0.0f));
  EXPECT_FALSE(directed::directed_at_user("How would you design the ingestion pipeline?", "", in_band, std::nullopt, unit, 0.0f));
  // A wrong width counts as 0; the cue embedding can raise the score.
  EXPECT_FALSE(directed::directed_at_user("Tell me about a time you failed", "", zeros(383), std::nullopt, unit, 0.0f));
  EXPECT_TRUE(directed::directed_at_user("Tell me about a time you failed", "", zeros(383), high, unit, 0.0f));
  // A NaN score is ignored.
  auto nan = zeros();
  nan[0] = std::numeric_limits<float>::quiet_NaN();
  EXPECT_FALSE(directed::directed_at_user("Tell me about a time you failed", "", nan, std::nullopt, unit, 0.0f));
  // The shipped placeholder weights follow the bias: p ~ 0.17, never directed.
  EXPECT_FALSE(directed::directed_at_user("Tell me about a time you failed", "", zeros(), std::nullopt));
}

}  // namespace
}  // namespace velmorrith
