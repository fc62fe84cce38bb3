#pragma once
// A debounced, recursive watch of a granted folder, and the clock that tells its watcher thread
// when a wake-up or periodic catch-up is due.
//
// The watch is recursive inotify on one named thread ("folder-watch"), stopped through an
// eventfd when the handle is dropped (the thread is joined there). Each directory gets its own
// watch (IN_ONLYDIR | IN_DONT_FOLLOW below the root); directories that appear or are moved in
// are watched as they appear and their existing entries are reported as paths, so files written
// into a new directory before its watch existed are not lost. A lost-events queue overflow, a
// watch that cannot be added (the system's limit) and read errors set `rescan`, so the watcher
// falls back to a whole-folder catch-up instead of losing changes.
//
// Debounce: events gather into one batch; it is sent at the first tick (a quarter of the
// debounce time) after the debounce time without events, and at the latest five debounce times
// (10 s for the 2 s of a granted folder) after its first event, so a folder that never stops
// changing is still caught up with. Paths are built on the root as the caller passed it, so they
// match the walk's paths even when the root was reached through a link.

#include <chrono>
#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "velmorrith/support/channel.hpp"
#include "velmorrith/support/clock.hpp"

namespace velmorrith::folder_index {

struct FolderChange {
  std::vector<std::filesystem::path> paths;  // in event order, duplicates kept
  bool rescan = false;                       // events were lost: walk the whole folder
  friend bool operator==(const FolderChange&, const FolderChange&) = default;
};

struct WatchError {
  std::string message;
  [[nodiscard]] const std::string& text() const { return message; }
};

class FolderWatch;
namespace testing {
// Makes the running watch behave as if the kernel's event queue had overflowed once.
void inject_overflow(FolderWatch& watch);
}  // namespace testing

class FolderWatch {
 public:
  FolderWatch(FolderWatch&&) noexcept;
  FolderWatch& operator=(FolderWatch&&) noexcept;
  ~FolderWatch();  // stops and joins the watch thread

  // The next batch, or Timeout, or Disconnected once the watch thread has ended.
  std::expected<FolderChange, support::RecvTimeoutError> recv_timeout(std::chrono::nanoseconds timeout);

  struct Impl;

 private:
  friend std::expected<FolderWatch, WatchError> watch_folder(const std::filesystem::path&, std::chrono::nanoseconds);
  friend void testing::inject_overflow(FolderWatch& watch);
  explicit FolderWatch(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// Watches `root` recursively. Fails, with no thread left, when the root does not resolve or
// cannot be watched.
[[nodiscard]] std::expected<FolderWatch, WatchError> watch_folder(const std::filesystem::path& root,
                                                                  std::chrono::nanoseconds debounce);

// Owned by one watcher thread; no lock.
class CatchUpClock {
 public:
  enum class Due { None, Wake, Periodic };
  static constexpr std::chrono::seconds kWakeThreshold{60};
  static constexpr std::chrono::seconds kPeriod{21600};

  // One reading of each clock.
  explicit CatchUpClock(const support::Clock& clock);
  CatchUpClock(support::Clock::MonoTime now, support::Clock::WallTime wall);

  // A wake when the wall clock moved more than 60 s beyond the monotonic clock since the last
  // tick (a suspend); else periodic once 21,600 whole seconds passed since the last catch-up.
  Due tick(support::Clock::MonoTime now, support::Clock::WallTime wall);

 private:
  support::Clock::WallTime last_wall_;
  support::Clock::MonoTime last_catch_up_;
  support::Clock::MonoTime last_tick_;
};

}  // namespace velmorrith::folder_index
