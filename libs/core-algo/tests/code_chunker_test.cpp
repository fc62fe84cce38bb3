/*
 * Runs chunk_code over small sources in five languages and compares the units it returns, in
 * order, with tables written by hand. A source text goes through chunks_of, which unwraps the
 * result, and for the main language tests on to expect_units, which checks each unit's fields;
 * those tests then look at the exact text of a few chunks. The tables are tied to the sources by
 * line number, so adding or removing a source line means renumbering the rows after it. Later
 * tests cover blank text, files without declarations, syntax errors, repeated text, invalid bytes
 * and CRLF line ends, and the last one covers the lookup of languages by extension.
 */
#include "velmorrith/core-algo/chunking/code.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "velmorrith/core-algo/chunking/chunker.hpp"
#include "velmorrith/support/unicode.hpp"

namespace velmorrith::chunking::code {
namespace {

using K = SymbolKind;
using V = SymbolVisibility;

// One row of a table. It leaves out the chunk's text, which the tests check separately for chosen
// chunks, and the id and context header, which expect_units derives from the text, the position,
// the path and the symbol.
struct Expected {
  std::string symbol;
  K kind;
  V visibility;
  std::size_t line_start;
  std::size_t line_end;
  std::string signature;
  // No value means the unit has no doc. That differs from an empty string, which the invalid UTF-8
  // test expects for a comment that is there but cannot be read.
  std::optional<std::string> doc;
};

// Unwraps the result for tests that expect success. An error is recorded as a non-fatal failure
// and turned into an empty vector, so the caller goes on running and has to check the size before
// it indexes.
std::vector<CodeChunk> chunks_of(std::string_view text, CodeLanguage language, std::string_view path) {
  auto result = chunk_code(text, language, path);
  EXPECT_TRUE(result.has_value());
  return result ? *result : std::vector<CodeChunk>{};
}

// The ASSERT on the sizes leaves this helper, not the test that called it. It keeps the loop from
// reading past the shorter list, but callers that index the chunks afterwards need a size
// assertion of their own.
void expect_units(const std::vector<CodeChunk>& chunks, const std::vector<Expected>& expected, std::string_view path) {
  ASSERT_EQ(chunks.size(), expected.size());
  for (std::size_t i = 0; i < chunks.size(); ++i) {
    const CodeChunk& c = chunks[i];
    const Expected& e = expected[i];
    SCOPED_TRACE("unit " + std::to_string(i) + " " + e.symbol);
    EXPECT_EQ(c.symbol, e.symbol);
    EXPECT_EQ(c.kind, e.kind);
    EXPECT_EQ(c.visibility, e.visibility);
    EXPECT_EQ(c.line_start, e.line_start);
    EXPECT_EQ(c.line_end, e.line_end);
    EXPECT_EQ(c.signature, e.signature);
    EXPECT_EQ(c.doc, e.doc);
    // The header joins the path exactly as it was passed in and the qualified symbol, so a method
    // shows its type too, as in "cmd/server.go › Server.Serve".
    EXPECT_EQ(c.context_header, std::string(path) + " \u203a " + e.symbol);
    // The ordinal is the unit's position in the whole result, so a unit added near the top of a
    // file changes the ids of the units after it even where their text stays the same.
    EXPECT_EQ(c.id, chunker::chunk_id(c.text, i));
    EXPECT_TRUE(unicode::is_valid_utf8(c.text));
  }
}

constexpr std::string_view kTypeScript = R"(import { x } from "./x";

// Parses the config.
export function parseConfig(path: string): Config {
  return load(path);
}

function helper() {}

/** Old note. */

export class Store {
  #cache = 1;
  // Opens it.
  open(): void {}
  #secret() {}
  private close() {}
  protected flush() {}
  constructor() {}
}

export { parseConfig as pc };
export default 42;
interface Shape { area(): number }
enum Color { Red, Green }
type Id = string;
abstract class Base {}
const x = 1;
)";

// Top-level visibility follows the export keyword: helper and Shape lack it and are private.
// Methods are public unless a modifier or a leading # says otherwise. A signature stops before the
// body, while the type alias has no body and keeps its whole statement, semicolon included.
TEST(ChunkCode, TypeScript) {
  const auto chunks = chunks_of(kTypeScript, CodeLanguage::TypeScript, "src/store.ts");
  expect_units(chunks,
               {
                   {"parseConfig", K::Function, V::Public, 3, 6, "export function parseConfig(path: string): Config",
                    "// Parses the config."},
                   {"helper", K::Function, V::Private, 8, 8, "function helper()", std::nullopt},
                   // The comment two lines up is the doc but, behind a blank line, not part of the chunk.
                   {"Store", K::Class, V::Public, 12, 20, "export class Store", "/** Old note. */"},
                   {"Store.open", K::Method, V::Public, 14, 15, "open(): void", "// Opens it."},
                   {"Store.#secret", K::Method, V::Private, 16, 16, "#secret()", std::nullopt},
                   {"Store.close", K::Method, V::Private, 17, 17, "private close()", std::nullopt},
                   {"Store.flush", K::Method, V::Protected, 18, 18, "protected flush()", std::nullopt},
                   {"Store.constructor", K::Method, V::Public, 19, 19, "constructor()", std::nullopt},
                   {"Shape", K::Interface, V::Private, 24, 24, "interface Shape", std::nullopt},
                   {"Color", K::Enum, V::Private, 25, 25, "enum Color", std::nullopt},
                   {"Id", K::Type, V::Private, 26, 26, "type Id = string;", std::nullopt},
               },
               "src/store.ts");
  // Repeats the size check as a fatal one, because the lines below index up to chunk 4 and a
  // mismatch inside expect_units would not have stopped this test.
  ASSERT_EQ(chunks.size(), 11u);
  EXPECT_TRUE(chunks[0].text.starts_with("// Parses the config.\nexport function parseConfig("));
  EXPECT_TRUE(chunks[2].text.starts_with("export class Store {"));
  // The text starts at the comment itself, not at the start of its line, so the first line loses
  // its indentation while the following lines keep theirs.
  EXPECT_EQ(chunks[3].text, "// Opens it.\n  open(): void {}");
  // The name is the bare member, where the symbol of the same chunk is "Store.#secret".
  EXPECT_EQ(chunks[4].name, "#secret");
}

// The language value is the same as for a plain TypeScript file, so the path's extension is what
// tells the two apart. It is written in upper case here to show that case does not matter.
TEST(ChunkCode, TsxFilesUseTheTsxGrammar) {
  constexpr std::string_view tsx = R"(export function App(props: Props) {
  return <div className="app">{props.title}</div>;
}

export const x = 1;

function Item() {
  return <li>item</li>;
}
)";
  const auto chunks = chunks_of(tsx, CodeLanguage::TypeScript, "ui/App.TSX");
  expect_units(chunks,
               {
                   {"App", K::Function, V::Public, 1, 3, "export function App(props: Props)", std::nullopt},
                   {"Item", K::Function, V::Private, 7, 9, "function Item()", std::nullopt},
               },
               "ui/App.TSX");
}

// The three one-line functions near the end differ in their underscores alone and exist to pin
// down visibility by name.
constexpr std::string_view kPython = R"(import os

# A comment above.
def plain(a, b):
    """Adds."""
    return a + b

@decorator
@other(1)
def decorated():
    pass

class Shape(Base):
    '''A shape.'''

    def area(self):
        return 0

    @property
    def _name(self):
        return "x"

def __dunder__(): pass
def _private(): pass
def _(): pass
x = 1
)";

TEST(ChunkCode, Python) {
  const auto chunks = chunks_of(kPython, CodeLanguage::Python, "pkg/shape.py");
  expect_units(chunks,
               {
                   // No comment is ever taken into a Python chunk.
                   {"plain", K::Function, V::Public, 4, 6, "def plain(a, b):", "\"\"\"Adds.\"\"\""},
                   {"decorated", K::Function, V::Public, 8, 11, "def decorated():", std::nullopt},
                   {"Shape", K::Class, V::Public, 13, 21, "class Shape(Base):", "'''A shape.'''"},
                   {"Shape.area", K::Method, V::Public, 16, 17, "def area(self):", std::nullopt},
                   {"Shape._name", K::Method, V::Private, 19, 21, "def _name(self):", std::nullopt},
                   {"__dunder__", K::Function, V::Public, 23, 23, "def __dunder__():", std::nullopt},
                   {"_private", K::Function, V::Private, 24, 24, "def _private():", std::nullopt},
                   {"_", K::Function, V::Private, 25, 25, "def _():", std::nullopt},
               },
               "pkg/shape.py");
  ASSERT_EQ(chunks.size(), 8u);
  EXPECT_TRUE(chunks[0].text.starts_with("def plain("));
  EXPECT_TRUE(chunks[1].text.starts_with("@decorator\n@other(1)\ndef decorated():"));
  EXPECT_TRUE(chunks[4].text.starts_with("@property\n    def _name(self):"));
}

// Written as escaped strings so that the tabs are visible; the expected chunk text below contains
// them.
constexpr std::string_view kGo =
    "package main\n"
    "\n"
    "import \"fmt\"\n"
    "\n"
    "// Server serves.\n"
    "// Second line.\n"
    "type Server struct {\n"
    "\taddr string\n"
    "}\n"
    "\n"
    "// Grouped types.\n"
    "type (\n"
    "\t// ID is an id.\n"
    "\tID int\n"
    "\tHandler interface {\n"
    "\t\tServe()\n"
    "\t}\n"
    ")\n"
    "\n"
    "// Serve runs.\n"
    "func (s *Server) Serve() error {\n"
    "\treturn nil\n"
    "}\n"
    "\n"
    "func (s *Stack[T]) Push(v T) {}\n"
    "\n"
    "// Unattached.\n"
    "\n"
    "// Attached.\n"
    "func helper() {}\n"
    "\n"
    "type Alias = string\n";

// Visibility follows the case of the first letter, so helper is private. A method's owner is the
// receiver type without its pointer and type parameters: (s *Stack[T]) gives Stack.Push, although
// this source declares no Stack.
TEST(ChunkCode, Go) {
  const auto chunks = chunks_of(kGo, CodeLanguage::Go, "cmd/server.go");
  expect_units(chunks,
               {
                   {"Server", K::Struct, V::Public, 5, 9, "type Server struct", "// Server serves.\n// Second line."},
                   // A grouped declaration gives one unit per spec; the group's comment is the doc.
                   {"ID", K::Type, V::Public, 13, 14, "ID int", "// Grouped types."},
                   {"Handler", K::Interface, V::Public, 15, 17, "Handler interface", "// Grouped types."},
                   {"Server.Serve", K::Method, V::Public, 20, 23, "func (s *Server) Serve() error", "// Serve runs."},
                   {"Stack.Push", K::Method, V::Public, 25, 25, "func (s *Stack[T]) Push(v T)", std::nullopt},
                   // Of two comments separated by a blank line only the lower one is attached.
                   {"helper", K::Function, V::Private, 29, 30, "func helper()", "// Attached."},
                   {"Alias", K::Type, V::Public, 32, 32, "type Alias = string", std::nullopt},
               },
               "cmd/server.go");
  ASSERT_EQ(chunks.size(), 7u);
  EXPECT_TRUE(chunks[0].text.starts_with("// Server serves.\n// Second line.\ntype Server struct {"));
  // The spec's own comment opens the text and counts in its lines, 13 to 14, even though the doc
  // field holds the comment of the group.
  EXPECT_EQ(chunks[1].text, "// ID is an id.\n\tID int");
  EXPECT_EQ(chunks[3].context_header, "cmd/server.go \u203a Server.Serve");
  EXPECT_EQ(chunks[5].text, "// Attached.\nfunc helper() {}");
}

constexpr std::string_view kRust = R"(use std::fmt;

/// A stack.
pub struct Stack<T> {
    items: Vec<T>,
}

impl<T> Stack<T> {
    /// Makes one.
    pub fn new() -> Self {
        Stack { items: Vec::new() }
    }

    fn len(&self) -> usize { self.items.len() }
}

/// Shapes.
pub trait Shape {
    fn area(&self) -> f64;
    fn name(&self) -> String;
    fn sides(&self) -> u32;
}

/// Doc above the attribute.
#[derive(Debug)]
enum Color { Red }

pub(crate) const MAX: usize = 10;
static COUNT: u32 = 0;
type Id = u64;
mod inner {}
macro_rules! m { () => {} }
)";

// Any form of pub counts as public here, pub(crate) included. A trait becomes an Interface, and
// its bodiless functions give no units, unlike the methods of a Java interface. const and static
// both become Constant, while the module and the macro give nothing.
TEST(ChunkCode, Rust) {
  const auto chunks = chunks_of(kRust, CodeLanguage::Rust, "src/stack.rs");
  expect_units(chunks,
               {
                   {"Stack", K::Struct, V::Public, 3, 6, "pub struct Stack<T>", "/// A stack."},
                   // The impl over a generic type belongs to the bare type name and has no unit itself.
                   {"Stack.new", K::Method, V::Public, 9, 12, "pub fn new() -> Self", "/// Makes one."},
                   {"Stack.len", K::Method, V::Private, 14, 14, "fn len(&self) -> usize", std::nullopt},
                   {"Shape", K::Interface, V::Public, 17, 22, "pub trait Shape", "/// Shapes."},
                   // The attribute is a sibling of its own: the chunk begins at the item, without doc.
                   {"Color", K::Enum, V::Private, 26, 26, "enum Color", std::nullopt},
                   {"MAX", K::Constant, V::Public, 28, 28, "pub(crate) const MAX: usize = 10;", std::nullopt},
                   {"COUNT", K::Constant, V::Private, 29, 29, "static COUNT: u32 = 0;", std::nullopt},
                   {"Id", K::Type, V::Private, 30, 30, "type Id = u64;", std::nullopt},
               },
               "src/stack.rs");
  ASSERT_EQ(chunks.size(), 8u);
  EXPECT_EQ(chunks[4].text, "enum Color { Red }");
}

constexpr std::string_view kJava = R"(package a.b;

import java.util.List;

/** A shop. */
@Deprecated
public class Shop {
    private int count;

    // Builds it.
    private Shop() {}

    protected void restock(int n) {
        count += n;
    }

    void packagePrivate() {}

    public static int total() { return 0; }

    class Inner {}
}

interface Greeter {
    String greet(String name);
}

enum Level {
    LOW, HIGH;
    public int weight() { return 1; }
}

record Point(int x, int y) {
    int sum() { return x + y; }
}
)";

// Visibility is read from the written modifiers: package-private members are private, and so is
// greet, which Java itself treats as public inside an interface. A constructor is a method named
// after its class, a record is a Class, and the nested class Inner gives no unit. greet has no
// body, so its signature keeps the semicolon.
TEST(ChunkCode, Java) {
  const auto chunks = chunks_of(kJava, CodeLanguage::Java, "src/Shop.java");
  expect_units(chunks,
               {
                   // Annotations belong to the modifiers, so the comment above them is attached.
                   {"Shop", K::Class, V::Public, 5, 22, "@Deprecated\npublic class Shop", "/** A shop. */"},
                   {"Shop.Shop", K::Method, V::Private, 10, 11, "private Shop()", "// Builds it."},
                   {"Shop.restock", K::Method, V::Protected, 13, 15, "protected void restock(int n)", std::nullopt},
                   {"Shop.packagePrivate", K::Method, V::Private, 17, 17, "void packagePrivate()", std::nullopt},
                   {"Shop.total", K::Method, V::Public, 19, 19, "public static int total()", std::nullopt},
                   {"Greeter", K::Interface, V::Private, 24, 26, "interface Greeter", std::nullopt},
                   {"Greeter.greet", K::Method, V::Private, 25, 25, "String greet(String name);", std::nullopt},
                   // The methods of an enum sit in its body declarations and give no unit.
                   {"Level", K::Enum, V::Private, 28, 31, "enum Level", std::nullopt},
                   {"Point", K::Class, V::Private, 33, 35, "record Point(int x, int y)", std::nullopt},
                   {"Point.sum", K::Method, V::Private, 34, 34, "int sum()", std::nullopt},
               },
               "src/Shop.java");
}

// Text of nothing but white space is an error in each language, in contrast to the next test,
// where real code without declarations succeeds with an empty list.
TEST(ChunkCode, EmptyAndBlankTextAreErrors) {
  for (CodeLanguage language : {CodeLanguage::TypeScript, CodeLanguage::Python, CodeLanguage::Go, CodeLanguage::Rust,
                                CodeLanguage::Java}) {
    EXPECT_EQ(chunk_code("", language, "x").error(), CodeChunkError::EmptyText);
    EXPECT_EQ(chunk_code("  \n\t", language, "x").error(), CodeChunkError::EmptyText);
  }
}

TEST(ChunkCode, FilesWithoutDeclarationsGiveNoChunks) {
  const std::pair<CodeLanguage, std::string_view> cases[] = {
      {CodeLanguage::TypeScript, "import { a } from 'b';\nconsole.log(a);\n"},
      {CodeLanguage::Python, "import os\nprint(os.name)\n"},
      {CodeLanguage::Go, "package main\n\nimport \"os\"\n"},
      {CodeLanguage::Rust, "use std::io;\nmod inner;\n"},
      {CodeLanguage::Java, "package a;\nimport java.util.List;\n"},
  };
  for (const auto& [language, text] : cases) {
    auto result = chunk_code(text, language, "f");
    ASSERT_TRUE(result.has_value()) << text;
    EXPECT_TRUE(result->empty()) << text;
  }
}

// The checks are loose on purpose of what they cover: for Python the two intact functions must be
// present and further units may appear, and for Go the first unit alone is checked, with nothing
// said about what follows the broken parameter list.
TEST(ChunkCode, SyntaxErrorsCostOnlyTheBrokenDeclaration) {
  constexpr std::string_view python = "def good():\n    pass\n\ndef broken(:\n    pass\n\ndef also_good():\n    return 1\n";
  auto py = chunks_of(python, CodeLanguage::Python, "bad.py");
  std::vector<std::string> symbols;
  for (const auto& c : py) symbols.push_back(c.symbol);
  EXPECT_THAT(symbols, ::testing::IsSupersetOf({"good", "also_good"}));

  constexpr std::string_view go = "package p\n\nfunc A() {}\n\nfunc B( {\n\nfunc C() {}\n";
  auto gochunks = chunks_of(go, CodeLanguage::Go, "bad.go");
  ASSERT_FALSE(gochunks.empty());
  EXPECT_EQ(gochunks.front().symbol, "A");
}

// Both methods have the text "fn f() {}" because the impl line is not part of a method's chunk.
// Their ids still differ, since the position, 2 or 3, is hashed along with the text.
TEST(ChunkCode, IdenticalTextsGetDifferentIds) {
  constexpr std::string_view rust = "struct A;\nstruct B;\nimpl A { fn f() {} }\nimpl B { fn f() {} }\n";
  auto chunks = chunks_of(rust, CodeLanguage::Rust, "dup.rs");
  ASSERT_EQ(chunks.size(), 4u);
  EXPECT_EQ(chunks[2].symbol, "A.f");
  EXPECT_EQ(chunks[3].symbol, "B.f");
  EXPECT_EQ(chunks[2].text, chunks[3].text);
  EXPECT_NE(chunks[2].id, chunks[3].id);
  EXPECT_EQ(chunks[0].line_start, 1u);
  // The line end after the semicolon does not count towards the unit, or this would be 2.
  EXPECT_EQ(chunks[0].line_end, 1u);
}

TEST(ChunkCode, InvalidUtf8IsReplacedInTextAndUnreadableDocIsEmpty) {
  // The space after \xff ends the hex escape; a hex digit in its place would be read as part of
  // the number.
  const std::string go = "package p\n\n// bad \xff byte\nfunc F() {}\n";
  auto chunks = chunks_of(go, CodeLanguage::Go, "u.go");
  ASSERT_EQ(chunks.size(), 1u);
  EXPECT_EQ(chunks[0].text, "// bad \uFFFD byte\nfunc F() {}");
  // Empty rather than absent: the comment was found, but its bytes are not valid UTF-8. The text,
  // by contrast, keeps the comment with the bad byte replaced.
  EXPECT_EQ(chunks[0].doc, "");
  EXPECT_EQ(chunks[0].line_start, 3u);
}

TEST(ChunkCode, CarriageReturnLineEnds) {
  const std::string go = "package p\r\n\r\n// Doc.\r\ntype T struct {\r\n\tA int\r\n}\r\n";
  auto chunks = chunks_of(go, CodeLanguage::Go, "crlf.go");
  ASSERT_EQ(chunks.size(), 1u);
  EXPECT_EQ(chunks[0].signature, "type T struct");
  EXPECT_EQ(chunks[0].doc, "// Doc.");
  EXPECT_EQ(chunks[0].line_start, 3u);
  EXPECT_EQ(chunks[0].line_end, 6u);
}

// Extensions are passed without the dot and matched in any case; an unknown or empty one gives no
// value. "tsx" yields the same language as "ts", which is why chunk_code needs the path as well.
TEST(Languages, FromExtensionAndNames) {
  EXPECT_EQ(language_for_extension("ts"), CodeLanguage::TypeScript);
  EXPECT_EQ(language_for_extension("TSX"), CodeLanguage::TypeScript);
  EXPECT_EQ(language_for_extension("Py"), CodeLanguage::Python);
  EXPECT_EQ(language_for_extension("go"), CodeLanguage::Go);
  EXPECT_EQ(language_for_extension("RS"), CodeLanguage::Rust);
  EXPECT_EQ(language_for_extension("java"), CodeLanguage::Java);
  EXPECT_EQ(language_for_extension("rb"), std::nullopt);
  EXPECT_EQ(language_for_extension(""), std::nullopt);
  EXPECT_EQ(language_for_extension("js"), std::nullopt);
  EXPECT_EQ(language_name(CodeLanguage::TypeScript), "typescript");
  EXPECT_EQ(language_name(CodeLanguage::Java), "java");
}

}  // namespace
}  // namespace velmorrith::chunking::code
