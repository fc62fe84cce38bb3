// Java: top-level classes, records, interfaces and enums, and the methods and constructors
// directly in their bodies.

#include <array>

#include "chunking/code_walkers.hpp"
#include "velmorrith/support/unicode.hpp"

namespace velmorrith::chunking::code {
namespace {

constexpr std::array<std::string_view, 2> kJavaComments = {"line_comment", "block_comment"};

// An empty result makes walk_java pass over the node, as it does for annotation types, imports and
// the package line.
std::optional<SymbolKind> type_kind(std::string_view kind) {
  if (kind == "class_declaration" || kind == "record_declaration") return SymbolKind::Class;
  if (kind == "interface_declaration") return SymbolKind::Interface;
  if (kind == "enum_declaration") return SymbolKind::Enum;
  return std::nullopt;
}

// From the words of the first "modifiers" child; package access counts as private.
SymbolVisibility visibility_of(const WalkContext& ctx, TSNode decl) {
  for (TSNode child : all_children(decl)) {
    if (kind_of(child) != "modifiers") continue;
    // The words below are views into this copy, so it must outlive the loop.
    const std::string text = ctx.node_text(child);
    bool is_protected = false;
    // Words are compared whole, so an annotation in the same node is passed over: "@Override
    // public final" gives Public. "public" settles the matter at once, while "protected" is only
    // remembered until the words run out.
    for (std::string_view word : unicode::split_white_space(text)) {
      if (word == "public") return SymbolVisibility::Public;
      if (word == "protected") is_protected = true;
    }
    return is_protected ? SymbolVisibility::Protected : SymbolVisibility::Private;
  }
  return SymbolVisibility::Private;
}

}  // namespace

// Each type's unit comes right before the units of its own members, in source order. Types nested
// in a body are not entered, and fields yield nothing.
std::vector<CodeUnit> walk_java(WalkContext& ctx, TSNode root) {
  std::vector<CodeUnit> units;
  for (const NodeRef& child : ctx.named_children(root)) {
    auto kind = type_kind(kind_of(child.node));
    if (!kind) continue;
    auto name_node = field(child.node, "name");
    if (!name_node) continue;
    auto body = field(child.node, "body");
    CodeUnit type;
    type.name = ctx.node_text(*name_node);
    type.symbol = type.name;
    type.signature = signature(ctx, child.node, body);
    type.doc = doc_comment_block(ctx, child, kJavaComments);
    type.node = child;
    type.visibility = visibility_of(ctx, child.node);
    type.kind = *kind;
    // The name is copied before the move in the next statement, since `type` can't be read after
    // it and the member symbols still need the name.
    const std::string type_name = type.name;
    units.push_back(std::move(type));
    // A type without a body keeps its own unit and simply has no members.
    if (!body) continue;
    for (const NodeRef& member : ctx.named_children(*body)) {
      const std::string_view member_kind = kind_of(member.node);
      if (member_kind != "method_declaration" && member_kind != "constructor_declaration") continue;
      auto member_name = field(member.node, "name");
      if (!member_name) continue;
      CodeUnit unit;
      unit.name = ctx.node_text(*member_name);
      // push in class Stack becomes Stack.push, and the constructor becomes Stack.Stack. Overloads
      // share one symbol, so a symbol is not a unique key.
      unit.symbol = type_name + "." + unit.name;
      unit.signature = signature(ctx, member.node, field(member.node, "body"));
      unit.doc = doc_comment_block(ctx, member, kJavaComments);
      unit.node = member;
      unit.visibility = visibility_of(ctx, member.node);
      unit.kind = SymbolKind::Method;
      units.push_back(std::move(unit));
    }
  }
  return units;
}

}  // namespace velmorrith::chunking::code
