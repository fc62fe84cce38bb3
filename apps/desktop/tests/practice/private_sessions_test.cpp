// The private sessions store on real SQLite files: schema, constraints, the history command
// bodies, pruning of asked attempts, the wipe and the poisoned lock.
#include <fstream>
#include <random>
#include <set>
#include <sstream>

#include <gtest/gtest.h>

#include "practice/private_sessions.hpp"
#include "support/live_program.hpp"
#include "velmorrith/core-algo/quiz/practice.hpp"
#include "velmorrith/support/uuid.hpp"
#include "wire/wire_practice.hpp"

namespace {

namespace json = velmorrith::json;
namespace support = velmorrith::support;
namespace store = velmorrith::store;
using namespace velmorrith::desktop;
using namespace velmorrith::desktop::practice;
using testing_live::TempDir;

// Exercises the private sessions database from opening to wiping: its schema and constraints,
// saving, paging, deletion, retention and the lock. The fixture opens a real file with a manual
// clock fixed at this time, so retention results don't depend on the day the tests run. Its
// helpers write through the normal save call or through raw SQL, and count reads the tables back
// to show what a command really left behind. Each helper takes the store's lock for itself, so a
// test must let go of its own guard before calling one. Cursor parsing is tested on text alone,
// first on chosen cases and then on random ones.
constexpr std::int64_t kNow = 1'700'000'000'000;

struct Fixture {
  TempDir tmp{"velmorrith-ps"};
  std::shared_ptr<support::ManualClock> clock =
      std::make_shared<support::ManualClock>(support::Clock::WallTime(std::chrono::milliseconds(kNow)));
  std::shared_ptr<PrivateSessions> store;
  Fixture() { reopen(); }
  std::filesystem::path path() const { return tmp.dir / "private-sessions.sqlite3"; }
  void reopen() {
    // Drops the fixture's old store before opening the same path again, so the reopened one reads
    // what reached the file. The clock is kept, so time does not change across a reopen.
    store.reset();
    auto s = PrivateSessions::open(path(), clock);
    if (!s) ADD_FAILURE() << s.error();
    store = *s;
  }
  // Returns lock and SQL failures as text instead of failing the test, so that callers can expect
  // a statement to be refused.
  std::expected<void, std::string> exec(const std::string& sql) {
    auto g = store->lock();
    if (!g) return std::unexpected(g.error());
    auto r = (*g)->execute_batch(sql);
    if (!r) return std::unexpected(r.error().message());
    return {};
  }
  std::int64_t count(const std::string& sql) {
    auto g = store->lock();
    auto st = (*g)->prepare(sql);
    EXPECT_TRUE(st);
    EXPECT_TRUE(st->step_row());
    return *st->int64(0);
  }
  std::string save(std::int64_t ended, std::vector<std::string> questions = {}) {
    NewPrivateSession s;
    s.ended_at_ms = ended;
    for (auto& q : questions) s.items.push_back({"answered", q, std::nullopt});
    s.questions = s.answered = static_cast<std::int64_t>(questions.size());
    auto id = practice::save(*store, s);
    EXPECT_TRUE(id) << id.error();
    // On failure the test is already marked as failed and the caller gets an empty id.
    return id.value_or("");
  }
  void attempt(std::string_view question_id, std::string_view origin, std::int64_t at, std::optional<double> coverage,
               std::optional<std::string> source = std::nullopt) {
    auto g = store->lock();
    auto st = (*g)->prepare(
        "INSERT INTO practice_attempts (question_id, question, origin, source_id, coverage, no_answer, practised_at_ms) "
        "VALUES (?1, 'q', ?2, ?3, ?4, ?5, ?6)");
    ASSERT_TRUE(st);
    // Coverage decides the flag, as the table requires: a value goes with 0, and NULL goes with 1.
    // A missing source is stored as NULL.
    ASSERT_TRUE(st->bind_all(question_id, origin, source, coverage, coverage ? 0 : 1, at));
    auto r = st->run();
    ASSERT_TRUE(r) << r.error().message();
  }
};

TEST(PrivateSessionsStore, FreshOpenMakesTheSchemaAndReopenKeepsRows) {
  Fixture f;
  std::set<std::pair<std::string, std::string>> objects;
  {
    auto g = f.store->lock();
    auto st = (*g)->prepare("SELECT type, name FROM sqlite_master");
    while (*st->step()) objects.emplace(*st->text(0), *st->text(1));
  }
  // The comparison is exact, so a new table, index or trigger must be added here too. The
  // sqlite_autoindex entries are made by SQLite for key or unique constraints, and sqlite_sequence
  // appears because a table uses AUTOINCREMENT.
  const std::set<std::pair<std::string, std::string>> want{
      {"table", "private_sessions"},
      {"index", "sqlite_autoindex_private_sessions_1"},
      {"index", "private_sessions_by_end"},
      {"table", "private_session_items"},
      {"index", "sqlite_autoindex_private_session_items_1"},
      {"table", "practice_attempts"},
      {"table", "sqlite_sequence"},
      {"index", "practice_attempts_by_question"},
      {"index", "practice_attempts_by_source"},
  };
  EXPECT_EQ(objects, want);
  // SQLite sets foreign key enforcement per connection, so opening the store has to turn it on;
  // without it, deleting a session would leave its items behind.
  EXPECT_EQ(f.count("PRAGMA foreign_keys"), 1);
  // With secure_delete on, SQLite overwrites deleted content with zeros instead of just marking
  // the space as free.
  EXPECT_EQ(f.count("PRAGMA secure_delete"), 1);
  f.save(5, {"a?", "b?"});
  f.attempt(std::string(64, 'a'), "heading", 1, 0.5);
  f.reopen();
  EXPECT_EQ(f.count("SELECT COUNT(*) FROM private_sessions"), 1);
  EXPECT_EQ(f.count("SELECT COUNT(*) FROM private_session_items"), 2);
  EXPECT_EQ(f.count("SELECT COUNT(*) FROM practice_attempts"), 1);
}

TEST(PrivateSessionsStore, AnUnopenablePathFails) {
  TempDir tmp("velmorrith-ps");
  // SQLite can create a database file but not its parent directory, so opening must report an
  // error here.
  EXPECT_FALSE(PrivateSessions::open(tmp.dir / "missing" / "x.sqlite3"));
  EXPECT_FALSE(PrivateSessions::open(tmp.dir));  // a directory
}

TEST(PrivateSessionsStore, AttemptConstraints) {
  Fixture f;
  // Each text supplies origin, coverage and the no-answer flag. Coverage may be 0.0 or 1.0 exactly
  // but nothing beyond, and must be NULL exactly when the flag is 1.
  struct Case {
    const char* values;
    bool ok;
  } cases[] = {
      {"'heading', NULL, 1", true},  {"'heading', 0.0, 0", true},     {"'heading', 1.0, 0", true},
      {"'heading', 0.5, 1", false},  {"'heading', NULL, 0", false},   {"'heading', 1.0000001, 0", false},
      {"'heading', -0.1, 0", false}, {"'sketch', 0.5, 0", false},     {"'asked', 0.5, 0", true},
      {"'symbol', 0.5, 2", false},
  };
  for (const auto& c : cases) {
    auto r = f.exec(std::string("INSERT INTO practice_attempts (question_id, question, origin, coverage, no_answer, "
                                "practised_at_ms) VALUES ('x', 'q', ") +
                    c.values + ", 1)");
    EXPECT_EQ(r.has_value(), c.ok) << c.values;
  }
  const std::string id = f.save(5, {"one", "two"});
  // The SQL names only the sessions table, so the items can go only through the foreign key's
  // cascade.
  ASSERT_TRUE(f.exec("DELETE FROM private_sessions WHERE id = '" + id + "'"));
  EXPECT_EQ(f.count("SELECT COUNT(*) FROM private_session_items"), 0);
}

TEST(PrivateSessionsStore, SaveValidationAndStorage) {
  Fixture f;
  auto session = [](std::int64_t q, std::int64_t a, std::int64_t s, std::vector<std::string> kinds) {
    NewPrivateSession n;
    n.ended_at_ms = 10;
    n.questions = q;
    n.answered = a;
    n.skipped = s;
    for (auto& k : kinds) n.items.push_back({k, "Q " + k, std::nullopt});
    return n;
  };
  struct Case {
    NewPrivateSession s;
    std::string error;  // empty: stored
  } cases[] = {
      {session(0, 0, 0, {}), ""},
      {session(3, 2, 1, {"answered", "answered", "skipped", "skipped", "answered"}), ""},
      {session(9, 1, 1, {"answered", "Skipped"}), "each item is 'answered' or 'skipped'"},
      {session(3, 1, 1, {"answered"}), "questions must equal answered + skipped"},
      {session(-1, -1, 0, {"answered"}), "CHECK constraint failed: questions >= 0"},
      {session(0, INT64_MAX, INT64_MAX, {}), "questions must equal answered + skipped"},
  };
  std::int64_t stored = 0;
  for (const auto& c : cases) {
    auto r = practice::save(*f.store, c.s);
    if (c.error.empty()) {
      ASSERT_TRUE(r) << r.error();
      ++stored;
      auto d = practice::get(*f.store, *r);
      ASSERT_TRUE(d && *d);
      EXPECT_EQ((*d)->items.size(), c.s.items.size());
      for (std::size_t i = 0; i < c.s.items.size(); ++i) EXPECT_EQ((*d)->items[i].kind, c.s.items[i].kind);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), c.error);
    }
  }
  EXPECT_EQ(f.count("SELECT COUNT(*) FROM private_sessions"), stored);
  // Only the second case stored items, five of them, so refused saves left none behind. Positions
  // start at 0, which makes the highest 4.
  EXPECT_EQ(f.count("SELECT COUNT(*) FROM private_session_items"), 5);
  EXPECT_EQ(f.count("SELECT MAX(position) FROM private_session_items"), 4);
  // Two saves of the same content are two sessions.
  EXPECT_NE(practice::save(*f.store, cases[0].s).value(), practice::save(*f.store, cases[0].s).value());
}

TEST(PrivateSessionsStore, AFullDiskDuringASaveStoresNothing) {
  Fixture f;
  // Caps the database at its present size, so it can't grow for the roughly 400,000 bytes of
  // question text below. The inner count finishes and releases the lock before exec takes it.
  ASSERT_TRUE(f.exec("PRAGMA max_page_count = " + std::to_string(f.count("PRAGMA page_count"))));
  NewPrivateSession s;
  s.ended_at_ms = 1;
  for (int i = 0; i < 200; ++i) s.items.push_back({"answered", std::string(2000, 'x'), std::nullopt});
  s.questions = s.answered = 200;
  auto r = practice::save(*f.store, s);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "database or disk is full");
  // The session row and its items must be stored together or not at all, so running out of space
  // part way leaves both tables empty.
  EXPECT_EQ(f.count("SELECT COUNT(*) FROM private_sessions"), 0);
  EXPECT_EQ(f.count("SELECT COUNT(*) FROM private_session_items"), 0);
}

TEST(PrivateSessionsStore, CursorForms) {
  // A cursor is a signed 64-bit time, a bar, and an id made of letters, digits and hyphens. Times
  // one past either limit are refused, not clamped, and a second bar fails because it can't be
  // part of an id.
  struct Case {
    const char* text;
    bool ok;
    std::int64_t time;
  } cases[] = {
      {"5|a", true, 5},
      {"+5|a", true, 5},
      {"-5|a", true, -5},
      {"9223372036854775807|a-B-9", true, INT64_MAX},
      {"-9223372036854775808|a", true, INT64_MIN},
      {"9223372036854775808|a", false, 0},
      {"-9223372036854775809|a", false, 0},
      {"5a", false, 0},
      {"|a", false, 0},
      {"+|a", false, 0},
      {"x5|a", false, 0},
      {"5 |a", false, 0},
      {"5|", false, 0},
      {"5|a_b", false, 0},
      {"5|a|b", false, 0},
  };
  for (const auto& c : cases) {
    auto r = wire::read_session_cursor(c.text);
    EXPECT_EQ(r.has_value(), c.ok) << c.text;
    if (r && c.ok) {
      EXPECT_EQ(r->ended_at_ms, c.time) << c.text;
    }
  }
  // An id may have up to 64 characters, so 65 is the first length refused.
  EXPECT_TRUE(wire::read_session_cursor("1|" + std::string(64, 'a')));
  EXPECT_FALSE(wire::read_session_cursor("1|" + std::string(65, 'a')));
}

TEST(PrivateSessionsStore, ListOrderPagesAndLimits) {
  Fixture f;
  // Raw inserts are used because save picks its own ids, and this test needs known ids that share
  // one end time.
  for (const char* id : {"a", "b", "c"}) {
    ASSERT_TRUE(f.exec(std::string("INSERT INTO private_sessions (id, ended_at_ms, questions, answered, skipped) "
                                   "VALUES ('") + id + "', 77, 0, 0, 0)"));
  }
  auto first = practice::list(*f.store, std::nullopt, std::nullopt);
  ASSERT_TRUE(first);
  ASSERT_EQ(first->sessions.size(), 3u);
  // With equal end times, ids run in descending order: c, b, a.
  EXPECT_EQ(first->sessions[0].id, "c");
  EXPECT_EQ(first->sessions[2].id, "a");
  auto after_b = practice::list(*f.store, std::string("77|b"), 50);
  ASSERT_TRUE(after_b);
  // The cursor is exclusive, so a page before "77|b" starts at a. The total still counts all three
  // sessions, not just those left.
  ASSERT_EQ(after_b->sessions.size(), 1u);
  EXPECT_EQ(after_b->sessions[0].id, "a");
  EXPECT_EQ(after_b->total, 3);
  // The limit is checked before the cursor.
  for (std::uint64_t bad : {0u, 51u}) {
    auto r = practice::list(*f.store, std::string("nonsense"), bad);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "a page is 1 to 50 sessions");
  }
  auto r = practice::list(*f.store, std::string("nonsense"), 50);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "before is '<endedAtMs>|<id>'");
}

TEST(PrivateSessionsStore, WalkingPagesVisitsEverySessionOnce) {
  Fixture f;
  // Many equal end times; written in one transaction to keep the test quick.
  std::string batch = "BEGIN;";
  // Only seven end times, 1000 to 1006, are shared by 500 sessions, so each has 71 or 72. That is
  // more than a page of 50, so pages break inside a group of ties and the cursor's id must carry
  // the position.
  for (int i = 0; i < 500; ++i) {
    batch += "INSERT INTO private_sessions (id, ended_at_ms, questions, answered, skipped) VALUES ('" +
             support::uuid_v4() + "', " + std::to_string(1000 + i % 7) + ", 0, 0, 0);";
  }
  ASSERT_TRUE(f.exec(batch + "COMMIT;"));
  std::set<std::string> seen;
  std::optional<std::string> before;
  int pages = 0;
  while (true) {
    auto page = practice::list(*f.store, before, 50);
    ASSERT_TRUE(page) << page.error();
    EXPECT_EQ(page->total, 500);
    // Ten full pages hold the 500 sessions; the eleventh request returns an empty page, which ends
    // the walk and is not counted.
    if (page->sessions.empty()) break;
    ++pages;
    EXPECT_LE(page->sessions.size(), 50u);
    // A failed insert into the set means that a session was returned twice. The size check after
    // the loop catches skipped ones.
    for (const auto& s : page->sessions) EXPECT_TRUE(seen.insert(s.id).second) << s.id;
    const auto& last = page->sessions.back();
    // The next cursor is built from the last row shown, so the following page begins just after
    // it.
    before = std::to_string(last.ended_at_ms) + "|" + last.id;
  }
  EXPECT_EQ(seen.size(), 500u);
  EXPECT_EQ(pages, 10);
}

TEST(PrivateSessionsStore, GetAndDeleteUnknownIds) {
  Fixture f;
  // An unknown id is not an error: get succeeds with an empty value, and remove succeeds with
  // false.
  auto g = practice::get(*f.store, "nope");
  ASSERT_TRUE(g);
  EXPECT_FALSE(*g);
  auto d = practice::remove(*f.store, "nope");
  ASSERT_TRUE(d);
  EXPECT_FALSE(*d);
  const std::string id = f.save(3, {"x"});
  EXPECT_TRUE(practice::remove(*f.store, id).value());
  EXPECT_EQ(f.count("SELECT COUNT(*) FROM private_session_items"), 0);
}

TEST(PrivateSessionsStore, RetentionCutoffs) {
  // Zero or negative days put the cutoff at the present moment, and 2 days put it 172,800,000 ms
  // earlier.
  EXPECT_EQ(practice::retention_cutoff(kNow, 0), kNow);
  EXPECT_EQ(practice::retention_cutoff(kNow, -5), kNow);
  EXPECT_EQ(practice::retention_cutoff(kNow, 2), kNow - 2 * 86'400'000);
  // The product of days and milliseconds would overflow, so the cutoff stops at the lowest 64-bit
  // value.
  EXPECT_EQ(practice::retention_cutoff(kNow, INT64_MAX), INT64_MIN);
  // This is the largest number of days whose milliseconds still fit in 64 bits, so the result must
  // be exact, not clamped.
  EXPECT_EQ(practice::retention_cutoff(0, INT64_MAX / 86'400'000), -(INT64_MAX / 86'400'000) * 86'400'000);

  for (std::int64_t days : {std::int64_t{0}, std::int64_t{-5}}) {
    Fixture f;
    f.save(kNow - 1);
    f.save(kNow);
    f.attempt(std::string(64, 'b'), "heading", kNow - 1, 0.5);
    f.attempt(std::string(64, 'c'), "heading", kNow, 0.5);
    // Only rows strictly older than the cutoff go: kNow - 1 is deleted and kNow stays. The
    // returned 1 counts sessions alone, although an old attempt is deleted too.
    EXPECT_EQ(practice::apply_retention(*f.store, days).value(), 1);
    EXPECT_EQ(f.count("SELECT COUNT(*) FROM private_sessions"), 1);
    EXPECT_EQ(f.count("SELECT COUNT(*) FROM practice_attempts"), 1);
  }
  Fixture f;
  f.save(INT64_MIN + 1);
  f.attempt(std::string(64, 'b'), "heading", INT64_MIN + 1, 0.5);
  // The cutoff is clamped to INT64_MIN, and a time of INT64_MIN + 1 is not before it, so even
  // these very old rows stay. With one day of retention, the same session is deleted.
  EXPECT_EQ(practice::apply_retention(*f.store, INT64_MAX).value(), 0);
  EXPECT_EQ(f.count("SELECT COUNT(*) FROM practice_attempts"), 1);
  EXPECT_EQ(practice::apply_retention(*f.store, 1).value(), 1);
}

TEST(PrivateSessionsStore, PruningKeepsAttemptsWhileAVariantIsStored) {
  Fixture f;
  const std::string id = velmorrith::practice::asked_question_id("What is a mutex?");
  const std::string only = f.save(1, {"What is a mutex?"});
  // Differs from the first question in case, spacing and the final question mark, yet has the same
  // question id.
  const std::string variant = f.save(2, {"  what   IS a mutex"});
  f.attempt(id, "asked", 5, 0.5);
  f.attempt(id, "heading", 5, 0.5);  // other origins are never pruned
  f.attempt(std::string(64, 'f'), "asked", 5, 0.5);
  EXPECT_TRUE(practice::remove(*f.store, only).value());
  // Removing a session also prunes asked attempts that no stored question matches. The all-f
  // attempt goes, while the mutex one stays because the variant is still stored.
  EXPECT_EQ(f.count("SELECT COUNT(*) FROM practice_attempts WHERE origin = 'asked'"), 1);
  EXPECT_TRUE(practice::remove(*f.store, variant).value());
  EXPECT_EQ(f.count("SELECT COUNT(*) FROM practice_attempts WHERE origin = 'asked'"), 0);
  // The survivor is the heading attempt, though it has the same question id as the asked one that
  // was pruned.
  EXPECT_EQ(f.count("SELECT COUNT(*) FROM practice_attempts"), 1);
  f.save(1, {"a"});
  f.save(1, {"b"});
  EXPECT_EQ(practice::remove_all(*f.store).value(), 2);
}

TEST(PrivateSessionsStore, SourceAttemptsDelete) {
  Fixture f;
  f.attempt(std::string(64, 'a'), "heading", 1, 0.5, "src-1");
  f.attempt(std::string(64, 'b'), "heading", 1, 0.5, "src-2");
  EXPECT_EQ(f.store->delete_source_attempts("src-1").value(), 1);
  EXPECT_EQ(f.count("SELECT COUNT(*) FROM practice_attempts"), 1);
}

TEST(PrivateSessionsStore, WipeLeavesNoTrace) {
  Fixture f;
  const std::string marker = "zq-unique-marker-7f3a91";
  // A hundred items, half of them 500 characters long, spread the marker through the file, so the
  // wipe has plenty of content to clear.
  for (int i = 0; i < 50; ++i) f.save(i, {"What about " + marker + "?", std::string(500, 'p')});
  f.attempt(velmorrith::practice::asked_question_id("What about " + marker + "?"), "asked", 1, 0.2);
  ASSERT_TRUE(f.store->wipe());
  EXPECT_EQ(f.count("SELECT COUNT(*) FROM private_sessions"), 0);
  EXPECT_EQ(f.count("SELECT COUNT(*) FROM private_session_items"), 0);
  EXPECT_EQ(f.count("SELECT COUNT(*) FROM practice_attempts"), 0);
  // A free page could still hold old bytes, so none may remain after the wipe.
  EXPECT_EQ(f.count("PRAGMA freelist_count"), 0);
  // Looks at the raw file, since SQL can't show text left in unused space. The check that it isn't
  // empty keeps the search from passing on a failed read.
  const std::string bytes = testing_live::read_file(f.path());
  EXPECT_FALSE(bytes.empty());
  EXPECT_EQ(bytes.find(marker), std::string::npos);
  EXPECT_TRUE(f.store->wipe());
}

TEST(PrivateSessionsStore, AHolderThatThrowsPoisonsTheLock) {
  Fixture f;
  try {
    auto g = f.store->lock();
    ASSERT_TRUE(g);
    // The guard is destroyed while this exception unwinds the stack, and that is what marks the
    // lock as poisoned; a guard released normally does not. Later calls then return the error
    // instead of using the store.
    throw std::runtime_error("boom");
  } catch (const std::runtime_error&) {
  }
  auto l = practice::list(*f.store, std::nullopt, std::nullopt);
  ASSERT_FALSE(l);
  EXPECT_EQ(l.error(), "private sessions lock poisoned");
  auto w = f.store->wipe();
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error(), "private sessions lock poisoned");
  EXPECT_EQ(practice::save(*f.store, NewPrivateSession{}).error(), "private sessions lock poisoned");
}

}  // namespace

namespace {

// Random cursor texts: the parser never fails loudly, and what it accepts prints back to the
// same time and id.
TEST(PrivateSessionsStore, CursorParserOnRandomTexts) {
  // The pieces favour near misses: the largest 64-bit time and the one after it, bytes that aren't
  // valid UTF-8, and extra signs and bars. The minus sign is listed twice, so it is drawn twice as
  // often.
  constexpr std::string_view kPieces[] = {"|", "+", "-", "0", "9", "12", "a", "Z", "_", " ", "\xff", "\xc3", "-",
                                          "9223372036854775807", "9223372036854775808", "|x"};
  // A fixed seed repeats the same texts on each run with the same standard library, so a failure
  // can be reproduced.
  std::mt19937 rng(7);
  for (int i = 0; i < 20000; ++i) {
    std::string text;
    for (int n = std::uniform_int_distribution<int>(0, 8)(rng); n > 0; --n) {
      text += kPieces[std::uniform_int_distribution<std::size_t>(0, std::size(kPieces) - 1)(rng)];
    }
    auto c = wire::read_session_cursor(text);
    if (!c) continue;
    const std::string id = text.substr(text.find('|') + 1);
    EXPECT_EQ(c->id, id) << text;
    // Compares the times as numbers, because an accepted text need not be in its shortest form:
    // "+12" and "012" both mean 12.
    EXPECT_EQ(std::to_string(c->ended_at_ms), std::to_string(std::stoll(text.substr(0, text.find('|'))))) << text;
  }
}

}  // namespace
