#pragma once
// What the user is shown of the retrieved material: the instant-answer card built from the
// passage the instant answer chose (with its optional bridge card and the older version it
// supersedes), the evidence list that only ever holds passages the user let cloud AI read
// (synced bundles, or local folders with a cloud-read grant), and the query of the
// best-passage command read in the light of the previous question.
//
// Pure functions over borrowed hits; any thread; none fails.

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "retrieval/local_search.hpp"
#include "retrieval/search_answer_record.hpp"
#include "velmorrith/core-algo/extract/answer_records.hpp"
#include "wire/wire_retrieval.hpp"

namespace velmorrith::desktop::retrieval {

// The evidence record is the wire record itself, as the card is: one type, one writer.
using EvidencePassage = wire::EvidencePassage;

// A hit that may be shown as evidence or counted as an answer source: a synced bundle's, or a
// local folder's with a present, non-empty cloud-read grant id. Origins compare byte for byte.
[[nodiscard]] bool is_allowed_hit(const LocalHit& hit);

// The card of one hit for an answer text: the passage is the hit's text without trailing white
// space, joined by an empty line to its next chunk's (also trimmed at the end) when the hit
// carries that chunk and the non-empty answer text does not occur in the hit's own text. No
// bridge, no older version.
[[nodiscard]] InstantCard card_of_hit(const LocalHit& hit, std::string_view answer_text);

// The card of the instant answer's selection: `selection.passage` is the chosen hit,
// `selection.companion` (when present) the bridge selection; "olderVersion" is the relative
// path of the hit that `instant_answer::older_version_of` names. REQUIRES: both indices are
// below hits.size() (one passage per hit).
[[nodiscard]] InstantCard select_evidence(std::span<const LocalHit> hits,
                                          std::span<const instant_answer::AnswerPassage> passages,
                                          std::string_view question, const instant_answer::AnswerText& selection);

// The evidence passage of one hit, with the text it is shown with.
[[nodiscard]] EvidencePassage evidence_of_hit(const LocalHit& hit, std::string text);

// The evidence of an answer: the allowed first-search hits, then the allowed bridge hits that
// the card (or its bridge card) is made from; the card's own passage is left out when the card
// is a mismatched passage that was not kept and the question opens without a reason cue. The
// card's hit is shown with the card's passage when that differs from its trimmed text.
// `first_search_hits` is clamped to hits.size().
[[nodiscard]] std::vector<EvidencePassage> filter_evidence(std::span<const LocalHit> hits,
                                                           std::size_t first_search_hits,
                                                           const SearchAnswer& answer,
                                                           std::string_view question);

// The first two whitespace words, trimmed of non-alphanumerics at both ends and lower-cased,
// are "now that", or "why" and one of do, is, did, are, was, does, were, must; or the first is
// "since" or "given".
[[nodiscard]] bool starts_with_reason_cue(std::string_view question);

// The question read as a follow-up of the previous one: the previous question, a blank and the
// question, both cleaned; the plain cleaned question when it is no follow-up.
[[nodiscard]] std::string contextual_question(std::string_view question, std::optional<std::string_view> previous);

// (search text, question text) of the best-passage command: the follow-up rewrite and the
// contextual question when the previous question changes the rewrite; else the query twice.
[[nodiscard]] std::pair<std::string, std::string> normalize_search_query(std::string_view query,
                                                                         std::optional<std::string_view> previous);

}  // namespace velmorrith::desktop::retrieval
