#pragma once
// Coverage scoring of practice answers: word-level services. Pure; any thread.

#include <array>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace velmorrith::coverage {

// A light stemmer, by byte length: a word of 7 or more bytes loses a final "ing"; otherwise
// one of 6 or more loses a final "ed"; otherwise one of 5 or more loses a final "s" that does
// not end "ss". Only the first rule that applies is used; shorter words stay unchanged.
std::string stem(std::string_view word);

// Unit abbreviations and the unit names they stand for.
inline constexpr std::array<std::pair<std::string_view, std::string_view>, 10> kUnitNames = {{
    {"min", "minute"}, {"mins", "minute"}, {"sec", "second"}, {"secs", "second"}, {"hr", "hour"},
    {"hrs", "hour"}, {"ms", "millisecond"}, {"mb", "megabyte"}, {"gb", "gigabyte"}, {"kb", "kilobyte"}}};

// Each token equal (case-sensitive) to a unit abbreviation becomes its unit name.
std::vector<std::string> unit_words(std::vector<std::string> tokens);

// The lines that are no Markdown heading, no title line, and hold more than two words.
std::vector<std::string> body_lines(std::vector<std::string> lines);

// The item texts (the second string of each item) that hold an alphanumeric character and are
// not list numbers ("12.", "4)"): only ASCII digits once trailing "." and ")" are removed.
std::vector<std::string> item_texts(std::vector<std::pair<std::string, std::string>> items);

// The first character of each run of alphanumeric characters, in order.
std::vector<char32_t> word_initials(std::string_view text);

}  // namespace velmorrith::coverage
