#pragma once
// Setting a damaged file aside: the one rule for every file the program finds empty, damaged,
// unreadable, or standing where a file of its own belongs. Nothing such is ever deleted: it is
// renamed beside itself, under the first free name of
//
//   "<name>.<tag>", "<name>.<tag>-2", "<name>.<tag>-3", ...
//
// so an earlier copy is never replaced, and the folder is flushed, so the new name survives a
// power cut. Whatever stands at the name goes, a file, a folder or a link (never followed).
// Companions (a database's journal files "<name>-wal", "<name>-shm") go along under the same
// name plus their suffix; a name counts as free only when it is free for each of them.
//
// The tags in use: "empty" (a database found empty), "bad" (a list or preferences file that does
// not parse, or a thing in a file's place), "unreadable" (a sealed item that does not open).
//
// Thread safety: no state. Two callers setting files aside in one folder at once each get a name
// of their own: the rename refuses a name taken in between, and the next one is tried.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <initializer_list>
#include <string_view>
#include <vector>

#include "velmorrith/support/file_io.hpp"

namespace velmorrith::support {

// One file set aside.
struct SetAside {
  std::filesystem::path file;   // where it was
  std::filesystem::path aside;  // the name it is kept under now
  friend bool operator==(const SetAside&, const SetAside&) = default;
};

// Renames whatever is at `file` (and each companion "<file><suffix>" there is) to the first free
// name above and flushes the folder. The errno of the step that failed: ENOENT when nothing is at
// `file`; after a failed flush of the folder the file is aside already, but a power cut may take
// the rename back. A companion moved before a failure is moved back.
[[nodiscard]] std::expected<SetAside, int> set_aside(const std::filesystem::path& file, std::string_view tag,
                                                     std::initializer_list<std::string_view> companions = {},
                                                     FileSystem* fs = nullptr);

// The name of the n-th copy of `file` set aside under `tag` (n from 1).
[[nodiscard]] std::filesystem::path set_aside_name(const std::filesystem::path& file, std::string_view tag,
                                                   std::uint64_t n);

// Whether `name` (a file name, no folder) is one of the names `file_name` is set aside under
// with `tag`.
[[nodiscard]] bool is_set_aside_name(std::string_view name, std::string_view file_name, std::string_view tag);

// The copies of `file` set aside under `tag` that its folder holds, in no particular order.
[[nodiscard]] std::vector<std::filesystem::path> set_aside_copies(const std::filesystem::path& file,
                                                                  std::string_view tag);

}  // namespace velmorrith::support
