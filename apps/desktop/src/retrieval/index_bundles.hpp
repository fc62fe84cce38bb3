#pragma once
// The synced knowledge bases' commands: a signed bundle arrives as its manifest, its parts in
// order and a finish that swaps it in; a base can be forgotten, and the bases and their files
// listed. Each command holds the local index lock for all of its store work, so every call is
// atomic while calls for different bases may interleave.
//
// Thread safety: every function may be called from any thread.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "retrieval/retrieval_state.hpp"
#include "velmorrith/platform/shell.hpp"

namespace velmorrith::desktop::retrieval {

// The key that verifies bundles: VELMORRITH_INDEX_BUNDLE_PUBLIC_KEY_HEX when it is set (even
// empty), else the key built into the program.
[[nodiscard]] std::string index_bundle_public_key();

// Removes every synced base and clears the dense index; the number of bases found.
[[nodiscard]] std::expected<std::uint64_t, std::string> forget_all_synced_bases_body(RetrievalState& state);
// The ids of the synced bases, ascending.
[[nodiscard]] std::expected<std::vector<std::string>, std::string> index_bundle_synced_list_body(RetrievalState& state);

void index_bundle_begin(platform::shell::CommandRequest req);
void index_bundle_part(platform::shell::CommandRequest req);
void index_bundle_finish(platform::shell::CommandRequest req);
void index_bundle_forget(platform::shell::CommandRequest req);
void index_bundle_synced_list(platform::shell::CommandRequest req);
void index_bundle_synced_files(platform::shell::CommandRequest req);

}  // namespace velmorrith::desktop::retrieval
