#include "kept/originals.hpp"

#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>

#include <fmt/core.h>

#include "base/notices.hpp"
#include "velmorrith/platform/process.hpp"
#include "velmorrith/support/diag.hpp"
#include "velmorrith/support/error.hpp"
#include "velmorrith/support/file_io.hpp"
#include "velmorrith/support/try.hpp"
#include "velmorrith/support/unicode.hpp"
#include "velmorrith/support/uuid.hpp"

namespace velmorrith::desktop::kept {

namespace fs = std::filesystem;
namespace kc = kept_conversations;
namespace credentials = platform::credentials;

OriginalsState::OriginalsState(const fs::path& app_data, fs::path local_data,
                               std::shared_ptr<credentials::CacheKeySource> keys,
                               std::shared_ptr<platform::dialog::Dialogs> dialog_service)
    : app_data_dir(app_data),
      originals_dir(app_data / "originals"),
      kept_dir(app_data / "kept-conversations"),
      local_data_dir(std::move(local_data)),
      key_source(std::move(keys)),
      dialogs(std::move(dialog_service)) {}

std::optional<std::string> check_ids(std::initializer_list<std::string_view> ids) {
  for (std::string_view id : ids) {
    if (!kc::is_valid_id(id)) return std::string("not an id");
  }
  return std::nullopt;
}

std::string originals_error_status(const credentials::KeySourceError& error) {
  if (error.kind == credentials::KeySourceError::Kind::Denied) return "key_denied: " + error.message;
  return error.text();
}

std::uint64_t now_ms() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

namespace {

// The workspace's key; none for "no secure store". A missing key, or one of another length (an
// emptied or new keyring), gets a new one: the open that follows sets aside, untouched, what the
// workspace's stores hold under the earlier key, and brings it back when that key returns.
std::expected<std::optional<credentials::Key>, std::string> workspace_key(OriginalsState& state,
                                                                          std::string_view workspace_id) {
  auto made = state.key_source->key_for(workspace_id);
  if (!made) {
    if (made.error().kind == credentials::KeySourceError::Kind::Unavailable) return std::optional<credentials::Key>();
    return std::unexpected(originals_error_status(made.error()));
  }
  return std::optional<credentials::Key>(made->key);
}

// Every set-aside file the stores report reaches the user as a notice of base/notices.hpp.
void tell(OriginalsState& state, base::Notice notice) {
  if (state.tell_user) state.tell_user(std::move(notice.title), std::move(notice.text));
}

// Tells the user what an open did with the workspace's earlier items: set aside (they do not
// open under the keyring's key) or back (its earlier keyring returned). Each change is told once,
// though the workspace's two stores each open and report it.
void tell_key_change(OriginalsState& state, std::string_view workspace_id, bool set_aside, bool brought_back) {
  if (!set_aside && !brought_back) return;
  {
    std::lock_guard lock(state.told_mutex);
    const bool aside_now = !brought_back;
    auto it = state.told_set_aside.find(workspace_id);
    if (it != state.told_set_aside.end() && it->second == aside_now) return;
    state.told_set_aside.insert_or_assign(std::string(workspace_id), aside_now);
  }
  if (brought_back) {
    support::diag("KO-01", "workspace stores brought back: their earlier key returned{}",
                  set_aside ? "; what was kept meanwhile is set aside" : "");
    tell(state, base::kept_back_by_key(set_aside));
    return;
  }
  support::diag("KO-01", "workspace stores set aside: they do not open under the keyring's key");
  tell(state, base::kept_set_aside_by_key());
}

// Tells the user what an open found damaged and set aside: a damaged or missing list of kept
// items (rebuilt from its copy) or a damaged list of cached originals. The open wrote the list again or starts from none, so
// the next one finds nothing to tell: told once.
void tell_damaged_list(OriginalsState& state, const kc::KeptStore& store) {
  for (const fs::path& list : store.damaged_set_lists_at_open()) tell(state, base::aside_set_list_damaged(list));
  const auto& rebuilt = store.index_rebuilt_at_open();
  if (!rebuilt) return;
  if (rebuilt->list_missing) {
    tell(state, base::kept_list_missing(rebuilt->restored, rebuilt->unlisted, rebuilt->unreadable, rebuilt->copy_read,
                                        store.folder()));
    return;
  }
  tell(state, base::kept_list_damaged(rebuilt->restored, rebuilt->unreadable, store.folder(), rebuilt->damaged_list));
}
void tell_damaged_list(OriginalsState& state, const kc::OriginalsCache& cache) {
  for (const fs::path& list : cache.damaged_set_lists_at_open()) tell(state, base::aside_set_list_damaged(list));
  if (const auto& aside = cache.index_set_aside_at_open()) {
    tell(state, base::originals_list_damaged(aside->parent_path(), *aside));
  }
}

// `what` names the store in the text of a failed open ("kept items", "cached originals").
template <class Slot, class Guard, class OpenStore>
Opened<Guard> open_slot(OriginalsState& state, support::PoisonableMutex<std::optional<Slot>>& mutex,
                        const fs::path& parent, std::string_view workspace_id, std::string_view what,
                        OpenStore open_store) {
  auto guard = mutex.lock();
  VEL_TRY(guard);
  if (**guard && (**guard)->workspace_id == workspace_id) return std::optional<Guard>(std::move(*guard));
  // Closed before the key is asked for: a failure below leaves the slot empty.
  (*guard)->reset();
  auto key = workspace_key(state, workspace_id);
  VEL_TRY(key);
  if (!*key) return std::optional<Guard>();
  const fs::path folder = parent / workspace_id;
  auto store = open_store(folder, std::span<const std::uint8_t>(**key));
  sodium_memzero(key->value().data(), key->value().size());
  if (!store) {
    // The folder goes to the diagnostics; the reply says which store could not be used.
    support::diag("KO-03", "the {} in {} could not be opened: {}", what, folder.string(), store.error().text());
    return std::unexpected(fmt::format("could not open the {} of this workspace: {}", what, store.error().text()));
  }
  tell_damaged_list(state, *store);
  tell_found(state, *store);
  tell_key_change(state, workspace_id, store->set_aside_at_open(), store->brought_back_at_open());
  (*guard)->emplace(Slot{std::string(workspace_id), std::move(*store)});
  return std::optional<Guard>(std::move(*guard));
}

}  // namespace

Opened<KeptGuard> kept_for(OriginalsState& state, std::string_view workspace_id) {
  return open_slot<KeptSlot, KeptGuard>(state, state.kept_slot, state.kept_dir, workspace_id, "kept items",
                                        [&state](const fs::path& dir, std::span<const std::uint8_t> key) {
                                          return kc::KeptStore::open(dir, key, nullptr, *state.fs,
                                                                     state.stop);
                                        });
}

Opened<OriginalsGuard> originals_for(OriginalsState& state, std::string_view workspace_id) {
  return open_slot<OriginalsSlot, OriginalsGuard>(state, state.originals_slot, state.originals_dir, workspace_id,
                                                  "cached originals", [&state](const fs::path& dir, std::span<const std::uint8_t> key) {
                                                    return kc::OriginalsCache::open(
                                                        dir, key, nullptr, *state.fs,
                                                        state.stop);
                                                  });
}

void tell_found(OriginalsState& state, kc::KeptStore& store) {
  if (auto items = store.take_unreadable(); !items.empty()) {
    std::vector<base::UnreadableKept> told;
    for (const auto& item : items) told.push_back({kc::wire_name(item.kind), item.kept_at_ms, item.aside});
    tell(state, base::kept_items_unreadable(told, store.folder()));
  }
  if (auto trouble = store.take_copy_trouble()) {
    // A copy that keeps failing is told once a run, though the store is opened again meanwhile.
    {
      std::lock_guard lock(state.told_mutex);
      if (!trouble->error) {
        state.told_copy_failing.erase(trouble->copy);
      } else if (!trouble->in_the_way && !state.told_copy_failing.insert(trouble->copy).second) {
        return;
      } else {
        state.told_copy_failing.insert(trouble->copy);
      }
    }
    tell(state, base::kept_copy_trouble(trouble->copy, trouble->in_the_way, trouble->error));
  }
}

void tell_found(OriginalsState& state, kc::OriginalsCache& cache) {
  auto documents = cache.take_unreadable();
  if (documents.empty()) return;
  std::vector<fs::path> asides;
  for (const auto& d : documents) asides.push_back(d.aside);
  tell(state, base::originals_unreadable(asides));
}

void tell_not_kept(OriginalsState& state, std::string_view text) {
  support::diag("KO-02", "an item was not kept: no OS secure store is available");
  {
    std::lock_guard lock(state.told_mutex);
    if (state.told_not_kept) return;
    state.told_not_kept = true;
  }
  if (state.tell_user) state.tell_user(std::string(kNotKeptTitle), std::string(text));
}

// ---- originals helpers

bool opens_in_other_app(std::string_view name) {
  const auto dot = name.rfind('.');
  if (dot == std::string_view::npos) return false;
  std::string ext(name.substr(dot + 1));
  for (char& c : ext) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  static constexpr std::string_view kTypes[] = {"md", "doc", "docx", "ppt", "pptx", "xls", "xlsx", "csv", "rtf", "txt"};
  return std::find(std::begin(kTypes), std::end(kTypes), ext) != std::end(kTypes);
}

namespace {

std::error_code errno_code() { return {errno, std::generic_category()}; }

// A private folder: created 0700, or an existing real folder (not a link) made 0700.
std::error_code private_folder(const fs::path& dir) {
  if (::mkdir(dir.c_str(), 0700) == 0) return {};
  if (errno != EEXIST) return errno_code();
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0) return errno_code();
  if (!S_ISDIR(st.st_mode)) return std::make_error_code(std::errc::not_a_directory);
  if ((st.st_mode & 0777) != 0700 && ::chmod(dir.c_str(), 0700) != 0) return errno_code();
  return {};
}

}  // namespace

std::expected<fs::path, std::error_code> make_open_copy(const fs::path& local_data_dir, std::string_view name,
                                                         std::string_view bytes) {
  if (auto made = support::create_folders(local_data_dir); !made) {
    return std::unexpected(std::error_code(made.error(), std::generic_category()));
  }
  const fs::path copies = local_data_dir / "open-copies";
  if (auto e = private_folder(copies)) return std::unexpected(e);
  const fs::path folder = copies / support::uuid_v4();
  if (::mkdir(folder.c_str(), 0700) != 0) return std::unexpected(errno_code());
  const fs::path path = folder / std::string(name);
  support::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd) return std::unexpected(errno_code());
  if (auto w = support::write_all(fd.get(), bytes); !w) return std::unexpected(std::error_code(w.error(), std::generic_category()));
  if (::close(fd.release()) != 0) return std::unexpected(errno_code());
  return path;
}

std::expected<void, std::string> open_with_shell(const fs::path& path) {
  return platform::process::launch_detached({"xdg-open", path.string()});
}

// ---- wipe

std::expected<void, std::string> wipe_kept_and_originals(OriginalsState& state) {
  {
    VEL_ASSIGN_OR_RETURN(auto guard, state.kept_slot.lock());
    guard->reset();
    std::error_code ec;
    fs::directory_iterator it(state.kept_dir, ec);
    if (ec && ec != std::errc::no_such_file_or_directory) {
      return std::unexpected("could not read the kept conversations: " + ec.message());
    }
    if (!ec) {
      for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) break;  // an entry that cannot be read is skipped; the deletion below decides
        const std::string name = it->path().filename().string();
        if (unicode::is_valid_utf8(name) && kc::is_valid_id(name)) (void)state.key_source->forget_key(name);
      }
      ec.clear();
      fs::remove_all(state.kept_dir, ec);
      if (ec) return std::unexpected("could not remove the kept conversations: " + ec.message());
      // Flushed: what the user had removed must not come back after a power cut.
      if (auto d = state.fs->sync_folder(state.app_data_dir); !d) {
        return std::unexpected("could not remove the kept conversations: " + support::errno_text(d.error()));
      }
    }
  }
  VEL_ASSIGN_OR_RETURN(auto guard, state.originals_slot.lock());
  guard->reset();
  std::error_code ec;
  fs::directory_iterator it(state.originals_dir, ec);
  if (ec) {
    if (ec == std::errc::no_such_file_or_directory) return {};
    return std::unexpected("could not read the cached originals: " + ec.message());
  }
  bool removed_any = false;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return std::unexpected("could not read the cached originals: " + ec.message());
    const fs::file_status st = it->symlink_status(ec);
    if (ec) return std::unexpected("could not read the cached originals: " + ec.message());
    if (!fs::is_directory(st)) continue;
    auto removed = kc::OriginalsCache::remove_folder(it->path());
    if (!removed) return std::unexpected("could not remove the cached originals: " + removed.error().message());
    removed_any = true;
    const std::string name = it->path().filename().string();
    if (unicode::is_valid_utf8(name) && kc::is_valid_id(name)) (void)state.key_source->forget_key(name);
  }
  if (ec) return std::unexpected("could not read the cached originals: " + ec.message());
  if (removed_any) {
    if (auto d = state.fs->sync_folder(state.originals_dir); !d) {
      return std::unexpected("could not remove the cached originals: " + support::errno_text(d.error()));
    }
  }
  return {};
}

}  // namespace velmorrith::desktop::kept
