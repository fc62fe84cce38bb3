#pragma once
// Text tokenizers of the on-device models: a pipeline of normaliser, pre-tokeniser, model
// (WordPiece, byte-level BPE or Unigram) and post-processor, with the truncation and padding
// the definition declares.
//
// A tokenizer is built either as the BERT WordPiece tokenizer from a vocabulary file
// (`bert_wordpiece`) or from a JSON tokenizer definition ("tokenizer.json", `from_json`). It is
// immutable once built: every const member is safe to call from several threads at once, and
// copies share the same read-only tables. `set_template` changes only the tokenizer it is
// called on (copy on write): other copies, and encodes running on them, are not affected.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace velmorrith::tokenizer {

// The ids of one encoded text or pair, with the type id (segment) of each.
struct Encoding {
  std::vector<std::uint32_t> ids;
  std::vector<std::uint32_t> type_ids;
};

class Tokenizer {
 public:
  // WordPiece over `vocab` (one token per line, id = 0-based line number; "[UNK]", "##",
  // at most 100 characters a word) with the BERT normaliser (clean text, CJK spacing,
  // lower-casing, accent stripping), the BERT pre-tokeniser and, when `single_template` is
  // given, a template post-processor for single texts such as "[CLS]:0 $A:0 [SEP]:0" whose
  // special tokens are looked up in the vocabulary.
  struct WordPieceSetup {
    std::filesystem::path vocab;
    std::string unk_token = "[UNK]";
    std::string continuing_prefix = "##";
    std::size_t max_input_chars_per_word = 100;
  };
  [[nodiscard]] static std::expected<Tokenizer, std::string> bert_wordpiece(const WordPieceSetup& setup);

  // Builds the tokenizer a tokenizer.json definition describes. A template naming a special
  // token the post-processor does not bind is refused here, not at the first encode.
  [[nodiscard]] static std::expected<Tokenizer, std::string> from_json(std::string_view json);

  // The id of a token of the vocabulary (added tokens included).
  [[nodiscard]] std::optional<std::uint32_t> token_to_id(std::string_view token) const;

  // Installs a template post-processor from single and pair templates in the compact form
  // ("[CLS]:0 $A:0 [SEP]:0"); an empty pair template leaves pairs without one. Each special
  // token is bound to its id. Fails on a malformed template or a token not in `specials`.
  [[nodiscard]] std::expected<void, std::string> set_template(
      std::string_view single, std::string_view pair,
      std::span<const std::pair<std::string, std::uint32_t>> specials);

  [[nodiscard]] std::expected<Encoding, std::string> encode(std::string_view text, bool add_special_tokens) const;

  // Encodes a pair. With `max_length` the pair never has more ids than that (special tokens
  // and padding included): cut longest sequence first when the definition declares no
  // truncation, by the declared strategy to the shorter of the two lengths when it does, and
  // padded no further than the maximum.
  [[nodiscard]] std::expected<Encoding, std::string> encode_pair(std::string_view first, std::string_view second,
                                                                 bool add_special_tokens,
                                                                 std::optional<std::size_t> max_length = {}) const;

  [[nodiscard]] std::expected<std::vector<Encoding>, std::string> encode_batch(std::span<const std::string> texts,
                                                                               bool add_special_tokens) const;

  [[nodiscard]] bool declares_truncation() const;

  struct Impl;

 private:
  explicit Tokenizer(std::shared_ptr<const Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<const Impl> impl_;
};

}  // namespace velmorrith::tokenizer
