// Entry points of coverage grading.

#include "velmorrith/core-algo/quiz/coverage.hpp"

namespace velmorrith::quiz {

CoverageResult coverage_score(const CoverageInput& input) { return coverage::score(input, 0.7f, 0.6); }

}  // namespace velmorrith::quiz

namespace velmorrith::coverage {

std::vector<std::string> key_points(std::string_view, std::string_view) { return {}; }
std::vector<std::string> answer_sentences(std::string_view) { return {}; }
std::vector<std::string> note_sentences(std::string_view) { return {}; }
bool is_key_sentence(std::string_view) { return false; }
std::vector<std::string> split_points(std::string_view) { return {}; }
std::vector<std::string> split_pieces(std::string_view) { return {}; }
float max_cosine(std::span<const float>, std::span<const std::vector<float>>) { return 0.0f; }
bool polarity_conflict(std::string_view, std::string_view) { return false; }
quiz::CoverageResult score(const quiz::CoverageInput&, float, double) { return {}; }
bool not_in_notes(std::string_view, std::span<const float>, std::span<const std::size_t>, const quiz::CoverageInput&,
                  const TextSet&, float, double) {
  return false;
}
std::vector<std::string> content_tokens(std::string_view) { return {}; }
SourceIndex source_index(std::span<const std::string>, std::string_view) { return {}; }
std::vector<std::string> unsupported_terms(std::string_view, std::span<const std::string>, std::string_view, bool) {
  return {};
}
std::vector<std::string> unsupported_terms(std::string_view, const SourceIndex&, bool) { return {}; }
std::vector<std::string> numbers_in(std::string_view) { return {}; }
std::string normalize_number(std::string_view) { return {}; }
std::optional<std::uint64_t> number_word_value(std::string_view) { return {}; }
std::optional<unsigned> month_number(std::string_view) { return {}; }
bool looks_like_code(std::string_view) { return false; }
bool looks_german(std::string_view) { return false; }
TextSet quantity_facts(std::string_view) { return {}; }
std::optional<DayAt> day_at(std::span<const std::string>, std::size_t) { return {}; }
std::vector<std::size_t> contradicted_points(std::span<const std::string>, std::span<const std::string>) { return {}; }
std::optional<std::size_t> contradiction_for_piece(std::span<const std::string>, std::string_view) { return {}; }
std::optional<std::size_t> best_point(std::string_view, std::span<const std::string>) { return {}; }
TextSet prefix_terms(std::string_view) { return {}; }
PolarityTerms polarity_terms(std::string_view) { return {}; }
ActorClass actor_class(std::string_view) { return ActorClass::undetermined; }
std::optional<std::string> word_before_first(std::string_view) { return {}; }
bool is_passive(std::string_view) { return false; }

}  // namespace velmorrith::coverage
