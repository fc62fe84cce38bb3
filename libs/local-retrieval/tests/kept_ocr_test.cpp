// Page images for text recognition: the operations pass the pixel limit and the caller's
// arguments on, and turn every failure into the neutral answer.

#include <gtest/gtest.h>

#include <stdexcept>

#include "velmorrith/local-retrieval/kept_ocr.hpp"

namespace velmorrith::kept_ocr {
namespace {

// Records what it was called with and answers as scripted.
class ScriptedOps final : public PageImageOps {
 public:
  // Fail returns an error through the expected, Throw leaves by exception; the wrappers under test
  // must turn both into the same neutral answer.
  enum class Mode { Answer, Fail, Throw };
  Mode mode = Mode::Answer;
  bool grid = true;
  // Mutable because the overrides are const yet have to record their arguments.
  mutable std::uint64_t seen_max_pixels = 0;
  mutable bool seen_strip = false;
  // Starts at -1, which an unsigned quarter-turn count can't produce, so a call that never arrived
  // can't pass for zero turns.
  mutable int seen_turns = -1;
  mutable std::size_t seen_bytes = 0;

  std::expected<PageLayout, std::string> page_layout(std::span<const std::uint8_t> image,
                                                     std::uint64_t max_pixels) const override {
    // Recorded before the mode is looked at, so a call that fails or throws still shows what it
    // was given.
    seen_bytes = image.size();
    seen_max_pixels = max_pixels;
    if (mode == Mode::Throw) throw std::runtime_error("decoder crashed");
    // 8000 x 5001 is 40,008,000 pixels, just over the 40,000,000 that the tests expect as the
    // limit.
    if (mode == Mode::Fail) return std::unexpected(std::string("image of 8000 x 5001 pixels is too large"));
    return PageLayout{4, 3, grid};
  }
  std::expected<std::vector<std::uint8_t>, std::string> prepared_page(std::span<const std::uint8_t> image,
                                                                      std::uint64_t max_pixels, bool strip_lines,
                                                                      std::uint8_t quarter_turns) const override {
    seen_bytes = image.size();
    seen_max_pixels = max_pixels;
    seen_strip = strip_lines;
    seen_turns = quarter_turns;
    if (mode == Mode::Throw) throw std::runtime_error("decoder crashed");
    if (mode == Mode::Fail) return std::unexpected(std::string("not an image"));
    // Only a PGM header without pixel data: the test compares bytes and doesn't decode them.
    std::string pgm = "P5\n200 300\n255\n";
    return std::vector<std::uint8_t>(pgm.begin(), pgm.end());
  }
};

const std::vector<std::uint8_t> kImage = {0x89, 'P', 'N', 'G', 1, 2, 3};

TEST(KeptOcr, PageLayoutAnswersTheGridFlagAndFalseForAnyFailure) {
  ScriptedOps ops;
  EXPECT_TRUE(page_layout(ops, kImage));
  // Written as a number, so a change to the limit shows up here; the prepared_page test compares
  // with the constant instead.
  EXPECT_EQ(ops.seen_max_pixels, 40'000'000u);
  EXPECT_EQ(ops.seen_bytes, kImage.size());
  ops.grid = false;
  EXPECT_FALSE(page_layout(ops, kImage));
  for (auto mode : {ScriptedOps::Mode::Fail, ScriptedOps::Mode::Throw}) {
    ops.mode = mode;
    // With the flag back on, a false answer can only come from the failure.
    ops.grid = true;
    EXPECT_FALSE(page_layout(ops, kImage));
  }
}

TEST(KeptOcr, PreparedPagePassesItsArgumentsAndAnswersNothingForAnyFailure) {
  ScriptedOps ops;
  auto pgm = prepared_page(ops, kImage, true, 1);
  ASSERT_TRUE(pgm.has_value());
  EXPECT_EQ(std::string(pgm->begin(), pgm->end()), "P5\n200 300\n255\n");
  EXPECT_EQ(ops.seen_max_pixels, kPageImageMaxPixels);
  EXPECT_TRUE(ops.seen_strip);
  EXPECT_EQ(ops.seen_turns, 1);
  for (auto mode : {ScriptedOps::Mode::Fail, ScriptedOps::Mode::Throw}) {
    ops.mode = mode;
    // False and 3 differ from the first call's true and 1, so the checks below can't be met by
    // what that call left behind.
    EXPECT_EQ(prepared_page(ops, kImage, false, 3), std::nullopt);
    EXPECT_FALSE(ops.seen_strip);
    EXPECT_EQ(ops.seen_turns, 3);
  }
}

TEST(KeptOcr, WithoutThePageAnalysisBothAnswerNeutrally) {
  EXPECT_FALSE(page_layout(unavailable_page_image_ops(), kImage));
  EXPECT_EQ(prepared_page(unavailable_page_image_ops(), kImage, true, 0), std::nullopt);
}

}  // namespace
}  // namespace velmorrith::kept_ocr
