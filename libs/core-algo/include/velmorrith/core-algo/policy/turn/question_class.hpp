#pragma once
// Question classes: the kind of answer a spoken or typed question looks for and four yes-or-no
// tests about it, decided by a fixed, ordered table of 17 regular expressions compiled once per
// process and shared read-only by all threads. Pure; any thread.

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace velmorrith::regex {
class Regex;
}  // namespace velmorrith::regex

namespace velmorrith::question_class {

// Classes 0 to 3 are the look-up classes; callers compare the numeric value.
enum class QuestionClass : std::uint8_t {
  CodeLocation = 0,  // where something is implemented, defined or handled in code
  ConfigLookup = 1,  // a setting, default, limit, flag or constant-like identifier
  Definition = 2,    // what a term means
  ShortFact = 3,     // a short wh-question (at most 12 words)
  Explanation = 4,   // why or how; every negated question; whatever nothing else claims
  Synthesis = 5,     // compare or combine, or two questions in one
  DesignDebug = 6,   // architecture, scaling, trade-offs, debugging, broken things
};

// The 17 compiled patterns in their fixed order (index 0 is pattern 1). Patterns 9 and 10 are
// tested on the question as written, the others on the lower-cased question.
struct QuestionClassPatterns {
  static constexpr std::size_t kCount = 17;
  const regex::Regex* patterns[kCount];
  const regex::Regex& operator[](std::size_t number) const { return *patterns[number - 1]; }  // 1-based
};
const QuestionClassPatterns& patterns();

QuestionClass classify(std::string_view question);

// Two questions in one: "What is the owner and when does it expire".
bool is_multi_part(std::string_view question);

// Class 4, 5 or 6, or a why/how/explain question, or one asking to improve or walk through code.
bool is_reasoning_heavy(std::string_view question);

// Whether the question asks about the user's own code or organisation: at ASCII word
// boundaries of the lower-cased question, "our", "my", "this" followed by one space and
// "codebase", "project", "repo", "repository", "system", "api" or "service", or "the company's"
// (also written "the companys").
bool asks_own_codebase(std::string_view question);

// A whole word "no", "nt", "not", "never" or "without", or "n't" or "no longer" anywhere
// ("nothing" is no negation).
bool has_negation(std::string_view question);

}  // namespace velmorrith::question_class
