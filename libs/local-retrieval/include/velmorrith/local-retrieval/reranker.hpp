#pragma once
// The on-device cross-encoder: scores how well each passage answers one query, as the logistic
// of the model's logit for the pair (query, passage).
//
// A `Reranker` is immutable after loading and shared between threads. Tokenising and tensor
// building run without a lock; the session lock is held for the run and the reading of its
// logits only.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "velmorrith/local-retrieval/inference.hpp"
#include "velmorrith/local-retrieval/rerank_error.hpp"
#include "velmorrith/local-retrieval/tokenizer.hpp"
#include "velmorrith/support/mutex.hpp"

namespace velmorrith::reranking {

// Most ids of one pair, specials included, and most query ids kept.
inline constexpr std::size_t kMaxPairTokens = 512;
inline constexpr std::size_t kMaxQueryTokens = 255;

struct PairEncoding {
  std::vector<std::uint32_t> ids;
  std::vector<std::uint8_t> type_ids;
  friend bool operator==(const PairEncoding&, const PairEncoding&) = default;
};

class Reranker {
 public:
  [[nodiscard]] static std::expected<std::shared_ptr<Reranker>, RerankError> load(const std::filesystem::path& model,
                                                                                 const std::filesystem::path& vocab);
  // The same with the runtime's basic graph optimisations only.
  [[nodiscard]] static std::expected<std::shared_ptr<Reranker>, RerankError> load_basic_optimised(
      const std::filesystem::path& model, const std::filesystem::path& vocab);
  // Over a session made elsewhere (tests); fails like a load when a special token is missing.
  [[nodiscard]] static std::expected<std::shared_ptr<Reranker>, RerankError> from_parts(
      tokenizer::Tokenizer tokenizer, std::unique_ptr<inference::Session> session);

  Reranker(const Reranker&) = delete;
  Reranker& operator=(const Reranker&) = delete;

  // One probability per passage, in passage order; no passages run nothing.
  [[nodiscard]] std::expected<std::vector<double>, RerankError> score(std::string_view query,
                                                                      std::span<const std::string> passages) const;
  // The tokenizer's ids of one text, without special tokens.
  [[nodiscard]] std::expected<std::vector<std::uint32_t>, RerankError> encode_text(std::string_view text) const;
  [[nodiscard]] static PairEncoding encode_pair(std::uint32_t cls_id, std::uint32_t sep_id,
                                                std::span<const std::uint32_t> query,
                                                std::span<const std::uint32_t> passage);
  // The three model inputs of a batch of pairs, padded to the longest pair (at least 3).
  [[nodiscard]] static std::vector<inference::Int64Input> batch_inputs(std::span<const PairEncoding> pairs,
                                                                       std::uint32_t pad_id);

  std::uint32_t cls_id() const { return cls_id_; }
  std::uint32_t sep_id() const { return sep_id_; }
  std::uint32_t pad_id() const { return pad_id_; }

 private:
  Reranker(tokenizer::Tokenizer tokenizer, std::unique_ptr<inference::Session> session, std::uint32_t cls,
           std::uint32_t sep, std::uint32_t pad);
  static std::expected<std::shared_ptr<Reranker>, RerankError> open(const std::filesystem::path& model,
                                                                   const std::filesystem::path& vocab,
                                                                   inference::SessionOptions options);

  tokenizer::Tokenizer tokenizer_;
  mutable support::PoisonableMutex<std::unique_ptr<inference::Session>> session_;
  std::uint32_t cls_id_;
  std::uint32_t sep_id_;
  std::uint32_t pad_id_;
};

}  // namespace velmorrith::reranking
