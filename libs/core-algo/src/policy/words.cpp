/*
 * Splits text into lower-cased runs of accepted characters, read as code points rather than bytes.
 * Both entry points share one scanner and differ in the predicate they pass.
 */
#include "velmorrith/core-algo/policy/words.hpp"

#include "velmorrith/support/unicode.hpp"

namespace velmorrith::words {
namespace {

template <class Pred>
std::vector<std::string> lower_runs(std::string_view text, Pred keep) {
  std::vector<std::string> out;
  std::size_t pos = 0, start = 0;
  bool in = false;
  auto flush = [&](std::size_t end) { out.push_back(unicode::to_lower(text.substr(start, end - start))); };
  while (pos < text.size()) {
    // decode_next moves pos past the character, so its start is kept: a run ends before the
    // separator.
    std::size_t at = pos;
    bool k = keep(unicode::decode_next(text, pos));
    if (k && !in) start = at, in = true;
    if (!k && in) flush(at), in = false;
  }
  if (in) flush(text.size());
  return out;
}

}  // namespace

std::vector<std::string> alnum_words_lower(std::string_view text) {
  return lower_runs(text, [](char32_t c) { return unicode::is_alphanumeric(c); });
}

// "well-known" stays one word here, and a lone "-" is a word too.
std::vector<std::string> hyphen_words_lower(std::string_view text) {
  return lower_runs(text, [](char32_t c) { return c == U'-' || unicode::is_alphanumeric(c); });
}

}  // namespace velmorrith::words
