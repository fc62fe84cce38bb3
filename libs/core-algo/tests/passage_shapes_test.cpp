/*
 * Pins down how a passage is cut into labelled segments and how source code is cut into pieces,
 * with small literal inputs and exact expected results. The PassageShapes tests go from the single
 * rules for bullets, table rows and clauses up to passage_segments, which brings headings, lists
 * and tables together. The CodePieces tests check the splitter first, then the lookups that judge
 * a piece by its place in the passage. Offsets tie both halves together: a piece's start and end
 * are byte positions in the full passage, so several checks cut the text out again and compare it.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "velmorrith/core-algo/extract/code.hpp"
#include "velmorrith/core-algo/policy/answer/instant_answer_words.hpp"

namespace velmorrith::instant_answer {
namespace {

// Keeps only the texts, in order, so that a span list compares with plain strings in one check;
// offsets and indexes are checked apart from it.
std::vector<std::string> texts_of(const std::vector<SentenceSpan>& spans) {
  std::vector<std::string> out;
  for (const auto& s : spans) out.push_back(s.text);
  return out;
}

TEST(PassageShapes, BulletLists) {
  // A list needs at least two items, a space after the marker, and a bullet on each line that
  // isn't blank. Indentation, a mix of "*" and "-" and blank lines at the end are accepted;
  // numbered items are not.
  const std::pair<std::string_view, bool> cases[] = {
      {"- one", false},           {"- one\n- two", true},         {"-one\n-two", false},
      {"1. one\n2. two", false},  {"   * one\n  - two\n\n", true}, {"- one\nplain", false},
      {"*one\n* two", false},     {"", false},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(is_bullet_list(text), expected) << text;
}

TEST(PassageShapes, TableRows) {
  const std::string text = "| Name | Team |\n|:---|---:|\n| Ana | Core |\n";
  // The last field, 4, is the span's index and must come back as the row's ordinal.
  const SentenceSpan span{"p", text.substr(0, text.size() - 1), 0, text.size() - 1, 4};
  const std::vector<PassageSegment> rows = table_rows(text, span, "People");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].text, "| Ana | Core |");
  EXPECT_EQ(rows[0].label, "Name: Ana; Team: Core");
  // Header and separator take 16 and 12 bytes with their line feeds, so the row starts at 28. It
  // is 14 bytes long and ends at 42, one short of the 43-byte text.
  EXPECT_EQ(rows[0].start, text.find("| Ana"));
  EXPECT_EQ(rows[0].end, text.size() - 1);  // the span ends before the final line feed
  EXPECT_EQ(rows[0].ordinal, 4u);
  EXPECT_EQ(rows[0].heading, "People");

  // Without the separator every line is a data row labelled with itself.
  const std::string plain = "| Name | Team |\n| Ana | Core |\n";
  // The span's own text is left empty here and rows still come back, so they are cut from the
  // passage by the offsets.
  const auto plain_rows = table_rows(plain, {"p", "", 0, plain.size(), 0}, std::nullopt);
  ASSERT_EQ(plain_rows.size(), 2u);
  EXPECT_EQ(plain_rows[0].label, "| Name | Team |");
  EXPECT_EQ(plain_rows[1].end, plain.size());  // the line feed is part of the row

  // Three header cells over two data cells, and a data row wider than the header.
  const std::string uneven = "| A | B | C |\n|---|---|---|\n| 1 | 2 |\n| 1 | 2 | 3 | 4 |";
  // Cells pair with header cells by position and the shorter side decides: header C gets no value
  // in the first row, and the 4 in the second row has no name and stays out of the label.
  const auto uneven_rows = table_rows(uneven, {"p", "", 0, uneven.size(), 0}, std::nullopt);
  ASSERT_EQ(uneven_rows.size(), 2u);
  EXPECT_EQ(uneven_rows[0].label, "A: 1; B: 2");
  EXPECT_EQ(uneven_rows[1].label, "A: 1; B: 2; C: 3");

  // A row with an empty cell is never a separator.
  const std::string empty_cell = "| A | B |\n| --- | |\n| 1 | 2 |";
  // With the second line refused as a separator there is no header either, so all three lines
  // become rows labelled with themselves.
  const auto empty_rows = table_rows(empty_cell, {"p", "", 0, empty_cell.size(), 0}, std::nullopt);
  ASSERT_EQ(empty_rows.size(), 3u);
  EXPECT_EQ(empty_rows[1].label, "| --- | |");
}

TEST(PassageShapes, SegmentsWithHeadings) {
  const AnswerPassage p{"p", "s/doc.md",
                        "Intro line here.\n\n# Guide\n\n## Setup\n\nInstall it first.\n\n- alpha\n- beta\n\n"
                        "| K | V |\n|---|---|\n| a | 1 |\n",
                        {}, {}};
  const std::vector<PassageSegment> segs = passage_segments(p);
  std::vector<std::string> texts;
  for (const auto& s : segs) texts.push_back(s.text);
  // Only a lower bound is asserted, because the checks below look segments up by text and do not
  // depend on how many others there are.
  ASSERT_GE(segs.size(), 6u) << ::testing::PrintToString(texts);
  EXPECT_EQ(segs[0].text, "Intro line here.");
  EXPECT_EQ(segs[0].heading, std::nullopt);
  // ASSERT macros need a function returning void, so a miss is recorded with ADD_FAILURE and an
  // empty segment is returned. That record matters for "# Guide": the empty segment's heading
  // would satisfy the nullopt check by itself.
  const auto find = [&](std::string_view t) {
    for (const auto& s : segs) {
      if (s.text == t) return s;
    }
    ADD_FAILURE() << "no segment " << t << " in " << ::testing::PrintToString(texts);
    return PassageSegment{};
  };
  EXPECT_EQ(find("Install it first.").heading, "Setup");  // level 2 under level 1
  // Each list item is a segment of its own, and its offsets still refer to the whole passage
  // rather than to the list.
  const PassageSegment beta = find("- beta");
  EXPECT_EQ(beta.heading, "Setup");
  EXPECT_EQ(p.text.substr(beta.start, beta.end - beta.start), "- beta");
  EXPECT_EQ(find("| a | 1 |").label, "K: a; V: 1");
  // The heading line's own segment takes the heading before it, never itself.
  EXPECT_EQ(find("# Guide").heading, std::nullopt);
  EXPECT_EQ(find("## Setup").heading, "Guide");
}

// Several sentences on one line, headings ending in CR LF, and a heading line that runs on into a
// sentence: each span takes the heading nearest before its start, the part of its own line
// before it included.
TEST(PassageShapes, HeadingsOfSpansAlongTheLines) {
  const AnswerPassage p{"p", "s/doc.md",
                        "Lead one. Lead two.\n\n# Top\r\n\nOne is here. Two is here. Three is here.\n\n"
                        "## Sub\r\n\nFour is here. Five is here.\n## Last. Six is here.\n",
                        {}, {}};
  std::vector<std::pair<std::string, std::optional<std::string>>> got;
  for (const PassageSegment& s : passage_segments(p)) got.emplace_back(s.text, s.heading);
  // The carriage return must show up neither in the segment "# Top" nor in the heading "Top". In
  // the last line "## Last." still belongs to Sub, while "Six is here." already sees "Last." as
  // its heading, full stop included.
  const std::vector<std::pair<std::string, std::optional<std::string>>> want = {
      {"Lead one.", std::nullopt}, {"Lead two.", std::nullopt}, {"# Top", std::nullopt},
      {"One is here.", "Top"},     {"Two is here.", "Top"},     {"Three is here.", "Top"},
      {"## Sub", "Top"},           {"Four is here.", "Sub"},    {"Five is here.", "Sub"},
      {"## Last.", "Sub"},         {"Six is here.", "Last."},
  };
  // Comparing the whole list also fixes the order and the number of segments, so an extra or
  // missing one fails.
  EXPECT_EQ(got, want) << ::testing::PrintToString(got);
}

TEST(PassageShapes, Clauses) {
  // "she" names nobody, so the clause about payroll has to reach back over the semicolon to Ana
  // Ruiz; the cut that matters is the one before Ben Ode.
  const std::string_view text = "Ana Ruiz leads billing; she also runs payroll, and Ben Ode leads support.";
  // Ana's clause shares the most words with the question, so only a phrase in it passes.
  EXPECT_TRUE(clause_mentions_phrase(text, "who runs payroll", "Ana Ruiz"));
  EXPECT_FALSE(clause_mentions_phrase(text, "who runs payroll", "Ben Ode"));
  // Ben's clause shares "leads" and "support" with the question, Ana's only "leads", so his wins
  // by two to one.
  EXPECT_TRUE(clause_mentions_phrase(text, "who leads support", "Ben Ode"));
  // One clause always passes; no shared word passes; lower-case clauses pass.
  EXPECT_TRUE(clause_mentions_phrase("Ana leads billing.", "who runs payroll", "Ben"));
  EXPECT_TRUE(clause_mentions_phrase(text, "weather today", "Ben Ode"));
  // Cut at this semicolon, the first half would win with "runs" and "payroll" against "runs"
  // alone, and "ben" would fail. It passes because a lower-case word after the semicolon starts no
  // new clause.
  EXPECT_TRUE(clause_mentions_phrase("ana runs payroll; ben runs support", "who runs payroll", "ben"));
  // A tie between every clause passes.
  EXPECT_TRUE(clause_mentions_phrase("Ana runs payroll; Ben runs payroll", "who runs payroll", "Zed"));
}

TEST(CodePieces, SplitCodeSentences) {
  struct Case {
    std::string_view name;
    std::string text;
    std::vector<std::string> pieces;
  };
  // Pieces end at blank lines and where comment and code meet. Whether a block comment is open
  // carries over a blank line, which is why "still comment" counts as comment and "let x = 1;"
  // starts a new piece. A line's kind comes from how it opens, so "*ptr = 2" is grouped with the
  // comment lines.
  const Case cases[] = {
      {"comment then code", "// Loads the config\n// twice over\nfn load() {\n  read();\n}",
       {"// Loads the config\n// twice over", "fn load() {\n  read();\n}"}},
      {"the cut at the first code line keeps a blank line with the comment",
       "// one\n// two\n   \nfn a() {\n  b();\n}", {"// one\n// two", "fn a() {\n  b();\n}"}},
      {"block opened earlier", "/* start\nof a comment\n\nstill comment\n*ptr end */\nlet x = 1;",
       {"/* start\nof a comment", "still comment\n*ptr end */", "let x = 1;"}},
      {"slash star at a line end", "let y = 2; /*\nnote here\n*/\nlet z = 3;",
       {"let y = 2; /*", "note here\n*/", "let z = 3;"}},
      {"slash star slash closes", "let y = 2; /*/\nlet z = 3;", {"let y = 2; /*/\nlet z = 3;"}},
      {"star and hash lines are comments", "x = 1\n*ptr = 2\n#include <a>", {"x = 1", "*ptr = 2\n#include <a>"}},
      {"docstring stays with the piece before", "def f():\n\"\"\"Doc.\"\"\"\nreturn 1", {"def f():\n\"\"\"Doc.\"\"\"\nreturn 1"}},
      {"docstring first, then comment", "\"\"\"Doc.\"\"\"\n# note\ncode()", {"\"\"\"Doc.\"\"\"\n# note", "code()"}},
      {"punctuation only is dropped", "fn a() {\n}\n\n}", {"fn a() {\n}"}},
      {"empty", "", {}},
  };
  for (const Case& c : cases) {
    const auto spans = extract::code::split_code_sentences("p", c.text);
    EXPECT_EQ(texts_of(spans), c.pieces) << c.name;
    // Indexes must run from 0 without gaps even when a piece was dropped, and the offsets must
    // select exactly the trimmed text.
    for (std::size_t i = 0; i < spans.size(); ++i) {
      EXPECT_EQ(spans[i].index, i) << c.name;
      EXPECT_EQ(c.text.substr(spans[i].start, spans[i].end - spans[i].start), spans[i].text) << c.name;
    }
  }
}

TEST(CodePieces, AppendDefinitions) {
  const std::vector<std::string_view> others = {"const RETRY = 3;\nconst DELAY = \"5s\";\nconst LIMIT = 9;",
                                                "let other = 1;"};
  // Definitions follow the order of use in the answer, DELAY before RETRY, not their order in the
  // other text. LIMIT is used and defined too, but the result stops after two.
  EXPECT_EQ(append_definitions("sleep(DELAY * RETRY + LIMIT)", others),
            "sleep(DELAY * RETRY + LIMIT)\nconst DELAY = \"5s\";\nconst RETRY = 3;");
  EXPECT_EQ(append_definitions("sleep(DELAY)", {}), "sleep(DELAY)");
  // Defined by the answer itself, a repeat, and tokens opening with a digit or "_" are not looked up.
  EXPECT_EQ(append_definitions("const DELAY = 1; DELAY DELAY _LIMIT 9LIMIT", others),
            "const DELAY = 1; DELAY DELAY _LIMIT 9LIMIT");
}

TEST(CodePieces, CodeToolsOfTheFilters) {
  const std::string passage =
      "/* header\n   still header */\nimport os\n\nclass Loader {\n  // reads it\n  fn read_all(self) {\n"
      "    let max_retries = 3;\n  }\n}\nlet top = 1;";
  // Takes the first occurrence, so a piece has to be in the passage and be unique up to there; a
  // missing one would give offsets built on npos.
  auto span_at = [&](std::string_view piece) {
    const std::size_t at = passage.find(piece);
    return SentenceSpan{"p", std::string(piece), at, at + piece.size(), 0};
  };
  EXPECT_TRUE(extract::code::is_commentary(passage, span_at("still header */")));
  EXPECT_TRUE(extract::code::is_commentary(passage, span_at("// reads it")));
  EXPECT_FALSE(extract::code::is_commentary(passage, span_at("let max_retries = 3;")));
  // The first line that isn't blank decides, which is why the same import after "x = 1" does not
  // count below.
  EXPECT_TRUE(extract::code::is_boilerplate_line("\nimport os\nx = 1"));
  EXPECT_TRUE(extract::code::is_boilerplate_line("\"./path\","));
  EXPECT_TRUE(extract::code::is_boilerplate_line("from a import b"));
  EXPECT_FALSE(extract::code::is_boilerplate_line("x = 1\nimport os"));
  // The nearest function wins over both the class around it and the variable the line declares. At
  // the outer level, as with "top" below, the line's own name is used.
  EXPECT_EQ(extract::code::enclosing_symbol(passage, span_at("let max_retries = 3;")), "read_all");
  EXPECT_EQ(extract::code::enclosing_symbol(passage, span_at("fn read_all(self) {")), "read_all");
  EXPECT_EQ(extract::code::enclosing_symbol(passage, span_at("let top = 1;")), "top");
  EXPECT_EQ(extract::code::enclosing_symbol(passage, span_at("import os")), std::nullopt);
  // The match ignores case and returns the question's spelling. Underscores do count, so readAll
  // does not find read_all.
  EXPECT_EQ(extract::code::question_symbol("where is MAX_RETRIES set", passage, span_at("let max_retries = 3;")),
            "MAX_RETRIES");
  EXPECT_EQ(extract::code::question_symbol("what does readAll do", passage, span_at("let max_retries = 3;")),
            std::nullopt);
  EXPECT_EQ(extract::code::question_symbol("what does read_all do", passage, span_at("let max_retries = 3;")),
            "read_all");
}

}  // namespace
}  // namespace velmorrith::instant_answer
