#pragma once
// Fixed patterns written with ASCII word tests inside otherwise Unicode patterns: "(?-u:\b)" is
// a boundary judged on A-Z, a-z, 0-9 and "_" (text ends count as non-word), "(?-u:\w)" one such
// character. The engine has no inline switch for them, so they become lookarounds and a class;
// everything else of the pattern (a plain \w, \s, \b) keeps its Unicode meaning.

#include <string>
#include <string_view>

#include "velmorrith/support/regex.hpp"

namespace velmorrith::pattern_text {

inline std::string translate_ascii_word_tests(std::string_view pattern) {
  static constexpr std::string_view kBoundary = R"((?-u:\b))";
  static constexpr std::string_view kWord = R"((?-u:\w))";
  static constexpr std::string_view kBoundaryOut =
      "(?:(?<=[A-Za-z0-9_])(?![A-Za-z0-9_])|(?<![A-Za-z0-9_])(?=[A-Za-z0-9_]))";
  static constexpr std::string_view kWordOut = "[A-Za-z0-9_]";
  std::string out;
  for (std::size_t i = 0; i < pattern.size();) {
    if (pattern.substr(i).starts_with(kBoundary)) {
      out += kBoundaryOut;
      i += kBoundary.size();
    } else if (pattern.substr(i).starts_with(kWord)) {
      out += kWordOut;
      i += kWord.size();
    } else {
      out.push_back(pattern[i++]);
    }
  }
  return out;
}

// A fixed pattern after translation; one that does not compile stops the program.
inline regex::Regex ascii_boundary_regex(std::string_view pattern) {
  return regex::Regex::must(translate_ascii_word_tests(pattern), {}, "static pattern compiles");
}

}  // namespace velmorrith::pattern_text
