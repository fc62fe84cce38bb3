// Python: top-level functions and classes (decorators included) and the methods of classes.
// No comment is ever attached above a Python chunk; the docstring is the documentation.

#include "chunking/code_walkers.hpp"

namespace velmorrith::chunking::code {
namespace {

// Only a bare string as the first statement counts. Adjacent literals such as "a" "b" form a node
// of another kind and give no docstring. The text is returned as the source writes it, quotes
// included.
std::optional<std::string> docstring(const WalkContext& ctx, TSNode body) {
  auto first = first_named_child(body);
  if (!first || kind_of(*first) != "expression_statement") return std::nullopt;
  auto expr = first_named_child(*first);
  if (!expr || kind_of(*expr) != "string") return std::nullopt;
  return ctx.node_text(*expr);
}

SymbolVisibility visibility_of(std::string_view name) {
  // This test has to come before the one for a single underscore, or __init__ would be Private. So
  // __init__ is Public, while _x and __x are Private.
  if (name.size() >= 2 && name.starts_with("__") && name.ends_with("__")) return SymbolVisibility::Public;
  if (name.starts_with('_')) return SymbolVisibility::Private;
  return SymbolVisibility::Public;
}

// The definition a top-level or body child stands for: itself, or what it decorates.
std::optional<TSNode> definition_of(TSNode node) {
  // A decorated_definition without a definition gives nullopt, and both loops in walk_python skip
  // such a child.
  if (kind_of(node) == "decorated_definition") return field(node, "definition");
  return node;
}

// `def` supplies name, body and signature, while `covered` is the node the chunk spans: the same
// node, or the decorated one around it. The unit comes back as a plain Function, and walk_python
// overwrites symbol and kind for methods.
std::optional<CodeUnit> function_unit(const WalkContext& ctx, TSNode def, const NodeRef& covered) {
  auto name_node = field(def, "name");
  auto body = field(def, "body");
  if (!name_node || !body) return std::nullopt;
  CodeUnit unit;
  unit.name = ctx.node_text(*name_node);
  unit.symbol = unit.name;
  unit.signature = signature(ctx, def, body);  // from "def", not from the decorators
  unit.doc = docstring(ctx, *body);
  unit.node = covered;
  unit.visibility = visibility_of(unit.name);
  unit.kind = SymbolKind::Function;
  return unit;
}

}  // namespace

// Looks at direct children only: a function defined under a top-level `if`, or a class nested in
// another class, yields no unit. A class's unit precedes those of its methods.
std::vector<CodeUnit> walk_python(WalkContext& ctx, TSNode root) {
  std::vector<CodeUnit> units;
  for (const NodeRef& child : ctx.named_children(root)) {
    auto def = definition_of(child.node);
    if (!def) continue;
    const std::string_view kind = kind_of(*def);
    if (kind == "function_definition") {
      if (auto unit = function_unit(ctx, *def, child)) units.push_back(std::move(*unit));
      continue;
    }
    if (kind != "class_definition") continue;
    auto name_node = field(*def, "name");
    if (!name_node) continue;
    auto body = field(*def, "body");
    CodeUnit cls;
    cls.name = ctx.node_text(*name_node);
    cls.symbol = cls.name;
    cls.signature = signature(ctx, *def, body);
    // A class whose body is missing still gets its unit, just without a docstring or methods.
    if (body) cls.doc = docstring(ctx, *body);
    cls.node = child;
    cls.visibility = visibility_of(cls.name);
    cls.kind = SymbolKind::Class;
    // Copied before `cls` is moved into the list, because the method symbols below are built from
    // it.
    const std::string class_name = cls.name;
    units.push_back(std::move(cls));
    if (!body) continue;
    for (const NodeRef& member : ctx.named_children(*body)) {
      auto member_def = definition_of(member.node);
      if (!member_def || kind_of(*member_def) != "function_definition") continue;
      auto unit = function_unit(ctx, *member_def, member);
      if (!unit) continue;
      // function_unit left the bare name here, so push of class Stack now becomes Stack.push,
      // while unit->name stays "push".
      unit->symbol = class_name + "." + unit->name;
      unit->kind = SymbolKind::Method;
      units.push_back(std::move(*unit));
    }
  }
  return units;
}

}  // namespace velmorrith::chunking::code
