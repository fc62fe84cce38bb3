#pragma once
// The live answer of a triggered question: up to five searches of the search-and-answer pipeline
// with differently worded queries (as heard, with misheard words corrected, with the previous
// topic carried over, after a topic-shift opener), the most confident result kept, and the
// "live-answer-context-event" payload derived from it.
//
// Thread safety: runs on the transcript pump's thread; every search takes the retrieval state's
// own locks, and the embedder vocabulary is a once-published value that is only read here.

#include <array>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "live/transcript_bridge.hpp"
#include "retrieval/search_answer.hpp"
#include "velmorrith/core-algo/policy/turn/heard_match.hpp"
#include "wire/wire_retrieval.hpp"

namespace velmorrith::desktop::live {

// One search of the pipeline: what is searched, and the question that is answered.
using Search =
    std::function<std::expected<retrieval::SearchAnswer, std::string>(std::string_view search_text, std::string_view question)>;

// A triggered question as the answer step receives it.
struct TriggeredQuestion {
  AudioSource source = AudioSource::Mic;
  std::string asked;       // the text the history wants searched
  std::string normalized;  // its "normalizedText"
  std::string correlation_id;
  // t2Final, t3CascadeResolved, t3TriggerResolved: microseconds since the base instant.
  std::array<std::int64_t, 3> marks{};
};

// What the assembly searches with and reads.
struct SearchContext {
  Search search;
  // The embedder's vocabulary words, or null while they are not loaded.
  std::function<const heard_match::KnownWords*()> vocabulary;
};

// The program's: `retrieval::search_and_answer` over the application, with the multilingual
// model provider, and the application's embedder vocabulary.
[[nodiscard]] SearchContext program_search_context(const std::shared_ptr<platform::shell::App>& app);

struct AssembledAnswer {
  retrieval::SearchAnswer primary;
  // The result that the first replacement of the primary displaced.
  std::optional<retrieval::SearchAnswer> alternative;
  std::vector<heard_match::HeardMatch> heard_corrections;
  bool from_topic_shift = false;
};

// An error of any search ends the assembly with that error.
[[nodiscard]] std::expected<AssembledAnswer, std::string> assemble_answer(std::string_view asked,
                                                                         std::string_view normalized,
                                                                         const heard_match::KnownWords* vocabulary,
                                                                         const SearchContext& context);

// A search for a rewrite of the question: the search text without the spoken lead-in before
// `rewritten`; with a hint, the hint takes the place of a trailing `rewritten` (or follows the
// text) and is the question answered.
[[nodiscard]] std::expected<retrieval::SearchAnswer, std::string> search_with_rewrite(
    const SearchContext& context, std::string_view asked, std::string_view normalized, std::string_view rewritten,
    std::optional<std::string_view> hint);

// The key terms of the hits' texts, highest score first (stable), the first spelling of each
// lower-case form, at most 20.
[[nodiscard]] std::vector<std::string> collect_key_terms(std::span<const retrieval::LocalHit* const> hits);

// The context payload of a triggered question; the search's error text when it cannot be had.
// t4 and t5 are taken on `clock` since `base`.
[[nodiscard]] std::expected<wire::LiveAnswerContextPayload, std::string> answer_live_question(
    const SearchContext& context, const TriggeredQuestion& question, support::Clock::MonoTime base,
    const support::Clock& clock);

// The retrieval state's repeat-check score of two texts; none when it cannot be had.
[[nodiscard]] std::optional<double> repeat_check_scorer(platform::shell::App& app, std::string_view a,
                                                        std::string_view b);

}  // namespace velmorrith::desktop::live
