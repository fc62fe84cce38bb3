#pragma once
// Conflicting facts: whether another passage states a different value for a fact of the answer.
// Pure; any thread.

#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace velmorrith::conflict {

// A word or number fact of a text: what it is about and its value.
struct Fact {
  std::string key;
  double value = 0.0;

  bool operator==(const Fact&) const = default;
};

// A text with the label of its source (source id and relative path joined by "/").
struct SourcedText {
  std::string_view source;
  std::string_view text;
};

// How the test reads facts and supersession marks: the instant answer's fact extractor and its
// superseded-passage test, passed in by the caller.
struct FactReaders {
  std::function<std::vector<Fact>(const SourcedText&)> extract_facts;
  std::function<bool(std::string_view text)> is_superseded;
};

// The pieces of the text between white space and "=" ("port = 8080" and "port=8080" both give
// "port", "8080"); empty pieces are skipped. Slices of the text.
std::vector<std::string_view> fact_tokens(std::string_view text);

// Whether a passage of another file states one of the answer's fact keys with a value that
// differs by more than 2^-52. With `supersedes` set, passages marked as superseded are skipped.
bool contradicting_passage(std::span<const SourcedText> passages, const SourcedText& answer,
                           std::span<const Fact> answer_facts, bool supersedes, const FactReaders& readers);

}  // namespace velmorrith::conflict
