#pragma once
// The deterministic embedding model of the indexing, OCR and folder-watch tests: each token id
// gives a fixed 384-wide vector (a sine of the id and the dimension), so equal texts embed
// equally and different ones apart, with no model file.

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "velmorrith/local-retrieval/inference.hpp"

namespace velmorrith::embedding_testing {

inline constexpr std::int64_t kSineWidth = 384;

// The model's output for one run: "last_hidden_state" of shape {rows, width, 384}.
inline std::vector<inference::FloatOutput> sine_embedding(std::span<const inference::Int64Input> in) {
  const auto rows = in[0].shape[0], width = in[0].shape[1];
  std::vector<float> values(static_cast<std::size_t>(rows * width * kSineWidth));
  for (std::int64_t t = 0; t < rows * width; ++t) {
    const auto id = static_cast<double>(in[0].values[static_cast<std::size_t>(t)]);
    for (std::size_t d = 0; d < static_cast<std::size_t>(kSineWidth); ++d) {
      values[static_cast<std::size_t>(t) * kSineWidth + d] = static_cast<float>(std::sin((id + 1) * (d + 1) * 0.013));
    }
  }
  return std::vector<inference::FloatOutput>{{"last_hidden_state", {rows, width, kSineWidth}, std::move(values)}};
}

// A session that answers every run with `sine_embedding`.
class SineSession final : public inference::Session {
 public:
  std::expected<std::vector<inference::FloatOutput>, std::string> run(
      std::span<const inference::Int64Input> in) override {
    return sine_embedding(in);
  }
};

}  // namespace velmorrith::embedding_testing
