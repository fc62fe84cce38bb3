#pragma once
// The sentence embedder: texts to 384-float unit vectors with an on-device BERT-style encoder
// ("all-MiniLM-L6-v2", file "model_int8.onnx" with its "vocab.txt").
//
// An `Embedder` is immutable after loading and shared by every thread that embeds. Encoding
// runs without a lock; runs of the model are serialised by the session lock.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "velmorrith/local-retrieval/inference.hpp"
#include "velmorrith/local-retrieval/tokenizer.hpp"

namespace velmorrith::embedding {

inline constexpr std::size_t kDimension = 384;
inline constexpr std::size_t kMaxTokens = 512;
// The model key of these vectors in the embedding cache.
inline constexpr std::string_view kModelId = "all-MiniLM-L6-v2-int8";

using Vector = std::vector<float>;

struct EmbedError {
  enum class Kind { Load, Inference, Dimension };
  Kind kind = Kind::Load;
  std::string message;      // Load and Inference
  std::uint64_t found = 0;  // Dimension
  std::uint64_t expected = 0;

  static EmbedError load(std::string m) { return {Kind::Load, std::move(m), 0, 0}; }
  static EmbedError inference(std::string m) { return {Kind::Inference, std::move(m), 0, 0}; }
  static EmbedError dimension(std::uint64_t f, std::uint64_t e) { return {Kind::Dimension, {}, f, e}; }

  // "could not load local embedding model: ...", "local embedding inference failed: ...",
  // "model produced <found>-dim vectors, expected <expected>".
  [[nodiscard]] std::string text() const;
  friend bool operator==(const EmbedError&, const EmbedError&) = default;
};

// The BERT WordPiece tokenizer over a vocabulary file, with the template "[CLS]:0 $A:0 [SEP]:0".
[[nodiscard]] std::expected<tokenizer::Tokenizer, std::string> build_bert_tokenizer(const std::filesystem::path& vocab);

class Embedder {
 public:
  // Passes the readiness gate, opens the model with the on-device session settings and builds
  // the tokenizer from the vocabulary.
  [[nodiscard]] static std::expected<std::shared_ptr<Embedder>, EmbedError> load(const std::filesystem::path& model,
                                                                                 const std::filesystem::path& vocab);
  // Over a session made elsewhere (tests).
  [[nodiscard]] static std::shared_ptr<Embedder> from_parts(tokenizer::Tokenizer tokenizer,
                                                            std::unique_ptr<inference::Session> session);

  ~Embedder();
  Embedder(const Embedder&) = delete;
  Embedder& operator=(const Embedder&) = delete;

  // One vector per text, in input order. An empty batch runs nothing.
  [[nodiscard]] std::expected<std::vector<Vector>, EmbedError> embed_batch(std::span<const std::string> texts) const;
  [[nodiscard]] std::expected<Vector, EmbedError> embed(std::string_view text) const;

  // `embed` in two steps, so that a caller can tokenize texts on other threads ahead of the
  // model runs: `encode` needs no lock and may run on any thread at once with anything;
  // `embed_encoded` runs the model on one encoded text. embed_encoded(encode(t)) is embed(t).
  struct Encoded {
    std::vector<std::uint32_t> ids;  // [CLS], the word pieces, [SEP]; not yet cut at kMaxTokens
  };
  [[nodiscard]] std::expected<Encoded, EmbedError> encode(std::string_view text) const;
  [[nodiscard]] std::expected<Vector, EmbedError> embed_encoded(const Encoded& encoded) const;

  struct Impl;

 private:
  explicit Embedder(std::unique_ptr<Impl> impl);
  // Steps 3 to 10 of a batch: the matrices, the run and the pooling, one row per id list.
  [[nodiscard]] std::expected<std::vector<Vector>, EmbedError> run_rows(
      std::span<const std::vector<std::uint32_t>* const> rows) const;
  std::unique_ptr<Impl> impl_;
};

}  // namespace velmorrith::embedding
