#include "velmorrith/core-algo/extract/code_terms.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace velmorrith::code_terms {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

std::vector<std::string> terms(std::string_view text, bool with_acronyms) {
  std::vector<std::string> out;
  split_code_terms(text, with_acronyms, out);
  return out;
}

TEST(SplitCodeTerms, AcronymsOfNeighbouringParts) {
  EXPECT_THAT(terms("parse_json_value", true), ElementsAre("pj", "jv", "pjv", "parse", "json", "value"));
  EXPECT_THAT(terms("parseJsonValue", true), ElementsAre("pj", "jv", "pjv", "parse", "json", "value"));
  // "get" and "user" are stop terms; the acronyms stay.
  EXPECT_THAT(terms("getUserName", true), ElementsAre("gu", "un", "gun", "name"));
  EXPECT_THAT(terms("readFile", true), ElementsAre("rf", "read", "file"));
  EXPECT_THAT(terms("readFile", false), ElementsAre("read", "file"));
  // One part: no acronym. A one-byte part gives no term but lends its letter.
  EXPECT_THAT(terms("config", true), ElementsAre("config"));
  EXPECT_THAT(terms("getX", true), ElementsAre("gx"));
}

TEST(SplitCodeTerms, DigitRunsAreParts) {
  EXPECT_THAT(terms("utf8Decoder", true), ElementsAre("u8", "8d", "u8d", "utf", "decoder"));
  EXPECT_THAT(terms("SHA256Digest", true), ElementsAre("s2", "2d", "s2d", "sha", "256", "digest"));
  EXPECT_THAT(terms("v2", true), ElementsAre("v2"));  // parts "v" and "2": one acronym, no terms
}

TEST(SplitCodeTerms, StemsAndSeparators) {
  EXPECT_THAT(terms("parsing handles parsed class status ring uses", false),
              ElementsAre("pars", "handl", "pars", "clas", "statu", "ring", "uses"));
  // Non-ASCII characters separate runs; an all-stop-term text gives nothing.
  EXPECT_THAT(terms("caf\u00e9Bar", false), ElementsAre("caf", "bar"));
  EXPECT_THAT(terms("how do I get the app", true), IsEmpty());
}

TEST(SplitCodeTerms, RemovesStopTermsFromTheWholeList) {
  std::vector<std::string> out = {"the", "keep"};
  split_code_terms("value", false, out);
  EXPECT_THAT(out, ElementsAre("keep", "value"));
}

TEST(CodeIndexTerms, EmptyInputs) {
  EXPECT_EQ(code_index_terms("", ""), "");
  EXPECT_EQ(code_index_terms("", "\u00e9\u00e9 -- ++ \u4e2d"), "");
}

TEST(CodeIndexTerms, PathCountsTwice) {
  EXPECT_EQ(code_index_terms("src/main.rs", ""), "src main rs src main rs");
  EXPECT_EQ(code_index_terms("lib/readFile.ts", "fn x() {}"),
            "fn lib rf read file ts lib rf read file ts");
}

TEST(CodeIndexTerms, QuotedPiecesAreSplitAgainWithoutAcronyms) {
  EXPECT_EQ(code_index_terms("", "log('readFile failed')"), "log rf read file fail read file fail");
  EXPECT_EQ(code_index_terms("", "say \"alpha\" and `beta` and 'gamma"),
            "say alpha beta gamma gamma alpha beta");  // apostrophe, double quote, backquote
  // Piece numbers are odd only between the first and second quote, third and fourth, ...
  EXPECT_EQ(code_index_terms("", "a 'one' two 'three'"), "one two three one three");
}

TEST(CodeIndexTerms, QuotedPieceLengthLimit) {
  const std::string at_limit = "\"" + std::string(196, 'x') + " yy\"";  // 199 bytes inside
  const std::string over = "\"" + std::string(197, 'x') + " yy\"";     // 200 bytes inside
  EXPECT_EQ(code_index_terms("", at_limit), std::string(196, 'x') + " yy " + std::string(196, 'x') + " yy");
  EXPECT_EQ(code_index_terms("", over), std::string(197, 'x') + " yy");
}

TEST(CodeIndexTerms, ManyQuotedPiecesCostTheirLength) {
  // A generated Java file of 40,000 string literals (about 1.6 MB): each literal adds its terms
  // without re-filtering everything gathered before, so the file takes a fraction of a second,
  // where a quadratic pass (half a minute at 8,000 literals) would run for many minutes, far
  // past the test run's hang bound. No clock is read here; bench/text_scan_bench.cpp prints the
  // speed. The terms keep their order.
  std::string text = "class Messages {\n";
  std::string literal_terms;
  for (int i = 0; i < 40000; ++i) {
    text += "  String m" + std::to_string(i) + " = \"the quick brown fox\";\n";
    literal_terms += " quick brown fox";
  }
  text += "}\n";
  ASSERT_GT(text.size(), 1'500'000u);
  const std::string terms = code_index_terms("src/Messages.java", text);
  EXPECT_TRUE(terms.ends_with(literal_terms)) << terms.substr(terms.size() - 200);
  EXPECT_EQ(terms.find(" the "), std::string::npos);
  EXPECT_NE(terms.find("src messag java src messag java"), std::string::npos);
}

TEST(QueryTermSet, DistinctTermsInFirstOrder) {
  EXPECT_THAT(query_term_set("How does parseConfig call parse_config before the app starts?"),
              ElementsAre("parse", "config", "call", "start"));
  EXPECT_THAT(query_term_set("what is it"), IsEmpty());
}

TEST(TermOverlap, Thresholds) {
  const std::vector<std::string> q3 = {"parse", "json", "pool"};
  EXPECT_TRUE(term_overlap(q3, "pj parse json value"));
  EXPECT_FALSE(term_overlap(q3, "parse value"));
  EXPECT_FALSE(term_overlap({}, "parse"));
  EXPECT_TRUE(term_overlap({"parse"}, "parse"));
  EXPECT_FALSE(term_overlap({"parse"}, "parser"));

  // needed = min(n, max(2, ceil(2n/3))): 1 2 2 3 4 4 5 6 6 for n = 1..9.
  const std::size_t needed[] = {1, 2, 2, 3, 4, 4, 5, 6, 6};
  for (std::size_t n = 1; n <= 9; ++n) {
    std::vector<std::string> q;
    for (std::size_t i = 0; i < n; ++i) q.push_back("t" + std::to_string(i));
    std::string enough;
    for (std::size_t i = 0; i < needed[n - 1]; ++i) enough += "t" + std::to_string(i) + " ";
    std::string short_by_one;
    for (std::size_t i = 0; i + 1 < needed[n - 1]; ++i) short_by_one += "t" + std::to_string(i) + " ";
    EXPECT_TRUE(term_overlap(q, enough)) << n;
    EXPECT_FALSE(term_overlap(q, short_by_one)) << n;
  }
  // A term listed twice in the query counts twice.
  EXPECT_TRUE(term_overlap({"parse", "parse", "json"}, "parse"));
}

}  // namespace
}  // namespace velmorrith::code_terms
