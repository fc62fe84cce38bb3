#pragma once
// Rewrites of a spoken question for search. A long question often carries a lead-in ("We moved
// billing to Europe last year. How does it handle refunds now?"); these functions cut it into
// lead-in and question clause, carry names from the lead-in into the clause's pronouns, find an
// announced change of topic, and build the texts the answer path searches with.
// Pure functions; any thread. Results own their text except QuestionSplit::lead_in.

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace velmorrith::live_pipeline {

struct QuestionSplit {
  std::string question;            // the clause, its first character upper-cased
  std::vector<std::string> words;  // the clause's words, trimmed to letters, digits and "'", lower-cased
  std::string_view lead_in;        // the trimmed input before the separator (a view into the input)
  bool sentence_break = false;     // the separator was ": ", ". " or "! " rather than ", "
};

// The final question clause of a question of 12 or more words that ends with "?", cut at the
// rightmost ", ", ": ", ". " or "! " after which (leading fillers stripped) a question opener
// or a preposition and a wh-word follow ("..., and which one ...", "... . In which ...").
std::optional<QuestionSplit> split_question_clause(std::string_view text);

// The capitalised words of a lead-in that read as names, in order and without repeats: not the
// first word nor a word opening a sentence, a possessive "'s" dropped, "I" and its
// contractions excluded.
std::vector<std::string> capitalised_terms(std::string_view lead_in);

// The clause alone when the lead-in carries nothing a search needs: no digit, no name, no "?",
// and a clause without pronouns that lean on it.
std::optional<std::string> strip_lead_in(std::string_view text);

// (clause, clause with "it"/"they"/"them" replaced by the lead-in's names and "its"/"their" by
// the names and "'s"), after a sentence break; nothing when no pronoun was replaced.
std::optional<std::pair<std::string, std::string>> carry_topic(std::string_view text);

// (clause, topic) when the lead-in's last sentence announces a topic ("moving on to the
// pricing model for a second"); the topic is spelled as spoken, trailing fillers dropped.
std::optional<std::pair<std::string, std::string>> detect_topic_shift(std::string_view text);

// Whether the clause can be searched without its lead-in: false when a content word of the
// lead-in is missing from the clause and appears in the hints.
bool is_self_contained(std::string_view text, std::string_view clause, std::span<const std::string_view> hints);

// Words of letters, digits and "'" (apostrophes trimmed from the ends), lower-cased, of at least
// 4 characters and not common function words; in order, repeats kept.
std::vector<std::string> content_words(std::string_view text);

// (core, trail): the word without its trailing characters that are not letters or digits,
// lower-cased, and those trailing characters as written. Leading characters stay.
std::pair<std::string, std::string> split_trailing_punctuation(std::string_view word);

// The clause with its first fitting demonstrative phrase naming the topic ("that team" ->
// "the platform team", "of those?" -> "of the Pro tier?"); nothing when none fits.
std::optional<std::string> compose_context_query(std::string_view clause, std::string_view topic);

// The search text `q` without the lead-in that `spoken` has before `clause`; `q` unchanged when
// there is no such lead-in in it.
std::string build_search_query(std::string_view q, std::string_view spoken, std::string_view clause);

}  // namespace velmorrith::live_pipeline
