// Code units of source passages: recording, comment text, descriptions, import blocks, the
// comment-above test and constant values.
#include "velmorrith/core-algo/extract/code_units.hpp"

#include <gtest/gtest.h>

using namespace velmorrith::extract::code;
using velmorrith::SentenceSpan;

namespace {

// Goes through push_code_unit so that the span is trimmed as a recorded unit would be. The text
// must yield a unit, because at(0) throws on an empty list.
SentenceSpan unit_of(std::string_view passage, std::string_view text) {
  std::vector<SentenceSpan> u;
  auto at = passage.find(text);
  push_code_unit(u, "p", passage, at, at + text.size());
  return u.at(0);
}

TEST(CodeUnits, PushAndStrip) {
  std::vector<SentenceSpan> u;
  std::string_view p = "  });  \n  let x = 1;  ";
  // Bytes 0 to 8 are the first line with its newline; only closing punctuation is left after
  // trimming, so nothing is recorded.
  push_code_unit(u, "s", p, 0, 8);
  EXPECT_TRUE(u.empty());
  push_code_unit(u, "s", p, 8, p.size());
  ASSERT_EQ(u.size(), 1u);
  // The offsets move with the trimming: the range began at 8, two spaces are skipped, and ten
  // characters of text end at 20.
  EXPECT_EQ(u[0], (SentenceSpan{"s", "let x = 1;", 10, 20, 0}));
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"*", ""}, {"//", ""}, {"\"\"\"Load the index.\"\"\"", "Load the index."}, {"/* a */ b", "a */ b"},
      {"/** Returns the <b>parsed</b> config. */", "Returns the parsed config."}, {"# Retry twice", "Retry twice"},
      {"/// Returns a Vec<T>", "Returns a Vec<T>"}, {"<br/>", "<br/>"}};
  for (auto [in, out] : cases) EXPECT_EQ(strip_html_tags(in), out) << in;
}

TEST(CodeUnits, DescribeAndImports) {
  std::string_view py = "class Config:\n    # The settings.\n    port = 1\n";
  // The description joins the lower-cased name, the declaration line and the comment text without
  // its marker.
  EXPECT_EQ(describe_code_unit(py, unit_of(py, "class Config:\n    # The settings.")), "config: class Config: The settings.");
  std::string_view plain = "x\ny\n";
  EXPECT_EQ(describe_code_unit(plain, unit_of(plain, "x")), std::nullopt);
  EXPECT_FALSE(is_import_block("\n  \n"));
  // Inside a grouped import, the quoted path and the closing bracket count as import lines.
  EXPECT_TRUE(is_import_block("import (\n\"fmt\",\n)"));
  EXPECT_TRUE(is_import_block("use a::b;\nuse c;"));
  EXPECT_TRUE(is_import_block("from os import path\nimport sys"));
  // One other statement disqualifies the whole block.
  EXPECT_FALSE(is_import_block("import os\nprint(1)"));
}

TEST(CodeUnits, CommentAboveAndConstants) {
  std::string_view block = "/// Runs it.\n\nfn run() {\n}\n";
  // A blank line between comment and function is tolerated; the assignment below needs its comment
  // on the line directly above.
  EXPECT_TRUE(has_comment_above(block, unit_of(block, "fn run() {\n}")));
  std::string_view assign = "# limit\nMAX = 3\n";
  EXPECT_TRUE(has_comment_above(assign, unit_of(assign, "MAX = 3")));
  std::string_view gap = "# limit\n\nMAX = 3\n";
  EXPECT_FALSE(has_comment_above(gap, unit_of(gap, "MAX = 3")));
  std::string_view doc = "\"\"\"Docs.\nfn run() {}\n";
  EXPECT_FALSE(has_comment_above(doc, unit_of(doc, "fn run() {}")));

  // The whole line is returned, provided the name is assigned a literal; a computed value or a
  // comparison gives nullopt.
  EXPECT_EQ(constant_value_line("const DEFAULT_PORT: u16 = 8080;", "DEFAULT_PORT"), "const DEFAULT_PORT: u16 = 8080;");
  EXPECT_EQ(constant_value_line("private static final String NAME = \"svc\";", "NAME"),
            "private static final String NAME = \"svc\";");
  EXPECT_EQ(constant_value_line("let timeout = compute();", "timeout"), std::nullopt);
  EXPECT_EQ(constant_value_line("if (x == LIMIT)", "LIMIT"), std::nullopt);
  EXPECT_TRUE(starts_like_literal("-1"));
  EXPECT_FALSE(starts_like_literal(""));
  EXPECT_FALSE(starts_like_literal("x"));
}

}  // namespace
