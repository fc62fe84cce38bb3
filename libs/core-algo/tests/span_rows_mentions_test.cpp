// Answer spans, table rows and common targets, and the line mention tests.
#include <gtest/gtest.h>

#include "velmorrith/core-algo/extract/line_mentions.hpp"
#include "velmorrith/core-algo/extract/span.hpp"
#include "velmorrith/core-algo/extract/table_rows.hpp"

using namespace velmorrith;
using extract::span::AnswerSpan;

namespace {

// The span of the sentence `chosen` (its first occurrence) in the passage.
AnswerSpan widen(std::string_view passage, std::string_view chosen) {
  // The chosen text must occur word for word in the passage, since its position becomes the start
  // of the range.
  auto s = passage.find(chosen);
  return extract::span::answer_span(passage, s, s + chosen.size());
}

// A chosen sentence grows to the unit it belongs to: the whole fenced block, the whole list item
// with its continuation line, the sentence an opener refers back to, or the list or table that a
// lead-in ending in a colon announces.
TEST(AnswerSpan, FencesItemsOpenersAndLeadIns) {
  EXPECT_EQ(widen("Intro.\n```\ncode here\n```\nAfter.", "code here").text, "```\ncode here\n```");
  // A fence that is not closed runs to the end of the passage.
  EXPECT_EQ(widen("Intro.\n```\ncode here\nmore", "code here").text, "```\ncode here\nmore");
  EXPECT_EQ(widen("```sh run\nx\n```", "run").text, "run");  // on the opening fence: not inside
  EXPECT_EQ(widen("- Restart the service\n  then wait.\n- Check logs", "then wait.").text,
            "- Restart the service\n  then wait.");
  // The sentence before is added because of the opener, but the end stays where the chosen text
  // ended, so "the first query is slow" is not taken in.
  EXPECT_EQ(widen("The cache is cleared at start-up. This is why the first query is slow.", "This is why").text,
            "The cache is cleared at start-up. This is why");
  EXPECT_EQ(widen("It works.", "It works.").text, "It works.");
  // An ellipsis before the opener: the scan stops at the last of its dots.
  EXPECT_EQ(widen("Wait... This is it.", "This is it.").text, ". This is it.");
  // After a heading the opener gives no result; the lead-in rule decides.
  EXPECT_EQ(widen("## Caching\nThis is fast.", "This is fast.").text, "This is fast.");
  std::string list = "Supported formats:\n\n- a\n- b\n- c\n";
  EXPECT_EQ(widen(list, "Supported formats:").text, "Supported formats:\n\n- a\n- b\n- c");
  // Thirteen items are too many. The list is then left out as a whole, not cut to a permitted
  // length.
  std::string long_list = "Supported formats:\n\n";
  for (int i = 0; i < 13; ++i) long_list += "- x\n";
  EXPECT_EQ(widen(long_list, "Supported formats:").text, "Supported formats:");
  // The same lead-in gains nothing when another line of text stands directly above it.
  EXPECT_EQ(widen("Other text\nSupported formats:\n- a", "Supported formats:").text, "Supported formats:");
  std::string table = "Limits:\n";
  for (int i = 0; i < 12; ++i) table += "| r |\n";
  // Twelve rows are still taken. The end is one short of the size because the span leaves out the
  // last line feed.
  EXPECT_EQ(widen(table, "Limits:").end, table.size() - 1);
  // The thirteenth row goes past the limit, so the lead-in now gets none of the rows.
  table += "| r |\n";
  EXPECT_EQ(widen(table, "Limits:").text, "Limits:");
}

TEST(AnswerSpan, SequelsAndDeclarations) {
  using namespace extract::span;
  EXPECT_TRUE(asks_time_order("What happened after the migration?"));
  // "after" must stand as a whole word.
  EXPECT_FALSE(asks_time_order("What happened afterward?"));
  std::string p = "We migrated in May.\nAfter that, errors stopped. Later more.";
  // The 19 bytes are "We migrated in May." and the calls below reuse this span, so their texts
  // must begin with that same sentence.
  auto s = make_span(p, 0, 19);
  // One following sentence is added, across a single line feed; "Later more." stays out.
  EXPECT_EQ(extend_with_sequel(p, s).text, "We migrated in May.\nAfter that, errors stopped.");
  // A blank line between the sentences blocks the sequel, and in the next check "Afterwardly" does
  // not count as "After".
  EXPECT_EQ(extend_with_sequel("We migrated in May.\n\nAfter that, errors stopped.", s), s);
  EXPECT_EQ(extend_with_sequel("We migrated in May. Afterwardly it broke.", s), s);

  // The doc text sits inside the body here, so the span must grow upward to the "def" line and
  // down through the indented lines. The unindented "x = 2" ends the block.
  std::string py = "def load(path):\n    \"\"\"Load it.\"\"\"\n    data = 1\n    return data\nx = 2\n";
  auto doc = widen(py, "\"\"\"Load it.\"\"\"");
  EXPECT_EQ(attach_declaration(py, doc).text, "def load(path):\n    \"\"\"Load it.\"\"\"\n    data = 1\n    return data");
  // Here the doc line stands above the declaration, and the block ends at the closing brace rather
  // than by indentation.
  std::string rs = "/// Runs.\nfn run() {\n  a();\n  b();\n}\n";
  EXPECT_EQ(attach_declaration(rs, widen(rs, "/// Runs.")).text, "/// Runs.\nfn run() {\n  a();\n  b();\n}");
  // The braces open and close on one line, so the block is that single line.
  std::string one = "/// Runs.\nfn run() {}\n";
  EXPECT_EQ(attach_declaration(one, widen(one, "/// Runs.")).text, "/// Runs.\nfn run() {}");
  // The opening line, eleven fields and the closing line make 13 lines, and code_block_end then
  // reports no end although the braces balance.
  std::string cfg = "let config = Config {\n";
  for (int i = 0; i < 11; ++i) cfg += "  a: 1,\n";
  cfg += "};\n";
  EXPECT_FALSE(code_block_end(cfg, line_table(cfg), 0).first);
  // A list marker needs a blank after it: "12) x" has one, "-x" does not.
  EXPECT_TRUE(is_list_item("  12) x"));
  EXPECT_FALSE(is_list_item("-x"));
}

TEST(TableRows, ThresholdExpansionAndCommonTargets) {
  using sentence::TableRow;
  std::string table;
  // Thirteen rows are enough for the parser to be used; the twelve-row table further down is not
  // parsed.
  for (int i = 0; i < 13; ++i) table += "| r" + std::to_string(i) + " |\n";
  instant_answer::AnswerPassage passage{"p", "doc.md", table, {}, {}};
  auto spans = sentence::split_sentences("p", table);
  int calls = 0;
  // Cuts the span at line feeds and counts its own calls. Row offsets are positions in the whole
  // passage, as the span offsets are, so that rows can be matched to the span they lie in.
  sentence::TableRowParser parser = [&](std::string_view text, const SentenceSpan& s) {
    ++calls;
    std::vector<TableRow> rows;
    std::size_t from = s.start;
    std::size_t index = 0;
    while (from < s.end) {
      std::size_t nl = text.find('\n', from);
      // A last row without a line feed ends with the text, and the minimum keeps a row from
      // running past its span.
      std::size_t end = std::min(nl == std::string_view::npos ? text.size() : nl, s.end);
      rows.push_back({"p", std::string(text.substr(from, end - from)), from, end, index++});
      // Steps over the line feed. At the last row this moves past the span's end and stops the
      // loop.
      from = end + 1;
    }
    return rows;
  };
  // Rows are handed out one by one until next() gives nothing. All thirteen come from a single
  // parser call, which the counter proves.
  sentence::TableRowsOfPassage seq(passage, spans, parser);
  std::vector<TableRow> rows;
  while (auto r = seq.next()) rows.push_back(*r);
  EXPECT_EQ(rows.size(), 13u);
  EXPECT_EQ(calls, 1);
  // Rows take the place of the table span that holds them, so the total is 13 and not 14, and "|
  // r2 |" at index 2 shows that their order is kept.
  auto expanded = sentence::expand_table_rows(spans, rows);
  ASSERT_EQ(expanded.size(), 13u);
  EXPECT_EQ(expanded[2].text, "| r2 |");

  std::string twelve;
  for (int i = 0; i < 12; ++i) twelve += "| r |\n";
  instant_answer::AnswerPassage small{"p", "doc.md", twelve, {}, {}};
  auto small_spans = sentence::split_sentences("p", twelve);
  sentence::TableRowsOfPassage none(small, small_spans, parser);
  // With twelve rows the sequence is empty from the start.
  EXPECT_FALSE(none.next());
  // A single line that is not a table row is enough to fail, while blank lines are ignored, so
  // blank text passes.
  EXPECT_FALSE(sentence::is_pure_table("Title\n| a |"));
  EXPECT_TRUE(sentence::is_pure_table("\n  \n"));
  // A row one byte past the span's end does not belong to it.
  std::vector<SentenceSpan> one{{"p", "x", 0, 5, 0}};
  std::vector<TableRow> past{{"p", "y", 0, 6, 0}};
  EXPECT_EQ(sentence::expand_table_rows(one, past), one);

  // "Acme" stands in two of the four units, and the target is kept. Once a third unit names it,
  // the filter drops the target.
  std::vector<sentence::PassageUnit> units(4);
  units[0].text = "Acme here";
  units[1].text = "Acme too";
  units[2].text = "nothing";
  units[3].text = "nothing";
  std::vector<contrast::ContrastTarget> targets{{"Acme", "before"}};
  EXPECT_EQ(sentence::common_target_filter(targets, units).size(), 1u);
  units[2].text = "Acme again";
  EXPECT_EQ(sentence::common_target_filter(targets, units).size(), 0u);
}

TEST(LineMentions, LinesWordsAndEntities) {
  using namespace mentions;
  // Headings and list items are not plain lines, so a word in them does not count. A dash without
  // a blank after it makes no list item, so "-billing starts" does count.
  EXPECT_FALSE(plain_line_mentions("# Billing", "billing"));
  EXPECT_FALSE(plain_line_mentions("- billing starts monthly", "billing"));
  EXPECT_TRUE(plain_line_mentions("-billing starts", "billing"));
  EXPECT_FALSE(plain_line_mentions("12) Billing", "billing"));
  EXPECT_TRUE(plain_line_mentions("  Billing starts on the first.", "billing"));
  // "2024." opens ordinary prose, while "12)" above is taken for a list number; the line that
  // begins with "1.5 kg" is left out as well.
  EXPECT_TRUE(plain_line_mentions("2024. A year of billing", "billing"));
  EXPECT_FALSE(plain_line_mentions("1.5 kg billing limit", "billing"));
  std::vector<std::string_view> bullets{"*Billing", "* Billing: monthly"};
  // The second line gives the match. "*Billing" has no blank after the star and is no bullet, as
  // the next check shows.
  EXPECT_TRUE(bullet_lines_mention(bullets, {}, "billing"));
  EXPECT_FALSE(bullet_lines_mention(std::vector<std::string_view>{"*Billing", "*"}, {}, "billing"));
  // The carriage return is removed, and the final line feed adds no empty line.
  EXPECT_EQ(lines_of("a\r\nb\n"), (std::vector<std::string_view>{"a", "b"}));
  EXPECT_TRUE(same_first_five_chars("deploy", "deployment"));
  // The words differ at the fourth character. Case counts too, as the next check shows.
  EXPECT_FALSE(same_first_five_chars("price", "prize"));
  EXPECT_FALSE(same_first_five_chars("Deploy", "deploy"));
  EXPECT_EQ(lowercase_first("Billing Starts"), "billing Starts");
  // The lower-case form takes three bytes where the capital took two, so the result can be longer
  // than the input.
  EXPECT_EQ(lowercase_first("\xC4\xB0x"), "i\xCC\x87x");
  EXPECT_EQ(lowercase_first(""), "");
  std::vector<std::string> texts{"A b", "C"};
  // The lead text comes first and gets a list of its own, followed by one list for each text.
  EXPECT_EQ(word_lists(std::string_view("Lead"), texts), (std::vector<std::vector<std::string>>{{"lead"}, {"a", "b"}, {"c"}}));
  std::vector<std::string> ents{"Acme Cloud", "Acme Mobile", "Zen"};
  // "Acme" begins two different entries.
  EXPECT_TRUE(names_listed_entity("does Acme support SSO", ents));
  // The repeated "Acme Cloud" counts once, so just one distinct entry begins with "Acme", which is
  // not enough.
  EXPECT_FALSE(names_listed_entity("does Acme support SSO", std::vector<std::string>{"Acme Cloud", "Acme Cloud", "Zen"}));
  EXPECT_TRUE(names_listed_entity("What is Acme?", ents));
  EXPECT_FALSE(names_listed_entity("What is SSO?", std::vector<std::string>{"SSO a", "SSO b"}));
  EXPECT_FALSE(names_listed_entity("Acme", {}));
}

}  // namespace
