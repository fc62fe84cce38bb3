#pragma once
// The registry of running folder watchers: each publishes what it has waiting, so that the
// folder list can show it, and carries the stop flag its thread ends on.
//
// Thread safety: the registry's map is behind its own lock, held only to insert, remove or copy
// entries. A `WatchStatus` is written by its watcher thread and read without a lock; each field
// is a separate atomic, so a reader may see fields of two different turns.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "velmorrith/support/mutex.hpp"
#include "velmorrith/support/thread.hpp"

namespace velmorrith::desktop::retrieval {

// What a watcher has waiting; all zero at start.
struct WatchStatus {
  std::atomic<std::uint64_t> files{0};      // changed paths waiting to be indexed
  std::atomic<bool> whole_folder{false};    // a whole-folder catch-up is waiting
  std::atomic<std::uint8_t> hold{0};        // 0 not held, 1 live session, 2 low battery
};

inline constexpr std::uint8_t kHoldNone = 0;
inline constexpr std::uint8_t kHoldLiveSession = 1;
inline constexpr std::uint8_t kHoldLowBattery = 2;

// Shared between the registry and one watcher thread.
struct WatcherEntry {
  std::shared_ptr<std::atomic<bool>> stop = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<WatchStatus> status = std::make_shared<WatchStatus>();
};

// Source id to its watcher; at most one entry per source.
using WatcherMap = std::map<std::string, WatcherEntry, std::less<>>;

// A watcher thread's handle, kept until the thread has ended (replaced and revoked ones too).
struct WatcherThread {
  std::jthread thread;
  std::shared_ptr<std::atomic<bool>> stop;
  std::shared_ptr<std::atomic<bool>> ended;
};

// A fixed number of slots that work takes while it runs and gives back while it waits, so that a
// burst of such work never runs more of it at once than the machine is sized for. Does its own
// locking.
class RunningSlots {
 public:
  explicit RunningSlots(std::size_t slots) : free_(slots) {}
  // Takes a slot, waiting for one; false (and no slot) once `stop` is requested first.
  [[nodiscard]] bool acquire(const std::stop_token& stop) {
    std::unique_lock lock(mutex_);
    if (!freed_.wait(lock, stop, [&] { return free_ > 0; })) return false;
    --free_;
    return true;
  }
  void release() {
    {
      std::lock_guard lock(mutex_);
      ++free_;
    }
    freed_.notify_one();
  }

 private:
  std::mutex mutex_;
  std::condition_variable_any freed_;
  std::size_t free_;  // guarded by mutex_
};

// Grants whose first pass runs at once, as many as the command runtime has task workers (where
// grants once ran): the others wait for a slot on their own threads. A pass held by a live
// session gives its slot back while it waits.
inline constexpr std::size_t kRunningGrants = 4;

// Folders granted while the embedder was not on this computer: their first pass waits for the
// model and runs by itself when it comes (grants_waiting.hpp). Guarded by `mutex`.
struct EmbedderWaits {
  struct Folder {
    std::filesystem::path root;  // canonical
    std::string display_path;
  };
  std::mutex mutex;
  std::map<std::string, Folder, std::less<>> folders;  // by source id
  bool running = false;  // a "grant-wait" thread looks after them
};

struct WatcherRegistry {
  WatcherRegistry() = default;
  WatcherRegistry(const WatcherRegistry&) = delete;
  WatcherRegistry& operator=(const WatcherRegistry&) = delete;
  ~WatcherRegistry() { stop_all(); }

  // Sets every stop flag and joins every thread; a thread that ends the registry itself (it
  // dropped the last application handle) is left to end on its own. The program's exit calls it
  // before anything a watcher uses is torn down.
  void stop_all() {
    std::vector<WatcherThread> taken;
    {
      std::lock_guard lock(threads_mutex);
      taken = std::move(threads);
    }
    for (auto& t : taken) t.stop->store(true, std::memory_order_release);
    for (auto& t : taken) {
      support::join_unless_self(t.thread);
    }
  }

  // Keeps a started thread and joins those that have ended.
  void keep(WatcherThread started) {
    std::vector<WatcherThread> finished;
    {
      std::lock_guard lock(threads_mutex);
      for (auto it = threads.begin(); it != threads.end();) {
        if (it->ended->load(std::memory_order_acquire)) {
          finished.push_back(std::move(*it));
          it = threads.erase(it);
        } else {
          ++it;
        }
      }
      threads.push_back(std::move(started));
    }
    for (auto& t : finished) {
      support::join_unless_self(t.thread);
    }
  }

  // Threads not yet joined (for tests).
  [[nodiscard]] std::size_t thread_count() {
    std::lock_guard lock(threads_mutex);
    return threads.size();
  }

  support::PoisonableMutex<WatcherMap> entries{"watcher registry lock"};
  // Folders whose grant is running its first pass, with how many grants of each run: the launch
  // catch-up leaves them alone, as it does watched ones.
  support::PoisonableMutex<std::map<std::string, std::size_t, std::less<>>> granting{"granting folders lock"};
  // The slots of grants' first passes that run (`kRunningGrants`).
  RunningSlots grant_slots{kRunningGrants};
  // Folders granted while the embedder is not on this computer (grants_waiting.hpp).
  EmbedderWaits embedder_waits;

 private:
  std::mutex threads_mutex;
  std::vector<WatcherThread> threads;  // guarded by threads_mutex
};

// The folder list's view of a `WatchStatus`.
struct WaitingStatus {
  std::uint64_t files = 0;
  bool whole_folder = false;
  std::optional<std::string> held_for;  // "live_session", "low_battery" or none
  friend bool operator==(const WaitingStatus&, const WaitingStatus&) = default;
};

// The hold reason text of a status's `hold`; none for 0 (and for an unknown value).
[[nodiscard]] inline std::optional<std::string> hold_reason(std::uint8_t hold) {
  if (hold == kHoldLiveSession) return std::string("live_session");
  if (hold == kHoldLowBattery) return std::string("low_battery");
  return std::nullopt;
}

// One entry per watcher whose status has files waiting or a whole-folder catch-up due.
[[nodiscard]] inline std::map<std::string, WaitingStatus, std::less<>> pending_folder_work(const WatcherMap& watchers) {
  std::map<std::string, WaitingStatus, std::less<>> out;
  for (const auto& [id, entry] : watchers) {
    const std::uint64_t files = entry.status->files.load(std::memory_order_acquire);
    const bool whole = entry.status->whole_folder.load(std::memory_order_acquire);
    if (files == 0 && !whole) continue;
    out.emplace(id, WaitingStatus{files, whole, hold_reason(entry.status->hold.load(std::memory_order_acquire))});
  }
  return out;
}

}  // namespace velmorrith::desktop::retrieval
