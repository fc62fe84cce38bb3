#pragma once
// `SearchHit`: one retrieved chunk, as every search over the retrieval database returns it.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "velmorrith/local-retrieval/store/records.hpp"

namespace velmorrith::search {

using store::CodeSpan;

struct SearchHit {
  std::string id;
  std::string source_id;
  std::string relative_path;
  std::string text;
  std::string context_header;
  std::string origin;  // "local_folder" or "synced_bundle"
  std::optional<std::uint32_t> page;
  std::optional<CodeSpan> code;  // present only when language and both lines are stored
  bool read_with_cloud = false;
  double score = 0.0;  // the fused score; 0 from every list query
  std::vector<std::string> duplicate_paths;

  // "<source_id>:<id>"; two hits with the same key are the same chunk.
  [[nodiscard]] std::string key() const { return source_id + ":" + id; }
  friend bool operator==(const SearchHit&, const SearchHit&) = default;
};

// Source id to pinned version; none or empty: nothing is pinned.
using Pins = std::optional<std::map<std::string, std::int64_t, std::less<>>>;

// The version visibility rule of every search read.
[[nodiscard]] bool visible(const Pins& pins, std::string_view source_id, std::int64_t version_added,
                           std::optional<std::int64_t> version_removed);

}  // namespace velmorrith::search
