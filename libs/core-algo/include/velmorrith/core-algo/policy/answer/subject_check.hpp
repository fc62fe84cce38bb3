#pragma once
// Word and phrase matching of the subject check: the word tests of extract/word_match.hpp,
// tolerant comparison of word forms, the possessive-aware token split and the capitalised-name
// collector.
//
// Conventions: "alphanumeric" is Unicode Alphabetic or general category Nd, Nl, No; lower-casing
// is the full Unicode mapping (final sigma included); slices point into the caller's text.
// Everything here is pure and safe on any thread.

#include <cstddef>
#include <cstdint>
#include <utility>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "velmorrith/core-algo/extract/word_match.hpp"

namespace velmorrith::subject_check {

// The white-space words of a text, each trimmed of non-alphanumeric characters at both ends,
// then without a final "'s" (at least 2 bytes) or else a final "’s" (at least 4 bytes). Words
// that trim to nothing stay as empty tokens, so positions match the white-space words.
std::vector<std::string_view> tokens(std::string_view text);

// Whether token i is a capitalised name word (never the first token, "I", all-capital words,
// words with an ASCII digit or month and day names). REQUIRES: i < tokens.size().
bool is_name_word(std::span<const std::string_view> tokens, std::size_t i);

// The capitalised name words of a text, in text order, leaving out runs that follow a contrast
// word (optionally with an article and "of" in between): "taller than the Brindle Tower".
std::vector<std::string_view> name_words(std::string_view text);

// contains_phrase of the word, of the word with an "s", or of the word without its final "s";
// a word of 8 or more characters also matches a word of the text that begins with its first
// 6 characters as written ("configuration" finds "configured").
bool contains_word_form(std::string_view text, std::string_view word);

// Equal up to ASCII case, or both at least 4 characters with the same first 4 characters once
// lower-cased ("Globe" and "Global"; not "Ann" and "Anna").
bool names_match(std::string_view a, std::string_view b);

// As tokens, without removing possessive endings.
std::vector<std::string_view> plain_tokens(std::string_view text);

// The non-empty runs of alphanumeric characters, case kept.
std::vector<std::string_view> alnum_words(std::string_view text);

// Words that start with an ASCII letter and run over ASCII letters, digits and "-":
// "3D-printing r2.1 X-ray" gives "D-printing", "r2", "X-ray".
std::vector<std::string_view> identifier_words(std::string_view text);

// At least two white-space words, each beginning with an upper-case letter or with a character
// that is not alphanumeric ("Q3 (Revised)" yes; "Release notes", "Overview" no).
bool is_title_case(std::string_view text);

// is_name_word without the lower-case requirement, so acronyms count.
// REQUIRES: i < tokens.size().
bool is_name_or_acronym(std::span<const std::string_view> tokens, std::size_t i);

// The text with each run of ASCII digits as one "#" (a digit right after a literal "#" adds
// nothing) and every other character lower-cased: "Room 12B" gives "room #b".
std::string number_shape(std::string_view text);

// The lower-cased token's number shape when it holds both an ASCII digit and a letter, with
// "#st", "#nd" and "#rd" read as "#th": "21st" gives "#th", "r2" gives "r#", "2024" none.
std::optional<std::string> ordinal_shape(std::string_view token);

// The lines (split at line feeds, one trailing carriage return removed, no empty last line
// after a final line feed) that are not heading lines, and those that are. A heading line's
// first non-white-space character is "#".
std::vector<std::string_view> content_lines(std::string_view text);
std::vector<std::string_view> heading_lines(std::string_view text);

// Whether the question names another "##" section of the passage: some heading of level two or
// more whose title differs from `phrase` and is title case has a word of 4 or more characters,
// not among the phrase's own words (any case), that the text holds as a whole word.
bool mentions_other_heading(std::string_view text, std::string_view passage, std::string_view phrase);

// The chosen candidate's section heading is title case, the question holds none of its words of
// 4 or more characters, and the question names another section of the passage instead.
bool asks_other_section(std::string_view question, std::string_view passage, std::string_view heading);



// ---- Sub-steps of the subject check.
//
// They read the chosen passage and the other retrieved passages ("others"); "the texts" are the
// passage followed by the others. SubjectTexts lower-cases each text once, on the first test
// that reads it, so that the many word tests of one check do not repeat that work; it borrows
// the caller's texts and belongs to one check on one thread.
class SubjectTexts {
 public:
  SubjectTexts(std::string_view passage, std::span<const std::string_view> others);

  std::string_view passage() const { return texts_.front(); }
  std::span<const std::string_view> others() const { return std::span(texts_).subspan(1); }
  std::span<const std::string_view> texts() const { return texts_; }

  // contains_phrase against text i (0 is the passage).
  bool contains(std::size_t i, std::string_view phrase) const;
  // How many of the texts contain the phrase.
  std::size_t count(std::string_view phrase) const;
  // Whether name_words of text i include the word, compared with ASCII letters folded to one case.
  bool has_name_word(std::size_t i, std::string_view word) const;

 private:
  const std::string& lowered(std::size_t i) const;

  std::vector<std::string_view> texts_;
  // Each text lower-cased, filled on its first use.
  mutable std::vector<std::optional<std::string>> lowered_;
  // name_words of each text, ASCII-folded; each filled on its first use.
  mutable std::vector<std::optional<std::unordered_set<std::string>>> name_sets_;
  // Lookups of each text made where the word stands, before its name list is read.
  static constexpr std::size_t kLookupsBeforeList = 24;
  mutable std::vector<std::size_t> lookups_;
};

// The question names something (a name word) that the passage lacks and another passage holds,
// while the answer names something else that never shares a text with it: that missing name.
// Questions opening "who" or "whose" never qualify.
std::optional<std::string> substituted_name(std::string_view question, std::string_view answer,
                                            const SubjectTexts& texts);

// A name or acronym of the question (outside a contrast) that the passage lacks while some but
// not all other passages hold it, or while the passage puts another capitalised word before the
// noun that follows the name in the question ("the Brindle building" against "The Korvath
// building").
std::optional<std::string> unmatched_name(std::string_view question, const SubjectTexts& texts);

// The passage opens with a heading that names another entity, used as a name in the texts,
// which the question does not name, while `name` (from unmatched_name) is used as a name in an
// other passage: that heading name.
std::optional<std::string> heading_name_instead(std::string_view question, const SubjectTexts& texts,
                                                std::string_view name);

// The answer is a single bullet item and another bullet item of the same section (no heading
// line in between) mentions the name. `position` is the answer's byte offset in the passage.
bool sibling_bullet_mentions(std::string_view answer, std::string_view passage, std::size_t position,
                             std::string_view name);

// The token (a number or other shaped word of the question) stands in a prose line of the
// passage outside the answer (not after a negation or contrast word), and no word of the answer
// has the token's number shape while being another value.
bool number_elsewhere(std::string_view answer, std::string_view passage, std::size_t position,
                      std::string_view token);

// A lower-case content word of at least 4 letters that is neither a question stop word nor a
// relation word, and that more than half of the texts do not use as a name.
bool is_topic_word(std::string_view word, const SubjectTexts& texts);

// Both names are directly followed in the text by lower-case words that names_match.
bool names_in_parallel(std::string_view text, std::string_view name1, std::string_view name2);

// The word (trimmed, possessive removed) stands inside a prose line, not first and not after a
// word ending in "!", ".", ":" or "?" or beginning with "#", so its capital is a name's.
bool used_as_name(std::string_view text, std::string_view word);

// Some word is found (contains_phrase) in more than half of the texts.
bool any_common_word(std::span<const std::string_view> words, std::span<const std::string_view> texts);

// The question words that are at least three letters, not question stop words and, when there
// are two or more passages, held (list_has_word) by fewer than half of the passages' word lists.
std::vector<std::string> rare_question_words(std::vector<std::string> words,
                                             std::span<const std::vector<std::string>> passage_words);



// ---- The subject check: whether an answer speaks about what the question asks for.
//
// A fixed sequence of tests over the question, the answer, the chosen passage and the other
// retrieved passages ("others", in retrieval order, the chosen one left out); the first test
// that fires gives the mismatch. The passage lists are words::alnum_words_lower of the passage
// followed by those of each other passage.

enum class SubjectMismatchKind : std::uint8_t {
  EntityAfterAnswer = 0,
  TokenOutsideAnswer = 1,
  TokenInOtherProse = 2,
  PriceWithoutAmount = 3,
  CountWithoutNumber = 4,
  UnmatchedName = 5,
  NounOnlyInNames = 6,
  TimeFrameMismatch = 7,
  HeadingSubject = 8,
  CommentLineOnly = 9,
  UnsupportedWord = 10,
  EntityInSiblingBullet = 11,
  SubstitutedToken = 12,
  SubstitutedName = 13,
  PossessorMissing = 14,
  TermsNotInPassages = 15,
  TopicElsewhere = 16,
  HeadingNameInstead = 17,
};

struct SubjectMismatch {
  SubjectMismatchKind kind;
  // The word or phrase that shows the mismatch; empty for the price, count and comment-line
  // kinds.
  std::string term;

  bool operator==(const SubjectMismatch&) const = default;
};

// None when every test passes.
std::optional<SubjectMismatch> check_subject(std::string_view question, std::string_view answer,
                                             std::string_view passage, std::span<const std::string_view> others);

// The question without a leading label "Q3)", "question 12:" or "2." (one to three digits, a
// mark, white space); unchanged otherwise. A slice of the question.
std::string_view prepare_question(std::string_view question);

// The word, trimmed of non-alphanumerics, begins with an ASCII capital or an upper-case
// character from U+00C0 on.
bool starts_uppercase(std::string_view word);

// words::alnum_words_lower of the passage, then of each other passage, in one list.
std::vector<std::string> evidence_words(std::string_view passage, std::span<const std::string_view> others);

// The first content word of a yes-or-no question (from its second white-space word on: 5 or
// more letters, not capitalised, not a listed function word) whose first five lower-cased
// characters begin no evidence word; lower-cased.
std::optional<std::string> unsupported_content_word(std::span<const std::string_view> question_words,
                                                    std::span<const std::string> evidence);

// Some word of words::alnum_words_lower(text) list-matches A and the word after it B.
bool has_word_pair(std::string_view text, std::string_view a, std::string_view b);

// Entity tokens of the texts: code-like words (an ASCII digit and a letter, anywhere) and
// capitalised words that do not open the text (not "I", at least 2 characters), trimmed and
// without a possessive ending.
struct EntityToken {
  std::string token;
  bool code_like = false;

  bool operator==(const EntityToken&) const = default;
};
std::vector<EntityToken> entity_tokens(std::string_view text);

// "last quarter", "next sprint": a relative word followed by a period word, in order.
std::vector<std::string> relative_periods(std::span<const std::string> words);
// 0 current, 1 target, 2 prior, 3 next.
std::optional<unsigned char> status_class(std::string_view word);
// The status words (class, word) not followed by a period word, in order.
std::vector<std::pair<unsigned char, std::string>> status_markers(std::span<const std::string> words);

// The first answer token with the ordinal shape of a code-like question token that neither the
// answer nor the passage holds ("Q4" for "Q3").
std::optional<std::string> substituted_code_token(std::span<const EntityToken> entities, std::string_view answer,
                                                  std::string_view passage,
                                                  std::span<const std::string_view> answer_tokens);

// The nearest "#" line before the position (the partial line ending there included) is a
// heading of level two or more whose title the question names (mentions_title_word).
bool answer_heading_matches(std::string_view passage, std::string_view question, std::size_t position);

// content_lines / heading_lines joined with line feeds.
std::string content_text(std::string_view text);
std::string heading_text(std::string_view text);

// ---- Subject checks that the instant answer also calls.

// The phrase is title case and one of its white-space words of 4 or more characters stands in
// the text as a whole word (bridge::contains_whole_word).
bool mentions_title_word(std::string_view text, std::string_view phrase);

// The possessor of a trimmed question ending "Name's attribute?" (one to three lower-case
// attribute words), when it is no question word, the answer holds every attribute word and the
// passage never names it as a whole word. The leftmost match counts, so a capitalised opening
// word joins the possessor ("Is Korvath's office large?" gives "Is Korvath").
std::optional<std::string> possessive_subject(std::string_view question, std::string_view answer,
                                              std::string_view passage);

// Some capitalised identifier of the question that the chosen passage holds is missing from at
// least one of the retrieved passages.
bool has_distinguishing_name(std::string_view question, std::string_view chosen,
                             std::span<const std::string_view> all);

// The title of the "##" heading the answer stands under, when other passages name it, the
// question does not, and some question word (after the first) that the passage lacks is not
// explained by an other passage's sentence naming the title.
std::optional<std::string> heading_subject(std::string_view question, std::string_view passage,
                                           std::size_t position, std::span<const std::string_view> others);

// For a second candidate answer: HeadingSubject when the answer's heading subject is neither
// named by the second candidate's text nor outweighed by the question naming another section.
std::optional<SubjectMismatch> check_second_candidate(std::string_view question, std::string_view second,
                                                      std::string_view answer, std::string_view passage,
                                                      std::span<const std::string_view> others);

}  // namespace velmorrith::subject_check
