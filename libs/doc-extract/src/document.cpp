// ExtractedDocument, ExtractError and the numbering rules of sections.
#include <fmt/format.h>

#include <string>

#include "sections.hpp"
#include "text_util.hpp"
#include "velmorrith/doc-extract/extract.hpp"
#include "velmorrith/support/unicode.hpp"

namespace velmorrith::doc_extract {

// Builds the error values of an extraction, words them for the reader, and turns part names and
// section labels into slide numbers and page blocks. A factory sets the kind and the fields that
// text() reads for that kind, so the two must change together. For pages, section_blocks() takes
// the start offsets from the section labels, then has page_blocks() cut the text at them. If the
// offsets can't be used, the whole text comes back as one block.
ExtractError ExtractError::too_large(std::uint64_t size, std::uint64_t limit, SizeMeasure measure) {
  ExtractError e;
  e.kind = ExtractErrorKind::TooLarge;
  e.size = size;
  e.limit = limit;
  e.measure = measure;
  return e;
}
ExtractError ExtractError::timed_out(std::chrono::nanoseconds limit) {
  ExtractError e;
  e.kind = ExtractErrorKind::Timeout;
  e.timeout = limit;
  return e;
}
ExtractError ExtractError::no_text_layer() {
  ExtractError e;
  e.kind = ExtractErrorKind::NoTextLayer;
  return e;
}
ExtractError ExtractError::password_protected() {
  ExtractError e;
  e.kind = ExtractErrorKind::PasswordProtected;
  return e;
}
// Keeps the PasswordProtected kind, so a caller that tests the kind treats both alike; the flag
// changes the wording in text().
ExtractError ExtractError::legacy_office() {
  ExtractError e = password_protected();
  e.legacy_office_format = true;
  return e;
}
ExtractError ExtractError::parse(std::string message) {
  ExtractError e;
  e.kind = ExtractErrorKind::Parse;
  e.message = std::move(message);
  return e;
}
ExtractError ExtractError::unsupported(std::string extension) {
  ExtractError e;
  e.kind = ExtractErrorKind::Unsupported;
  // Holds the bare extension, which text() puts after its own prefix.
  e.message = std::move(extension);
  return e;
}

std::string ExtractError::text() const {
  switch (kind) {
    case ExtractErrorKind::TooLarge:
      switch (measure) {
        case SizeMeasure::Bytes:
          // Leaves the inner switch for the byte sentence below it, where a measure outside the
          // listed ones would also end up.
          break;
        case SizeMeasure::Pages:
          return fmt::format("{} pages is over the {} page limit", size, limit);
        case SizeMeasure::PageTreeLevels:
          return fmt::format("the page tree is more than {} levels deep", limit);
        case SizeMeasure::PageTreeEntries:
          return fmt::format("the page tree has more than {} entries", limit);
        case SizeMeasure::References:
          return fmt::format("the pages refer to more than {} objects", limit);
        case SizeMeasure::XrefEntries:
          return fmt::format("the cross-reference table numbers {} objects, over the {} object limit", size, limit);
        case SizeMeasure::XrefValues:
          return fmt::format("a cross-reference dictionary holds more than {} values", limit);
        case SizeMeasure::Values:
          return fmt::format("the objects of the pages hold more than {} values", limit);
        case SizeMeasure::ResourceEntries:
          return fmt::format("the pages load more than {} resource entries", limit);
      }
      return fmt::format("{} bytes is over the {} byte limit", size, limit);
    case ExtractErrorKind::Timeout:
      return "extraction did not finish within " + format_duration(timeout);
    case ExtractErrorKind::NoTextLayer:
      return "no text layer found (scanned or image-only)";
    case ExtractErrorKind::PasswordProtected:
      if (legacy_office_format) {
        return "the file is an older binary Office document (.doc, .xls or .ppt) under an Office Open XML "
               "name; save it as .docx, .xlsx or .pptx to index it";
      }
      return "the file is password-protected";
    case ExtractErrorKind::Parse:
      return "the file could not be parsed: " + message;
    case ExtractErrorKind::Unsupported:
      return "unsupported file type: " + message;
  }
  // Reached when kind holds none of the listed values, since the cases above all return.
  return "the file could not be parsed: " + message;
}

namespace {
// The integer part, then the fraction without trailing zeros (at most `digits` digits).
std::string decimal(std::uint64_t whole, std::uint64_t frac, int digits) {
  std::string out = std::to_string(whole);
  if (frac == 0) return out;
  std::string f = std::to_string(frac);
  // Puts back the leading zeros that to_string drops: with 9 digits, 50000000 becomes "050000000",
  // then "05" after trimming, so 1 whole gives "1.05".
  f.insert(0, static_cast<std::size_t>(digits) - f.size(), '0');
  while (!f.empty() && f.back() == '0') f.pop_back();
  return out + "." + f;
}
}  // namespace

// Picks the largest unit that gives a whole part of at least 1: 1500000 ns has no full second, so
// it becomes "1.5ms". A negative duration counts as zero and gives "0ns".
std::string format_duration(std::chrono::nanoseconds d) {
  const std::uint64_t ns = d.count() < 0 ? 0 : static_cast<std::uint64_t>(d.count());
  const std::uint64_t secs = ns / 1'000'000'000;
  const std::uint64_t nanos = ns % 1'000'000'000;
  if (secs > 0) return decimal(secs, nanos, 9) + "s";
  if (nanos >= 1'000'000) return decimal(nanos / 1'000'000, nanos % 1'000'000, 6) + "ms";
  // The two escaped bytes are the micro sign in UTF-8.
  if (nanos >= 1'000) return decimal(nanos / 1'000, nanos % 1'000, 3) + "\xC2\xB5s";
  return std::to_string(nanos) + "ns";
}

std::optional<std::uint64_t> slide_number_of_part(std::string_view name) {
  constexpr std::string_view prefix = "ppt/slides/slide";
  constexpr std::string_view suffix = ".xml";
  // Leaves room for at least one character between prefix and suffix, so the length computed below
  // can't wrap around.
  if (name.size() < prefix.size() + suffix.size() + 1) return std::nullopt;
  if (!name.starts_with(prefix) || !name.ends_with(suffix)) return std::nullopt;
  // For "ppt/slides/slide12.xml" this passes on the 2 characters after the 16 of the prefix, "12".
  return parse_u64(name.substr(prefix.size(), name.size() - prefix.size() - suffix.size()));
}

// Keeps the order of the entries and any duplicates; names that give no number are skipped.
std::vector<std::uint64_t> slide_numbers(const std::vector<std::string>& entry_names) {
  std::vector<std::uint64_t> out;
  for (const auto& name : entry_names) {
    if (auto n = slide_number_of_part(name)) out.push_back(*n);
  }
  return out;
}

// Gives start offsets, not page numbers, in section order; a label such as "heading: x" is passed
// over.
std::vector<std::uint64_t> page_section_starts(const std::vector<DocumentSection>& sections) {
  std::vector<std::uint64_t> out;
  for (const auto& s : sections) {
    std::string_view label = s.label;
    if (label.starts_with("page ") && parse_u32(label.substr(5))) out.push_back(s.start);
  }
  return out;
}

// Block i runs to the next start, the last one to the end of the text. With 100 bytes and starts
// 10, 40, 70 the blocks are 0 to 40, 40 to 70 and 70 to 100. No starts give an empty list, not a
// failure.
std::optional<std::vector<TextBlock>> page_blocks(std::string_view text, const std::vector<std::uint64_t>& starts) {
  std::vector<TextBlock> blocks;
  blocks.reserve(starts.size());
  for (std::size_t i = 0; i < starts.size(); ++i) {
    // The first block begins at 0, so text before the first page's start isn't lost.
    const std::uint64_t begin = i == 0 ? 0 : starts[i];
    const std::uint64_t end = i + 1 < starts.size() ? starts[i + 1] : text.size();
    if (begin > end || end > text.size()) return std::nullopt;
    // A cut inside a multi-byte character would leave broken UTF-8 in both neighbours.
    if (!unicode::is_char_boundary(text, begin) || !unicode::is_char_boundary(text, end)) return std::nullopt;
    blocks.push_back(text.substr(begin, end - begin));
  }
  return blocks;
}

// The result has at least one block, even for an empty text.
std::vector<TextBlock> ExtractedDocument::section_blocks() const {
  const std::string_view whole = text;
  const auto starts = page_section_starts(sections);
  if (starts.empty()) return {whole};
  // page_blocks() can't see a first start that lies too late, because it replaces it with 0:
  // starts 50, 40 would pass there. Equal starts are allowed and give an empty block.
  for (std::size_t i = 1; i < starts.size(); ++i) {
    if (starts[i] < starts[i - 1]) return {whole};
  }
  auto blocks = page_blocks(whole, starts);
  if (!blocks) return {whole};
  return std::move(*blocks);
}

}  // namespace velmorrith::doc_extract
