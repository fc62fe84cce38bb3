#include "velmorrith/local-retrieval/embedding.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>

#include "dense_test_util.hpp"
#include "velmorrith/support_testing/word_vocab.hpp"

namespace {

using namespace velmorrith;
using dense_testing::FakeSession;
using dense_testing::TempDir;
using embedding::EmbedError;
using embedding::Embedder;
using embedding::Vector;

// The test vocabulary: ids 0..4 are special, words follow.
const std::vector<std::string> kVocab = {"[PAD]", "[UNK]", "[CLS]", "[SEP]", "[MASK]", "the", "cat", "sat",
                                         "on",    "mat",   "a",     "car",   "drove",  "fast"};

std::string vocab_text() {
  std::string s;
  for (const auto& t : kVocab) s += t + "\n";
  return s;
}

// The generated model's embedding table, as the generator writes it.
float table(std::size_t id, std::size_t d) {
  if (id == 3) return -table(2, d);
  return static_cast<float>(std::sin(static_cast<double>(id + 1) * static_cast<double>(d + 1) * 0.013));
}

// Mean pooling and normalisation done by hand over the token ids.
Vector expected_vector(const std::vector<std::size_t>& ids) {
  Vector v(384, 0.0f);
  for (std::size_t id : ids) {
    for (std::size_t d = 0; d < 384; ++d) v[d] += table(id, d);
  }
  float sum = 0.0f;
  for (float& x : v) {
    x /= static_cast<float>(ids.size());
    sum += x * x;
  }
  if (sum > 0.0f) {
    for (float& x : v) x /= std::sqrt(sum);
  }
  return v;
}

double cosine(const Vector& a, const Vector& b) {
  double dot = 0;
  for (std::size_t i = 0; i < a.size(); ++i) dot += static_cast<double>(a[i]) * b[i];
  return dot;
}

void expect_near(const Vector& got, const Vector& want) {
  ASSERT_EQ(got.size(), want.size());
  for (std::size_t d = 0; d < got.size(); ++d) ASSERT_NEAR(got[d], want[d], 2e-6) << "dimension " << d;
}

class EmbedderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dense_testing::commit_runtime();
    vocab_ = dir_.write("vocab.txt", vocab_text());
  }
  std::shared_ptr<Embedder> load(const std::string& model) {
    auto e = Embedder::load(dense_testing::model_path(model), vocab_);
    EXPECT_TRUE(e.has_value()) << e.error().text();
    return e ? *e : nullptr;
  }
  TempDir dir_;
  std::filesystem::path vocab_;
};

TEST_F(EmbedderTest, PoolsAndNormalisesThroughTheRealRuntime) {
  auto embedder = load("embedder");
  ASSERT_NE(embedder, nullptr);
  auto v = embedder->embed("The cat sat");
  ASSERT_TRUE(v.has_value()) << v.error().text();
  expect_near(*v, expected_vector({2, 5, 6, 7, 3}));
  double norm = 0;
  for (float x : *v) norm += static_cast<double>(x) * x;
  EXPECT_NEAR(norm, 1.0, 1e-5);

  // Similar texts get similar vectors.
  auto a = embedder->embed("the cat sat on the mat");
  auto b = embedder->embed("a cat sat on a mat");
  auto c = embedder->embed("car drove fast");
  ASSERT_TRUE(a && b && c);
  EXPECT_GT(cosine(*a, *b), cosine(*a, *c));
}

TEST_F(EmbedderTest, BatchRowsPoolOnlyTheirOwnTokens) {
  auto embedder = load("embedder");
  ASSERT_NE(embedder, nullptr);
  const std::vector<std::string> texts{"cat", "the cat sat on the mat fast", ""};
  auto batch = embedder->embed_batch(texts);
  ASSERT_TRUE(batch.has_value()) << batch.error().text();
  ASSERT_EQ(batch->size(), 3u);
  for (std::size_t i = 0; i < texts.size(); ++i) {
    auto one = embedder->embed(texts[i]);
    ASSERT_TRUE(one.has_value());
    EXPECT_EQ((*batch)[i], *one) << texts[i];
  }
  expect_near((*batch)[0], expected_vector({2, 6, 3}));
  // An empty text pools over [CLS] and [SEP], whose rows cancel: the zero vector is returned
  // as it is, not divided by its zero length.
  EXPECT_EQ((*batch)[2], Vector(384, 0.0f));
  EXPECT_TRUE(embedder->embed_batch({})->empty());
}

TEST_F(EmbedderTest, LongTextsKeepTheirFirst512Tokens) {
  auto embedder = load("embedder");
  ASSERT_NE(embedder, nullptr);
  std::string long_text;
  for (int i = 0; i < 600; ++i) long_text += "cat ";
  auto v = embedder->embed(long_text);
  ASSERT_TRUE(v.has_value()) << v.error().text();
  // [CLS] and 511 words: the closing [SEP] is cut off.
  std::vector<std::size_t> ids{2};
  ids.insert(ids.end(), 511, 6);
  expect_near(*v, expected_vector(ids));
}

// The word embedder, for tests whose decisions depend on similarity: texts that share words are
// close, texts that share none are near orthogonal, and a text of unknown words is the zero vector.
TEST(WordEmbedder, SimilarityFollowsSharedWords) {
  dense_testing::commit_runtime();
  TempDir dir;
  const std::string note = "The nightly build starts at 01:30 UTC.";
  const std::string question = "What time does the nightly build start?";
  const std::string other = "Refunds for annual plans take 30 days.";
  const std::string related = "Does the nightly build run tests?";
  const auto vocab = dir.write("vocab.txt", velmorrith::testing::word_vocab({note, question, other, related}));
  auto embedder = Embedder::load(dense_testing::model_path("embedder_words"), vocab);
  ASSERT_TRUE(embedder.has_value()) << embedder.error().text();
  auto v = [&](const std::string& text) {
    auto got = (*embedder)->embed(text);
    EXPECT_TRUE(got.has_value()) << got.error().text();
    return got ? *got : Vector(384, 0.0f);
  };
  const Vector q = v(question);
  EXPECT_GT(cosine(q, v(note)), 0.3);
  EXPECT_LT(std::abs(cosine(q, v(other))), 0.2);
  EXPECT_GT(cosine(q, v(related)), cosine(q, v(other)) + 0.2);
  EXPECT_NEAR(cosine(q, v(question)), 1.0, 1e-5);
  EXPECT_EQ(v("zebra quokka"), Vector(384, 0.0f));
  std::string many;
  for (int i = 0; i < 9000; ++i) many += "w" + std::to_string(i) + " ";
  EXPECT_THROW(velmorrith::testing::word_vocab({many}), std::length_error);
}

TEST_F(EmbedderTest, ErrorsCarryTheirExactTexts) {
  auto wide = load("embedder_768");
  ASSERT_NE(wide, nullptr);
  auto r = wide->embed("cat");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), EmbedError::dimension(768, 384));
  EXPECT_EQ(r.error().text(), "model produced 768-dim vectors, expected 384");

  auto unnamed = load("embedder_no_hidden");
  ASSERT_NE(unnamed, nullptr);
  EXPECT_EQ(unnamed->embed("cat").error().text(),
            "local embedding inference failed: local embedding model produced no 'last_hidden_state' output");

  // A run the runtime refuses (an id beyond the model's table) leaves the embedder usable.
  TempDir other;
  std::string big_vocab = vocab_text();
  for (int i = 0; i < 300; ++i) big_vocab += "w" + std::to_string(i) + "\n";
  auto big = Embedder::load(dense_testing::model_path("embedder"), other.write("vocab.txt", big_vocab));
  ASSERT_TRUE(big.has_value());
  auto refused = (*big)->embed("w299");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind, EmbedError::Kind::Inference);
  EXPECT_THAT(refused.error().text(), ::testing::StartsWith("local embedding inference failed: "));
  EXPECT_TRUE((*big)->embed("cat").has_value());

  auto no_sep = Embedder::load(dense_testing::model_path("embedder"), dir_.write("nosep.txt", "[UNK]\n[CLS]\ncat\n"));
  EXPECT_EQ(no_sep.error().text(), "could not load local embedding model: vocab.txt has no [SEP] token");

  auto missing = Embedder::load(dir_.path() / "absent.onnx", vocab_);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().kind, EmbedError::Kind::Load);
  EXPECT_THAT(missing.error().text(), ::testing::StartsWith("could not load local embedding model: "));

  ai_engine::reset_for_tests();
  EXPECT_EQ(Embedder::load(dense_testing::model_path("embedder"), vocab_).error().text(),
            "could not load local embedding model: on-device AI engine is not ready (local_ai_engine_not_ready)");
}

// The inputs the embedder hands the model, seen through a scripted session.
TEST(EmbedderInputs, MatricesArePaddedToTheLongestKeptRow) {
  TempDir dir;
  auto tok = embedding::build_bert_tokenizer(dir.write("vocab.txt", vocab_text()));
  ASSERT_TRUE(tok.has_value());
  std::vector<std::vector<inference::Int64Input>> calls;
  auto session = std::make_unique<FakeSession>(
      [](std::span<const inference::Int64Input> in) -> std::expected<std::vector<inference::FloatOutput>, std::string> {
        const auto rows = in[0].shape[0], width = in[0].shape[1];
        return std::vector<inference::FloatOutput>{
            {"last_hidden_state", {rows, width, 384}, std::vector<float>(static_cast<std::size_t>(rows * width * 384), 1.0f)}};
      },
      &calls);
  auto embedder = Embedder::from_parts(*tok, std::move(session));
  std::string long_text;
  for (int i = 0; i < 700; ++i) long_text += "mat ";
  const std::vector<std::string> texts{"cat sat", long_text};
  auto out = embedder->embed_batch(texts);
  ASSERT_TRUE(out.has_value()) << out.error().text();
  ASSERT_EQ(calls.size(), 1u);
  const auto& in = calls[0];
  ASSERT_EQ(in.size(), 3u);
  EXPECT_EQ(in[0].name, "input_ids");
  EXPECT_EQ(in[1].name, "attention_mask");
  EXPECT_EQ(in[2].name, "token_type_ids");
  EXPECT_EQ(in[0].shape, (std::vector<std::int64_t>{2, 512}));
  // Row 0: [CLS] cat sat [SEP] then padding id 0 and mask 0.
  EXPECT_EQ(std::vector<std::int64_t>(in[0].values.begin(), in[0].values.begin() + 5),
            (std::vector<std::int64_t>{2, 6, 7, 3, 0}));
  EXPECT_EQ(std::vector<std::int64_t>(in[1].values.begin(), in[1].values.begin() + 5),
            (std::vector<std::int64_t>{1, 1, 1, 1, 0}));
  // Row 1 is cut at 512: its last id is a word, not [SEP].
  EXPECT_EQ(in[0].values[2 * 512 - 1], 9);
  EXPECT_EQ(in[1].values[2 * 512 - 1], 1);
  EXPECT_EQ(in[2].values, std::vector<std::int64_t>(2 * 512, 0));
  // Constant hidden states pool to the same unit vector in both rows.
  EXPECT_NEAR((*out)[0][0], 1.0f / std::sqrt(384.0f), 1e-6);
  EXPECT_EQ((*out)[0], (*out)[1]);
}

// A run that throws (the runtime failing that way) under the session lock is that call's error;
// the lock is left sound, so the next call runs.
TEST(EmbedderInputs, ARunThatThrowsIsThatCallsErrorAndTheNextCallRuns) {
  TempDir dir;
  auto tok = embedding::build_bert_tokenizer(dir.write("vocab.txt", vocab_text()));
  ASSERT_TRUE(tok.has_value());
  int runs = 0;
  auto embedder = Embedder::from_parts(
      *tok, std::make_unique<FakeSession>(
                [&runs](std::span<const inference::Int64Input> in)
                    -> std::expected<std::vector<inference::FloatOutput>, std::string> {
                  if (++runs == 1) throw std::runtime_error("runtime crashed");
                  const auto rows = in[0].shape[0], width = in[0].shape[1];
                  return std::vector<inference::FloatOutput>{
                      {"last_hidden_state", {rows, width, 384},
                       std::vector<float>(static_cast<std::size_t>(rows * width * 384), 1.0f)}};
                },
                nullptr));
  auto failed = embedder->embed("cat");
  ASSERT_FALSE(failed.has_value());
  EXPECT_THAT(failed.error().text(), ::testing::HasSubstr("the model run failed: runtime crashed"));
  EXPECT_TRUE(embedder->embed("cat").has_value()) << "the session lock was left poisoned";
}

// A model whose hidden state comes back with no dimensions is a model that does not fit: the
// call fails with why, and the program goes on.
TEST(EmbedderInputs, AHiddenStateWithoutDimensionsIsAnError) {
  TempDir dir;
  auto tok = embedding::build_bert_tokenizer(dir.write("vocab.txt", vocab_text()));
  ASSERT_TRUE(tok.has_value());
  auto embedder = Embedder::from_parts(
      *tok, std::make_unique<FakeSession>(
                [](std::span<const inference::Int64Input>)
                    -> std::expected<std::vector<inference::FloatOutput>, std::string> {
                  return std::vector<inference::FloatOutput>{{"last_hidden_state", {}, {1.0f}}};
                },
                nullptr));
  auto out = embedder->embed("cat");
  ASSERT_FALSE(out.has_value());
  EXPECT_THAT(out.error().text(), ::testing::HasSubstr("last_hidden_state has no dimensions"));
}

}  // namespace
