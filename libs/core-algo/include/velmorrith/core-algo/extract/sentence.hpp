#pragma once
// Sentence splitting and the line tests that go with it.
//
// split_sentences cuts a text into trimmed sentence spans with their byte offsets. It keeps
// common English abbreviations, decimal numbers, Markdown table rows and prompt-role marker
// lines inside one span, treats blank lines as hard breaks and gives short capitalised title
// lines a span of their own. All functions are pure, never fail and are safe on any thread.

#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace velmorrith::sentence {

// One sentence of a text. Offsets are UTF-8 byte offsets on character boundaries, and the
// input's bytes from `start` to `end` equal `text`.
struct SentenceSpan {
  std::string source;      // the caller's label, copied into every span
  std::string text;        // trimmed of Unicode white space; never empty
  std::size_t start = 0;   // byte offset of the first byte of `text`
  std::size_t end = 0;     // byte offset one past the last byte of `text`
  std::size_t index = 0;   // 0-based ordinal among the spans of one call

  bool operator==(const SentenceSpan&) const = default;
};

// The spans of `text` in order; empty for an empty or all-white-space text.
std::vector<SentenceSpan> split_sentences(std::string_view source, std::string_view text);

// Whether the line, after leading white space, starts with one to six "#" followed by a space
// or by the end of the line.
bool heading_level(std::string_view line);

// A short capitalised title line without heading marks: 2 to 8 words of letters (and & ' - ’),
// each capitalised or a connector word ("and", "of", "the", ...), the first never a connector.
bool is_title_line(std::string_view line);

// A line of a table of contents: after leading white space and "*", "+", "-" marks, a Markdown
// link line ("[Setup](#setup)"), a line with a "...." leader, or 2 to 8 words whose last is a
// page number.
bool is_contents_line(std::string_view line);

// The text without its leading characters that are not alphanumeric (may be empty).
std::string_view trim_leading_non_alnum(std::string_view text);

// The part from the first to the last character that is alphanumeric, "_" or "#" (empty when
// there is none).
std::string_view trim_to_word_chars(std::string_view text);

// The text without its leading characters that are not alphanumeric, a backtick or "#".
std::string_view trim_leading_non_word(std::string_view text);

// The phrases found (contrast::contains_whole_phrase) in at most half of the passages, in order;
// with no passages every phrase passes.
std::vector<std::string> rare_phrases(std::vector<std::string> phrases, std::span<const std::string_view> passages);

struct KeyedText {
  std::string_view text;
  std::string_view key;
};

// The texts whose key has a run of alphanumeric characters equal to the word (case-sensitive).
std::vector<std::string_view> texts_with_word(std::span<const KeyedText> texts, std::string_view word);


// At most five white-space words, ASCII only, and a first alphanumeric word (lower-cased) that
// is no question or command opener ("what", "is", "tell", "compare", ...): a bare term or name.
bool is_short_phrase(std::string_view text);

}  // namespace velmorrith::sentence

namespace velmorrith {
using sentence::SentenceSpan;
}  // namespace velmorrith
