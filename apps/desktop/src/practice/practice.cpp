/*
 * Builds two lists from the practice history. asked_questions reads grouped questions, cleans and
 * deduplicates them, joins each to its statistics through last_attempt, then filters, sorts and
 * pages in memory. weak_spots leaves ranking and limiting to SQL and only turns rows into records.
 * Both check the page size first and then keep the store locked until they return, and the first
 * database error ends either with its text instead of a partial list.
 */
#include "practice/practice.hpp"

#include <algorithm>
#include <unordered_set>

#include "velmorrith/core-algo/quiz/practice.hpp"
#include "velmorrith/support/error.hpp"
#include "velmorrith/support/try.hpp"
#include "velmorrith/support/unicode.hpp"

namespace velmorrith::desktop::practice {

namespace {

// Shared by both lists, so a limit of 0 or 51 gets the same answer from either.
std::string page_error() { return "a page is 1 to 50"; }

// The asked questions grouped by their space-trimmed, ASCII-folded text: the text of the most
// recent asking and its end time, most recent first. The bound is part of the list's meaning.
constexpr std::string_view kAskedGroups =
    "SELECT i.question, MAX(s.ended_at_ms) AS asked_at FROM private_session_items i "
    "JOIN private_sessions s ON s.id = i.session_id GROUP BY lower(trim(i.question)) "
    "ORDER BY asked_at DESC, lower(trim(i.question)) ASC LIMIT 1000";

// Each question's latest attempt (greatest time, then greatest id) when it had an answer, with
// the count of all its attempts; weakest first.
constexpr std::string_view kWeakSpots =
    "WITH ranked AS (SELECT question_id, question, origin, source_id, relative_path, topic, coverage, no_answer, "
    "practised_at_ms, ROW_NUMBER() OVER (PARTITION BY question_id ORDER BY practised_at_ms DESC, id DESC) AS rn, "
    "COUNT(*) OVER (PARTITION BY question_id) AS attempts FROM practice_attempts) "
    "SELECT question_id, question, origin, source_id, relative_path, topic, coverage, practised_at_ms, attempts "
    "FROM ranked WHERE rn = 1 AND no_answer = 0 "
    "ORDER BY coverage ASC, practised_at_ms ASC, question_id ASC LIMIT ?1";

// Owns its strings, because the statement they were read from is gone before the rows are used.
struct AskedRow {
  std::string id;
  std::string text;
  std::int64_t asked_at = 0;
};

}  // namespace

// One prepared statement serves all ids, with ?1 used by both the row lookup and the count. The id
// breaks ties in time: attempts 1, 2 and 3 at times 100, 200 and 200 give the row of attempt 3 and
// a count of 3.
std::expected<std::unordered_map<std::string, AttemptStats>, std::string> last_attempt(
    store::Connection& db, const std::vector<std::string>& question_ids) {
  std::unordered_map<std::string, AttemptStats> out;
  auto st = db.prepare(
      "SELECT coverage, no_answer, practised_at_ms, (SELECT COUNT(*) FROM practice_attempts WHERE question_id = ?1) "
      "FROM practice_attempts WHERE question_id = ?1 ORDER BY practised_at_ms DESC, id DESC LIMIT 1");
  VEL_TRY(st, support::as_text);
  // Once per distinct id, also for ids without attempts.
  std::unordered_set<std::string_view> queried;
  for (const std::string& id : question_ids) {
    // The set holds views into question_ids, which outlives it, so no id is copied just to spot a
    // repeat.
    if (!queried.insert(id).second) continue;
    // The statement may still stand on the previous id's row; it has to be rewound before the next
    // id is bound and stepped.
    st->reset();
    VEL_TRY(st->bind_all(id), support::as_text);
    auto row = st->step();
    VEL_TRY(row, support::as_text);
    // An id without attempts gets no entry, so callers must read absence from the map as never
    // practised.
    if (!*row) continue;
    AttemptStats stats;
    // A null coverage stays empty rather than turning into 0.0, which would read as a measured
    // score.
    if (!st->is_null(0)) {
      auto c = st->real(0);
      VEL_TRY(c, support::as_text);
      stats.last_coverage = *c;
    }
    auto no_answer = st->int64(1);
    VEL_TRY(no_answer, support::as_text);
    stats.last_no_answer = *no_answer != 0;
    auto at = st->int64(2);
    VEL_TRY(at, support::as_text);
    stats.last_practised_at_ms = *at;
    auto n = st->int64(3);
    VEL_TRY(n, support::as_text);
    stats.attempts = *n;
    out.emplace(id, stats);
  }
  return out;
}

// The column numbers follow the SELECT list of kWeakSpots, so a column added or moved there must
// be changed here too.
std::expected<PracticeQuestionWithStatsDto, store::DbError> weak_spot_from_row(const store::Statement& row) {
  PracticeQuestionWithStatsDto d;
  VEL_ASSIGN_OR_RETURN(auto id, row.text(0));
  VEL_ASSIGN_OR_RETURN(auto text, row.text(1));
  VEL_ASSIGN_OR_RETURN(auto origin, row.text(2));
  VEL_ASSIGN_OR_RETURN(auto source, row.optional_text(3));
  VEL_ASSIGN_OR_RETURN(auto path, row.optional_text(4));
  VEL_ASSIGN_OR_RETURN(auto topic, row.optional_text(5));
  d.question = PracticeQuestionDto{std::move(id),     std::move(text), std::move(origin),
                                   std::move(source), std::move(path), std::move(topic)};
  if (!row.is_null(6)) {
    VEL_ASSIGN_OR_RETURN(d.last_coverage, row.real(6));
  }
  VEL_ASSIGN_OR_RETURN(d.last_practised_at_ms, row.int64(7));
  VEL_ASSIGN_OR_RETURN(d.attempts, row.int64(8));
  return d;
}

std::expected<AskedQuestionPage, std::string> asked_questions(PrivateSessions& store,
                                                              std::optional<std::uint64_t> offset,
                                                              std::optional<std::uint64_t> limit) {
  // An absent limit means a full page of 50. The value is unsigned, so the lower test only catches
  // 0.
  const std::uint64_t page = limit.value_or(50);
  if (page < 1 || page > 50) return std::unexpected(page_error());
  auto guard = store.lock();
  VEL_TRY(guard);
  store::Connection& db = **guard;
  // One read transaction for the grouped query and every statistics query: the engine then
  // takes its file lock once instead of once per statement.
  auto read = store::Transaction::begin(db);
  VEL_TRY(read, support::as_text);

  std::vector<AskedRow> rows;
  std::unordered_set<std::string> seen;
  {
    auto st = db.prepare(kAskedGroups);
    VEL_TRY(st, support::as_text);
    while (true) {
      auto r = st->step();
      VEL_TRY(r, support::as_text);
      if (!*r) break;
      auto question = st->text(0);
      VEL_TRY(question, support::as_text);
      auto at = st->int64(1);
      VEL_TRY(at, support::as_text);
      std::string_view text = unicode::trim(*question);
      // SQL trimmed spaces only, so a group can still turn out empty here. Such rows are not
      // replaced, and the list may hold fewer than the query's 1000.
      if (text.empty()) continue;
      std::string id = velmorrith::practice::asked_question_id(text);
      // Groups that SQL kept apart can share an id after this trim. Rows arrive newest first, so
      // the one kept is the latest asking.
      if (!seen.insert(id).second) continue;
      rows.push_back(AskedRow{std::move(id), std::string(text), *at});
    }
  }
  std::vector<std::string> ids;
  ids.reserve(rows.size());
  for (const AskedRow& r : rows) ids.push_back(r.id);
  VEL_ASSIGN_OR_RETURN(auto stats, last_attempt(db, ids));
  // This ends the read transaction once the last query is done; the rest works on memory alone.
  VEL_TRY(read->commit(), support::as_text);

  // Carries the asking time beside the record, since the sort needs it and the record is not given
  // it.
  struct Listed {
    PracticeQuestionWithStatsDto dto;
    std::int64_t asked_at;
  };
  std::vector<Listed> listed;
  listed.reserve(rows.size());
  for (AskedRow& r : rows) {
    PracticeQuestionWithStatsDto dto;
    auto it = stats.find(r.id);
    if (it != stats.end()) {
      // A question whose latest attempt had no answer leaves the list here, before the total is
      // counted. One without any attempts stays.
      if (it->second.last_no_answer) continue;
      dto.attempts = it->second.attempts;
      dto.last_coverage = it->second.last_coverage;
      dto.last_practised_at_ms = it->second.last_practised_at_ms;
    }
    // The id is moved out only now, after the lookup above has used it.
    dto.question = PracticeQuestionDto{std::move(r.id), std::move(r.text), "asked", std::nullopt, std::nullopt,
                                       std::nullopt};
    listed.push_back(Listed{std::move(dto), r.asked_at});
  }
  // Least practised first, then most recently asked. With (attempts, asked_at) of (2, 900), (0,
  // 100) and (0, 300) the order is (0, 300), (0, 100), (2, 900). Ids are unique by now, so the
  // last test settles every tie and pages stay stable for the same data.
  std::stable_sort(listed.begin(), listed.end(), [](const Listed& a, const Listed& b) {
    if (a.dto.attempts != b.dto.attempts) return a.dto.attempts < b.dto.attempts;
    if (a.asked_at != b.asked_at) return a.asked_at > b.asked_at;
    return a.dto.question.id < b.dto.question.id;
  });
  AskedQuestionPage out;
  // Counts the whole filtered list, not the page.
  out.total = listed.size();
  // Clamping makes an offset past the end an empty page. With 120 entries, offset 100 and page 50,
  // i runs from 100 to 119 and gives 20 records. Comparing i - skip with page also avoids a sum
  // that could overflow.
  const std::uint64_t skip = std::min<std::uint64_t>(offset.value_or(0), listed.size());
  for (std::uint64_t i = skip; i < listed.size() && i - skip < page; ++i) out.questions.push_back(std::move(listed[i].dto));
  return out;
}

std::expected<std::vector<PracticeQuestionWithStatsDto>, std::string> weak_spots(PrivateSessions& store,
                                                                                 std::optional<std::uint64_t> limit) {
  const std::uint64_t page = limit.value_or(50);
  if (page < 1 || page > 50) return std::unexpected(page_error());
  VEL_ASSIGN_OR_RETURN(auto guard, store.lock());
  auto st = guard->prepare(kWeakSpots);
  VEL_TRY(st, support::as_text);
  // The page size becomes the query's LIMIT, so no more rows than that are ever read.
  VEL_TRY(st->bind_all(page), support::as_text);
  std::vector<PracticeQuestionWithStatsDto> out;
  while (true) {
    auto r = st->step();
    VEL_TRY(r, support::as_text);
    if (!*r) break;
    auto d = weak_spot_from_row(*st);
    VEL_TRY(d, support::as_text);
    out.push_back(std::move(*d));
  }
  return out;
}

}  // namespace velmorrith::desktop::practice
