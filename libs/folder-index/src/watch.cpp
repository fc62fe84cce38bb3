#include "velmorrith/folder-index/watch.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <system_error>
#include <thread>
#include <unordered_map>

#include "velmorrith/support/thread.hpp"
#include "velmorrith/support/unique_fd.hpp"

namespace velmorrith::folder_index {

namespace {

namespace fs = std::filesystem;
using support::UniqueFd;
using Steady = std::chrono::steady_clock;

constexpr std::uint32_t kEvents =
    IN_CREATE | IN_DELETE | IN_MODIFY | IN_CLOSE_WRITE | IN_MOVED_FROM | IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF;
constexpr int kMaxAgeInDebounces = 5;

std::string os_error(int err) { return std::system_category().message(err); }

}  // namespace

struct FolderWatch::Impl {
  fs::path root;  // as the caller passed it
  std::chrono::nanoseconds debounce{};
  UniqueFd inotify;
  UniqueFd stop_event;
  std::optional<support::Receiver<FolderChange>> receiver;
  std::jthread thread;
  std::atomic<bool> overflow_injected{false};

  // Owned by the watch thread once it runs (setup fills them before).
  std::unordered_map<int, fs::path> dirs;  // watch descriptor -> directory path
  FolderChange pending;
  bool has_pending = false;
  Steady::time_point first_event{};
  Steady::time_point last_event{};

  ~Impl() {
    if (thread.joinable()) {
      const std::uint64_t one = 1;
      (void)!::write(stop_event.get(), &one, sizeof one);
      thread.join();
    }
  }

  void note(Steady::time_point now) {
    if (!has_pending) first_event = now;
    has_pending = true;
    last_event = now;
  }

  void add_path(const fs::path& p) {
    pending.paths.push_back(p);
    note(Steady::now());
  }

  void mark_rescan() {
    pending.rescan = true;
    note(Steady::now());
  }

  // How a tree is added: with `report`, every entry found is reported, since its events may
  // have come before the watch existed; with `follow`, a link given as the tree's top is
  // followed (never one below it).
  struct TreeAdd {
    bool report = false;
    bool follow = false;
  };

  // Watches `dir`, then everything below it. The errno of a failed watch of `dir` itself, 0 on
  // success.
  int add_tree(const fs::path& dir, TreeAdd how) {
    const bool report = how.report;
    const std::uint32_t mask = kEvents | IN_ONLYDIR | (how.follow ? 0 : IN_DONT_FOLLOW);
    const int wd = ::inotify_add_watch(inotify.get(), dir.c_str(), mask);
    if (wd < 0) {
      const int err = errno;
      // Out of watches: fall back to a whole-folder catch-up. A directory that went away or was
      // swapped for a link has nothing to watch.
      if (err != ENOENT && err != ENOTDIR && err != ELOOP) mark_rescan();
      return err;
    }
    dirs[wd] = dir;
    DIR* d = ::opendir(dir.c_str());
    if (d == nullptr) return 0;
    std::vector<std::pair<std::string, bool>> entries;
    while (const dirent* e = ::readdir(d)) {
      std::string_view name = e->d_name;
      if (name == "." || name == "..") continue;
      bool is_dir = e->d_type == DT_DIR;
      if (e->d_type == DT_UNKNOWN) {
        struct stat st {};
        is_dir = ::fstatat(::dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
      }
      entries.emplace_back(std::string(name), is_dir);
    }
    ::closedir(d);
    for (const auto& [name, is_dir] : entries) {
      const fs::path child = dir / name;
      if (report) add_path(child);
      if (is_dir) (void)add_tree(child, {.report = report});
    }
    return 0;
  }

  // Drops the watches of a directory that moved away, and of everything below it.
  void forget_tree(const fs::path& dir) {
    const std::string prefix = dir.string() + "/";
    for (auto it = dirs.begin(); it != dirs.end();) {
      const std::string p = it->second.string();
      if (p == dir.string() || p.starts_with(prefix)) {
        ::inotify_rm_watch(inotify.get(), it->first);
        it = dirs.erase(it);
      } else {
        ++it;
      }
    }
  }

  void read_events() {
    alignas(inotify_event) char buf[64 * 1024];
    for (;;) {
      const ssize_t n = ::read(inotify.get(), buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno == EAGAIN) return;
      if (n <= 0) {
        mark_rescan();
        return;
      }
      for (ssize_t off = 0; off < n;) {
        const auto* ev = reinterpret_cast<const inotify_event*>(buf + off);
        off += static_cast<ssize_t>(sizeof(inotify_event) + ev->len);
        handle(*ev);
      }
    }
  }

  void handle(const inotify_event& ev) {
    if (ev.mask & IN_Q_OVERFLOW) {
      mark_rescan();
      return;
    }
    auto it = dirs.find(ev.wd);
    if (it == dirs.end()) return;
    if (ev.mask & IN_IGNORED) {
      dirs.erase(it);
      return;
    }
    const fs::path dir = it->second;
    const fs::path path = ev.len > 0 ? dir / ev.name : dir;
    add_path(path);
    if ((ev.mask & IN_ISDIR) && (ev.mask & (IN_CREATE | IN_MOVED_TO))) (void)add_tree(path, {.report = true});
    if ((ev.mask & IN_ISDIR) && (ev.mask & IN_MOVED_FROM)) forget_tree(path);
    if ((ev.mask & IN_MOVE_SELF) && dir != root) forget_tree(dir);
  }

  void flush_if_due(support::Sender<FolderChange>& sender) {
    if (!has_pending) return;
    const auto now = Steady::now();
    if (now - last_event < debounce && now - first_event < kMaxAgeInDebounces * debounce) return;
    FolderChange batch = std::move(pending);
    pending = {};
    has_pending = false;
    if (batch.paths.empty() && !batch.rescan) return;
    (void)sender.send(std::move(batch));  // a receiver that is gone is ignored
  }

  void run(support::Sender<FolderChange> sender) {
    const auto tick = std::max<std::chrono::nanoseconds>(debounce / 4, std::chrono::milliseconds(1));
    const int tick_ms = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(tick).count());
    for (;;) {
      pollfd fds[2] = {{inotify.get(), POLLIN, 0}, {stop_event.get(), POLLIN, 0}};
      const int r = ::poll(fds, 2, std::max(tick_ms, 1));
      if (r < 0 && errno != EINTR) mark_rescan();
      if (fds[1].revents & POLLIN) return;
      if (fds[0].revents & POLLIN) read_events();
      if (fds[0].revents & (POLLERR | POLLNVAL)) mark_rescan();
      if (overflow_injected.exchange(false)) mark_rescan();
      flush_if_due(sender);
    }
  }
};

FolderWatch::FolderWatch(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
FolderWatch::FolderWatch(FolderWatch&&) noexcept = default;
FolderWatch& FolderWatch::operator=(FolderWatch&&) noexcept = default;
FolderWatch::~FolderWatch() = default;

std::expected<FolderChange, support::RecvTimeoutError> FolderWatch::recv_timeout(std::chrono::nanoseconds timeout) {
  return impl_->receiver->recv_timeout(timeout);
}

std::expected<FolderWatch, WatchError> watch_folder(const fs::path& root, std::chrono::nanoseconds debounce) {
  std::error_code ec;
  const fs::path canonical = fs::canonical(root, ec);
  if (ec) return std::unexpected(WatchError{ec.message()});
  struct stat st {};
  if (::stat(canonical.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    return std::unexpected(WatchError{os_error(ENOTDIR)});
  }

  auto impl = std::make_unique<FolderWatch::Impl>();
  impl->root = root;
  impl->debounce = debounce;
  impl->inotify.reset(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
  if (!impl->inotify) return std::unexpected(WatchError{os_error(errno)});
  impl->stop_event.reset(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
  if (!impl->stop_event) return std::unexpected(WatchError{os_error(errno)});

  // The root is watched as passed (a link to it is followed); nothing below follows links.
  impl->pending.rescan = false;
  if (const int err = impl->add_tree(root, {.follow = true}); err != 0) return std::unexpected(WatchError{os_error(err)});
  // Setup reports nothing; only a watch below the root that could not be added leaves a rescan.

  auto [sender, receiver] = support::make_channel<FolderChange>();
  impl->receiver.emplace(std::move(receiver));
  FolderWatch::Impl* raw = impl.get();
  auto thread = support::spawn_named("folder-watch", [raw, s = std::move(sender)]() mutable { raw->run(std::move(s)); });
  if (!thread) return std::unexpected(WatchError{thread.error().message});
  impl->thread = std::move(*thread);
  return FolderWatch(std::move(impl));
}

namespace testing {
void inject_overflow(FolderWatch& watch) { watch.impl_->overflow_injected = true; }
}  // namespace testing

}  // namespace velmorrith::folder_index
