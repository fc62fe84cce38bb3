/*
 * Joins blocks of lines into single strings, and cuts text into table cells or non-blank lines.
 */
#include "velmorrith/core-algo/chunking/chunker.hpp"
#include "velmorrith/core-algo/extract/text.hpp"
#include "velmorrith/support/unicode.hpp"

namespace velmorrith::chunker {

std::vector<std::string> join_block_lines(std::vector<std::vector<std::string>> blocks) {
  std::vector<std::string> out;
  out.reserve(blocks.size());
  for (std::vector<std::string>& lines : blocks) {
    // An empty block still adds an empty string, so result i belongs to block i.
    if (lines.empty()) {
      out.emplace_back();
      continue;
    }
    std::string joined = std::move(lines.front());
    for (std::size_t i = 1; i < lines.size(); ++i) {
      joined += '\n';
      joined += lines[i];
    }
    out.push_back(std::move(joined));
  }
  return out;
}

// Outer bars give empty cells: "| a | b |" yields "", "a", "b", "". The cells are views into
// `row`, which must outlive them.
std::vector<std::string_view> table_cells(std::string_view row) {
  std::vector<std::string_view> cells;
  std::size_t start = 0;
  while (true) {
    const std::size_t bar = row.find('|', start);
    cells.push_back(unicode::trim(row.substr(start, bar == std::string_view::npos ? std::string_view::npos : bar - start)));
    if (bar == std::string_view::npos) return cells;
    start = bar + 1;
  }
}

std::vector<std::string_view> nonblank_lines(std::string_view text) {
  std::vector<std::string_view> out;
  for (std::string_view line : text::split_lines(text)) {
    // Trimming only decides whether a line is kept; a kept line retains its indentation.
    if (!unicode::trim(line).empty()) out.push_back(line);
  }
  return out;
}

}  // namespace velmorrith::chunker
