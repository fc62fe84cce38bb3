#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "velmorrith/local-retrieval/quant.hpp"
#include "velmorrith/local-retrieval/quant_score.hpp"

namespace {

using namespace velmorrith::quant;

TEST(QuantCodes, SignAndInt8CodesFollowTheBitLayout) {
  const std::vector<float> zero(384, 0.0f);
  EXPECT_EQ(sign_code(zero), std::vector<std::uint8_t>(48, 0));
  const auto z8 = int8_code(zero);
  EXPECT_EQ(z8.code, std::vector<std::int8_t>(384, 0));
  EXPECT_EQ(z8.scale, 1.0f);

  EXPECT_EQ(sign_code(std::vector<float>{0.0f, -0.0f, std::numeric_limits<float>::denorm_min(), -1.0f,
                                         std::numeric_limits<float>::quiet_NaN()}),
            (std::vector<std::uint8_t>{0x04}));
  EXPECT_EQ(sign_code(std::vector<float>(9, 1.0f)), (std::vector<std::uint8_t>{0xFF, 0x01}));
  EXPECT_TRUE(sign_code({}).empty());

  const std::vector<float> v{0.5f, -1.0f, 0.25f};
  EXPECT_EQ(sign_code(v), (std::vector<std::uint8_t>{0x05}));
  const auto c = int8_code(v);
  EXPECT_EQ(c.scale, 1.0f / 127.0f);
  EXPECT_EQ(c.code, (std::vector<std::int8_t>{64, -127, 32}));
  // The scale survives the REAL column: widened to 64 bits and narrowed back.
  EXPECT_EQ(static_cast<float>(static_cast<double>(c.scale)), c.scale);
}

TEST(QuantScores, TableScoreEqualsTheSignedSum) {
  const SignLut one(std::vector<float>{0.75f});
  ASSERT_EQ(one.table_count(), 1u);
  for (int b = 0; b < 256; ++b) EXPECT_EQ(one.entry(0, static_cast<std::uint8_t>(b)), (b % 2) ? 0.75f : -0.75f);

  std::vector<float> q(384);
  float total = 0.0f;
  for (std::size_t i = 0; i < q.size(); ++i) q[i] = static_cast<float>(std::sin(i * 0.7)) / 8.0f;
  for (std::size_t c = 0; c < 48; ++c) {
    for (std::size_t j = 0; j < 8; ++j) total += q[8 * c + j];
  }
  const SignLut lut(q);
  EXPECT_EQ(lut.table_count(), 48u);
  EXPECT_NEAR(lut.score(std::vector<std::uint8_t>(48, 0xFF)), total, 1e-4);
  EXPECT_NEAR(lut.score(std::vector<std::uint8_t>(48, 0x00)), -total, 1e-4);
  // The score of a vector's own sign code is the dot with its ±1 form.
  double dot = 0;
  for (float x : q) dot += x > 0 ? x : -x;
  EXPECT_NEAR(lut.score(sign_code(q)), dot, 1e-4);
}

TEST(QuantScores, Int8ScoreAndCosine) {
  const std::vector<std::int8_t> query{10, -20, 30};
  const std::vector<std::int8_t> row{1, 2};
  // Common prefix only: 10*1 + (-20)*2 = -30.
  EXPECT_EQ(int8_score(query, 0.5f, row, 2.0f), (-30.0f * 0.5f) * 2.0f);
  EXPECT_EQ(int8_score(query, 1.0f, {}, 1.0f), 0.0f);

  EXPECT_EQ(exact_cosine(std::vector<float>{1, 0}, std::vector<float>{1, 0, 0}), 0.0);
  EXPECT_EQ(exact_cosine(std::vector<float>{1, 2}, std::vector<float>{0, 0}), 0.0);
  EXPECT_NEAR(exact_cosine(std::vector<float>{1, 0}, std::vector<float>{1, 1}), std::sqrt(0.5), 1e-12);
  EXPECT_NEAR(exact_cosine(std::vector<float>{3, 4}, std::vector<float>{-3, -4}), -1.0, 1e-12);
}

}  // namespace
