// The CSV extractor. The reader follows the common CSV dialect: ',' between fields, '"' quotes
// with "" for a quote inside, records ended by CR, LF or CR LF, empty lines skipped, a UTF-8
// byte-order mark at the very start ignored, records of any length, fields untrimmed, and every
// record checked as UTF-8.
#include <fmt/format.h>

#include <optional>

#include "tabular.hpp"
#include "text_util.hpp"
#include "velmorrith/support/try.hpp"

namespace velmorrith::tabular {

using doc_extract::MAX_EXTRACTED_BYTES;

namespace {

class CsvReader {
 public:
  explicit CsvReader(std::string_view bytes) : in_(bytes) {
    if (in_.starts_with("\xEF\xBB\xBF")) pos_ = 3;
  }

  // Reads the next record, handing each field to `sink` (its 0-based index and text) as soon
  // as it is complete, so that nothing but the current field is held here. Returns false at
  // the end of the input; a field that is not valid UTF-8 gives Parse with the reader's
  // message, and an error of the sink ends the record with that error.
  template <typename Sink>
  std::expected<bool, ExtractError> next(Sink&& sink) {
    const std::size_t n = in_.size();
    while (pos_ < n && (in_[pos_] == '\r' || in_[pos_] == '\n')) advance();
    if (pos_ >= n) return false;
    const std::size_t record_byte = pos_;
    const std::uint64_t record_line = line_;
    std::uint64_t index = 0;
    std::string field;
    const auto finish_field = [&]() -> std::expected<void, ExtractError> {
      if (auto fault = doc_extract::find_utf8_fault(field)) {
        return std::unexpected(ExtractError::parse(fmt::format(
            "CSV parse error: record {} (line {}, field: {}, byte: {}): invalid utf-8: invalid UTF-8 in field {} near "
            "byte index {}",
            record_index_, record_line, index, record_byte, index, fault->valid_up_to)));
      }
      if (auto r = sink(index, std::string_view(field)); !r) return r;
      ++index;
      field.clear();
      return {};
    };

    enum class State { StartField, InField, InQuoted, QuoteInQuoted };
    State state = State::StartField;
    bool ended = false;
    while (pos_ < n && !ended) {
      const char c = in_[pos_];
      bool field_done = false;
      switch (state) {
        case State::StartField:
          if (c == '"') {
            state = State::InQuoted;
          } else if (c == ',') {
            field_done = true;
          } else if (c == '\r' || c == '\n') {
            ended = true;
            continue;
          } else {
            field.push_back(c);
            state = State::InField;
          }
          break;
        case State::InField:
          if (c == ',') {
            field_done = true;
            state = State::StartField;
          } else if (c == '\r' || c == '\n') {
            ended = true;
            continue;
          } else {
            field.push_back(c);
          }
          break;
        case State::InQuoted:
          if (c == '"') state = State::QuoteInQuoted;
          else field.push_back(c);
          break;
        case State::QuoteInQuoted:
          if (c == '"') {
            field.push_back('"');
            state = State::InQuoted;
          } else if (c == ',') {
            field_done = true;
            state = State::StartField;
          } else if (c == '\r' || c == '\n') {
            ended = true;
            continue;
          } else {
            field.push_back(c);
            state = State::InField;
          }
          break;
      }
      advance();
      if (field_done) {
        VEL_TRY(finish_field());
      }
    }
    VEL_TRY(finish_field());
    // The record's terminator (CR, LF or CR LF) is consumed with it.
    if (pos_ < n && in_[pos_] == '\r') advance();
    if (pos_ < n && in_[pos_] == '\n') advance();
    ++record_index_;
    return true;
  }

 private:
  void advance() {
    if (in_[pos_] == '\n') ++line_;
    ++pos_;
  }

  std::string_view in_;
  std::size_t pos_ = 0;
  std::uint64_t line_ = 1;
  std::uint64_t record_index_ = 0;
};

}  // namespace

std::expected<ExtractedDocument, ExtractError> extract_csv(std::string_view bytes) {
  CsvReader reader(bytes);
  // The header record is kept whole; what it holds (texts and their bookkeeping) counts
  // against the same cap as the text, so a record of millions of fields cannot exhaust memory.
  std::vector<std::string> headers;
  std::uint64_t header_bytes = 0;
  auto first = reader.next([&](std::uint64_t, std::string_view field) -> std::expected<void, ExtractError> {
    header_bytes += field.size() + sizeof(std::string);
    if (header_bytes > MAX_EXTRACTED_BYTES) {
      return std::unexpected(ExtractError::too_large(header_bytes, MAX_EXTRACTED_BYTES));
    }
    headers.emplace_back(field);
    return {};
  });
  VEL_TRY(first);
  if (!*first) return std::unexpected(ExtractError::no_text_layer());

  // Data records go straight into the text, one field at a time, under the writer's cap.
  RecordsWriter writer{"row", std::move(headers)};
  std::uint64_t row = 1;
  for (;;) {
    ++row;
    writer.begin_row();
    auto more = reader.next([&](std::uint64_t column, std::string_view field) { return writer.add_cell(column, field); });
    VEL_TRY(more);
    if (!*more) break;
    VEL_TRY(writer.end_row(row));
  }
  ExtractedDocument doc = std::move(writer).finish();
  if (doc_extract::is_blank(doc.text)) return std::unexpected(ExtractError::no_text_layer());
  return doc;
}

}  // namespace velmorrith::tabular
