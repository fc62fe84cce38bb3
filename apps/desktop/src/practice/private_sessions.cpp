/*
 * Keeps finished question-and-answer sessions and practice attempts in one SQLite database, and
 * lists, reads and deletes them. PrivateSessions::open prepares the connection and schema; later
 * operations take the store's lock and work on the connection behind the guard. Helpers that
 * receive a Connection take no lock themselves and count on their caller holding it. Deleting
 * sessions is followed by prune_asked_attempts, so attempts at an asked question go once no stored
 * session contains it. Store errors are passed on as their message text.
 */
#include "practice/private_sessions.hpp"

#include <limits>
#include <unordered_set>

#include "velmorrith/core-algo/quiz/practice.hpp"
#include "velmorrith/support/try.hpp"
#include "velmorrith/support/unicode.hpp"
#include "velmorrith/support/uuid.hpp"
#include "wire/wire_practice.hpp"

namespace velmorrith::desktop::practice {

namespace {

constexpr std::string_view kSchemaSessions = R"sql(
CREATE TABLE IF NOT EXISTS private_sessions (
  id TEXT PRIMARY KEY,
  started_at_ms INTEGER,
  ended_at_ms INTEGER NOT NULL,
  duration_seconds INTEGER,
  questions INTEGER NOT NULL CHECK (questions >= 0),
  answered INTEGER NOT NULL CHECK (answered >= 0),
  skipped INTEGER NOT NULL CHECK (skipped >= 0)
);
CREATE INDEX IF NOT EXISTS private_sessions_by_end ON private_sessions(ended_at_ms);
CREATE TABLE IF NOT EXISTS private_session_items (
  session_id TEXT NOT NULL REFERENCES private_sessions(id) ON DELETE CASCADE,
  position INTEGER NOT NULL,
  kind TEXT NOT NULL CHECK (kind IN ('answered', 'skipped')),
  question TEXT NOT NULL,
  answer TEXT,
  PRIMARY KEY (session_id, position)
);
)sql";

// Attempts have no foreign key to a session, so no cascade reaches them; prune_asked_attempts does
// that work for origin 'asked'. The last CHECK ties the two result columns together: no_answer 1
// requires a NULL coverage, and no_answer 0 requires a number from 0 to 1.
constexpr std::string_view kSchemaAttempts = R"sql(
CREATE TABLE IF NOT EXISTS practice_attempts (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  question_id TEXT NOT NULL,
  question TEXT NOT NULL,
  origin TEXT NOT NULL CHECK (origin IN ('asked', 'heading', 'symbol', 'definition')),
  source_id TEXT,
  relative_path TEXT,
  topic TEXT,
  coverage REAL CHECK (coverage IS NULL OR (coverage >= 0 AND coverage <= 1)),
  no_answer INTEGER NOT NULL CHECK (no_answer IN (0, 1)),
  practised_at_ms INTEGER NOT NULL,
  CHECK ((no_answer = 1) = (coverage IS NULL))
);
CREATE INDEX IF NOT EXISTS practice_attempts_by_question ON practice_attempts(question_id, practised_at_ms);
CREATE INDEX IF NOT EXISTS practice_attempts_by_source ON practice_attempts(source_id);
)sql";

// summary_from_row reads these by position, so a change in their order has to be made in both
// places.
constexpr std::string_view kSummaryColumns =
    "id, started_at_ms, ended_at_ms, duration_seconds, questions, answered, skipped";

// A store failure as this file's error: its message.
std::unexpected<std::string> db_failure(const store::DbError& e) { return std::unexpected(e.message()); }

// Runs one statement with the given parameters; the rows it changed.
template <class... A>
std::expected<std::int64_t, std::string> exec(store::Connection& db, std::string_view sql, const A&... args) {
  // Arguments are bound in order to ?1, ?2 and so on, so their order must follow the numbering in
  // the SQL.
  VEL_ASSIGN_OR_RETURN(auto st, db.prepare(sql), db_failure);
  VEL_TRY(st.bind_all(args...), db_failure);
  VEL_TRY(st.run(), db_failure);
  // Read straight after the run, before another statement on this connection can change the count.
  return db.changes();
}

}  // namespace

std::expected<std::shared_ptr<PrivateSessions>, std::string> PrivateSessions::open(const std::filesystem::path& path,
                                                                                   std::shared_ptr<support::Clock> clock) {
  VEL_ASSIGN_OR_RETURN(auto db, store::Connection::open(path), db_failure);
  // SQLite keeps this setting per connection and ignores it inside a transaction, so it has to
  // come before the schema transaction. Without it, deleting a session would leave its items
  // behind, and prune_asked_attempts would go on finding their questions.
  VEL_TRY(db.execute_batch("PRAGMA foreign_keys = ON"), db_failure);
  // Makes SQLite overwrite deleted content with zeros instead of merely marking the space as free.
  VEL_TRY(db.execute_batch("PRAGMA secure_delete = ON"), db_failure);
  {
    // One commit for the whole schema: a new store costs one round of flushes, not one for
    // each table and index.
    VEL_ASSIGN_OR_RETURN(auto schema, store::Transaction::begin(db), db_failure);
    VEL_TRY(db.execute_batch(kSchemaSessions), db_failure);
    VEL_TRY(db.execute_batch(kSchemaAttempts), db_failure);
    VEL_TRY(schema.commit(), db_failure);
  }
  // A null clock means the system clock, so clock() has something to return whichever way the
  // store was opened.
  return std::make_shared<PrivateSessions>(std::move(db), clock ? std::move(clock) : support::system_clock());
}

// The caller must hold the lock. Once the sessions and their items are gone, pruning finds no
// asked question left and removes each attempt of origin 'asked'; attempts of other origins stay.
// The count returned covers sessions, not attempts.
std::expected<std::int64_t, std::string> PrivateSessions::delete_all(store::Connection& db) {
  VEL_ASSIGN_OR_RETURN(const std::int64_t removed, exec(db, "DELETE FROM private_sessions"));
  VEL_TRY(prune_asked_attempts(db));
  return removed;
}

std::expected<void, std::string> PrivateSessions::wipe() {
  auto guard = lock();
  VEL_TRY(guard);
  store::Connection& db = **guard;
  VEL_TRY(delete_all(db));
  // delete_all leaves attempts at headings, symbols and definitions, so a full wipe needs this
  // statement as well.
  VEL_TRY(exec(db, "DELETE FROM practice_attempts"));
  // Comes last so that the rebuilt file no longer holds the pages freed by the deletes. SQLite
  // refuses VACUUM inside a transaction, so these steps cannot be wrapped in one together with it.
  VEL_TRY(db.execute_batch("VACUUM"), db_failure);
  return {};
}

// Attempts stored with a NULL source_id are not touched, since NULL never equals the parameter in
// SQL.
std::expected<std::int64_t, std::string> PrivateSessions::delete_source_attempts(std::string_view source_id) {
  auto guard = lock();
  VEL_TRY(guard);
  return exec(**guard, "DELETE FROM practice_attempts WHERE source_id = ?1", source_id);
}

namespace {
// From the columns id, started_at_ms, ended_at_ms, duration_seconds, questions, answered,
// skipped, in that order.
std::expected<PrivateSessionSummary, store::DbError> summary_from_row(const store::Statement& row) {
  PrivateSessionSummary s;
  VEL_ASSIGN_OR_RETURN(s.id, row.text(0));
  VEL_ASSIGN_OR_RETURN(s.started_at_ms, row.optional_int64(1));
  VEL_ASSIGN_OR_RETURN(s.ended_at_ms, row.int64(2));
  VEL_ASSIGN_OR_RETURN(s.duration_seconds, row.optional_int64(3));
  // Columns 4, 5 and 6 in the order of kSummaryColumns: i = 1 reads column 5 into answered.
  std::int64_t* counts[] = {&s.questions, &s.answered, &s.skipped};
  for (int i = 0; i < 3; ++i) {
    VEL_ASSIGN_OR_RETURN(*counts[i], row.int64(4 + i));
  }
  return s;
}
}  // namespace

// Checks the whole session before taking the lock, then writes the session and its items in one
// transaction, so a reader never meets a session with part of its items. Returns the new random
// id.
std::expected<std::string, std::string> save(PrivateSessions& store, const NewPrivateSession& session) {
  for (const PrivateSessionItem& item : session.items) {
    // The same two values as the table's CHECK, tested early so that the caller gets a plain
    // message instead of a constraint error.
    if (item.kind != "answered" && item.kind != "skipped") {
      return std::unexpected(std::string("each item is 'answered' or 'skipped'"));
    }
  }
  std::int64_t sum = 0;
  // An overflowing sum is refused like a wrong one. 3 answered and 2 skipped pass only with 5
  // questions.
  if (__builtin_add_overflow(session.answered, session.skipped, &sum) || sum != session.questions) {
    return std::unexpected(std::string("questions must equal answered + skipped"));
  }
  std::string id = support::uuid_v4();
  auto guard = store.lock();
  VEL_TRY(guard);
  store::Connection& db = **guard;
  VEL_ASSIGN_OR_RETURN(auto tx, store::Transaction::begin(db), db_failure);
  // The session row goes in before its items, because they refer to it by foreign key.
  VEL_TRY(exec(db,
               "INSERT INTO private_sessions (id, started_at_ms, ended_at_ms, duration_seconds, questions, "
               "answered, skipped) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)",
               id, session.started_at_ms, session.ended_at_ms, session.duration_seconds, session.questions,
               session.answered, session.skipped));
  VEL_ASSIGN_OR_RETURN(
      auto insert,
      db.prepare("INSERT INTO private_session_items (session_id, position, kind, question, answer) "
                 "VALUES (?1, ?2, ?3, ?4, ?5)"),
      db_failure);
  for (std::size_t i = 0; i < session.items.size(); ++i) {
    const PrivateSessionItem& item = session.items[i];
    // The one prepared statement serves all items; SQLite does not accept new bindings on a
    // statement that has run until it is reset.
    insert.reset();
    // The position is the item's index from 0, and get sorts by it to give back the original
    // order.
    VEL_TRY(insert.bind_all(id, static_cast<std::int64_t>(i), item.kind, item.question, item.answer), db_failure);
    VEL_TRY(insert.run(), db_failure);
  }
  VEL_TRY(tx.commit(), db_failure);
  return id;
}

// Pages from the newest session to the oldest. The limit and cursor text are checked before the
// lock is taken, so a malformed request never waits for it.
std::expected<PrivateSessionPage, std::string> list(PrivateSessions& store, const std::optional<std::string>& before,
                                                    std::optional<std::uint64_t> limit) {
  const std::uint64_t page = limit.value_or(50);
  if (page < 1 || page > 50) return std::unexpected(std::string("a page is 1 to 50 sessions"));
  std::optional<SessionCursor> cursor;
  if (before) {
    cursor = wire::read_session_cursor(*before);
    if (!cursor) return std::unexpected(std::string("before is '<endedAtMs>|<id>'"));
  }
  auto guard = store.lock();
  VEL_TRY(guard);
  store::Connection& db = **guard;
  PrivateSessionPage out;
  std::string sql = "SELECT " + std::string(kSummaryColumns) + " FROM private_sessions";
  // The cursor names the last session already shown, and the id settles ties in time. With
  // sessions (200, b), (200, a), (100, c) and pages of 2, the first page ends at (200, a), and the
  // next starts at (100, c). Comparing the time alone would skip or repeat sessions that ended in
  // the same millisecond.
  VEL_ASSIGN_OR_RETURN(auto st,
                       cursor ? db.prepare(sql +
                                           " WHERE ended_at_ms < ?1 OR (ended_at_ms = ?1 AND id < ?2)"
                                           " ORDER BY ended_at_ms DESC, id DESC LIMIT ?3")
                              : db.prepare(sql + " ORDER BY ended_at_ms DESC, id DESC LIMIT ?1"),
                       db_failure);
  // The two forms of the query number their parameters differently: the limit is ?3 with a cursor
  // and ?1 without.
  if (cursor) {
    VEL_TRY(st.bind_all(cursor->ended_at_ms, cursor->id, page), db_failure);
  } else {
    VEL_TRY(st.bind_all(page), db_failure);
  }
  while (true) {
    VEL_ASSIGN_OR_RETURN(const bool row, st.step(), db_failure);
    if (!row) break;
    VEL_ASSIGN_OR_RETURN(auto s, summary_from_row(st), db_failure);
    out.sessions.push_back(std::move(s));
  }
  // Counts the stored sessions regardless of cursor and limit, under the same hold of the lock as
  // the page.
  VEL_ASSIGN_OR_RETURN(auto count, db.prepare("SELECT COUNT(*) FROM private_sessions"), db_failure);
  VEL_TRY(count.step_row(), db_failure);
  VEL_ASSIGN_OR_RETURN(out.total, count.int64(0), db_failure);
  return out;
}

std::expected<std::optional<PrivateSessionDetail>, std::string> get(PrivateSessions& store, std::string_view id) {
  auto guard = store.lock();
  VEL_TRY(guard);
  store::Connection& db = **guard;
  VEL_ASSIGN_OR_RETURN(auto st,
                       db.prepare("SELECT " + std::string(kSummaryColumns) + " FROM private_sessions WHERE id = ?1"),
                       db_failure);
  VEL_TRY(st.bind_all(id), db_failure);
  VEL_ASSIGN_OR_RETURN(const bool row, st.step(), db_failure);
  // An unknown id is an empty optional, which keeps "not there" apart from a store error.
  if (!row) return std::optional<PrivateSessionDetail>();
  VEL_ASSIGN_OR_RETURN(auto summary, summary_from_row(st), db_failure);
  PrivateSessionDetail detail{std::move(summary), {}};
  VEL_ASSIGN_OR_RETURN(
      auto items,
      db.prepare("SELECT kind, question, answer FROM private_session_items WHERE session_id = ?1 ORDER BY position"),
      db_failure);
  VEL_TRY(items.bind_all(id), db_failure);
  while (true) {
    VEL_ASSIGN_OR_RETURN(const bool r, items.step(), db_failure);
    if (!r) break;
    PrivateSessionItem item;
    VEL_ASSIGN_OR_RETURN(item.kind, items.text(0), db_failure);
    VEL_ASSIGN_OR_RETURN(item.question, items.text(1), db_failure);
    // The answer column may be NULL, so it is read as an optional; kind and question are NOT NULL
    // in the table.
    VEL_ASSIGN_OR_RETURN(item.answer, items.optional_text(2), db_failure);
    detail.items.push_back(std::move(item));
  }
  return std::optional<PrivateSessionDetail>(std::move(detail));
}

std::expected<bool, std::string> remove(PrivateSessions& store, std::string_view id) {
  auto guard = store.lock();
  VEL_TRY(guard);
  VEL_ASSIGN_OR_RETURN(auto removed, exec(**guard, "DELETE FROM private_sessions WHERE id = ?1", id));
  // Runs after the delete, when the session's questions no longer count as asked. A question that
  // also occurs in another session keeps its attempts.
  VEL_TRY(prune_asked_attempts(**guard));
  return removed > 0;
}

std::expected<std::int64_t, std::string> remove_all(PrivateSessions& store) {
  auto guard = store.lock();
  VEL_TRY(guard);
  // delete_all does not lock, so the guard taken here has to live until it returns.
  return PrivateSessions::delete_all(**guard);
}

// The earliest time still kept. With now at 1,000,000,000 and 7 days, the span is 604,800,000 ms
// and the cutoff 395,200,000. Zero or negative days give a cutoff equal to now.
std::int64_t retention_cutoff(std::int64_t now_ms, std::int64_t retention_days) {
  const std::int64_t days = retention_days < 0 ? 0 : retention_days;
  std::int64_t span = 0;
  std::int64_t cutoff = 0;
  // If the span or the subtraction overflows, the smallest possible time is returned. Nothing is
  // earlier than that, so an enormous retention deletes nothing instead of wrapping round to a
  // cutoff that deletes too much.
  if (__builtin_mul_overflow(days, std::int64_t{86'400'000}, &span) || __builtin_sub_overflow(now_ms, span, &cutoff)) {
    return std::numeric_limits<std::int64_t>::min();
  }
  return cutoff;
}

std::expected<std::int64_t, std::string> apply_retention(PrivateSessions& store, std::int64_t retention_days) {
  auto guard = store.lock();
  VEL_TRY(guard);
  store::Connection& db = **guard;
  std::int64_t now = store.clock().unix_ms();
  if (now < 0) now = 0;
  const std::int64_t cutoff = retention_cutoff(now, retention_days);
  // Strictly less than, so a session that ended exactly at the cutoff is kept.
  VEL_ASSIGN_OR_RETURN(const std::int64_t removed,
                       exec(db, "DELETE FROM private_sessions WHERE ended_at_ms < ?1", cutoff));
  // Age applies to attempts of any origin, using the same cutoff as the sessions.
  VEL_TRY(exec(db, "DELETE FROM practice_attempts WHERE practised_at_ms < ?1", cutoff));
  // Also catches attempts newer than the cutoff whose question was last asked in a session just
  // deleted. The returned count still covers sessions alone.
  VEL_TRY(prune_asked_attempts(db));
  return removed;
}

// Compares the questions still present in stored sessions with the ids of 'asked' attempts and
// deletes the attempts without a match. Needs the caller's lock, and has to run after the sessions
// are deleted.
std::expected<std::int64_t, std::string> prune_asked_attempts(store::Connection& db) {
  std::unordered_set<std::string> asked;
  {
    VEL_ASSIGN_OR_RETURN(auto st, db.prepare("SELECT DISTINCT question FROM private_session_items"), db_failure);
    while (true) {
      VEL_ASSIGN_OR_RETURN(const bool r, st.step(), db_failure);
      if (!r) break;
      VEL_ASSIGN_OR_RETURN(const std::string q, st.text(0), db_failure);
      // Session items store the question's text but no id, so the id is computed again from the
      // trimmed text. It must be formed the same way as when the attempt was recorded, or attempts
      // still in use would look stale.
      asked.insert(velmorrith::practice::asked_question_id(unicode::trim(q)));
    }
  }
  // Stale ids are gathered first and deleted afterwards, so the table is not changed while the
  // SELECT over it is still being stepped.
  std::vector<std::string> stale;
  {
    VEL_ASSIGN_OR_RETURN(auto st,
                         db.prepare("SELECT DISTINCT question_id FROM practice_attempts WHERE origin = 'asked'"),
                         db_failure);
    while (true) {
      VEL_ASSIGN_OR_RETURN(const bool r, st.step(), db_failure);
      if (!r) break;
      VEL_ASSIGN_OR_RETURN(std::string id, st.text(0), db_failure);
      if (!asked.contains(id)) stale.push_back(std::move(id));
    }
  }
  std::int64_t removed = 0;
  if (stale.empty()) return removed;
  // The origin is tested again, so an attempt of another origin that shares the id is left alone.
  VEL_ASSIGN_OR_RETURN(auto del,
                       db.prepare("DELETE FROM practice_attempts WHERE origin = 'asked' AND question_id = ?1"),
                       db_failure);
  for (const std::string& id : stale) {
    del.reset();
    VEL_TRY(del.bind_all(id), db_failure);
    VEL_TRY(del.run(), db_failure);
    // One id can stand for several attempts, so the rows changed are added up rather than the ids
    // counted.
    removed += db.changes();
  }
  return removed;
}

}  // namespace velmorrith::desktop::practice
