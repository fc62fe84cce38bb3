#pragma once
// What the user is told of every file the program finds empty, damaged, unreadable or standing
// where a file of its own belongs. Each such file is set aside by the one rule of
// support/set_aside.hpp (never deleted), and each finding is told once, through tell() below.
// One list: the title and words of every such notice are here, so that each says the same
// things (what was found, what the user sees now, where the file is kept, what to do) and names
// a file the same way wherever it is found.
//
//   notice                        found by                                     told when
//   retrieval_found_empty         the start (local-retrieval.sqlite3 empty)    once the start stands
//   sessions_found_empty          the start (private-sessions.sqlite3 empty)   once the start stands
//   kept_list_damaged             a kept store's open (index.json damaged)     at that open
//   kept_list_missing             a kept store's open (index.json missing)     at that open
//   kept_items_unreadable         a kept get, a list's reads, a rebuild        after that command
//   kept_copy_trouble             a write of the kept list's copy              after that command
//   originals_list_damaged        an originals cache's open                    at that open
//   aside_set_list_damaged        either store's open (a set's index.json)     at that open
//   kept_set_aside_by_key         either store's open (no file opens)          at that open
//   kept_back_by_key              either store's open (a set opens again)      at that open
//   originals_unreadable          an originals get                             after that command
//   update_prefs_reset            a read of update-prefs.json                  at that read
//
// A notice made before a start that then stops is said with its stop message (tell_on_stop):
// the next start finds the new file and has nothing more to tell.
//
// Thread safety: the texts keep no state; tell() may be called from any thread.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>

#include "velmorrith/platform/shell.hpp"
#include "velmorrith/support/set_aside.hpp"

namespace velmorrith::desktop::base {

struct Notice {
  std::string title;
  std::string text;
  friend bool operator==(const Notice&, const Notice&) = default;
};

// ---- the two databases, found empty at start (the file and the name it is kept under)
inline constexpr std::string_view kRetrievalFoundEmptyTitle = "Your folders need granting again";
[[nodiscard]] Notice retrieval_found_empty(const support::SetAside& found);
inline constexpr std::string_view kSessionsFoundEmptyTitle = "Saved sessions could not be read";
[[nodiscard]] Notice sessions_found_empty(const support::SetAside& found);

// ---- kept items
// The list of a workspace's kept items ("index.json" in `folder`) was damaged and is kept as
// `damaged_list`; `restored` items came back from its copy, `left` sealed files it does not name
// were left where they are.
inline constexpr std::string_view kKeptListRebuiltTitle = "Kept items list rebuilt";
inline constexpr std::string_view kKeptListLostTitle = "Kept items could not be listed";
[[nodiscard]] Notice kept_list_damaged(std::size_t restored, std::size_t left, const std::filesystem::path& folder,
                                       const std::filesystem::path& damaged_list);
// The list of a workspace's kept items ("index.json" in `folder`) was missing beside its sealed
// files: `restored` items came back from its copy (`copy_read`: the copy was there and readable),
// `unlisted` sealed files it does not name were kept aside as "<name>.vkc.unlisted", `left` could
// not be moved and were left where they are. The same titles as a damaged list.
[[nodiscard]] Notice kept_list_missing(std::size_t restored, std::size_t unlisted, std::size_t left, bool copy_read,
                                       const std::filesystem::path& folder);

// One kept item whose sealed file does not open, as told.
struct UnreadableKept {
  std::string_view kind;  // "conversation", "screenshot" or "note"
  std::uint64_t kept_at_ms = 0;
  std::filesystem::path aside;  // where its file is kept now
};
inline constexpr std::string_view kKeptItemsUnreadableTitle = "Kept items could not be read";
// The title for one item of `kind` ("A kept note could not be read").
[[nodiscard]] std::string kept_item_unreadable_title(std::string_view kind);
// One notice for all the items one command found (at least one); `folder` is the store's.
[[nodiscard]] Notice kept_items_unreadable(std::span<const UnreadableKept> items, const std::filesystem::path& folder);

// The copy of the kept list ("index.json.backup", what a damaged list is rebuilt from): what stood
// in its place and is kept as `in_the_way`, and/or the write's failure `error`.
inline constexpr std::string_view kKeptCopyMendedTitle = "Copy of the kept items list mended";
inline constexpr std::string_view kKeptCopyNotWrittenTitle = "Copy of the kept items list not saved";
[[nodiscard]] Notice kept_copy_trouble(const std::filesystem::path& copy,
                                       const std::optional<std::filesystem::path>& in_the_way, std::error_code error);

// ---- cached originals
inline constexpr std::string_view kOriginalsListDamagedTitle = "Offline copies list damaged";
[[nodiscard]] Notice originals_list_damaged(const std::filesystem::path& folder,
                                            const std::filesystem::path& damaged_list);
inline constexpr std::string_view kOriginalsUnreadableTitle = "An offline copy could not be read";
// One notice for the documents one command found (at least one), by where each file is kept.
[[nodiscard]] Notice originals_unreadable(std::span<const std::filesystem::path> asides);

// ---- either store: the list of a set of files kept aside under an earlier keyring
// ("aside-<n>/index.json") was damaged and is kept as `damaged_list`.
inline constexpr std::string_view kAsideSetListDamagedTitle = "Items set aside could not be listed";
[[nodiscard]] Notice aside_set_list_damaged(const std::filesystem::path& damaged_list);

// ---- a workspace's stores, opened under a key that opens none of their files (the keyring was
// replaced, emptied or made anew): those files are set aside untouched, as a set that comes back
// with its key; or under the key of such a set (the earlier keyring came back): it is back, and
// with `meanwhile_set_aside` what was kept under the other key is set aside in turn. Told once a
// change, though both stores of the workspace report it.
inline constexpr std::string_view kKeptSetAsideTitle = "Kept items set aside";
[[nodiscard]] Notice kept_set_aside_by_key();
inline constexpr std::string_view kKeptBackTitle = "Kept items back";
[[nodiscard]] Notice kept_back_by_key(bool meanwhile_set_aside);

// ---- update preferences ("update-prefs.json" at `file`): damaged and kept as `aside`, or, with
// no `aside`, unreadable for `cause` and left where it is.
inline constexpr std::string_view kUpdatePrefsResetTitle = "Update preferences reset";
[[nodiscard]] Notice update_prefs_reset(const std::filesystem::path& file,
                                        const std::optional<std::filesystem::path>& aside, std::string_view cause);

// The one road of these notices: a "[DS-01]" diagnostics line, a desktop notification, and the
// program's standard error when no notification service takes it (base/toasts.hpp show_notice).
void tell(platform::shell::App& app, Notice notice);

// The same notice when the start stops before it could be told: one line on the program's
// standard error, beside the stop message ("<title>: <text>").
void tell_on_stop(const Notice& notice);

}  // namespace velmorrith::desktop::base
