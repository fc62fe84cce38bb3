// The CSV extractor. The reader follows the common CSV dialect: ',' between fields, '"' quotes
// with "" for a quote inside, records ended by CR, LF or CR LF, empty lines skipped, a UTF-8
// byte-order mark at the very start ignored, records of any length, fields untrimmed, and every
// record checked as UTF-8.
#include <fmt/format.h>

#include <optional>

#include "tabular.hpp"
#include "text_util.hpp"

namespace velmorrith::tabular {

namespace {

class CsvReader {
 public:
  explicit CsvReader(std::string_view bytes) : in_(bytes) {
    if (in_.starts_with("\xEF\xBB\xBF")) pos_ = 3;
  }

  // Reads the next record into `fields`. Returns false at the end of the input; a record that
  // is not valid UTF-8 gives the reader's error message.
  std::expected<bool, std::string> next(std::vector<std::string>& fields) {
    fields.clear();
    const std::size_t n = in_.size();
    while (pos_ < n && (in_[pos_] == '\r' || in_[pos_] == '\n')) advance();
    if (pos_ >= n) return false;
    const std::size_t record_byte = pos_;
    const std::uint64_t record_line = line_;

    enum class State { StartField, InField, InQuoted, QuoteInQuoted };
    State state = State::StartField;
    std::string field;
    bool ended = false;
    while (pos_ < n && !ended) {
      const char c = in_[pos_];
      switch (state) {
        case State::StartField:
          if (c == '"') {
            state = State::InQuoted;
          } else if (c == ',') {
            fields.push_back(std::move(field));
            field.clear();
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
            fields.push_back(std::move(field));
            field.clear();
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
            fields.push_back(std::move(field));
            field.clear();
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
    }
    fields.push_back(std::move(field));
    // The record's terminator (CR, LF or CR LF) is consumed with it.
    if (pos_ < n && in_[pos_] == '\r') advance();
    if (pos_ < n && in_[pos_] == '\n') advance();

    for (std::size_t f = 0; f < fields.size(); ++f) {
      if (auto fault = doc_extract::find_utf8_fault(fields[f])) {
        return std::unexpected(fmt::format(
            "CSV parse error: record {} (line {}, field: {}, byte: {}): invalid utf-8: invalid UTF-8 in field {} near "
            "byte index {}",
            record_index_, record_line, f, record_byte, f, fault->valid_up_to));
      }
    }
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
  std::vector<std::string> fields;
  auto first = reader.next(fields);
  if (!first) return std::unexpected(ExtractError::parse(std::move(first.error())));
  if (!*first) return std::unexpected(ExtractError::no_text_layer());

  RecordsWriter writer{"row", std::move(fields)};
  std::uint64_t row = 1;
  std::optional<std::string> read_error;
  for (;;) {
    ++row;
    auto more = reader.next(fields);
    if (!more) {
      read_error = std::move(more.error());
      break;
    }
    if (!*more) break;
    if (auto r = writer.add_row(row, fields); !r) return std::unexpected(r.error());
  }
  if (read_error) return std::unexpected(ExtractError::parse(std::move(*read_error)));
  ExtractedDocument doc = std::move(writer).finish();
  if (doc_extract::is_blank(doc.text)) return std::unexpected(ExtractError::no_text_layer());
  return doc;
}

}  // namespace velmorrith::tabular
