/*
 * Gives access to one file of a kept folder in two stages. The database part confirms that the
 * folder is still kept and the file still indexed, and hands back the folder's root path. The file
 * part resolves the relative path against that root, then opens it again one directory at a time
 * and reads it under a size limit. Both path checks compare real locations, and the second stage
 * does not rely on the first having just run.
 */
#include "velmorrith/local-retrieval/kept_file.hpp"
#include "velmorrith/support/error.hpp"
#include "velmorrith/support/try.hpp"
#include "velmorrith/support/unique_fd.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace velmorrith::kept_file {

namespace fs = std::filesystem;

// NotIndexed and OutsideFolder share one sentence, so the reader of the text can't tell which
// check refused the file.
std::string KeptFileError::text() const {
  switch (kind) {
    case Kind::FolderNotKept:
      return "this folder is no longer kept on this computer";
    case Kind::NotIndexed:
    case Kind::OutsideFolder:
      return "this file isn't in the folder";
    case Kind::Missing:
      return "the file was moved or deleted";
    case Kind::TooLarge:
      return "the file is too large to show here";
    case Kind::Database:
      return database_text;
  }
  return database_text;
}

namespace {

std::unexpected<KeptFileError> refuse(KeptFileError::Kind kind) { return std::unexpected(KeptFileError{kind, {}}); }
std::unexpected<KeptFileError> database(const store::DbError& e) {
  return std::unexpected(KeptFileError{KeptFileError::Kind::Database, e.to_string()});
}

// True when every component of `root` starts `file`.
bool lies_under(const fs::path& file, const fs::path& root) {
  // Comparing whole components, not characters, keeps "/a/bc" from counting as under "/a/b".
  auto f = file.begin();
  for (auto r = root.begin(); r != root.end(); ++r, ++f) {
    if (r->empty()) continue;  // a trailing separator
    if (f == file.end() || *f != *r) return false;
  }
  return true;
}

using Fd = support::UniqueFd;

}  // namespace

// Returns the folder's root path, not the file's contents; the path goes on to resolve_in_folder
// or read_in_folder.
std::expected<std::string, KeptFileError> read(store::Connection& connection, std::string_view source_id,
                                               std::string_view relative_path) {
  auto root_stmt = connection.prepare(
      "SELECT root_path FROM sources\n"
      "WHERE id = ?1 AND sync_mode <> 'full' AND revoked_at IS NULL AND root_path IS NOT NULL");
  if (!root_stmt) return database(root_stmt.error());
  if (auto b = root_stmt->bind_all(source_id); !b) return database(b.error());
  auto row = root_stmt->step();
  if (!row) return database(row.error());
  // No row covers an unknown id, a revoked source, one in 'full' sync mode and one without a root
  // path alike.
  if (!*row) return refuse(KeptFileError::Kind::FolderNotKept);
  auto root = root_stmt->text(0);
  if (!root) return database(root.error());

  // Only chunks not yet removed count, so a file whose chunks have all been retired is refused as
  // NotIndexed.
  auto exists = connection.prepare(
      "SELECT EXISTS (SELECT 1 FROM chunks\n"
      "WHERE source_id = ?1 AND relative_path = ?2 AND version_removed IS NULL)");
  if (!exists) return database(exists.error());
  if (auto b = exists->bind_all(source_id, relative_path); !b) return database(b.error());
  if (auto r = exists->step_row(); !r) return database(r.error());
  auto indexed = exists->boolean(0);
  if (!indexed) return database(indexed.error());
  if (!*indexed) return refuse(KeptFileError::Kind::NotIndexed);
  return std::move(*root);
}

// canonical() resolves links and ".." first, so the folder check sees where the file really is. An
// absolute `relative_path` would replace the root in the join, and the same check catches that.
std::expected<fs::path, KeptFileError> resolve_in_folder(std::string_view root, std::string_view relative_path) {
  std::error_code ec;
  const fs::path canonical_root = fs::canonical(fs::path(std::string(root)), ec);
  if (ec) return refuse(KeptFileError::Kind::FolderNotKept);
  const fs::path joined = canonical_root / fs::path(std::string(relative_path));
  const fs::path file = fs::canonical(joined, ec);
  if (ec) return refuse(KeptFileError::Kind::Missing);
  if (!lies_under(file, canonical_root)) return refuse(KeptFileError::Kind::OutsideFolder);
  const fs::file_status status = fs::status(file, ec);
  // Directories, pipes and devices are reported as Missing too.
  if (ec || !fs::is_regular_file(status)) return refuse(KeptFileError::Kind::Missing);
  const std::uintmax_t size = fs::file_size(file, ec);
  if (ec) return refuse(KeptFileError::Kind::Missing);
  if (size > KEPT_FILE_MAX_BYTES) return refuse(KeptFileError::Kind::TooLarge);
  return file;
}

std::expected<std::vector<std::uint8_t>, std::string> read_in_folder(std::string_view root,
                                                                     std::string_view relative_path) {
  VEL_ASSIGN_OR_RETURN(auto file, resolve_in_folder(root, relative_path), support::as_text);
  return read_resolved(root, file);
}

// Expects the canonical path that resolve_in_folder returns: a link left in it is refused, not
// followed. The checks are repeated here because the folder can change between the two calls.
std::expected<std::vector<std::uint8_t>, std::string> read_resolved(std::string_view root, const fs::path& resolved) {
  const fs::path* file = &resolved;
  std::error_code ec;
  const fs::path canonical_root = fs::canonical(fs::path(std::string(root)), ec);
  if (ec) return std::unexpected(KeptFileError{KeptFileError::Kind::FolderNotKept, {}}.text());
  const std::string unreadable = "the file couldn't be read";
  const std::string outside = KeptFileError{KeptFileError::Kind::OutsideFolder, {}}.text();
  const std::string missing = KeptFileError{KeptFileError::Kind::Missing, {}}.text();

  // Walk from the root down to the file, refusing a link at every step.
  Fd dir(::open(canonical_root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.get() < 0) return std::unexpected(KeptFileError{KeptFileError::Kind::FolderNotKept, {}}.text());
  if (!lies_under(*file, canonical_root)) return std::unexpected(outside);
  const fs::path inside = file->lexically_relative(canonical_root);
  std::vector<std::string> parts;
  for (const auto& p : inside) {
    if (!p.empty() && p != ".") parts.push_back(p.string());
  }
  // The root itself gives the relative path ".", which leaves no parts and no file to open.
  if (parts.empty()) return std::unexpected(missing);
  auto open_error = [&](int err) -> std::string {
    // A link refused by O_NOFOLLOW can show up as ELOOP, or as ENOTDIR where a directory was asked
    // for.
    if (err == ELOOP || err == ENOTDIR || err == EXDEV) return outside;
    if (err == ENOENT) return missing;
    return unreadable;
  };
  // Opens every part but the last: for "a/b/c.txt", "a" under the root, then "b" under "a". Each
  // name is looked up in the directory already open, so swapping a parent for a link can't
  // redirect the walk.
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
    Fd next(::openat(dir.get(), parts[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (next.get() < 0) return std::unexpected(open_error(errno));
    dir = std::move(next);
  }
  // O_NONBLOCK keeps the open from hanging on a pipe with no writer; the S_ISREG check below then
  // refuses it.
  Fd fd(::openat(dir.get(), parts.back().c_str(), O_RDONLY | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
  if (fd.get() < 0) return std::unexpected(open_error(errno));
  struct stat st {};
  // Asks the open descriptor, not the path, so type and size belong to the very file being read.
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(unreadable);
  if (!S_ISREG(st.st_mode)) return std::unexpected(missing);
  if (static_cast<std::uint64_t>(st.st_size) > KEPT_FILE_MAX_BYTES) {
    return std::unexpected(KeptFileError{KeptFileError::Kind::TooLarge, {}}.text());
  }
  // The file may grow after fstat: read at most one byte past the limit to tell.
  std::vector<std::uint8_t> bytes(static_cast<std::size_t>(st.st_size) + 1);
  std::size_t got = 0;
  while (got < bytes.size()) {
    const ssize_t n = ::read(fd.get(), bytes.data() + got, bytes.size() - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(unreadable);
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
    // A full buffer means the file outgrew its fstat size. A 100-byte file starts with 101 bytes
    // of room; if all 101 fill, the buffer doubles to 202, capped at one byte over the limit.
    if (got == bytes.size() && got <= KEPT_FILE_MAX_BYTES) bytes.resize(std::min<std::size_t>(got * 2, KEPT_FILE_MAX_BYTES + 1));
  }
  if (got > KEPT_FILE_MAX_BYTES) return std::unexpected(KeptFileError{KeptFileError::Kind::TooLarge, {}}.text());
  // Drops the spare byte, and more if the file shrank meanwhile.
  bytes.resize(got);
  return bytes;
}

}  // namespace velmorrith::kept_file
