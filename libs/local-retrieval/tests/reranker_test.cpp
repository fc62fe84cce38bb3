#include "velmorrith/local-retrieval/reranker.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <stdexcept>
#include <thread>

#include "dense_test_util.hpp"
#include "velmorrith/local-retrieval/embedding.hpp"

namespace {

using namespace velmorrith;
using dense_testing::FakeSession;
using dense_testing::TempDir;
using reranking::Reranker;

// ids: [PAD] 0, [UNK] 1, [CLS] 2, [SEP] 3, [MASK] 4, then words from 5.
std::string vocab_text(bool with_pad = true) {
  std::string s = with_pad ? "[PAD]\n" : "[XXX]\n";
  s += "[UNK]\n[CLS]\n[SEP]\n[MASK]\n";
  for (const char* w : {"what", "is", "the", "cat", "sat", "on", "mat", "a", "dog", "ran", "fast", "w"}) s += std::string(w) + "\n";
  return s;
}

std::string words(int n, const char* w = "cat") {
  std::string s;
  for (int i = 0; i < n; ++i) s += std::string(i ? " " : "") + w;
  return s;
}

using Script = FakeSession::Script;

Script logits_of(std::vector<float> values) {
  return [values](std::span<const inference::Int64Input>) -> std::expected<std::vector<inference::FloatOutput>, std::string> {
    return std::vector<inference::FloatOutput>{{"logits", {static_cast<std::int64_t>(values.size()), 1}, values}};
  };
}

class ScriptedReranker : public ::testing::Test {
 protected:
  std::shared_ptr<Reranker> make(Script script) {
    auto tok = embedding::build_bert_tokenizer(dir_.write("vocab.txt", vocab_text()));
    EXPECT_TRUE(tok.has_value());
    auto r = Reranker::from_parts(*tok, std::make_unique<FakeSession>(std::move(script), &calls_));
    EXPECT_TRUE(r.has_value());
    return *r;
  }
  TempDir dir_;
  std::vector<std::vector<inference::Int64Input>> calls_;
};

TEST_F(ScriptedReranker, NoPassagesRunsNothing) {
  auto r = make([](auto) -> std::expected<std::vector<inference::FloatOutput>, std::string> {
    return std::unexpected(std::string("must not run"));
  });
  auto scores = r->score("what is the cat", {});
  ASSERT_TRUE(scores.has_value());
  EXPECT_TRUE(scores->empty());
  EXPECT_TRUE(calls_.empty());
}

TEST_F(ScriptedReranker, PairsAreCutAndPaddedToTheLongest) {
  auto r = make(logits_of({0.0f, 2.0f}));
  // Rows of 5 and 40 passage tokens with a 3-token query: 46 wide, the first with 11 real positions.
  auto scores = r->score("what is the", std::vector<std::string>{words(5), words(40)});
  ASSERT_TRUE(scores.has_value()) << scores.error().text();
  EXPECT_DOUBLE_EQ((*scores)[0], 0.5);
  EXPECT_DOUBLE_EQ((*scores)[1], 1.0 / (1.0 + std::exp(-2.0)));
  ASSERT_EQ(calls_.size(), 1u);
  const auto& in = calls_[0];
  ASSERT_EQ(in.size(), 3u);
  EXPECT_EQ(in[0].name, "input_ids");
  EXPECT_EQ(in[1].name, "attention_mask");
  EXPECT_EQ(in[2].name, "token_type_ids");
  EXPECT_EQ(in[0].shape, (std::vector<std::int64_t>{2, 46}));
  const std::vector<std::int64_t> row0(in[0].values.begin(), in[0].values.begin() + 46);
  std::vector<std::int64_t> want{2, 5, 6, 7, 3, 8, 8, 8, 8, 8, 3};
  want.resize(46, 0);
  EXPECT_EQ(row0, want);
  const std::vector<std::int64_t> mask0(in[1].values.begin(), in[1].values.begin() + 46);
  std::vector<std::int64_t> want_mask(11, 1);
  want_mask.resize(46, 0);
  EXPECT_EQ(mask0, want_mask);
  const std::vector<std::int64_t> types0(in[2].values.begin(), in[2].values.begin() + 46);
  std::vector<std::int64_t> want_types{0, 0, 0, 0, 0, 1, 1, 1, 1, 1, 1};
  want_types.resize(46, 0);
  EXPECT_EQ(types0, want_types);
}

TEST(EncodePair, Budgets) {
  struct Case {
    std::size_t query, passage, kept_query, kept_passage;
  };
  const std::vector<Case> cases{
      {0, 600, 0, 509},    // empty query: [CLS] [SEP] passage [SEP]
      {300, 600, 255, 254},
      {10, 1000, 10, 499},  // 512 in all
      {3, 5, 3, 5},
  };
  for (const Case& c : cases) {
    std::vector<std::uint32_t> q(c.query, 7), p(c.passage, 9);
    const auto e = Reranker::encode_pair(2, 3, q, p);
    const std::size_t n = c.kept_query + c.kept_passage + 3;
    ASSERT_EQ(e.ids.size(), n) << c.query << "/" << c.passage;
    EXPECT_LE(e.ids.size(), 512u);
    EXPECT_EQ(e.ids.front(), 2u);
    EXPECT_EQ(e.ids[c.kept_query + 1], 3u);
    EXPECT_EQ(e.ids.back(), 3u);
    EXPECT_EQ(std::count(e.type_ids.begin(), e.type_ids.end(), 0), static_cast<std::ptrdiff_t>(c.kept_query + 2));
    EXPECT_EQ(std::count(e.type_ids.begin(), e.type_ids.end(), 1), static_cast<std::ptrdiff_t>(c.kept_passage + 1));
  }
}

TEST_F(ScriptedReranker, WrongLogitCountAndMissingLogits) {
  auto two = make([](std::span<const inference::Int64Input> in) -> std::expected<std::vector<inference::FloatOutput>, std::string> {
    const auto n = in[0].shape[0];
    return std::vector<inference::FloatOutput>{{"logits", {n, 2}, std::vector<float>(static_cast<std::size_t>(n * 2), 1.0f)}};
  });
  auto e = two->score("q", std::vector<std::string>{"a", "b", "c"});
  ASSERT_FALSE(e.has_value());
  EXPECT_EQ(e.error().text(), "local reranker inference failed: expected 3 logits, got 6");
  auto other = make([](auto) -> std::expected<std::vector<inference::FloatOutput>, std::string> {
    return std::vector<inference::FloatOutput>{{"scores", {1, 1}, {0.0f}}};
  });
  EXPECT_EQ(other->score("q", std::vector<std::string>{"a"}).error().text(),
            "local reranker inference failed: reranker model produced no 'logits' output");
  auto failing = make([](auto) -> std::expected<std::vector<inference::FloatOutput>, std::string> {
    return std::unexpected(std::string("boom"));
  });
  EXPECT_EQ(failing->score("q", std::vector<std::string>{"a"}).error().text(), "local reranker inference failed: boom");
}

TEST(RerankerLoad, VocabularyWithoutPad) {
  TempDir dir;
  auto tok = embedding::build_bert_tokenizer(dir.write("vocab.txt", vocab_text(false)));
  ASSERT_TRUE(tok.has_value());
  auto r = Reranker::from_parts(*tok, std::make_unique<FakeSession>(logits_of({0.0f}), nullptr));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text(), "could not load local reranker model: vocab.txt has no [PAD] token");
}

// The real runtime over generated graphs.
class RuntimeReranker : public ::testing::Test {
 protected:
  void SetUp() override {
    dense_testing::commit_runtime();
    vocab_ = dir_.write("vocab.txt", vocab_text());
  }
  TempDir dir_;
  std::filesystem::path vocab_;
};

// The generated graph's logit: per-token weights ((id % 5) - 2) / 8 over real positions plus
// 0.5 for each second-segment position.
double expected_logit(const std::vector<std::uint32_t>& ids, const std::vector<std::uint8_t>& types) {
  double x = 0;
  for (std::size_t i = 0; i < ids.size(); ++i) x += ((static_cast<int>(ids[i]) % 5) - 2) * 0.125 + 0.5 * types[i];
  return x;
}

TEST_F(RuntimeReranker, ScoresFromAllThreeInputs) {
  for (bool basic : {false, true}) {
    auto r = basic ? Reranker::load_basic_optimised(dense_testing::model_path("reranker"), vocab_)
                   : Reranker::load(dense_testing::model_path("reranker"), vocab_);
    ASSERT_TRUE(r.has_value()) << r.error().text();
    const std::vector<std::string> passages{"the cat sat on the mat", "a dog ran fast", words(700, "w")};
    auto scores = (*r)->score("what is the cat", passages);
    ASSERT_TRUE(scores.has_value()) << scores.error().text();
    ASSERT_EQ(scores->size(), 3u);
    const auto q = *(*r)->encode_text("what is the cat");
    for (std::size_t i = 0; i < passages.size(); ++i) {
      const auto pair = Reranker::encode_pair((*r)->cls_id(), (*r)->sep_id(), q, *(*r)->encode_text(passages[i]));
      const double x = static_cast<float>(expected_logit(pair.ids, pair.type_ids));
      EXPECT_NEAR((*scores)[i], 1.0 / (1.0 + std::exp(-x)), 1e-6) << i;
    }
  }
}

TEST_F(RuntimeReranker, ModelsThatDoNotFitFailExactly) {
  const std::vector<std::string> three{"the cat", "a dog", "ran fast"};
  auto two = Reranker::load(dense_testing::model_path("reranker_two_logits"), vocab_);
  ASSERT_TRUE(two.has_value());
  EXPECT_EQ((*two)->score("what", three).error().text(), "local reranker inference failed: expected 3 logits, got 6");
  auto named = Reranker::load(dense_testing::model_path("reranker_no_logits"), vocab_);
  ASSERT_TRUE(named.has_value());
  EXPECT_EQ((*named)->score("what", three).error().text(),
            "local reranker inference failed: reranker model produced no 'logits' output");
  auto f64 = Reranker::load(dense_testing::model_path("reranker_float64"), vocab_);
  ASSERT_TRUE(f64.has_value());
  auto e = (*f64)->score("what", three);
  ASSERT_FALSE(e.has_value());
  EXPECT_EQ(e.error().kind, reranking::RerankError::Kind::Inference);
  EXPECT_THAT(e.error().text(), ::testing::HasSubstr("not a float tensor"));
  auto missing = Reranker::load(dense_testing::model_path("reranker_two_inputs"), vocab_);
  ASSERT_TRUE(missing.has_value());
  auto m = (*missing)->score("what", three);
  ASSERT_FALSE(m.has_value());
  EXPECT_THAT(m.error().text(), ::testing::StartsWith("local reranker inference failed: "));
  // A failed call leaves the instance usable.
  auto good = Reranker::load(dense_testing::model_path("reranker"), vocab_);
  ASSERT_TRUE(good.has_value());
  EXPECT_TRUE((*good)->score("what", three).has_value());
  // Load failures.
  EXPECT_THAT(Reranker::load(dir_.path() / "absent.onnx", vocab_).error().text(),
              ::testing::StartsWith("could not load local reranker model: "));
  EXPECT_EQ(Reranker::load(dense_testing::model_path("reranker"), dir_.write("v2.txt", vocab_text(false))).error().text(),
            "could not load local reranker model: vocab.txt has no [PAD] token");
}

TEST_F(RuntimeReranker, EightThreadsGiveTheSerialScores) {
  auto r = Reranker::load(dense_testing::model_path("reranker"), vocab_);
  ASSERT_TRUE(r.has_value());
  std::vector<std::vector<std::string>> batches;
  std::vector<std::vector<double>> serial;
  for (int t = 0; t < 8; ++t) {
    batches.push_back({words(t + 1, "cat"), words(2 * t + 3, "dog"), "the mat"});
    serial.push_back(*(*r)->score("what is", batches.back()));
  }
  std::vector<std::vector<double>> parallel(8);
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int k = 0; k < 20; ++k) parallel[t] = *(*r)->score("what is", batches[t]);
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(parallel, serial);
}

}  // namespace

namespace {

// A run that throws (a runtime failing that way) under the reranker's session lock is that call's
// error; the lock is left sound, so the next call runs.
TEST_F(ScriptedReranker, ARunThatThrowsIsThatCallsErrorAndTheNextCallRuns) {
  int runs = 0;
  auto r = make([&runs](std::span<const inference::Int64Input> in)
                    -> std::expected<std::vector<inference::FloatOutput>, std::string> {
    if (++runs == 1) throw std::runtime_error("Non-zero status code returned while running Gemm");
    return std::vector<inference::FloatOutput>{{"logits", {in[0].shape[0], 1}, std::vector<float>(in[0].shape[0], 0.0f)}};
  });
  auto failed = r->score("what is the cat", std::vector<std::string>{"the cat sat"});
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().text(),
            "local reranker inference failed: the model run failed: Non-zero status code returned while running Gemm");
  auto scored = r->score("what is the cat", std::vector<std::string>{"the cat sat"});
  ASSERT_TRUE(scored.has_value()) << "the session lock was left poisoned";
  EXPECT_EQ(*scored, std::vector<double>{0.5});
}

}  // namespace
