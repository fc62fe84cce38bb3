#pragma once
// Word filters of the answer checks. Pure; any thread.

#include <string>
#include <vector>

namespace velmorrith::answer_check {

// Keeps, in order, the candidate terms that name something the reference words lack: a term
// with a lower-case letter whose words (lower-cased runs of alphanumerics and "-") either
// include one that is not a reference word and holds an ASCII digit, or include no reference
// word at all.
std::vector<std::string> missing_terms_filter(std::vector<std::string> terms, const std::vector<std::string>& reference);

}  // namespace velmorrith::answer_check
