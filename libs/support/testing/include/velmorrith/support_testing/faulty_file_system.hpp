#pragma once
// A file system for tests that fails chosen calls and logs every call made through it, in
// order; everything else reaches the disk through the real one (support/file_io.hpp).
//
//   velmorrith::support::FaultyFileSystem disk;
//   disk.fail_writes_after(0);  // a full disk
//   auto written = support::write_file_atomically(path, bytes, {.mode = 0600, .fs = &disk});

#include <sys/types.h>

#include <cerrno>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "velmorrith/support/file_io.hpp"

namespace velmorrith::support {

// A file system that fails chosen calls, for tests; everything else reaches the disk.
// `fail_writes_after(n, e)` acts as a disk with `n` bytes left: the writes that would go past
// them fail with `e` (nothing of such a write is written), as do all later ones. A fault holds
// until `heal()`. Does its own locking.
// It also keeps a log of the calls made through it, refused ones included, in order.
class FaultyFileSystem : public FileSystem {
 public:
  // One call: "open", "write", "sync", "close", "rename", "make_folder", "sync_folder" or
  // "remove", with the path it concerned (the file of an fd call, a rename's new name).
  struct Call {
    std::string op;
    std::filesystem::path path;
    friend bool operator==(const Call&, const Call&) = default;
  };

  void fail_writes_after(std::uint64_t bytes, int error = ENOSPC);
  void fail_syncs(int error = EIO);
  void fail_renames(int error = EIO);
  void fail_folder_syncs(int error = EIO);
  void fail_removes(int error = EIO);
  void heal();
  // How many calls a fault has refused so far.
  [[nodiscard]] std::uint64_t refused() const;
  // The calls made so far, oldest first; forget_calls() empties the log.
  [[nodiscard]] std::vector<Call> calls() const;
  void forget_calls();

  std::expected<UniqueFd, int> open(const std::filesystem::path& path, int flags, mode_t mode) override;
  std::expected<void, int> write(int fd, std::string_view bytes) override;
  std::expected<void, int> sync(int fd) override;
  std::expected<void, int> close(UniqueFd fd) override;
  std::expected<void, int> rename(const std::filesystem::path& from, const std::filesystem::path& to) override;
  // Logged and refused as a rename.
  std::expected<void, int> rename_no_replace(const std::filesystem::path& from, const std::filesystem::path& to) override;
  std::expected<void, int> make_folder(const std::filesystem::path& path, mode_t mode) override;
  std::expected<void, int> sync_folder(const std::filesystem::path& folder) override;
  std::expected<void, int> remove(const std::filesystem::path& path) override;

 private:
  void log(std::string op, std::filesystem::path path);  // REQUIRES: mu_ held
  std::filesystem::path path_of(int fd) const;         // REQUIRES: mu_ held
  // Logs the call; when the fault `error` names is set, counts the refusal and answers it.
  std::expected<void, int> log_or_refuse(std::string op, std::filesystem::path path, int FaultyFileSystem::*error);

  mutable std::mutex mu_;
  // guarded by mu_
  bool writes_limited_ = false;
  std::uint64_t write_room_ = 0;
  int write_error_ = 0;
  int sync_error_ = 0;
  int rename_error_ = 0;
  int folder_sync_error_ = 0;
  int remove_error_ = 0;
  std::uint64_t refused_ = 0;
  std::vector<Call> calls_;
  std::unordered_map<int, std::filesystem::path> open_files_;  // fd -> path, while open
};

}  // namespace velmorrith::support
