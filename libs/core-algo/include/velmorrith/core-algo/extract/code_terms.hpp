#pragma once
// Code terms: the keyword vocabulary of code chunks and of questions about code.
//
// A term is a non-empty run of lower-case ASCII letters and digits: a part of an identifier
// (split at underscores, case changes and digit runs), lightly stemmed, or a short acronym of
// neighbouring parts, so that read_file_handle and readFileHandle meet on the same terms.
// A fixed list of stop terms ("the", "get", "user", ...) is never kept.
//
// All functions are pure and safe to call from any thread.

#include <string>
#include <string_view>
#include <vector>

namespace velmorrith::code_terms {

// Appends the terms of `text` to `out` (with acronyms of 2 and 3 neighbouring parts when
// `with_acronyms` is set), then removes every stop term from the whole of `out`, including
// terms appended by earlier calls.
void split_code_terms(std::string_view text, bool with_acronyms, std::vector<std::string>& out);

// The stored code-terms text of a code chunk: its terms, the path's terms twice, and the terms
// of short quoted pieces, joined by single spaces (may be empty).
std::string code_index_terms(std::string_view path, std::string_view text);

// The distinct terms of a question (no acronyms), in order of first occurrence.
std::vector<std::string> query_term_set(std::string_view query);

// Whether a candidate's stored code-terms text holds enough of the query terms:
// at least min(n, max(2, ceil(2n/3))) of the n terms; false for no terms.
bool term_overlap(const std::vector<std::string>& query_terms, std::string_view candidate_terms);

}  // namespace velmorrith::code_terms
