#pragma once
// The wire forms of the session history and practice commands: readers of the records the
// front end sends (the reason texts of support::read, naming the record as
// "struct NewPrivateSession", "struct PrivateSessionItem", ...) and writers of the replies,
// keys in the order written here.

#include <expected>
#include <string>

#include "practice.hpp"
#include "private_sessions.hpp"
#include "velmorrith/support/json.hpp"

namespace velmorrith::desktop::wire {

[[nodiscard]] std::expected<NewPrivateSession, std::string> read_new_private_session(const json::Value& v);
[[nodiscard]] std::expected<PracticeQuestionDto, std::string> read_practice_question(const json::Value& v);
[[nodiscard]] std::expected<PracticeCursorDto, std::string> read_practice_cursor(const json::Value& v);

// {"id","startedAtMs","endedAtMs","durationSeconds","questions","answered","skipped"}
json::Value write(const PrivateSessionSummary& s);
// The summary's keys, then "items": [{"kind","question","answer"}].
json::Value write(const PrivateSessionDetail& d);
// {"sessions","total"}
json::Value write(const PrivateSessionPage& p);
// {"id","text","origin","sourceId","relativePath","topic"}
json::Value write(const PracticeQuestionDto& q);
// The six keys, then "attempts","lastCoverage" (null when not finite),"lastPractisedAtMs".
json::Value write(const PracticeQuestionWithStatsDto& q);
// {"sourceId","relativePath","ordinal"}
json::Value write(const PracticeCursorDto& c);
// {"questions","total"}
json::Value write(const AskedQuestionPage& p);

}  // namespace velmorrith::desktop::wire
