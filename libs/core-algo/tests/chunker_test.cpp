#include "velmorrith/core-algo/chunking/chunker.hpp"

#include <gtest/gtest.h>

#include "velmorrith/support/unicode.hpp"

#include <optional>
#include <string>
#include <vector>

namespace velmorrith::chunker {
namespace {

// "tag<from> tag<from+1> ... " : n distinct words joined by single spaces.
std::string words(std::size_t n, const std::string& tag, std::size_t from = 0) {
  std::string out;
  for (std::size_t i = from; i < from + n; ++i) {
    if (i > from) out += ' ';
    out += tag + std::to_string(i);
  }
  return out;
}

// The same words laid out irregularly: a line break after every seventh word and double spaces
// in between, so a cut into word pieces shows that spacing is not kept.
std::string ragged_words(std::size_t n, const std::string& tag) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) {
    if (i > 0) out += (i % 7 == 0) ? "\n" : "  ";
    out += tag + std::to_string(i);
  }
  return out;
}

std::string lines(const std::vector<std::string>& ls) {
  std::string out;
  for (std::size_t i = 0; i < ls.size(); ++i) {
    if (i > 0) out += '\n';
    out += ls[i];
  }
  return out;
}

std::optional<std::vector<Chunk>> chunk_blocks(const std::vector<std::string>& texts) {
  std::vector<TextBlock> blocks;
  for (const std::string& t : texts) blocks.push_back(TextBlock{t});
  return chunk_document(blocks);
}

std::string join_path(const std::vector<std::string>& path) {
  std::string out;
  for (std::size_t i = 0; i < path.size(); ++i) {
    if (i > 0) out += " \xE2\x80\xBA ";
    out += path[i];
  }
  return out;
}

struct Expected {
  std::string text;
  std::vector<std::string> path;
  std::optional<std::uint32_t> page;
};

struct Case {
  std::string name;
  std::vector<std::string> blocks;
  std::vector<Expected> chunks;
};

void expect_chunks(const Case& c) {
  SCOPED_TRACE(c.name);
  const auto got = chunk_blocks(c.blocks);
  ASSERT_TRUE(got.has_value());
  ASSERT_EQ(got->size(), c.chunks.size());
  for (std::size_t k = 0; k < c.chunks.size(); ++k) {
    SCOPED_TRACE("chunk " + std::to_string(k));
    const Chunk& chunk = (*got)[k];
    EXPECT_EQ(chunk.text, c.chunks[k].text);
    EXPECT_EQ(chunk.heading_path, c.chunks[k].path);
    EXPECT_EQ(chunk.context_header, join_path(c.chunks[k].path));
    EXPECT_EQ(chunk.page, c.chunks[k].page);
    EXPECT_EQ(chunk.id, chunk_id(chunk.text, k));
  }
}

TEST(ChunkDocument, BlankInputIsAbsent) {
  EXPECT_FALSE(chunk_blocks({}).has_value());
  EXPECT_FALSE(chunk_blocks({"   \n\t\n"}).has_value());
  EXPECT_FALSE(chunk_blocks({"", " ", "\r\n", "\xE2\x80\x83\xE3\x80\x80"}).has_value());  // em space, ideographic space
  EXPECT_FALSE(chunk_text("").has_value());
  EXPECT_TRUE(chunk_blocks({"", "x", " "}).has_value());
}

TEST(ChunkDocument, StructureAndPages) {
  const std::string a50 = words(50, "a"), b50 = words(50, "b");
  const std::string a250 = words(250, "a"), b250 = words(250, "b");
  const std::vector<Case> cases = {
      {"paragraphs without headings",
       {"First para.\n\nSecond  para\nwith two lines.  \n"},
       {{"First para.\n\nSecond  para\nwith two lines.", {}, std::nullopt}}},
      {"two blocks give pages 1 and 2", {"alpha", "beta"}, {{"alpha", {}, 1}, {"beta", {}, 2}}},
      {"a blank first block", {" \n", "beta"}, {{"beta", {}, 2}}},
      {"heading before 200 body words joins the open chunk",
       {"# A\n\n" + a50 + "\n\n## B\n\n" + b50},
       {{"# A\n\n" + a50 + "\n\n## B\n\n" + b50, {"A"}, std::nullopt}}},
      {"sibling headings shrink the path to their common run",
       {"# A\n\nalpha\n\n# B\n\nbeta"},
       {{"# A\n\nalpha\n\n# B\n\nbeta", {}, std::nullopt}}},
      {"heading after 200 body words opens a new chunk",
       {"# A\n\n" + a250 + "\n\n## B\n\n" + b250},
       {{"# A\n\n" + a250, {"A"}, std::nullopt}, {"## B\n\n" + b250, {"A", "B"}, std::nullopt}}},
      {"two waiting headings move together into the next chunk",
       {words(150, "a") + "\n\n# A\n\n## B\n\n" + words(400, "b")},
       {{words(150, "a"), {}, std::nullopt}, {"# A\n\n## B\n\n" + words(400, "b"), {"A", "B"}, std::nullopt}}},
      {"non-heading '#' lines are text",
       {"#tag word\n\n#######\n\n#\tx\n\nbody"},
       {{"#tag word\n\n#######\n\n#\tx\n\nbody", {}, std::nullopt}}},
      {"a lone '#' is a level-1 heading with empty text", {"#\n\nbody"}, {{"#\n\nbody", {""}, std::nullopt}}},
      {"an indented heading is a heading",
       {"   ## Indented  \nbody"},
       {{"## Indented\n\nbody", {"Indented"}, std::nullopt}}},
      {"a closing '#' run stays in the heading text",
       {"## Title ##\n\nbody"},
       {{"## Title ##\n\nbody", {"Title ##"}, std::nullopt}}},
      {"a new level-2 heading replaces level 2 and deeper",
       {"# A\n\n## B\n\n### C\n\n## D\n\npara"},
       {{"# A\n\n## B\n\n### C\n\n## D\n\npara", {"A", "D"}, std::nullopt}}},
      {"a heading-only document", {"# Only\n\n## Heads"}, {{"# Only\n\n## Heads", {"Only", "Heads"}, std::nullopt}}},
      {"a page break repeats the heading prefix",
       {"# H\n\n" + words(10, "a"), words(10, "b")},
       {{"# H\n\n" + words(10, "a"), {"H"}, 1}, {"# H\n\n" + words(10, "b"), {"H"}, 2}}},
      {"a section continued after a flush starts with its heading line",
       {"# Intro\n\n" + words(300, "a") + "\n\n" + words(300, "b")},
       {{"# Intro\n\n" + words(300, "a"), {"Intro"}, std::nullopt},
        {"# Intro\n\n" + words(300, "b"), {"Intro"}, std::nullopt}}},
  };
  for (const Case& c : cases) expect_chunks(c);
}

TEST(ChunkDocument, Fences) {
  const std::vector<Case> cases = {
      {"four backticks are not closed by three; trailing spaces do not close",
       {"````\ncode\n```\n# not a heading\n\n  ```  \n````\nafter"},
       {{"````\ncode\n```\n# not a heading\n\n  ```  \n````\n\nafter", {}, std::nullopt}}},
      {"a closing line with trailing spaces does not close",
       {"```\nx\n```  \n# H\n```\ny"},
       {{"```\nx\n```  \n# H\n```\n\ny", {}, std::nullopt}}},
      {"tilde fences close only on tildes", {"~~~py\n```\n~~~\ntext"}, {{"~~~py\n```\n~~~\n\ntext", {}, std::nullopt}}},
      {"a fence line ends the paragraph before it",
       {"line one\n```\ncode\n```"},
       {{"line one\n\n```\ncode\n```", {}, std::nullopt}}},
      {"an unclosed fence swallows its block but not the next",
       {"para\n```\ncode\n# H", "# Next\n\ntext"},
       {{"para\n\n```\ncode\n# H", {}, 1}, {"# Next\n\ntext", {"Next"}, 2}}},
  };
  for (const Case& c : cases) expect_chunks(c);

  // An 800-word code block is never cut and shares its chunk with no other body text.
  const std::string code = "```\n" + words(800, "c") + "\n```";
  expect_chunks({"long code block",
                 {"# H\n\n" + words(100, "p") + "\n\n" + code + "\n\n" + words(50, "q")},
                 {{"# H\n\n" + words(100, "p"), {"H"}, std::nullopt},
                  {"# H\n\n" + code, {"H"}, std::nullopt},
                  {"# H\n\n" + words(50, "q"), {"H"}, std::nullopt}}});
}

TEST(ChunkDocument, LongParagraphWordPieces) {
  const std::string para = ragged_words(1150, "w");
  expect_chunks({"1150 words without headings",
                 {para},
                 {{words(500, "w"), {}, std::nullopt},
                  {words(500, "w", 500), {}, std::nullopt},
                  {words(150, "w", 1000), {}, std::nullopt}}});

  // The '#' run counts as a word: pieces after the first hold 498 words.
  expect_chunks({"under a one-word level-1 heading",
                 {"# Intro\n\n" + para},
                 {{"# Intro\n\n" + words(498, "w"), {"Intro"}, std::nullopt},
                  {"# Intro\n\n" + words(498, "w", 498), {"Intro"}, std::nullopt},
                  {"# Intro\n\n" + words(154, "w", 996), {"Intro"}, std::nullopt}}});

  // Waiting headings open the first piece; later pieces repeat the whole heading prefix.
  expect_chunks({"after body text and a waiting heading",
                 {"# A\n\n" + words(100, "a") + "\n\n## B\n\n" + words(600, "b")},
                 {{"# A\n\n" + words(100, "a"), {"A"}, std::nullopt},
                  {"## B\n\n" + words(498, "b"), {"A", "B"}, std::nullopt},
                  {"# A\n\n## B\n\n" + words(102, "b", 498), {"A", "B"}, std::nullopt}}});

  // A section in use (its heading repeated as a prefix) lowers the first budget too.
  expect_chunks({"after a continued section",
                 {"# A\n\n" + words(300, "a") + "\n\n" + words(300, "b") + "\n\n" + words(700, "c")},
                 {{"# A\n\n" + words(300, "a"), {"A"}, std::nullopt},
                  {"# A\n\n" + words(300, "b"), {"A"}, std::nullopt},
                  {"# A\n\n" + words(498, "c"), {"A"}, std::nullopt},
                  {"# A\n\n" + words(202, "c", 498), {"A"}, std::nullopt}}});
}

std::vector<std::string> table_rows(std::size_t from, std::size_t to) {
  std::vector<std::string> rows;
  for (std::size_t i = from; i < to; ++i) {
    const std::string r = "r" + std::to_string(i);
    rows.push_back("| " + r + "a " + r + "b " + r + "c " + r + "d |");  // 6 words
  }
  return rows;
}

std::vector<std::string> concat(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

TEST(ChunkDocument, LongTablesAndLists) {
  const std::string header = "| h1 | h2 |";  // 5 words
  {
    // Header and compact separator (6 words) + 82 rows = 498 words; the rest repeat the header.
    const std::vector<std::string> head = {header, "|---|---|"};
    const std::string table = lines(concat(head, table_rows(0, 100)));
    expect_chunks({"table with a compact separator",
                   {table},
                   {{lines(concat(head, table_rows(0, 82))), {}, std::nullopt},
                    {lines(concat(head, table_rows(82, 100))), {}, std::nullopt}}});
  }
  {
    // A separator with spaces is no header: plain line groups (10 + 81 * 6 = 496 words).
    const std::vector<std::string> head = {header, "| --- | --- |"};
    const std::string table = lines(concat(head, table_rows(0, 100)));
    expect_chunks({"table with a spaced separator",
                   {table},
                   {{lines(concat(head, table_rows(0, 81))), {}, std::nullopt},
                    {lines(table_rows(81, 100)), {}, std::nullopt}}});
  }
  {
    std::vector<std::string> bullets, numbered;
    for (std::size_t i = 0; i < 60; ++i) {
      bullets.push_back("- " + words(9, "i" + std::to_string(i) + "_"));  // 10 words
      numbered.push_back(std::to_string(i + 1) + ". " + words(9, "i" + std::to_string(i) + "_"));
    }
    expect_chunks({"bullet list cut between lines",
                   {lines(bullets)},
                   {{lines(std::vector<std::string>(bullets.begin(), bullets.begin() + 50)), {}, std::nullopt},
                    {lines(std::vector<std::string>(bullets.begin() + 50, bullets.end())), {}, std::nullopt}}});

    const std::string flat = [&] {
      std::string s = lines(numbered);
      for (char& c : s) c = c == '\n' ? ' ' : c;
      return s;
    }();
    const auto cut = chunk_text(lines(numbered));
    ASSERT_TRUE(cut.has_value());
    ASSERT_EQ(cut->size(), 2u);
    EXPECT_EQ((*cut)[0].text + " " + (*cut)[1].text, flat);
    EXPECT_EQ((*cut)[0].text.find('\n'), std::string::npos);
    EXPECT_EQ((*cut)[1].text.rfind("51. ", 0), 0u);  // 500 words = 50 numbered lines
  }
}

// Every shape that once made one passage of the whole input: a fenced block (an HTML page whose
// paragraphs read "```"), a '#' line (a <pre> holding a line that starts "# "), a word with no
// white space, many short paragraphs of long words, headings in a row. Each chunk stays within
// the byte bound (its repeated heading lines aside), cuts fall on character boundaries, and no
// text is lost.
TEST(ChunkDocument, EveryChunkHasABoundedSize) {
  std::string long_line;  // 200,000 words on one line
  for (int i = 0; i < 200000; ++i) long_line += (i > 0 ? " w" : "w") + std::to_string(i);
  // Text without white space in characters of two, three and four bytes; a byte in front moves
  // the byte bound off the characters' boundaries.
  std::string no_space, three_bytes = "x", four_bytes = "x";
  for (int i = 0; i < 300000; ++i) no_space += "\xC3\xA9";
  for (int i = 0; i < 200000; ++i) three_bytes += "\xE6\x97\xA5";
  for (int i = 0; i < 150000; ++i) four_bytes += "\xF0\x9F\x98\x80";
  std::string long_words, headings, code_lines = "```\n";
  for (int i = 0; i < 300; ++i) long_words += std::string(10000, 'a') + std::to_string(i) + "\n\n";
  for (int i = 0; i < 3000; ++i) headings += "# heading " + std::string(900, 'h') + std::to_string(i) + "\n";
  for (int i = 0; i < 20000; ++i) code_lines += "x" + std::to_string(i) + "\n";
  const struct {
    std::string what;
    std::string text;
    std::string kept;  // what the chunks' texts hold, white space and repeated prefixes aside
  } cases[] = {
      {"a fence holding one long line", "```\n" + long_line + "\n```", "```" + long_line + "```"},
      {"paragraphs reading ``` around prose", "```\n\n" + long_line + "\n\n```", "```" + long_line + "```"},
      {"a '#' line", "# " + long_line, "#" + long_line},
      {"a word without white space", no_space, no_space},
      {"three-byte characters without white space", three_bytes, three_bytes},
      {"four-byte characters without white space", four_bytes, four_bytes},
      {"a fence of three-byte characters", "```\n" + three_bytes + "\n```", "```" + three_bytes + "```"},
      {"short paragraphs of long words", long_words, long_words},
      {"headings in a row", headings, headings},
      {"a fence of many short lines", code_lines + "```", code_lines + "```"},
  };
  auto squeeze = [](std::string_view text) {
    std::string out;
    for (const char c : text) {
      if (c != ' ' && c != '\n') out += c;
    }
    return out;
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto got = chunk_text(c.text);
    ASSERT_TRUE(got.has_value());
    EXPECT_GT(got->size(), 1u);
    std::string all;
    for (const Chunk& chunk : *got) {
      std::size_t prefix = 0;
      for (const std::string& h : chunk.heading_path) prefix += h.size() + 12;
      EXPECT_LE(chunk.text.size(), kMaxChunkBytes + prefix);
      EXPECT_TRUE(unicode::is_valid_utf8(chunk.text));
      EXPECT_EQ(chunk.text.find(long_line.substr(0, kMaxChunkBytes)), std::string::npos);
      for (const std::string& h : chunk.heading_path) EXPECT_LE(h.size(), kMaxHeadingBytes);
      EXPECT_LE(chunk.context_header.size(), kMaxHeadingBytes);
      // A chunk that continues a section repeats the start of its heading line: count the text
      // once.
      std::string_view body = chunk.text;
      if (!chunk.heading_path.empty() && body.starts_with("# ")) {
        const std::size_t end = body.find("\n\n");
        if (!all.empty() && end != std::string_view::npos && all.starts_with(squeeze(body.substr(0, end)))) {
          body.remove_prefix(end + 2);
        }
      }
      all += squeeze(body);
    }
    EXPECT_EQ(all, squeeze(c.kept));
  }
  // A '#' line of any length is a heading; past the chunk's bytes its words go on as text.
  const auto line = chunk_text("# " + std::string(kMaxHeadingBytes, 'h'));
  ASSERT_TRUE(line.has_value());
  EXPECT_EQ(line->front().heading_path, std::vector<std::string>{std::string(kMaxHeadingBytes, 'h')});
}

// A heading of hundreds of words is a heading like any other: it stays in its chunk as a part
// of its own (after two line ends), and in the path; what it carries into paths, headers and
// repeated prefixes is cut at the end of a word.
TEST(ChunkDocument, LongHeadingsStayHeadings) {
  const std::string heading = words(250, "h");  // 1,139 bytes
  const std::string cut = heading.substr(0, heading.rfind(' ', kMaxHeadingBytes));  // at a word's end
  ASSERT_GT(heading.size(), kMaxHeadingBytes);
  const std::vector<Case> cases = {
      {"a paragraph, then a 250-word heading on the next line, then its body",
       {words(60, "a") + "\n##### " + heading + "\n\n" + words(20, "b")},
       {{words(60, "a") + "\n\n##### " + heading + "\n\n" + words(20, "b"), {}, std::nullopt}}},
      {"a 250-word heading over its body", {"# " + heading + "\n\n" + words(20, "b")},
       {{"# " + heading + "\n\n" + words(20, "b"), {cut}, std::nullopt}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto got = chunk_blocks(c.blocks);
    ASSERT_TRUE(got.has_value());
    ASSERT_EQ(got->size(), c.chunks.size());
    EXPECT_EQ(got->front().text, c.chunks[0].text);
    EXPECT_EQ(got->front().heading_path, c.chunks[0].path);
    EXPECT_EQ(got->front().context_header, join_path(c.chunks[0].path));
  }
  // Under a 500-word heading a long section is cut into pieces of 400 words, each led by the
  // heading line's first 100 words.
  const auto section = chunk_text("# " + words(500, "h") + "\n\n" + words(2000, "w"));
  ASSERT_TRUE(section.has_value());
  ASSERT_GT(section->size(), 4u);
  for (std::size_t k = 1; k + 1 < section->size(); ++k) {
    const std::string& text = (*section)[k].text;
    const std::size_t end = text.find("\n\n");
    ASSERT_NE(end, std::string::npos);
    EXPECT_LE(end, kMaxHeadingBytes);
    EXPECT_TRUE(("# " + words(500, "h")).starts_with(text.substr(0, end)));
    EXPECT_EQ(unicode::count_words(text.substr(0, end)), 100u);
    EXPECT_EQ(unicode::count_words(std::string_view(text).substr(end)), 400u);
  }
}

TEST(ChunkDocument, MergingSmallChunks) {
  const std::vector<Case> cases = {
      {"backward merge of a small last chunk",
       {words(480, "a") + "\n\n" + words(50, "b")},
       {{words(480, "a") + "\n\n" + words(50, "b"), {}, std::nullopt}}},
      {"backward merge up to exactly 550 words",
       {words(480, "a") + "\n\n" + words(70, "b")},
       {{words(480, "a") + "\n\n" + words(70, "b"), {}, std::nullopt}}},
      {"no backward merge past 550 words",
       {words(480, "a") + "\n\n" + words(71, "b")},
       {{words(480, "a"), {}, std::nullopt}, {words(71, "b"), {}, std::nullopt}}},
      {"no merge across pages", {words(480, "a"), words(50, "b")}, {{words(480, "a"), {}, 1}, {words(50, "b"), {}, 2}}},
      {"a 1150-word paragraph keeps its small last piece",
       {words(1150, "w")},
       {{words(500, "w"), {}, std::nullopt},
        {words(500, "w", 500), {}, std::nullopt},
        {words(150, "w", 1000), {}, std::nullopt}}},
      {"forward merge of a small first chunk",
       {words(100, "a") + "\n\n" + words(401, "b")},
       {{words(100, "a") + "\n\n" + words(401, "b"), {}, std::nullopt}}},
      {"no forward merge past 550 words",
       {words(100, "a") + "\n\n" + words(451, "b")},
       {{words(100, "a"), {}, std::nullopt}, {words(451, "b"), {}, std::nullopt}}},
      // The merged chunk's path is the common run of both paths.
      {"forward merge puts the first chunk's text in front",
       {"# T\n\n" + words(100, "a") + "\n\n## U\n\n" + words(440, "b")},
       {{"# T\n\n" + words(100, "a") + "\n\n## U\n\n" + words(440, "b"), {"T"}, std::nullopt}}},
  };
  for (const Case& c : cases) expect_chunks(c);
}

TEST(ChunkDocument, BoundariesOfHeadingBreaksMergesAndLaterBudgets) {
  std::vector<std::string> items;
  for (std::size_t i = 0; i < 200; ++i) items.push_back("- " + words(6, "l" + std::to_string(i) + "_"));  // 7 words
  auto slice = [&](std::size_t from, std::size_t to) {
    return lines(std::vector<std::string>(items.begin() + from, items.begin() + to));
  };
  const std::vector<Case> cases = {
      // A heading breaks the chunk at 200 body words and not below.
      {"heading after exactly 200 body words opens a chunk",
       {words(200, "a") + "\n\n# H\n\n" + words(250, "b")},
       {{words(200, "a"), {}, std::nullopt}, {"# H\n\n" + words(250, "b"), {"H"}, std::nullopt}}},
      {"heading after 199 body words stays in the chunk",
       {words(199, "a") + "\n\n# H\n\n" + words(250, "b")},
       {{words(199, "a") + "\n\n# H\n\n" + words(250, "b"), {}, std::nullopt}}},
      // The second record carries the heading prefix "# T"; the merged text takes the first
      // record's full text in its place, so the heading appears once.
      {"forward merge drops the second record's prefix",
       {"# T\n\n" + words(100, "a") + "\n\n" + words(400, "b")},
       {{"# T\n\n" + words(100, "a") + "\n\n" + words(400, "b"), {"T"}, std::nullopt}}},
      // Pending "## B C" (3 words) sets the first budget to 497; the heading prefix
      // "# A" + "## B C" (5 words) sets every later budget to 495: 71, then 70 lines of 7 words.
      {"line groups under headings: first and later budgets",
       {"# A\n\n" + words(300, "a") + "\n\n## B C\n\n" + lines(items)},
       {{"# A\n\n" + words(300, "a"), {"A"}, std::nullopt},
        {"## B C\n\n" + slice(0, 71), {"A", "B C"}, std::nullopt},
        {"# A\n\n## B C\n\n" + slice(71, 141), {"A", "B C"}, std::nullopt},
        {"# A\n\n## B C\n\n" + slice(141, 200), {"A", "B C"}, std::nullopt}}},
  };
  for (const Case& c : cases) expect_chunks(c);
}

TEST(ChunkDocument, CrLfAndLfGiveTheSameChunks) {
  const std::string doc = "# Title\n\nIntro text\nspread over lines.\n\n```\ncode  \n```\n\n## Sub\n\n" +
                          lines(concat({"| h1 | h2 |", "|---|---|"}, table_rows(0, 100))) + "\n\n- one\n- two\n";
  std::string crlf;
  for (char c : doc) {
    if (c == '\n') crlf += '\r';
    crlf += c;
  }
  const auto a = chunk_text(doc);
  const auto b = chunk_text(crlf);
  ASSERT_TRUE(a.has_value());
  ASSERT_TRUE(b.has_value());
  EXPECT_GE(a->size(), 2u);
  EXPECT_EQ(*a, *b);
}

TEST(ChunkDocument, IdentifiersAreKnownDigests) {
  const auto got = chunk_text("  # Title\nBody text here.\n");
  ASSERT_TRUE(got.has_value());
  ASSERT_EQ(got->size(), 1u);
  EXPECT_EQ((*got)[0].text, "# Title\n\nBody text here.");
  EXPECT_EQ((*got)[0].context_header, "Title");
  // printf '%s|%d' "# Title<LF><LF>Body text here." 0 | sha256sum
  EXPECT_EQ((*got)[0].id, "20f0493d8ed533e5391ce5c839cf676198442f741960b54c204305e8bf196918");
}

TEST(ChunkDocument, InvalidUtf8IsReadAsReplacementCharacters) {
  const auto got = chunk_text(std::string("caf\xC3 bar\xFF"));
  ASSERT_TRUE(got.has_value());
  ASSERT_EQ(got->size(), 1u);
  EXPECT_EQ((*got)[0].text, "caf\xEF\xBF\xBD bar\xEF\xBF\xBD");
}

TEST(ChunkId, MatchesSha256OfTrimmedTextBarOrdinal) {
  // printf '%s|%d' "Hello world" 0 | sha256sum (and 7, 12)
  EXPECT_EQ(chunk_id("Hello world", 0), "db3f6e14cbbe8434523465d5986177b880473f6767a42cc850b8c3e8d790c21e");
  EXPECT_EQ(chunk_id("Hello world", 7), "bb9c0a20b97f7271a3076ab68c5794c174788e66f92496e20096217e8820f01d");
  EXPECT_EQ(chunk_id("Hello world", 12), "2752f4239faa9246bf71b57e692cf8140101ff6c284c4a3c17e1ae79d4dadd4b");
  // Surrounding Unicode white space never reaches the digest.
  EXPECT_EQ(chunk_id(" \t\nHello world\xC2\xA0\r\n", 7), chunk_id("Hello world", 7));
  EXPECT_NE(chunk_id("Hello world", 0), chunk_id("Hello world", 1));
}

TEST(HashPartsHex, HashesEachPartFollowedByBar) {
  EXPECT_EQ(hash_parts_hex({}), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  // printf 'ab|c|' | sha256sum ; printf 'a|bc|' | sha256sum
  EXPECT_EQ(hash_parts_hex({"ab", "c"}), "ba748e9f4a26dae9881e58e0e1a1f0532c0350ecd50b16c9a902f312c1f6441a");
  EXPECT_EQ(hash_parts_hex({"a", "bc"}), "ee1f8118f40d70530acac4aebf21f3604a37437c6a7f968eb2c4139eafc1444a");
  // Parts are not trimmed.
  EXPECT_NE(hash_parts_hex({" ab", "c"}), hash_parts_hex({"ab", "c"}));
}

}  // namespace
}  // namespace velmorrith::chunker
