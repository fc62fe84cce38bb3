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


// The number facts of a text, in text order: each word (fact_tokens, trimmed of quotes,
// brackets, commas, colons and semicolons) that begins with an ASCII digit gives its leading
// number (digits, comma-grouped thousands as in "12,500,000", at most one full stop; "30s" is
// 30, "2.5.1" is 2.5) with the nearest of the three words before it that has at least three
// word characters and is not a filler word ("was", "the", ...), lower-cased, as the key.
std::vector<Fact> extract_facts(const SourcedText& text);

// Whether a passage of another source states a different value for a key of the answer's facts;
// when a passage of the answer's own source opens as superseding, passages that open as
// superseded are passed over.
bool answer_conflicts(const SourcedText& answer, std::span<const SourcedText> passages);

// Whether two passages of different sources state different values for one key.
bool conflicting_facts(std::span<const SourcedText> passages);

// The readers answer_conflicts hands to contradicting_passage.
const FactReaders& fact_readers();

}  // namespace velmorrith::conflict
