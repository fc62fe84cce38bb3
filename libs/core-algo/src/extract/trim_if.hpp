#pragma once
// The trims every text helper of the library is built from (private to the library): remove
// characters that match a predicate from the start, the end or both ends of a UTF-8 text, and
// return a slice of it; and the membership test the helpers and their predicates share.

#include <algorithm>
#include <initializer_list>
#include <iterator>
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

// Whether `item` is one of `list`, by exact comparison: a word among a word list (an array, a
// span, or a list written at the call: one_of(w, {"do", "did"})) or a character among a set
// (one_of(c, U";,"sv)). The lists are short, so a linear scan.
template <class Item, class List>
bool one_of(const Item& item, const List& list) {
  return std::find(std::begin(list), std::end(list), item) != std::end(list);
}

inline bool one_of(std::string_view word, std::initializer_list<std::string_view> list) {
  return one_of<std::string_view, std::initializer_list<std::string_view>>(word, list);
}

// The same as a predicate over the characters of `set`, for the trims: trim_if(s, one_of(U";,")).
inline auto one_of(std::u32string_view set) {
  return [set](char32_t c) { return one_of(c, set); };
}

}  // namespace velmorrith::text::detail
