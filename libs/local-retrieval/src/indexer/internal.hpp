#pragma once
// Helpers shared by the indexer's source files.

#include <filesystem>
#include <string>

#include "velmorrith/support/unicode.hpp"

namespace velmorrith::indexer::detail {

// The extension without the dot, ASCII letters lower-cased; empty when there is none or it is
// not valid UTF-8.
inline std::string lower_extension(const std::filesystem::path& path) {
  std::string ext = path.extension().string();
  if (ext.size() <= 1) return {};
  ext.erase(0, 1);
  if (!unicode::is_valid_utf8(ext)) return {};
  for (char& c : ext) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return ext;
}

}  // namespace velmorrith::indexer::detail

#include <expected>
#include <system_error>

#include "velmorrith/local-retrieval/indexer.hpp"
#include "velmorrith/support/unique_fd.hpp"

namespace velmorrith::indexer::detail {

using support::UniqueFd;

inline constexpr std::string_view kNotRegularFile = "not a regular file (symlink or special file)";

struct OpenError {
  std::error_code io;       // set when the open or fstat failed
  bool not_regular = false;  // the path is a link, FIFO, device, socket or directory
  bool outside = false;      // a directory on the way is a link (or gone): the file is not in the folder
};

struct OpenedFile {
  UniqueFd fd;
  std::uint64_t size = 0;
};

// Opens without following a final link and without blocking; only a regular file is accepted.
std::expected<OpenedFile, OpenError> open_regular(const std::filesystem::path& path);
// Opens `relative` below `root` one component at a time, refusing a link at every step (a
// directory swapped for a link must not lead out of the folder); the file itself as open_regular.
std::expected<OpenedFile, OpenError> open_in_root(const std::filesystem::path& root, std::string_view relative);
// The failed-file text of an open error.
std::string open_error_text(const std::filesystem::path& path, const OpenError& error);
// Extraction over a file already opened by open_regular (rewound first), documents read in
// `runner`'s helper.
std::expected<ExtractOutcome, store::IndexError> extract_opened(const std::filesystem::path& path, OpenedFile& file,
                                                                const doc_extract::RunnerConfig* runner);

// The processors this process may run on (what a CPU affinity mask leaves), at least 1: every
// step of a batch that spreads over the machine counts its cores here.
[[nodiscard]] std::size_t usable_cores();
// How many workers read, extract and chunk a batch of `files` files at once: the environment's
// number, else one per usable core up to four; never more than the files.
[[nodiscard]] std::size_t prepare_workers(std::size_t files, const IndexEnvironment& env);

}  // namespace velmorrith::indexer::detail
