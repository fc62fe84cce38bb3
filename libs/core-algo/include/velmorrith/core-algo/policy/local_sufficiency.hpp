#pragma once
// Word filters of the local sufficiency test. Pure; any thread.

#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

namespace velmorrith::local_sufficiency {

// The question words of at least two characters that are not sufficiency stop words, each
// once, at its first position.
std::vector<std::string> question_words(std::vector<std::string> words);

// Adds the text's identifier words to `out`: the pieces between characters that are neither
// alphanumeric nor "_", lower-cased ("MaxRetries" -> "maxretries", "max_retries" stays whole).
void identifier_words(std::string_view text, std::unordered_set<std::string>& out);

}  // namespace velmorrith::local_sufficiency
