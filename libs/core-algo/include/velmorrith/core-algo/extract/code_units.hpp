#pragma once
// Code units of a source-code passage for the instant answer: recording a unit, the tests that
// drop import blocks and documented declarations' duplicates, a readable one-line description,
// comment text without markers or HTML tags, and the line that gives a constant its literal
// value. Pure over borrowed text; any thread.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "velmorrith/core-algo/extract/sentence.hpp"

namespace velmorrith::extract::code {

// Appends the trimmed region [start, end) of the passage as a unit (ordinal 0), unless it
// holds no alphanumeric character. REQUIRES: start <= end <= passage.size() on boundaries.
void push_code_unit(std::vector<sentence::SentenceSpan>& units, std::string_view source, std::string_view passage,
                    std::size_t start, std::size_t end);

// A comment line's text without its comment markers and lower-case HTML tags.
std::string strip_html_tags(std::string_view line);

// "<split declared name>: <the unit's lines, comments stripped, joined by spaces>", or nothing
// when the unit declares nothing.
std::optional<std::string> describe_code_unit(std::string_view passage, const sentence::SentenceSpan& unit);

// Every non-blank line is an import line (use, import, package, #include, from ... import,
// a quoted path, a closing parenthesis).
bool is_import_block(std::string_view text);

// A declaration unit whose line above (the nearest non-blank one for a block, exactly the line
// before for an assignment) is a comment other than a docstring opener.
bool has_comment_above(std::string_view passage, const sentence::SentenceSpan& unit);

// The first line that assigns the named constant a literal value.
std::optional<std::string_view> constant_value_line(std::string_view text, std::string_view name);

// Begins with an ASCII digit, a double quote, an apostrophe or "-".
bool starts_like_literal(std::string_view value);

}  // namespace velmorrith::extract::code
