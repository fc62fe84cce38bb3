/*
 * Reads RTF bytes into plain text, with a section starting at each page break. One pass over the
 * input keeps a stack of open groups, each marked as skipped or not; control words are split off
 * by read_control_word and turned into text, sections or table markers. Table markers are the
 * bytes 1 to 4 inside the text itself, so bytes from the file with those values must be kept out
 * of it. After the pass, render_marked_text turns the marked text into its final form and the
 * section starts are brought into line with it.
 */
#include "rtf.hpp"

#include <array>
#include <vector>

#include "tabular.hpp"
#include "text_util.hpp"
#include "velmorrith/support/try.hpp"
#include "velmorrith/support/hex.hpp"

namespace velmorrith::rtf {

using doc_extract::ExtractedDocument;
using doc_extract::ExtractError;

namespace {

constexpr std::array<std::string_view, 18> SKIPPED_DESTINATIONS = {
    "fonttbl",   "colortbl", "stylesheet", "info",        "pict",         "object",
    "generator", "themedata", "datastore", "listtable",   "listoverridetable", "latentstyles",
    "colorschememapping", "panose", "revtbl", "rsidtbl", "filetbl",     "xmlnstbl",
};

bool is_ascii_letter(unsigned char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
bool is_digit(unsigned char c) { return c >= '0' && c <= '9'; }

// Two bytes read as a hexadecimal byte: two digits, or '+' and one digit.
std::optional<unsigned char> parse_hex_byte(unsigned char a, unsigned char b) {
  // "4f" gives 4 * 16 + 15 = 79, and "+a" gives 10.
  if (a == '+') {
    const int v = support::hex_digit(static_cast<char>(b));
    return v < 0 ? std::nullopt : std::optional<unsigned char>(static_cast<unsigned char>(v));
  }
  const int hi = support::hex_digit(static_cast<char>(a));
  const int lo = support::hex_digit(static_cast<char>(b));
  if (hi < 0 || lo < 0) return std::nullopt;
  return static_cast<unsigned char>(hi * 16 + lo);
}

// Windows-1252 for 0x80..0x9F; its five unassigned bytes map to the code points of their value.
constexpr std::array<char16_t, 32> CP1252_HIGH = {
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0x008D, 0x017D, 0x008F, 0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178,
};

// Meant for one run: run() moves the text and sections out of the object. It holds only a view, so
// the input must outlive it.
class RtfReader {
 public:
  explicit RtfReader(std::string_view in) : in_(in) {}

  std::expected<ExtractedDocument, ExtractError> run() {
    if (in_.size() < 5 || !in_.starts_with("{\\rtf")) {
      return std::unexpected(ExtractError::parse("not an RTF file (missing the {\\rtf header)"));
    }
    const std::size_t n = in_.size();
    std::size_t i = 0;
    while (i < n) {
      const auto b = static_cast<unsigned char>(in_[i]);
      if (b == '\r' || b == '\n') {
        ++i;
      } else if (b == '{') {
        // A group inside a skipped one is skipped as well. The look ahead only decides the flag;
        // `i` moves past the brace alone, and the loop then reads the control word again.
        bool skip = skipped();
        if (!skip && i + 1 < n && in_[i + 1] == '\\') {
          const ControlWord ahead = read_control_word(in_, i + 1);
          if (ahead.name == "*") {
            // "{\*" directly followed by another control word opens a destination that a reader
            // may ignore, so the whole group is skipped.
            skip = ahead.next < n && in_[ahead.next] == '\\';
          } else {
            for (auto d : SKIPPED_DESTINATIONS) {
              if (ahead.name == d) skip = true;
            }
          }
        }
        stack_.push_back(skip);
        ++i;
      } else if (b == '}') {
        if (stack_.empty()) return std::unexpected(ExtractError::parse("unbalanced '}' in RTF"));
        // Dropping the flag brings back the state of the enclosing group.
        stack_.pop_back();
        ++i;
      } else if (b == '\\' && i + 1 < n && in_[i + 1] == '\'') {
        // Must be tested before the general backslash case, which would take the apostrophe as a
        // one-character word and leave the two digits as text.
        i = hex_escape(i);
      } else if (b == '\\') {
        const ControlWord cw = read_control_word(in_, i);
        // A word in a skipped group is still read, so that the position moves past it and its
        // number; only its effect is withheld.
        if (!skipped()) {
          VEL_TRY(act(cw));
        }
        i = cw.next;
        if (cw.name == "u") i = skip_fallback(i);
      } else {
        // The table marker characters are never document content.
        if (!doc_extract::is_marker_byte(static_cast<char>(b)) && !skipped()) doc_extract::append_latin1(text_, b);
        ++i;
      }
    }
    if (!stack_.empty()) return std::unexpected(ExtractError::parse("unbalanced '{' in RTF"));

    ExtractedDocument doc;
    if (text_.find_first_of("\x04\x01\x02") != std::string::npos) {
      std::vector<std::uint64_t> offsets;
      offsets.reserve(sections_.size());
      // The starts were taken in the marked text, and rendering can change its length. They go in
      // as offsets and are copied back in the same order.
      for (const auto& s : sections_) offsets.push_back(s.start);
      VEL_ASSIGN_OR_RETURN(text_, tabular::render_marked_text(text_, offsets));
      for (std::size_t k = 0; k < sections_.size(); ++k) sections_[k].start = offsets[k];
    }
    // Judged after rendering, so a file that held nothing but table markers is measured by what
    // came of them.
    if (doc_extract::is_blank(text_)) return std::unexpected(ExtractError::no_text_layer());
    doc.text = std::move(text_);
    doc.sections = std::move(sections_);
    return doc;
  }

 private:
  // The top flag is enough, since each group takes over the flag of the one around it. Outside all
  // groups nothing is skipped.
  bool skipped() const { return !stack_.empty() && stack_.back(); }

  // At "\'": a valid escape is consumed whole; otherwise reading goes on after the apostrophe.
  std::size_t hex_escape(std::size_t i) {
    if (i + 4 > in_.size()) return i + 2;
    const auto value = parse_hex_byte(static_cast<unsigned char>(in_[i + 2]), static_cast<unsigned char>(in_[i + 3]));
    if (!value) return i + 2;
    if (!skipped()) append_byte_char(*value);
    return i + 4;
  }

  void append_byte_char(unsigned char v) {
    if (v >= 0x01 && v <= 0x04) return;  // would act as a table marker
    // Byte 0x93 is entry 19 of the table, the opening quote U+201C. Bytes outside this range have
    // the same value in Latin-1.
    if (v >= 0x80 && v <= 0x9F) {
      doc_extract::append_utf8(text_, CP1252_HIGH[v - 0x80]);
    } else {
      doc_extract::append_latin1(text_, v);
    }
  }

  // After a "u" control word its one-character fallback is skipped.
  std::size_t skip_fallback(std::size_t i) const {
    // The fallback may be an escape of four bytes, cut off at the end of the input, or one plain
    // byte. A brace or another control word is left for the main loop, or the group stack would go
    // wrong.
    const std::size_t n = in_.size();
    if (i + 1 < n && in_[i] == '\\' && in_[i + 1] == '\'') return std::min(i + 4, n);
    if (i < n && in_[i] != '\\' && in_[i] != '{' && in_[i] != '}') return i + 1;
    return i;
  }

  std::expected<void, ExtractError> act(const ControlWord& cw) {
    const std::string& name = cw.name;
    if (name == "u") {
      if (!cw.param) {
        high_.reset();
        return {};
      }
      // RTF writes code units above 32767 as negative numbers: -10179 becomes 0xD83D, the first
      // half of a surrogate pair.
      const auto unit = static_cast<std::uint16_t>(static_cast<std::uint32_t>(*cw.param) & 0xFFFF);
      if (unit >= 0xD800 && unit <= 0xDBFF) {
        // Held until the next "u" word brings the second half. A first half that never gets one
        // adds nothing to the text.
        high_ = unit;
      } else if (unit >= 0xDC00 && unit <= 0xDFFF) {
        if (high_) {
          const std::array<std::uint16_t, 2> pair = {*high_, unit};
          push_utf16_units(text_, pair);
        }
        high_.reset();
      } else {
        high_.reset();
        // Code units 1 to 4 are dropped because they would read as table markers.
        if (unit < 0x01 || unit > 0x04) doc_extract::append_utf8(text_, unit);
      }
      return {};
    }
    // Any control word other than "u" breaks a pending pair.
    high_.reset();
    if (name == "par" || name == "line") {
      // No line break at the very start and no two in a row, so empty paragraphs leave no blank
      // lines.
      if (!text_.empty() && text_.back() != '\n') text_ += '\n';
    } else if (name == "tab") {
      text_ += '\t';
    } else if (name == "page") {
      ++pages_;
      std::string label = "page " + std::to_string(pages_);
      // Each "page 1" counts 6 + 8 = 14 bytes. Checking before the section is added stops a file
      // full of page breaks early.
      section_bytes_ += label.size() + 8;
      if (section_bytes_ > doc_extract::MAX_EXTRACTED_BYTES) {
        return std::unexpected(ExtractError::too_large(section_bytes_, doc_extract::MAX_EXTRACTED_BYTES));
      }
      sections_.push_back({std::move(label), text_.size()});
    } else if (name == "cell") {
      // This and the next three cases write the markers that render_marked_text works from: 1 for
      // a cell, 2 for a row, 4 for a row definition, 3 for a header row.
      text_ += '\x01';
    } else if (name == "row") {
      text_ += '\x02';
    } else if (name == "trowd") {
      text_ += '\x04';
    } else if (name == "trhdr") {
      text_ += '\x03';
    } else if (name == "-" || name == "_") {
      text_ += '-';
    } else if (name == "~") {
      text_ += "\xC2\xA0";
    } else if (name == "\\" || name == "{" || name == "}") {
      // An escaped backslash or brace stands for itself, and the name already holds that
      // character.
      text_ += name;
    }
    return {};
  }

  std::string_view in_;
  // One entry per open group, true when its content is skipped; it must be empty at the end of the
  // input.
  std::vector<bool> stack_;
  std::string text_;
  std::vector<doc_extract::DocumentSection> sections_;
  std::uint64_t pages_ = 0;
  std::uint64_t section_bytes_ = 0;
  // The first half of a surrogate pair that waits for its second.
  std::optional<std::uint16_t> high_;
};

}  // namespace

// `p` is the position of the backslash. `next` is always beyond `p`, even for a lone backslash at
// the end, so a caller's loop can't stand still.
ControlWord read_control_word(std::string_view bytes, std::size_t p) {
  ControlWord cw;
  const std::size_t n = bytes.size();
  if (p + 1 >= n) {
    cw.next = p + 1;
    return cw;
  }
  const auto first = static_cast<unsigned char>(bytes[p + 1]);
  if (!is_ascii_letter(first)) {
    // A character that is no letter is the whole word and takes no number. Going through Latin-1
    // keeps the name valid UTF-8 for bytes above 0x7F.
    doc_extract::append_latin1(cw.name, first);
    cw.next = p + 2;
    return cw;
  }
  std::size_t q = p + 1;
  while (q < n && is_ascii_letter(static_cast<unsigned char>(bytes[q]))) {
    char c = bytes[q];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    cw.name.push_back(c);
    ++q;
  }
  if (q < n && (is_digit(static_cast<unsigned char>(bytes[q])) || bytes[q] == '-')) {
    const std::size_t start = q;
    if (bytes[q] == '-') ++q;
    while (q < n && is_digit(static_cast<unsigned char>(bytes[q]))) ++q;
    const std::string_view run = bytes.substr(start, q - start);
    const bool negative = run.starts_with('-');
    const std::string_view digits = negative ? run.substr(1) : run;
    if (!digits.empty()) {
      std::int64_t v = 0;
      bool ok = true;
      for (char c : digits) {
        v = v * 10 + (c - '0');
        // 2147483648 itself is let through here because it is valid with a minus sign; without
        // one, the range check below drops it. Stopping early keeps `v` from overflowing on a long
        // run of digits. A number out of range is consumed but leaves `param` empty.
        if (v > 2147483648LL) {
          ok = false;
          break;
        }
      }
      if (negative) v = -v;
      if (ok && v >= -2147483648LL && v <= 2147483647LL) cw.param = static_cast<std::int32_t>(v);
    }
  }
  // One space ends the word and belongs to it; a second space is text.
  if (q < n && bytes[q] == ' ') ++q;
  cw.next = q;
  return cw;
}

// A half without its partner is dropped, since it has no valid UTF-8 form.
void push_utf16_units(std::string& text, std::span<const std::uint16_t> units) {
  for (std::size_t k = 0; k < units.size(); ++k) {
    const std::uint16_t u = units[k];
    if (u >= 0xD800 && u <= 0xDBFF) {
      if (k + 1 < units.size() && units[k + 1] >= 0xDC00 && units[k + 1] <= 0xDFFF) {
        // 0xD83D and 0xDE00 give 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
        const char32_t c = 0x10000 + ((static_cast<char32_t>(u) - 0xD800) << 10) + (units[k + 1] - 0xDC00);
        doc_extract::append_utf8(text, c);
        ++k;
      }
    } else if (u < 0xDC00 || u > 0xDFFF) {
      doc_extract::append_utf8(text, u);
    }
  }
}

std::expected<ExtractedDocument, ExtractError> extract_rtf(std::string_view bytes) { return RtfReader(bytes).run(); }

}  // namespace velmorrith::rtf
