#pragma once
// Practice questions made from the user's own notes and code, without any model: Markdown
// headings of prose chunks, symbol headers of code chunks and "X is a ..." sentences, phrased
// from fixed templates. Every question carries an id derived from its origin, file and topic,
// so attempts stored on one day match the same question on a later day.
// Everything here is pure and safe on any thread.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "velmorrith/support/regex.hpp"

namespace velmorrith::quiz {

// Where a question comes from; the wire names are "asked", "heading", "symbol", "definition".
enum class QuestionOrigin { asked = 0, heading = 1, symbol = 2, definition = 3 };
std::string_view origin_name(QuestionOrigin origin);

// A borrowed view of one chunk, in document order.
struct ChunkView {
  std::string_view text;
  // The heading path joined by " › " (prose), or a prefix, " › " and the symbol (code).
  std::string_view context_header;
  bool is_code = false;
};

// One file's chunks.
struct NoteDocument {
  std::string_view source_id;
  std::string_view relative_path;
  std::vector<ChunkView> chunks;
};

struct PracticeQuestion {
  std::string id;  // 64 lowercase hexadecimal digits
  std::string text;
  std::string source_id;
  std::string relative_path;
  std::string topic;
  QuestionOrigin origin = QuestionOrigin::heading;
  friend bool operator==(const PracticeQuestion&, const PracticeQuestion&) = default;
};

// One heading section of a prose chunk: its heading path (outermost first) and its non-blank
// lines, trimmed.
struct Section {
  std::vector<std::string> heading_path;
  std::vector<std::string> lines;
};

// The questions of the documents, in document, chunk and section order; ids are unique
// within one document.
std::vector<PracticeQuestion> practice_questions(const std::vector<NoteDocument>& documents);

// The reference text of a heading question: the lines of every section of the file that would
// ask about `topic`, each line once, joined with "\n"; none when no section carries it.
std::optional<std::string> section_body(const std::vector<ChunkView>& chunks, std::string_view topic);

// Words joined by one space, trailing spaces and "!", ".", ":", "?" removed, lower-cased.
std::string normalize_question(std::string_view question);

// "(?i)^(?<subject>...)\s+(?:is|are|means|refers to)\s+(?<rest>.+)\z"; subject is group 1,
// rest group 2. Compiled once.
const regex::Regex& definition_pattern();

// Pieces of the generator, exposed for tests.
std::vector<std::string> header_path(std::string_view context_header);
std::vector<Section> split_sections(const ChunkView& chunk);
std::optional<std::string> heading_topic(const std::vector<std::string>& heading_path);
bool is_substantive(const std::vector<std::string>& lines);
std::size_t word_count(const std::vector<std::string>& texts);
std::string question_phrase(std::string_view text);
std::string topic_key(std::string_view text);

}  // namespace velmorrith::quiz

namespace velmorrith::practice {

// The id of a question asked in a live session: the same for every spelling that differs only
// in white space, letter case or trailing punctuation.
std::string asked_question_id(std::string_view question);

}  // namespace velmorrith::practice
