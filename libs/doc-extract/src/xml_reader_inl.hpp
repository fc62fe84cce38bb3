#pragma once
// Template part of xml_reader.hpp.

namespace velmorrith::doc_extract::xml {

inline bool is_xml_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

template <typename Fn>
void for_each_attribute(std::string_view a, Fn&& fn) {
  std::size_t i = 0;
  const std::size_t n = a.size();
  while (i < n) {
    while (i < n && is_xml_space(a[i])) ++i;
    if (i >= n) return;
    const std::size_t key_start = i;
    while (i < n && !is_xml_space(a[i]) && a[i] != '=') ++i;
    const std::string_view key = a.substr(key_start, i - key_start);
    while (i < n && is_xml_space(a[i])) ++i;
    if (i >= n || a[i] != '=') continue;  // a key without a value: malformed, skipped
    ++i;
    while (i < n && is_xml_space(a[i])) ++i;
    if (i >= n) return;
    const char q = a[i];
    if (q != '"' && q != '\'') {
      // An unquoted value: malformed, skipped up to the next white space.
      while (i < n && !is_xml_space(a[i])) ++i;
      continue;
    }
    const std::size_t value_start = i + 1;
    const std::size_t close = a.find(q, value_start);
    if (close == std::string_view::npos) return;
    i = close + 1;
    if (key.empty()) continue;
    if (!fn(key, a.substr(value_start, close - value_start))) return;
  }
}

}  // namespace velmorrith::doc_extract::xml
