/*
 * Pins down the helpers that recognise comments, declarations and constants in source text, pull
 * names out of them and match those names against a user's question. The early tests feed single
 * lines or words through tables of input and expected result, and print the failing input. The
 * later ones build on those pieces: a span marks a region by byte offsets into its passage, the
 * callable declared there is found, and its name is split into words and compared with the
 * question's content words. The last test joins both halves, a question about code and a chunk
 * that declares a callable.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "velmorrith/core-algo/extract/code.hpp"

namespace velmorrith::extract {
namespace {

using sentence::SentenceSpan;

// One input line and the yes or no expected for it, shared by the four tests of boolean line
// checks.
struct LineCase {
  std::string line;
  bool expected;
};

TEST(CommentLine, Cases) {
  // The marker has to come first after any indentation, so a trailing // does not count. Two
  // double quotes are too few, since only the triple quote opens a docstring. An #include line
  // passes because of its leading #.
  const LineCase cases[] = {
      {"    # comment", true}, {"#include <stdio.h>", true}, {"*/", true},  {" * @param x", true},
      {"// note", true},       {"/* block", true},           {"\"\"\"Doc.", true}, {"'''doc", true},
      {"\"\" not", false},     {"x = 1 // tail", false},     {"", false},    {"   ", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_list_or_quote_marker(c.line), c.expected) << c.line;
}

TEST(DeclarationLine, Cases) {
  // A keyword must match as a whole word: publicity starts with pub and public but declares
  // nothing. An upper-case assignment counts without any keyword, while int main() has none and is
  // refused.
  const LineCase cases[] = {
      {"pub(crate) fn run()", true},
      {"  def load(path):", true},
      {"export default function x() {", true},
      {"return x;", false},
      {"int main()", false},
      {"MAX_RETRIES = 5", true},
      {"publicity = 1", false},
  };
  for (const auto& c : cases) EXPECT_EQ(span::is_declaration_line(c.line), c.expected) << c.line;
}

TEST(ConstantAssignment, Cases) {
  // The name must start in the first column, which rules out the indented LIMIT, and needs a
  // single = after it, so DEBUG == 1 is a comparison. A type annotation may stand between name and
  // value. Digits are allowed inside a name but not at its start, and X alone is refused.
  const LineCase cases[] = {
      {"MAX_RETRIES = 5", true}, {"API_TIMEOUT: int = 30", true}, {"X = 1", false},
      {"Timeout = 5", false},    {"  LIMIT = 3", false},          {"DEBUG == 1", false},
      {"V2_API = 'x'", true},    {"NO_EQUALS", false},            {"2FA = 1", false},
  };
  for (const auto& c : cases) EXPECT_EQ(code::is_constant_assignment(c.line), c.expected) << c.line;
}

TEST(DeclaredName, Cases) {
  // No name is reported as nullopt, not as an empty string. That happens when nothing follows the
  // keyword (fn) or when the next word starts with a digit (1x). Letters outside ASCII are kept in
  // the name.
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {"pub fn parse_config(path: &Path) -> Config {", "parse_config"},
      {"export default async function loadIndex(opts) {", "loadIndex"},
      {"impl<T> Store<T> {", "Store"},
      {"const MAX_SIZE: usize = 10;", "MAX_SIZE"},
      {"def __init__(self):", "__init__"},
      {"class UserService extends Base {", "Base"},
      {"public static void main(String[] args)", "main"},
      {"Map<String, List<Item>> cache;", "cache"},
      {"a > b", "a"},
      {"fn", std::nullopt},
      {"let 1x = 2", std::nullopt},
      {"", std::nullopt},
      {"impl<T: Clone> Store<T> {", std::nullopt},
      {"  fn \u00e9t\u00e9()  ", "\u00e9t\u00e9"},
  };
  for (const auto& [line, expected] : cases) {
    auto got = code::declared_name(line);
    // Copying a found name into std::string gives both sides one optional type, so a missing name
    // and an empty one compare as different.
    EXPECT_EQ(got ? std::optional<std::string>(std::string(*got)) : std::nullopt, expected) << line;
  }
}

TEST(SplitIdentifier, Cases) {
  const std::pair<std::string, std::string> cases[] = {
      {"parseJSONRequest_beta", "parse json request beta"},
      {"utf8Decoder", "utf8 decoder"},
      {"XMLParser", "xml parser"},
      {"getX", "get x"},
      {"__init__", "init"},
      {"ABC", "abc"},
      {"_", ""},
      {"SHA256Digest", "sha256 digest"},
      {"read_file_handle", "read file handle"},
      {"readFileHandle", "read file handle"},
      {"my-var$x", "my-var$x"},
      {"\u00c9coleNormale", "\u00e9cole normale"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(code::split_identifier(in), out) << in;
}

TEST(Stem, Cases) {
  // A suffix alone is not enough: thing, used, bus and ies stay whole. The stems need not be real
  // words; what matters is that parsing and parsed both become pars and so match each other.
  const std::pair<std::string, std::string> cases[] = {
      {"queries", "query"}, {"parsing", "pars"}, {"thing", "thing"}, {"parsed", "pars"},  {"used", "used"},
      {"users", "user"},    {"classes", "classe"}, {"class", "class"}, {"bus", "bus"},     {"ies", "ies"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(named_symbol::stem(in), out) << in;
}

TEST(ContentWords, DropsStopAndCodeQuestionWordsAndStems) {
  std::unordered_set<std::string> words;
  // The words are added to the caller's set. "file" is dropped along with the stop words,
  // "Parsing" is stemmed to pars, and x-ray splits at the hyphen, where the single letter x is
  // lost.
  code::content_words("How do we load the search index file? Parsing x-ray", words);
  EXPECT_EQ(words, (std::unordered_set<std::string>{"load", "search", "index", "pars", "ray"}));
}

TEST(LooksLikeCodeQuestion, Cases) {
  // "Which" or "what" must stand right before method or function, whatever the case or spacing, so
  // "what is the function for" fails. "Where" needs a suitable word after it: "is" will do,
  // "exactly" or nothing will not.
  const LineCase cases[] = {
      {"Which method parses the config?", true},
      {"so what function is that", true},
      {"Where is the retry limit set?", true},
      {"where is it", true},
      {"Where?", false},
      {"what is the function for", false},
      {"Where exactly?", false},
      {"tell me which  METHOD runs", true},
  };
  for (const auto& c : cases) EXPECT_EQ(code::looks_like_code_question(c.line), c.expected) << c.line;
}

// Builds a span with a half-open byte range from the first occurrence of the piece, so the piece
// should be unique in its passage. EXPECT is used because the ASSERT macros only compile in
// functions returning void.
SentenceSpan unit_of(std::string_view passage, std::string_view piece) {
  std::size_t start = passage.find(piece);
  EXPECT_NE(start, std::string_view::npos) << piece;
  return SentenceSpan{"p", std::string(piece), start, start + piece.size(), 0};
}

TEST(DeclarationLineOf, RegionsOfCodeAndComments) {
  const std::string passage =
      "# Loads the index.\n"
      "def load_index(path):\n"
      "    return read(path)\n"
      "\n"
      "// Adds things.\n"
      "\n"
      "x = 1\n"
      "def helper():\n"
      "    \"\"\"Helps.\"\"\"\n"
      "    pass\n";
  // A comment region followed by a declaration line.
  auto u1 = unit_of(passage, "# Loads the index.");
  EXPECT_EQ(code::declaration_line_of(passage, u1.start, u1.end), "def load_index(path):");
  // A region holding the declaration itself.
  auto u2 = unit_of(passage, "def load_index(path):\n    return read(path)");
  EXPECT_EQ(code::declaration_line_of(passage, u2.start, u2.end), "def load_index(path):");
  // A comment followed by a blank line and then a plain statement: none.
  auto u3 = unit_of(passage, "// Adds things.");
  // The def helper() two lines further down is not picked up either.
  EXPECT_EQ(code::declaration_line_of(passage, u3.start, u3.end), std::nullopt);
  // A code region without a declaration line: none.
  auto u4 = unit_of(passage, "    return read(path)");
  // The def stands directly above this line, yet plain code does not look back.
  EXPECT_EQ(code::declaration_line_of(passage, u4.start, u4.end), std::nullopt);
  // A docstring looks back to the line above it.
  auto u5 = unit_of(passage, "\"\"\"Helps.\"\"\"");
  // This span starts after the indentation, so the look-back has to work from the middle of a
  // line.
  EXPECT_EQ(code::declaration_line_of(passage, u5.start, u5.end), "def helper():");
}

TEST(CallableName, DeclaresCallablesOnly) {
  // Class, impl, const and let lines declare something, but nothing callable. The calls f(1) and
  // sum(a, b) on the right-hand side do not change that.
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {"def load_index(path):", "load_index"},
      {"fn parse_config(path: &Path) -> Config {", "parse_config"},
      {"class Foo(Base):", std::nullopt},
      {"impl Display for Foo {", std::nullopt},
      {"const X = f(1)", std::nullopt},
      {"let total = sum(a, b)", std::nullopt},
  };
  for (const auto& [passage, expected] : cases) {
    auto got = code::callable_name(passage, SentenceSpan{"p", passage, 0, passage.size(), 0});
    EXPECT_EQ(got ? std::optional<std::string>(std::string(*got)) : std::nullopt, expected) << passage;
  }
}

TEST(QuestionsAndCallables, OneWordSpellingVersusContentWords) {
  const std::string passage = "function readConfig(path) {\n  return load(path);\n}\n";
  const SentenceSpan unit{"p", passage, 0, passage.size(), 0};
  // The two checks complement each other: a name spelt as one word is left to
  // callable_named_in_question, which ignores case but wants the whole word, so readConfigs fails.
  // question_names_callable needs the name's parts as separate words, here read and config.
  EXPECT_FALSE(code::question_names_callable("What does readConfig do?", passage, unit));
  EXPECT_EQ(code::callable_named_in_question("What does readConfig do?", passage, unit), "readConfig");
  EXPECT_EQ(code::callable_named_in_question("what does READCONFIG do", passage, unit), "readConfig");
  EXPECT_EQ(code::callable_named_in_question("What does readConfigs do?", passage, unit), std::nullopt);
  EXPECT_TRUE(code::question_names_callable("How do we read the config?", passage, unit));

  const std::string single = "def main():\n    pass\n";
  const SentenceSpan main_unit{"p", single, 0, single.size(), 0};
  // Even an exact hit on main gives nothing, as a plain single word is weak evidence that code is
  // meant.
  EXPECT_EQ(code::callable_named_in_question("what does main do", single, main_unit), std::nullopt);

  const std::string load = "def loadIndexFile(path):\n    pass\n";
  const SentenceSpan load_unit{"p", load, 0, load.size(), 0};
  // Load and index are enough although the question lacks "file"; load alone, in the next check,
  // is not.
  EXPECT_TRUE(code::question_names_callable("How do we load the search index?", load, load_unit));
  EXPECT_FALSE(code::question_names_callable("How do we load it?", load, load_unit));
}

TEST(CodeSearchTerms, NeedsACodeQuestionAndADeclaredCallable) {
  const std::string chunk =
      "// loads the search index\n"
      "export async function loadSearchIndex(dir: string) {\n"
      "  return open(dir);\n"
      "}\n";
  // "loads" is stemmed to load, so the question's load, search and index all occur in
  // loadSearchIndex.
  EXPECT_TRUE(code::code_search_terms("Which function loads the search index?", chunk));
  EXPECT_TRUE(code::code_search_terms("Where do we load the search index?", chunk));
  EXPECT_FALSE(code::code_search_terms("How do we load the search index?", chunk));  // not a code question
  // Only index is shared with the name, since "saves" has no counterpart.
  EXPECT_FALSE(code::code_search_terms("Which function saves the index?", chunk));
  // The question is about code, but a class is not a callable.
  EXPECT_FALSE(code::code_search_terms("Which function loads the index?", "class SearchIndex(Base):\n"));
}

}  // namespace
}  // namespace velmorrith::extract
