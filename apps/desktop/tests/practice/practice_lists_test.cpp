// Attempt statistics, the asked-question list and the weak spots on real SQLite files.
#include <limits>
#include <set>

#include <gtest/gtest.h>
#include <sqlite3.h>

#include "practice/practice.hpp"
#include "support/live_program.hpp"
#include "velmorrith/core-algo/quiz/practice.hpp"
#include "wire/wire_practice.hpp"

namespace {

namespace json = velmorrith::json;
namespace support = velmorrith::support;
namespace store = velmorrith::store;
using namespace velmorrith::desktop;
using namespace velmorrith::desktop::practice;
using testing_live::TempDir;

// Checks how practice history is summed up and ordered: the newest attempt per question, the paged
// list of asked questions, and the weakest answers first. Tests seed a temporary SQLite database
// through the fixture, with sessions going in by the normal save path and attempts by direct SQL,
// so times and coverage are exact. They then call the query functions on the same store. Seeding
// takes the store's lock itself, so tests that hold a guard for a query insert their rows before
// taking it. The wire records are tested without a database.
struct Fixture {
  TempDir tmp{"velmorrith-pl"};
  std::shared_ptr<PrivateSessions> store = *PrivateSessions::open(tmp.dir / "p.sqlite3");

  void session(std::int64_t ended, std::vector<std::string> questions) {
    NewPrivateSession s;
    s.ended_at_ms = ended;
    // Marking each item as skipped lets the questions and skipped totals both equal the item
    // count, which satisfies the rule that questions equal answered plus skipped.
    for (auto& q : questions) s.items.push_back({"skipped", q, std::nullopt});
    s.questions = s.skipped = static_cast<std::int64_t>(questions.size());
    ASSERT_TRUE(practice::save(*store, s));
  }
  void attempt(const std::string& qid, std::int64_t at, std::optional<double> coverage, const std::string& origin = "asked") {
    auto g = store->lock();
    auto st = (*g)->prepare(
        "INSERT INTO practice_attempts (question_id, question, origin, topic, coverage, no_answer, practised_at_ms) "
        "VALUES (?1, 'text of ' || ?1, ?2, 'T', ?3, ?4, ?5)");
    ASSERT_TRUE(st);
    // The no-answer flag is derived from coverage: 0.4 binds 0.4 with flag 0, and nullopt binds
    // NULL with flag 1. The table accepts only these pairings.
    ASSERT_TRUE(st->bind_all(qid, origin, coverage, coverage ? 0 : 1, at));
    ASSERT_TRUE(st->run());
  }
  AskedQuestionPage asked(std::optional<std::uint64_t> offset = std::nullopt, std::optional<std::uint64_t> limit = 50) {
    auto p = practice::asked_questions(*store, offset, limit);
    EXPECT_TRUE(p) << p.error();
    return p.value_or(AskedQuestionPage{});
  }
  std::vector<std::string> texts(const AskedQuestionPage& p) {
    std::vector<std::string> out;
    for (const auto& q : p.questions) out.push_back(q.question.text);
    return out;
  }
};

using Texts = std::vector<std::string>;

// Inserts q1 at times 10, 30 and 20, so the newest by time is neither the first nor the last row.
// Its empty coverage at 30 must win over the 0.9 inserted after it, while the count still covers
// all three.
TEST(AttemptStats, NewestAttemptAndCount) {
  Fixture f;
  f.attempt("q1", 10, 0.4);
  f.attempt("q1", 30, std::nullopt);
  f.attempt("q1", 20, 0.9);
  f.attempt("q2", 50, 0.1);
  f.attempt("q2", 50, 0.7);  // same time: the later insert is the newest
  auto g = f.store->lock();
  auto m = practice::last_attempt(**g, {"q1", "q2", "q1", "none"});
  ASSERT_TRUE(m) << m.error();
  ASSERT_EQ(m->size(), 2u);
  EXPECT_EQ(m->at("q1").attempts, 3);
  EXPECT_FALSE(m->at("q1").last_coverage);
  EXPECT_TRUE(m->at("q1").last_no_answer);
  EXPECT_EQ(m->at("q1").last_practised_at_ms, 30);
  EXPECT_EQ(m->at("q2").last_coverage, 0.7);
  EXPECT_FALSE(m->contains("none"));
}

// Counts the runs of the statistics statement.
int count_stats_runs(unsigned, void* self, void* stmt, void*) {
  const char* sql = sqlite3_sql(static_cast<sqlite3_stmt*>(stmt));
  // Matching on the opening words ties the counter to how the query is written: reordering its
  // selected columns would leave the count at 0.
  if (sql != nullptr && std::string_view(sql).starts_with("SELECT coverage, no_answer")) ++*static_cast<int*>(self);
  return 0;
}

TEST(AttemptStats, ARepeatedIdIsQueriedOnce) {
  Fixture f;
  f.attempt("q1", 10, 0.4);
  auto g = f.store->lock();
  int runs = 0;
  sqlite3_trace_v2((*g)->raw(), SQLITE_TRACE_STMT, &count_stats_runs, &runs);
  auto m = practice::last_attempt(**g, {"q1", "q1", "q2", "q1", "q2"});
  // An event mask of 0 switches tracing off before runs goes out of scope, because the connection
  // outlives that local variable.
  sqlite3_trace_v2((*g)->raw(), 0, nullptr, nullptr);
  ASSERT_TRUE(m);
  // q2 has no attempts, so it costs a query but gets no map entry: two runs, one result.
  EXPECT_EQ(m->size(), 1u);
  EXPECT_EQ(runs, 2);  // once per distinct id
}

TEST(AttemptStats, ListRecordsWriteEveryKey) {
  PracticeQuestionWithStatsDto d;
  d.question = {std::string(64, 'a'), "Explain X.", "heading", "s", "p", std::nullopt};
  EXPECT_EQ(json::dump(wire::write(d)),
            R"({"id":")" + std::string(64, 'a') +
                R"(","text":"Explain X.","origin":"heading","sourceId":"s","relativePath":"p","topic":null,"attempts":0,"lastCoverage":null,"lastPractisedAtMs":null})");
  // JSON has no NaN, so a NaN coverage must be written as null, just like a missing one.
  d.last_coverage = std::numeric_limits<double>::quiet_NaN();
  d.last_practised_at_ms = 5;
  EXPECT_NE(json::dump(wire::write(d)).find(R"("lastCoverage":null,"lastPractisedAtMs":5)"), std::string::npos);
  // Read back without topic, with null topic, and as an array.
  for (const char* text : {R"({"id":"i","text":"t","origin":"asked"})", R"({"id":"i","text":"t","origin":"asked","topic":null})",
                           R"(["i","t","asked",null,null,null])"}) {
    auto q = wire::read_practice_question(*json::parse(text));
    ASSERT_TRUE(q) << text << q.error();
    EXPECT_FALSE(q->topic);
  }
  // The array form needs all six positions, with null for absent values, whereas the object form
  // may leave out keys such as topic.
  EXPECT_EQ(wire::read_practice_question(*json::parse(R"(["i","t"])")).error(),
            "invalid length 2, expected struct PracticeQuestionDto with 6 elements");
  EXPECT_EQ(wire::read_practice_cursor(*json::parse(R"({"sourceId":"s","relativePath":"p","ordinal":3})")).value(),
            (PracticeCursorDto{"s", "p", 3}));
}

TEST(AskedQuestions, GroupsIdsAndOrder) {
  Fixture f;
  EXPECT_EQ(f.asked().total, 0u);
  // The blank question must not be listed: the total of 4 below covers only Raft, TCP, locks and
  // latency.
  f.session(100, {"What is Raft?", "  ", "Why TCP?"});
  f.session(300, {"what is raft?", "How do locks work?", "How do locks work"});
  f.session(200, {"WHY TCP?"});
  f.session(150, {"Define latency"});
  auto p = f.asked();
  // "what is raft?" (300) and "What is Raft?" are one ASCII-folded group; the two spellings of
  // the locks question are two groups with one id, so only the most recent is listed.
  EXPECT_EQ(p.total, 4u);
  ASSERT_EQ(p.questions.size(), 4u);
  std::set<std::string> ids;
  for (const auto& q : p.questions) {
    ids.insert(q.question.id);
    EXPECT_EQ(q.question.origin, "asked");
    EXPECT_EQ(q.question.id, velmorrith::practice::asked_question_id(q.question.text));
  }
  EXPECT_EQ(ids.size(), 4u);
  // The later session at 200 supplies the shown spelling, replacing "Why TCP?" from 100.
  EXPECT_EQ(p.questions[2].question.text, "WHY TCP?");
  EXPECT_EQ(p.questions[3].question.text, "Define latency");
  // The Raft and locks questions both come from the session at 300, so their ids decide which is
  // first and the check accepts either place.
  EXPECT_EQ(p.questions[0].question.text == "what is raft?" || p.questions[1].question.text == "what is raft?", true);

  // Practised questions go last; a no-answer newest attempt hides the question until it is
  // answered again.
  const std::string tcp = velmorrith::practice::asked_question_id("Why TCP?");
  f.attempt(tcp, 1, 0.5);
  EXPECT_EQ(f.texts(f.asked()).back(), "WHY TCP?");
  f.attempt(tcp, 2, std::nullopt);
  EXPECT_EQ(f.asked().total, 3u);
  f.attempt(tcp, 3, 0.8);
  auto again = f.asked();
  EXPECT_EQ(again.total, 4u);
  // The attempt that hid the question still counts, giving 3, while the coverage comes from the
  // newest one alone.
  EXPECT_EQ(again.questions.back().attempts, 3);
  EXPECT_EQ(again.questions.back().last_coverage, 0.8);

  // An offset equal to the total is valid: the page is empty but still reports all 4 questions.
  auto end = f.asked(4, 50);
  EXPECT_TRUE(end.questions.empty());
  EXPECT_EQ(end.total, 4u);
  EXPECT_EQ(f.texts(f.asked(1, 2)).size(), 2u);
  for (std::uint64_t bad : {0u, 51u}) EXPECT_EQ(practice::asked_questions(*f.store, 0, bad).error(), "a page is 1 to 50");
}

TEST(AskedQuestions, TiesSortByIdAndTheGroupBoundHolds) {
  Fixture f;
  // One session gives all three questions the same time and no attempts, leaving the id as the
  // only thing that can order them.
  f.session(5, {"alpha", "beta", "gamma"});
  auto p = f.asked();
  ASSERT_EQ(p.questions.size(), 3u);
  EXPECT_LT(p.questions[0].question.id, p.questions[1].question.id);
  EXPECT_LT(p.questions[1].question.id, p.questions[2].question.id);

  Fixture big;
  std::vector<std::string> many;
  for (int i = 0; i < 1005; ++i) many.push_back("question " + std::to_string(i));
  big.session(1, many);
  big.session(2, {"newest"});
  auto page = big.asked();
  // The 1006 distinct questions are cut to 1000 before counting, and "newest" must survive the cut
  // because its session ended last.
  EXPECT_EQ(page.total, 1000u);
  EXPECT_EQ(page.questions.front().question.text, "newest");
}

TEST(WeakSpots, OrderExclusionAndLimits) {
  Fixture f;
  EXPECT_TRUE(practice::weak_spots(*f.store, std::nullopt).value().empty());
  f.attempt("b", 10, 0.5, "heading");
  f.attempt("a", 10, 0.5, "heading");
  f.attempt("c", 5, 0.5, "heading");
  f.attempt("d", 10, 0.2, "heading");
  f.attempt("d", 20, std::nullopt, "heading");  // latest found nothing: left out
  auto ids = [&] {
    std::vector<std::string> out;
    auto list = practice::weak_spots(*f.store, 50);
    EXPECT_TRUE(list);
    for (const auto& q : list.value()) out.push_back(q.question.id);
    return out;
  };
  // All three have coverage 0.5, so the longest unpractised comes first: c at 5, then a and b at
  // 10 in id order.
  EXPECT_EQ(ids(), (Texts{"c", "a", "b"}));
  // A scored attempt newer than the empty one brings d back, and its 0.3 puts it ahead of the 0.5
  // entries.
  f.attempt("d", 30, 0.3, "heading");
  auto list = practice::weak_spots(*f.store, 50).value();
  ASSERT_EQ(list.size(), 4u);
  EXPECT_EQ(list[0].question.id, "d");
  EXPECT_EQ(list[0].attempts, 3);
  EXPECT_EQ(list[0].last_coverage, 0.3);
  EXPECT_EQ(list[0].last_practised_at_ms, 30);
  EXPECT_EQ(list[0].question.topic, "T");
  EXPECT_FALSE(list[0].question.source_id);
  EXPECT_EQ(practice::weak_spots(*f.store, 2).value().size(), 2u);
  for (std::uint64_t bad : {0u, 51u}) EXPECT_EQ(practice::weak_spots(*f.store, bad).error(), "a page is 1 to 50");
}

}  // namespace
