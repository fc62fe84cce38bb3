#pragma once
// The one home of plain file I/O: whole writes, a bounded whole read, the durable replace of a
// file (temporary file, write, fsync, rename, fsync of the folder) and the system's text of an
// errno.
//
// A rename or a new file is only an entry of its folder: until the folder itself is flushed, a
// power cut can take it back, so every durable write here ends by flushing the folder that holds
// the new name, and a folder made to hold files is flushed into its parent.
//
// Every call that a full or failing disk can make fail goes through a `FileSystem`. Its methods
// forward to the system; a test passes a `FaultyFileSystem` (support_testing/faulty_file_system.hpp)
// instead to make a write, an fsync or a rename fail on demand, so full-disk and failed-sync paths
// run without a small disk of their own, and to read back the calls made, in order. Errors are
// errno values: each caller words its own text around `errno_text`.
//
// Thread safety: the real file system has no state.

#include <sys/types.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "velmorrith/support/unique_fd.hpp"

namespace velmorrith::support {

// The system's text of `error` ("No space left on device"), as strerror words it.
[[nodiscard]] std::string errno_text(int error);

// Writes all of `bytes` to `fd`, retrying on EINTR; the errno on failure. A write that takes no
// byte counts as a full disk (ENOSPC), so the loop always ends.
[[nodiscard]] std::expected<void, int> write_all(int fd, std::string_view bytes);
[[nodiscard]] std::expected<void, int> write_all(int fd, std::span<const std::uint8_t> bytes);
// The same over a socket, without SIGPIPE when the peer has gone (EPIPE instead).
[[nodiscard]] std::expected<void, int> send_all(int fd, std::string_view bytes);

// The calls of a file write that a disk can refuse. Each method forwards to the system call of
// its name; subclasses override the ones they fake.
class FileSystem {
 public:
  FileSystem() = default;
  FileSystem(const FileSystem&) = delete;
  FileSystem& operator=(const FileSystem&) = delete;
  virtual ~FileSystem() = default;

  // open(2) with O_CLOEXEC added.
  [[nodiscard]] virtual std::expected<UniqueFd, int> open(const std::filesystem::path& path, int flags, mode_t mode);
  [[nodiscard]] virtual std::expected<void, int> write(int fd, std::string_view bytes);
  [[nodiscard]] virtual std::expected<void, int> sync(int fd);
  // Closes `fd` and reports what close(2) says (a deferred write error shows here).
  [[nodiscard]] virtual std::expected<void, int> close(UniqueFd fd);
  [[nodiscard]] virtual std::expected<void, int> rename(const std::filesystem::path& from,
                                                        const std::filesystem::path& to);
  // rename(2) that never replaces: EEXIST when something is at `to` already.
  [[nodiscard]] virtual std::expected<void, int> rename_no_replace(const std::filesystem::path& from,
                                                                   const std::filesystem::path& to);
  // mkdir(2): one folder, whose parent exists. EEXIST when the name is taken.
  [[nodiscard]] virtual std::expected<void, int> make_folder(const std::filesystem::path& path, mode_t mode);
  // Flushes the folder's own entries (names renamed into it or created in it) to the device. A
  // file system that cannot flush a folder (EINVAL) has nothing more to do and counts as done.
  [[nodiscard]] virtual std::expected<void, int> sync_folder(const std::filesystem::path& folder);
  // unlink(2): one name, not a folder. ENOENT when there is none.
  [[nodiscard]] virtual std::expected<void, int> remove(const std::filesystem::path& path);
};

// The system's own file system, shared by every caller that is given none.
[[nodiscard]] FileSystem& real_file_system();

// Which step of a durable write failed, so each caller can name the file it reports. After a
// failed `sync_folder` the target already holds the new bytes, but a power cut may still take
// them back.
enum class WriteStep { open, write, sync, close, rename, sync_folder };

struct WriteFailure {
  WriteStep step = WriteStep::open;
  int error = 0;  // the errno
};

// Callers name `mode` first, always: the permissions of a new file are worth saying at the call.
struct AtomicWriteOptions {
  mode_t mode = 0644;
  std::filesystem::path partial{};  // the temporary file; empty: the target's name plus ".partial"
  bool exact_mode = false;         // set `mode` with fchmod, whatever the umask
  bool fresh = false;              // remove a leftover first, then create it exclusively
  bool no_follow = false;          // refuse a link at the temporary file's name
  bool keep_partial_on_rename_failure = false;  // leave it for the next attempt to overwrite
  FileSystem* fs = nullptr;        // nullptr: the real file system
};

// Writes `bytes` to the temporary file, flushes it to the disk, closes it, renames it onto
// `target` and flushes the target's folder, so the target is either the old file or the whole
// new one, and once this returns success it stays the new one. On a failure before the rename
// the temporary file is removed (but see keep_partial_on_rename_failure).
[[nodiscard]] std::expected<void, WriteFailure> write_file_atomically(const std::filesystem::path& target,
                                                                      std::string_view bytes,
                                                                      const AtomicWriteOptions& options = {});
[[nodiscard]] std::expected<void, WriteFailure> write_file_atomically(const std::filesystem::path& target,
                                                                      std::span<const std::uint8_t> bytes,
                                                                      const AtomicWriteOptions& options = {});

// Writes `bytes` to `path` itself (created or truncated, `mode`), flushes and closes it, and
// flushes its folder so that a file it created stays; the errno of the first step that failed.
// Nothing is removed on failure.
[[nodiscard]] std::expected<void, int> write_file_synced(const std::filesystem::path& path, std::string_view bytes,
                                                         mode_t mode = 0644, FileSystem* fs = nullptr);
[[nodiscard]] std::expected<void, int> write_file_synced(const std::filesystem::path& path,
                                                         std::span<const std::uint8_t> bytes, mode_t mode = 0644,
                                                         FileSystem* fs = nullptr);

// Creates `path` and whichever of its parents are missing (each with `mode`, less the umask),
// flushing each new folder's parent so the new folders survive a power cut. A `path` that is
// already a folder is success; one that exists as something else is ENOTDIR.
[[nodiscard]] std::expected<void, int> create_folders(const std::filesystem::path& path, mode_t mode = 0777,
                                                      FileSystem* fs = nullptr);

// Reads the whole of `fd` from where it stands; EFBIG when it holds more than `max_bytes`.
[[nodiscard]] std::expected<std::string, int> read_all(int fd, std::size_t max_bytes);
// Opens `path` (`extra_flags` added to O_RDONLY | O_CLOEXEC) and reads it whole, as read_all.
[[nodiscard]] std::expected<std::string, int> read_file(const std::filesystem::path& path, std::size_t max_bytes,
                                                        int extra_flags = 0);
// The same, refusing anything but a regular file with EINVAL.
[[nodiscard]] std::expected<std::string, int> read_regular_file(const std::filesystem::path& path,
                                                                std::size_t max_bytes, int extra_flags = 0);

// The folder the running program's file is in (from /proc/self/exe): the libraries and helpers
// that travel with a build lie there, wherever the build was copied. The errno when it cannot be
// read.
[[nodiscard]] std::expected<std::filesystem::path, int> program_folder();

}  // namespace velmorrith::support
