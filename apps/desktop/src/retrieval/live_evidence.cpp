/*
 * Builds the instant-answer card and the evidence list from retrieved hits, and reads a query in
 * the light of the previous question. Card building starts in select_evidence, which calls
 * card_of_hit for the chosen hit and again for its companion. filter_evidence works from a
 * finished card in the answer record and matches it to hits by chunk id, so the ids must still be
 * those of the hits passed in. The two follow-up functions touch no hits; they compare rewrites
 * made with and without the previous question. No state is kept between calls.
 */
#include "retrieval/live_evidence.hpp"

#include <algorithm>
#include <array>

#include "velmorrith/core-algo/extract/text.hpp"
#include "velmorrith/core-algo/policy/answer/instant_answer_words.hpp"
#include "velmorrith/core-algo/policy/turn/normalize.hpp"
#include "velmorrith/support/unicode.hpp"

namespace velmorrith::desktop::retrieval {

namespace {

// A hit with an origin other than these two is not allowed as evidence, and its card is marked as
// kept local.
constexpr std::string_view kSyncedBundle = "synced_bundle";
constexpr std::string_view kLocalFolder = "local_folder";

std::string trimmed_end(std::string_view s) { return std::string(unicode::trim_end(s)); }

// The pointer borrows from the hit and is good only while the hit lives unchanged. Hits from
// search_local carry neighbours for the first three at most, so later ones give null here.
const std::string* next_text(const LocalHit& hit) {
  if (!hit.neighbours || !hit.neighbours->after) return nullptr;
  return &*hit.neighbours->after;
}

// The grant id that makes a local-folder hit readable by cloud AI, when it has one.
const std::string* usable_grant(const LocalHit& hit) {
  if (hit.hit.origin != kLocalFolder || !hit.cloud_read_grant_id || hit.cloud_read_grant_id->empty()) return nullptr;
  return &*hit.cloud_read_grant_id;
}

}  // namespace

bool is_allowed_hit(const LocalHit& hit) {
  return hit.hit.origin == kSyncedBundle || usable_grant(hit) != nullptr;
}

InstantCard card_of_hit(const LocalHit& hit, std::string_view answer_text) {
  InstantCard c;
  c.chunk_id = hit.hit.id;
  c.text = std::string(answer_text);
  c.context_header = hit.hit.context_header;
  c.passage = trimmed_end(hit.hit.text);
  // An answer taken from the chunk that follows shows both chunks.
  if (const std::string* next = next_text(hit);
      next && !answer_text.empty() && hit.hit.text.find(answer_text) == std::string::npos) {
    // With the hit text "Fee is 5.\n", the next chunk "Due in May.\n" and the answer "Due in May",
    // the passage becomes "Fee is 5.", an empty line, then "Due in May." An answer that straddles
    // both chunks is not found in the first either, so it also gets the join.
    c.passage += "\n\n";
    c.passage += unicode::trim_end(*next);
  }
  // Independent of cloud_read below: a local-folder hit with a grant has both flags set.
  c.kept_local = hit.hit.origin != kSyncedBundle;
  c.relative_path = hit.hit.relative_path;
  c.source_id = hit.hit.source_id;
  if (const std::string* grant = usable_grant(hit)) {
    c.cloud_read = true;
    c.cloud_read_grant_id = *grant;
  }
  c.page = hit.hit.page;
  c.code = hit.hit.code;
  c.read_with_cloud = hit.hit.read_with_cloud;
  return c;
}

InstantCard select_evidence(std::span<const LocalHit> hits,
                            std::span<const instant_answer::AnswerPassage> passages, std::string_view question,
                            const instant_answer::AnswerText& selection) {
  InstantCard card = card_of_hit(hits[selection.passage], selection.text);
  if (selection.companion) {
    card.bridge = std::make_unique<InstantCard>(card_of_hit(hits[selection.companion->passage], selection.companion->text));
  }
  // The index comes from the passages, so it is checked against the hits before use; one out of
  // range leaves older_version unset.
  if (auto older = instant_answer::older_version_of(passages, question, selection.passage); older && *older < hits.size()) {
    card.older_version = hits[*older].hit.relative_path;
  }
  return card;
}

EvidencePassage evidence_of_hit(const LocalHit& hit, std::string text) {
  EvidencePassage p;
  p.chunk_id = hit.hit.id;
  p.text = std::move(text);
  p.context_header = hit.hit.context_header;
  p.origin = hit.hit.origin;
  p.source_id = hit.hit.source_id;
  // Copied as it stands, even when absent or empty. filter_evidence calls this for allowed hits
  // only, so its local-folder passages do carry a non-empty grant.
  if (hit.hit.origin == kLocalFolder) p.grant_id = hit.cloud_read_grant_id;
  p.relative_path = hit.hit.relative_path;
  p.page = hit.hit.page;
  p.code = hit.hit.code;
  p.read_with_cloud = hit.hit.read_with_cloud;
  return p;
}

std::vector<EvidencePassage> filter_evidence(std::span<const LocalHit> hits, std::size_t first_search_hits,
                                             const SearchAnswer& answer, std::string_view question) {
  const InstantCard* card = answer.instant_card ? &*answer.instant_card : nullptr;
  const std::string* excluded = nullptr;
  // A question such as "why is it late" keeps the passage even when the card is an unkept
  // mismatch. The pointer borrows from the answer, which outlives the loop below.
  if (card && answer.card_is_passage && !answer.card_passage_kept && !starts_with_reason_cue(question)) {
    excluded = &card->chunk_id;
  }
  auto is_excluded = [&](const LocalHit& h) { return excluded && h.hit.id == *excluded; };
  // Without a card nothing past the first-search hits gets in.
  auto admitted = [&](const LocalHit& h) {
    return card && (h.hit.id == card->chunk_id || (card->bridge && h.hit.id == card->bridge->chunk_id));
  };
  // The card's hit is shown as the card shows it, when that differs from its trimmed text.
  auto text_of = [&](const LocalHit& h) {
    // They differ when card_of_hit joined the next chunk. When only trailing white space sets the
    // two apart, the hit's own text is used untrimmed.
    if (card && h.hit.id == card->chunk_id && card->passage != unicode::trim_end(h.hit.text)) return card->passage;
    return h.hit.text;
  };
  const std::size_t first = std::min(first_search_hits, hits.size());
  std::vector<EvidencePassage> out;
  for (std::size_t i = 0; i < hits.size(); ++i) {
    const LocalHit& h = hits[i];
    // The consent test comes before the card is considered, so being the card's source does not
    // let a hit in. Hits keep their order, and repeated ids are not merged.
    if (!is_allowed_hit(h) || is_excluded(h)) continue;
    if (i >= first && !admitted(h)) continue;
    out.push_back(evidence_of_hit(h, text_of(h)));
  }
  return out;
}

bool starts_with_reason_cue(std::string_view question) {
  const auto words = unicode::split_white_space(question);
  auto word = [&](std::size_t i) {
    // A missing word reads as an empty string, which matches no cue, so empty and one-word
    // questions need no separate check.
    return i < words.size() ? unicode::to_lower(text::trim_non_alnum(words[i])) : std::string();
  };
  const std::string first = word(0);
  if (first == "since" || first == "given") return true;
  const std::string second = word(1);
  // "Now, that failed" passes because the comma is trimmed off first; "why not" fails because
  // "not" is not in the list below.
  if (first == "now") return second == "that";
  if (first != "why") return false;
  static constexpr std::array<std::string_view, 8> kAfterWhy{"do", "is", "did", "are", "was", "does", "were", "must"};
  return std::find(kAfterWhy.begin(), kAfterWhy.end(), second) != kAfterWhy.end();
}

std::string contextual_question(std::string_view question, std::optional<std::string_view> previous) {
  std::string plain = normalize::rewrite_follow_up(question, std::nullopt);
  if (!previous) return plain;
  // Equal rewrites mean the previous question added nothing, so this is no follow-up. Otherwise a
  // cleaned previous question "notice period" and a plain "how long" give "notice period how
  // long".
  if (normalize::rewrite_follow_up(question, previous) == plain) return plain;
  const std::string before = normalize::rewrite_follow_up(*previous, std::nullopt);
  if (before.empty()) return plain;
  return before + " " + plain;
}

std::pair<std::string, std::string> normalize_search_query(std::string_view query,
                                                           std::optional<std::string_view> previous) {
  if (previous) {
    std::string with = normalize::rewrite_follow_up(query, previous);
    // The same follow-up test as in contextual_question, but here the rewrite itself becomes the
    // search text. When it fails, the query is returned uncleaned.
    if (with != normalize::rewrite_follow_up(query, std::nullopt)) {
      return {std::move(with), contextual_question(query, previous)};
    }
  }
  return {std::string(query), std::string(query)};
}

}  // namespace velmorrith::desktop::retrieval
