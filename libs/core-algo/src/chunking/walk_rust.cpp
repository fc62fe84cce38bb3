// Rust: top-level items and the functions of impl blocks (qualified by the impl's type).

#include <array>

#include "chunking/code_walkers.hpp"

namespace velmorrith::chunking::code {
namespace {

constexpr std::array<std::string_view, 2> kRustComments = {"line_comment", "block_comment"};

// An empty result also covers impl_item, which walk_rust then tests for by itself. Other items,
// such as use, mod and macro definitions, are dropped.
std::optional<SymbolKind> item_kind(std::string_view kind) {
  if (kind == "function_item") return SymbolKind::Function;
  if (kind == "struct_item") return SymbolKind::Struct;
  if (kind == "enum_item") return SymbolKind::Enum;
  if (kind == "trait_item") return SymbolKind::Interface;  // one unit; its methods stay inside
  if (kind == "type_item") return SymbolKind::Type;
  if (kind == "const_item" || kind == "static_item") return SymbolKind::Constant;
  return std::nullopt;
}

// `owner` is null for a top-level item, whose symbol is then its bare name. Otherwise the symbol
// is "Stack.push". The pointer is only read during the call and never kept.
std::optional<CodeUnit> rust_item_unit(const WalkContext& ctx, const NodeRef& item, SymbolKind kind,
                                       const std::string* owner) {
  auto name_node = field(item.node, "name");
  if (!name_node) return std::nullopt;
  CodeUnit unit;
  unit.name = ctx.node_text(*name_node);
  unit.symbol = owner ? *owner + "." + unit.name : unit.name;
  unit.visibility = SymbolVisibility::Private;
  // The modifier is found by scanning the children for its kind. Private, set above, stands when
  // none turns up.
  const uint32_t count = ts_node_named_child_count(item.node);
  for (uint32_t i = 0; i < count; ++i) {
    if (kind_of(ts_node_named_child(item.node, i)) == "visibility_modifier") {
      unit.visibility = SymbolVisibility::Public;  // pub, pub(crate), pub(super), ...
      break;
    }
  }
  unit.signature = signature(ctx, item.node, field(item.node, "body"));
  unit.doc = doc_comment_block(ctx, item, kRustComments);
  unit.node = item;
  unit.kind = kind;
  return unit;
}

}  // namespace

// An impl block gives no unit of its own, only its functions do. Inline modules are not entered,
// so their items yield nothing.
std::vector<CodeUnit> walk_rust(WalkContext& ctx, TSNode root) {
  std::vector<CodeUnit> units;
  for (const NodeRef& child : ctx.named_children(root)) {
    const std::string_view kind = kind_of(child.node);
    if (auto k = item_kind(kind)) {
      if (auto unit = rust_item_unit(ctx, child, *k, nullptr)) units.push_back(std::move(*unit));
      continue;
    }
    if (kind != "impl_item") continue;
    // In `impl Display for Stack` this field is Stack, not the trait, so fmt becomes Stack.fmt.
    auto type = field(child.node, "type");
    auto body = field(child.node, "body");
    if (!type || !body) continue;
    // impl<T> Stack<T> belongs to Stack.
    TSNode owner_node = *type;
    // Only type arguments are taken off. A path stays as written, so `impl<T> shapes::Stack<T>`
    // gives the owner shapes::Stack.
    if (kind_of(owner_node) == "generic_type") {
      if (auto inner = field(owner_node, "type")) owner_node = *inner;
    }
    const std::string owner = ctx.node_text(owner_node);
    for (const NodeRef& member : ctx.named_children(*body)) {
      if (kind_of(member.node) != "function_item") continue;
      // `owner` lives through the whole loop, so passing its address is sound.
      if (auto unit = rust_item_unit(ctx, member, SymbolKind::Method, &owner)) units.push_back(std::move(*unit));
    }
  }
  return units;
}

}  // namespace velmorrith::chunking::code
