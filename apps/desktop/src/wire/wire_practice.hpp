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

#include <span>

#include "velmorrith/support/json.hpp"

namespace velmorrith::desktop::wire {

// ---- the records

struct PrivateSessionItem {
  std::string kind;  // "answered" or "skipped"
  std::string question;
  std::optional<std::string> answer;
};

struct NewPrivateSession {
  std::optional<std::int64_t> started_at_ms;
  std::int64_t ended_at_ms = 0;
  std::optional<std::int64_t> duration_seconds;
  std::int64_t questions = 0;
  std::int64_t answered = 0;
  std::int64_t skipped = 0;
  std::vector<PrivateSessionItem> items;
};

struct PrivateSessionSummary {
  std::string id;
  std::optional<std::int64_t> started_at_ms;
  std::int64_t ended_at_ms = 0;
  std::optional<std::int64_t> duration_seconds;
  std::int64_t questions = 0;
  std::int64_t answered = 0;
  std::int64_t skipped = 0;
};

struct PrivateSessionDetail {
  PrivateSessionSummary summary;
  std::vector<PrivateSessionItem> items;  // by position
};

struct PrivateSessionPage {
  std::vector<PrivateSessionSummary> sessions;
  std::int64_t total = 0;
};

// The list cursor "<endedAtMs>|<id>": the last session of the previous page.
struct SessionCursor {
  std::int64_t ended_at_ms = 0;
  std::string id;
};

// A practice question on the wire.
struct PracticeQuestionDto {
  std::string id;
  std::string text;
  std::string origin;  // "asked", "heading", "symbol" or "definition"
  std::optional<std::string> source_id;
  std::optional<std::string> relative_path;
  std::optional<std::string> topic;

  // The checks of a question sent back for grading, first failure wins: the origin, the id's
  // form (64 hexadecimal digits, either case), 1 to 500 characters once trimmed, a source
  // named by a question from the notes and by no asked question, and an asked question's id
  // being the stable id of its trimmed text.
  [[nodiscard]] std::expected<void, std::string> validate() const;
  friend bool operator==(const PracticeQuestionDto&, const PracticeQuestionDto&) = default;
};

// One session file as the front end sends it: slot 1 or 2, its label (shown as the passage's
// path), its text as read once by session_file_read, and whether it is about the user.
struct PracticeSessionFileDto {
  std::uint8_t slot = 0;
  std::string label;
  bool about_you = false;
  std::string text;

  // "session-file:" and the slot digit.
  [[nodiscard]] std::string source_id() const;
  // One or two files; each with slot 1 or 2, a label of 1 to 80 characters once trimmed and a
  // text of at most 120000 characters; two files on different slots. First failure wins.
  [[nodiscard]] static std::expected<void, std::string> validate_all(std::span<const PracticeSessionFileDto> files);
};

// The same with its attempt statistics, as every practice list sends it.
struct PracticeQuestionWithStatsDto {
  PracticeQuestionDto question;
  std::int64_t attempts = 0;
  std::optional<double> last_coverage;
  std::optional<std::int64_t> last_practised_at_ms;
};

// The page position of questions from the notes.
struct PracticeCursorDto {
  std::string source_id;
  std::string relative_path;
  std::int64_t ordinal = 0;
  friend bool operator==(const PracticeCursorDto&, const PracticeCursorDto&) = default;
};

struct AskedQuestionPage {
  std::vector<PracticeQuestionWithStatsDto> questions;
  std::uint64_t total = 0;
};

// Where the reference of a graded answer came from.
struct PracticeSource {
  std::string source_id;
  std::string relative_path;
  std::string context_header;  // the heading path of the passage inside its document
  std::optional<std::uint32_t> page;
  bool kept_local = true;  // false when the passage came from a synced bundle
  friend bool operator==(const PracticeSource&, const PracticeSource&) = default;
};

// The graded reply of practice feedback and of session-file feedback.
struct PracticeFeedback {
  std::vector<std::string> covered;        // key points the answer covered
  std::vector<std::string> not_mentioned;  // key points it did not mention, or contradicted
  std::vector<std::string> not_in_notes;   // answer sentences the notes do not support
  std::optional<PracticeSource> source;    // absent with no_answer
  double coverage = 0.0;                   // 0 to 1
  bool no_answer = false;                  // the notes gave nothing to grade against

  // Nothing to grade against: empty lists, no source, coverage 0.
  [[nodiscard]] static PracticeFeedback none() {
    PracticeFeedback f;
    f.no_answer = true;
    return f;
  }
  friend bool operator==(const PracticeFeedback&, const PracticeFeedback&) = default;
};

// The page of questions from the notes: its questions and the cursor of the next page.
struct NoteQuestionPage {
  std::vector<PracticeQuestionWithStatsDto> questions;
  std::optional<PracticeCursorDto> next;  // none when this page was the last
};

// ---- their readers and writers

[[nodiscard]] std::expected<NewPrivateSession, std::string> read_new_private_session(const json::Value& v);
[[nodiscard]] std::expected<PracticeQuestionDto, std::string> read_practice_question(const json::Value& v);
[[nodiscard]] std::expected<PracticeCursorDto, std::string> read_practice_cursor(const json::Value& v);

// One session file of the practice commands; `slot` is tested by the operation, not here.
// Fields `slot`, `label`, `aboutYou`, `text`, all required, missing ones named in that order.
[[nodiscard]] std::expected<PracticeSessionFileDto, std::string> read_session_file_dto(const json::Value& v);
// The `files` argument: a sequence of session files, each read as above.
[[nodiscard]] std::expected<std::vector<PracticeSessionFileDto>, std::string> read_session_files(const json::Value& v);

// The list cursor of private_session_list, "<endedAtMs>|<id>": a decimal signed 64-bit number
// with an optional sign, then 1 to 64 ASCII letters, digits or "-". None when malformed.
[[nodiscard]] std::optional<SessionCursor> read_session_cursor(std::string_view text);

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
// {"noAnswer","coverage" (null when not finite),"covered","notMentioned","notInNotes","source"}; the
// source is null or {"sourceId","relativePath","contextHeader","page" (only when known),"keptLocal"}.
json::Value write(const PracticeFeedback& f);
// {"questions","next"}; next is a cursor or null.
json::Value write(const NoteQuestionPage& p);

}  // namespace velmorrith::desktop::wire
