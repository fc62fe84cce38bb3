// Go: functions, methods (qualified by their receiver type) and type specifications.

#include <array>

#include "chunking/code_walkers.hpp"
#include "velmorrith/support/unicode.hpp"

namespace velmorrith::chunking::code {
namespace {

// walk_go hands this list to doc_comment_block, and it is the one node kind accepted there as
// documentation.
constexpr std::array<std::string_view, 1> kGoComments = {"comment"};

// Go exports a name when its first character is upper-case. A whole code point is decoded rather
// than one byte, so "Élan" is Public while "élan" and "_x" are Private. The guard on an empty name
// keeps decode_next from being asked to read past the end.
SymbolVisibility visibility_of(std::string_view name) {
  if (name.empty()) return SymbolVisibility::Private;
  std::size_t pos = 0;
  return unicode::is_uppercase(unicode::decode_next(name, pos)) ? SymbolVisibility::Public : SymbolVisibility::Private;
}

// The receiver's type name with pointers and type arguments taken away: (s *Stack[T]) gives Stack.
std::optional<std::string> receiver_type_name(const WalkContext& ctx, TSNode method) {
  auto receiver = field(method, "receiver");
  if (!receiver) return std::nullopt;
  std::optional<TSNode> param;
  const uint32_t count = ts_node_named_child_count(*receiver);
  // The receiver field is a parameter list, so the first parameter_declaration in it is searched
  // for rather than taking child 0 as given.
  for (uint32_t i = 0; i < count; ++i) {
    TSNode child = ts_node_named_child(*receiver, i);
    if (kind_of(child) == "parameter_declaration") {
      param = child;
      break;
    }
  }
  if (!param) return std::nullopt;
  auto type = field(*param, "type");
  // Peels one wrapper a turn: *Stack[T] is a pointer_type, its child a generic_type, and that
  // one's "type" field is Stack, whose kind ends the loop. A missing child leaves `type` empty,
  // which also ends the loop and makes the result nullopt.
  while (type) {
    const std::string_view kind = kind_of(*type);
    if (kind == "pointer_type") {
      type = first_named_child(*type);
    } else if (kind == "generic_type") {
      type = field(*type, "type");
    } else {
      break;
    }
  }
  if (!type) return std::nullopt;
  return ctx.node_text(*type);
}

// The first line of the node's text, without trailing "{" and white space.
std::string type_signature(const WalkContext& ctx, TSNode node) {
  // `text` and `line` below are views into this string, so it has to stay alive until the result
  // is copied out.
  const std::string whole = ctx.node_text(node);
  std::string_view text = unicode::trim_end(whole);
  std::string_view line = text.substr(0, std::min(text.find('\n'), text.size()));
  // The carriage return has to go before the brace test: with CRLF line ends "type Point struct
  // {\r" does not end in "{", and the brace would stay in the signature.
  if (line.ends_with('\r')) line.remove_suffix(1);
  while (line.ends_with('{')) line.remove_suffix(1);
  return std::string(unicode::trim_end(line));
}

}  // namespace

// Returns the units in source order. Only direct children of the root are looked at, and
// declarations such as const and var yield nothing.
std::vector<CodeUnit> walk_go(WalkContext& ctx, TSNode root) {
  std::vector<CodeUnit> units;
  for (const NodeRef& child : ctx.named_children(root)) {
    const std::string_view kind = kind_of(child.node);
    if (kind == "function_declaration" || kind == "method_declaration") {
      auto name_node = field(child.node, "name");
      if (!name_node) continue;
      CodeUnit unit;
      unit.name = ctx.node_text(*name_node);
      unit.symbol = unit.name;
      unit.kind = SymbolKind::Function;
      if (kind == "method_declaration") {
        // When the receiver's type can't be read, the unit stays a Function under its bare name
        // instead of being dropped.
        if (auto owner = receiver_type_name(ctx, child.node)) {
          unit.symbol = *owner + "." + unit.name;
          unit.kind = SymbolKind::Method;
        }
      }
      unit.signature = signature(ctx, child.node, field(child.node, "body"));
      unit.doc = doc_comment_block(ctx, child, kGoComments);
      unit.node = child;
      unit.visibility = visibility_of(unit.name);
      units.push_back(std::move(unit));
      continue;
    }
    if (kind != "type_declaration") continue;
    std::span<const NodeRef> specs = ctx.named_children(child.node);
    // Each named child counts here, not only type specs. `type ( A int; B string )` has two and so
    // is not lone.
    const bool lone = specs.size() == 1;
    // Read once from the declaration, so all specs of a group carry the same comment.
    const std::optional<std::string> doc = doc_comment_block(ctx, child, kGoComments);
    for (const NodeRef& spec : specs) {
      const std::string_view spec_kind = kind_of(spec.node);
      if (spec_kind != "type_spec" && spec_kind != "type_alias") continue;
      auto name_node = field(spec.node, "name");
      if (!name_node) continue;
      CodeUnit unit;
      unit.name = ctx.node_text(*name_node);
      unit.symbol = unit.name;
      unit.kind = SymbolKind::Type;
      if (auto type = field(spec.node, "type")) {
        if (kind_of(*type) == "struct_type") unit.kind = SymbolKind::Struct;
        else if (kind_of(*type) == "interface_type") unit.kind = SymbolKind::Interface;
      }
      // A lone spec covers the whole declaration, so its signature reads "type Point struct".
      // Specs of a group cover only themselves, "Point struct", or their chunks would overlap.
      unit.node = lone ? child : spec;
      unit.signature = type_signature(ctx, unit.node.node);
      unit.doc = doc;
      unit.visibility = visibility_of(unit.name);
      units.push_back(std::move(unit));
    }
  }
  return units;
}

}  // namespace velmorrith::chunking::code
