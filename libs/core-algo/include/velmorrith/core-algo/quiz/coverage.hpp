#pragma once
// Coverage scoring of practice answers: word-level services. Pure; any thread.

#include <string>
#include <string_view>

namespace velmorrith::coverage {

// A light stemmer, by byte length: a word of 7 or more bytes loses a final "ing"; otherwise
// one of 6 or more loses a final "ed"; otherwise one of 5 or more loses a final "s" that does
// not end "ss". Only the first rule that applies is used; shorter words stay unchanged.
std::string stem(std::string_view word);

}  // namespace velmorrith::coverage
