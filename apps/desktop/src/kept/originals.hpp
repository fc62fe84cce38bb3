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
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "velmorrith/kept-conversations/kept_store.hpp"
#include "velmorrith/kept-conversations/originals_cache.hpp"
#include "velmorrith/platform/credentials.hpp"
#include "velmorrith/platform/dialog.hpp"
#include "velmorrith/platform/shell.hpp"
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

  // Each does its own locking.
  support::PoisonableMutex<std::optional<KeptSlot>> kept_slot{"kept conversations lock"};
  support::PoisonableMutex<std::optional<OriginalsSlot>> originals_slot{"originals lock"};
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

// The text a workspace's stores give when their files exist but their key does not.
inline constexpr std::string_view kKeyMissing = "the key of this workspace is missing or damaged";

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
