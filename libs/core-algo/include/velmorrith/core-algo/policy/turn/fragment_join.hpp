#pragma once
// Fragment joining: glues recogniser finals of one audio source back into utterances.
//
// A speech recogniser ends a final result at every pause, so one spoken question often
// arrives in pieces. Per source the joiner keeps the latest unfinished utterance for up to
// 5.0 s so that its continuation can be appended, and holds back a comparison question that
// still lacks its options ("What's the difference between Postgres?") for up to 4.0 s so that
// a short continuation ("and MySQL.") can complete it. Sources never mix.
//
// Thread safety: the FragmentJoiner belongs to the transcript pump thread; the functions below
// hold no lock. join_pair, awaits_options and fragment_words are pure.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "velmorrith/core-algo/policy/turn/records.hpp"

namespace velmorrith::fragment_join {

using turn_policy::AudioSource;
using turn_policy::FragmentJoiner;
using turn_policy::Instant;

// A pending question is joined with the next final of its source only when at most this old,
// and flush_due releases it once older.
inline constexpr double kJoinWindowSecs = 4.0;
// A recent unfinished utterance is continued by the next final of its source only when at
// most this old.
inline constexpr double kContinuationWindowSecs = 5.0;
// A final can complete a pending question only with 1 to this many white-space words.
inline constexpr std::size_t kMaxFragmentWords = 6;

struct SourcedText {
  AudioSource source;
  std::string text;
  bool operator==(const SourcedText&) const = default;
};

// Handles one final transcript of `source` heard at `now`. Returns zero, one or two utterances
// of that source, oldest first, each ready for question splitting. Malformed UTF-8 in `text` is
// replaced by U+FFFD before it is stored or returned.
std::vector<std::string> join_fragments(FragmentJoiner& joiner, AudioSource source, std::string_view text,
                                        Instant now);

// Releases every pending question (mic first, then loopback) that is strictly older than the
// join window at `now`. The recent slots are not touched.
std::vector<SourcedText> flush_due(FragmentJoiner& joiner, Instant now);

// Joins a held question with a short continuation: "...between Postgres?" + "and MySQL."
// gives "...between Postgres and MySQL?". Absent when the fragment does not continue it.
std::optional<std::string> join_pair(std::string_view held_question, std::string_view fragment);

// Whether a finished question should wait for its options: it ends with "?" and either ends
// with "vs"/"versus" or names one to four words after "between" in a comparison, without any
// of "&", "or", "vs", "versus", "and".
bool awaits_options(std::string_view text);

// The text cut at white space, each piece trimmed of everything but letters, digits and "&",
// lower-cased; empty pieces dropped.
std::vector<std::string> fragment_words(std::string_view text);

}  // namespace velmorrith::fragment_join
