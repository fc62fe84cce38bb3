#pragma once
// Practice records and the lists built from the practice history: the question record and its
// attempt statistics, the asked-question list and the weak spots. Every list holds the private
// sessions lock for its whole run and never the local index lock at the same time.

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "practice/private_sessions.hpp"
#include "wire/wire_practice.hpp"

namespace velmorrith::desktop::practice {

using wire::PracticeQuestionDto;
using wire::PracticeSessionFileDto;
using wire::PracticeQuestionWithStatsDto;
using wire::PracticeCursorDto;
using wire::AskedQuestionPage;

// What the lists attach to one question id: from its newest attempt (greatest time, then the
// later insert), and the count of all its attempts.
struct AttemptStats {
  std::int64_t attempts = 0;
  std::optional<double> last_coverage;
  std::int64_t last_practised_at_ms = 0;
  bool last_no_answer = false;
};

// On a locked connection: the statistics of the ids that have attempts; each id is queried
// once. The error is the database's message; no partial map is given.
[[nodiscard]] std::expected<std::unordered_map<std::string, AttemptStats>, std::string> last_attempt(
    store::Connection& db, const std::vector<std::string>& question_ids);

// One row of the weak-spot query (question_id, question, origin, source_id, relative_path,
// topic, coverage, practised_at_ms, attempt count) as a list record.
[[nodiscard]] std::expected<PracticeQuestionWithStatsDto, store::DbError> weak_spot_from_row(
    const store::Statement& row);

// The command bodies. `limit` outside 1 to 50 fails with "a page is 1 to 50" before the store
// is touched.
[[nodiscard]] std::expected<AskedQuestionPage, std::string> asked_questions(PrivateSessions& store,
                                                                            std::optional<std::uint64_t> offset,
                                                                            std::optional<std::uint64_t> limit);
[[nodiscard]] std::expected<std::vector<PracticeQuestionWithStatsDto>, std::string> weak_spots(
    PrivateSessions& store, std::optional<std::uint64_t> limit);

}  // namespace velmorrith::desktop::practice
