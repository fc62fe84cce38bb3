// Egress ledger rows: record, list the newest, sum a window.

#include <limits>

#include "store_test_util.hpp"
#include "velmorrith/local-retrieval/store/egress_json.hpp"

namespace velmorrith::store::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Checks the egress ledger from the write to its JSON form. Rows go in through record_egress, come
// back through the capped newest-first listing or through a sum over a window, and the last tests
// cover the JSON writers and the category check, which need no database. row_at records a row and
// then moves its time, so window tests can use fixed seconds. Windows start as milliseconds,
// become whole seconds in egress_window_from_ms, and those seconds are what egress_summary takes.
class EgressTest : public StoreTest {
 protected:
  // A row stamped at a given time (the writer never passes times; tests set them afterwards).
  void row_at(std::string_view when, std::string_view category, std::string_view direction, std::int64_t bytes) {
    ASSERT_OK(s().record_egress("api.example", direction, bytes, "test", category));
    // MAX(id) picks the row the call above has just inserted, so nothing else may write to the
    // ledger between the two statements.
    auto st = db().prepare("UPDATE egress_ledger SET occurred_at = ?1 WHERE id = (SELECT MAX(id) FROM egress_ledger)");
    ASSERT_TRUE(st.has_value());
    ASSERT_OK(st->bind_all(when));
    ASSERT_OK(st->run());
  }
  // Flattens each group to one string, so a test can compare the sum, the event count and the
  // order together: two rows of 10 and 20 bytes read "content/outbound 30 x2". Both bounds are in
  // seconds.
  std::vector<std::string> summary(std::int64_t since, std::int64_t until) {
    std::vector<std::string> out;
    for (const EgressSummaryRow& r : must(s().egress_summary(since, until))) {
      out.push_back(r.category + "/" + r.direction + " " + std::to_string(r.byte_count) + " x" + std::to_string(r.events));
    }
    return out;
  }
};

TEST_F(EgressTest, RecordedRowsReadBackNewestFirstWithTheirColumns) {
  ASSERT_OK(s().record_egress("a", "outbound", 5, "first", "content"));
  // The largest 64-bit count must come back unchanged, so no step on the way may narrow it. Both
  // rows can carry the same second in occurred_at, so the order checked below cannot rest on the
  // time text alone.
  ASSERT_OK(s().record_egress("b", "inbound", std::numeric_limits<std::int64_t>::max(), "second", "model"));
  std::vector<EgressLedgerRow> rows = must(s().egress_ledger(10));
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].destination, "b");
  EXPECT_EQ(rows[0].byte_count, std::numeric_limits<std::int64_t>::max());
  EXPECT_EQ(rows[0].category, "model");
  EXPECT_EQ(rows[1].purpose, "first");
  EXPECT_EQ(rows[1].direction, "outbound");
  ASSERT_EQ(rows[1].occurred_at.size(), 19u);  // "YYYY-MM-DD HH:MM:SS"
  EXPECT_EQ(rows[1].occurred_at[10], ' ');
}

TEST_F(EgressTest, ListLimitIsCappedAtFifty) {
  for (int i = 0; i < 60; ++i) ASSERT_OK(s().record_egress("d" + std::to_string(i), "outbound", i, "p", "content"));
  // Pairs of requested limit and expected rows, out of 60 stored: 0 gives none, 10 is taken as
  // asked, 50 sits on the cap and 1000 is cut to 50.
  const std::pair<std::uint32_t, std::size_t> cases[] = {{0, 0}, {10, 10}, {50, 50}, {1000, 50}};
  for (auto [limit, expected] : cases) EXPECT_EQ(must(s().egress_ledger(limit)).size(), expected) << limit;
  EXPECT_EQ(must(s().egress_ledger(1)).front().destination, "d59");
}

TEST_F(EgressTest, ASchemaRefusalWritesNothing) {
  // Only the direction is out of range here; the other values are accepted elsewhere in these
  // tests, so the refusal can only come from "sideways".
  auto r = s().record_egress("a", "sideways", 1, "p", "content");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().code(), 19);  // SQLITE_CONSTRAINT (the CHECK)
  EXPECT_THAT(must(s().egress_ledger(50)), IsEmpty());
}

TEST_F(EgressTest, SummaryGroupsAnInclusiveWindowByCategoryAndDirection) {
  // 1970-01-01 00:00:01 and 00:00:02 are seconds 1 and 2.
  row_at("1970-01-01 00:00:00", "content", "outbound", 100);  // before the window
  // This row and the next sit on the first and last second of the window. Both have to count for
  // the sum to reach 10 + 20 = 30 over 2 events.
  row_at("1970-01-01 00:00:01", "content", "outbound", 10);
  row_at("1970-01-01 00:00:02", "content", "outbound", 20);
  row_at("1970-01-01 00:00:02", "account", "inbound", 7);
  row_at("1970-01-01 00:00:03", "model", "inbound", 1000);  // after the window

  // 1500 ms lies between two seconds, so the start goes down to 1 and the end up to 2. A window of
  // zero length in milliseconds still covers the whole seconds around it.
  EgressWindow w = egress_window_from_ms(1500, 1500);
  EXPECT_EQ(w.since, 1);
  EXPECT_EQ(w.until, 2);
  EXPECT_THAT(summary(w.since, w.until), ElementsAre("account/inbound 7 x1", "content/outbound 30 x2"));
  EXPECT_THAT(summary(2, 1), IsEmpty());  // since after until
}

// No rows means no groups: the result is an empty list, not an error and not a row of zeros.
TEST_F(EgressTest, EmptyLedgerGivesAnEmptySummary) { EXPECT_THAT(summary(0, 2'000'000'000), IsEmpty()); }

TEST_F(EgressTest, WindowConversionFloorsAndCeilsAndSaturates) {
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  struct Case {
    std::int64_t since_ms, until_ms, since, until;
  };
  // Columns are since_ms, until_ms, since, until. Integer division rounds toward zero, so negative
  // times need care: -1500 must floor to -2, while -1001 must ceil to -1. At the far end the
  // expected value is the plain quotient of kMax, one below its exact ceiling, because rounding up
  // must not run past the type.
  const Case cases[] = {
      {0, 0, 0, 0},
      {1500, 1500, 1, 2},
      {1000, 2000, 1, 2},
      {-1, -1, -1, 0},
      {-1500, -1001, -2, -1},
      {kMin, kMax, kMin / 1000 - 1, kMax / 1000},  // saturated, not overflowed
  };
  for (const Case& c : cases) {
    EgressWindow w = egress_window_from_ms(c.since_ms, c.until_ms);
    EXPECT_EQ(w.since, c.since) << c.since_ms;
    EXPECT_EQ(w.until, c.until) << c.until_ms;
  }
}

TEST_F(EgressTest, AWindowOutsideRepresentableDatesIsAnError) {
  row_at("2024-05-01 13:45:10", "content", "outbound", 1);
  EgressWindow huge = egress_window_from_ms(0, std::numeric_limits<std::int64_t>::max());
  // The three windows have a bad end, two bad bounds and a bad start. In the last one the end, 0,
  // is acceptable, as the first window shows, so the start alone has to cause the error.
  for (auto [since, until] : {std::pair{std::int64_t{0}, huge.until}, std::pair{huge.until, huge.until},
                              std::pair{std::int64_t{-62'167'219'201}, std::int64_t{0}}}) {
    auto r = s().egress_summary(since, until);
    ASSERT_FALSE(r.has_value()) << since << ".." << until;
    // The failure has its own kind, so a caller can tell a bad window from an empty ledger or an
    // SQLite error.
    EXPECT_EQ(r.error().kind(), DbError::Kind::OutOfRange);
  }
  // The last representable second still works and includes the row.
  EXPECT_THAT(summary(0, 253'402'300'799), ElementsAre("content/outbound 1 x1"));
}

TEST(EgressJson, LedgerRowsKeepColumnNamesAndSummaryRowsAreCamelCase) {
  std::vector<EgressLedgerRow> rows = {{"2024-05-01 13:45:10", "api", "outbound", 12, "sync \"x\"", "account"}};
  // The whole text is compared, so key order and the escaping of the quotes in purpose are fixed
  // as well as the names.
  EXPECT_EQ(egress_ledger_json(rows),
            "[{\"occurred_at\":\"2024-05-01 13:45:10\",\"destination\":\"api\",\"direction\":\"outbound\","
            "\"byte_count\":12,\"purpose\":\"sync \\\"x\\\"\",\"category\":\"account\"}]");
  std::vector<EgressSummaryRow> summary = {{"content", "inbound", 30, 2}};
  EXPECT_EQ(egress_summary_json(summary),
            "[{\"category\":\"content\",\"direction\":\"inbound\",\"byteCount\":30,\"events\":2}]");
  EXPECT_EQ(egress_summary_json(std::vector<EgressSummaryRow>{}), "[]");
  // A negative count is written as recorded, in both spellings.
  std::vector<EgressLedgerRow> negative = {{"2024-05-01 13:45:10", "api", "inbound", -5, "p", "model"}};
  // The comma in the searched text closes the number, so -5 cannot match the start of a longer one
  // such as -50.
  EXPECT_NE(egress_ledger_json(negative).find("\"byte_count\":-5,"), std::string::npos);
  EXPECT_NE(egress_summary_json(std::vector<EgressSummaryRow>{{"model", "inbound", -5, 1}}).find("\"byteCount\":-5,"),
            std::string::npos);
}

TEST(EgressCategory, OnlyTheFourCategoriesPass) {
  for (const char* ok : {"content", "account", "model", "encrypted"}) EXPECT_TRUE(check_egress_category(ok)) << ok;
  // The comparison is exact: an empty string and a capital letter are refused just like an unknown
  // word, and the message ends with the text that was passed.
  for (const char* bad : {"", "Content", "telemetry"}) {
    auto r = check_egress_category(bad);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), std::string("unknown egress category: ") + bad);
  }
}

}  // namespace
}  // namespace velmorrith::store::testing
