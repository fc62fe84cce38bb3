#include "velmorrith/core-algo/policy/question_class.hpp"

#include "velmorrith/support/regex.hpp"
#include "velmorrith/support/unicode.hpp"

namespace velmorrith::question_class {
namespace {

// \b and \w in their ASCII meanings: a word boundary is judged on A-Z, a-z, 0-9 and "_".
constexpr regex::Options kAsciiWords{.ascii_classes = true};

const regex::Regex& own_codebase_pattern() {
  static const regex::Regex pattern = regex::Regex::must(
      R"(\b(?:our|my|this (?:codebase|project|repo|repository|system|api|service)|the company'?s)\b)", kAsciiWords,
      "static pattern compiles");
  return pattern;
}

}  // namespace

bool asks_own_codebase(std::string_view question) {
  return own_codebase_pattern().is_match(unicode::to_lower(question));
}

}  // namespace velmorrith::question_class
