// The logistic models over the sentence embedding (their mechanics, the build's weights setting
// and what the models do with none), the rhetorical lists and the directed-at-user test.

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <vector>

#include "policy/turn/directed_lists.hpp"
#include "policy/turn/rhetorical_lists.hpp"
#include "turn_list_checks.hpp"
#include "velmorrith/core-algo/policy/turn/directed.hpp"
#include "velmorrith/core-algo/policy/turn/embedding_classifiers.hpp"

namespace velmorrith {
namespace {

using detection::kEmbeddingWidth;
using turn_policy::QuestionTier;
using turn_policy::testing::expect_word_list;

// Checks the three logistic models that score a sentence embedding, along with the word rules that
// decide before, after or instead of them. The helpers build embeddings whose score can be worked
// out by hand, and write weights files that go through the real reader. Models are either absent,
// put in use for a scope by ScopedTurnModels, or bypassed by passing weights and a bias straight
// to an overload. The file checks run the reader and the CMake script over the same bad inputs, so
// both must refuse them.
std::string fmt_hex(std::uint32_t w) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out(8, '0');
  for (int i = 7; i >= 0; --i, w >>= 4) out[static_cast<std::size_t>(i)] = kDigits[w & 0xF];
  return out;
}

// The default is the full width of 384; callers pass 383 or 385 to get an embedding of the wrong
// width.
std::vector<float> zeros(std::size_t n = kEmbeddingWidth) { return std::vector<float>(n, 0.0f); }

// The embedding that puts all of the model's weight on component 0 with weight 1: z = x0 + bias.
std::array<float, kEmbeddingWidth> unit_weights() {
  // The braces zero all components, so only the one set next can add to a sum.
  std::array<float, kEmbeddingWidth> w{};
  w[0] = 1.0f;
  return w;
}

namespace fs = std::filesystem;

fs::path tmp_dir() {
  fs::path dir = fs::path(VELMORRITH_TEST_TMP) / "turn-models";
  // An existing directory is no error here, so every caller may go through this function. Files
  // from an earlier run stay in it.
  fs::create_directories(dir);
  return dir;
}

// A weights file of `values` as 32-bit little-endian floats.
fs::path write_weights(const std::string& name, const std::vector<float>& values) {
  const fs::path file = tmp_dir() / name;
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  for (float v : values) {
    // Writing the bits byte by byte, low byte first, fixes the file's order whatever the host's
    // own byte order is.
    const auto w = std::bit_cast<std::uint32_t>(v);
    const char b[4] = {static_cast<char>(w & 0xFF), static_cast<char>((w >> 8) & 0xFF),
                       static_cast<char>((w >> 16) & 0xFF), static_cast<char>(w >> 24)};
    out.write(b, 4);
  }
  // The stream is closed on return, so a caller that reads the file at once finds every byte in
  // it.
  return file;
}

// The file of a deployment whose fitted weights are the values the placeholders hold.
std::vector<float> placeholder_values() {
  std::vector<float> v;
  // The order is the file format: question weights at 0 to 383, rhetorical at 384 to 767, directed
  // at 768 to 1151, then the three biases in the same order at 1152 to 1154. That makes 3 * 384 +
  // 3 = 1155 values.
  for (auto table : {detection::question_weights(), detection::rhetorical_weights(), detection::directed_weights()}) {
    v.insert(v.end(), table.begin(), table.end());
  }
  v.push_back(detection::question_bias());
  v.push_back(detection::rhetorical_bias());
  v.push_back(detection::directed_bias());
  return v;
}

// Goes through a file and the real reader rather than filling the struct, so tests that use it
// cover loading too. A failed read is reported but does not stop the test: value_or then supplies
// default models instead of reading a missing value.
std::shared_ptr<const detection::TurnModels> supplied(const std::vector<float>& values) {
  auto m = detection::read_turn_models(write_weights("fitted.bin", values));
  EXPECT_TRUE(m) << m.error();
  return std::make_shared<const detection::TurnModels>(m.value_or(detection::TurnModels{}));
}

// Pins the length of each list, so adding or dropping a word means changing its number here as
// well.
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

// The exact comparisons at the first, last and inner positions catch a table that is shifted, cut
// short or rounded.
TEST(Models, KnownWeightsAndZeroVector) {
  const auto q = detection::question_weights();
  EXPECT_EQ(q[0], 0.06478024f);
  EXPECT_EQ(q[2], 0.68460196f);
  EXPECT_EQ(q[383], -0.19082862f);
  EXPECT_EQ(detection::directed_weights()[382], -1.8136731f);
  EXPECT_EQ(detection::rhetorical_weights()[2], 1.0118583f);

  // The vector needs a name because the span only points into it. A span of fixed extent also
  // requires exactly that many elements.
  const auto z = zeros();
  const std::span<const float, kEmbeddingWidth> x(z.data(), kEmbeddingWidth);
  // With a zero vector every product is 0, so the sum is the bias alone: 1 / (1 + e^-0.7528) =
  // 0.6798. The next two work the same way from -1.3198 and -1.5746.
  EXPECT_NEAR(detection::logistic_probability(x, q, detection::question_bias()), 0.6798, 1e-4);
  EXPECT_NEAR(detection::logistic_probability(x, detection::rhetorical_weights(), detection::rhetorical_bias()), 0.2109, 1e-4);
  EXPECT_NEAR(detection::logistic_probability(x, detection::directed_weights(), detection::directed_bias()), 0.1716, 1e-4);
}

// Each embedding here would pass its model's threshold if the tables were run, so a neutral answer
// shows that no model was consulted.
TEST(Models, WithoutFittedWeightsTheModelsGiveNoVerdict) {
  // This build has no weights setting: the placeholders are never run as models.
  ASSERT_EQ(detection::turn_models(), nullptr);
  auto leaning = zeros();
  leaning[1] = 1.0f;  // p ~ 0.83 under the placeholder question table
  // Both would reach the 0.65 needed for LikelyQuestion: zeros score about 0.68 and the leaning
  // vector about 0.83.
  for (const auto& x : {zeros(), leaning}) {
    EXPECT_EQ(detection::classify_question_embedding(x), QuestionTier::Uncertain);
  }
  auto rhetorical = zeros();
  rhetorical[2] = 3.0f;  // p ~ 0.85 under the placeholder rhetorical table
  EXPECT_FALSE(history::is_rhetorical("Who cares about the cache size?", rhetorical));
  EXPECT_TRUE(history::is_rhetorical("How hard could it be?", zeros())) << "the phrase list is no model";
  auto directed = zeros();
  directed[1] = 4.0f;  // p ~ 0.83 under the placeholder directed table
  EXPECT_FALSE(directed::directed_at_user("Tell me about a time you failed", "", directed, std::nullopt));
  // A second embedding in the last argument makes no difference either: without models neither one
  // gets a score.
  EXPECT_FALSE(directed::directed_at_user("Did you use Kafka?", "", directed, directed));
}

TEST(Models, SuppliedWeightsRunAsThePartSays) {
  // Must be a named object that lives to the end of the test, since the checks below rely on the
  // models being in use.
  detection::ScopedTurnModels in_use(supplied(placeholder_values()));
  const auto z = zeros();
  EXPECT_EQ(detection::classify_question_embedding(z), QuestionTier::LikelyQuestion) << "p ~ 0.6798";
  // One component too few or too many gives Uncertain; the vector is not padded or cut to fit.
  EXPECT_EQ(detection::classify_question_embedding(zeros(383)), QuestionTier::Uncertain);
  EXPECT_EQ(detection::classify_question_embedding(zeros(385)), QuestionTier::Uncertain);
  auto nan = zeros();
  // A single NaN makes the whole sum NaN. That compares false with both thresholds, which leaves
  // the middle tier.
  nan[7] = std::numeric_limits<float>::quiet_NaN();
  EXPECT_EQ(detection::classify_question_embedding(nan), QuestionTier::Uncertain);
  auto negative = zeros();
  negative[1] = -1.5f;  // z = 0.7528 - 1.2677: p ~ 0.37, uncertain
  EXPECT_EQ(detection::classify_question_embedding(negative), QuestionTier::Uncertain);
  // z = 0.7528 - 1.6903 = -0.9375, which falls under the 0.35 limit that -1.5 just missed.
  negative[1] = -2.0f;  // p ~ 0.28
  EXPECT_EQ(detection::classify_question_embedding(negative), QuestionTier::LikelyNotQuestion);

  // Rhetorical: an opener needs the model's p >= 0.5; a zero vector gives ~0.2109.
  EXPECT_FALSE(history::is_rhetorical("Who cares about the cache size?", z));
  auto rhetorical = zeros();
  // z = 3 * 1.01186 - 1.3198 = 1.716, so p is about 0.85. The next two checks show that this score
  // is needed but not enough: the same vector fails once the opener is gone.
  rhetorical[2] = 3.0f;
  EXPECT_TRUE(history::is_rhetorical("Who cares about the cache size?", rhetorical));
  EXPECT_FALSE(history::is_rhetorical("Why is the cache slow?", rhetorical)) << "no opener";
  // Large components do not help at the wrong width: the embedding is not scored, and an opener
  // without a score is not rhetorical.
  EXPECT_FALSE(history::is_rhetorical("Who cares about the cache size?", std::vector<float>(385, 3.0f)));

  // Directed: the zero vector gives ~0.1716, not directed; a high score is.
  EXPECT_FALSE(directed::directed_at_user("Tell me about a time you failed", "", z, std::nullopt));
  auto directed = zeros();
  // Scores about 0.83, above the 0.55 from which the wording no longer matters. The you-cue is
  // still required, as the last check shows.
  directed[1] = 4.0f;
  EXPECT_TRUE(directed::directed_at_user("Tell me about a time you failed", "", directed, std::nullopt));
  EXPECT_FALSE(directed::directed_at_user("How does the cache scale?", "", directed, std::nullopt)) << "no you-cue";
}

// Follows one set of values through a good file, four kinds of bad one and the build script. The
// error texts are compared whole, so rewording a message means changing it here too.
TEST(Models, TheWeightsFileIsCheckedForSizeAndFiniteness) {
  auto values = placeholder_values();
  auto good = detection::read_turn_models(write_weights("good.bin", values));
  ASSERT_TRUE(good) << good.error();
  // Exact equality shows that the bits survive the trip. These come from file positions 0, 386 and
  // 1150, so a wrong offset between tables would show.
  EXPECT_EQ(good->question[0], 0.06478024f);
  EXPECT_EQ(good->rhetorical[2], 1.0118583f);
  EXPECT_EQ(good->directed[382], -1.8136731f);
  EXPECT_EQ(good->question_bias, 0.75280124f);
  EXPECT_EQ(good->rhetorical_bias, -1.3197817f);
  EXPECT_EQ(good->directed_bias, -1.5746171f);

  // Dropping only the last value, the directed bias, leaves 1154: a whole number of floats but the
  // wrong count.
  const auto short_file = write_weights("short.bin", std::vector<float>(values.begin(), values.end() - 1));
  EXPECT_EQ(detection::read_turn_models(short_file).error(),
            "turn-model weights " + short_file.string() + ": expected 1155 values, found 1154");
  auto with_nan = values;
  // Position 400 is rhetorical weight 16, yet the message counts from the start of the file, not
  // of the table.
  with_nan[400] = std::numeric_limits<float>::quiet_NaN();
  const auto nan_file = write_weights("nan.bin", with_nan);
  EXPECT_EQ(detection::read_turn_models(nan_file).error(),
            "turn-model weights " + nan_file.string() + ": value 400 is not a finite number");
  auto with_inf = values;
  // The very last value, so the script must check the biases as well as the weights to refuse this
  // file.
  with_inf[1154] = std::numeric_limits<float>::infinity();
  // 0x7F800000 is positive infinity in IEEE 754. The first bad value is the one reported, and
  // there is no file name in the text because this function sees only words.
  EXPECT_EQ(detection::turn_models_from_words(std::vector<std::uint32_t>(1155, 0x7F800000u)).error(),
            "value 0 is not a finite number");
  {
    // The inner block closes the stream before the file is read back.
    std::ofstream odd(tmp_dir() / "odd.bin", std::ios::binary | std::ios::trunc);
    odd << "abc";
  }
  EXPECT_EQ(detection::read_turn_models(tmp_dir() / "odd.bin").error(),
            "turn-model weights " + (tmp_dir() / "odd.bin").string() + ": 3 bytes is not a whole number of floats");

  // The build's own check refuses the same files and turns a good one into the built-in table.
  const auto build = [&](const fs::path& in, const fs::path& out) {
    // The -D settings must come before -P, or CMake does not pass them to the script. Output is
    // thrown away, so only the exit status tells the outcome.
    const std::string command = std::string(VELMORRITH_CMAKE_COMMAND) + " -DIN=" + in.string() + " -DOUT=" +
                                out.string() + " -P " + VELMORRITH_TURN_WEIGHTS_SCRIPT + " >/dev/null 2>&1";
    return std::system(command.c_str()) == 0;
  };
  const fs::path out = tmp_dir() / "words.cpp";
  // A words.cpp left by an earlier run would make the check that refused files produce no output
  // fail.
  fs::remove(out);
  EXPECT_FALSE(build(short_file, out));
  EXPECT_FALSE(build(nan_file, out));
  EXPECT_FALSE(build(write_weights("inf.bin", with_inf), out));
  EXPECT_FALSE(fs::exists(out));
  ASSERT_TRUE(build(write_weights("good.bin", values), out));
  std::ifstream generated(out);
  // The extra parentheses around the first iterator keep this from being parsed as a function
  // declaration.
  const std::string text((std::istreambuf_iterator<char>(generated)), std::istreambuf_iterator<char>());
  // 0.06478024f, 0.75280124f (the question bias) as bit patterns.
  EXPECT_NE(text.find("0x" + fmt_hex(std::bit_cast<std::uint32_t>(0.06478024f))), std::string::npos);
  // Finding a bias as well as a weight shows that the generated table holds both. The search
  // expects lowercase digits padded to eight, as fmt_hex makes them.
  EXPECT_NE(text.find("0x" + fmt_hex(std::bit_cast<std::uint32_t>(0.75280124f))), std::string::npos);
}

// Neighbouring floats near 1e8 are 8 apart, so adding 1 rounds back to 1e8. Had the 1 survived, p
// would be about 0.73 instead of 0.5.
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
  // Here exp(-1e6) underflows to 0, so the division gives exactly 1 and the comparison needs no
  // tolerance.
  EXPECT_EQ(detection::logistic_probability(std::span<const float, kEmbeddingWidth>(big.data(), kEmbeddingWidth), unit, 0.0f), 1.0f);
  big[0] = -1e6f;
  EXPECT_EQ(detection::logistic_probability(std::span<const float, kEmbeddingWidth>(big.data(), kEmbeddingWidth), unit, 0.0f), 0.0f);
}

// Each limit is tested at its own value and at the nearest float beside it, which tells >= from >
// and <= from <. NaN passes no limit.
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
  // This question passes at 0.35 on the next line, so below the band the score alone refuses it.
  // Within the band a question about work is refused, and from 0.55 even that one is directed.
  EXPECT_FALSE(directed::directed_from_score(std::nextafter(0.35f, 0.0f), "Did you use Kafka?"));
  EXPECT_TRUE(directed::directed_from_score(0.35f, "Did you use Kafka?"));
  EXPECT_FALSE(directed::directed_from_score(0.35f, work));
  EXPECT_FALSE(directed::directed_from_score(std::nextafter(0.55f, 0.0f), work));
  EXPECT_TRUE(directed::directed_from_score(0.55f, work));
}

TEST(Models, RhetoricalTests) {
  using detection::has_rhetorical_opener;
  using detection::is_rhetorical_phrase;
  // The opener is matched as a prefix with no word break needed after it. The lines below add that
  // case and the curly apostrophe do not matter.
  EXPECT_TRUE(has_rhetorical_opener("who careshmm"));
  EXPECT_TRUE(has_rhetorical_opener("Isn\u2019t it the same index?"));
  EXPECT_TRUE(has_rhetorical_opener("WHO KNEW"));
  // The closing tag counts only with its comma, as the next line shows.
  EXPECT_TRUE(has_rhetorical_opener("it scales, right?"));
  EXPECT_FALSE(has_rhetorical_opener("it scales right?"));
  EXPECT_FALSE(has_rhetorical_opener(""));
  EXPECT_TRUE(is_rhetorical_phrase("What could possibly go wrong"));
  EXPECT_TRUE(is_rhetorical_phrase("How hard could it be?"));

  const auto zero = zeros();
  // A phrase decides whatever the embedding; an opener needs the model's agreement.
  EXPECT_TRUE(history::is_rhetorical("How hard could it be?", zero));
  // The wrong width does no harm here because a phrase is settled without a score.
  EXPECT_TRUE(history::is_rhetorical("How hard could it be?", zeros(385)));
  auto agree = zeros();
  agree[0] = 3.0f;
  const auto unit = unit_weights();
  // z = 3 - 1.3198 = 1.68, so p is about 0.84 and the model agrees with the opener.
  EXPECT_TRUE(history::is_rhetorical("Who cares about the cache size?", agree, unit, -1.3197817f));
  // A bias of 100 would push p to about 1 for any zero vector, so the refusal can only come from
  // the width. The next check uses the same bias to show the opener is required.
  EXPECT_FALSE(history::is_rhetorical("Who cares about the cache size?", std::vector<float>(385, 0.0f), unit, 100.0f));
  EXPECT_FALSE(history::is_rhetorical("Why is the cache slow?", agree, unit, 100.0f));
}

TEST(Directed, YouCue) {
  EXPECT_TRUE(directed::has_you_cue("What do YOU think?"));
  EXPECT_TRUE(directed::has_you_cue("Could you've known"));
  EXPECT_TRUE(directed::has_you_cue("you\u2019ve"));  // U+2019 cuts, leaving "you"
  // Cues are whole words, so the letters inside a longer word do not count.
  EXPECT_FALSE(directed::has_you_cue("youth and bayou"));
  // There is no you-word here; the behavioural wording is a cue by itself.
  EXPECT_TRUE(directed::has_you_cue("Describe a time the build broke"));
  EXPECT_FALSE(directed::has_you_cue("How does the cache scale?"));
}

TEST(Directed, AsksAboutWork) {
  struct Case {
    const char* text;
    bool expected;
  };
  // Many rows come in near pairs that isolate one word: "failover" is about work and "failure" is
  // not, and "usually" is skipped when a verb follows but leaves nothing to judge when it ends the
  // question.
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
  // With these weights and bias 0 the score depends on x0 alone: 0 gives 0.5, inside the band, and
  // 5 gives about 0.993, above it.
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
  // The same score of 0.5 accepted the two questions before this one; only the wording about work
  // turns it down.
  EXPECT_FALSE(directed::directed_at_user("How would you design the ingestion pipeline?", "", in_band, std::nullopt, unit, 0.0f));
  // A wrong width counts as 0; the cue embedding can raise the score.
  EXPECT_FALSE(directed::directed_at_user("Tell me about a time you failed", "", zeros(383), std::nullopt, unit, 0.0f));
  EXPECT_TRUE(directed::directed_at_user("Tell me about a time you failed", "", zeros(383), high, unit, 0.0f));
  // A NaN score is ignored.
  auto nan = zeros();
  nan[0] = std::numeric_limits<float>::quiet_NaN();
  // With the NaN ignored and no second embedding, the score stays at 0, below the band.
  EXPECT_FALSE(directed::directed_at_user("Tell me about a time you failed", "", nan, std::nullopt, unit, 0.0f));
}

}  // namespace
}  // namespace velmorrith
