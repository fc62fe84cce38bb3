#pragma once
// Serving the files of kept (granted) folders to the front end: only while the folder is kept
// on this computer, the file is part of its index, and the file really lies inside the folder.
//
// `read` asks the database (caller holds the store lock); `resolve_in_folder` and
// `read_in_folder` use the file system only and need no lock.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "velmorrith/local-retrieval/store/sqlite.hpp"

namespace velmorrith::kept_file {

inline constexpr std::uint64_t KEPT_FILE_MAX_BYTES = 52'428'800;  // 50 MiB; exactly this is accepted

struct KeptFileError {
  enum class Kind { FolderNotKept, NotIndexed, OutsideFolder, Missing, TooLarge, Database };
  Kind kind = Kind::Missing;
  std::string database_text;  // Database only

  // The display text: one fixed message per refusal, or the database's own text.
  [[nodiscard]] std::string text() const;
  friend bool operator==(const KeptFileError&, const KeptFileError&) = default;
};

// The folder's root path, after checking that the source is a kept local folder and that a live
// chunk of `relative_path` exists (exact comparison).
[[nodiscard]] std::expected<std::string, KeptFileError> read(store::Connection& connection, std::string_view source_id,
                                                             std::string_view relative_path);

// The canonical path of the file, after checking containment, type and size.
[[nodiscard]] std::expected<std::filesystem::path, KeptFileError> resolve_in_folder(std::string_view root,
                                                                                    std::string_view relative_path);

// Resolves and reads the whole file. The file is opened component by component below the
// canonical root without following any link, and the opened file itself is checked, so a link
// swapped in after the check cannot lead outside the folder; at most the limit plus one byte is
// read. Errors are the reply texts: a refusal's message, or "the file couldn't be read".
[[nodiscard]] std::expected<std::vector<std::uint8_t>, std::string> read_in_folder(std::string_view root,
                                                                                   std::string_view relative_path);

// The reading half of `read_in_folder`, for a `file` that `resolve_in_folder` returned.
[[nodiscard]] std::expected<std::vector<std::uint8_t>, std::string> read_resolved(std::string_view root,
                                                                                  const std::filesystem::path& file);

}  // namespace velmorrith::kept_file
