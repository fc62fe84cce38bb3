#pragma once
// The text of a file read as plain text (Markdown, text files, manuals, source code): the
// document's own words, without what a terminal or a Markdown renderer would have taken away.
//
// - Terminal control sequences (CSI such as ESC[1m, OSC such as hyperlinks, the other escape
//   forms) and overstrikes ("c\bc" for bold, "_\bc" for underline), which groff writes into the
//   manuals it formats for a terminal, are removed and the characters they decorate kept.
// - In text files (no extension, "txt", "text") a word that groff hyphenated across a line break
//   ("configura-\n       tion") is put together again ("configuration").
// - In Markdown, text struck out with "~~" is left out: its author has withdrawn it, and
//   anything read from it (a card, an evidence passage, a conflict between passages) would tell
//   the user what the document no longer says.
//
// Every function is pure, runs in one linear pass (or a fixed number of them) over its input and
// keeps the input valid UTF-8 when it was. Each takes its text by value and hands it back as it
// came when it has nothing to change, so a caller that moves the text in pays no copy. Any thread.

#include <string>
#include <string_view>

namespace velmorrith::plain_text {

enum class TextKind { Markdown, Text, Other };

// The kind of a lower-case extension without the dot: "md", "markdown", "mkd", "mdown" and
// "mkdn" are Markdown; none, "txt" and "text" are Text; every other one is Other.
[[nodiscard]] TextKind text_kind(std::string_view lower_extension);

// The text as the reader hands it on: terminal codes removed, and the kind's own step.
// REQUIRES: text is valid UTF-8.
[[nodiscard]] std::string read_text(std::string text, TextKind kind);

// Removes terminal control sequences and resolves overstrikes. A control string (OSC, DCS, ...)
// that no terminator ends takes at most the rest of its line and 512 bytes of it: the words
// after stay.
[[nodiscard]] std::string strip_terminal_codes(std::string text);

// Joins the words broken by a hyphen at a line end as groff breaks them: a run of at least two
// lower-case letters (the first may be upper-case) after white space or an opening mark, the
// hyphen, the line feed, optional indentation, and a run of at least two lower-case letters
// ending at white space or closing punctuation. A break whose hyphenated form ("long-term")
// stands elsewhere in the text unbroken, while the joined form does not, is a compound and stays.
[[nodiscard]] std::string join_hyphenated_breaks(std::string text);

// Leaves out Markdown strike-through ("~~" pairs as GitHub Markdown reads them: flanking runs of
// exactly two tildes inside one paragraph, never in code spans or fenced code). A line that holds
// nothing but struck-out text goes with its line feed.
[[nodiscard]] std::string drop_struck_out(std::string markdown);

}  // namespace velmorrith::plain_text
