#pragma once
// The trims every text helper of the library is built from (private to the library): remove
// characters that match a predicate from the start, the end or both ends of a UTF-8 text, and
// return a slice of it.

#include <string_view>

#include "velmorrith/support/unicode.hpp"

namespace velmorrith::text::detail {

template <class Remove>
std::string_view trim_start_if(std::string_view s, Remove remove) {
  std::size_t pos = 0;
  while (pos < s.size()) {
    std::size_t next = pos;
    char32_t c = unicode::decode_next(s, next);
    if (!remove(c)) break;
    pos = next;
  }
  return s.substr(pos);
}

template <class Remove>
std::string_view trim_end_if(std::string_view s, Remove remove) {
  std::size_t end = s.size();
  while (end > 0) {
    std::size_t prev = end;
    char32_t c = unicode::decode_prev(s, prev);
    if (!remove(c)) break;
    end = prev;
  }
  return s.substr(0, end);
}

template <class Remove>
std::string_view trim_if(std::string_view s, Remove remove) {
  return trim_end_if(trim_start_if(s, remove), remove);
}

}  // namespace velmorrith::text::detail
