#pragma once
// Word tests that tie an utterance to the question just asked or to earlier turns: how texts
// are cut into words and content words, the clarification, self-correction and restatement
// tests, and the follow-up and back-reference relations. English word lists only.
// Pure functions without state or failure; any thread. Some run while the caller holds a
// history lock, so each stays linear in its texts.

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace velmorrith {

// Whether a text ends like a finished sentence: always when `forced`; otherwise the text trimmed
// of white space has at least 10 characters and ends in ".", "!", "?", "`" or ")".
bool ends_like_sentence(std::string_view text, bool forced);

// Whether the text's last character is one of the three. Callers pass a non-empty text.
bool ends_with_any(std::string_view text, char32_t c1, char32_t c2, char32_t c3);

namespace detection {
// A copy with every U+2019 replaced by the ASCII apostrophe; nothing else changes.
std::string replace_curly_apostrophes(std::string_view text);
}  // namespace detection

namespace clarify {

using Words = std::vector<std::string>;
using WordView = std::span<const std::string>;

// White-space pieces trimmed at both ends of everything that is neither alphanumeric nor "-"
// nor "'", lower-cased, empty pieces dropped.
Words words(std::string_view text);

// The words that carry meaning: trailing "'s" removed (repeatedly), stop words dropped, and all
// trailing "s" removed from words of 4 bytes or more ("limits" -> "limit", "process" -> "proce").
Words content_words(WordView words);
inline Words content_tokens(WordView w) { return content_words(w); }

// A word without any trailing "'s".
std::string_view strip_possessive(std::string_view word);

// Whether the phrase (pieces between single spaces) occurs as a run of whole words.
bool contains_phrase(WordView words, std::string_view phrase);

// ---- the first three non-filler words, and two word-list predicates
Words first_non_fillers(WordView words);
bool has_pronoun(WordView words);
bool has_auxiliary(WordView words);

// ---- clarification, self-correction and restatement

// The utterance restates the previous question ("i was asking about ..." with only words of it).
bool restates_previous(std::string_view utterance, std::string_view previous);

// The cleaned clarification the utterance adds to the previous question, or nothing. `quick`:
// it came at most 3 s after the question.
std::optional<std::string> merge_clarification(std::string_view utterance, std::string_view previous, bool quick);

// The previous (unfinished) question completed by the utterance, or nothing. A previous question
// that ends in "?", or in "." or "!" after a clause that reads finished, is not unfinished.
std::optional<std::string> self_correction(std::string_view utterance, std::string_view previous);

// The utterance opens, after fillers, with a greeting, thanks or a goodbye ("Hi", "Okay,
// bye-bye", "Take care", "Nice talking to you"): it never clarifies or completes a question.
bool is_pleasantry(std::string_view text);

// The utterance answers the question before it rather than narrowing it: after fillers it opens
// with a subject of its own account or statement ("i usually only go about a mile or two",
// "it's mostly the traffic") and holds no marker of what the speaker meant ("I need the staging
// one, I mean" still clarifies), or it opens with an answer word ("yes", "probably"), or it widens
// or hedges instead of narrowing ("just about any kind of music", "only about a mile"). A
// condition clause ("if we use Postgres") is never a reply.
bool reads_as_reply(std::string_view utterance);

// The text after a leading phrase (matched case-insensitively, whole word), without the spaces,
// commas, hyphens and colons that follow it; nothing when the text does not start with it.
std::optional<std::string> strip_lead_phrase(std::string_view text, std::string_view phrase);

// ---- follow-up and back-reference relations

// Same content words once each text's spelled-out phrases are folded with the other's acronyms;
// false when neither text holds an acronym.
bool same_question(std::string_view a, std::string_view b);

// What the same-question test reads of one text, for callers that compare one text with many.
struct QuestionForm {
  Words acronyms;
  Words content;  // content words, unfolded
};
QuestionForm question_form(std::string_view text);
bool same_question(const QuestionForm& a, const QuestionForm& b);

// Tokens of 2 to 5 ASCII capitals (edges trimmed of non-alphanumerics), lower-cased, in order.
Words acronyms(std::string_view text);
bool has_acronym(std::string_view text);  // !acronyms(text).empty(), without allocating
// Replaces, for each acronym in turn, the first run of words whose initials spell it.
Words fold_acronyms(Words words, WordView acronyms);

// What a question asks about: its content words without the words that frame a question
// ("tell", "know", "explain", wh-words) and without negations, ordinals and number words as
// digits ("2nd" and "second" -> "2").
Words subject_words(std::string_view text);

// Each list holds a subject word that the other lacks, word forms compared by their root
// ("install" and "installation", "stable" and "unstable" agree). A list that only adds words to
// the other ("the cache" and "the shared cache") does not differ.
bool subject_words_differ(WordView a, WordView b);

// The two questions ask about different things although a sentence embedding may place them
// close: "What does the unstable distribution contain?" against "What does the testing
// distribution contain?". Rephrasings with the same subject words do not differ.
bool asks_about_other_subject(std::string_view earlier, std::string_view question);

// The question names a subject of its own that the previous question does not share: at least
// three subject words, none of them (by root) the previous question's. A pronoun in it ("is it
// possible to run the testing distribution on a laptop") points into the question itself.
bool names_own_subject(std::string_view question, std::string_view previous);

// The text announces the next item ("okay so next question", "moving on to hiring").
bool has_sequence_marker(std::string_view text);

// The terms after (or before) a back-reference cue ("going back to the pricing model");
// nothing when there are none.
std::optional<Words> back_reference_terms(std::string_view text);

// The share of the terms found among the text's words (trailing "s" ignored), 0..1.
double back_reference_score(std::string_view text, WordView terms);

// A "why" question sharing a content word with the other text.
bool why_links(std::string_view utterance, std::string_view other);

// A demonstrative whose next words point at a content word of the other text.
bool demonstrative_links(std::string_view utterance, std::string_view other);

// At least three words, the last "then".
bool ends_with_then(std::string_view text);

// Two to four words: a question word first, "it", "that", "this" or "them" last.
bool is_elliptical_follow_up(std::string_view text);

// A turn that opens with "like i said", "as i mentioned" and the like.
bool is_self_reference(std::string_view text);

}  // namespace clarify
}  // namespace velmorrith
