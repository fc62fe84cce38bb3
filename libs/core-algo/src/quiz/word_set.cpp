/*
 * Cuts text into its distinct words, which are runs of letters and digits lower-cased in ASCII
 * only, and separately turns a spelled number's running sums into a decimal token.
 */
#include "velmorrith/core-algo/quiz/word_set.hpp"

#include "velmorrith/support/unicode.hpp"

namespace velmorrith::quiz {
namespace {

bool word_char(char32_t c) {
  if (c < 0x80) return (c >= U'a' && c <= U'z') || (c >= U'A' && c <= U'Z') || (c >= U'0' && c <= U'9');
  return (c >= 0xAA && unicode::is_alphabetic(c)) || (c >= 0xB2 && unicode::is_numeric(c));
}

}  // namespace

std::unordered_set<std::string> word_set(std::string_view text) {
  std::unordered_set<std::string> out;
  std::string word;
  auto flush = [&] {
    if (!word.empty()) out.insert(std::move(word));
    // A moved-from string has unspecified content, so it is emptied before the next word.
    word.clear();
  };
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t at = pos;
    char32_t c = unicode::decode_next(text, pos);
    if (!word_char(c)) {
      flush();
      continue;
    }
    if (c >= U'A' && c <= U'Z') {
      word += static_cast<char>(c - U'A' + U'a');
    } else {
      word.append(text.substr(at, pos - at));
    }
  }
  flush();
  return out;
}

// The flag and not the sum decides, so a spelled "zero" still yields "0"; clearing all three lets
// a second call in a row add nothing.
void flush_spelled_number(std::vector<std::string>& tokens, std::vector<bool>& numeric, std::uint64_t& thousands,
                          std::uint64_t& current, bool& pending) {
  if (pending) {
    tokens.push_back(std::to_string(thousands + current));
    numeric.push_back(true);
  }
  thousands = 0;
  current = 0;
  pending = false;
}

}  // namespace velmorrith::quiz
