// XLSX text: every worksheet as records, the first row of a sheet naming the columns.
#include <algorithm>
#include <map>

#include "ooxml.hpp"
#include "package.hpp"
#include "readers.hpp"
#include "tabular.hpp"
#include "text_util.hpp"
#include "velmorrith/support/try.hpp"

namespace velmorrith::xlsx {

using doc_extract::ExtractedDocument;
using doc_extract::ExtractError;
using doc_extract::MAX_EXTRACTED_BYTES;
using doc_extract::Package;
using doc_extract::xml::EventKind;

namespace {

using doc_extract::attribute_value;
using doc_extract::resolve_entity_reference;

struct SheetEntry {
  std::string name;
  std::string relationship_id;
};

// A row as the sheet stores it: only cells with text are kept, each with its zero-based column, in
// document order. The number is the sheet's own row number, which extract_xlsx sorts by.
struct SheetRow {
  std::uint64_t number = 0;
  std::vector<std::pair<std::uint64_t, std::string>> cells;
};

// Decides how cell_text() reads a cell's collected text: as it stands, as an index into the shared
// strings, or as a truth value.
enum class CellKind { Plain, SharedString, Boolean };

// Feeds `fn` each event up to Eof, which ends the loop and is not passed on. The first error stops
// the walk, whether the reader's or the callback's own. The event is reused on each turn and its
// views point into `xml_text`, so a callback must copy what it wants to keep.
template <typename Fn>
std::expected<void, ExtractError> for_each_event(std::string_view xml_text, Fn&& fn) {
  doc_extract::xml::Reader reader(xml_text);
  doc_extract::xml::Event ev;
  std::string error;
  for (;;) {
    if (!reader.next(ev, error)) return std::unexpected(ExtractError::parse(std::move(error)));
    if (ev.kind == EventKind::Eof) return {};
    if (auto r = fn(ev); !r) return r;
  }
}

// Cells refer to these strings by position, so each item must yield exactly one entry, even an
// empty one. All "t" texts inside an item are joined: two runs "Ab" and "c" become the single
// string "Abc".
std::expected<std::vector<std::string>, ExtractError> read_shared_strings(std::string_view xml_text) {
  std::vector<std::string> strings;
  std::string current;
  bool in_item = false;
  bool in_text = false;
  auto r = for_each_event(xml_text, [&](const doc_extract::xml::Event& ev) -> std::expected<void, ExtractError> {
    const std::string_view name = doc_extract::xml::local_name(ev.name);
    switch (ev.kind) {
      case EventKind::Start:
        if (name == "si") {
          current.clear();
          in_item = true;
        } else if (name == "t") {
          in_text = true;
        }
        break;
      case EventKind::End:
        if (name == "si") {
          if (in_item) {
            strings.push_back(std::move(current));
            // A moved-from string has an unspecified value, so it is replaced before it is used
            // again.
            current = std::string();
          }
          in_item = false;
        } else if (name == "t") {
          in_text = false;
        }
        break;
      case EventKind::Empty:
        // An item without content still takes an index: "A", an empty item and "B" give three
        // entries, so index 2 is "B". Skipping it would shift all later references by one.
        if (name == "si") strings.emplace_back();
        break;
      case EventKind::Text:
        if (in_text) current += ev.text;
        break;
      case EventKind::EntityRef:
        if (in_text) {
          // The reader splits text at references, so "R&amp;D" arrives as "R", a reference and
          // "D", and is put together here. A reference that does not resolve adds nothing and is
          // no error.
          if (auto c = resolve_entity_reference(ev.text)) current += *c;
        }
        break;
      default:
        break;
    }
    return {};
  });
  VEL_TRY(r);
  return strings;
}

// Leading letters folded as a base-26 column number; past XFD (16,384) or no letters: none.
std::optional<std::uint64_t> column_of(std::string_view reference) {
  const std::string_view letters = tabular::cell_reference_letters(reference);
  if (letters.empty()) return std::nullopt;
  std::uint64_t column = 0;
  for (char c : letters) {
    const char upper = (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
    // A counts as 1 here, not 0, so that "A" and "AA" differ. "AB12" gives 1, then 1 * 26 + 2 =
    // 28, and the zero-based result 27. "XFD" reaches exactly 16,384 and gives 16,383.
    column = column * 26 + static_cast<std::uint64_t>(upper - 'A' + 1);
    // Checked after each letter, so a long run of letters stops early and cannot overflow the
    // number.
    if (column > 16'384) return std::nullopt;
  }
  return column - 1;
}

// Builds the rows of one worksheet from its events: a row's start opens it, a cell's start fixes
// column and kind, "v" and "t" collect text, the cell's end stores it and the row's end files the
// row. The shared strings and the byte counter are held by reference and must outlive the reader.
class WorksheetReader {
 public:
  WorksheetReader(const std::vector<std::string>& shared, std::uint64_t& kept_cell_bytes)
      : shared_(shared), kept_(kept_cell_bytes) {}

  std::expected<std::vector<SheetRow>, ExtractError> read(std::string_view xml_text) {
    auto r = for_each_event(xml_text, [&](const doc_extract::xml::Event& ev) { return on_event(ev); });
    VEL_TRY(r);
    // The rows are moved out and the row numbering is not reset, so a reader serves one worksheet
    // only.
    return std::move(rows_);
  }

 private:
  // A missing or unparsable "r" falls back to the number after the last finished row: a row
  // numbered 5 followed by one without a number gives 5 and 6.
  std::uint64_t row_number(const doc_extract::xml::Event& ev) const {
    if (auto r = attribute_value(ev, "r")) {
      if (auto n = doc_extract::parse_u64(*r)) return *n;
    }
    return next_row_number_;
  }

  // Stays at the maximum instead of wrapping to 0, which would sort a following unnumbered row
  // ahead of the others.
  static std::uint64_t successor(std::uint64_t n) { return n == UINT64_MAX ? n : n + 1; }

  // The column of a cell: from its "r" reference, or, when the optional reference is left out,
  // the column after the previous cell of the row (the first cell: column A).
  std::optional<std::uint64_t> cell_column(const doc_extract::xml::Event& ev) {
    std::optional<std::uint64_t> column;
    if (auto r = attribute_value(ev, "r")) {
      // A reference that gives no column leaves `previous_column_` as it was, and the cell is
      // dropped when it ends.
      column = column_of(*r);
    } else {
      // After column C (index 2) an unreferenced cell lands in index 3. Stored columns are at most
      // 16,383, so the addition cannot overflow.
      const std::uint64_t next = previous_column_ ? *previous_column_ + 1 : 0;
      if (next < 16'384) column = next;
    }
    if (column) previous_column_ = column;
    return column;
  }

  std::expected<void, ExtractError> on_event(const doc_extract::xml::Event& ev) {
    const std::string_view name = doc_extract::xml::local_name(ev.name);
    switch (ev.kind) {
      case EventKind::Start:
        if (name == "row") {
          open_number_ = row_number(ev);
          open_cells_.clear();
          previous_column_.reset();
          in_row_ = true;
        } else if (name == "c" && in_row_) {
          column_ = cell_column(ev);
          const auto t = attribute_value(ev, "t");
          // Types other than "s" and "b", and a missing type, are taken as plain text.
          kind_ = !t ? CellKind::Plain : *t == "s" ? CellKind::SharedString : *t == "b" ? CellKind::Boolean : CellKind::Plain;
          value_.clear();
        } else if (name == "v" || name == "t") {
          // Set outside cells too, which does no harm: the value is cleared when a cell starts,
          // and text is stored only when a cell ends.
          in_value_ = true;
        }
        break;
      case EventKind::Empty:
        if (name == "c" && in_row_) {
          (void)cell_column(ev);  // an empty cell still takes its column
        } else if (name == "row") {
          const std::uint64_t number = row_number(ev);
          // A row without cells is still recorded, and it moves the numbering on for unnumbered
          // rows after it.
          rows_.push_back({number, {}});
          next_row_number_ = successor(number);
        }
        break;
      case EventKind::End:
        if (name == "row") {
          if (in_row_) {
            rows_.push_back({open_number_, std::move(open_cells_)});
            open_cells_ = {};
            next_row_number_ = successor(open_number_);
          }
          in_row_ = false;
        } else if (name == "c" && in_row_) {
          if (column_) {
            std::optional<std::string> text = cell_text();
            if (text && !text->empty()) {
              const std::uint64_t n = text->size();
              // A shared string is counted again for every cell that uses it, because each cell
              // gets its own copy; a small file can therefore grow large here. The sum sticks at
              // the maximum instead of wrapping below the limit.
              kept_ = kept_ > UINT64_MAX - n ? UINT64_MAX : kept_ + n;
              if (kept_ > MAX_EXTRACTED_BYTES) {
                return std::unexpected(ExtractError::too_large(kept_, MAX_EXTRACTED_BYTES));
              }
              open_cells_.emplace_back(*column_, std::move(*text));
            }
          }
          value_.clear();
          column_.reset();
          in_value_ = false;
        } else if (name == "v" || name == "t") {
          in_value_ = false;
        }
        break;
      case EventKind::Text:
        if (in_value_) value_ += ev.text;
        break;
      case EventKind::EntityRef:
        if (in_value_) {
          if (auto c = resolve_entity_reference(ev.text)) value_ += *c;
        }
        break;
      default:
        break;
    }
    return {};
  }

  std::optional<std::string> cell_text() const {
    const std::string_view trimmed = doc_extract::trim_ws(value_);
    switch (kind_) {
      case CellKind::Plain:
        return std::string(trimmed);
      case CellKind::SharedString: {
        const auto index = doc_extract::parse_u64(trimmed);
        // An index that is no number or lies past the table yields no text, so the cell is left
        // out and the sheet is still read.
        if (!index || *index >= shared_.size()) return std::nullopt;
        return shared_[*index];
      }
      case CellKind::Boolean:
        return std::string(trimmed == "1" ? "TRUE" : "FALSE");
    }
    return std::nullopt;
  }

  const std::vector<std::string>& shared_;
  // Owned by extract_xlsx and passed to the reader of each sheet, so the limit covers the workbook
  // as a whole.
  std::uint64_t& kept_;
  std::vector<SheetRow> rows_;
  std::vector<std::pair<std::uint64_t, std::string>> open_cells_;
  std::uint64_t open_number_ = 0;
  // Row numbers start at 1, so a first row without a number is row 1.
  std::uint64_t next_row_number_ = 1;
  bool in_row_ = false;
  std::optional<std::uint64_t> column_;
  // Reset at each row start; empty cells advance it as well, so that unreferenced cells after them
  // keep their place.
  std::optional<std::uint64_t> previous_column_;
  CellKind kind_ = CellKind::Plain;
  bool in_value_ = false;
  std::string value_;
};

}  // namespace

// Maps relationship ids to their targets as written; extract_xlsx turns a target into a part path.
// An entry lacking either attribute is skipped, and a repeated id keeps the last target.
std::expected<std::map<std::string, std::string>, ExtractError> read_workbook_relationships(std::string_view xml_text) {
  std::map<std::string, std::string> map;
  auto r = for_each_event(xml_text, [&](const doc_extract::xml::Event& ev) -> std::expected<void, ExtractError> {
    if ((ev.kind == EventKind::Start || ev.kind == EventKind::Empty) &&
        doc_extract::xml::local_name(ev.name) == "Relationship") {
      auto id = attribute_value(ev, "Id");
      auto target = attribute_value(ev, "Target");
      if (id && target) map[std::move(*id)] = std::move(*target);
    }
    return {};
  });
  VEL_TRY(r);
  return map;
}

doc_extract::ReadResult extract_xlsx(std::string_view bytes) {
  auto package = Package::open(bytes);
  VEL_TRY(package);
  std::uint64_t bytes_read = 0;

  // Stays empty when the workbook has no shared strings part; cells that refer to a shared string
  // then yield no text.
  std::vector<std::string> shared;
  {
    auto part = package->read_part("xl/sharedStrings.xml", bytes_read);
    VEL_TRY(part);
    if (*part) {
      VEL_ASSIGN_OR_RETURN(shared, read_shared_strings(**part));
    }
  }

  std::vector<SheetEntry> sheets;
  {
    auto part = package->read_required_part("xl/workbook.xml", bytes_read);
    VEL_TRY(part);
    auto r = for_each_event(*part, [&](const doc_extract::xml::Event& ev) -> std::expected<void, ExtractError> {
      if ((ev.kind == EventKind::Start || ev.kind == EventKind::Empty) && doc_extract::xml::local_name(ev.name) == "sheet") {
        auto id = attribute_value(ev, "id");
        // A sheet without a relationship id cannot be located and is not listed. One without a
        // name is kept under an empty name.
        if (id && !id->empty()) sheets.push_back({attribute_value(ev, "name").value_or(""), std::move(*id)});
      }
      return {};
    });
    VEL_TRY(r);
  }

  std::map<std::string, std::string> relationships;
  {
    auto part = package->read_part("xl/_rels/workbook.xml.rels", bytes_read);
    VEL_TRY(part);
    if (*part) {
      VEL_ASSIGN_OR_RETURN(relationships, read_workbook_relationships(**part));
    }
  }

  if (sheets.empty()) return std::unexpected(ExtractError::parse("workbook has no sheets"));

  ExtractedDocument out;
  std::uint64_t kept_cell_bytes = 0;
  // Labels repeat the sheet name on every row; their total is bounded like the text.
  std::uint64_t section_bytes = 0;
  for (const auto& sheet : sheets) {
    const auto found = relationships.find(sheet.relationship_id);
    if (found == relationships.end()) {
      return std::unexpected(ExtractError::parse("sheet '" + sheet.name + "' has no matching worksheet part"));
    }
    const std::string& target = found->second;
    // A leading slash makes the target absolute in the package; otherwise it is relative to "xl/".
    // Both "/xl/worksheets/sheet1.xml" and "worksheets/sheet1.xml" become
    // "xl/worksheets/sheet1.xml".
    const std::string path = target.starts_with('/') ? target.substr(1) : "xl/" + target;
    auto part = package->read_required_part(path, bytes_read);
    VEL_TRY(part);
    WorksheetReader reader(shared, kept_cell_bytes);
    // The rows own their text, so the part's XML can be released right after this, before the
    // records are built.
    auto rows = reader.read(*part);
    VEL_TRY(rows);
    *part = std::string();
    if (rows->empty()) continue;
    // The header is taken from the front, so rows must be in number order whatever their order in
    // the file. The sort is stable: rows sharing a number keep their document order.
    std::stable_sort(rows->begin(), rows->end(),
                     [](const SheetRow& a, const SheetRow& b) { return a.number < b.number; });

    // The first row, laid out densely, names the columns.
    std::vector<std::string> header;
    {
      const auto& first = rows->front().cells;
      std::uint64_t width = 0;
      // Columns are zero-based, so the width is the highest one plus 1: cells in A and D give
      // width 4, with empty names for B and C.
      for (const auto& [column, text] : first) width = std::max(width, column + 1);
      header.resize(static_cast<std::size_t>(width));
      for (const auto& [column, text] : first) header[static_cast<std::size_t>(column)] = text;
    }
    tabular::RecordsWriter writer{"sheet " + sheet.name, std::move(header)};
    for (std::size_t k = 1; k < rows->size(); ++k) {
      VEL_TRY(writer.add_sparse_row((*rows)[k].number, (*rows)[k].cells));
    }
    ExtractedDocument sheet_doc = std::move(writer).finish();
    const std::uint64_t combined = out.text.size() + sheet_doc.text.size();
    if (combined > MAX_EXTRACTED_BYTES) return std::unexpected(ExtractError::too_large(combined, MAX_EXTRACTED_BYTES));
    for (const auto& s : sheet_doc.sections) section_bytes += s.label.size() + 8;
    if (section_bytes > MAX_EXTRACTED_BYTES) {
      return std::unexpected(ExtractError::too_large(section_bytes, MAX_EXTRACTED_BYTES));
    }
    // Section starts count from the beginning of their own sheet's text. The shift must be taken
    // before that text is appended: with 100 bytes already in place, a section at 20 moves to 120.
    const std::uint64_t shift = out.text.size();
    for (auto& s : sheet_doc.sections) {
      s.start += shift;
      out.sections.push_back(std::move(s));
    }
    out.text += sheet_doc.text;
  }
  if (doc_extract::is_blank(out.text)) return std::unexpected(ExtractError::no_text_layer());
  return out;
}

}  // namespace velmorrith::xlsx
