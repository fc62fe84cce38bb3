#pragma once
// The instant answer: an extractive answer to a question from the passages a local search
// returned, without a language model. Candidate sentences are cut from the best passages,
// scored through an AnswerScorer, reordered by a few fixed preferences, turned into an answer
// text and possibly replaced by a list item or an owner or role answer; the outcome carries what
// callers need to decide how to show it.
//
// Pure functions over borrowed records: nothing survives a call but its result. Any thread; the
// scorer is the only thing a run reaches outside its arguments. Each section below names the
// source file that holds it.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "velmorrith/core-algo/extract/sentence.hpp"
#include "velmorrith/core-algo/extract/answer_records.hpp"
#include "velmorrith/core-algo/policy/answer/answer_scorer.hpp"
#include "velmorrith/core-algo/policy/answer/instant_answer_words.hpp"
#include "velmorrith/core-algo/policy/answer/local_sufficiency.hpp"
#include "velmorrith/core-algo/policy/answer/subject_check.hpp"

namespace velmorrith::instant_answer {

// ---- Candidate answer sentences: candidate_sentences.cpp.

inline constexpr std::size_t CANDIDATE_PASSAGES = 3;
inline constexpr std::size_t MAX_CANDIDATES = 8;
inline constexpr std::size_t TABLE_SPLIT_ROWS = 12;  // a table splits into rows only above this
inline constexpr double TIE_WINDOW = 0.05;
inline constexpr std::size_t BRIDGE_PASSAGES = 3;
inline constexpr std::size_t SOURCE_POOL = 5;
inline constexpr std::size_t MAX_BRIDGE_ENTITIES = 2;

// Per passage, its text grown by its next chunk ("\n\n" between) when it is among the first k
// and that chunk is none of the first k passages' texts; none otherwise.
std::vector<std::optional<std::string>> extended_texts(std::span<const AnswerPassage> passages, std::size_t k);

// At most `cap` ranked candidates of the passages: sentences or code pieces, narrowed to
// declared callables for code questions, tables of more than 12 rows cut into rows shown by
// their labels, sentences opening with a pronoun given the antecedent just before the passage
// or its appended chunk, code pieces shown by the names they declare.
std::vector<AnswerCandidate> candidate_sentences(std::span<const AnswerPassage> passages, std::string_view question,
                                                 std::size_t cap);

// The position in `order` of the first passage's best candidate when the top candidate comes
// from elsewhere, trails it by at most TIE_WINDOW and covers no question term the first passage
// lacks. `scores` are indexed like the candidates; `order` lists candidate indices, best first.
std::optional<std::size_t> first_passage_alternative(std::span<const AnswerPassage> passages,
                                                     std::string_view question,
                                                     std::span<const AnswerCandidate> candidates,
                                                     std::span<const double> scores,
                                                     std::span<const std::size_t> order);

// The position of the first candidate of the top candidate's (prose, current) passage that
// trails it by at most TIE_WINDOW and covers strictly more of the question's rarer terms,
// every term the top one covers included.
std::optional<std::size_t> sibling_covers_more(std::span<const AnswerPassage> passages, std::string_view question,
                                               std::span<const AnswerCandidate> candidates,
                                               std::span<const double> scores, std::span<const std::size_t> order);

// At most two capitalised names that the first three passages tie to the question and that no
// other source among the first five already mentions.
std::vector<std::string> bridge_entities(std::span<const AnswerPassage> passages, std::size_t n,
                                         std::string_view question);

// ---- Owner and role options: answer_extraction.cpp.

inline constexpr std::size_t MAX_PRIMARY_CANDIDATES = 3;
inline constexpr std::size_t MAX_EXTRA_LINES = 2;
inline constexpr std::size_t MAX_OPTIONS = 4;

// One line that may hold an answer.
struct AnswerLine {
  std::string source_id;
  std::string text;
  std::size_t start = 0;
  std::size_t end = 0;
  std::size_t ordinal = 0;
  std::optional<std::string> label;  // table rows: the row label
  std::string display;               // what leads an option's text

  bool operator==(const AnswerLine&) const = default;
};

// The owner and role options of the ranked candidates, in the order made. REQUIRES: n is at
// most passages.size() and every ranking index points into the candidates.
std::vector<AnswerOption> extract_answer(std::span<const AnswerPassage> passages, std::size_t n,
                                         std::string_view question, std::span<const AnswerCandidate> candidates,
                                         std::span<const std::size_t> ranking);

// Whether another bulleted item of the same passage (same first word) covers strictly more
// question words, all of the item's included.
bool better_sibling_item(std::string_view question, std::string_view source_id, std::string_view item_text,
                         std::span<const PassageSegment> pool_segments);

// ---- The owner or role answer: owner_answer.cpp.

inline constexpr double OWNER_MARGIN = 0.02;
inline constexpr double BRIDGED_MARGIN = 0.1;

// Whether the question asks for a role holder ("lead of", "the person who owns").
bool matches_role_pattern(std::string_view question);
// The role phrase of "who is the <one to three words> of|for|...": capture group 1.
std::optional<std::string> role_question_phrase(std::string_view question);

// The best-scored option as an answer with a companion, and its score, when it beats the
// current score by the margin its fit asks for. Nothing when the counts differ or there is none.
std::optional<std::pair<AnswerText, double>> owner_answer(std::span<const AnswerPassage> passages,
                                                          std::string_view question,
                                                          std::vector<AnswerOption> options,
                                                          std::span<const double> scores, double current_score,
                                                          const AnswerCandidate& top);

// ---- The answer: answer_from_passages.cpp.

inline constexpr double GRADE_HIGH = 0.66;
inline constexpr double GRADE_LOW = 0.35;
inline constexpr double MIN_TOP_FEATURE = 0.4;
inline constexpr double CONFIDENT_SUFFICIENCY = 0.938803244692;

struct InstantAnswerOutcome {
  // No candidate sentence, or the chosen candidate gave no answer text.
  struct NoAnswer {};
  // The reranker gave a wrong number of scores; the first candidate's own answer. (A model that
  // cannot score at all leaves an answer on the scores still to be had: see Answer::scored_by.)
  struct Error {
    std::string message;
    std::optional<AnswerText> fallback;
  };
  struct Answer {
    std::optional<subject_check::SubjectMismatch> subject;
    std::vector<std::pair<std::string, double>> passage_scores;  // per passage id, best blended score
    double score = 0.0;
    double margin = 0.0;  // (score - runner-up) / score, at most 1; 0 when score <= 0
    bool explanatory_class = false;
    std::uint8_t grade = 0;
    bool no_conflict = true;
    bool sentence_like = false;
    std::pair<double, double> top_scores{0.0, 0.0};
    local_sufficiency::SufficiencyFeatures features;
    double sufficiency = 0.0;
    bool needs_refine = false;
    bool non_latin = false;
    bool single_part = true;
    bool superseded = false;
    bool multilingual = false;
    bool named_term = false;
    // Which models scored the candidates; with ScoredBy::Nothing every score is 0, the answer
    // needs refining and no caller may offer it as more than the closest passage.
    ScoredBy scored_by = ScoredBy::Both;
    std::optional<std::string> scoring_gap;  // the text of the model role that could not score
    AnswerText answer;
  };
  std::variant<NoAnswer, Error, Answer> value;
};

// The instant answer of the first `limit` passages (the limit may exceed their number).
InstantAnswerOutcome answer_from_passages(std::span<const AnswerPassage> passages, std::size_t limit,
                                          std::string_view question, AnswerScorer& scorer);

}  // namespace velmorrith::instant_answer

namespace velmorrith::local_sufficiency {

// passage_features over an instant-answer outcome: only an answer gives the outcome features.
std::vector<PassageRelevanceFeatures> passage_features(std::string_view question,
                                                       std::span<const instant_answer::AnswerPassage> passages,
                                                       std::span<const double> scores,
                                                       const instant_answer::InstantAnswerOutcome& outcome);

}  // namespace velmorrith::local_sufficiency
