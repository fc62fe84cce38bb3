#include "velmorrith/folder-index/walk.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <ranges>
#include <array>
#include <atomic>
#include <cerrno>
#include <expected>
#include <map>
#include <memory>
#include <span>
#include <system_error>

#include "ignore.hpp"
#include "velmorrith/support/file_formats.hpp"
#include "velmorrith/support/unicode.hpp"
#include "velmorrith/support/unique_fd.hpp"

namespace velmorrith::folder_index {

namespace {

using support::UniqueFd;
namespace fs = std::filesystem;

constexpr std::array<std::string_view, 12> kDeniedDirectories = {
    "node_modules", ".git", "dist", "build", "target", ".venv", "venv", "__pycache__", ".next", ".nuxt", ".cache",
    "coverage"};
constexpr std::array<std::string_view, 7> kLockFiles = {"package-lock.json", "yarn.lock",     "pnpm-lock.yaml",
                                                        "Cargo.lock",        "poetry.lock",   "Gemfile.lock",
                                                        "composer.lock"};
constexpr std::array<std::string_view, 3> kMinifiedSuffixes = {".min.js", ".min.css", ".bundle.js"};
constexpr std::array<std::string_view, 4> kSecretPrefixes = {".env", "id_rsa", "id_ed25519", "id_ecdsa"};
constexpr std::array<std::string_view, 4> kSecretSuffixes = {".pem", ".pfx", ".p12", ".key"};

std::atomic<std::uint64_t> g_ignore_steps_spent{0};
std::atomic<std::uint64_t> g_ignore_segments_split{0};

std::string os_error(int err) { return std::system_category().message(err); }

bool one_of(std::string_view name, std::span<const std::string_view> list) {
  return std::find(list.begin(), list.end(), name) != list.end();
}

// One directory's ignore patterns, and where that directory lies below the root. The matcher
// belongs to the directory's frame of the walk (or to the check's cache); only directories with
// patterns take part in the chain.
struct Level {
  std::size_t depth = 0;  // segments of the directory's relative path: 0 for the root
  const ignore::Matcher* matcher = nullptr;
};

// The relative path of the entry being judged, grown and cut one name at a time, with its
// segments kept beside it: a folder's entries share their folder's path instead of each holding
// a copy, and nothing is split again for an entry however deep it lies.
class RunningPath {
 public:
  void push(std::string_view name) {
    const std::size_t at = segments_.empty() ? 0 : text_.size() + 1;
    if (at + name.size() > text_.capacity()) {
      // The text moves: the views follow it, once for each doubling.
      std::vector<std::size_t> offsets;
      offsets.reserve(segments_.size());
      for (const std::string_view seg : segments_) offsets.push_back(static_cast<std::size_t>(seg.data() - text_.data()));
      text_.reserve(std::max(at + name.size(), 2 * text_.capacity()));
      for (std::size_t i = 0; i < segments_.size(); ++i) segments_[i] = std::string_view(text_.data() + offsets[i], segments_[i].size());
    }
    if (!segments_.empty()) text_.push_back('/');
    text_.append(name);
    segments_.emplace_back(text_.data() + at, name.size());
    g_ignore_segments_split.fetch_add(1, std::memory_order_relaxed);
  }
  void pop() {
    const std::size_t at = static_cast<std::size_t>(segments_.back().data() - text_.data());
    segments_.pop_back();
    text_.resize(at == 0 ? 0 : at - 1);
  }
  void clear() {
    text_.clear();
    segments_.clear();
  }
  [[nodiscard]] const std::string& text() const { return text_; }
  [[nodiscard]] std::size_t depth() const { return segments_.size(); }
  [[nodiscard]] std::span<const std::string_view> segments() const { return segments_; }
  [[nodiscard]] ignore::Subject subject() const { return ignore::Subject(text_, segments_); }

 private:
  std::string text_;
  std::vector<std::string_view> segments_;
};

// Steps of ignore matching that entries may still spend past their allowance.
class StepPool {
 public:
  explicit StepPool(std::size_t steps) : left_(steps) {}
  [[nodiscard]] std::size_t left() const { return left_; }
  void spend(std::size_t n) { left_ -= std::min(left_, n); }

 private:
  std::size_t left_;
};

enum class EntryKind { File, Directory, Other };

struct Entry {
  std::string name;
  EntryKind kind = EntryKind::Other;
};

// `path` joined with one name below it, as std::filesystem joins them.
void join(std::string& path, std::string_view name) {
  if (!path.empty() && path.back() != '/') path.push_back('/');
  path.append(name);
}

// The directories of the walk's way down that keep their descriptor open: the deepest ones (and
// the root). A directory above them is opened again from the one below it (its ".."), checked to
// be the directory it was, when the walk climbs back into it; so a folder nested deeper than the
// open-file limit is walked whole, and the walk's descriptors stay a few however deep it goes.
constexpr std::size_t kHeldFolders = 16;

// How many entries a listing reads between two looks at the stop.
constexpr std::size_t kListingEntriesPerStopCheck = 256;

class Walker {
 public:
  Walker(std::span<const FolderRule> rules, WalkResult& out, WalkContent content,
         testing::BeforeOpenHook before_open = nullptr, std::stop_token stop = {},
         const testing::StopLook* looked = nullptr)
      : rules_(rules), out_(out), content_(content), before_open_(before_open), stop_(std::move(stop)), looked_(looked) {}

  // Depth first, with a frame for each directory on the way down held in a list instead of on
  // the call stack, so a folder nested thousands deep costs what its entries cost.
  void walk_root(const fs::path& root) {
    path_ = root.native();
    if (stopped()) return;
    UniqueFd fd(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd) {
      skip(SkipReason::Unreadable, os_error(errno));
      return;
    }
    if (!enter(std::move(fd), 0)) return;
    while (!frames_.empty()) {
      // Looked at before every entry: no entry costs more than one file's read (a hashed file's
      // read looks too, between its blocks) or one entry's bounded matching.
      if (stopped()) return;
      Frame& frame = frames_.back();
      if (frame.next == frame.entries.size()) {
        leave();
        continue;
      }
      const Entry& entry = frame.entries[frame.next++];
      const std::size_t dir_length = path_.size();
      join(path_, entry.name);
      if (!unicode::is_valid_utf8(entry.name)) {
        skip(SkipReason::Unreadable, std::string(kNameNotUtf8));
        path_.resize(dir_length);
        continue;
      }
      rel_.push(entry.name);
      bool decided = true;
      bool entered = false;
      switch (entry.kind) {
        case EntryKind::Other:
          skip(SkipReason::Unreadable, std::string(kNotRegularFile));
          break;
        case EntryKind::Directory:
          decided = directory(frame.fd.get(), entry.name, dir_length, frame.folder_steps, entered);
          break;
        case EntryKind::File:
          decided = file(frame.fd.get(), entry.name, &frame.folder_steps);
          break;
      }
      if (entered) continue;  // the new frame holds the names until it is done
      rel_.pop();
      path_.resize(dir_length);
      if (!decided) {
        // Told as one entry instead of walked in part.
        out_.files.resize(frame.files_before);
        out_.skipped.resize(frame.skipped_before);
        out_.cut_ignore_files.resize(frame.cut_before);
        skip(SkipReason::Unreadable, std::string(kIgnoreRulesTooCostly));
        leave();
      }
    }
  }

  // One named path, as the walk would judge it; see `check_paths`.
  void check_path(int root_fd, const fs::path& root, const std::string& relative, PathsCheck& check) {
    const std::size_t skipped_before = out_.skipped.size();
    const bool gone = !check_path_steps(root_fd, root, relative);
    if (gone) check.gone.push_back(relative);
    for (std::size_t i = skipped_before; i < out_.skipped.size(); ++i) check.refused.push_back(relative);
  }
  // Whether the check of named paths was told to stop (see `stopped`).
  bool check_stopped() { return stopped(); }

 private:
  // A directory being walked: its listing, how far the walk has come through it, and where its
  // entries begin in the lists.
  struct Frame {
    UniqueFd fd;  // closed while the directory is not among the kHeldFolders deepest
    dev_t device = 0;  // the directory's identity, to know it again when it is opened anew
    ino_t inode = 0;
    std::vector<Entry> entries;
    std::size_t next = 0;
    std::unique_ptr<ignore::Matcher> matcher;  // null when its ignore files hold no pattern
    std::size_t parent_length = 0;  // of the running full path, before this directory's name
    bool root = false;
    // What this directory's own entries may spend on matching together; its subdirectories'
    // entries spend from budgets of their own (and all from the walk's).
    StepPool folder_steps{kIgnoreStepsPerFolder};
    std::size_t files_before = 0, skipped_before = 0, cut_before = 0;
    bool lost = false;  // moved away while the walk was below it: what is left of it is not walked
  };

  // Lists the directory open as `fd`, whose path the running paths hold, and makes it the frame
  // walked next. False, and the listing's failure told, when it cannot be listed.
  bool enter(UniqueFd fd, std::size_t parent_length) {
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) {
      skip(SkipReason::Unreadable, os_error(errno));
      return false;
    }
    auto entries = list(fd.get());
    if (!entries) {
      // A listing cut short by the stop is no failure of the directory's.
      if (!stopped_) skip(SkipReason::Unreadable, os_error(entries.error()));
      return false;
    }
    Frame frame;
    frame.device = st.st_dev;
    frame.inode = st.st_ino;
    frame.entries = std::move(*entries);
    frame.parent_length = parent_length;
    frame.root = frames_.empty();
    ignore::Matcher matcher = read_matcher(fd.get(), true);
    if (!matcher.empty()) {
      frame.matcher = std::make_unique<ignore::Matcher>(std::move(matcher));
      push_level(rel_.depth(), frame.matcher.get());
    }
    frame.fd = std::move(fd);
    frame.files_before = out_.files.size();
    frame.skipped_before = out_.skipped.size();
    frame.cut_before = out_.cut_ignore_files.size();
    frames_.push_back(std::move(frame));
    if (frames_.size() > kHeldFolders + 1) frames_[frames_.size() - 1 - kHeldFolders].fd.reset();
    return true;
  }

  // Done with the directory on top: its level leaves the chain and its name the running paths,
  // and the directory below it is open again.
  void leave() {
    Frame& frame = frames_.back();
    if (frame.matcher) pop_level();
    if (!frame.root) {
      rel_.pop();
      path_.resize(frame.parent_length);
    }
    const UniqueFd child = std::move(frame.fd);
    frames_.pop_back();
    if (!frames_.empty() && !frames_.back().fd && !frames_.back().lost) reopen_top(child);
  }

  [[nodiscard]] static bool same_directory(int fd, const Frame& frame) {
    struct stat st {};
    return ::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode) && st.st_dev == frame.device && st.st_ino == frame.inode;
  }

  // Opens the directory on top again, whose descriptor was let go of: as the ".." of the
  // directory just left (`child`, when it is still open), else from the root down by name. Each
  // directory on the way must be the one entered before: one moved meanwhile could lead out of
  // the folder. One that is not is reported once, with what of it is left unwalked.
  void reopen_top(const UniqueFd& child) {
    if (child) {
      UniqueFd up(::openat(child.get(), "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
      if (up && same_directory(up.get(), frames_.back())) {
        frames_.back().fd = std::move(up);
        return;
      }
    }
    const std::span<const std::string_view> names = rel_.segments();
    UniqueFd held;
    int at = frames_.front().fd.get();
    for (std::size_t i = 1; i < frames_.size(); ++i) {
      const std::string name(names[i - 1]);
      UniqueFd next(::openat(at, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (!next || !same_directory(next.get(), frames_[i])) {
        lose_from(i);
        return;
      }
      held = std::move(next);
      at = held.get();
    }
    frames_.back().fd = std::move(held);
  }

  // The directories from frames_[first] down are no longer where the walk found them: what is
  // left of them is not walked, and the topmost is reported.
  void lose_from(std::size_t first) {
    const std::size_t length = first + 1 < frames_.size() ? frames_[first + 1].parent_length : path_.size();
    out_.skipped.push_back(SkippedEntry{path_.substr(0, length), SkipReason::Unreadable, std::string(kFolderMoved)});
    for (std::size_t i = first; i < frames_.size(); ++i) {
      frames_[i].next = frames_[i].entries.size();
      frames_[i].lost = true;
    }
  }

  // Whether the walk was told to stop; once it was, it stays stopped.
  bool stopped() {
    if (stopped_) return true;
    if (looked_ != nullptr && *looked_) (*looked_)();
    if (stop_seen(stop_)) stopped_ = out_.stopped = true;
    return stopped_;
  }

  void push_level(std::size_t depth, const ignore::Matcher* matcher) {
    if (matcher->beyond_names()) beyond_names_.push_back(levels_.size());
    levels_.push_back(Level{depth, matcher});
    chain_.push(*matcher);
    chain_patterns_ += matcher->size();
    chain_bytes_ += matcher->bytes();
  }
  void pop_level() {
    chain_patterns_ -= levels_.back().matcher->size();
    chain_bytes_ -= levels_.back().matcher->bytes();
    chain_.pop();
    levels_.pop_back();
    if (!beyond_names_.empty() && beyond_names_.back() == levels_.size()) beyond_names_.pop_back();
  }
  void clear_levels() {
    levels_.clear();
    chain_.clear();
    beyond_names_.clear();
    chain_patterns_ = chain_bytes_ = 0;
  }

  // The matcher of the directory the running path names, read from `dir_fd` once per check.
  const ignore::Matcher& matcher_of(int dir_fd) {
    auto it = matchers_.find(rel_.text());
    if (it != matchers_.end()) return it->second;
    return matchers_.emplace(rel_.text(), read_matcher(dir_fd, false)).first->second;
  }

  // The matcher of the directory open as `dir_fd` below the chain as it stands: its ".gitignore"
  // and ".ignore", each read up to kIgnoreFileBytes, with no more patterns (and pattern bytes)
  // than the chain has room for. With `report`, an ignore file not used whole is reported under
  // the directory's path, which the running path then holds.
  ignore::Matcher read_matcher(int dir_fd, bool report) {
    const std::size_t limit = chain_patterns_ < kIgnorePatterns ? kIgnorePatterns - chain_patterns_ : 0;
    const std::size_t byte_limit = chain_bytes_ < kIgnorePatternBytes ? kIgnorePatternBytes - chain_bytes_ : 0;
    ignore::Matcher m;
    for (const char* name : {".gitignore", ".ignore"}) {
      bool too_large = false;
      const std::string text = read_ignore_file(dir_fd, name, too_large);
      const bool whole = m.append(text, limit, byte_limit);
      if (report && (too_large || !whole)) {
        std::string path = path_;
        join(path, name);
        out_.cut_ignore_files.push_back(
            CutIgnoreFile{std::move(path), std::string(too_large ? kIgnoreFileTooLarge : kIgnorePatternsCut)});
      }
    }
    return m;
  }

  // False when the path names nothing now; a refusal is recorded as a skipped entry, under the
  // whole path asked.
  bool check_path_steps(int root_fd, const fs::path& root, const std::string& relative) {
    std::vector<std::string> parts;
    for (std::string_view part : std::views::split(std::string_view(relative), '/') |
                                     std::views::transform([](auto r) { return std::string_view(r.begin(), r.end()); })) {
      parts.emplace_back(part);
    }
    // Joined as std::filesystem joins them, so a path asked in a form the walk never gives is
    // told under the same name it was asked by.
    path_ = (root / relative).native();
    for (const std::string& part : parts) {
      // Only the walk's own form names an entry below the root.
      if (part.empty() || part == "." || part == "..") {
        skip(SkipReason::Unreadable, std::string(kNotRegularFile));
        return true;
      }
      if (!unicode::is_valid_utf8(part)) {
        skip(SkipReason::Unreadable, std::string(kNameNotUtf8));
        return true;
      }
    }
    clear_levels();
    rel_.clear();
    if (const ignore::Matcher& m = matcher_of(root_fd); !m.empty()) push_level(0, &m);
    UniqueFd held;
    int dir_fd = root_fd;
    for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
      const std::string& name = parts[i];
      rel_.push(name);
      if (one_of(name, kDeniedDirectories)) {
        skip(SkipReason::Denylisted, name);
        return true;
      }
      const auto dir_ignored = ignored(true, nullptr);
      if (!dir_ignored) {
        skip(SkipReason::Unreadable, std::string(kIgnoreRulesTooCostly));
        return true;
      }
      if (*dir_ignored) {
        skip(SkipReason::GitIgnored);
        return true;
      }
      UniqueFd next(::openat(dir_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (!next) {
        const int err = errno;
        struct stat st {};
        const bool exists = ::fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
        // A directory swapped for a link: what lies behind it is outside the folder, so below
        // the folder the path names nothing (the walk would report only the link itself).
        if (exists && S_ISLNK(st.st_mode)) return false;
        if (err == ENOENT || err == ENOTDIR || !exists) return false;
        skip(SkipReason::Unreadable, os_error(err));
        return true;
      }
      if (const ignore::Matcher& m = matcher_of(next.get()); !m.empty()) push_level(i + 1, &m);
      held = std::move(next);
      dir_fd = held.get();
    }
    const std::string& name = parts.back();
    struct stat st {};
    if (::fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      const int err = errno;
      if (err == ENOENT || err == ENOTDIR) return false;
      skip(SkipReason::Unreadable, os_error(err));
      return true;
    }
    if (S_ISDIR(st.st_mode)) return true;  // its files come as paths of their own
    if (!S_ISREG(st.st_mode)) {
      skip(SkipReason::Unreadable, std::string(kNotRegularFile));
      return true;
    }
    rel_.push(name);
    if (!file(dir_fd, name, nullptr)) skip(SkipReason::Unreadable, std::string(kIgnoreRulesTooCostly));
    return true;
  }

  // The entry the running full path names is left out.
  void skip(SkipReason reason, std::string detail = {}) {
    out_.skipped.push_back(SkippedEntry{path_, reason, std::move(detail)});
  }

  // Whether the entry the running relative path names is ignored: the deepest level with a
  // matching pattern decides. None when the chain's patterns could not tell within what is left
  // of the entry's, its folder's (when given) and the walk's budgets. Each level asks with the
  // part of the path below its directory.
  std::optional<bool> ignored(bool is_dir, StepPool* folder) {
    if (levels_.empty()) return false;
    // Every entry may spend its allowance; what it spends past that comes out of its folder's
    // and the walk's budgets.
    std::size_t extra = std::min(kIgnoreStepsPerEntry - kIgnoreStepsEntryAllowance, walk_steps_.left());
    if (folder != nullptr) extra = std::min(extra, folder->left());
    ignore::Budget budget(kIgnoreStepsEntryAllowance + extra);
    const ignore::Subject path = rel_.subject();
    const auto decide_at = [&](std::size_t i) {
      return levels_[i].matcher->decide(path.tail(levels_[i].depth), is_dir, budget);
    };
    // The deepest level whose patterns keyed by name match; deeper than it, only the levels with
    // other patterns can match, and each is asked in turn from the deepest.
    std::int64_t keyed = -1;
    auto decided = ignore::Matcher::Verdict::TooCostly;
    if (chain_.deepest(path.segments().back(), is_dir, keyed, budget)) {
      decided = ignore::Matcher::Verdict::None;
      for (auto it = beyond_names_.rbegin(); it != beyond_names_.rend() && static_cast<std::int64_t>(*it) > keyed; ++it) {
        decided = decide_at(*it);
        if (decided != ignore::Matcher::Verdict::None) break;
      }
      if (decided == ignore::Matcher::Verdict::None && keyed >= 0) decided = decide_at(static_cast<std::size_t>(keyed));
    }
    std::optional<bool> verdict = false;
    if (decided == ignore::Matcher::Verdict::TooCostly) {
      verdict = std::nullopt;
    } else if (decided != ignore::Matcher::Verdict::None) {
      verdict = decided == ignore::Matcher::Verdict::Ignore;
    }
    const std::size_t over = budget.used() - std::min(budget.used(), kIgnoreStepsEntryAllowance);
    walk_steps_.spend(over);
    if (folder != nullptr) folder->spend(over);
    g_ignore_steps_spent.fetch_add(budget.used(), std::memory_order_relaxed);
    return verdict;
  }

  // An ignore file's text, at most kIgnoreFileBytes of it; `too_large` when there was more, and
  // then the line the limit cuts is dropped too.
  static std::string read_ignore_file(int dir_fd, const char* name, bool& too_large) {
    UniqueFd fd(::openat(dir_fd, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
    if (!fd) return {};
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return {};
    std::string text;
    char buf[16384];
    while (text.size() <= kIgnoreFileBytes) {
      const std::size_t want = std::min(sizeof buf, kIgnoreFileBytes + 1 - text.size());
      const ssize_t n = ::read(fd.get(), buf, want);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      text.append(buf, static_cast<std::size_t>(n));
    }
    if (text.size() > kIgnoreFileBytes) {
      too_large = true;
      const std::size_t nl = text.rfind('\n', kIgnoreFileBytes - 1);
      text.resize(nl == std::string::npos ? 0 : nl + 1);
    }
    return text;
  }

  // The entries of an open directory, or the listing's error. Entries that fail to read are
  // dropped; "." and ".." never appear.
  std::expected<std::vector<Entry>, int> list(int dir_fd) {
    const int copy = ::fcntl(dir_fd, F_DUPFD_CLOEXEC, 0);
    if (copy < 0) return std::unexpected(errno);
    DIR* dir = ::fdopendir(copy);
    if (dir == nullptr) {
      const int err = errno;
      ::close(copy);
      return std::unexpected(err);
    }
    std::vector<Entry> entries;
    for (std::size_t read = 0;; ++read) {
      if (read % kListingEntriesPerStopCheck == kListingEntriesPerStopCheck - 1 && stopped()) {
        ::closedir(dir);
        return std::unexpected(ECANCELED);
      }
      errno = 0;
      const dirent* d = ::readdir(dir);
      if (d == nullptr) break;
      std::string_view name = d->d_name;
      if (name == "." || name == "..") continue;
      Entry e{std::string(name), EntryKind::Other};
      unsigned char type = d->d_type;
      if (type == DT_UNKNOWN) {
        struct stat st {};
        if (::fstatat(dir_fd, d->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        type = S_ISREG(st.st_mode) ? DT_REG : S_ISDIR(st.st_mode) ? DT_DIR : DT_LNK;
      }
      if (type == DT_REG) e.kind = EntryKind::File;
      if (type == DT_DIR) e.kind = EntryKind::Directory;
      entries.push_back(std::move(e));
    }
    ::closedir(dir);
    std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) { return a.name < b.name; });
    return entries;
  }

  // False when the chain's rules cost too much to tell whether the directory is ignored. The
  // running paths name the directory; `entered` when it became the frame walked next, which then
  // holds the names (and may have moved the frame `folder_steps` belongs to: it is not used after).
  bool directory(int parent_fd, const std::string& name, std::size_t parent_length, StepPool& folder_steps,
                 bool& entered) {
    if (one_of(name, kDeniedDirectories)) {
      skip(SkipReason::Denylisted, name);
      return true;
    }
    const auto is_ignored = ignored(true, &folder_steps);
    if (!is_ignored) return false;
    if (*is_ignored) {
      skip(SkipReason::GitIgnored);
      return true;
    }
    if (before_open_ != nullptr) before_open_(fs::path(path_));
    UniqueFd fd(::openat(parent_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd) {
      const int err = errno;
      // Swapped for a link or something that is no directory since the listing.
      if (err == ELOOP || err == ENOTDIR) {
        skip(SkipReason::Unreadable, std::string(kNotRegularFile));
      } else {
        skip(SkipReason::Unreadable, os_error(err));
      }
      return true;
    }
    entered = enter(std::move(fd), parent_length);
    return true;
  }

  // The outcome of the rules: none matched, the last match excludes, or it includes.
  enum class RuleVerdict { None, Exclude, Include };
  RuleVerdict apply_rules(std::string_view relative) const {
    RuleVerdict verdict = RuleVerdict::None;
    for (const FolderRule& rule : rules_) {
      if (rule_matches(rule.pattern, relative)) verdict = rule.exclude ? RuleVerdict::Exclude : RuleVerdict::Include;
    }
    return verdict;
  }

  static bool known_type(std::string_view name) {
    const std::size_t dot = name.rfind('.');
    if (dot == std::string_view::npos || dot == 0) return false;  // ".bashrc" has no extension
    const std::string_view ext = name.substr(dot + 1);
    return support::is_extractable_extension(ext) || support::is_image_extension(ext);
  }

  // False when the chain's rules cost too much to tell whether the file is ignored.
  // The running paths name the file.
  bool file(int dir_fd, const std::string& name, StepPool* folder_steps) {
    const std::string& relative = rel_.text();
    const RuleVerdict rule = rules_.empty() ? RuleVerdict::None : apply_rules(relative);
    if (rule == RuleVerdict::Exclude) {
      skip(SkipReason::UserExcluded);
      return true;
    }
    const bool checked = rule != RuleVerdict::Include;
    if (checked) {
      const auto is_ignored = ignored(false, folder_steps);
      if (!is_ignored) return false;
      if (*is_ignored) {
        skip(SkipReason::GitIgnored);
        return true;
      }
      if (denylisted(name)) return true;
    }

    if (before_open_ != nullptr) before_open_(fs::path(path_));
    UniqueFd fd(::openat(dir_fd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (!fd) {
      const int err = errno;
      skip(SkipReason::Unreadable, err == ELOOP ? std::string(kNotRegularFile) : os_error(err));
      return true;
    }
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) {
      skip(SkipReason::Unreadable, os_error(errno));
      return true;
    }
    if (!S_ISREG(st.st_mode)) {
      skip(SkipReason::Unreadable, std::string(kNotRegularFile));
      return true;
    }

    // The sniff: one read of at most 8,000 bytes, hashed as the start of the content.
    char* const head = buffer_.data();
    std::size_t got = 0;
    while (got < kSniffBytes) {
      const ssize_t n = ::read(fd.get(), head + got, kSniffBytes - got);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        skip(SkipReason::Unreadable, os_error(errno));
        return true;
      }
      if (n == 0) break;
      got += static_cast<std::size_t>(n);
    }
    const std::string_view sniffed(head, got);

    if (checked && binary_or_secret(name, sniffed)) return true;

    if (content_ == WalkContent::SizeOnly) {
      // The size the open file reports; its content past the sniff is not read.
      out_.files.push_back(WalkedFile{path_, relative, std::string(), static_cast<std::uint64_t>(st.st_size)});
      return true;
    }
    hash_rest(fd.get(), sniffed);
    return true;
  }

  // Whether the name is a lock file's or a minified file's, which is skipped as denylisted.
  bool denylisted(const std::string& name) {
    if (one_of(name, kLockFiles)) {
      skip(SkipReason::Denylisted, name);
      return true;
    }
    return skipped_by_suffix(name, kMinifiedSuffixes, SkipReason::Denylisted);
  }

  // Whether the sniffed start shows a binary of no known type, or the name a secret's: either is
  // skipped.
  bool binary_or_secret(const std::string& name, std::string_view sniffed) {
    if (sniffed.find('\0') != std::string_view::npos && !known_type(name)) {
      skip(SkipReason::Binary);
      return true;
    }
    for (std::string_view prefix : kSecretPrefixes) {
      if (name.starts_with(prefix)) {
        skip(SkipReason::SecretFile, std::string(prefix) + "*");
        return true;
      }
    }
    return skipped_by_suffix(name, kSecretSuffixes, SkipReason::SecretFile);
  }

  // Whether the name ends with one of `suffixes`: such a file is skipped for `reason`, with the
  // pattern it matched.
  bool skipped_by_suffix(const std::string& name, std::span<const std::string_view> suffixes, SkipReason reason) {
    for (std::string_view suffix : suffixes) {
      if (name.ends_with(suffix)) {
        skip(reason, "*" + std::string(suffix));
        return true;
      }
    }
    return false;
  }

  // The file's hash and size, from the sniffed start (in the walk's buffer) and the rest of the
  // open file; a read error skips the file instead.
  void hash_rest(int fd, std::string_view sniffed) {
    const std::size_t got = sniffed.size();
    hash::Sha256 sha;
    sha.update(sniffed);
    std::uint64_t size = got;
    // Only a file longer than the sniff is read further, into the same buffer.
    for (;;) {
      if (got < kSniffBytes) break;
      // A stopped walk hands back no file it did not hash whole.
      if (stopped()) return;
      const ssize_t n = ::read(fd, buffer_.data(), buffer_.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        skip(SkipReason::Unreadable, os_error(errno));
        return;
      }
      if (n == 0) break;
      sha.update(std::string_view(buffer_.data(), static_cast<std::size_t>(n)));
      size += static_cast<std::uint64_t>(n);
    }
    out_.files.push_back(WalkedFile{path_, rel_.text(), hash::to_hex(sha.finish()), size});
  }

  std::span<const FolderRule> rules_;
  WalkResult& out_;
  WalkContent content_;
  testing::BeforeOpenHook before_open_;
  std::stop_token stop_;
  const testing::StopLook* looked_;
  bool stopped_ = false;
  std::vector<Frame> frames_;  // the directories from the root down to the one being walked
  std::vector<Level> levels_;  // of those, the ones with ignore patterns: the chain
  ignore::ChainIndex chain_;   // the chain's patterns keyed by name, merged
  std::vector<std::size_t> beyond_names_;  // the levels with other patterns too, ascending
  std::size_t chain_patterns_ = 0, chain_bytes_ = 0;  // the chain's patterns, and their bytes
  std::string path_;  // the entry being judged, as walked: the root joined with the names below it
  RunningPath rel_;   // the same below the root
  StepPool walk_steps_{kIgnoreStepsPerWalk};  // what the whole walk (or check) may still spend
  std::map<std::string, ignore::Matcher, std::less<>> matchers_;  // check_paths: each directory's matcher, read once
  std::vector<char> buffer_ = std::vector<char>(1 << 16);  // reused by every read of the walk
};

// Splits at "/".
std::vector<std::string_view> segments(std::string_view text) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  for (;;) {
    const std::size_t slash = text.find('/', start);
    out.push_back(text.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start));
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return out;
}

bool segment_matches(std::string_view pattern, std::string_view segment) {
  const std::size_t star = pattern.find('*');
  if (star == std::string_view::npos) return pattern == segment;
  const std::string_view prefix = pattern.substr(0, star);
  const std::string_view suffix = pattern.substr(star + 1);  // a second "*" stays literal
  return segment.size() >= prefix.size() + suffix.size() && segment.starts_with(prefix) && segment.ends_with(suffix);
}

// Matches pattern segments [p..] against path segments [s..]; `memo` keeps it polynomial when
// a pattern holds several "**".
bool match_segments(const std::vector<std::string_view>& pat, std::size_t p, const std::vector<std::string_view>& path,
                    std::size_t s, std::vector<signed char>& memo) {
  signed char& known = memo[p * (path.size() + 1) + s];
  if (known >= 0) return known != 0;
  bool result;
  if (p == pat.size()) {
    result = s == path.size();
  } else if (pat[p] == "**") {
    result = match_segments(pat, p + 1, path, s, memo) || (s < path.size() && match_segments(pat, p, path, s + 1, memo));
  } else {
    result = s < path.size() && segment_matches(pat[p], path[s]) && match_segments(pat, p + 1, path, s + 1, memo);
  }
  known = result ? 1 : 0;
  return result;
}

}  // namespace

std::string_view wire_name(SkipReason reason) {
  switch (reason) {
    case SkipReason::GitIgnored: return "git_ignored";
    case SkipReason::Denylisted: return "denylisted";
    case SkipReason::Binary: return "binary";
    case SkipReason::SecretFile: return "secret_pattern";
    case SkipReason::UserExcluded: return "user_excluded";
    case SkipReason::Unreadable: return "unreadable";
  }
  return "unreadable";
}

namespace {

WalkResult walk_with(const fs::path& root, std::span<const FolderRule> rules, WalkContent content,
                     std::stop_token stop, const testing::StopLook* looked) {
  WalkResult out;
  Walker(rules, out, content, nullptr, std::move(stop), looked).walk_root(root);
  return out;
}

PathsCheck check_with(const fs::path& root, std::span<const std::string> relative_paths,
                      std::span<const FolderRule> rules, std::stop_token stop, const testing::StopLook* looked) {
  PathsCheck check;
  if (looked != nullptr && *looked) (*looked)();
  if (stop_seen(stop)) {
    check.walk.stopped = true;
    return check;
  }
  UniqueFd root_fd(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!root_fd) {
    // No folder to judge against: nothing is read, refused or gone.
    check.root_error = os_error(errno);
    return check;
  }
  Walker walker(rules, check.walk, WalkContent::Hash, nullptr, std::move(stop), looked);
  for (const std::string& relative : relative_paths) {
    // Looked at before every path (and between the blocks of a hashed file): a batch of slow
    // opens ends within one of them.
    if (walker.check_stopped()) break;
    walker.check_path(root_fd.get(), root, relative, check);
  }
  return check;
}

}  // namespace

WalkResult walk_folder(const fs::path& root, std::span<const FolderRule> rules, WalkContent content,
                       std::stop_token stop) {
  return walk_with(root, rules, content, std::move(stop), nullptr);
}

PathsCheck check_paths(const fs::path& root, std::span<const std::string> relative_paths,
                       std::span<const FolderRule> rules, std::stop_token stop) {
  return check_with(root, relative_paths, rules, std::move(stop), nullptr);
}

namespace {
thread_local testing::LookingAtStops* t_looking = nullptr;  // the last made of the thread's guards
}  // namespace

bool stop_seen(const std::stop_token& stop) {
  for (testing::LookingAtStops* l = t_looking; l != nullptr; l = l->previous_) {
    if (l->looked_) l->looked_();
  }
  return stop.stop_requested();
}

bool rule_matches(std::string_view pattern, std::string_view relative_path) {
  const auto pat = segments(pattern);
  const auto path = segments(relative_path);
  std::vector<signed char> memo((pat.size() + 1) * (path.size() + 1), -1);
  return match_segments(pat, 0, path, 0, memo);
}

namespace testing {
WalkResult walk_folder_calling(const fs::path& root, BeforeOpenHook before_open) {
  WalkResult out;
  Walker({}, out, WalkContent::Hash, before_open).walk_root(root);
  return out;
}
std::uint64_t ignore_steps_spent() { return g_ignore_steps_spent.load(); }
LookingAtStops::LookingAtStops(StopLook looked) : looked_(std::move(looked)), previous_(t_looking) { t_looking = this; }
LookingAtStops::~LookingAtStops() { t_looking = previous_; }
WalkResult walk_folder_looking(const fs::path& root, WalkContent content, std::stop_token stop, const StopLook& looked) {
  return walk_with(root, {}, content, std::move(stop), &looked);
}
PathsCheck check_paths_looking(const fs::path& root, std::span<const std::string> relative_paths, std::stop_token stop,
                               const StopLook& looked) {
  return check_with(root, relative_paths, {}, std::move(stop), &looked);
}
std::uint64_t ignore_segments_split() { return g_ignore_segments_split.load(); }
}  // namespace testing

}  // namespace velmorrith::folder_index
