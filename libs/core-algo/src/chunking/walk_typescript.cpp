// TypeScript (and TSX): exported and plain top-level declarations, and class methods.

#include "chunking/code_walkers.hpp"

namespace velmorrith::chunking::code {
namespace {

// Only the one comment right before the statement counts, however far above it is.
std::optional<std::string> preceding_comment(const WalkContext& ctx, const NodeRef& ref) {
  // The first sibling has nothing before it, and index - 1 would fall outside the list.
  if (ref.index == 0) return std::nullopt;
  TSNode prev = (*ref.siblings)[ref.index - 1];
  if (kind_of(prev) != "comment") return std::nullopt;
  return ctx.node_text(prev);
}

// The `#` test comes first, since such a name is private by the language itself. Without a
// modifier a member is Public, which is TypeScript's default.
SymbolVisibility method_visibility(const WalkContext& ctx, TSNode method, std::string_view name) {
  if (name.starts_with('#')) return SymbolVisibility::Private;
  for (TSNode child : all_children(method)) {
    if (kind_of(child) != "accessibility_modifier") continue;
    std::string text = ctx.node_text(child);
    if (text == "public") return SymbolVisibility::Public;
    if (text == "private") return SymbolVisibility::Private;
    if (text == "protected") return SymbolVisibility::Protected;
    return SymbolVisibility::Other;
  }
  return SymbolVisibility::Public;
}

// Appends to the caller's list, which already ends with the class, so methods follow their class
// in source order. Overload signatures, abstract methods and fields holding arrow functions are
// nodes of other kinds and are skipped.
void class_methods(WalkContext& ctx, TSNode body, const std::string& class_name, std::vector<CodeUnit>& out) {
  for (const NodeRef& member : ctx.named_children(body)) {
    if (kind_of(member.node) != "method_definition") continue;
    auto name_node = field(member.node, "name");
    auto method_body = field(member.node, "body");
    if (!name_node || !method_body) continue;
    CodeUnit unit;
    unit.name = ctx.node_text(*name_node);
    unit.symbol = class_name + "." + unit.name;
    unit.signature = signature(ctx, member.node, method_body);
    unit.doc = preceding_comment(ctx, member);
    unit.node = member;
    unit.visibility = method_visibility(ctx, member.node, unit.name);
    unit.kind = SymbolKind::Method;
    out.push_back(std::move(unit));
  }
}

}  // namespace

// Each statement is reduced to the declaration it holds, sorted by kind, and turned into one unit.
// Classes then add their methods through class_methods.
std::vector<CodeUnit> walk_typescript(WalkContext& ctx, TSNode root) {
  std::vector<CodeUnit> units;
  for (const NodeRef& stmt : ctx.named_children(root)) {
    TSNode decl = stmt.node;
    const bool exported = kind_of(stmt.node) == "export_statement";
    if (exported) {
      auto d = field(stmt.node, "declaration");
      if (!d) continue;  // re-exports and default exports of expressions
      decl = *d;
    }
    const std::string_view kind = kind_of(decl);
    // Both fields may be missing, depending on the kind of declaration. Each branch below tests
    // the ones it needs, and `name_node` is tested in all of them, so it can be read without a
    // further check after the chain.
    auto name_node = field(decl, "name");
    auto body = field(decl, "body");
    // Left unset on purpose of the chain below: each branch either assigns it or moves on to the
    // next statement.
    SymbolKind symbol_kind;
    if (kind == "function_declaration" && name_node && body) {
      symbol_kind = SymbolKind::Function;
    } else if (kind == "class_declaration" && name_node) {
      symbol_kind = SymbolKind::Class;
    } else if (kind == "interface_declaration" && name_node && body) {
      symbol_kind = SymbolKind::Interface;
    } else if (kind == "enum_declaration" && name_node && body) {
      symbol_kind = SymbolKind::Enum;
    } else if (kind == "type_alias_declaration" && name_node) {
      symbol_kind = SymbolKind::Type;
      body.reset();  // the whole statement is the signature
    } else {
      continue;
    }
    CodeUnit unit;
    unit.name = ctx.node_text(*name_node);
    unit.symbol = unit.name;
    // The chunk, its signature and its doc start at "export" for an exported declaration.
    unit.signature = signature(ctx, stmt.node, body);
    unit.doc = preceding_comment(ctx, stmt);
    unit.node = stmt;
    // The export keyword alone decides here. A declaration without it can't be imported from the
    // module and counts as Private.
    unit.visibility = exported ? SymbolVisibility::Public : SymbolVisibility::Private;
    unit.kind = symbol_kind;
    // Copied because `unit` is moved away in the next statement, while class_methods still needs
    // the name for symbols such as Cart.add.
    const std::string class_name = unit.name;
    units.push_back(std::move(unit));
    if (symbol_kind == SymbolKind::Class && body) class_methods(ctx, *body, class_name, units);
  }
  return units;
}

}  // namespace velmorrith::chunking::code
