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
#include <string_view>
#include <thread>
#include <vector>

#include "retrieval/held_for.hpp"
#include "velmorrith/support/leave_at_exit.hpp"
#include "velmorrith/support/mutex.hpp"
#include "velmorrith/support/thread.hpp"

namespace velmorrith::desktop::retrieval {

// What a watcher has waiting; all zero at start.
struct WatchStatus {
  std::atomic<std::uint64_t> files{0};      // changed paths waiting to be indexed
  std::atomic<bool> whole_folder{false};    // a whole-folder catch-up is waiting
  std::atomic<std::uint8_t> hold{0};        // the reasons that hold it (`held_bit`), 0 none
};

inline constexpr std::uint8_t kHoldNone = 0;
inline constexpr std::uint8_t kHoldLiveSession = held_bit(HeldFor::live_session);
inline constexpr std::uint8_t kHoldLowBattery = held_bit(HeldFor::low_battery);

// Requests a stop on a source when its callback runs: links a stop of the watcher's, or of a
// pass's, to the program's (std::stop_callback<RequestStop>(app.stop_token(), RequestStop{source})).
struct RequestStop {
  std::stop_source source;
  void operator()() noexcept { source.request_stop(); }
};

// Shared between the registry and one watcher thread.
struct WatcherEntry {
  // The watcher's own stop (a revoke, a new grant, the program's exit); its copies share it.
  std::stop_source stop;
  std::shared_ptr<WatchStatus> status = std::make_shared<WatchStatus>();
};

// Source id to its watcher; at most one entry per source.
using WatcherMap = std::map<std::string, WatcherEntry, std::less<>>;

// A watcher thread's handle, kept until the thread has ended (replaced and revoked ones too).
struct WatcherThread {
  std::jthread thread;
  std::stop_source stop;
  std::shared_ptr<std::atomic<bool>> ended;
  // Set for a thread that loads a model: the program's exit may leave it while the model library
  // reads the model (support::LeavableStretch), rather than wait for that read.
  std::shared_ptr<support::ExitLeave> leave = nullptr;
};

// A fixed number of slots that work takes while it runs and gives back while it waits, so that a
// burst of such work never runs more of it at once than the machine is sized for. Each piece of
// work has a place in line by its arrival (`enter`), kept while it gives its slot back: the free
// slots go only to the earliest places that do not run, so work runs in the order it came, work
// that gave its slot back (held by a live session) runs again before any that came after it, and
// the list can tell which work runs first. Does its own locking.
class RunningSlots {
 public:
  explicit RunningSlots(std::size_t slots) : slots_(slots) {}
  // A place in line for work on `id` (a folder's source id); it runs nothing yet.
  [[nodiscard]] std::uint64_t enter(std::string id) {
    std::lock_guard lock(mutex_);
    const std::uint64_t place = next_++;
    places_.emplace(place, Place{std::move(id), false});
    return place;
  }
  // Takes a slot for `place`, waiting until it is among the earliest places without one, as
  // many as there are free slots; false (and no slot) once `stop` is requested first.
  [[nodiscard]] bool acquire(std::uint64_t place, const std::stop_token& stop) {
    std::unique_lock lock(mutex_);
    auto it = places_.find(place);
    if (it == places_.end()) return false;
    const bool got =
        freed_.wait(lock, stop, [&] { return running_ < slots_ && not_running_before(place) < slots_ - running_; });
    if (got) {
      ++running_;
      it->second.running = true;
    }
    lock.unlock();
    // The next place in line may take a slot that is still free, or must stop waiting.
    freed_.notify_all();
    return got;
  }
  // Gives back the slot of `place`, which keeps its place in line.
  void release(std::uint64_t place) {
    {
      std::lock_guard lock(mutex_);
      auto it = places_.find(place);
      if (it == places_.end() || !it->second.running) return;
      it->second.running = false;
      --running_;
    }
    freed_.notify_all();
  }
  // The work of `place` is over: its slot, if it holds one, and its place go.
  // Its slot and its place go in one step, and only then are the waiters woken: a place that
  // waited behind this one may run now, and a wake before the place was gone would leave it
  // waiting with nobody to wake it again.
  void leave(std::uint64_t place) {
    {
      std::lock_guard lock(mutex_);
      auto it = places_.find(place);
      if (it == places_.end()) return;
      if (it->second.running) --running_;
      places_.erase(it);
    }
    freed_.notify_all();
  }

  // What the list says of one folder's work.
  enum class Turn { Running, Next, Later };
  // Per folder with work in line: running (a slot held), next (among the first to take the
  // slots free now, were nothing holding them back) or later (other work runs or comes first).
  // A folder with several pieces of work gets the best of theirs.
  [[nodiscard]] std::map<std::string, Turn, std::less<>> turns() const {
    std::lock_guard lock(mutex_);
    std::map<std::string, Turn, std::less<>> out;
    std::size_t free = slots_ > running_ ? slots_ - running_ : 0;
    auto put = [&out](const std::string& id, Turn t) {
      auto [it, fresh] = out.emplace(id, t);
      if (!fresh && t < it->second) it->second = t;
    };
    for (const auto& [place, p] : places_) {
      if (p.running) {
        put(p.id, Turn::Running);
      } else if (free > 0) {
        --free;
        put(p.id, Turn::Next);
      } else {
        put(p.id, Turn::Later);
      }
    }
    return out;
  }

 private:
  struct Place {
    std::string id;
    bool running = false;
  };
  // The places before `place` without a slot.
  std::size_t not_running_before(std::uint64_t place) const {
    std::size_t n = 0;
    for (auto it = places_.begin(); it != places_.end() && it->first < place; ++it) n += it->second.running ? 0 : 1;
    return n;
  }

  mutable std::mutex mutex_;
  std::condition_variable_any freed_;
  const std::size_t slots_;
  std::size_t running_ = 0;          // guarded by mutex_
  std::uint64_t next_ = 1;           // guarded by mutex_
  std::map<std::uint64_t, Place> places_;  // guarded by mutex_, in arrival order
};

// Grants whose first pass runs at once, as many as the command runtime has task workers (where
// grants once ran): the others wait for a slot on their own threads, in the order they came. A
// pass held by a live session gives its slot back while it waits, and keeps its place.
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

  // Stops every watcher and joins every thread; a thread that ends the registry itself (it
  // dropped the last application handle) is left to end on its own. The program's exit calls it
  // before anything a watcher uses is torn down. `leave_loads`: the process ends without its
  // teardown once the program has ended, so a thread inside a model library's read of its model
  // is left to it instead of waited for (it touches nothing of the program's afterwards).
  void stop_all(bool leave_loads = false) {
    std::vector<WatcherThread> taken;
    {
      std::lock_guard lock(threads_mutex);
      taken = std::move(threads);
    }
    for (auto& t : taken) t.stop.request_stop();
    for (auto& t : taken) {
      if (leave_loads && t.leave && t.thread.joinable() && t.thread.get_id() != std::this_thread::get_id() &&
          t.leave->wait_to_join_or_leave()) {
        t.thread.detach();
        continue;
      }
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
  // Unfinished kept folders the launch catch-up has still to come to, from the program's start
  // until it reaches each; `over` once the catch-up has ended (none is noted after that).
  struct Resuming {
    std::set<std::string, std::less<>> folders;
    bool over = false;
  };
  support::PoisonableMutex<Resuming> resuming{"resuming folders lock"};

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

// The hold reason text of a status's `hold` for `work`; none for 0, and none for reasons that do
// not hold such work back.
[[nodiscard]] inline std::optional<std::string> hold_reason(std::uint8_t hold, FolderWork work) {
  return name_hold(hold, work).held_for;
}

// One entry per watcher whose status has files waiting or a whole-folder catch-up due.
[[nodiscard]] inline std::map<std::string, WaitingStatus, std::less<>> pending_folder_work(const WatcherMap& watchers) {
  std::map<std::string, WaitingStatus, std::less<>> out;
  for (const auto& [id, entry] : watchers) {
    const std::uint64_t files = entry.status->files.load(std::memory_order_acquire);
    const bool whole = entry.status->whole_folder.load(std::memory_order_acquire);
    if (files == 0 && !whole) continue;
    out.emplace(id, WaitingStatus{files, whole, hold_reason(entry.status->hold.load(std::memory_order_acquire),
                                                             FolderWork::waiting_changes)});
  }
  return out;
}

}  // namespace velmorrith::desktop::retrieval
