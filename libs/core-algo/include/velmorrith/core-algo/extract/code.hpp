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

}  // namespace velmorrith::extract::code
