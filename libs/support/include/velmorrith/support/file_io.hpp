#pragma once
// The one home of plain file I/O: whole writes, a bounded whole read, the durable replace of a
// file (temporary file, write, fsync, rename) and the system's text of an errno.
//
// Every call that a full or failing disk can make fail goes through a `FileSystem`. Its methods
// forward to the system; a test passes a `FaultyFileSystem` instead to make a write, an fsync or
// a rename fail on demand, so full-disk and failed-sync paths run without a small disk of their
// own. Errors are errno values: each caller words its own text around `errno_text`.
//
// Thread safety: the real file system has no state; `FaultyFileSystem` does its own locking.

#include <sys/types.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <mutex>
#include <span>
#include <string>
#include <string_view>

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
};

// The system's own file system, shared by every caller that is given none.
[[nodiscard]] FileSystem& real_file_system();

// A file system that fails chosen calls, for tests; everything else reaches the disk.
// `fail_writes_after(n, e)` acts as a disk with `n` bytes left: the writes that would go past
// them fail with `e` (nothing of such a write is written), as do all later ones. A fault holds
// until `heal()`. Does its own locking.
class FaultyFileSystem : public FileSystem {
 public:
  void fail_writes_after(std::uint64_t bytes, int error = ENOSPC);
  void fail_syncs(int error = EIO);
  void fail_renames(int error = EIO);
  void heal();
  // How many calls a fault has refused so far.
  [[nodiscard]] std::uint64_t refused() const;

  std::expected<void, int> write(int fd, std::string_view bytes) override;
  std::expected<void, int> sync(int fd) override;
  std::expected<void, int> rename(const std::filesystem::path& from, const std::filesystem::path& to) override;

 private:
  mutable std::mutex mu_;
  // guarded by mu_
  bool writes_limited_ = false;
  std::uint64_t write_room_ = 0;
  int write_error_ = 0;
  int sync_error_ = 0;
  int rename_error_ = 0;
  std::uint64_t refused_ = 0;
};

// Which step of a durable write failed, so each caller can name the file it reports.
enum class WriteStep { open, write, sync, close, rename };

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

// Writes `bytes` to the temporary file, flushes it to the disk, closes it and renames it onto
// `target`, so the target is either the old file or the whole new one. On failure the
// temporary file is removed (but see keep_partial_on_rename_failure).
[[nodiscard]] std::expected<void, WriteFailure> write_file_atomically(const std::filesystem::path& target,
                                                                      std::string_view bytes,
                                                                      const AtomicWriteOptions& options = {});
[[nodiscard]] std::expected<void, WriteFailure> write_file_atomically(const std::filesystem::path& target,
                                                                      std::span<const std::uint8_t> bytes,
                                                                      const AtomicWriteOptions& options = {});

// Writes `bytes` to `path` itself (created or truncated, `mode`), flushes and closes it; the
// errno of the first step that failed. Nothing is removed on failure.
[[nodiscard]] std::expected<void, int> write_file_synced(const std::filesystem::path& path, std::string_view bytes,
                                                         mode_t mode = 0644, FileSystem* fs = nullptr);
[[nodiscard]] std::expected<void, int> write_file_synced(const std::filesystem::path& path,
                                                         std::span<const std::uint8_t> bytes, mode_t mode = 0644,
                                                         FileSystem* fs = nullptr);

// Reads the whole of `fd` from where it stands; EFBIG when it holds more than `max_bytes`.
[[nodiscard]] std::expected<std::string, int> read_all(int fd, std::size_t max_bytes);
// Opens `path` (`extra_flags` added to O_RDONLY | O_CLOEXEC) and reads it whole, as read_all.
[[nodiscard]] std::expected<std::string, int> read_file(const std::filesystem::path& path, std::size_t max_bytes,
                                                        int extra_flags = 0);
// The same, refusing anything but a regular file with EINVAL.
[[nodiscard]] std::expected<std::string, int> read_regular_file(const std::filesystem::path& path,
                                                                std::size_t max_bytes, int extra_flags = 0);

}  // namespace velmorrith::support
