#pragma once
// Text preparation of the sentence support of practice coverage. Pure; any thread.

#include <string>
#include <string_view>

namespace velmorrith::sentence_support {

// The text without the commas that stand between two ASCII digits ("1,250,000" -> "1250000").
std::string drop_digit_commas(std::string_view text);

}  // namespace velmorrith::sentence_support
