// File bookkeeping: content hashes, file issues and their groups, masked files.

#include <cstdio>
#include <set>

#include "store_test_util.hpp"

namespace velmorrith::store::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Checks the per-file records a source keeps: content hashes, issues and the kinds of masked text.
// Rows are keyed by source and relative path, so a second write replaces the first, and lists come
// back in path order, which is what lets a page continue after the last path seen. Writes need a
// live source, while removals do not. The last test covers nested transactions, on which store
// calls that open their own transaction rely when they run inside another.
class FilesTest : public StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    add_folder("s1");
  }
  // Records an issue for "s1" and fails the test if the store refuses it, so cases that expect a
  // refusal call record_file_issue directly.
  void issue(std::string path, std::string kind, std::optional<std::string> category, std::string reason = "r") {
    ASSERT_OK(s().record_file_issue("s1", FileIssue{std::move(path), std::move(kind), std::move(reason), std::move(category)}));
  }
  // Gives each group as "name=count" in the order the store returns it, so comparing the list
  // checks the order too.
  std::vector<std::string> groups() {
    std::vector<std::string> out;
    for (const IssueGroupCount& g : must(s().file_issue_group_counts("s1"))) {
      out.push_back(g.group + "=" + std::to_string(g.count));
    }
    return out;
  }
};

TEST_F(FilesTest, HashesUpsertDeleteAndListInPathOrder) {
  ASSERT_OK(s().put_file_hash("s1", "b.txt", "h1"));
  ASSERT_OK(s().put_file_hash("s1", "a.txt", "h2"));
  // Replaces h1 for b.txt and adds no second row. b.txt was also written before a.txt, so the
  // listing below can only match if it is sorted by path.
  ASSERT_OK(s().put_file_hash("s1", "b.txt", "h3"));
  // Deleting a path that has no row succeeds, so a caller need not look first.
  ASSERT_OK(s().delete_file_hash("s1", "missing.txt"));
  using Pair = std::pair<std::string, std::string>;
  EXPECT_THAT(must(s().file_hashes("s1")), ElementsAre(Pair{"a.txt", "h2"}, Pair{"b.txt", "h3"}));
  ASSERT_OK(s().delete_file_hash("s1", "a.txt"));
  EXPECT_THAT(must(s().file_hashes("s1")), ElementsAre(Pair{"b.txt", "h3"}));
}

TEST_F(FilesTest, InFlightWritesForAGoneSourceAreRefused) {
  ASSERT_OK(s().revoke_source("s1"));
  struct Case {
    const char* what;
    DbResult<void> result;
  };
  // The calls run in order while the array is built, after the revocation, and their results are
  // kept for the loop. A source that never existed gives the same error kind as a revoked one.
  const Case cases[] = {
      {"hash", s().put_file_hash("s1", "a.txt", "h")},
      {"issue", s().record_file_issue("s1", FileIssue{"a.txt", "failed", "x", std::nullopt})},
      {"masked", s().set_masked_kinds("s1", "a.txt", std::vector<std::string>{"token"})},
      {"unknown source", s().put_file_hash("nobody", "a.txt", "h")},
  };
  for (const Case& c : cases) {
    ASSERT_FALSE(c.result.has_value()) << c.what;
    EXPECT_EQ(c.result.error().kind(), DbError::Kind::SourceNotLive) << c.what;
  }
  // Adds up the rows of all three tables, so a single zero shows that no refused write left
  // anything behind.
  EXPECT_EQ(q("SELECT (SELECT COUNT(*) FROM file_hashes) + (SELECT COUNT(*) FROM file_issues) + "
              "(SELECT COUNT(*) FROM masked_files)"),
            0);
  ASSERT_OK(s().set_masked_kinds("s1", "a.txt", std::vector<std::string>{}));  // removal still works
}

TEST_F(FilesTest, RecordingTwiceOverwritesKindReasonAndCategory) {
  issue("a.pdf", "skipped", "too_large", "first");
  // The second record has no category, and the stored one must become null too; keeping
  // "too_large" would leave a reason that no longer belongs to the failure.
  issue("a.pdf", "failed", std::nullopt, "second");
  EXPECT_THAT(must(s().file_issues("s1")), ElementsAre(FileIssue{"a.pdf", "failed", "second", std::nullopt}));
  // "broken" is no accepted kind. The refusal has code 19, a constraint failure, and the row for
  // a.pdf stays as it was.
  auto bad = s().record_file_issue("s1", FileIssue{"b.pdf", "broken", "x", std::nullopt});
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().code(), 19);
  EXPECT_EQ(must(s().file_issues("s1")).size(), 1u);
}

TEST_F(FilesTest, GroupsFollowKindThenExactCategory) {
  // The kind is looked at first: this issue has a known category but counts under "failed", so
  // "too_large" below holds only the skipped file.
  issue("1", "failed", "too_large");
  issue("2", "skipped", std::nullopt);
  // The match is case-sensitive, so this one lands in "other" together with the missing category
  // before it and the unknown one after it, which makes 3.
  issue("3", "skipped", "Too_Large");
  issue("4", "skipped", "something_new");
  for (const char* category : {"too_large", "no_text", "encrypted", "corrupt", "unsupported_type", "not_english"}) {
    issue(std::string("c-") + category, "skipped", category);
  }
  EXPECT_THAT(groups(), ElementsAre("corrupt=1", "encrypted=1", "failed=1", "no_text=1", "not_english=1", "other=3",
                                    "too_large=1", "unsupported_type=1"));
  EXPECT_THAT(must(s().file_issues_in_group("s1", "failed", std::nullopt, 20)), ElementsAre("1"));
  EXPECT_THAT(must(s().file_issues_in_group("s1", "other", std::nullopt, 20)), ElementsAre("2", "3", "4"));
  EXPECT_THAT(must(s().file_issues_in_group("s1", "no such group", std::nullopt, 20)), IsEmpty());
  // The group name is only ever compared as a value, so SQL inside it matches no group and does
  // not widen the result.
  EXPECT_THAT(must(s().file_issues_in_group("s1", "' OR 1=1 --", std::nullopt, 20)), IsEmpty());
}

TEST_F(FilesTest, GroupPagesAreKeysetPagesOfAtMostFifty) {
  for (int i = 0; i < 120; ++i) {
    char name[16];
    // The zero padding makes path order equal to number order, f000 to f119, which the page checks
    // rely on.
    std::snprintf(name, sizeof name, "f%03d.pdf", i);
    issue(name, "skipped", "no_text");
  }
  std::vector<std::string> seen;
  std::optional<std::string> after;
  std::vector<std::size_t> sizes;
  for (;;) {
    std::optional<std::string_view> after_view;
    // The view points into the string held by after, so that string must stay unchanged until the
    // call has returned; it is replaced only at the end of the loop.
    if (after) after_view = *after;
    std::vector<std::string> page = must(s().file_issues_in_group("s1", "no_text", after_view, 50));
    sizes.push_back(page.size());
    seen.insert(seen.end(), page.begin(), page.end());
    // A page that is not full is the last one: 120 files give 50, 50 and 20. With an exact
    // multiple of 50 the loop would end on one extra, empty page.
    if (page.size() < 50) break;
    after = page.back();
  }
  EXPECT_THAT(sizes, ElementsAre(50u, 50u, 20u));
  ASSERT_EQ(seen.size(), 120u);
  // Together with the count above, the set shows that no path came twice, so none was skipped
  // either.
  EXPECT_EQ(std::set<std::string>(seen.begin(), seen.end()).size(), 120u);
  // A limit above 50 is cut to 50 without an error, so a caller asking for 200 must still go on
  // paging.
  EXPECT_EQ(must(s().file_issues_in_group("s1", "no_text", std::nullopt, 200)).size(), 50u);
  EXPECT_THAT(must(s().file_issues_in_group("s1", "no_text", std::nullopt, 0)), IsEmpty());
  // An after path that is not stored starts at the next greater one; "B" sorts before "a".
  EXPECT_THAT(must(s().file_issues_in_group("s1", "no_text", "f050", 2)), ElementsAre("f050.pdf", "f051.pdf"));
  issue("B.pdf", "skipped", "no_text");
  EXPECT_EQ(must(s().file_issues_in_group("s1", "no_text", std::nullopt, 1)).front(), "B.pdf");
}

TEST_F(FilesTest, DropVanishedIssuesKeepsWhatTheWalkSaw) {
  issue("a", "failed", std::nullopt);
  issue("b", "failed", std::nullopt);
  issue("c", "failed", std::nullopt);
  EXPECT_EQ(must(s().drop_vanished_file_issues("s1", WalkedSet{"a", "b", "c"})), 0u);
  // The result is the number of rows removed: a and c go, b stays. "zz" was seen by the walk but
  // has no issue, and it neither counts nor creates a row.
  EXPECT_EQ(must(s().drop_vanished_file_issues("s1", WalkedSet{"b", "zz"})), 2u);
  EXPECT_THAT(must(s().file_issues("s1")), ElementsAre(FileIssue{"b", "failed", "r", std::nullopt}));
  // An empty set means that the walk saw nothing, so every remaining issue of the source is
  // dropped. A caller must not pass one for a walk that failed.
  EXPECT_EQ(must(s().drop_vanished_file_issues("s1", WalkedSet{})), 1u);
  EXPECT_THAT(must(s().file_issues("s1")), IsEmpty());
  ASSERT_OK(s().clear_file_issue("s1", "never-there"));
}

TEST_F(FilesTest, MaskedKindsJoinAndSplitAndAnEmptyListDeletes) {
  ASSERT_OK(s().set_masked_kinds("s1", "keys.env", std::vector<std::string>{"a private key block", "api token"}));
  ASSERT_OK(s().set_masked_kinds("s1", "one.txt", std::vector<std::string>{"password"}));
  EXPECT_EQ(qt("SELECT kinds FROM masked_files WHERE relative_path = 'keys.env'"), "a private key block; api token");
  EXPECT_THAT(must(s().masked_files_page("s1", std::nullopt, 20)),
              ElementsAre(MaskedFile{"keys.env", {"a private key block", "api token"}}, MaskedFile{"one.txt", {"password"}}));
  // The after path itself is left out, so passing the last path of a page does not return it
  // again.
  EXPECT_THAT(must(s().masked_files_page("s1", "keys.env", 20)), ElementsAre(MaskedFile{"one.txt", {"password"}}));
  EXPECT_EQ(must(s().masked_file_count("s1")), 2u);

  ASSERT_OK(s().set_masked_kinds("s1", "keys.env", std::vector<std::string>{}));
  EXPECT_EQ(must(s().masked_file_count("s1")), 1u);
  // A kind holding the separator comes back as two: the stored text is split without checks.
  ASSERT_OK(s().set_masked_kinds("s1", "odd.txt", std::vector<std::string>{"x; y"}));
  EXPECT_THAT(must(s().masked_files_page("s1", std::nullopt, 20)),
              ElementsAre(MaskedFile{"odd.txt", {"x", "y"}}, MaskedFile{"one.txt", {"password"}}));
}

// A transaction begun inside an open one is a savepoint of it: the inner rollback undoes only
// its own writes, the inner commit leaves the outer one open, and the outer rollback undoes both.
TEST_F(FilesTest, ATransactionInsideAnOpenOneIsASavepoint) {
  ASSERT_TRUE(s().upsert_source("s1", "/r", "local_only").has_value());
  // Runs on the connection that holds the open transaction and so sees its uncommitted rows, which
  // lets the test count between the steps.
  auto hashes = [&] { return q("SELECT COUNT(*) FROM file_hashes WHERE source_id = 's1'"); };
  {
    auto outer = Transaction::begin(db());
    ASSERT_TRUE(outer.has_value());
    ASSERT_TRUE(s().put_file_hash("s1", "a.md", "h1").has_value());
    {
      // The inner braces matter: the rollback happens when this object is destroyed, so the counts
      // have to be taken after its block has closed.
      auto inner = Transaction::begin(db());
      ASSERT_TRUE(inner.has_value());
      ASSERT_TRUE(s().put_file_hash("s1", "b.md", "h2").has_value());
    }  // dropped without commit
    EXPECT_TRUE(db().in_transaction());
    EXPECT_EQ(hashes(), 1);
    {
      auto inner = Transaction::begin(db());
      ASSERT_TRUE(inner.has_value());
      ASSERT_TRUE(s().put_file_hash("s1", "c.md", "h3").has_value());
      ASSERT_TRUE(inner->commit().has_value());
    }
    EXPECT_TRUE(db().in_transaction());
    // a.md from the outer transaction and c.md from the committed inner one; b.md went with the
    // rollback.
    EXPECT_EQ(hashes(), 2);
  }  // the outer one dropped without commit
  EXPECT_FALSE(db().in_transaction());
  // Even c.md is gone, although its own transaction was committed: an inner commit is final only
  // once the outer one commits.
  EXPECT_EQ(hashes(), 0);
  {
    auto outer = Transaction::begin(db());
    ASSERT_TRUE(outer.has_value());
    // A store write that opens its own transaction joins the outer one.
    ASSERT_TRUE(s().replace_file_chunks("s1", "a.md", {}, std::nullopt).has_value());
    ASSERT_TRUE(s().put_file_hash("s1", "a.md", "h1").has_value());
    ASSERT_TRUE(outer->commit().has_value());
  }
  EXPECT_FALSE(db().in_transaction());
  EXPECT_EQ(hashes(), 1);
}

}  // namespace
}  // namespace velmorrith::store::testing
