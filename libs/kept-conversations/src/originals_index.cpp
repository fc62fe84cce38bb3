// The originals cache's "index.json": {"entries":{"<document id>":{"knowledge_base_id","bytes",
// "stored_bytes","last_opened_ms"},...},"pinned":[...]}, compact, both in ascending byte order.
#include <string_view>
#include <unordered_set>

#include "velmorrith/kept-conversations/originals_cache.hpp"
#include "velmorrith/support/json.hpp"

namespace velmorrith::kept_conversations {

namespace {

// The set holds views into the object's own keys, so it copies no text and must not outlive the
// object.
bool keys_unique(const json::Object& o) {
  std::unordered_set<std::string_view> seen;
  for (const json::Member& m : o) {
    if (!seen.insert(m.key).second) return false;
  }
  return true;
}

// A missing field and a number that is not an integer both give nothing, which makes the parser
// refuse the index.
std::optional<std::uint64_t> whole(const json::Value* v) {
  if (v == nullptr || !v->is_integer()) return std::nullopt;
  return v->as_uint64();
}

}  // namespace

// Either the whole index is read or none of it: one bad entry or pin gives nothing, and open then
// keeps the file aside. Unknown fields are ignored, so the next save drops them.
std::optional<OriginalsCache::Index> parse_originals_index(std::string_view text) {
  // Repeated document ids keep their last member, so the reader keeps duplicates and the
  // object's and entries' own keys are checked here.
  json::Options options;
  options.duplicate_keys = json::DuplicateKeys::keep;
  auto doc = json::parse(text, options);
  if (!doc || !doc->is_object() || !keys_unique(*doc->if_object())) return std::nullopt;
  const json::Value* entries = doc->find("entries");
  if (entries == nullptr || !entries->is_object()) return std::nullopt;
  OriginalsCache::Index index;
  for (const json::Member& m : *entries->if_object()) {
    const json::Object* e = m.value.if_object();
    if (e == nullptr || !keys_unique(*e)) return std::nullopt;
    const json::Value* kb = m.value.find("knowledge_base_id");
    auto bytes = whole(m.value.find("bytes"));
    auto stored = whole(m.value.find("stored_bytes"));
    auto opened = whole(m.value.find("last_opened_ms"));
    if (kb == nullptr || kb->if_string() == nullptr || !bytes || !stored || !opened) return std::nullopt;
    // Overwriting is what lets the last member win: "a" listed twice under "entries" ends with its
    // second value, while "bytes" twice within one entry has already been refused above.
    index.entries.insert_or_assign(m.key, OriginalsCache::Entry{*kb->if_string(), *bytes, *stored, *opened});
  }
  // A missing "pinned" means no base is pinned, but one that is not a list of strings refuses the
  // index. Repeated names collapse into one.
  if (const json::Value* pinned = doc->find("pinned")) {
    const json::Array* list = pinned->if_array();
    if (list == nullptr) return std::nullopt;
    for (const json::Value& p : *list) {
      if (p.if_string() == nullptr) return std::nullopt;
      index.pinned.insert(*p.if_string());
    }
  }
  return index;
}

// Equal indexes must give identical text, because OriginalsCache::put compares two results to
// decide whether its staged index can be used. Every field written for an entry is one
// parse_originals_index requires.
std::string write_originals_index(const OriginalsCache::Index& index) {
  json::Writer w;
  w.begin_object().key("entries").begin_object();
  for (const auto& [id, e] : index.entries) {
    w.key(id).begin_object();
    w.key("knowledge_base_id").value(e.knowledge_base_id);
    w.key("bytes").value(e.bytes);
    w.key("stored_bytes").value(e.stored_bytes);
    w.key("last_opened_ms").value(e.last_opened_ms);
    w.end_object();
  }
  w.end_object().key("pinned").begin_array();
  for (const auto& p : index.pinned) w.value(p);
  w.end_array().end_object();
  return w.take();
}

}  // namespace velmorrith::kept_conversations
