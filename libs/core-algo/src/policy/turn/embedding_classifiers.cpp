/*
 * Scores sentence embeddings with small logistic models and turns the probabilities into decisions
 * about questions and rhetorical remarks. One set of three models is shared by the whole process:
 * it is built from the built-in table on first use and can be swapped at run time. The overloads
 * without weights take the current set and pass its numbers to those with weights, which do the
 * work. With no set, or an embedding of the wrong width, they fall back to a neutral answer,
 * though wording alone can still mark a remark as rhetorical.
 */
#include "velmorrith/core-algo/policy/turn/embedding_classifiers.hpp"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cmath>
#include <fstream>
#include <iterator>
#include <vector>

#include "policy/turn/model_weights.hpp"
#include "extract/policy_text.hpp"
#include "policy/turn/rhetorical_lists.hpp"
#include "velmorrith/core-algo/policy/turn/clarify.hpp"

namespace velmorrith::detection {
namespace {

// Both limits are inclusive and the gap between them stays undecided: 0.65 is a likely question,
// 0.35 a likely non-question and 0.5 uncertain.
inline constexpr float kQuestionThreshold = 0.65f;
inline constexpr float kNotQuestionThreshold = 0.35f;
inline constexpr float kRhetoricalThreshold = 0.5f;

// Lower-cases and straightens apostrophes so that typed and typeset text match the same list
// entries.
std::string folded(std::string_view text) { return replace_curly_apostrophes(turn_policy::detail::lower(text)); }

bool contains_any(std::string_view text, std::span<const std::string_view> list) {
  for (std::string_view entry : list) {
    if (text.find(entry) != std::string_view::npos) return true;
  }
  return false;
}

// A function-local static is initialised once, on first use, even when several threads arrive
// together. The atomic pointer then lets readers load a set while another thread replaces it.
std::atomic<std::shared_ptr<const TurnModels>>& models_in_use() {
  static std::atomic<std::shared_ptr<const TurnModels>> models = [] {
    std::shared_ptr<const TurnModels> built;
    const auto words = built_in_turn_model_words();
    // The build checked the file; a table that still fails here is treated as none.
    if (!words.empty()) {
      if (auto m = turn_models_from_words(words)) built = std::make_shared<const TurnModels>(*m);
    }
    return built;
  }();
  return models;
}

}  // namespace

// Each word holds the bits of one float. The order is three weight tables, for question,
// rhetorical and directed, followed by their three biases in the same order. The count is checked
// first because the copies below index without checks.
std::expected<TurnModels, std::string> turn_models_from_words(std::span<const std::uint32_t> words) {
  if (words.size() != kTurnModelValues) {
    return std::unexpected("expected " + std::to_string(kTurnModelValues) + " values, found " +
                           std::to_string(words.size()));
  }
  std::vector<float> values(words.size());
  for (std::size_t i = 0; i < words.size(); ++i) {
    values[i] = std::bit_cast<float>(words[i]);
    // One NaN among the weights would make that model's score NaN for any embedding, so the whole
    // set is refused.
    if (!std::isfinite(values[i])) return std::unexpected("value " + std::to_string(i) + " is not a finite number");
  }
  TurnModels m;
  // Table k starts at value k * kEmbeddingWidth, so the directed table (k = 2) begins after two
  // full widths.
  const auto table = [&](std::size_t k, std::array<float, kEmbeddingWidth>& out) {
    std::copy_n(values.begin() + static_cast<std::ptrdiff_t>(k * kEmbeddingWidth), kEmbeddingWidth, out.begin());
  };
  table(0, m.question);
  table(1, m.rhetorical);
  table(2, m.directed);
  m.question_bias = values[3 * kEmbeddingWidth];
  m.rhetorical_bias = values[3 * kEmbeddingWidth + 1];
  m.directed_bias = values[3 * kEmbeddingWidth + 2];
  return m;
}

// Every failure goes through fail, which puts the file path before the cause, including errors
// passed up from turn_models_from_words.
std::expected<TurnModels, std::string> read_turn_models(const std::filesystem::path& file) {
  const auto fail = [&](std::string cause) {
    return std::unexpected("turn-model weights " + file.string() + ": " + std::move(cause));
  };
  std::ifstream in(file, std::ios::binary);
  if (!in) return fail("cannot be opened");
  const std::vector<unsigned char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return fail("cannot be read");
  // Ten bytes, for example, would leave half a float at the end and are refused.
  if (bytes.size() % 4 != 0) return fail(std::to_string(bytes.size()) + " bytes is not a whole number of floats");
  std::vector<std::uint32_t> words(bytes.size() / 4);
  for (std::size_t i = 0; i < words.size(); ++i) {
    // Bytes are joined lowest first, so the result does not depend on the host's byte order: 00 00
    // 80 3F becomes 0x3F800000, which is 1.0f. The cast before the shift keeps a high top byte out
    // of signed int.
    words[i] = static_cast<std::uint32_t>(bytes[4 * i]) | static_cast<std::uint32_t>(bytes[4 * i + 1]) << 8 |
               static_cast<std::uint32_t>(bytes[4 * i + 2]) << 16 | static_cast<std::uint32_t>(bytes[4 * i + 3]) << 24;
  }
  auto models = turn_models_from_words(words);
  if (!models) return fail(std::move(models.error()));
  return models;
}

// May return null. The caller should keep the pointer for as long as it reads the weights, since
// it alone guards them against a swap.
std::shared_ptr<const TurnModels> turn_models() { return models_in_use().load(); }

// Returns the set that was in use, so a caller can put it back later. Passing null switches the
// models off.
std::shared_ptr<const TurnModels> use_turn_models(std::shared_ptr<const TurnModels> models) {
  return models_in_use().exchange(std::move(models));
}

// These six read the compiled constants directly, so a set installed with use_turn_models does not
// change what they return.
Weights question_weights() { return weights::kQuestionWeights; }
float question_bias() { return weights::kQuestionBias; }
Weights rhetorical_weights() { return weights::kRhetoricalWeights; }
float rhetorical_bias() { return weights::kRhetoricalBias; }
Weights directed_weights() { return weights::kDirectedWeights; }
float directed_bias() { return weights::kDirectedBias; }

// The weighted sum plus bias goes through the logistic function: z = 0 gives 0.5 and z = 2 about
// 0.88.
float logistic_probability(std::span<const float, kEmbeddingWidth> x, Weights w, float bias) {
  // Negative zero is the exact neutral start for float addition; +0.0f would turn a sum of -0.0f
  // into +0.0f.
  float z = -0.0f;
  for (std::size_t i = 0; i < kEmbeddingWidth; ++i) {
    const float product = x[i] * w[i];
    z = z + product;
  }
  z = z + bias;
  return 1.0f / (1.0f + std::exp(-z));
}

// A NaN fails both comparisons and so ends as Uncertain.
turn_policy::QuestionTier question_tier_of(float p) {
  if (p >= kQuestionThreshold) return turn_policy::QuestionTier::LikelyQuestion;
  if (p <= kNotQuestionThreshold) return turn_policy::QuestionTier::LikelyNotQuestion;
  return turn_policy::QuestionTier::Uncertain;
}

bool rhetorical_from(float p) { return p >= kRhetoricalThreshold; }

turn_policy::QuestionTier classify_question_embedding(std::span<const float> embedding) {
  const auto models = turn_models();
  if (!models) return turn_policy::QuestionTier::Uncertain;
  return classify_question_embedding(embedding, models->question, models->question_bias);
}

turn_policy::QuestionTier classify_question_embedding(std::span<const float> embedding, Weights weights, float bias) {
  // first<> has a precondition on the length, so the width is checked before it.
  if (embedding.size() != kEmbeddingWidth) return turn_policy::QuestionTier::Uncertain;
  return question_tier_of(logistic_probability(embedding.first<kEmbeddingWidth>(), weights, bias));
}

// The opener may stand anywhere in the text, and on its own it only makes the text a candidate for
// the model.
bool has_rhetorical_opener(std::string_view text) { return contains_any(folded(text), lists::kRhetoricalOpeners); }

bool is_rhetorical_phrase(std::string_view text) { return contains_any(folded(text), lists::kRhetoricalPhrases); }

}  // namespace velmorrith::detection

namespace velmorrith::history {

// The phrase test comes before the model lookup so that a fixed phrase is recognised even when no
// models are loaded.
bool is_rhetorical(std::string_view text, std::span<const float> embedding) {
  if (detection::is_rhetorical_phrase(text)) return true;
  const auto models = detection::turn_models();
  if (!models) return false;
  return is_rhetorical(text, embedding, models->rhetorical, models->rhetorical_bias);
}

// A listed phrase settles it without the embedding. Otherwise an opener is required, and only then
// does the model's probability, 0.5 or more, decide.
bool is_rhetorical(std::string_view text, std::span<const float> embedding, detection::Weights weights, float bias) {
  if (detection::is_rhetorical_phrase(text)) return true;
  if (!detection::has_rhetorical_opener(text)) return false;
  if (embedding.size() != detection::kEmbeddingWidth) return false;
  return detection::rhetorical_from(
      detection::logistic_probability(embedding.first<detection::kEmbeddingWidth>(), weights, bias));
}

}  // namespace velmorrith::history
