/*
 * Parses source text with tree-sitter and turns the declarations found in it into chunks that
 * carry their text, line range, signature and doc comment. chunk_code picks a grammar, hands the
 * syntax tree's root to the walker for the language, and passes the resulting units to
 * finish_code_chunks, which stretches each unit upward over the comments attached to it. Nodes
 * point into the tree, and units point into child lists held by the WalkContext, so the tree, the
 * context and the source text must outlive the units.
 */
#include "velmorrith/core-algo/chunking/code.hpp"

#include <algorithm>
#include <array>
#include <limits>
#include <memory>

#include "chunking/code_walkers.hpp"
#include "velmorrith/core-algo/chunking/chunker.hpp"
#include "velmorrith/support/unicode.hpp"

extern "C" {
// The grammars are generated C code, so these declarations need C linkage to resolve at link time.
const TSLanguage* tree_sitter_typescript(void);
const TSLanguage* tree_sitter_tsx(void);
const TSLanguage* tree_sitter_python(void);
const TSLanguage* tree_sitter_go(void);
const TSLanguage* tree_sitter_rust(void);
const TSLanguage* tree_sitter_java(void);
}

namespace velmorrith::chunking::code {
namespace {

// These strings must equal the grammar's node type names exactly, since kind_in compares them as
// text.
constexpr std::array<std::string_view, 1> kCommentKinds = {"comment"};
constexpr std::array<std::string_view, 2> kLineBlockCommentKinds = {"line_comment", "block_comment"};

std::span<const std::string_view> comment_kinds_of(CodeLanguage language) {
  switch (language) {
    case CodeLanguage::TypeScript:
    case CodeLanguage::Go:
      return kCommentKinds;
    case CodeLanguage::Rust:
    case CodeLanguage::Java:
      return kLineBlockCommentKinds;
    // Python gets an empty span, which makes attached_comment return nothing, so its chunks start
    // at the unit's own node.
    case CodeLanguage::Python:
      break;
  }
  return {};
}

// Folds ASCII letters only and ignores the locale. The size check comes first because std::equal,
// given three iterators, would read past the end of a shorter `b`.
bool ascii_iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           auto fold = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
           return fold(x) == fold(y);
         });
}

bool is_tsx_path(std::string_view path) {
  // The length test keeps `size() - 4` from wrapping on short paths. For "App.TSX" the size is 7,
  // so substr(3) gives ".TSX", which matches.
  return path.size() >= 4 && ascii_iequals(path.substr(path.size() - 4), ".tsx");
}

const TSLanguage* grammar_of(CodeLanguage language, std::string_view path) {
  switch (language) {
    case CodeLanguage::TypeScript:
      // JSX is not TypeScript syntax; .tsx files need the TSX grammar to keep their declarations.
      return is_tsx_path(path) ? tree_sitter_tsx() : tree_sitter_typescript();
    case CodeLanguage::Python:
      return tree_sitter_python();
    case CodeLanguage::Go:
      return tree_sitter_go();
    case CodeLanguage::Rust:
      return tree_sitter_rust();
    case CodeLanguage::Java:
      return tree_sitter_java();
  }
  // Reached only for a value outside the enumerators above; chunk_code reports the null as
  // ParserFailed.
  return nullptr;
}

struct ParserDeleter {
  void operator()(TSParser* p) const { ts_parser_delete(p); }
};
struct TreeDeleter {
  void operator()(TSTree* t) const { ts_tree_delete(t); }
};

// A comment's last row, not counting a final line break that the comment token swallowed.
std::uint32_t effective_last_row(TSNode c) {
  TSPoint start = ts_node_start_point(c);
  TSPoint end = ts_node_end_point(c);
  // A comment on row 4 whose token includes its newline ends at row 5, column 0, and counts as
  // ending on row 4. With row 5 instead, a declaration on row 6 would seem to touch it despite the
  // blank line between.
  if (end.column == 0 && start.row < end.row) return end.row - 1;
  return end.row;
}

bool kind_in(TSNode node, std::span<const std::string_view> kinds) {
  std::string_view k = kind_of(node);
  return std::find(kinds.begin(), kinds.end(), k) != kinds.end();
}

}  // namespace

// ---- WalkContext and node helpers.

std::span<const NodeRef> WalkContext::named_children(TSNode parent) {
  // Growing a deque at its end leaves references to existing elements valid, so the list pointers
  // and spans given out earlier survive later calls. A vector of vectors could move its elements
  // and break them.
  std::vector<TSNode>& list = lists_.emplace_back();
  TSTreeCursor cursor = ts_tree_cursor_new(parent);
  if (ts_tree_cursor_goto_first_child(&cursor)) {
    do {
      TSNode child = ts_tree_cursor_current_node(&cursor);
      if (ts_node_is_named(child)) list.push_back(child);
    } while (ts_tree_cursor_goto_next_sibling(&cursor));
  }
  ts_tree_cursor_delete(&cursor);
  std::vector<NodeRef>& refs = refs_.emplace_back();
  refs.reserve(list.size());
  // Runs only once the list is complete, so every index matches its final position among the named
  // children.
  for (std::size_t i = 0; i < list.size(); ++i) refs.push_back(NodeRef{list[i], &list, i});
  return refs;
}

std::string WalkContext::node_text(TSNode node) const {
  std::uint32_t start = ts_node_start_byte(node);
  std::uint32_t end = ts_node_end_byte(node);
  if (end > source_.size() || start > end) return {};
  std::string_view bytes = source_.substr(start, end - start);
  // Invalid bytes give an empty string here, whereas source_range replaces them and keeps the
  // rest.
  if (!unicode::is_valid_utf8(bytes)) return {};
  return std::string(bytes);
}

std::string WalkContext::source_range(std::uint32_t start, std::uint32_t end) const {
  // Clamping `end` first and then `start` to it keeps the subtraction below from wrapping. With 10
  // bytes of source, the range 12 to 15 becomes 10 to 10 and yields an empty string.
  end = std::min<std::uint32_t>(end, static_cast<std::uint32_t>(source_.size()));
  start = std::min(start, end);
  return unicode::sanitize_utf8(source_.substr(start, end - start));
}

std::string_view kind_of(TSNode node) {
  const char* type = ts_node_type(node);
  // Building a string_view from a null pointer is undefined, so a missing type becomes an empty
  // view.
  return type ? std::string_view(type) : std::string_view{};
}

std::optional<TSNode> field(TSNode node, std::string_view name) {
  TSNode child = ts_node_child_by_field_name(node, name.data(), static_cast<std::uint32_t>(name.size()));
  if (ts_node_is_null(child)) return std::nullopt;
  return child;
}

std::vector<TSNode> all_children(TSNode node) {
  std::vector<TSNode> out;
  TSTreeCursor cursor = ts_tree_cursor_new(node);
  if (ts_tree_cursor_goto_first_child(&cursor)) {
    do {
      out.push_back(ts_tree_cursor_current_node(&cursor));
    } while (ts_tree_cursor_goto_next_sibling(&cursor));
  }
  ts_tree_cursor_delete(&cursor);
  return out;
}

std::optional<TSNode> first_named_child(TSNode node) {
  if (ts_node_named_child_count(node) == 0) return std::nullopt;
  TSNode child = ts_node_named_child(node, 0);
  if (ts_node_is_null(child)) return std::nullopt;
  return child;
}

// ---- Shared declaration operations.

std::optional<std::size_t> attached_comment(const NodeRef& ref, std::span<const std::string_view> comment_kinds) {
  if (comment_kinds.empty() || ref.siblings == nullptr) return std::nullopt;
  const std::vector<TSNode>& siblings = *ref.siblings;
  std::uint32_t top = ts_node_start_point(ref.node).row;
  std::optional<std::size_t> topmost;
  // Climbs from the nearest sibling, testing `i - 1` so that the unsigned index never drops below
  // zero. For a node on row 10 with one-line comments on rows 9, 8 and 6, the first two attach,
  // then 6 + 1 < 8 ends the climb and the index of the row 8 comment is returned.
  for (std::size_t i = ref.index; i > 0; --i) {
    TSNode c = siblings[i - 1];
    // Any other named sibling ends the block, even if more comments sit right above it.
    if (!kind_in(c, comment_kinds)) break;
    if (effective_last_row(c) + 1 < top) break;  // a line lies between them
    topmost = i - 1;
    // The next gap is measured from this comment's first row, which lets a multi-line comment link
    // to the one above it.
    top = ts_node_start_point(c).row;
  }
  return topmost;
}

std::optional<std::string> doc_comment_block(const WalkContext& ctx, const NodeRef& ref,
                                             std::span<const std::string_view> comment_kinds) {
  auto top = attached_comment(ref, comment_kinds);
  if (!top) return std::nullopt;
  std::string doc;
  // Everything from `*top` up to the node is a comment, because attached_comment stops at the
  // first sibling that is not.
  for (std::size_t i = *top; i < ref.index; ++i) {
    if (i > *top) doc += '\n';
    doc += unicode::trim_end(ctx.node_text((*ref.siblings)[i]));
  }
  return doc;
}

std::string signature(const WalkContext& ctx, TSNode node, std::optional<TSNode> body) {
  // For `func f() {` with the body starting at the brace, the head is "func f() " and is trimmed
  // to "func f()". A body that starts at the same byte as the node would leave an empty head, so
  // the whole node is used.
  if (body && ts_node_start_byte(*body) > ts_node_start_byte(node)) {
    std::string head = ctx.source_range(ts_node_start_byte(node), ts_node_start_byte(*body));
    return std::string(unicode::trim_end(head));
  }
  return std::string(unicode::trim_end(ctx.node_text(node)));
}

std::vector<CodeChunk> finish_code_chunks(std::vector<CodeUnit> units, std::span<const std::string_view> comment_kinds,
                                          const WalkContext& ctx, std::string_view path, std::size_t first_ordinal) {
  std::vector<CodeChunk> chunks;
  chunks.reserve(units.size());
  std::size_t ordinal = first_ordinal;
  for (CodeUnit& unit : units) {
    TSNode start_node = unit.node.node;
    // Only the start moves up to the topmost attached comment; the end stays at the unit's own
    // node.
    if (auto top = attached_comment(unit.node, comment_kinds)) start_node = (*unit.node.siblings)[*top];
    CodeChunk chunk;
    chunk.text = ctx.source_range(ts_node_start_byte(start_node), ts_node_end_byte(unit.node.node));
    chunk.line_start = static_cast<std::size_t>(ts_node_start_point(start_node).row) + 1;
    chunk.line_end = static_cast<std::size_t>(ts_node_end_point(unit.node.node).row) + 1;
    // The ordinal goes in with the text, so two chunks with identical text still pass different
    // input to chunk_id.
    chunk.id = chunker::chunk_id(chunk.text, ordinal);
    ++ordinal;
    // Must come before `unit.symbol` is moved from below, or the header would lose the symbol.
    chunk.context_header = std::string(path) + " \u203a " + unit.symbol;
    chunk.name = std::move(unit.name);
    chunk.symbol = std::move(unit.symbol);
    chunk.signature = std::move(unit.signature);
    chunk.doc = std::move(unit.doc);
    chunk.visibility = unit.visibility;
    chunk.kind = unit.kind;
    chunks.push_back(std::move(chunk));
  }
  return chunks;
}

// ---- Entry points.

std::expected<std::vector<CodeChunk>, CodeChunkError> chunk_code(std::string_view text, CodeLanguage language,
                                                                std::string_view path) {
  if (unicode::trim(text).empty()) return std::unexpected(CodeChunkError::EmptyText);
  // tree-sitter measures text in 32-bit byte counts.
  if (text.size() > std::numeric_limits<std::uint32_t>::max()) return std::unexpected(CodeChunkError::ParserFailed);

  std::unique_ptr<TSParser, ParserDeleter> parser(ts_parser_new());
  const TSLanguage* grammar = grammar_of(language, path);
  // ts_parser_set_language returns false when the grammar's ABI version does not suit the linked
  // tree-sitter library.
  if (!parser || grammar == nullptr || !ts_parser_set_language(parser.get(), grammar)) {
    return std::unexpected(CodeChunkError::ParserFailed);
  }
  std::unique_ptr<TSTree, TreeDeleter> tree(
      ts_parser_parse_string_encoding(parser.get(), nullptr, text.data(), static_cast<std::uint32_t>(text.size()),
                                      TSInputEncodingUTF8));
  // Syntax errors do not end up here: tree-sitter still returns a tree for them, with error nodes
  // inside, and the walkers run on it.
  if (!tree) return std::unexpected(CodeChunkError::ParserFailed);

  // Wraps the same text that was parsed, because the nodes' byte offsets are used to index into
  // it.
  WalkContext ctx(text);
  TSNode root = ts_tree_root_node(tree.get());
  std::vector<CodeUnit> units;
  switch (language) {
    case CodeLanguage::TypeScript: units = walk_typescript(ctx, root); break;
    case CodeLanguage::Python: units = walk_python(ctx, root); break;
    case CodeLanguage::Go: units = walk_go(ctx, root); break;
    case CodeLanguage::Rust: units = walk_rust(ctx, root); break;
    case CodeLanguage::Java: units = walk_java(ctx, root); break;
  }
  // Text without any reported declarations gives an empty vector, which is a success and not an
  // error.
  return finish_code_chunks(std::move(units), comment_kinds_of(language), ctx, path, 0);
}

// Expects the extension without its dot, in any letter case. "ts" and "tsx" share one language
// value; grammar_of later tells them apart by the path.
std::optional<CodeLanguage> language_for_extension(std::string_view extension) {
  if (ascii_iequals(extension, "ts") || ascii_iequals(extension, "tsx")) return CodeLanguage::TypeScript;
  if (ascii_iequals(extension, "py")) return CodeLanguage::Python;
  if (ascii_iequals(extension, "go")) return CodeLanguage::Go;
  if (ascii_iequals(extension, "rs")) return CodeLanguage::Rust;
  if (ascii_iequals(extension, "java")) return CodeLanguage::Java;
  return std::nullopt;
}

// The views refer to string literals, so they stay valid for the whole run.
std::string_view language_name(CodeLanguage language) {
  switch (language) {
    case CodeLanguage::TypeScript: return "typescript";
    case CodeLanguage::Python: return "python";
    case CodeLanguage::Go: return "go";
    case CodeLanguage::Rust: return "rust";
    case CodeLanguage::Java: return "java";
  }
  return "";
}

}  // namespace velmorrith::chunking::code
