#pragma once
// Small list operations the live session and the folder watch apply to a list they have just
// received: the chunk ids of a speculative search, and the paths of one folder-watch report made
// relative to the watched root. Pure functions; any thread; the order of the input is kept.

#include <filesystem>
#include <span>
#include <string>
#include <vector>

#include "retrieval/folder_grants.hpp"

namespace velmorrith::desktop::live {

// The chunk id of every hit, in hit order; nothing is filtered or merged.
[[nodiscard]] std::vector<std::string> speculative_chunk_ids(std::vector<retrieval::LocalHit> hits);

// For each path under `root` (whole components compared, so "/notes2" is not under "/notes"),
// the rest after the root's components joined by "/"; paths outside the root are skipped. The
// root itself gives an empty path, which stays; duplicates stay. A name that is not valid UTF-8
// has each bad byte replaced by U+FFFD. A backslash is an ordinary character of a Linux name and
// is kept.
[[nodiscard]] std::vector<std::string> relative_event_paths(std::span<const std::filesystem::path> paths,
                                                            const std::filesystem::path& root);

}  // namespace velmorrith::desktop::live
