#pragma once
// Question classes: yes-or-no tests about a spoken or typed question, decided by fixed
// regular expressions that are compiled once per process and shared read-only by all threads.

#include <string_view>

namespace velmorrith::question_class {

// Whether the question asks about the user's own code or organisation: at ASCII word
// boundaries of the lower-cased question, "our", "my", "this" followed by one space and
// "codebase", "project", "repo", "repository", "system", "api" or "service", or "the company's"
// (also written "the companys").
bool asks_own_codebase(std::string_view question);

}  // namespace velmorrith::question_class
