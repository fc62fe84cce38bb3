#pragma once
// The answer the road from a question over the local index comes to (search_answer.hpp): the
// card, the flags it is offered with, the match bands and the hits it was drawn from. Apart from
// the road so that what reads an answer (the evidence filter, the live answer) needs only the
// record. A plain value; any thread.

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "retrieval/local_search.hpp"
#include "wire/wire.hpp"
#include "wire/wire_retrieval.hpp"

namespace velmorrith::desktop::retrieval {

// The card is the wire record itself: one type, one writer.
using InstantCard = wire::InstantCard;

// The result of the live road (and of the answering core).
struct SearchAnswer {
  std::optional<double> confidence;               // the top candidate score of an answer
  std::vector<wire::PassageMatchBand> match_bands;  // one per hit (while features last), hit order
  std::optional<InstantCard> instant_card;
  bool closest_only = false;
  bool closest_only_private = false;
  bool card_is_passage = false;    // the answer carries a subject mismatch
  bool card_passage_kept = false;  // ... and its passage stays in the evidence all the same
  bool relevant = false;
  bool marginal = false;
  bool weak = false;
  wire::AnswerPath answer_path = wire::AnswerPath::instant_then_refine;
  std::vector<LocalHit> hits;      // the first-search hits, then the bridge hits
  std::string normalized_question;
  std::size_t first_search_hits = 0;
};

}  // namespace velmorrith::desktop::retrieval
