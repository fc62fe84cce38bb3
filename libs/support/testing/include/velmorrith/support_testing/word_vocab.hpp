// The vocabulary for the generated word embedder ("embedder_words.onnx"), whose table gives every
// vocabulary line its own random row: with a vocabulary of whole words, two texts' vectors are as
// close as the words they share, so tests of duplicates, repeats, follow-ups and passage choice
// see the difference between related and unrelated texts.
//
// word_vocab(texts) lists the five special tokens the embedder's tokenizer needs, then every
// distinct word of the texts (runs of ASCII letters and digits, lower-cased, as the tokenizer
// splits and folds them) in first-seen order. Other characters separate words; a word outside
// the vocabulary becomes [UNK], whose row is zero. The table has 8,192 rows, so at most 8,187
// words: a test that passes more fails loudly rather than wrapping.
#pragma once

#include <initializer_list>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

namespace velmorrith::testing {

inline constexpr std::size_t kWordEmbedderRows = 8192;

inline std::string word_vocab(std::span<const std::string> texts) {
  std::string out = "[PAD]\n[UNK]\n[CLS]\n[SEP]\n[MASK]\n";
  std::unordered_set<std::string> seen;
  std::size_t rows = 5;
  auto add = [&](std::string word) {
    if (word.empty() || !seen.insert(word).second) return;
    if (++rows > kWordEmbedderRows) throw std::length_error("word_vocab: more words than the word embedder has rows");
    out += word;
    out += '\n';
  };
  for (const std::string& text : texts) {
    std::string word;
    for (const char c : text) {
      const bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
      if (alnum) {
        word += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
      } else {
        add(std::move(word));
        word.clear();
      }
    }
    add(std::move(word));
  }
  return out;
}

inline std::string word_vocab(std::initializer_list<std::string_view> texts) {
  std::vector<std::string> copy(texts.begin(), texts.end());
  return word_vocab(std::span<const std::string>(copy));
}

}  // namespace velmorrith::testing
