#pragma once
// The pair model: an on-device cross-encoder that scores how well two texts belong together
// (one logit through the logistic function, 0 to 1). Its tokenizer comes from the model's
// "tokenizer.json".
//
// A `PairModel` is immutable after loading and shared by every thread that scores; runs of one
// model are serialised by its session lock.

#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "velmorrith/local-retrieval/inference.hpp"
#include "velmorrith/local-retrieval/rerank_error.hpp"
#include "velmorrith/local-retrieval/tokenizer.hpp"

namespace velmorrith::pair_model {

using reranking::RerankError;

// The most ids a pair may have when its definition declares no truncation: the input length
// both catalogue cross-encoders accept. Longer pairs are cut, longest sequence first.
inline constexpr std::size_t kMaxInputIds = 512;

// Trimmed of Unicode white space, lower-cased (final sigma included), first character
// upper-cased by its full mapping.
[[nodiscard]] std::string sentence_case(std::string_view text);

class PairModel {
 public:
  [[nodiscard]] static std::expected<std::shared_ptr<PairModel>, RerankError> load(
      const std::filesystem::path& model, const std::filesystem::path& tokenizer_json);
  // Over a session made elsewhere (tests).
  [[nodiscard]] static std::shared_ptr<PairModel> from_parts(tokenizer::Tokenizer tokenizer,
                                                             std::unique_ptr<inference::Session> session);

  ~PairModel();
  PairModel(const PairModel&) = delete;
  PairModel& operator=(const PairModel&) = delete;

  // The score of (first, second) in that order, texts used as given.
  [[nodiscard]] std::expected<double, RerankError> score_ordered(std::string_view first,
                                                                 std::string_view second) const;
  // The mean of both ordered scores of the sentence-cased texts.
  [[nodiscard]] std::expected<double, RerankError> score(std::string_view a, std::string_view b) const;

  struct Impl;

 private:
  explicit PairModel(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace velmorrith::pair_model
