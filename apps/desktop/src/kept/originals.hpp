#pragma once
// The managed state of the kept items and originals commands: the two parent folders, the
// workspace key source, and one open store per family (the workspace its commands used last),
// each behind its own poisonable lock. Also the rules the commands share (id check, key error
// texts, the clock), the originals helpers (file names, copies for other programs) and the
// wipe of both stores.
//
// Thread safety: OriginalsState may be used from any thread; each slot's lock is held from the
// opening of its store to the end of the operation. No code holds both slot locks at once.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <string_view>

#include "velmorrith/kept-conversations/kept_store.hpp"
#include "velmorrith/kept-conversations/originals_cache.hpp"
#include "velmorrith/platform/credentials.hpp"
#include "velmorrith/platform/dialog.hpp"
#include "velmorrith/platform/shell.hpp"
#include "velmorrith/support/file_io.hpp"
#include "velmorrith/support/mutex.hpp"

namespace velmorrith::desktop::kept {

struct KeptSlot {
  std::string workspace_id;
  kept_conversations::KeptStore store;
};
struct OriginalsSlot {
  std::string workspace_id;
  kept_conversations::OriginalsCache cache;
};

class OriginalsState {
 public:
  // `app_data_dir` holds "originals" and "kept-conversations"; `local_data_dir` holds
  // "open-copies". Touches no file and asks for no key.
  OriginalsState(const std::filesystem::path& app_data_dir, std::filesystem::path local_data_dir,
                 std::shared_ptr<platform::credentials::CacheKeySource> key_source,
                 std::shared_ptr<platform::dialog::Dialogs> dialogs);

  // Constant after construction.
  const std::filesystem::path app_data_dir;
  const std::filesystem::path originals_dir;
  const std::filesystem::path kept_dir;
  const std::filesystem::path local_data_dir;
  const std::shared_ptr<platform::credentials::CacheKeySource> key_source;
  const std::shared_ptr<platform::dialog::Dialogs> dialogs;

  // The file system the stores and the wipe write through; tests set a faulty one before any
  // command runs.
  support::FileSystem* fs = &support::real_file_system();
  // Set once at start-up, before any command runs: shows the user a title and a line of text
  // (a desktop notification). None in tests that do not listen.
  std::function<void(std::string title, std::string text)> tell_user;
  // The program's stop, set once at start-up: a store's open cuts its sweep of leftovers short
  // on it. Empty in tests that do not stop.
  std::stop_token stop;

  // Each does its own locking.
  support::PoisonableMutex<std::optional<KeptSlot>> kept_slot{"kept conversations lock"};
  support::PoisonableMutex<std::optional<OriginalsSlot>> originals_slot{"originals lock"};

  // Guarded by told_mutex: per workspace, what the user was last told of its earlier items
  // (true: set aside, false: back), whether a note that could not be kept was told of, and the
  // failing copies told of.
  std::mutex told_mutex;
  std::map<std::string, bool, std::less<>> told_set_aside;
  bool told_not_kept = false;
  // The copies of kept lists whose failing writes were told, until one is written again.
  std::set<std::filesystem::path> told_copy_failing;
};

using KeptGuard = support::PoisonableMutex<std::optional<KeptSlot>>::Guard;
using OriginalsGuard = support::PoisonableMutex<std::optional<OriginalsSlot>>::Guard;

// The open store with its slot's lock held; none for "no secure store on this computer"; or the
// error text.
template <class Guard>
using Opened = std::expected<std::optional<Guard>, std::string>;

[[nodiscard]] Opened<KeptGuard> kept_for(OriginalsState& state, std::string_view workspace_id);
[[nodiscard]] Opened<OriginalsGuard> originals_for(OriginalsState& state, std::string_view workspace_id);

// "not an id" when any id is not 1 to 64 ASCII letters, digits, "-" or "_".
[[nodiscard]] std::optional<std::string> check_ids(std::initializer_list<std::string_view> ids);
// The reply text of a failed key request (never called for Unavailable).
[[nodiscard]] std::string originals_error_status(const platform::credentials::KeySourceError& error);
// Milliseconds since 1970 from the system clock; 0 before 1970.
[[nodiscard]] std::uint64_t now_ms();

// Tells the user (base/notices.hpp) what the last operations of a store found damaged and set
// aside (its unreadable items, the trouble of its list's copy), each once; the commands call it
// after every operation, the slot after every open.
void tell_found(OriginalsState& state, kept_conversations::KeptStore& store);
void tell_found(OriginalsState& state, kept_conversations::OriginalsCache& cache);

// The error text of kept_put and note_put when no keyring answers (no secure store), and what
// the user is told: nothing is written without a key kept in the keyring.
inline constexpr std::string_view kNotKeptTitle = "Nothing kept";
inline constexpr std::string_view kNoteNotKeptText =
    "This note was not kept: no keyring (Secret Service) answers on this computer, and kept items are "
    "stored only encrypted under a key the keyring holds. Unlock or set up the desktop's keyring, then keep it again.";
inline constexpr std::string_view kConversationNotKeptText =
    "This conversation was not kept: no keyring (Secret Service) answers on this computer, and kept items are "
    "stored only encrypted under a key the keyring holds. Unlock or set up the desktop's keyring, then keep it again.";

// Tells the user (once a run, in a notification) and the diagnostics that an item could not be
// kept for want of a keyring; the caller answers `text` as the command's error.
void tell_not_kept(OriginalsState& state, std::string_view text);

// ---- originals helpers

// Whether a copy of a file with this (cleaned) name may be opened in another program: its
// extension, without regard to ASCII case, is one of the office and text types.
[[nodiscard]] bool opens_in_other_app(std::string_view name);
// open-copies/<uuid v4>/<name> under `local_data_dir`: folders 0700, the file 0600 and new.
[[nodiscard]] std::expected<std::filesystem::path, std::error_code> make_open_copy(
    const std::filesystem::path& local_data_dir, std::string_view name, std::string_view bytes);
// Starts "xdg-open" with the path; does not wait for it.
[[nodiscard]] std::expected<void, std::string> open_with_shell(const std::filesystem::path& path);

// Removes every kept item and cached original of every workspace and forgets their keys.
[[nodiscard]] std::expected<void, std::string> wipe_kept_and_originals(OriginalsState& state);

// ---- the commands
void kept_put(platform::shell::CommandRequest req);
void kept_get(platform::shell::CommandRequest req);
void kept_list(platform::shell::CommandRequest req);
void kept_remove(platform::shell::CommandRequest req);
void kept_remove_all(platform::shell::CommandRequest req);
void note_put(platform::shell::CommandRequest req);
void note_pin(platform::shell::CommandRequest req);
void note_list(platform::shell::CommandRequest req);
void note_remove(platform::shell::CommandRequest req);
void originals_get(platform::shell::CommandRequest req);
void originals_put(platform::shell::CommandRequest req);
void originals_pin(platform::shell::CommandRequest req);
void originals_pinned(platform::shell::CommandRequest req);
void originals_cached(platform::shell::CommandRequest req);
void originals_forget_base(platform::shell::CommandRequest req);
void originals_cached_bytes(platform::shell::CommandRequest req);
void originals_save_copy(platform::shell::CommandRequest req);
void originals_open_in_app(platform::shell::CommandRequest req);

}  // namespace velmorrith::desktop::kept
