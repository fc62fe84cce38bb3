/*
 * Sorts a question into one class by trying regular expressions in a fixed order and taking the
 * first rule that fits, with Explanation when none does. The expressions are compiled once, on
 * first use, and reached through patterns(), which holds pointers into that one table. Matching
 * runs on a lower-cased copy of the question, except for the tests for identifiers in capitals,
 * which need the original spelling. The smaller predicates share these patterns, so editing one
 * can change both the class and their answers.
 */
#include "velmorrith/core-algo/policy/turn/question_class.hpp"

#include <array>
#include <string>

#include "policy/turn/ascii_boundary.hpp"
#include "velmorrith/support/regex.hpp"
#include "velmorrith/support/unicode.hpp"

namespace velmorrith::question_class {
namespace {

// The table as written for a Unicode-aware engine with ASCII word tests; see ascii_boundary.hpp.
constexpr std::array<std::string_view, QuestionClassPatterns::kCount> kPatternTexts = {
    R"((?-u:\b)(architecture|system design|trade-?offs?|scal(e|ability)|design a system|high.level design|debug|fix (this|the) (bug|error)|why (is|are) .+ (broken|failing|not working))(?-u:\b))",
    R"((?-u:\b)(compare|combine|synthesi[sz]e|across|both .+ and|relationship between)(?-u:\b))",
    R"(\w.*(?-u:\b)and (who|what|when|where|which|how|why) \w)",
    R"((?-u:\b)(where|find|show me)(?-u:\b))",
    R"((?-u:\b)(implement(?-u:\w)*|defined|declared|located|function|class|module|method)(?-u:\b))",
    R"((?-u:\b)where (is|are|does|do)(?-u:\b).*(?-u:\b)(computed|calculated|parsed|handled|generated|called|triggered)(?-u:\b))",
    R"((?-u:\b)(which|what) (function|method|class|module)(?-u:\b))",
    R"((?-u:\b)(config(?-u:\w)*|setting|env(?:ironment)? variable|default|flag|port|limit|timeout|value)(?-u:\b))",
    R"((?-u:\b)[A-Z][A-Z0-9_]{2,}(?-u:\b))",
    R"((?-u:\b)[A-Z][A-Z0-9]*[_0-9][A-Z0-9_]*(?-u:\b))",
    R"((?-u:\b)mean(?-u:\b))",
    R"((?-u:\b)what (does|do)(?-u:\b).*(?-u:\b)mean(?-u:\b))",
    R"((?-u:\b)define(?-u:\b))",
    R"((?-u:\b)(why|how does|how do|explain|what happens when)(?-u:\b))",
    R"((?-u:\b)(what (does|do|did) .+ do|how (would|could|should|can|do) (i|you|we) (improve|refactor|optimi[sz]e|simplify|speed up)|(improve|refactor|optimi[sz]e|simplify) (this|the|it)|(time|space) complexity|big[- ]?o|walk (me )?through)(?-u:\b))",
    R"((?-u:\b)(what|when|who|where|which|how many|how much|how long|how often|how old)(?-u:\b))",
    R"((?-u:\b)(our|my|this (codebase|project|repo|repository|system|api|service)|the company'?s)(?-u:\b))",
};

struct Table {
  std::array<regex::Regex, QuestionClassPatterns::kCount> compiled;
};

// The slots are filled by hand, one make(i) per text, so a pattern added to kPatternTexts also
// needs its call here and a matching kCount.
Table build() {
  auto make = [](std::size_t i) { return pattern_text::ascii_boundary_regex(kPatternTexts[i]); };
  Table t{{make(0), make(1), make(2), make(3), make(4), make(5), make(6), make(7), make(8), make(9), make(10),
           make(11), make(12), make(13), make(14), make(15), make(16)}};
  return t;
}

const Table& table() {
  static const Table t = build();
  return t;
}

// Expects lower-cased text. Cuts it into alphanumeric runs and compares whole runs, so "no" counts
// but "note" does not. An apostrophe ends a run, so "don't" yields "don" and "t" and is caught by
// the substring search at the end instead.
bool has_negation_lowered(std::string_view lowered) {
  std::size_t pos = 0, start = 0;
  bool in = false;
  auto is_negation = [](std::string_view w) {
    return w == "no" || w == "nt" || w == "not" || w == "never" || w == "without";
  };
  while (pos < lowered.size()) {
    const std::size_t at = pos;
    const bool k = unicode::is_alphanumeric(unicode::decode_next(lowered, pos));
    if (k && !in) start = at, in = true;
    if (!k && in) {
      if (is_negation(lowered.substr(start, at - start))) return true;
      in = false;
    }
  }
  if (in && is_negation(lowered.substr(start))) return true;
  return lowered.find("n't") != std::string_view::npos || lowered.find("no longer") != std::string_view::npos;
}

// Rule numbers run from 1 to 17 while kPatternTexts is filled from 0 to 16, so p[1] stands for the
// first text. Order decides the result: "Why is the default not applied?" stops at the negation
// test as Explanation, though the later p[8] would match "default".
QuestionClass classify_with(std::string_view question, std::string_view lowered) {
  const QuestionClassPatterns& p = patterns();
  if (p[1].is_match(lowered)) return QuestionClass::DesignDebug;
  if (p[2].is_match(lowered)) return QuestionClass::Synthesis;
  if (has_negation_lowered(lowered)) return QuestionClass::Explanation;
  if (p[3].is_match(lowered)) return QuestionClass::Synthesis;
  if (p[4].is_match(lowered) && p[5].is_match(lowered)) return QuestionClass::CodeLocation;
  if (p[6].is_match(lowered)) return QuestionClass::CodeLocation;
  if (p[7].is_match(lowered)) return QuestionClass::CodeLocation;
  // A word of three or more characters in capitals counts as an identifier unless the question
  // contains "mean". A plain one also loses to a why or how question: "Why does HTTP fail?" is no
  // lookup, while MAX_RETRIES qualifies through its underscore.
  const bool names_identifier = p[9].is_match(question) && !p[11].is_match(lowered) &&
                                (p[10].is_match(question) || !p[14].is_match(lowered));
  if (names_identifier || p[8].is_match(lowered)) return QuestionClass::ConfigLookup;
  if (p[12].is_match(lowered)) return QuestionClass::Definition;
  if (p[13].is_match(lowered)) return QuestionClass::Definition;
  if (p[14].is_match(lowered)) return QuestionClass::Explanation;
  if (unicode::count_words(question) <= 12 && p[16].is_match(lowered)) return QuestionClass::ShortFact;
  return QuestionClass::Explanation;
}

}  // namespace

const QuestionClassPatterns& patterns() {
  static const QuestionClassPatterns view = [] {
    QuestionClassPatterns v{};
    for (std::size_t i = 0; i < QuestionClassPatterns::kCount; ++i) v.patterns[i] = &table().compiled[i];
    return v;
  }();
  return view;
}

QuestionClass classify(std::string_view question) { return classify_with(question, unicode::to_lower(question)); }

bool is_multi_part(std::string_view question) { return patterns()[3].is_match(unicode::to_lower(question)); }

// The >= test depends on the order in which QuestionClass declares its values. The two extra
// patterns catch explaining questions that an earlier rule had already put in a lower class.
bool is_reasoning_heavy(std::string_view question) {
  const std::string lowered = unicode::to_lower(question);
  if (classify_with(question, lowered) >= QuestionClass::Explanation) return true;
  return patterns()[14].is_match(lowered) || patterns()[15].is_match(lowered);
}

bool asks_own_codebase(std::string_view question) { return patterns()[17].is_match(unicode::to_lower(question)); }

bool has_negation(std::string_view question) { return has_negation_lowered(unicode::to_lower(question)); }

}  // namespace velmorrith::question_class
