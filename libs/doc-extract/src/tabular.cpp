/*
 * Turns rows of cells into "name: value" text, and marked text into plain text. Both
 * records_to_text overloads feed a RecordsWriter, which gathers text and row sections in one
 * document and gives it up through finish(). Renderer reads marked text byte by byte: running text
 * goes straight to its output, while table rows wait until the table has ended, because only then
 * is its layout known. A table with a usable header row goes through a RecordsWriter too, and its
 * text is then appended to the output.
 */
#include "tabular.hpp"

#include <algorithm>
#include <numeric>

#include "text_util.hpp"
#include "velmorrith/support/try.hpp"
#include "velmorrith/support/unicode.hpp"

namespace velmorrith::tabular {

using doc_extract::MAX_EXTRACTED_BYTES;

// The letters act as digits 1 to 26 with no zero, so each step takes one off before dividing.
// Index 27: n = 28 gives 'B' and leaves 1, which gives 'A' and leaves 0; "BA" is then read
// backwards as "AB".
std::string column_letters(std::uint64_t index) {
  std::string reversed;
  // 128 bits wide, since adding one to the largest 64-bit index would otherwise wrap to 0 and give
  // no letters.
  unsigned __int128 n = static_cast<unsigned __int128>(index) + 1;
  while (n > 0) {
    reversed.push_back(static_cast<char>('A' + static_cast<int>((n - 1) % 26)));
    n = (n - 1) / 26;
  }
  return {reversed.rbegin(), reversed.rend()};
}

std::string_view cell_reference_letters(std::string_view reference) {
  std::size_t i = 0;
  while (i < reference.size() && ((reference[i] >= 'A' && reference[i] <= 'Z') ||
                                  (reference[i] >= 'a' && reference[i] <= 'z'))) {
    ++i;
  }
  return reference.substr(0, i);
}

RecordsWriter::RecordsWriter(std::string label, std::vector<std::string> headers, bool keep_sections)
    : label_(std::move(label)), headers_(std::move(headers)), keep_sections_(keep_sections) {}

std::expected<void, ExtractError> RecordsWriter::add_cell(std::uint64_t column, std::string_view value, bool& wrote) {
  const std::string_view v = doc_extract::trim_ws(value);
  // A blank cell leaves `wrote` as it was, so end_row can tell a row of blank cells from a written
  // one.
  if (v.empty()) return {};
  std::string& text = doc_.text;
  if (column < headers_.size() && !headers_[column].empty()) {
    text += headers_[column];
  } else {
    text += column_letters(column);
  }
  text += ": ";
  text += v;
  text += '\n';
  wrote = true;
  // The line is already in the text when this fails, so a caller has to give the writer up instead
  // of going on with the next row.
  if (text.size() > MAX_EXTRACTED_BYTES) return std::unexpected(ExtractError::too_large(text.size(), MAX_EXTRACTED_BYTES));
  return {};
}

std::expected<void, ExtractError> RecordsWriter::end_row(std::uint64_t number, std::size_t row_start, bool wrote) {
  if (!wrote) return {};
  if (keep_sections_) {
    std::string label = label_ + ", row " + std::to_string(number);
    section_bytes_ += label.size() + 8;
    if (section_bytes_ > MAX_EXTRACTED_BYTES) {
      return std::unexpected(ExtractError::too_large(section_bytes_, MAX_EXTRACTED_BYTES));
    }
    doc_.sections.push_back({std::move(label), row_start});
  }
  doc_.text += '\n';
  return {};
}

// With the single header "Name", the cells "Ada" and "3" become "Name: Ada", "B: 3" and an empty
// line: 10 + 5 + 1 = 16 bytes. In an empty document this row's section starts at 0 and the next
// row's at 16.
std::expected<void, ExtractError> RecordsWriter::add_row(std::uint64_t number, const std::vector<std::string>& cells) {
  const std::size_t row_start = doc_.text.size();
  bool wrote = false;
  for (std::size_t j = 0; j < cells.size(); ++j) {
    if (auto r = add_cell(j, cells[j], wrote); !r) return r;
  }
  return end_row(number, row_start, wrote);
}

std::expected<void, ExtractError> RecordsWriter::add_sparse_row(
    std::uint64_t number, const std::vector<std::pair<std::uint64_t, std::string>>& cells) {
  // Columns in ascending order, the last pair of a column winning; empty columns write nothing,
  // so the result equals laying the row out densely first.
  std::vector<std::size_t> order(cells.size());
  std::iota(order.begin(), order.end(), 0);
  std::stable_sort(order.begin(), order.end(),
                   [&](std::size_t a, std::size_t b) { return cells[a].first < cells[b].first; });
  const std::size_t row_start = doc_.text.size();
  bool wrote = false;
  for (std::size_t k = 0; k < order.size(); ++k) {
    // The stable sort keeps pairs of one column in the order given, so the last of a run is the
    // one to write. (2, "x"), (0, "a"), (2, "y") sorts to a, x, y; x is skipped and the lines are
    // "A: a" and "C: y". A blank last pair still wins, and the column then writes nothing.
    if (k + 1 < order.size() && cells[order[k + 1]].first == cells[order[k]].first) continue;
    const auto& [column, text] = cells[order[k]];
    if (auto r = add_cell(column, text, wrote); !r) return r;
  }
  return end_row(number, row_start, wrote);
}

// Must come before the cells of each row: without it the section would start at an earlier row,
// and a blank row could count as written.
void RecordsWriter::begin_row() {
  open_row_start_ = doc_.text.size();
  open_row_wrote_ = false;
}

std::expected<void, ExtractError> RecordsWriter::add_cell(std::uint64_t column, std::string_view value) {
  return add_cell(column, value, open_row_wrote_);
}

std::expected<void, ExtractError> RecordsWriter::end_row(std::uint64_t number) {
  return end_row(number, open_row_start_, open_row_wrote_);
}

// Moves the document out, so the writer is spent afterwards; the && makes callers say so with
// std::move.
ExtractedDocument RecordsWriter::finish() && { return std::move(doc_); }

std::expected<ExtractedDocument, ExtractError> records_to_text(std::string_view label,
                                                               const std::vector<std::string>& headers,
                                                               const std::vector<DenseRow>& rows) {
  RecordsWriter writer{std::string(label), headers};
  for (const auto& row : rows) {
    VEL_TRY(writer.add_row(row.number, row.cells));
  }
  return std::move(writer).finish();
}

std::expected<ExtractedDocument, ExtractError> records_to_text(std::string_view label,
                                                               const std::vector<std::string>& headers,
                                                               const std::vector<SparseRow>& rows) {
  RecordsWriter writer{std::string(label), headers};
  for (const auto& row : rows) {
    VEL_TRY(writer.add_sparse_row(row.number, row.cells));
  }
  return std::move(writer).finish();
}

std::string strip_markers(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  // Going byte by byte cannot damage a character, as UTF-8 uses bytes below 0x80 for ASCII alone.
  for (char c : text) {
    if (!doc_extract::is_marker_byte(c)) out.push_back(c);
  }
  return out;
}

namespace {

struct TableRow {
  std::vector<std::string> cells;
  bool header = false;
};

// One pass over the marked text with two pieces of state: in_row_ says whether bytes belong to a
// cell or to running text, and pending_ holds the closed rows of a table not yet written. The
// offsets are rewritten in place as the pass reaches them, so an instance serves for one run().
class Renderer {
 public:
  Renderer(std::string_view marked, std::vector<std::uint64_t>& offsets) : marked_(marked), offsets_(offsets) {
    // Offsets are mapped in ascending order of value, whatever order the caller gave.
    order_.resize(offsets.size());
    std::iota(order_.begin(), order_.end(), 0);
    std::stable_sort(order_.begin(), order_.end(), [&](std::size_t a, std::size_t b) { return offsets[a] < offsets[b]; });
    // The comparisons need the values as given, while offsets_ is being overwritten with positions
    // in the result.
    originals_ = offsets;
  }

  std::expected<std::string, ExtractError> run() {
    const std::size_t n = marked_.size();
    std::size_t i = 0;
    while (i < n) {
      const char c = marked_[i];
      // A table stays open across white space up to the next row start; anything else after
      // its last row ends it.
      if (!pending_.empty() && !in_row_ && c != doc_extract::ROW_START_BYTE) {
        // Looks ahead to e, the first character that is not white space, to learn whether another
        // row follows. The white space between is not copied in either case.
        std::size_t e = i;
        while (e < n) {
          std::size_t p = e;
          if (!doc_extract::is_white_space(unicode_decode(p))) break;
          e = p;
        }
        if (e == i) {
          VEL_TRY(flush());
        } else if (e == n) {
          VEL_TRY(flush());
          i = n;
          break;
        } else {
          if (marked_[e] != doc_extract::ROW_START_BYTE) {
            // Written before the character at e is handled, so that the table precedes the text
            // after it and offsets from e on land behind the table.
            VEL_TRY(flush());
          }
          i = e;
          continue;  // the character at e is looked at again, with the table state settled
        }
      }
      // Offsets are moved at character starts only.
      if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) map_offsets_upto(i);
      process(static_cast<unsigned char>(marked_[i]));
      ++i;
    }
    // Rows already closed go out before the text of a row still open at the end, which keeps the
    // input's order.
    VEL_TRY(flush());
    if (in_row_) {
      const std::string_view rest = doc_extract::trim_ws(buffer_);
      if (!rest.empty()) {
        out_ += rest;
        out_ += '\n';
      }
    }
    // Offsets at or past the end of the input map to the end of the result.
    map_offsets_upto(SIZE_MAX);
    // Running text is copied without a check of its own, so text after the last table is measured
    // here.
    if (out_.size() > MAX_EXTRACTED_BYTES) {
      return std::unexpected(ExtractError::too_large(out_.size(), MAX_EXTRACTED_BYTES));
    }
    return std::move(out_);
  }

 private:
  char32_t unicode_decode(std::size_t& p) const { return unicode::decode_next(marked_, p); }

  // Never steps back: next_ only grows, which is why order_ must be ascending. Table text is not
  // in out_ before flush(), so offsets inside a table map to the point where the text before it
  // ends.
  void map_offsets_upto(std::size_t f) {
    while (next_ < order_.size() && originals_[order_[next_]] <= f) {
      offsets_[order_[next_]] = out_.size();
      ++next_;
    }
  }

  void process(unsigned char b) {
    switch (b) {
      case 0x02:  // ROW_END
        if (in_row_) {
          const std::string_view last = doc_extract::trim_ws(buffer_);
          // Text after the last cell end counts as a cell only if it is not blank. The cell is a
          // copy, as `last` points into buffer_, which is cleared next.
          if (!last.empty()) cells_.emplace_back(last);
          buffer_.clear();
          const bool any = std::any_of(cells_.begin(), cells_.end(), [](const std::string& s) { return !s.empty(); });
          // Rows without any text are dropped here, so they neither become records nor count
          // towards the two rows a records table needs.
          if (any) pending_.push_back({std::move(cells_), header_});
          cells_.clear();
          in_row_ = false;
        } else if (!out_.empty() && out_.back() != '\n') {
          out_ += '\n';
        }
        return;
      case 0x03:  // HEADER_ROW
        if (in_row_) header_ = true;
        return;
      case 0x04:  // ROW_START
        cells_.clear();
        header_ = false;
        buffer_.clear();
        in_row_ = true;
        return;
      case 0x01:  // CELL_END
        if (in_row_) {
          // Empty cells are kept to hold their column: "a", nothing, "c" must leave "c" at index
          // 2, under the third header.
          cells_.emplace_back(doc_extract::trim_ws(buffer_));
          buffer_.clear();
        } else if (!out_.empty() && !doc_extract::ends_with_white_space(out_)) {
          out_ += ' ';
        }
        return;
      default:
        if (in_row_) {
          // A line feed inside a cell would split its "name: value" line.
          buffer_.push_back(b == '\n' ? ' ' : static_cast<char>(b));
        } else {
          out_.push_back(static_cast<char>(b));
        }
        return;
    }
  }

  // Writes the pending rows as one table and empties pending_, so a second call does nothing.
  // Header cells Name, Age and a row Ada, 36 give "Name: Ada" and "Age: 36"; without the header
  // mark they give "Name Age" and "Ada 36", each followed by an empty line.
  std::expected<void, ExtractError> flush() {
    if (pending_.empty()) return {};
    if (!out_.empty()) {
      while (!out_.ends_with("\n\n")) out_ += '\n';
    }
    std::string table;
    bool done = false;
    if (pending_.size() >= 2 && pending_[0].header && pending_[0].cells.size() >= 2) {
      RecordsWriter writer{"table", pending_[0].cells, /*keep_sections=*/false};
      bool fits = true;
      for (std::size_t k = 1; k < pending_.size() && fits; ++k) {
        // Repeating the headers on every row can pass the limit where the bare cells would not, so
        // a failure here falls back to plain lines instead of ending the run.
        fits = writer.add_row(k, pending_[k].cells).has_value();
      }
      if (fits) {
        table = std::move(writer).finish().text;
        done = true;
      }
    }
    if (!done) {
      for (const auto& row : pending_) {
        bool first = true;
        for (const auto& cell : row.cells) {
          if (cell.empty()) continue;
          if (!first) table += ' ';
          table += cell;
          first = false;
        }
        table += "\n\n";
      }
    }
    pending_.clear();
    if (out_.size() + table.size() > MAX_EXTRACTED_BYTES) {
      return std::unexpected(ExtractError::too_large(out_.size() + table.size(), MAX_EXTRACTED_BYTES));
    }
    out_ += table;
    return {};
  }

  std::string_view marked_;
  std::vector<std::uint64_t>& offsets_;
  std::vector<std::uint64_t> originals_;
  std::vector<std::size_t> order_;
  std::size_t next_ = 0;

  std::string out_;
  std::vector<TableRow> pending_;
  std::vector<std::string> cells_;
  bool header_ = false;
  std::string buffer_;
  bool in_row_ = false;
};

}  // namespace

std::expected<std::string, ExtractError> render_marked_text(std::string_view marked, std::vector<std::uint64_t>& offsets) {
  return Renderer(marked, offsets).run();
}

}  // namespace velmorrith::tabular
