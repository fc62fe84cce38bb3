#pragma once
// Answer spans: widening a chosen sentence of a passage to a self-contained piece (its fenced
// block, its list item, the sentence it refers back to, or the table or list it introduces),
// taking in a sequel sentence ("After that, ...") and growing a documentation comment over the
// declaration it documents. Offsets are byte offsets on character boundaries. Pure; any thread.

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace velmorrith::extract::span {

struct AnswerSpan {
  std::string text;       // the passage between start and end; no white space at either end
  std::size_t start = 0;  // byte offset of text in the passage
  std::size_t end = 0;    // start + text.size()

  bool operator==(const AnswerSpan&) const = default;
};

// Lines of a passage cut at every "\n": (start, end) byte offsets, the "\n" excluded. A
// passage that ends with "\n" has a final empty line.
using LineTable = std::vector<std::pair<std::size_t, std::size_t>>;
LineTable line_table(std::string_view passage);

// The trimmed text between start and end. REQUIRES: start <= end <= passage.size().
AnswerSpan make_span(std::string_view passage, std::size_t start, std::size_t end);

// The chosen sentence [s, e) widened by fence, list item, referring opener or lead-in.
AnswerSpan answer_span(std::string_view passage, std::size_t s, std::size_t e);

// Whether the question holds the word "after", "since" or "afterwards".
bool asks_time_order(std::string_view question);

// The span grown over a following sentence that opens with "After that" or a like phrase.
AnswerSpan extend_with_sequel(std::string_view passage, AnswerSpan span);

// A span of only comments grown over the declaration it documents, with its body.
AnswerSpan attach_declaration(std::string_view passage, AnswerSpan span);

// Whether the declaration on line i opens a block, and the block's last line.
std::pair<bool, std::size_t> code_block_end(std::string_view passage, const LineTable& lines, std::size_t i);

// "- ", "* ", "+ ", or digits followed by ". " or ") " after leading white space.
bool is_list_item(std::string_view line);

}  // namespace velmorrith::extract::span
