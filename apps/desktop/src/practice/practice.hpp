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

namespace velmorrith::desktop::practice {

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

// What the lists attach to one question id: from its newest attempt (greatest time, then the
// later insert), and the count of all its attempts.
struct AttemptStats {
  std::int64_t attempts = 0;
  std::optional<double> last_coverage;
  std::int64_t last_practised_at_ms = 0;
  bool last_no_answer = false;
};

struct AskedQuestionPage {
  std::vector<PracticeQuestionWithStatsDto> questions;
  std::uint64_t total = 0;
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
