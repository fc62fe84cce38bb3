/*
 * A file system that does the real work through its FileSystem base but can be told to refuse
 * chosen operations with a given errno value. Each override first records the call, then either
 * returns the set error without touching the disk or passes the call on; open alone goes to the
 * base first, since its descriptor is needed for the record. The settings, the call log, the
 * refusal count and the descriptor table share one mutex, which is not held during the base call.
 */
#include "velmorrith/support_testing/faulty_file_system.hpp"

namespace velmorrith::support {

namespace fs = std::filesystem;

void FaultyFileSystem::fail_writes_after(std::uint64_t bytes, int error) {
  std::lock_guard lock(mu_);
  writes_limited_ = true;
  write_room_ = bytes;
  write_error_ = error;
}

void FaultyFileSystem::fail_syncs(int error) {
  std::lock_guard lock(mu_);
  sync_error_ = error;
}

void FaultyFileSystem::fail_renames(int error) {
  std::lock_guard lock(mu_);
  rename_error_ = error;
}

void FaultyFileSystem::fail_folder_syncs(int error) {
  std::lock_guard lock(mu_);
  folder_sync_error_ = error;
}

void FaultyFileSystem::fail_removes(int error) {
  std::lock_guard lock(mu_);
  remove_error_ = error;
}

// Ends the refusals only: the call log, the refusal count and the table of open files carry on.
void FaultyFileSystem::heal() {
  std::lock_guard lock(mu_);
  writes_limited_ = false;
  sync_error_ = 0;
  rename_error_ = 0;
  folder_sync_error_ = 0;
  remove_error_ = 0;
}

std::uint64_t FaultyFileSystem::refused() const {
  std::lock_guard lock(mu_);
  return refused_;
}

std::vector<FaultyFileSystem::Call> FaultyFileSystem::calls() const {
  std::lock_guard lock(mu_);
  return calls_;
}

void FaultyFileSystem::forget_calls() {
  std::lock_guard lock(mu_);
  calls_.clear();
}

// The caller holds mu_, as it does for path_of; the mutex is not taken here.
void FaultyFileSystem::log(std::string op, fs::path path) { calls_.push_back({std::move(op), std::move(path)}); }

// The setting comes as a pointer to member so that it is read under the same lock that logs the
// call. A refused call is logged as well, and 0 means no fault is set.
std::expected<void, int> FaultyFileSystem::log_or_refuse(std::string op, fs::path path, int FaultyFileSystem::*error) {
  std::lock_guard lock(mu_);
  log(std::move(op), std::move(path));
  if (this->*error == 0) return {};
  ++refused_;
  return std::unexpected(this->*error);
}

// Empty for a descriptor that was not opened through this object or is already closed.
fs::path FaultyFileSystem::path_of(int fd) const {
  const auto it = open_files_.find(fd);
  return it == open_files_.end() ? fs::path() : it->second;
}

std::expected<UniqueFd, int> FaultyFileSystem::open(const fs::path& path, int flags, mode_t mode) {
  auto fd = FileSystem::open(path, flags, mode);
  std::lock_guard lock(mu_);
  log("open", path);
  if (fd) open_files_[fd->get()] = path;
  return fd;
}

std::expected<void, int> FaultyFileSystem::close(UniqueFd fd) {
  {
    // The entry goes before the real close: once closed, the number can be handed to another
    // thread's open, whose new entry a later erase would remove.
    std::lock_guard lock(mu_);
    log("close", path_of(fd.get()));
    open_files_.erase(fd.get());
  }
  return FileSystem::close(std::move(fd));
}

std::expected<void, int> FaultyFileSystem::make_folder(const fs::path& path, mode_t mode) {
  {
    std::lock_guard lock(mu_);
    log("make_folder", path);
  }
  return FileSystem::make_folder(path, mode);
}

std::expected<void, int> FaultyFileSystem::sync_folder(const fs::path& folder) {
  if (auto refused = log_or_refuse("sync_folder", folder, &FaultyFileSystem::folder_sync_error_); !refused) {
    return refused;
  }
  return FileSystem::sync_folder(folder);
}

std::expected<void, int> FaultyFileSystem::write(int fd, std::string_view bytes) {
  {
    std::lock_guard lock(mu_);
    log("write", path_of(fd));
    if (writes_limited_) {
      // A write is refused whole, never cut short. With room for 10 bytes, a write of 6 passes and
      // leaves 4, and a write of 5 is then refused and leaves 0.
      if (bytes.size() > write_room_) {
        write_room_ = 0;  // a disk that refused a write stays full
        ++refused_;
        return std::unexpected(write_error_);
      }
      write_room_ -= bytes.size();
    }
  }
  return FileSystem::write(fd, bytes);
}

std::expected<void, int> FaultyFileSystem::sync(int fd) {
  {
    std::lock_guard lock(mu_);
    log("sync", path_of(fd));
    if (sync_error_ != 0) {
      ++refused_;
      return std::unexpected(sync_error_);
    }
  }
  return FileSystem::sync(fd);
}

std::expected<void, int> FaultyFileSystem::rename(const fs::path& from, const fs::path& to) {
  if (auto refused = log_or_refuse("rename", to, &FaultyFileSystem::rename_error_); !refused) return refused;
  return FileSystem::rename(from, to);
}

std::expected<void, int> FaultyFileSystem::rename_no_replace(const fs::path& from, const fs::path& to) {
  // Logged as "rename" with the target path, just as the replacing form is, so the log does not
  // tell the two apart.
  if (auto refused = log_or_refuse("rename", to, &FaultyFileSystem::rename_error_); !refused) return refused;
  return FileSystem::rename_no_replace(from, to);
}

std::expected<void, int> FaultyFileSystem::remove(const fs::path& path) {
  if (auto refused = log_or_refuse("remove", path, &FaultyFileSystem::remove_error_); !refused) return refused;
  return FileSystem::remove(path);
}

}  // namespace velmorrith::support
