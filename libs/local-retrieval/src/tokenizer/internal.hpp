#pragma once
// Pieces of the tokenizer pipeline, shared by the pipeline and the JSON reader.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "velmorrith/local-retrieval/tokenizer.hpp"
#include "velmorrith/support/regex.hpp"

namespace velmorrith::tokenizer::detail {

using Status = std::expected<void, std::string>;

// ---------------------------------------------------------------- normalisers
struct Normalizer {
  enum class Kind { Bert, Nfc, Nfd, Nfkc, Nfkd, Lowercase, StripAccents, Strip, Replace, Precompiled, Prepend, Sequence };
  Kind kind = Kind::Sequence;
  // Bert
  bool clean_text = true;
  bool handle_chinese_chars = true;
  std::optional<bool> strip_accents;
  bool lowercase = true;
  // Strip
  bool strip_left = true;
  bool strip_right = true;
  // Replace: a literal or a regex, and its replacement; Prepend: the text put in front.
  std::string pattern;
  std::shared_ptr<const regex::Regex> pattern_regex;
  std::string content;
  // Precompiled: the charsmap's trie units and its block of replacement texts.
  std::vector<std::uint32_t> trie;
  std::string normalized_block;
  std::vector<Normalizer> children;
};
std::string normalize(const Normalizer& n, std::string_view text);

// ---------------------------------------------------------------- pre-tokenisers
struct PreTokenizer {
  enum class Kind { Bert, ByteLevel, Metaspace, Whitespace, WhitespaceSplit, Punctuation, Digits, Sequence };
  Kind kind = Kind::Sequence;
  // ByteLevel
  bool add_prefix_space = false;
  bool use_regex = true;
  // Metaspace
  std::string replacement = "\xE2\x96\x81";  // U+2581
  enum class Prepend { Always, First, Never } prepend = Prepend::Always;
  bool split = true;
  // Digits
  bool individual_digits = false;
  std::vector<PreTokenizer> children;
};
// Splits `pieces` in place. `first` tells the Metaspace rule "first" which piece begins the text.
void pre_tokenize(const PreTokenizer& p, std::vector<std::string>& pieces);

// The byte-level alphabet: byte b stands for the character byte_char(b).
char32_t byte_char(std::uint8_t b);

// ---------------------------------------------------------------- models
class Model {
 public:
  virtual ~Model() = default;
  // Appends the ids of one pre-tokenised piece.
  virtual Status tokenize(std::string_view piece, std::vector<std::uint32_t>& out) const = 0;
  virtual std::optional<std::uint32_t> token_to_id(std::string_view token) const = 0;
};

using Vocab = std::unordered_map<std::string, std::uint32_t>;

std::unique_ptr<Model> make_wordpiece(Vocab vocab, std::string unk, std::string prefix, std::size_t max_chars);
std::unique_ptr<Model> make_bpe(Vocab vocab, std::vector<std::pair<std::string, std::string>> merges,
                                std::optional<std::string> unk, std::string prefix, std::string suffix, bool fuse_unk,
                                bool byte_fallback);
std::unique_ptr<Model> make_unigram(std::vector<std::pair<std::string, double>> pieces, std::optional<std::uint32_t> unk_id,
                                    bool byte_fallback);

// ---------------------------------------------------------------- post-processing
struct TemplatePiece {
  bool is_sequence = false;
  int sequence = 0;  // 0: $A, 1: $B
  std::string special;
  std::uint32_t type_id = 0;
};
struct Template {
  std::vector<TemplatePiece> single;
  std::vector<TemplatePiece> pair;
  std::unordered_map<std::string, std::vector<std::uint32_t>> specials;
};
std::expected<std::vector<TemplatePiece>, std::string> parse_compact_template(std::string_view text);

struct Truncation {
  std::size_t max_length = 0;
  enum class Strategy { LongestFirst, OnlyFirst, OnlySecond } strategy = Strategy::LongestFirst;
  bool from_left = false;
};

struct Padding {
  bool fixed = false;  // false: to the longest of the batch
  std::size_t length = 0;
  std::size_t multiple_of = 0;
  std::uint32_t pad_id = 0;
  std::uint32_t pad_type_id = 0;
  bool left = false;
};

struct AddedToken {
  std::string content;
  std::uint32_t id = 0;
};

}  // namespace velmorrith::tokenizer::detail

namespace velmorrith::tokenizer {

struct Tokenizer::Impl {
  std::optional<detail::Normalizer> normalizer;
  std::optional<detail::PreTokenizer> pre_tokenizer;
  // Shared by copies of the pipeline; never written after it is built.
  std::shared_ptr<const detail::Model> model;
  std::optional<detail::Template> post;
  std::optional<detail::Truncation> truncation;
  std::optional<detail::Padding> padding;
  std::vector<detail::AddedToken> added;  // longest first

  static Tokenizer make(std::shared_ptr<const Impl> impl) { return Tokenizer(std::move(impl)); }
};

}  // namespace velmorrith::tokenizer
