/*
 * Turns table spans into single rows and drops contrast targets that are too common to tell
 * passages apart. TableRowsOfPassage hands out the parsed rows one at a time, and
 * expand_table_rows puts given rows in place of the spans that contain them.
 */
#include "velmorrith/core-algo/extract/table_rows.hpp"

#include "velmorrith/support/unicode.hpp"

namespace velmorrith::sentence {

std::vector<contrast::ContrastTarget> common_target_filter(std::vector<contrast::ContrastTarget> targets,
                                                           std::span<const PassageUnit> units) {
  std::vector<contrast::ContrastTarget> kept;
  for (auto& t : targets) {
    std::size_t count = 0;
    for (const PassageUnit& u : units) count += contrast::contains_whole_phrase(u.text, t.name) ? 1 : 0;
    // A target in exactly half of the units stays: of four, two hits pass and three do not.
    if (2 * count <= units.size()) kept.push_back(std::move(t));
  }
  return kept;
}

// Blank lines are allowed between rows, so empty or blank text also counts as a pure table.
bool is_pure_table(std::string_view text) {
  std::size_t from = 0;
  while (from <= text.size()) {
    std::size_t nl = text.find('\n', from);
    std::string_view line = text.substr(from, nl == std::string_view::npos ? std::string_view::npos : nl - from);
    std::string_view t = unicode::trim_start(line);
    if (!unicode::trim(t).empty() && !t.starts_with('|')) return false;
    if (nl == std::string_view::npos) break;
    from = nl + 1;
  }
  return true;
}

// Parses a span only once the rows of the one before are used up. Tables with no more than
// kTableRowThreshold rows are skipped, and after the last span each call returns nothing.
std::optional<TableRow> TableRowsOfPassage::next() {
  while (row_ >= rows_.size()) {
    rows_.clear();
    row_ = 0;
    if (span_ >= spans_.size()) return std::nullopt;
    const SentenceSpan& s = spans_[span_++];
    if (s.source != passage_.id || !is_pure_table(s.text)) continue;
    auto rows = parser_(passage_.text, s);
    if (rows.size() > kTableRowThreshold) rows_ = std::move(rows);
  }
  return rows_[row_++];
}

std::vector<SentenceSpan> expand_table_rows(std::span<const SentenceSpan> spans, std::span<const TableRow> rows) {
  std::vector<SentenceSpan> out;
  out.reserve(spans.size());
  for (const SentenceSpan& s : spans) {
    bool replaced = false;
    for (const TableRow& r : rows) {
      // A row replaces a span only if it has the same source and lies wholly inside it; a span
      // without such rows is kept as it is.
      if (r.source != s.source || r.start < s.start || r.end > s.end) continue;
      out.push_back({r.source, r.text, r.start, r.end, r.index});
      replaced = true;
    }
    if (!replaced) out.push_back(s);
  }
  return out;
}

}  // namespace velmorrith::sentence
