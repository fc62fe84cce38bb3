// The kept items' "index.json": {"entries":{"<kind>:<id>":{"kind","id","kept_at_ms","turns",
// "stored_bytes","pinned"},...}}, compact, members in key order.
#include "velmorrith/kept-conversations/kept_store.hpp"
#include "velmorrith/support/json.hpp"

namespace velmorrith::kept_conversations {

namespace {

// A whole non-negative integer of at most `max`, none otherwise.
std::optional<std::uint64_t> whole(const json::Value* v, std::uint64_t max) {
  if (v == nullptr || !v->is_integer()) return std::nullopt;
  auto u = v->as_uint64();
  if (!u || *u > max) return std::nullopt;
  return u;
}

// The entry stands or falls as a whole: a missing or mistyped field, an unknown kind or a number
// out of range gives none. Only "pinned" may be absent, which reads as false; present with a type
// other than bool, it refuses the entry too.
std::optional<Meta> read_meta(const json::Value& v) {
  if (!v.is_object()) return std::nullopt;
  const json::Value* kind = v.find("kind");
  const json::Value* id = v.find("id");
  if (kind == nullptr || kind->if_string() == nullptr || id == nullptr || id->if_string() == nullptr) return std::nullopt;
  auto k = kind_from_wire(*kind->if_string());
  auto kept = whole(v.find("kept_at_ms"), UINT64_MAX);
  // The 32-bit bound is what makes the narrowing cast below lossless: 4294967295 passes,
  // 4294967296 is refused instead of wrapping to 0.
  auto turns = whole(v.find("turns"), UINT32_MAX);
  auto stored = whole(v.find("stored_bytes"), UINT64_MAX);
  if (!k || !kept || !turns || !stored) return std::nullopt;
  Meta m{*k, *id->if_string(), *kept, static_cast<std::uint32_t>(*turns), *stored, false};
  if (const json::Value* p = v.find("pinned")) {
    if (p->if_bool() == nullptr) return std::nullopt;
    m.pinned = *p->if_bool();
  }
  return m;
}

}  // namespace

// The store also seals and opens each item under this text, so a change of its form would leave
// existing files unopenable as well as changing the index's keys. Kind note with id a1 gives
// "note:a1".
std::string index_key(ItemKind kind, std::string_view id) {
  std::string key(wire_name(kind));
  key.push_back(':');
  key.append(id);
  return key;
}

// One bad entry refuses the whole index, not just itself. KeptStore::open then keeps the file
// aside and rebuilds from the backup copy, where a partial result would pass for a complete list.
std::optional<Index> parse_kept_index(std::string_view text) {
  // Duplicate keys are refused at every level by the reader.
  auto doc = json::parse(text);
  if (!doc || !doc->is_object()) return std::nullopt;
  const json::Value* entries = doc->find("entries");
  if (entries == nullptr || !entries->is_object()) return std::nullopt;
  Index index;
  for (const json::Member& m : *entries->if_object()) {
    auto meta = read_meta(m.value);
    if (!meta) return std::nullopt;
    // The key is rebuilt from the entry itself, so it always matches the entry's file name.
    std::string key = index_key(meta->kind, meta->id);
    // Two members with different names but the same kind and id land on one key here, and the
    // later one wins.
    index.entries.insert_or_assign(std::move(key), std::move(*meta));
  }
  return index;
}

// Equal indexes must give equal text: KeptStore::put compares this output with the text it staged
// earlier to decide whether the staged file may be renamed into place.
std::string write_kept_index(const Index& index) {
  json::Writer w;
  w.begin_object().key("entries").begin_object();
  for (const auto& [key, m] : index.entries) {
    w.key(key).begin_object();
    w.key("kind").value(wire_name(m.kind));
    w.key("id").value(m.id);
    w.key("kept_at_ms").value(m.kept_at_ms);
    w.key("turns").value(m.turns);
    w.key("stored_bytes").value(m.stored_bytes);
    w.key("pinned").value(m.pinned);
    w.end_object();
  }
  w.end_object().end_object();
  return w.take();
}

}  // namespace velmorrith::kept_conversations
