#pragma once
// Code in plain text: line classification (comment, declaration, upper-case constant),
// identifiers (declared name, identifier split, light stemmer, content words) and the tests
// that connect a question to the function a piece of code declares.
//
// Lines are the pieces of a text cut after every "\n", without the "\n" and a "\r" before it;
// a text that ends with "\n" has no empty last line. Blank means empty after trimming white
// space. Everything is pure over borrowed text and safe on any thread.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "velmorrith/core-algo/extract/sentence.hpp"

namespace velmorrith::extract {

// A comment line: after leading white space it begins with "//", "/*", "*", "#", three double
// quotes or three apostrophes.
bool is_list_or_quote_marker(std::string_view line);

}  // namespace velmorrith::extract

namespace velmorrith::extract::span {

// A line whose leading word is a declaration starter ("fn", "def", "class", "export", ...), or
// an upper-case constant assignment.
bool is_declaration_line(std::string_view line);

}  // namespace velmorrith::extract::span

namespace velmorrith::extract::named_symbol {

// Light English stemmer over a lower-case word ("queries" -> "query", "parsing" -> "pars",
// "users" -> "user").
std::string stem(std::string_view word);

}  // namespace velmorrith::extract::named_symbol

namespace velmorrith::extract::code {

// An unindented NAME = value (or NAME: type = value) line whose name is upper-case letters,
// digits and "_", at least 2 bytes, beginning with a letter; "==" does not count.
bool is_constant_assignment(std::string_view line);

// The name a declaration line declares: the last word at bracket depth 0 of the line's head
// (before ; { ( : =) that is no modifier or type keyword and does not start with a digit.
std::optional<std::string_view> declared_name(std::string_view line);

// The identifier's lower-case parts joined by single spaces: split at "_" and at case changes
// ("parseJSONRequest_beta" -> "parse json request beta", "SHA256Digest" -> "sha256 digest").
std::string split_identifier(std::string_view identifier);

// Adds the stems of the text's content words (lower-cased alphanumeric runs of 2 or more
// characters that are neither stop words nor code-question words) to `out`.
void content_words(std::string_view text, std::unordered_set<std::string>& out);

// "what/which function|method ..." or a "where" question of at least three words.
bool looks_like_code_question(std::string_view question);

// The declaration line that belongs to the region [start, end) of a passage: a declaration line
// inside it, or for a region of only comments the declaration right after it (or, for a Python
// docstring, right before it). A slice of the passage.
// REQUIRES: start <= end <= passage.size(), both on character boundaries.
std::optional<std::string_view> declaration_line_of(std::string_view passage, std::size_t start, std::size_t end);

// The name of the function or method that a code unit of the passage declares.
std::optional<std::string_view> callable_name(std::string_view passage, const sentence::SentenceSpan& unit);

// The unit's callable name when the question spells it as one word (ASCII case ignored) and it
// has at least two identifier parts.
std::optional<std::string_view> callable_named_in_question(std::string_view question, std::string_view passage,
                                                           const sentence::SentenceSpan& unit);

// Whether the question holds every content word of the unit's callable name (at least two).
bool question_names_callable(std::string_view question, std::string_view passage,
                             const sentence::SentenceSpan& unit);

// Whether a code question asks about a function that some declaration line of the chunk
// declares (every content word of its name is a content word of the question).
bool code_search_terms(std::string_view question, std::string_view chunk_text);


// ---- Code passages cut for the answer: comment and code never share a piece.

// The sentences of the text (sentence::split_sentences) cut further wherever a run of comment
// lines meets a run of code lines. A comment line begins (after white space) with "//", "#",
// "*" or "/*", or lies inside a block comment; a line opening with three quotes is neutral and
// stays with the piece before it; white-space lines change nothing. Pieces without a letter or
// digit are dropped; ordinals count the kept pieces from 0.
std::vector<sentence::SentenceSpan> split_code_sentences(std::string_view source, std::string_view text);

// Whether the piece is comment or documentation text rather than code: every non-blank line is a
// comment or docstring line, or the piece begins inside a block comment opened before it.
bool is_commentary(std::string_view passage, const sentence::SentenceSpan& piece);

// The first non-blank line of the piece is an import, package or include line (its first token
// ")", "use", "import", "package" or "#include", or "from" with " import "), or a quoted-string
// line (it begins with a quote and ends in a quote, "," or ";"). Only that line is read.
bool is_boilerplate_line(std::string_view text);

// The name declared by the unit that encloses the piece: the declaration the piece holds or
// documents, else the nearest declaration line above it that is indented less than the piece's
// first line (or is unindented). A slice of the passage.
std::optional<std::string_view> enclosing_symbol(std::string_view passage, const sentence::SentenceSpan& piece);

// An identifier of the question (a run of letters, digits and "_") that the piece's code names:
// equal, ASCII case ignored, to the enclosing symbol or to an identifier on a code line of the
// piece, where the identifier has at least two identifier parts ("retryDelay", "max_retries").
// A slice of the question.
std::optional<std::string_view> question_symbol(std::string_view question, std::string_view passage,
                                                const sentence::SentenceSpan& piece);

}  // namespace velmorrith::extract::code
