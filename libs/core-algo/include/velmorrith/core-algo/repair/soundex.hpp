#pragma once
// American Soundex over the ASCII letters of a word. Pure; any thread.

#include <string>
#include <string_view>

namespace velmorrith::repair {

// The Soundex code of `word`: its first ASCII letter upper-cased and up to three digits
// (b f p v: 1; c g j k q s x z: 2; d t: 3; l: 4; m n: 5; r: 6), padded with "0" to four
// characters. Every character that is not an ASCII letter is dropped first. A digit equal to
// the previous one (the first letter's own code included) is not repeated unless a vowel
// (a e i o u y) stood between them; "h" and "w" do not separate. Empty when the word holds no
// ASCII letter. "Robert" and "Rupert" give R163, "Ashcraft" A261, "Tymczak" T522.
std::string soundex(std::string_view word);

}  // namespace velmorrith::repair
