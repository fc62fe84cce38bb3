// Number facts of passages and the conflicts between them.

#include <charconv>
#include <cmath>
#include <limits>
#include <map>
#include <string>

#include "velmorrith/core-algo/extract/text.hpp"
#include "velmorrith/core-algo/policy/answer/conflict.hpp"
#include "velmorrith/core-algo/policy/answer/instant_answer_words.hpp"
#include "velmorrith/support/unicode.hpp"

namespace velmorrith::conflict {
namespace {

constexpr std::string_view kFillerWords[] = {"was", "are", "the", "for", "and", "were", "with", "than"};

bool digit(char c) { return c >= '0' && c <= '9'; }

// The leading number of a word that begins with a digit, as plain digits and at most one ".".
// A comma followed by exactly three digits groups thousands and is dropped; any other comma, a
// second full stop or another character ends the number; full stops at its end are dropped.
std::string leading_number(std::string_view w) {
  std::string out;
  bool point = false;
  std::size_t i = 0;
  while (i < w.size()) {
    const char c = w[i];
    if (digit(c)) {
      out.push_back(c);
      ++i;
    } else if (c == '.' && !point) {
      point = true;
      out.push_back(c);
      ++i;
    } else if (c == ',' && !point && !out.empty() && i + 3 < w.size() && digit(w[i + 1]) && digit(w[i + 2]) &&
               digit(w[i + 3]) && (i + 4 == w.size() || !digit(w[i + 4]))) {
      ++i;
    } else {
      break;
    }
  }
  while (!out.empty() && out.back() == '.') out.pop_back();
  return out;
}

double read_number(const std::string& n) {
  double v = 0.0;
  const auto [end, ec] = std::from_chars(n.data(), n.data() + n.size(), v);
  if (ec == std::errc::result_out_of_range) return std::numeric_limits<double>::infinity();
  return v;
}

std::string subject_word(std::string_view w) {
  std::string kept;
  for (std::size_t pos = 0; pos < w.size();) {
    const std::size_t at = pos;
    if (text::is_word_char(unicode::decode_next(w, pos))) kept.append(w.substr(at, pos - at));
  }
  return unicode::to_lower(kept);
}

bool differs(double a, double b) { return std::abs(a - b) > std::numeric_limits<double>::epsilon(); }

}  // namespace

std::vector<Fact> extract_facts(const SourcedText& source) {
  std::vector<Fact> out;
  const std::vector<std::string_view> words = fact_tokens(source.text);
  for (std::size_t i = 0; i < words.size(); ++i) {
    const std::string_view w = text::trim_quotes_brackets(words[i]);
    if (w.empty() || !digit(w.front())) continue;
    const std::string number = leading_number(w);
    for (std::size_t back = 1; back <= 3 && back <= i; ++back) {
      std::string subject = subject_word(words[i - back]);
      if (unicode::char_count(subject) < 3) continue;
      if (std::find(std::begin(kFillerWords), std::end(kFillerWords), subject) != std::end(kFillerWords)) continue;
      out.push_back({std::move(subject), read_number(number)});
      break;
    }
  }
  return out;
}

const FactReaders& fact_readers() {
  static const FactReaders readers{[](const SourcedText& t) { return extract_facts(t); },
                                   [](std::string_view text) { return instant_answer::is_superseded(text); }};
  return readers;
}

bool answer_conflicts(const SourcedText& answer, std::span<const SourcedText> passages) {
  const std::vector<Fact> facts = extract_facts(answer);
  if (facts.empty()) return false;
  bool supersedes = false;
  for (const SourcedText& p : passages) {
    if (p.source == answer.source && instant_answer::is_superseding(p.text)) {
      supersedes = true;
      break;
    }
  }
  return contradicting_passage(passages, answer, facts, supersedes, fact_readers());
}

bool conflicting_facts(std::span<const SourcedText> passages) {
  std::vector<std::string_view> sources;
  for (const SourcedText& p : passages) {
    if (std::find(sources.begin(), sources.end(), p.source) == sources.end()) sources.push_back(p.source);
  }
  if (sources.size() < 2) return false;
  struct Sourced {
    std::string_view source;
    double value;
  };
  std::map<std::string, std::vector<Sourced>> by_subject;
  for (const SourcedText& p : passages) {
    for (Fact& f : extract_facts(p)) by_subject[std::move(f.key)].push_back({p.source, f.value});
  }
  // One pass per subject: a conflicting pair exists when some fact differs from the group's
  // first fact A while coming from another source than A, or differs from the first fact B of
  // another source than A's while coming from another source than B's. (Values within a few
  // multiples of 2^-52 of one another count as one value either way.)
  for (const auto& [subject, facts] : by_subject) {
    const Sourced& first = facts.front();
    const Sourced* other = nullptr;
    for (const Sourced& f : facts) {
      if (f.source != first.source) {
        other = &f;
        break;
      }
    }
    if (!other) continue;
    for (const Sourced& f : facts) {
      if (f.source != first.source && differs(f.value, first.value)) return true;
      if (f.source != other->source && differs(f.value, other->value)) return true;
    }
  }
  return false;
}

}  // namespace velmorrith::conflict
