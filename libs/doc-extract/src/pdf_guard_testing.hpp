#pragma once
// The PDF guard's readings of stream dictionaries, for the tests that compare them with what
// qpdf decodes, and the work of its page tree walk.
#include <qpdf/QPDFObjectHandle.hh>

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "velmorrith/doc-extract/pdf_guard.hpp"

namespace velmorrith::pdf_guard::testing {

// A stream dictionary as the guard reads it from the loaded document.
StreamFilters filters_of_dictionary(QPDFObjectHandle dict);

// Every stream the guard's pass over the file's bytes finds: its data and its filters.
std::vector<std::pair<std::string, StreamFilters>> raw_streams(std::string_view bytes);

// The steps (page tree entries met) of this thread's last walk of a page tree.
std::uint64_t page_tree_steps();

}  // namespace velmorrith::pdf_guard::testing
