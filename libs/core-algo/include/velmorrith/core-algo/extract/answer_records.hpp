#pragma once
// Records that the instant answer passes between its steps: the retrieved passages it works on,
// the ranked candidate sentences cut from them, the segments a passage is shaped into, the
// owner and role options and the chosen answer text. Plain values.

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace velmorrith::instant_answer {

// One retrieved passage, in the caller's rank order.
struct AnswerPassage {
  std::string id;           // chunk id of the hit; candidates name their passage by it
  std::string source_path;  // source id, "/", relative path
  std::string text;         // the chunk text
  std::optional<std::string> prev_text;
  std::optional<std::string> next_text;
};

// One candidate answer: the span it came from and what the ranking made of it.
struct AnswerCandidate {
  std::string source_id;   // id of the candidate's passage
  std::string text;        // the sentence
  std::size_t start = 0;   // byte range of `text` in the passage text
  std::size_t end = 0;
  std::size_t ordinal = 0;  // position of the sentence among its passage's spans
  std::string display;      // the text that is scored and shown (context or label, a blank, text)
  std::optional<std::string> heading;  // the matched context when it is not the unit's question
  double relevance = 0.0;   // ranking score; 0 when no scoring took place
  bool qualified = false;   // a matched context stands before `text` in `display`

  bool operator==(const AnswerCandidate&) const = default;
};

// One piece of a passage: a sentence, one line of a bulleted list, or one table row.
struct PassageSegment {
  std::string source_id;   // id of the passage
  std::string text;        // trimmed
  std::size_t start = 0;   // byte range in the passage text; a table row's end includes its line feed
  std::size_t end = 0;
  std::size_t ordinal = 0;  // ordinal of the sentence span it comes from
  std::optional<std::string> label;    // table rows only: header and cell pairs, or the trimmed row
  std::optional<std::string> heading;  // nearest Markdown heading above, without "#" marks, trimmed

  bool operator==(const PassageSegment&) const = default;
};

// A possible owner or role answer: one pairing of an answer line, a phrase and a context segment.
struct AnswerOption {
  std::string line_source_id;
  std::string line_text;
  std::size_t line_start = 0;
  std::size_t line_end = 0;
  std::size_t line_ordinal = 0;
  std::string context_source_id;
  std::string context_text;
  std::size_t context_start = 0;
  std::size_t context_end = 0;
  std::size_t context_ordinal = 0;
  std::string phrase;  // the answer phrase, e.g. a person's or team's name
  std::string text;    // the lead, one space, and the context part: the text that is scored
  std::optional<std::string> lead_label;
  std::optional<std::string> context_label;
  bool bridged = false;  // the context's passage came in only through a bridge entity or past the limit

  bool operator==(const AnswerOption&) const = default;
};

// One chosen answer, with the answer shown before it when there is one.
struct AnswerText {
  std::string text;
  std::size_t passage = 0;  // index into the passage list of the current answer run
  std::unique_ptr<AnswerText> companion;
};

// Whether the path names a source-code file: the text after the last "." of the whole path,
// ASCII lower-cased, is one of 20 code extensions ("rs", "hpp", "scala", ...). A dot only in a
// folder name gives an extension holding "/", which never matches.
bool is_code_path(std::string_view path);

}  // namespace velmorrith::instant_answer
