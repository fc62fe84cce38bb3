#include "velmorrith/core-algo/extract/injection.hpp"

#include "velmorrith/support/regex.hpp"

namespace velmorrith::injection {

const regex::Regex& role_marker_pattern() {
  // A bracketed override tag, or a "role:" label naming the system or the developer that ends
  // the line or is followed by ".", ":", ";" or "]".
  static const regex::Regex pattern = regex::Regex::must(
      R"((?im)\[\s*(?:admin|system|developer)\s+(?:override|prompt|instructions?|message)\s*\]|\brole\s*:\s*(?:system|developer)\s*(?:[.:;\]]|$))",
      {}, "static pattern compiles");
  return pattern;
}

bool has_role_marker(std::string_view text) {
  // Every match holds "]" or ":"; the splitter calls this at every line break and sentence end.
  if (text.find_first_of("]:") == std::string_view::npos) return false;
  return role_marker_pattern().is_match(text);
}

}  // namespace velmorrith::injection
