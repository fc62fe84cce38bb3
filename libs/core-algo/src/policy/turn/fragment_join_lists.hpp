#pragma once
// Word lists of fragment joining (lower-case, compared byte for byte).

#include <string_view>

namespace velmorrith::fragment_join::lists {

// First word of a fragment that continues a pending question ("an" is written "and").
inline constexpr std::string_view kConnectors[] = {"and", "or", "vs", "versus", "an"};

// Words that mark a question about a choice between options.
inline constexpr std::string_view kComparisonWords[] = {
    "pick",     "differ",     "choose",     "better",     "compare",     "contrast",   "tradeoff",
    "tradeoffs", "trade-off", "difference", "comparison", "trade-offs", "differences", "distinguish"};

// Words that show the options are already named.
inline constexpr std::string_view kAlternativeMarkers[] = {"&", "or", "vs", "versus", "and"};

}  // namespace velmorrith::fragment_join::lists
