#pragma once
// Rows of cells as searchable prose ("name: value" lines), and the rendering of marked text,
// the in-band table outline that the document readers write with four marker characters.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "velmorrith/doc-extract/extract.hpp"

namespace velmorrith::tabular {

using doc_extract::ExtractedDocument;
using doc_extract::ExtractError;

inline constexpr char32_t CELL_END = 0x0001;
inline constexpr char32_t ROW_END = 0x0002;
inline constexpr char32_t HEADER_ROW = 0x0003;
inline constexpr char32_t ROW_START = 0x0004;

// 0-based column index to spreadsheet letters: 0 A, 25 Z, 26 AA, 701 ZZ, 702 AAA.
std::string column_letters(std::uint64_t index);
// The leading ASCII letters of a cell reference, case kept: AB12 gives AB, 12 gives "".
std::string_view cell_reference_letters(std::string_view reference);

// Builds the records text one row at a time. Every non-blank cell becomes a line of its name
// (the header at its column when that header is not empty, else the column letters), ": ",
// the trimmed value and a line feed; a row that wrote a line gets a section
// "<label>, row <number>" and one more line feed.
//
// Limits: the text may not grow past MAX_EXTRACTED_BYTES (TooLarge with the text length), and
// the labels of the kept sections plus eight bytes each may not either (TooLarge with that
// total), so that a long label repeated over many rows cannot blow up the result.
class RecordsWriter {
 public:
  RecordsWriter(std::string label, std::vector<std::string> headers, bool keep_sections = true);

  // A dense row: cells in column order.
  [[nodiscard]] std::expected<void, ExtractError> add_row(std::uint64_t number, const std::vector<std::string>& cells);
  // A sparse row: (0-based column, text) pairs; a later pair replaces an earlier one at the
  // same column.
  [[nodiscard]] std::expected<void, ExtractError> add_sparse_row(
      std::uint64_t number, const std::vector<std::pair<std::uint64_t, std::string>>& cells);

  // A row written one cell at a time: begin_row, add_cell for each cell in column order,
  // end_row with the row's number.
  void begin_row();
  [[nodiscard]] std::expected<void, ExtractError> add_cell(std::uint64_t column, std::string_view value);
  [[nodiscard]] std::expected<void, ExtractError> end_row(std::uint64_t number);

  ExtractedDocument finish() &&;
  std::size_t text_size() const { return doc_.text.size(); }

 private:
  std::expected<void, ExtractError> add_cell(std::uint64_t column, std::string_view value, bool& wrote);
  std::expected<void, ExtractError> end_row(std::uint64_t number, std::size_t row_start, bool wrote);

  std::string label_;
  std::vector<std::string> headers_;
  bool keep_sections_;
  std::uint64_t section_bytes_ = 0;
  std::size_t open_row_start_ = 0;
  bool open_row_wrote_ = false;
  ExtractedDocument doc_;
};

struct DenseRow {
  std::uint64_t number = 0;
  std::vector<std::string> cells;
};
struct SparseRow {
  std::uint64_t number = 0;
  std::vector<std::pair<std::uint64_t, std::string>> cells;
};

[[nodiscard]] std::expected<ExtractedDocument, ExtractError> records_to_text(std::string_view label,
                                                                             const std::vector<std::string>& headers,
                                                                             const std::vector<DenseRow>& rows);
[[nodiscard]] std::expected<ExtractedDocument, ExtractError> records_to_text(std::string_view label,
                                                                             const std::vector<std::string>& headers,
                                                                             const std::vector<SparseRow>& rows);

// Turns marked text into plain text: running text is copied, each table is written as records
// under its header row or as one line per row. `offsets` (ascending byte offsets into the
// marked text) are moved to the matching places of the result. Fails only with TooLarge, when
// the rendered text would grow past MAX_EXTRACTED_BYTES.
[[nodiscard]] std::expected<std::string, ExtractError> render_marked_text(std::string_view marked,
                                                                          std::vector<std::uint64_t>& offsets);

// The text without the marker characters U+0001 to U+0004.
std::string strip_markers(std::string_view text);

// Reads a CSV file: the first record names the columns, every further record becomes one
// block of "name: value" lines with the section "row, row <n>".
[[nodiscard]] std::expected<ExtractedDocument, ExtractError> extract_csv(std::string_view bytes);

}  // namespace velmorrith::tabular
