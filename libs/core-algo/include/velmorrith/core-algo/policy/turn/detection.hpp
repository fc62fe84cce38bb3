#pragma once
// Question detection: judges one utterance of the live transcript as likely a question to
// answer, likely not a question, or uncertain. A fixed cascade of English word-list tests (with
// one Japanese stage first); no model, no state; the first stage that decides ends the call.
// Text that no stage recognises (most non-English text, fragments) is uncertain.
// Pure functions; the transcript pump and the live-answer threads call them concurrently.

#include <string_view>

#include "velmorrith/core-algo/policy/turn/detection_words.hpp"
#include "velmorrith/core-algo/policy/turn/question_shape.hpp"
#include "velmorrith/core-algo/policy/turn/records.hpp"
#include "velmorrith/core-algo/policy/turn/statement_cues.hpp"

namespace velmorrith::detection {

using turn_policy::QuestionTier;

// Total on any text: never fails. Calls itself at most once (for a tag question such as
// "We should shard by tenant, you know?", judged by its head).
QuestionTier classify_question(std::string_view text);

// The cascade's last look at an utterance that the embedding classifier called a question
// although classify_question left it uncertain: true when its words read as a statement or
// report ("The build is green", "2019 was released"), so the embedding verdict is not trusted;
// false when they raise no objection. `text` is the utterance as received. Total; never fails.
bool lexical_question_check(std::string_view text);

// "Uh-huh.", "Okay", "Got it.": the whole utterance only acknowledges what was said (the
// bare-acknowledgement list, under four words once normalised). Total; never fails.
bool is_bare_acknowledgement(std::string_view text);

// The stage tests. Word arguments are word lists of the normalised (lower-cased) utterance;
// text arguments are the normalised utterance unless said otherwise.

// "if the node fails, what happens": "if", then a wh-word followed by an auxiliary or
// "happens" at a position from 2 to the next-to-last.
bool is_conditional_question(Words words);
// The words after the leading opening fillers.
Words skip_opening_fillers(Words words);
// "was completed", "is like", "were we'd": a copula followed by a participle or contraction.
bool is_copula_statement(Words words);
// "i'm curious how ...", "i wonder ...", "i want to know ...", "i want an example".
bool is_indirect_question(Words words);
// "tell me how/why/about ..." within the first four alphanumeric runs.
bool has_tell_me_prompt(std::string_view text);
// "i will you ..." (a misheard "will you").
bool is_i_will_you_request(std::string_view text);
// "right a function that ...", "ride an ..." (a misheard "write").
bool is_misheard_write_request(std::string_view text);
// "let's say ...", "lets assume ...".
bool is_hypothetical_setup(Words words);
// `text` is the trimmed utterance: it starts with an ASCII lower-case letter, does not open
// with "i" or "i'...", and ends with ".".
bool is_lowercase_statement(std::string_view text);
// "john's", "its".
bool is_possessive(std::string_view word);
// Some word is "or", or a word of at least 3 bytes starts with "you".
bool has_choice_or_second_person(Words words);

}  // namespace velmorrith::detection
