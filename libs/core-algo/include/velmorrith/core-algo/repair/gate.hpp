#pragma once
// The transcript-repair gate: accepts a proposed repair of a transcript line only when every
// change looks like a correction of a misrecognised word (a sound-alike replacement, or with
// note terms a sound-alike join of heard words into a note term or split of one heard word
// into a multi-word note term). Also the repair hint of the live answer. Pure; any thread.

#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <variant>

namespace velmorrith::repair {

struct Unchanged {
  bool operator==(const Unchanged&) const = default;
};
struct Accepted {
  std::string repaired;  // the proposed text, byte for byte
  bool operator==(const Accepted&) const = default;
};
struct Rejected {
  std::string reason;
  bool operator==(const Rejected&) const = default;
};
using RepairVerdict = std::variant<Unchanged, Accepted, Rejected>;

// Longest text, in words, that the alignment gate takes. The alignment table grows with the
// product of the two word counts; a longer call with note terms and different word counts
// goes to the word-for-word gate, which rejects it on its word counts.
inline constexpr std::size_t kMaxAlignedWords = 256;

RepairVerdict gate_transcript_repair(std::string_view original, std::string_view proposed,
                                     std::span<const std::string> notes_terms);

// Same letters ignoring ASCII case, the same non-empty Soundex code, or a matching Double
// Metaphone code (first primary against second primary or alternate, first alternate against
// second primary), after trimming non-alphanumeric characters.
bool sounds_alike(std::string_view a, std::string_view b);

// The alphanumeric characters, lower-cased, with nothing between them ("gRPC-Web client" ->
// "grpcwebclient").
std::string normalize_term(std::string_view text);

// The term keys of the note terms, of their white-space pieces and of the pieces' hyphen
// parts, keeping only keys of more than 2 characters.
std::unordered_set<std::string> long_notes_terms(std::span<const std::string> notes_terms);

struct RepairHint {
  bool misheard_term = false;   // a word shares its Soundex code with a term it is not
  bool weak_retrieval = false;  // the score is below 0.0125
};

RepairHint repair_hint(std::string_view text, std::span<const std::string> terms, double score);

}  // namespace velmorrith::repair
