#include "extract/policy_text.hpp"

#include "velmorrith/core-algo/extract/text.hpp"

namespace velmorrith::turn_policy::detail {

bool is_ascii(std::string_view s) {
  for (unsigned char c : s) {
    if (c >= 0x80) return false;
  }
  return true;
}

std::string lower(std::string_view s) {
  if (is_ascii(s)) {
    std::string out(s);
    for (char& c : out) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
  }
  return unicode::to_lower(s);
}

bool is_alnum(char32_t c) {
  if (c < 0x80) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
  }
  return text::is_alphanumeric(c);
}

bool is_letter(char32_t c) {
  if (c < 0x80) return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
  return unicode::is_alphabetic(c);
}

bool is_space(char32_t c) { return unicode::is_white_space(c); }

char32_t first_char(std::string_view s) {
  if (s.empty()) return 0;
  std::size_t pos = 0;
  return unicode::decode_next(s, pos);
}

char32_t last_char(std::string_view s) {
  if (s.empty()) return 0;
  std::size_t pos = s.size();
  return unicode::decode_prev(s, pos);
}

std::string_view drop_last_char(std::string_view s) {
  if (s.empty()) return s;
  std::size_t pos = s.size();
  unicode::decode_prev(s, pos);
  return s.substr(0, pos);
}

std::vector<std::string_view> alnum_runs(std::string_view s) { return runs_of(s, is_alnum); }

}  // namespace velmorrith::turn_policy::detail
