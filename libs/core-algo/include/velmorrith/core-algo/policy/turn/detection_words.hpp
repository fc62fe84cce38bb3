#pragma once
// The words the question detector reads: how an utterance is cut into words, its normalised
// text, and the small word tests that several detector stages share. Word lists are English
// and lower-case; a word is compared with an entry by exact byte equality.
// Pure functions; any thread.

#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace velmorrith::detection {

// A word list: owned words in text order, repeats kept.
using Words = std::span<const std::string>;

// White-space pieces trimmed at both ends of everything that is neither alphanumeric nor "'"
// (text::trim_alnum_apostrophe); empty pieces dropped; case kept ("what's", "mm-hmm", "i'd"
// stay single words).
std::vector<std::string> word_list(std::string_view text);

// White-space pieces trimmed at both ends of every non-alphanumeric character (apostrophes
// included), lower-cased; empty pieces dropped.
std::vector<std::string> lowercase_words(std::string_view text);

// The text trimmed of white space, without its trailing "!", "," and "." ("?" is kept), then
// lower-cased. White space uncovered by the removal stays.
std::string normalize_utterance(std::string_view text);

// The words without false starts ("wh what", "data database"; but not the single letters "a"
// and "i") and repetitions ("the the").
std::vector<std::string> drop_stutters(Words words);

// Whether a reporting verb ("ask", "asked", "wondered", "wanted to know", ...) stands among the
// four words before position k.
bool is_reported_question(Words words, std::size_t k);

// "when our team migrated the cluster ...": a time clause about something past.
bool is_past_time_clause(Words words);

// "what I used was a queue", "how we solved it was caching".
bool is_wh_cleft(Words words);

// Longer than three bytes and ending in "ed", or one of a few irregular past forms.
bool is_past_tense(std::string_view word);

// "you", "your", "you'd", "yours", "you're", "you've", "you'll", "yourself".
bool is_second_person(std::string_view word);

// Membership in the shared lists.
bool is_auxiliary_verb(std::string_view word);
bool is_wh_word(std::string_view word);
bool is_request_verb(std::string_view word);
bool is_common_filler(std::string_view word);
bool is_opening_filler(std::string_view word);

}  // namespace velmorrith::detection
