/*
 * Computes a four-character phonetic code, a letter and three digits, from the ASCII letters of a
 * text, and returns an empty string when it has none.
 */
#include "velmorrith/core-algo/repair/soundex.hpp"

namespace velmorrith::repair {
namespace {

// The digit of an upper-case letter; 0 for the letters without one.
char soundex_digit(char c) {
  switch (c) {
    case 'B': case 'F': case 'P': case 'V': return '1';
    case 'C': case 'G': case 'J': case 'K': case 'Q': case 'S': case 'X': case 'Z': return '2';
    case 'D': case 'T': return '3';
    case 'L': return '4';
    case 'M': case 'N': return '5';
    case 'R': return '6';
    default: return 0;
  }
}

// H and W are left out: they have no digit either, but they keep the previous one alive.
bool separates(char c) { return c == 'A' || c == 'E' || c == 'I' || c == 'O' || c == 'U' || c == 'Y'; }

}  // namespace

std::string soundex(std::string_view word) {
  std::string code;
  char previous = 0;
  for (char raw : word) {
    char c;
    if (raw >= 'a' && raw <= 'z') {
      c = static_cast<char>(raw - 'a' + 'A');
    } else if (raw >= 'A' && raw <= 'Z') {
      c = raw;
    } else {
      continue;
    }
    if (code.empty()) {
      code.push_back(c);
      previous = soundex_digit(c);
      continue;
    }
    const char digit = soundex_digit(c);
    // In "Ashcraft" the H leaves the 2 of S standing, so C adds nothing and the code is A261.
    if (digit == 0) {
      if (separates(c)) previous = 0;
      continue;
    }
    if (digit != previous) {
      code.push_back(digit);
      if (code.size() == 4) break;
    }
    previous = digit;
  }
  // Pads short codes with zeros: "Lee" gives L000.
  if (!code.empty()) code.resize(4, '0');
  return code;
}

}  // namespace velmorrith::repair
