// The text of files read as plain text: terminal codes, groff's hyphenated breaks and Markdown
// strike-through.
#include <span>

#include <gtest/gtest.h>

#include "velmorrith/doc-extract/plain_text.hpp"

using namespace velmorrith::plain_text;

namespace {

// What a control string that never ends takes of its line.
constexpr std::size_t kMaxControlStringBytesForTest = 512;

struct Case {
  const char* name;
  std::string in;
  std::string want;
};

// Each case through `step`, a failure named by its case.
void expect_each(std::string (*step)(std::string), std::span<const Case> cases) {
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(step(c.in), c.want);
  }
}

}  // namespace

TEST(PlainText, TerminalCodesGoAndTheirWordsStay) {
  const Case cases[] = {
      {"bold and normal (SGR)", "to \x1b[1mconfigure\x1b[22m.", "to configure."},
      {"colour with parameters", "\x1b[38;5;196mred\x1b[0m text", "red text"},
      {"hyperlink (OSC 8, ESC \\ and BEL ends)", "see \x1b]8;;https://x.example/\x1b\\the page\x1b]8;;\x07 here",
       "see the page here"},
      {"an OSC left open ends at its line", "a\x1b]0;title\nnext line", "a\nnext line"},
      {"an OSC left open on a long line ends after 512 bytes",
       "a\x1b]" + std::string(512, 't') + " words after", "a words after"},
      {"a DCS left open ends after 512 bytes", "\x1bP" + std::string(512, 'q') + "rest of the file", "rest of the file"},
      {"a bound inside a character goes on at the next one",
       "\x1b]" + std::string(511, 't') + "\xe6\x97\xa5\xe6\x9c\xac", "\xe6\x9c\xac"},
      {"a terminated OSC within the bound goes whole", "\x1b]8;;" + std::string(500, 'u') + "\x1b\\link", "link"},
      {"charset and keypad escapes", "\x1b(Bplain\x1b=\x1b" "7text", "plaintext"},
      {"a CSI cut short keeps the byte that cut it", "x\x1b[12\xc3\xa9y", "x\xc3\xa9y"},
      {"a lone ESC at the end", "end\x1b", "end"},
      {"bold overstrike", "c\bco\bon\bnf\bfi\big\bg", "config"},
      {"underline overstrike", "_\bf_\bi_\bl_\be", "file"},
      {"underline after the letter", "f\b_i\b_", "fi"},
      {"bold underline", "_\bx\bx", "x"},
      {"an underscore over an underscore", "a_\b_b", "a_b"},
      {"a bold character of several bytes", "\xc3\xa9\b\xc3\xa9t\xc3\xa9", "\xc3\xa9t\xc3\xa9"},
      {"a backspace at a line start or the end", "\bab\n\bc\b", "ab\nc"},
      {"a backspace before a line feed", "ab\b\ncd", "ab\ncd"},
      {"text without codes", "plain text\twith a tab\n", "plain text\twith a tab\n"},
  };
  expect_each(strip_terminal_codes, cases);
}

// The bound caps what a control string holds, not its terminator: one that ends right after
// the bound's last byte is still ended there, whichever terminator it has; one byte more and
// the string is left open at the bound, that byte going back to the text.
TEST(PlainText, ATerminatorRightAtTheBoundEndsTheString) {
  const std::size_t at = kMaxControlStringBytesForTest;
  const std::string osc_bel_511 = "a\x1b]" + std::string(at - 1, 't') + "\x07 after";
  const std::string osc_bel_512 = "a\x1b]" + std::string(at, 't') + "\x07 after";
  const std::string osc_bel_513 = "a\x1b]" + std::string(at + 1, 't') + "\x07 after";
  const std::string osc_st_511 = "a\x1b]" + std::string(at - 1, 't') + "\x1b\\ after";
  const std::string osc_st_512 = "a\x1b]" + std::string(at, 't') + "\x1b\\ after";
  const std::string osc_st_513 = "a\x1b]" + std::string(at + 1, 't') + "\x1b\\ after";
  const std::string dcs_bel_512 = "\x1bP" + std::string(at, 'q') + "\x07rest";
  const Case cases[] = {
      {"511 bytes ended by BEL", osc_bel_511, "a after"},
      {"512 bytes ended by BEL", osc_bel_512, "a after"},
      {"513 bytes and BEL: open at the bound", osc_bel_513, "at\x07 after"},
      {"511 bytes ended by ESC \\", osc_st_511, "a after"},
      {"512 bytes ended by ESC \\", osc_st_512, "a after"},
      {"513 bytes and ESC \\: open at the bound", osc_st_513, "at after"},
      {"a DCS of 512 bytes ended by BEL", dcs_bel_512, "rest"},
      {"512 bytes and the end of the input", "a\x1b]" + std::string(at, 't'), "a"},
      {"512 bytes and a lone ESC", "a\x1b]" + std::string(at, 't') + "\x1b", "a"},
  };
  expect_each(strip_terminal_codes, cases);
}

TEST(PlainText, GroffBreaksAreJoinedAndCompoundsKept) {
  const Case cases[] = {
      {"a word broken over an indented line", "the configura-\n       tion files", "the configuration files"},
      {"at a sentence start", "Docu-\n  mentation is here.", "Documentation is here."},
      {"with groff's own hyphen", "a configura\xe2\x80\x90\ntion", "a configuration"},
      {"before punctuation", "(see configura-\n tion).", "(see configuration)."},
      {"a compound seen unbroken elsewhere stays", "a long-term plan.\nThe long-\nterm goal.",
       "a long-term plan.\nThe long-\nterm goal."},
      {"unless the joined word is seen too", "re-enter or reenter.\nThen re-\nenter it.",
       "re-enter or reenter.\nThen reenter it."},
      {"an option is not a word", "use --disable-\nautomatic-update", "use --disable-\nautomatic-update"},
      {"a part of one letter", "an e-\nmail", "an e-\nmail"},
      {"a capital after the break", "Jean-\nPaul", "Jean-\nPaul"},
      {"a number before the hyphen", "x86-\nbased", "x86-\nbased"},
      {"a dash after a blank", "this -\nand that", "this -\nand that"},
      {"a word going on after the part", "pre-\nbuilt-in", "pre-\nbuilt-in"},
      {"a blank line between", "configura-\n\ntion", "configura-\n\ntion"},
  };
  expect_each(join_hyphenated_breaks, cases);
}

TEST(PlainText, MarkdownStrikeThroughIsLeftOut) {
  const Case cases[] = {
      {"a struck line goes with its line feed",
       "Q: Can it read MP3?\n~~In the past, MP3 was not supported.~~\nSince 1.1.0 MP3 is supported.\n",
       "Q: Can it read MP3?\nSince 1.1.0 MP3 is supported.\n"},
      {"inside a sentence", "The limit is ~~10~~ 20 MB.", "The limit is 20 MB."},
      {"over a soft line break", "~~Old text\nwrapped here.~~ New text.\n", "New text.\n"},
      {"nested pairs", "a ~~b ~~c~~ d~~ e", "a e"},
      {"not over a blank line", "~~open\n\nclosed~~", "~~open\n\nclosed~~"},
      {"not over a list item", "- ~~one\n- two~~", "- ~~one\n- two~~"},
      {"not when flanked by blanks", "a ~~ b ~~ c", "a ~~ b ~~ c"},
      {"one or three tildes are no strike", "~a~ and ~~~b~~~ and ~/path", "~a~ and ~~~b~~~ and ~/path"},
      {"an escaped tilde", "\\~~not~~", "\\~~not~~"},
      {"in a code span", "run `~~x~~` and ~~y~~ now", "run `~~x~~` and now"},
      {"a code span of two backticks", "``a ` ~~b~~`` ~~c~~", "``a ` ~~b~~`` "},
      {"a backtick left open", "` ~~gone~~ here", "` here"},
      {"in fenced code", "```\n~~kept~~\n```\n~~gone~~\n", "```\n~~kept~~\n```\n"},
      {"in a tilde fence", "~~~\n~~kept~~\n~~~\n", "~~~\n~~kept~~\n~~~\n"},
      {"a heading is its own paragraph", "# ~~Old~~ Title\n~~x", "# Title\n~~x"},
      {"an unclosed opener stays", "~~open only", "~~open only"},
      {"text without tildes", "plain", "plain"},
  };
  expect_each(drop_struck_out, cases);
}

TEST(PlainText, EachKindGetsItsOwnSteps) {
  EXPECT_EQ(text_kind("md"), TextKind::Markdown);
  EXPECT_EQ(text_kind("markdown"), TextKind::Markdown);
  EXPECT_EQ(text_kind(""), TextKind::Text);
  EXPECT_EQ(text_kind("txt"), TextKind::Text);
  EXPECT_EQ(text_kind("py"), TextKind::Other);
  const std::string manual = "\x1b[1mNAME\x1b[0m\n  to c\bco\bon\bnf\bfigura-\n  tion ~~x~~\n";
  EXPECT_EQ(read_text(manual, TextKind::Text), "NAME\n  to configuration ~~x~~\n");
  EXPECT_EQ(read_text(manual, TextKind::Markdown), "NAME\n  to configura-\n  tion \n");
  // Source code and other files keep their line ends and tildes; only the terminal codes go.
  EXPECT_EQ(read_text(manual, TextKind::Other), "NAME\n  to configura-\n  tion ~~x~~\n");
}

// The worst shapes at a hundred times a manual's size come out whole and valid (each pass is
// linear; a quadratic one would not finish here in any reasonable time).
TEST(PlainText, WorstShapesStayWholeAndValid) {
  constexpr std::size_t kRepeat = 200'000;
  std::string openers;
  std::string ticks;
  std::string escapes;
  std::string breaks;
  for (std::size_t i = 0; i < kRepeat; ++i) {
    openers += "~~a ";
    ticks += "`~~b~~ ";
    escapes += "\x1b]8;;\x1b[1m_\b";
    breaks += "ab-\ncd ";
  }
  EXPECT_EQ(drop_struck_out(openers), openers);
  // Backtick runs pair up as code spans; the struck pairs between them go.
  EXPECT_EQ(drop_struck_out(ticks).size(), ticks.size() - 5 * (kRepeat / 2));
  EXPECT_EQ(strip_terminal_codes(escapes), std::string(kRepeat, '_'));
  // A control string that never ends, before prose on one line and on every line.
  std::string prose;
  for (std::size_t i = 0; i < kRepeat; ++i) prose += "word ";
  EXPECT_EQ(strip_terminal_codes("\x1b]8;;" + prose), prose.substr(kMaxControlStringBytesForTest - 3));
  std::string lines, kept;
  for (std::size_t i = 0; i < 20'000; ++i) {
    lines += "\x1bP" + std::string(600, 'p') + " the words of line " + std::to_string(i) + "\n";
    kept += std::string(88, 'p') + " the words of line " + std::to_string(i) + "\n";
  }
  EXPECT_EQ(strip_terminal_codes(lines), kept);
  std::string joined;
  for (std::size_t i = 0; i < kRepeat; ++i) joined += "abcd ";
  EXPECT_EQ(join_hyphenated_breaks(breaks), joined);
  // One break repeated, and its joined word as often: each word is looked up once, not against
  // every break that reads the same.
  std::string same, same_joined;
  for (std::size_t i = 0; i < kRepeat; ++i) {
    same += "configura-\n  tion configuration configura-tion\n";
    same_joined += "configuration configuration configura-tion\n";
  }
  EXPECT_EQ(join_hyphenated_breaks(same), same_joined);
}
