#pragma once
// Word sets and spelled-number tokens of practice's answer comparison. Pure; any thread.

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

namespace velmorrith::quiz {

// The distinct words of the text after ASCII lower-casing: pieces between characters that are
// not alphanumeric (ASCII letters and digits, alphabetic from U+00AA, numeric from U+00B2).
std::unordered_set<std::string> word_set(std::string_view text);

// When a number is pending, appends thousands + current in decimal digits as a numeric token;
// in every case resets both parts and the pending flag.
void flush_spelled_number(std::vector<std::string>& tokens, std::vector<bool>& numeric, std::uint64_t& thousands,
                          std::uint64_t& current, bool& pending);

}  // namespace velmorrith::quiz
