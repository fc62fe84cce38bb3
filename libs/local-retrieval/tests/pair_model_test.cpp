/*
 * Checks how a text pair becomes a score between 0 and 1: tokenized, cut to length, run through a
 * model, and its logit passed through the logistic function. The fixture tests load generated
 * models from disk into the real runtime, which has to be committed before a load succeeds. The
 * tests after them build the model from a tokenizer and a scripted session, so they can inspect
 * the inputs and force failures without a model file. Both groups share one small vocabulary whose
 * ids make the expected scores easy to work out by hand.
 */
#include "velmorrith/local-retrieval/pair_model.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <stdexcept>

#include <cmath>

#include <nlohmann/json.hpp>

#include "dense_test_util.hpp"

namespace {

using namespace velmorrith;
using dense_testing::FakeSession;
using dense_testing::TempDir;
using pair_model::PairModel;
using pair_model::sentence_case;
using reranking::RerankError;

// Case-sensitive WordPiece with the BERT pair layout. Ids are picked for the generated model,
// whose logit is the sum of ((id mod 7) - 3) / 4: the special tokens weigh 0.
std::string definition(bool declare_truncation = false) {
  // Weights by the formula above: World -0.75, x -0.5, Hello 0.25, hello 0.5, world 0.75. [SEP] is
  // 10 and [UNK] is 17, both 3 modulo 7 like [CLS], so they add 0. Changing an id changes the
  // expected scores in the tests below.
  nlohmann::json def = {
      {"pre_tokenizer", {{"type", "BertPreTokenizer"}}},
      {"model",
       {{"type", "WordPiece"},
        {"unk_token", "[UNK]"},
        {"vocab", {{"World", 0}, {"x", 1}, {"[CLS]", 3}, {"Hello", 4}, {"hello", 5}, {"world", 6}, {"[SEP]", 10}, {"[UNK]", 17}}}}},
      {"post_processor", {{"type", "BertProcessing"}, {"sep", {"[SEP]", 10}}, {"cls", {"[CLS]", 3}}}},
  };
  // Six ids including the special tokens, far below the 512 used when the definition declares
  // nothing, so the two limits can't be confused.
  if (declare_truncation) def["truncation"] = {{"max_length", 6}, {"strategy", "LongestFirst"}};
  return def.dump();
}

// Turns a hand-computed logit into the expected score; a logit of 0 gives exactly 0.5.
double logistic(double x) { return 1.0 / (std::exp(-x) + 1.0); }

// The trailing space keeps the copies apart, so n copies of a vocabulary word become n tokens.
std::string repeat(const std::string& word, int n) {
  std::string s;
  for (int i = 0; i < n; ++i) s += word + " ";
  return s;
}

class PairModelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Runs before each fixture test, which matters because one of them resets the engine and would
    // otherwise leave later loads failing.
    dense_testing::commit_runtime();
    tokenizer_ = dir_.write("tokenizer.json", definition());
  }
  std::shared_ptr<PairModel> load(const std::string& model) {
    auto m = PairModel::load(dense_testing::model_path(model), tokenizer_);
    // ASSERT can't be used in a function that returns a value, so a failed load is reported here
    // and comes back as null; callers stop on that with ASSERT_NE. The error text is only read
    // when the check fails.
    EXPECT_TRUE(m.has_value()) << m.error().text();
    return m ? *m : nullptr;
  }
  TempDir dir_;
  std::filesystem::path tokenizer_;
};

TEST_F(PairModelTest, ScoresThroughTheRealRuntime) {
  auto model = load("pair");
  ASSERT_NE(model, nullptr);
  // [CLS] hello [SEP] world [SEP]: 0.5 + 0.75.
  auto s = model->score_ordered("hello", "world");
  ASSERT_TRUE(s.has_value()) << s.error().text();
  EXPECT_DOUBLE_EQ(*s, logistic(1.25));
  // Two empty texts leave only the special tokens, whose weights sum to 0.
  EXPECT_EQ(*model->score_ordered("", ""), 0.5);
  // 201 words at 0.75 give a logit of 150.75, and the World pair gives -150.75. At that size the
  // logistic rounds to 1.0 in double precision, so the bounds at 1 and 0 include their end points.
  const double high = *model->score_ordered(repeat("world", 200), "world");
  const double low = *model->score_ordered(repeat("World", 200), "World");
  EXPECT_GT(high, 0.999);
  EXPECT_LE(high, 1.0);
  EXPECT_LT(low, 0.001);
  EXPECT_GE(low, 0.0);
}

TEST_F(PairModelTest, SymmetricScoreSeesOnlyPreparedText) {
  auto model = load("pair");
  ASSERT_NE(model, nullptr);
  // The ideographic space U+3000 is trimmed like ASCII white space; the first letter is raised and
  // the rest lowered.
  EXPECT_EQ(sentence_case("  hELLO WORLD \u3000"), "Hello world");
  // A capital sigma that ends a word becomes the final sigma.
  EXPECT_EQ(sentence_case("\u039F\u0394\u039F\u03A3"), "\u039F\u03B4\u03BF\u03C2");
  // Upper-casing can lengthen the text: one sharp s becomes two letters, both capital.
  EXPECT_EQ(sentence_case("ßig"), "SSig");
  EXPECT_EQ(sentence_case(" \t "), "");

  auto ab = model->score("  hELLO ", "x");
  auto ba = model->score("x", "  hELLO ");
  ASSERT_TRUE(ab && ba);
  // Exact equality, not nearness: swapping the arguments must not change even the last bit.
  EXPECT_EQ(*ab, *ba);
  // "Hello" (0.25) and "X" ([UNK], 0) in both orders.
  EXPECT_DOUBLE_EQ(*ab, logistic(0.25));
  EXPECT_EQ(*model->score("hello", "x"), *model->score("HELLO", "X"));
  // Only white space: the empty text, still encoded with the special tokens.
  EXPECT_EQ(*model->score("   ", "\n"), 0.5);
}

TEST_F(PairModelTest, OverlongPairsAreCutToTheModelsInputLength) {
  auto model = load("pair");
  ASSERT_NE(model, nullptr);
  // Uncut, this pair would need 700 + 700 + 3 = 1403 ids. Too long a text is shortened and still
  // scored, not returned as an error.
  auto s = model->score_ordered(repeat("world", 700), repeat("x", 700));
  ASSERT_TRUE(s.has_value()) << s.error().text();
  // 512 ids: 3 special tokens, 255 of the first text and 254 of the second.
  EXPECT_DOUBLE_EQ(*s, logistic(255 * 0.75 - 254 * 0.5));
}

TEST_F(PairModelTest, ErrorsCarryTheirExactTexts) {
  auto empty = load("pair_empty");
  ASSERT_NE(empty, nullptr);
  // Compares the whole error object, while the next check pins the prefix that an inference error
  // puts before its message. The symmetric score passes the same error on unchanged.
  EXPECT_EQ(empty->score_ordered("hello", "world").error(), RerankError::inference("pair model produced no logit"));
  EXPECT_EQ(empty->score("hello", "world").error().text(), "local reranker inference failed: pair model produced no logit");

  // Text that doesn't parse gets the same message as JSON that isn't an object.
  auto bad_json = PairModel::load(dense_testing::model_path("pair"), dir_.write("bad.json", "{"));
  ASSERT_FALSE(bad_json.has_value());
  EXPECT_EQ(bad_json.error().text(), "could not load local reranker model: tokenizer definition is not a JSON object");
  // A definition with a field of the wrong type is a load error, not an abort.
  for (const char* field : {R"("padding":{"pad_id":"0"})", R"("padding":5)", R"("padding":{"strategy":{"Fixed":"8"}})",
                            R"("padding":{"strategy":{"Fixed":1000000000000}})"}) {
    nlohmann::json def = nlohmann::json::parse(definition());
    const nlohmann::json extra = nlohmann::json::parse(std::string("{") + field + "}");
    // Merges the one bad field into an otherwise valid definition, so nothing else can cause the
    // failure.
    def.update(extra);
    auto mistyped = PairModel::load(dense_testing::model_path("pair"), dir_.write("mistyped.json", def.dump()));
    // Has to stop the test here, since reading the error of a result that holds a value is
    // undefined.
    ASSERT_FALSE(mistyped.has_value()) << field;
    EXPECT_EQ(mistyped.error().kind, RerankError::Kind::Load) << field;
  }
  nlohmann::json specials = nlohmann::json::parse(definition());
  // The entry for [CLS] is a bare number where an object is needed, and the message names the
  // token.
  specials["post_processor"] = {{"type", "TemplateProcessing"}, {"single", "[CLS]:0 $A:0"}, {"special_tokens", {{"[CLS]", 1}}}};
  EXPECT_EQ(PairModel::load(dense_testing::model_path("pair"), dir_.write("specials.json", specials.dump())).error().text(),
            "could not load local reranker model: special token '[CLS]' is not an object");
  auto no_file = PairModel::load(dense_testing::model_path("pair"), dir_.path() / "absent.json");
  EXPECT_EQ(no_file.error().kind, RerankError::Kind::Load);
  auto no_model = PairModel::load(dir_.path() / "absent.onnx", tokenizer_);
  // Only the prefix is pinned; the rest of the message is left open.
  EXPECT_THAT(no_model.error().text(), ::testing::StartsWith("could not load local reranker model: "));

  // Comes last in this test because every load after it fails until the runtime is committed
  // again. The model and tokenizer are the ones that load elsewhere, so the engine state alone
  // causes the error.
  ai_engine::reset_for_tests();
  EXPECT_EQ(PairModel::load(dense_testing::model_path("pair"), tokenizer_).error().text(),
            "could not load local reranker model: on-device AI engine is not ready (local_ai_engine_not_ready)");
}

// Scripted sessions: what the model receives, and how failures travel.
TEST(PairModelInputs, TwoInputsOfOnesMaskAndTheFirstFailureStops) {
  auto tok = tokenizer::Tokenizer::from_json(definition());
  ASSERT_TRUE(tok.has_value());
  // The fake session writes each run's inputs here through a pointer, so this has to outlive the
  // models built below.
  std::vector<std::vector<inference::Int64Input>> calls;
  auto model = PairModel::from_parts(
      *tok, std::make_unique<FakeSession>(
                [](std::span<const inference::Int64Input>)
                    -> std::expected<std::vector<inference::FloatOutput>, std::string> {
                  // The score must come from the first output whatever its name: 0.0 gives the
                  // expected 0.5, while the second output's 9.0 would give nearly 1.
                  return std::vector<inference::FloatOutput>{{"anything", {1, 1}, {0.0f}}, {"second", {1}, {9.0f}}};
                },
                &calls));
  // 1 + 600 + 3 = 604 ids, so this pair is cut as well.
  EXPECT_EQ(*model->score_ordered("hello", repeat("world", 600)), 0.5);
  ASSERT_EQ(calls.size(), 1u);
  // Exactly two inputs; no token type ids are sent.
  ASSERT_EQ(calls[0].size(), 2u);
  EXPECT_EQ(calls[0][0].name, "input_ids");
  EXPECT_EQ(calls[0][1].name, "attention_mask");
  EXPECT_EQ(calls[0][0].shape, (std::vector<std::int64_t>{1, 512}));
  // All ones, as each of the 512 places holds a real token and none is padding.
  EXPECT_EQ(calls[0][1].values, std::vector<std::int64_t>(512, 1));
  // [CLS], hello, [SEP]: the cut came wholly out of the longer second text, and the one-word first
  // text survived.
  EXPECT_EQ(calls[0][0].values[0], 3);
  EXPECT_EQ(calls[0][0].values[1], 5);
  EXPECT_EQ(calls[0][0].values[2], 10);

  // A declared truncation is the definition's own and is kept.
  auto truncating = tokenizer::Tokenizer::from_json(definition(true));
  ASSERT_TRUE(truncating.has_value());
  // Emptied so that index 0 below is the next model's first run.
  calls.clear();
  auto cut = PairModel::from_parts(
      *truncating, std::make_unique<FakeSession>(
                       [](auto) -> std::expected<std::vector<inference::FloatOutput>, std::string> {
                         return std::vector<inference::FloatOutput>{{"logits", {1, 1}, {0.0f}}};
                       },
                       &calls));
  ASSERT_TRUE(cut->score_ordered(repeat("world", 9), repeat("x", 9)).has_value());
  // 9 + 9 + 3 = 21 ids are cut to the declared 6, which leaves room for three words.
  EXPECT_EQ(calls[0][0].shape, (std::vector<std::int64_t>{1, 6}));

  calls.clear();
  auto failing = PairModel::from_parts(
      *tok, std::make_unique<FakeSession>(
                [](auto) -> std::expected<std::vector<inference::FloatOutput>, std::string> {
                  return std::unexpected(std::string("run refused"));
                },
                &calls));
  // A returned error follows the general prefix directly; a thrown one, tested below, gets "the
  // model run failed" in between.
  EXPECT_EQ(failing->score("a", "b").error().text(), "local reranker inference failed: run refused");
  EXPECT_EQ(calls.size(), 1u);  // the reverse order never ran
}

// A run that throws under the model's session lock is that call's error, and the lock is left
// sound: the next call runs.
TEST(PairModelInputs, ARunThatThrowsIsThatCallsErrorAndTheNextCallRuns) {
  auto tok = tokenizer::Tokenizer::from_json(definition());
  ASSERT_TRUE(tok.has_value());
  int runs = 0;
  auto model = PairModel::from_parts(
      *tok, std::make_unique<FakeSession>(
                [&runs](std::span<const inference::Int64Input>)
                    -> std::expected<std::vector<inference::FloatOutput>, std::string> {
                  // Only the first run throws, so one model shows both the failure and the
                  // recovery.
                  if (++runs == 1) throw std::runtime_error("Non-zero status code returned while running Gemm");
                  return std::vector<inference::FloatOutput>{{"logits", {1, 1}, {0.0f}}};
                },
                nullptr));
  auto failed = model->score_ordered("hello", "world");
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().text(),
            "local reranker inference failed: the model run failed: Non-zero status code returned while running Gemm");
  // Compares the whole result with 0.5, so an error here counts as a mismatch and is never
  // dereferenced.
  EXPECT_EQ(model->score_ordered("hello", "world"), 0.5) << "the session lock was left poisoned";
}

// A model that gives no output at all is a model that does not fit: the call fails with why.
TEST(PairModelInputs, AModelWithoutOutputsIsAnError) {
  auto tok = tokenizer::Tokenizer::from_json(definition());
  ASSERT_TRUE(tok.has_value());
  auto model = PairModel::from_parts(
      *tok, std::make_unique<FakeSession>(
                [](std::span<const inference::Int64Input>)
                    -> std::expected<std::vector<inference::FloatOutput>, std::string> {
                  // An empty list is a successful run with nothing in it, so the model has to
                  // check for a first output before reading it.
                  return std::vector<inference::FloatOutput>{};
                },
                nullptr));
  auto scored = model->score_ordered("hello", "world");
  ASSERT_FALSE(scored.has_value());
  // Worded apart from "produced no logit", so the two cases can be told from the message.
  EXPECT_EQ(scored.error().text(), "local reranker inference failed: pair model produced no output");
}

}  // namespace
