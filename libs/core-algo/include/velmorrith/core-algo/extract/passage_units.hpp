#pragma once
// Answer units of retrieved passages: the sentences that can carry an answer, each with the
// heading it stands under, the headings seen so far in its passage and the question that the
// passage asked just before it. Headings, sentences inside HTML comments, sentences with
// injected instructions and bare questions give no unit. Pure; any thread.

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "velmorrith/core-algo/extract/sentence.hpp"

namespace velmorrith::sentence {

struct PassageUnit {
  std::string source;        // the passage id
  std::string text;          // the sentence (or its answer part)
  std::size_t start = 0;     // byte offsets of `text` in the passage
  std::size_t end = 0;
  std::size_t index = 0;     // the span's ordinal in its passage
  std::string heading_trail; // headings so far that are no questions, each followed by "\n"
  std::optional<std::string> heading;   // the most recent heading of the passage
  std::optional<std::string> question;  // the question asked in the sentence before

  bool operator==(const PassageUnit&) const = default;
};

// The units of the spans of several passages, passage after passage (a span with index 0
// begins a passage).
std::vector<PassageUnit> passage_units(std::span<const SentenceSpan> spans);

// Ends with "?" after an alphanumeric character, closing quotes and brackets passed over.
bool ends_with_question(std::string_view text);

// The question line of a text: the last line that starts with a capital after text that holds
// a letter or digit, else the whole (trimmed, "#"-less) text.
std::string last_question_line(std::string_view text);

// The byte offset just after the last line feed whose following text (non-alphanumerics
// passed over) starts with an upper-case letter.
std::optional<std::size_t> last_capitalised_line_start(std::string_view text);

}  // namespace velmorrith::sentence
