/*
 * Checks the regex wrapper around Oniguruma: compiling, searching, full matches, replacing and
 * sharing between threads. A pattern compiles to a Regex or an error text, and searches return
 * matches that hold byte offsets, which are turned into text by passing the searched string again.
 * Offsets therefore fit only that string. Several tests look at multi-byte and malformed text,
 * where positions must keep to character borders. The last test checks that the C library's own
 * regex functions still work alongside the engine.
 */
#include "velmorrith/support/regex.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace rx = velmorrith::regex;
using namespace std::string_view_literals;

namespace {

rx::Regex re(std::string_view pattern, rx::Options options = {}) {
  auto r = rx::Regex::compile(pattern, options);
  EXPECT_TRUE(r.has_value()) << pattern << ": " << (r ? "" : r.error());
  return std::move(*r);
}

std::vector<std::string> all_strings(const rx::Regex& r, std::string_view text) {
  std::vector<std::string> out;
  for (const rx::Match& m : r.find_all(text)) out.emplace_back(m.str(text));
  return out;
}

// Gives half-open byte ranges. Unlike the matched text, they tell empty matches at different
// places apart.
std::vector<std::pair<std::size_t, std::size_t>> spans(const rx::Regex& r, std::string_view text) {
  std::vector<std::pair<std::size_t, std::size_t>> out;
  for (const rx::Match& m : r.find_all(text)) out.emplace_back(m.start(), m.end());
  return out;
}

TEST(Regex, CompileErrorsCarryTheEngineMessage) {
  auto bad = rx::Regex::compile("a(b");
  ASSERT_FALSE(bad.has_value());
  EXPECT_NE(bad.error().find("parenthesis"), std::string::npos) << bad.error();
  EXPECT_FALSE(rx::Regex::compile("[z-a]").has_value());
  // A pattern has to be valid UTF-8 itself, although searched text does not.
  EXPECT_FALSE(rx::Regex::compile("\xFF"sv).has_value());
}

TEST(RegexDeathTest, MustStopsWithTheMessage) {
  // A substring matcher, not a regex string: gtest's regex strings go through POSIX regcomp,
  // which libonig also exports.
  EXPECT_DEATH(rx::Regex::must("(", {}, "heading pattern"), testing::HasSubstr("heading pattern: "));
}

TEST(Regex, GroupsAndOffsets) {
  const rx::Regex r = re(R"((?<key>\w+)=(\d+)?)");
  EXPECT_EQ(r.group_count(), 2u);
  // The é takes two bytes, so the first match covers bytes 2 to 8. No digits follow its `=`, which
  // leaves group 2 unmatched rather than empty.
  const std::string_view text = "x caf\u00e9= k=42";
  auto m = r.find(text);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->str(text), "caf\u00e9=");
  EXPECT_EQ(m->start(), 2u);
  EXPECT_TRUE(m->groups[1].matched);
  EXPECT_FALSE(m->groups[2].matched);

  auto next = r.find(text, m->end());
  ASSERT_TRUE(next);
  EXPECT_EQ(next->str(text, 1), "k");
  EXPECT_EQ(next->str(text, 2), "42");
  EXPECT_FALSE(r.find(text, text.size()).has_value());
  // A start beyond the end is no error; it simply finds nothing.
  EXPECT_FALSE(r.find(text, text.size() + 5).has_value());
  // A start inside a character moves on to the next character.
  auto mid = re("\\w+").find("\u00e9a", 1);
  ASSERT_TRUE(mid);
  EXPECT_EQ(mid->start(), 2u);
}

TEST(Regex, WordBoundariesUnicodeVersusAscii) {
  const std::string_view text = "caf\u00e9 na\u00efve r\u00e9sum\u00e9";
  const rx::Regex uni = re(R"(\b\w+\b)");
  const rx::Regex ascii = re(R"(\b\w+\b)", {.ascii_classes = true});
  EXPECT_EQ(all_strings(uni, text), (std::vector<std::string>{"caf\u00e9", "na\u00efve", "r\u00e9sum\u00e9"}));
  // With ASCII classes é and ï are no word characters, so they split the words: `naïve` falls into
  // `na` and `ve`, and `résumé` into `r` and `sum`.
  EXPECT_EQ(all_strings(ascii, text), (std::vector<std::string>{"caf", "na", "ve", "r", "sum"}));

  EXPECT_TRUE(re(R"(\bé)").is_match(" é"));
  // Space and é are both non-word characters here, so there is no boundary between them.
  EXPECT_FALSE(re(R"(\bé)", {.ascii_classes = true}).is_match(" é"));
  EXPECT_TRUE(re(R"(\d)").is_match("\u0663"));  // Arabic-Indic digit
  EXPECT_FALSE(re(R"(\d)", {.ascii_classes = true}).is_match("\u0663"));
  EXPECT_TRUE(re(R"(\s)").is_match("\u3000"));
  EXPECT_FALSE(re(R"(\s)", {.ascii_classes = true}).is_match("\u3000"));
}

TEST(Regex, CaseInsensitive) {
  EXPECT_TRUE(re("hello", {.ignore_case = true}).is_match("Say HeLLo"));
  EXPECT_FALSE(re("hello").is_match("Say HeLLo"));
  EXPECT_TRUE(re("(?i)hello").is_match("HELLO"));
  EXPECT_TRUE(re("(?i)\u00e9t\u00e9").is_match("\u00c9T\u00c9"));
  EXPECT_TRUE(re("(?i)\u03c3").is_match("\u03a3"));
  // The switch works from its position onwards: the `a` before it still needs a lower-case letter.
  EXPECT_FALSE(re("a(?i)b").is_match("AB"));
}

TEST(Regex, LazyGroupsAndDotAll) {
  const std::string_view text = "<b>one\ntwo</b><b>three</b>";
  // Without dot_all the dot stops at a newline, so the first element cannot match and only `three`
  // is found.
  EXPECT_EQ(all_strings(re("<b>(.*?)</b>"), text), (std::vector<std::string>{"<b>three</b>"}));
  EXPECT_EQ(all_strings(re("<b>(.*?)</b>", {.dot_all = true}), text),
            (std::vector<std::string>{"<b>one\ntwo</b>", "<b>three</b>"}));
  // The greedy form runs on to the last closing tag and takes both elements as one match.
  EXPECT_EQ(all_strings(re("<b>(.*)</b>", {.dot_all = true}), text), (std::vector<std::string>{std::string(text)}));
  EXPECT_TRUE(re("(?s)a.b").is_match("a\nb"));
}

TEST(Regex, FullMatchNeedsTheWholeText) {
  // A plain search would settle for `a`, the first alternative. A full match has to go on to `ab`,
  // so checking the end of an ordinary match afterwards would not be enough.
  EXPECT_TRUE(re("a|ab").full_match("ab").has_value());
  EXPECT_TRUE(re("(a|ab)(c|bcd)").full_match("abcd").has_value());
  EXPECT_FALSE(re("ab").full_match("abc").has_value());
  EXPECT_FALSE(re("bc").full_match("abc").has_value());
  EXPECT_TRUE(re("").full_match("").has_value());
  EXPECT_FALSE(re("").full_match("x").has_value());
  // Patterns that end inside an extended-mode comment or a \Q quote.
  EXPECT_TRUE(re("(?x) a b # trailing comment").full_match("ab").has_value());
  // An end anchor simply appended to this pattern would become part of the comment and let `abc`
  // through.
  EXPECT_FALSE(re("(?x) a b # trailing comment").full_match("abc").has_value());
  EXPECT_TRUE(re("x\\Qa.b").full_match("xa.b").has_value());
  EXPECT_FALSE(re("x\\Qa.b").full_match("xaxb").has_value());
  auto m = re("(\\d+)-(\\d+)").full_match("12-345");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->str("12-345", 2), "345");
}

TEST(Regex, EmptyMatchesAdvanceByCharacters) {
  // An empty match steps over a whole character, never into one.
  EXPECT_EQ(spans(re("x*"), "a\u00e9"), (std::vector<std::pair<std::size_t, std::size_t>>{{0, 0}, {1, 1}, {3, 3}}));
  EXPECT_EQ(re("x*").replace_all("a\u00e9\U0001F600", "-"), "-a-\u00e9-\U0001F600-");
  // An empty match where the previous match ended is not reported again.
  EXPECT_EQ(spans(re("a*"), "aab"), (std::vector<std::pair<std::size_t, std::size_t>>{{0, 2}, {3, 3}}));
  // The run of a's becomes one dash, and the empty match at byte 3, where that run ended, is
  // dropped. The dashes come from bytes 0, 1 to 3, and 4.
  EXPECT_EQ(re("a*").replace_all("baab", "-"), "-b-b-");
  EXPECT_EQ(re("").replace_all("", "!"), "!");
  EXPECT_EQ(re("\\b").replace_all("hi you", "|"), "|hi| |you|");
}

TEST(Regex, ReplaceAll) {
  const rx::Regex r = re("\\d+");
  EXPECT_EQ(r.replace_all("a1b22c333", "#"), "a#b#c#");
  EXPECT_EQ(r.replace_all("none", "#"), "none");
  EXPECT_EQ(r.replace_all("a1", "$0\\1"), "a$0\\1");  // replacement is literal
  // The callback gets the text too, since the match has only offsets. Swapping the two groups
  // turns `hello` into `elloh`.
  const std::string out = re("(\\w)(\\w*)").replace_all("hello w\u00f6rld", [](const rx::Match& m, std::string_view t) {
    return std::string(m.str(t, 2)) + std::string(m.str(t, 1));
  });
  EXPECT_EQ(out, "elloh \u00f6rldw");
}

TEST(Regex, MalformedTextIsSearchedSafely) {
  const std::string_view text = "ab\xFF\xC3 cd\xE2\x82"sv;
  EXPECT_EQ(all_strings(re("\\w+"), text), (std::vector<std::string>{"ab", "cd"}));
  // Each malformed byte is one character for the engine as for the decoder.
  EXPECT_EQ(spans(re("b.."), text), (std::vector<std::pair<std::size_t, std::size_t>>{{1, 4}}));
  // Two malformed bytes count as two characters, so empty matches occur at 0, 1 and 2.
  EXPECT_EQ(spans(re("x*"), "\xFF\xFE"sv).size(), 3u);
  // Output is always valid UTF-8: malformed bytes outside matches become U+FFFD.
  EXPECT_EQ(re("\\w+").replace_all(text, "W"), "W\uFFFD\uFFFD W\uFFFD\uFFFD");
  // The replacement is repaired as well: its 0xFE and the leftover 0xFF each become U+FFFD.
  EXPECT_EQ(re("c").replace_all("c\xFF"sv, "\xFE"sv), "\uFFFD\uFFFD");
  EXPECT_TRUE(re("^ab").full_match("ab").has_value());
}

TEST(Regex, OneRegexSharedByThreads) {
  const rx::Regex r = re(R"((?i)\b(\w+)@(\w+)\.com\b)");
  std::string text;
  for (int i = 0; i < 200; ++i) text += "mail Us" + std::to_string(i) + "@Ex\u00e4mple.com, ";
  const std::size_t expected = r.find_all(text).size();
  ASSERT_EQ(expected, 200u);

  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    // The regex is shared by reference, but `t` is copied because the loop goes on changing it.
    threads.emplace_back([&, t] {
      for (int round = 0; round < 50; ++round) {
        if (r.find_all(text).size() != expected) ++wrong;
        // Each thread searches for a different name, so captures mixed up between threads would
        // show as a wrong group.
        const std::string one = "x Us" + std::to_string(t) + "@H.com";
        auto m = r.find(one);
        if (!m || m->str(one, 1) != "Us" + std::to_string(t)) ++wrong;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(wrong.load(), 0);
}

TEST(Regex, MovedRegexKeepsWorking) {
  rx::Regex a = re("b+");
  rx::Regex b = std::move(a);
  EXPECT_TRUE(b.is_match("abbc"));
  // Assigns into an object that was moved from, which must be usable as a target again.
  a = std::move(b);
  EXPECT_EQ(a.find("abbc")->str("abbc"), "bb");
}

}  // namespace

// Linking Oniguruma must not take over the C library's POSIX regex functions: gtest's regex
// matchers (and anything else in the process) go through regcomp/regexec.
TEST(Regex, PosixRegexOfTheCLibraryStillWorks) {
  EXPECT_THAT("xab", testing::ContainsRegex("a(b)"));
  EXPECT_THAT("abc", testing::MatchesRegex("a.c"));
  // The negative case matters: a function that reported success for everything would pass the two
  // checks above.
  EXPECT_THAT("abd", testing::Not(testing::MatchesRegex("a.c")));
}
