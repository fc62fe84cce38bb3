#pragma once
// The wire forms of the session history and practice commands: readers of the records the
// front end sends (the reason texts of support::read, naming the record as
// "struct NewPrivateSession", "struct PrivateSessionItem", ...) and writers of the replies,
// keys in the order written here.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "practice/practice.hpp"
#include "practice/practice_feedback.hpp"
#include "practice/private_sessions.hpp"
#include "velmorrith/support/json.hpp"

namespace velmorrith::desktop::wire {

[[nodiscard]] std::expected<practice::NewPrivateSession, std::string> read_new_private_session(const json::Value& v);
[[nodiscard]] std::expected<practice::PracticeQuestionDto, std::string> read_practice_question(const json::Value& v);
[[nodiscard]] std::expected<practice::PracticeCursorDto, std::string> read_practice_cursor(const json::Value& v);

// One session file of the practice commands; `slot` is tested by the operation, not here.
using practice::PracticeSessionFileDto;
// Fields `slot`, `label`, `aboutYou`, `text`, all required, missing ones named in that order.
[[nodiscard]] std::expected<practice::PracticeSessionFileDto, std::string> read_session_file_dto(const json::Value& v);
// The `files` argument: a sequence of session files, each read as above.
[[nodiscard]] std::expected<std::vector<practice::PracticeSessionFileDto>, std::string> read_session_files(const json::Value& v);

// The list cursor of private_session_list, "<endedAtMs>|<id>": a decimal signed 64-bit number
// with an optional sign, then 1 to 64 ASCII letters, digits or "-". None when malformed.
[[nodiscard]] std::optional<practice::SessionCursor> read_session_cursor(std::string_view text);

// The text of a session file: {"text","pagesTotal","pagesUsed"}, the counts null unless a PDF.
struct SessionFileText {
  std::string text;
  std::optional<std::uint32_t> pages_total;
  std::optional<std::uint32_t> pages_used;
};
[[nodiscard]] std::string write(const SessionFileText& t);
// The error object of session_file_read: {"code":<code>}.
[[nodiscard]] std::string session_file_error(std::string_view code);

// {"id","startedAtMs","endedAtMs","durationSeconds","questions","answered","skipped"}
json::Value write(const practice::PrivateSessionSummary& s);
// The summary's keys, then "items": [{"kind","question","answer"}].
json::Value write(const practice::PrivateSessionDetail& d);
// {"sessions","total"}
json::Value write(const practice::PrivateSessionPage& p);
// {"id","text","origin","sourceId","relativePath","topic"}
json::Value write(const practice::PracticeQuestionDto& q);
// The six keys, then "attempts","lastCoverage" (null when not finite),"lastPractisedAtMs".
json::Value write(const practice::PracticeQuestionWithStatsDto& q);
// {"sourceId","relativePath","ordinal"}
json::Value write(const practice::PracticeCursorDto& c);
// {"questions","total"}
json::Value write(const practice::AskedQuestionPage& p);
// {"noAnswer","coverage" (null when not finite),"covered","notMentioned","notInNotes","source"}; the
// source is null or {"sourceId","relativePath","contextHeader","page" (only when known),"keptLocal"}.
json::Value write(const practice::PracticeFeedback& f);
// {"questions","next"}; next is a cursor or null.
json::Value write(const practice::NoteQuestionPage& p);

}  // namespace velmorrith::desktop::wire
