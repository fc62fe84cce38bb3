#pragma once
// Names of several capitalised words in a question ("Jane Doe", "Acme Cloud Backup"), the
// name-word test and the light stemmer that the answer-side text tools share. Lower-casing is
// the full Unicode mapping; upper- and lower-case are the Unicode Uppercase and Lowercase
// properties. Pure; any thread.

#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace velmorrith::name_parts {

// At least 2 characters, some lower-case character, an upper-case first character, no ASCII
// digit, and not a month or day name ("Jane" yes; "UNESCO", "R2D2", "May" no).
bool is_name_word(std::string_view word);

// Light stemmer over lower-case words of 5 or more characters: drops "ing", else "ed"/"es",
// else a final "s", and then a final "e" ("naming", "names" -> "nam"; "reports" -> "report").
// Shorter words come back unchanged. The result is always a prefix of the word.
std::string light_stem(std::string_view word);

// Whether some text holds the lower-cased part, byte for byte as written, between a start, a
// white space, "(", a double quote or "'" and an end, a white space or one of . , ; : ! ? ) " '.
bool mentions_name_part(std::span<const std::string> texts, std::string_view part);

// One flag per sentence: set when the sentence speaks of the first part of a name that the
// question spells in full, while another sentence holds a later part of it.
std::vector<bool> partial_name_flags(std::string_view question, std::span<const std::string> sentences);

// The question's words for names: the white-space pieces trimmed of non-alphanumeric
// characters at both ends and of a final "'s" or "’s"; empty words stay.
std::vector<std::string_view> name_words(std::string_view text);

}  // namespace velmorrith::name_parts
