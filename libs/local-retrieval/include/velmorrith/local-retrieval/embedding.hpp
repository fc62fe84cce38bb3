#pragma once
// The sentence embedder: texts to 384-float unit vectors with an on-device BERT-style encoder
// ("all-MiniLM-L6-v2", file "model_int8.onnx" with its "vocab.txt").
//
// An `Embedder` is immutable after loading and shared by every thread that embeds. Encoding
// runs without a lock; runs of the model are serialised by the session lock. A stage that
// embeds many texts (a folder's indexing) opens a runner instead: a session of its own over the
// same model, which all of the stage's threads run at once over one copy of the weights, so
// that the stage neither waits for the shared session nor holds it.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <span>
#include <stop_token>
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
  // Opens one more session over the embedder's model with the given intra-op thread count.
  using SessionOpener =
      std::function<std::expected<std::unique_ptr<inference::Session>, std::string>(int intra_op_threads)>;
  // Over a session made elsewhere (tests); without an opener the embedder opens no runners.
  [[nodiscard]] static std::shared_ptr<Embedder> from_parts(tokenizer::Tokenizer tokenizer,
                                                            std::unique_ptr<inference::Session> session,
                                                            SessionOpener opener = {});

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

  // A session of its own over the embedder's model, run by any number of threads at once (the
  // opener's sessions must allow that). Its vectors are those of the shared session, bit for
  // bit: the same inputs, run and pooling, one text a run; only the runtime's thread count may
  // differ, and it does not change the results.
  class Runner {
   public:
    explicit Runner(std::unique_ptr<inference::Session> session) : session_(std::move(session)) {}
    // embed_encoded(encode(t)) is Embedder::embed(t). A stop asked for before or during the run
    // ends it early with `EmbedError::Inference` (its message ends in inference::kStoppedText).
    [[nodiscard]] std::expected<Vector, EmbedError> embed_encoded(const Encoded& encoded,
                                                                  std::stop_token stop = {}) const;

   private:
    const std::unique_ptr<inference::Session> session_;
  };
  // Fails with `EmbedError::Load` when the session cannot be opened (or the embedder was made
  // without an opener).
  [[nodiscard]] std::expected<std::unique_ptr<Runner>, EmbedError> open_runner(int intra_op_threads) const;

  struct Impl;

 private:
  explicit Embedder(std::unique_ptr<Impl> impl);
  // The input matrices, the run and the pooling of a batch on the shared session, under the
  // session lock.
  [[nodiscard]] std::expected<std::vector<Vector>, EmbedError> run_locked(
      std::span<const std::vector<std::uint32_t>* const> rows) const;
  std::unique_ptr<Impl> impl_;
};

}  // namespace velmorrith::embedding
