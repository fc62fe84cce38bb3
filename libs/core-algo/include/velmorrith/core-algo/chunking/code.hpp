#pragma once
// Code chunker: cuts a source file into one chunk per top-level declaration and per method of
// a class (or of a Java interface or record, or of a Rust impl block), each taking in the
// comment block written directly above it, by walking the file's syntax tree.
//
// chunk_code is a pure function of its arguments: it builds and drops its own parser on every
// call and may run on any thread at the same time as other calls.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velmorrith::chunking::code {

enum class CodeLanguage : std::uint8_t {
  TypeScript = 0,  // also for .tsx files
  Python = 1,
  Go = 2,
  Rust = 3,
  Java = 4,
};

enum class SymbolKind : std::uint8_t {
  Function = 0,
  Method = 1,
  Class = 2,
  Interface = 3,  // also a Go interface type and a Rust trait
  Enum = 4,
  Struct = 5,
  Type = 6,      // a type alias or any other named type
  Constant = 7,  // a Rust const or static item
};

enum class SymbolVisibility : std::uint8_t {
  Public = 0,
  Private = 1,
  Protected = 2,
  Other = 3,  // a TypeScript accessibility modifier that is none of the three
};

struct CodeChunk {
  std::string id;  // chunker::chunk_id of `text` and the chunk's ordinal (from 0 per call)
  std::string name;                // the declaration's own name
  std::string symbol;              // "Owner.member" for members, else `name`
  std::string signature;           // the declaration's head
  std::optional<std::string> doc;  // attached comment block, preceding comment or docstring
  std::string text;                // from the attached comment block (or the node) to the node's end
  std::string context_header;      // path, " › ", symbol
  std::size_t line_start = 0;      // 1-based line of the first byte of `text`
  std::size_t line_end = 0;        // 1-based line of the declaration's end (inclusive)
  SymbolVisibility visibility = SymbolVisibility::Public;
  SymbolKind kind = SymbolKind::Function;

  bool operator==(const CodeChunk&) const = default;
};

enum class CodeChunkError : std::uint8_t {
  EmptyText,     // the text is empty or white space only
  ParserFailed,  // the grammar was not accepted, or parsing gave no tree
};

// The chunks of a source file in declaration order. A file without any declaration the walker
// knows gives an empty list; syntax errors only cost the declarations they swallow. For
// TypeScript, a path ending in ".tsx" (any ASCII case) is parsed with the TSX grammar.
[[nodiscard]] std::expected<std::vector<CodeChunk>, CodeChunkError> chunk_code(std::string_view text,
                                                                               CodeLanguage language,
                                                                               std::string_view path);

// The language of a file extension without the dot ("ts", "tsx", "py", "go", "rs", "java"),
// compared without regard to ASCII case.
std::optional<CodeLanguage> language_for_extension(std::string_view extension);

// "typescript", "python", "go", "rust" or "java".
std::string_view language_name(CodeLanguage language);

}  // namespace velmorrith::chunking::code
