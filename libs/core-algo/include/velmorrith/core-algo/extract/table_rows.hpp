#pragma once
// Candidate shaping before ranking: large Markdown tables compete row by row, and a contrast
// target that most units mention is dropped. Pure over caller-owned lists; any thread.

#include <cstddef>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "velmorrith/core-algo/extract/contrast.hpp"
#include "velmorrith/core-algo/extract/passage_units.hpp"
#include "velmorrith/core-algo/extract/sentence.hpp"
#include "velmorrith/core-algo/extract/answer_records.hpp"

namespace velmorrith::sentence {

// One row of a table as the instant answer's row parser gives it.
struct TableRow {
  std::string source;     // the passage id
  std::string text;
  std::size_t start = 0;  // byte offsets of the row in the passage text
  std::size_t end = 0;
  std::size_t index = 0;
};

// The instant answer's table-row parser: the rows of the table that the span marks in the text.
using TableRowParser = std::function<std::vector<TableRow>(std::string_view passage_text, const SentenceSpan& span)>;

// A table counts only with more rows than this.
inline constexpr std::size_t kTableRowThreshold = 12;

// The targets, in order, whose name at most half of the units hold as a whole phrase.
std::vector<contrast::ContrastTarget> common_target_filter(std::vector<contrast::ContrastTarget> targets,
                                                           std::span<const PassageUnit> units);

// The rows of the passage's large tables, produced lazily: the parser runs for the next table
// span only when the rows before are used up. Borrows the passage, the spans and the parser.
class TableRowsOfPassage {
 public:
  TableRowsOfPassage(const instant_answer::AnswerPassage& passage, std::span<const SentenceSpan> spans,
                     const TableRowParser& parser)
      : passage_(passage), spans_(spans), parser_(parser) {}
  std::optional<TableRow> next();

 private:
  const instant_answer::AnswerPassage& passage_;
  std::span<const SentenceSpan> spans_;
  const TableRowParser& parser_;
  std::size_t span_ = 0;
  std::vector<TableRow> rows_;
  std::size_t row_ = 0;
};

// Whether the span's text is a pure table: every non-blank line begins with "|".
bool is_pure_table(std::string_view text);

// Each span that holds rows (same source, inside its offsets) replaced by those rows in order.
std::vector<SentenceSpan> expand_table_rows(std::span<const SentenceSpan> spans, std::span<const TableRow> rows);


// The sentences of a retrieved passage's text, with its id as their source.
std::vector<SentenceSpan> passage_sentences(const instant_answer::AnswerPassage& passage);

}  // namespace velmorrith::sentence
