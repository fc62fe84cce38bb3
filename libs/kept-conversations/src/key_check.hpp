#pragma once
// Telling a wrong store key from a damaged file, shared by the two stores.
//
// A sealed file that has its full form (length, magic) and still fails to open is either
// damaged or sealed under another key. One such file among files that open is damage. When
// none of a store's files opens under the current key and at least one fails authentication,
// the key is wrong (a replaced or reset keyring): the files are kept aside, renamed with a
// ".bad" suffix beside "index.json.bad" (a copy of the index that names them), and nothing is
// deleted. A later open whose index is empty brings them back when one of them opens under its
// key.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "velmorrith/kept-conversations/sealed.hpp"

namespace velmorrith::kept_conversations {

// One sealed file a store's index names.
struct KeyCandidate {
  std::filesystem::path path;
  std::string name_text;
  std::uint64_t stored_bytes = 0;
};

enum class KeyVerdict {
  right,    // a file opened
  wrong,    // none opened and at least one failed authentication
  unknown,  // nothing to tell by: every file missing, unreadable or not of the sealed form
};

// Opens the candidates, smallest first, until one opens. `failures` counts authentication
// failures the caller has already met (a file that failed with the full form). Files are
// looked for at their path, then at their path with ".bad" (kept aside earlier).
[[nodiscard]] KeyVerdict judge_key(const SealKey& key, const Variant& variant, std::vector<KeyCandidate> candidates,
                                   int failures);

// Keeps a store's files aside: writes `index_text` as "index.json.bad", renames each of
// `files` that exists to its name plus ".bad", then removes "index.json". REQUIRES: no
// "index.json.bad" in `folder`.
[[nodiscard]] std::error_code keep_files_aside(const std::filesystem::path& folder, std::string_view index_text,
                                               const std::vector<std::filesystem::path>& files);

// The text of "index.json.bad", or none when there is none or it cannot be read.
[[nodiscard]] std::optional<std::string> kept_aside_index(const std::filesystem::path& folder);

// Renames each of `files` kept aside ("<path>.bad") back to its path. The caller then writes
// the index and removes "index.json.bad" (remove_kept_aside_index).
[[nodiscard]] std::error_code bring_files_back(const std::vector<std::filesystem::path>& files);
[[nodiscard]] std::error_code remove_kept_aside_index(const std::filesystem::path& folder);
// Deletes every "*.<extension>.bad" file directly in `folder`.
[[nodiscard]] std::error_code remove_kept_aside_files(const std::filesystem::path& folder, std::string_view extension);

}  // namespace velmorrith::kept_conversations
