#pragma once
// Internal to the code chunker: the syntax-tree view the language walkers share.
//
// A walker looks only at the direct children of the root and of class, impl and type bodies.
// Every node a unit points at is kept together with the named children of its parent, so the
// comment block above it is found by index instead of tree-sitter's sibling search, which
// rescans the parent's children on every step.

#include <tree_sitter/api.h>

#include <deque>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "velmorrith/core-algo/chunking/code.hpp"

namespace velmorrith::chunking::code {

// A node and its place among the named children of its parent.
struct NodeRef {
  TSNode node{};
  const std::vector<TSNode>* siblings = nullptr;  // the parent's named children; owned by WalkContext
  std::size_t index = 0;                           // position of `node` in `siblings`
};

struct CodeUnit {
  std::string name;
  std::string symbol;
  std::string signature;
  std::optional<std::string> doc;
  NodeRef node;  // the range the chunk covers
  SymbolVisibility visibility = SymbolVisibility::Public;
  SymbolKind kind = SymbolKind::Function;
};

// The source, plus storage for the child lists that NodeRefs point into. Lives for one call.
class WalkContext {
 public:
  explicit WalkContext(std::string_view source) : source_(source) {}

  std::string_view source() const { return source_; }

  // The named children of `parent`, as NodeRefs into a list that lives as long as the context.
  std::span<const NodeRef> named_children(TSNode parent);

  // Source text of a node as it stands; empty when the bytes are not valid UTF-8.
  std::string node_text(TSNode node) const;
  // Bytes [start, end) of the source decoded as UTF-8 with replacement.
  std::string source_range(std::uint32_t start, std::uint32_t end) const;

 private:
  std::string_view source_;
  std::deque<std::vector<TSNode>> lists_;
  std::deque<std::vector<NodeRef>> refs_;
};

// ---- Node helpers.
std::string_view kind_of(TSNode node);
std::optional<TSNode> field(TSNode node, std::string_view name);
// All children (named and anonymous) in order.
std::vector<TSNode> all_children(TSNode node);
std::optional<TSNode> first_named_child(TSNode node);

// ---- Declaration operations shared by the walkers.

// The topmost comment of the block attached above `ref` (each comment ending on the line just
// above, or on the line of, the node below it), or nothing.
std::optional<std::size_t> attached_comment(const NodeRef& ref, std::span<const std::string_view> comment_kinds);
// The attached block's comment texts, trailing white space removed, joined with "\n".
std::optional<std::string> doc_comment_block(const WalkContext& ctx, const NodeRef& ref,
                                             std::span<const std::string_view> comment_kinds);
// The declaration's head: up to the body's start when the body starts after the node, else
// the whole node text; trailing white space removed.
std::string signature(const WalkContext& ctx, TSNode node, std::optional<TSNode> body);

// ---- Walkers: the units of one file, in source order.
std::vector<CodeUnit> walk_typescript(WalkContext& ctx, TSNode root);
std::vector<CodeUnit> walk_python(WalkContext& ctx, TSNode root);
std::vector<CodeUnit> walk_go(WalkContext& ctx, TSNode root);
std::vector<CodeUnit> walk_rust(WalkContext& ctx, TSNode root);
std::vector<CodeUnit> walk_java(WalkContext& ctx, TSNode root);

// Turns the units into chunks with ordinals from `first_ordinal`, consuming them.
std::vector<CodeChunk> finish_code_chunks(std::vector<CodeUnit> units, std::span<const std::string_view> comment_kinds,
                                          const WalkContext& ctx, std::string_view path, std::size_t first_ordinal);

}  // namespace velmorrith::chunking::code
