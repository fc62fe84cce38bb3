#pragma once
// Whether a text ends like a finished turn: the one turn-text test that the endpointer
// (transcription) shares with the turn policy (core-algo), kept here so that neither library
// reaches into the other for it. The rest of the turn-text tests live with the turn policy.
// Pure; never fails; any thread.

#include <string_view>

namespace velmorrith::turn_text {

namespace lists {
// The words a final "." may close without ending the sentence ("Meet Dr."). Lower-case ASCII;
// compared with the last word once its ASCII capitals are lowered.
inline constexpr std::string_view kPeriodAbbreviations[] = {"approx", "mrs", "etc", "e.g", "i.e",
                                                            "mr",     "ms",  "dr",  "vs",  "no"};
}  // namespace lists

// Whether the text ends like a finished turn by its final punctuation: "?", "!", U+3002,
// U+FF01, U+FF1F, or a "." that does not follow a digit or an abbreviation such as "Mr".
[[nodiscard]] bool is_complete_turn(std::string_view text);

}  // namespace velmorrith::turn_text
