/*
 * Reads and writes whole files over POSIX calls, reporting failures as errno values. Writing and
 * folder creation go through a FileSystem, which a caller may replace and which defaults to the
 * shared real one; the read functions call the system directly. The durable writers follow one
 * order: open, write, sync the file, close, then sync the folder, with the atomic writer renaming
 * between the last two. Both end by syncing the folder because a file's own fsync need not make
 * its directory entry durable.
 */
#include "velmorrith/support/file_io.hpp"
#include "velmorrith/support/try.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

namespace velmorrith::support {

namespace fs = std::filesystem;

namespace {

// The result points into `bytes` and copies nothing, so it is valid only as long as that memory
// is.
std::string_view as_chars(std::span<const std::uint8_t> bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// Hands `bytes` to `put` until all are taken; EINTR is retried, a call that takes nothing is a
// full disk.
template <typename Put>
std::expected<void, int> put_all(std::string_view bytes, Put put) {
  // Empty input succeeds without a single call. A short write just shortens the view: if 4 of 10
  // bytes are taken, the next call is offered the remaining 6.
  while (!bytes.empty()) {
    const ssize_t n = put(bytes);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(errno);
    if (n == 0) return std::unexpected(ENOSPC);
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

FileSystem& or_real(FileSystem* fs) { return fs != nullptr ? *fs : real_file_system(); }

// The folder that holds `path`'s entry: its parent, or the current folder for a bare name.
fs::path folder_of(const fs::path& path) {
  fs::path parent = path.parent_path();
  return parent.empty() ? fs::path(".") : parent;
}

}  // namespace

std::string errno_text(int error) { return std::strerror(error); }

std::expected<void, int> write_all(int fd, std::string_view bytes) {
  return put_all(bytes, [fd](std::string_view rest) { return ::write(fd, rest.data(), rest.size()); });
}

std::expected<void, int> write_all(int fd, std::span<const std::uint8_t> bytes) {
  return write_all(fd, as_chars(bytes));
}

// MSG_NOSIGNAL makes a connection closed by the peer come back as EPIPE instead of raising
// SIGPIPE, which would end the process by default.
std::expected<void, int> send_all(int fd, std::string_view bytes) {
  return put_all(bytes, [fd](std::string_view rest) { return ::send(fd, rest.data(), rest.size(), MSG_NOSIGNAL); });
}

// ---- the real file system

std::expected<UniqueFd, int> FileSystem::open(const fs::path& path, int flags, mode_t mode) {
  // O_CLOEXEC is added whatever the caller passes, so the descriptor does not leak into programs
  // started by exec.
  const int fd = ::open(path.c_str(), flags | O_CLOEXEC, mode);
  if (fd < 0) return std::unexpected(errno);
  return UniqueFd(fd);
}

std::expected<void, int> FileSystem::write(int fd, std::string_view bytes) { return write_all(fd, bytes); }

std::expected<void, int> FileSystem::sync(int fd) {
  if (::fsync(fd) != 0) return std::unexpected(errno);
  return {};
}

// Takes the descriptor over and gives it up with release() before closing, so it is closed once
// and the result of close, which can carry a late write error, reaches the caller.
std::expected<void, int> FileSystem::close(UniqueFd fd) {
  if (::close(fd.release()) != 0) return std::unexpected(errno);
  return {};
}

std::expected<void, int> FileSystem::rename(const fs::path& from, const fs::path& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) return std::unexpected(errno);
  return {};
}

std::expected<void, int> FileSystem::rename_no_replace(const fs::path& from, const fs::path& to) {
  // RENAME_NOREPLACE lets the kernel check and rename in one step, giving EEXIST for a taken name.
  // Only EINVAL leads to the fallback below; other errors are final.
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return {};
  if (errno != EINVAL) return std::unexpected(errno);
  // A file system that cannot refuse a taken name in the rename itself: looked at first, so
  // only a name taken in between is ever replaced.
  struct stat st {};
  // lstat does not follow links, so even a dangling symbolic link counts as a taken name. Only
  // ENOENT then proves the name free.
  if (::lstat(to.c_str(), &st) == 0) return std::unexpected(EEXIST);
  if (errno != ENOENT) return std::unexpected(errno);
  return rename(from, to);
}

std::expected<void, int> FileSystem::make_folder(const fs::path& path, mode_t mode) {
  if (::mkdir(path.c_str(), mode) != 0) return std::unexpected(errno);
  return {};
}

std::expected<void, int> FileSystem::sync_folder(const fs::path& folder) {
  const UniqueFd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) return std::unexpected(errno);
  // EINVAL is let through because some file systems do not support fsync on a folder; that is not
  // treated as a failed write.
  if (::fsync(fd.get()) != 0 && errno != EINVAL) return std::unexpected(errno);
  return {};
}

std::expected<void, int> FileSystem::remove(const fs::path& path) {
  if (::unlink(path.c_str()) != 0) return std::unexpected(errno);
  return {};
}

FileSystem& real_file_system() {
  static FileSystem* real = new FileSystem();  // never destroyed: used until the process ends
  return *real;
}

// ---- whole files

std::expected<void, WriteFailure> write_file_atomically(const fs::path& target, std::string_view bytes,
                                                        const AtomicWriteOptions& options) {
  FileSystem& fs = or_real(options.fs);
  fs::path partial = options.partial;
  // The default temporary name sits beside the target, "a.txt" giving "a.txt.partial", because
  // rename works only within one file system.
  if (partial.empty()) {
    partial = target;
    partial += ".partial";
  }
  // Removes the temporary file and reports the step. `error` is passed by value, so the unlink
  // cannot overwrite the errno being reported.
  const auto fail = [&](WriteStep step, int error) {
    ::unlink(partial.c_str());
    return std::unexpected(WriteFailure{step, error});
  };
  int flags = O_WRONLY | O_CREAT;
  if (options.no_follow) flags |= O_NOFOLLOW;
  if (options.fresh) {
    ::unlink(partial.c_str());  // an earlier attempt's leftover, or a planted link: removed, not followed
    // With O_EXCL the open fails if the name reappears after the unlink, so a fresh write never
    // lands in a file someone else made.
    flags |= O_EXCL;
  } else {
    flags |= O_TRUNC;
  }
  auto fd = fs.open(partial, flags, options.mode);
  // Returns without going through `fail`: nothing was opened, so whatever holds that name is left
  // alone.
  if (!fd) return std::unexpected(WriteFailure{WriteStep::open, fd.error()});
  // The mode given to open is reduced by the umask and ignored for an existing file; fchmod sets
  // it exactly.
  if (options.exact_mode && ::fchmod(fd->get(), options.mode) != 0) return fail(WriteStep::write, errno);
  if (auto w = fs.write(fd->get(), bytes); !w) return fail(WriteStep::write, w.error());
  // The data must be flushed before the rename; otherwise a crash could leave the target name on a
  // file whose contents never reached the disk.
  if (auto s = fs.sync(fd->get()); !s) return fail(WriteStep::sync, s.error());
  if (auto c = fs.close(std::move(*fd)); !c) return fail(WriteStep::close, c.error());
  // Rename swaps the new file in at once, so readers see the old contents or the new, not a
  // mixture. On failure the complete temporary file is kept if the caller asked for that.
  if (auto r = fs.rename(partial, target); !r) {
    if (options.keep_partial_on_rename_failure) return std::unexpected(WriteFailure{WriteStep::rename, r.error()});
    return fail(WriteStep::rename, r.error());
  }
  // The temporary name is gone now: nothing is left to remove, whatever the folder says.
  if (auto d = fs.sync_folder(folder_of(target)); !d) return std::unexpected(WriteFailure{WriteStep::sync_folder, d.error()});
  return {};
}

std::expected<void, WriteFailure> write_file_atomically(const fs::path& target, std::span<const std::uint8_t> bytes,
                                                        const AtomicWriteOptions& options) {
  return write_file_atomically(target, as_chars(bytes), options);
}

// Writes in place, without a temporary name: the old contents are gone once the open truncates,
// and a failure part way leaves a short file behind. Use write_file_atomically where the old
// contents must survive a failure.
std::expected<void, int> write_file_synced(const fs::path& path, std::string_view bytes, mode_t mode,
                                           FileSystem* fs_in) {
  FileSystem& fs = or_real(fs_in);
  VEL_ASSIGN_OR_RETURN(auto fd, fs.open(path, O_WRONLY | O_CREAT | O_TRUNC, mode));
  if (auto w = fs.write(fd.get(), bytes); !w) return w;
  if (auto s = fs.sync(fd.get()); !s) return s;
  if (auto c = fs.close(std::move(fd)); !c) return c;
  return fs.sync_folder(folder_of(path));
}

std::expected<void, int> write_file_synced(const fs::path& path, std::span<const std::uint8_t> bytes, mode_t mode,
                                           FileSystem* fs) {
  return write_file_synced(path, as_chars(bytes), mode, fs);
}

std::expected<void, int> create_folders(const fs::path& path, mode_t mode, FileSystem* fs_in) {
  FileSystem& fs = or_real(fs_in);
  // The missing folders, innermost first; then made outermost first, each flushed into its parent.
  std::vector<fs::path> missing;
  // Climbs until a folder exists. For "a/b/c" with only "a" present, `missing` becomes "a/b/c",
  // "a/b", and the loop below makes "a/b" first. A relative path ends when its parent is empty.
  for (fs::path p = path; !p.empty(); p = p.parent_path()) {
    struct stat st {};
    if (::stat(p.c_str(), &st) == 0) {
      if (!S_ISDIR(st.st_mode)) return std::unexpected(ENOTDIR);
      break;
    }
    if (errno != ENOENT) return std::unexpected(errno);
    missing.push_back(p);
    // The root is its own parent, so without this the climb would not end there.
    if (p == p.parent_path()) break;
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    if (auto m = fs.make_folder(*it, mode); !m) {
      // EEXIST also arises from a trailing slash: "a/b/" is listed along with "a/b", and is
      // already there when its turn comes.
      if (m.error() != EEXIST) return m;
      // Made meanwhile by another caller: a folder will do, anything else is in the way.
      struct stat st {};
      if (::stat(it->c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return std::unexpected(ENOTDIR);
    }
    if (auto d = fs.sync_folder(folder_of(*it)); !d) return d;
  }
  return {};
}

// Reads to the end of the input and fails with EFBIG, dropping what was read, once it exceeds
// `max_bytes`. Input of exactly `max_bytes` is accepted.
std::expected<std::string, int> read_all(int fd, std::size_t max_bytes) {
  std::string out;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(errno);
    if (n == 0) return out;
    // `out` never grows past `max_bytes`, so the subtraction cannot wrap. With a limit of 10 and 8
    // bytes held, a read of 3 is refused because 3 > 2.
    if (static_cast<std::size_t>(n) > max_bytes - out.size()) return std::unexpected(EFBIG);
    out.append(buf, static_cast<std::size_t>(n));
  }
}

std::expected<std::string, int> read_file(const fs::path& path, std::size_t max_bytes, int extra_flags) {
  const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | extra_flags));
  if (!fd) return std::unexpected(errno);
  return read_all(fd.get(), max_bytes);
}

// Checks the open descriptor rather than the path, so the file examined is the one read, even if
// the name is changed meanwhile. Folders, devices and pipes give EINVAL.
std::expected<std::string, int> read_regular_file(const fs::path& path, std::size_t max_bytes, int extra_flags) {
  const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | extra_flags));
  if (!fd) return std::unexpected(errno);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(errno);
  if (!S_ISREG(st.st_mode)) return std::unexpected(EINVAL);
  // Refuses a large file before reading it. read_all still applies the limit, since the file can
  // grow after this check.
  if (static_cast<std::uint64_t>(st.st_size) > max_bytes) return std::unexpected(EFBIG);
  return read_all(fd.get(), max_bytes);
}

// Relies on Linux's /proc/self/exe link, so the answer does not depend on the current folder or on
// how the program was started.
std::expected<fs::path, int> program_folder() {
  std::error_code ec;
  const fs::path self = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return std::unexpected(ec.value());
  return self.parent_path();
}

}  // namespace velmorrith::support
