#pragma once
// KeptStore: the kept items (conversations, screenshots, notes) of one workspace, each a sealed
// file in the store's folder and an entry of its "index.json". Per-kind byte caps with eviction
// of the oldest unpinned items, per-kind retention of unpinned items (checked when an operation
// meets them), and pins. The store reads no clock: callers pass now_ms (milliseconds since the
// Unix epoch).
//
// A missing folder, or a missing "index.json" with no sealed file beside it, is a new store,
// without a word: a workspace's first keep. A missing "index.json" beside sealed files is a lost
// list (a sync tool, a disk fault, a restore that missed one file), never an empty one: the list
// is rebuilt from its copy as a damaged one is, every sealed file it then does not name is kept
// aside as "<name>.vkc.unlisted" (never deleted), and the owner told (index_rebuilt_at_open(),
// list_missing). A list that is there is never taken as new: one that does not parse, or a
// folder in its place, is kept aside, the list rebuilt from its copy, and the owner told
// (index_rebuilt_at_open()); the same for a sealed file that does not open (take_unreadable()).
// With a list present, the sweep removes the sealed files it does not name (a put cut short).
//
// Thread safety: none. The owner serialises every use of one store (one operation at a time).

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "velmorrith/kept-conversations/sealed.hpp"

namespace velmorrith::kept_conversations {

enum class ItemKind { Conversation = 0, Screenshot = 1, Note = 2 };

template <class Index>
struct IndexForm;  // how the key check reads and maps an index (internal)

[[nodiscard]] std::string_view wire_name(ItemKind kind);
[[nodiscard]] std::optional<ItemKind> kind_from_wire(std::string_view name);
// Bytes of sealed files a kind may hold in all.
[[nodiscard]] std::uint32_t cap_of(ItemKind kind);
// Age (ms) after which an unpinned item of the kind expires.
[[nodiscard]] std::uint64_t retention_ms(ItemKind kind);

// 1 to 64 bytes of ASCII letters, digits, "-" and "_".
[[nodiscard]] bool is_valid_id(std::string_view id);

struct Meta {
  ItemKind kind = ItemKind::Conversation;
  std::string id;
  std::uint64_t kept_at_ms = 0;
  std::uint32_t turns = 0;
  std::uint64_t stored_bytes = 0;  // sealed file size: content + 32
  bool pinned = false;
  friend bool operator==(const Meta&, const Meta&) = default;
};

// The index in memory, by "<kind wire name>:<id>".
struct Index {
  std::map<std::string, Meta> entries;
};

// "index.json" text, or none when it is not a valid index. Never throws.
[[nodiscard]] std::optional<Index> parse_kept_index(std::string_view text);
[[nodiscard]] std::string write_kept_index(const Index& index);
[[nodiscard]] std::string index_key(ItemKind kind, std::string_view id);

struct KeptError {
  enum class Kind { TooLarge, Io, Seal, InvalidId };
  Kind kind = Kind::Io;
  std::uint64_t size = 0;  // TooLarge: the sealed size refused
  std::uint64_t cap = 0;   // TooLarge: the kind's cap
  std::error_code io;      // Io
  // Io: a folder stands where the store keeps this file (the text then says so in words).
  std::filesystem::path folder_in_place;

  [[nodiscard]] std::string text() const;
  static KeptError too_large(std::uint64_t size, std::uint64_t cap) { return {Kind::TooLarge, size, cap, {}, {}}; }
  static KeptError io_error(std::error_code ec) { return {Kind::Io, 0, 0, ec, {}}; }
  // The I/O error met at `file`: told as a folder in the file's place when one stands there.
  static KeptError io_error_at(std::error_code ec, const std::filesystem::path& file);
  static KeptError seal() { return {Kind::Seal, 0, 0, {}, {}}; }
  static KeptError invalid_id() { return {Kind::InvalidId, 0, 0, {}, {}}; }
};

// The name of the index's second copy beside "index.json", written with every change of the
// index (in place, not flushed: it is what an index damaged at rest is rebuilt from, not a
// journal).
inline constexpr std::string_view kBackupIndexName = "index.json.backup";

// What an open did with an index it found damaged (not a valid index, or a folder in its place),
// or missing beside sealed files (list_missing).
struct IndexRebuilt {
  std::size_t restored = 0;    // entries of the backup copy whose sealed file opened under the key
  std::size_t unreadable = 0;  // sealed files of the folder no restored entry names, left where they are
  std::size_t unlisted = 0;    // with list_missing: those files, kept aside as "<name>.vkc.unlisted"
  std::filesystem::path damaged_list;  // the name the damaged index is kept under; empty when missing
  bool list_missing = false;   // "index.json" was not there, though sealed files were
  bool copy_read = false;      // the backup copy was there and is a valid index
};

// A kept item whose sealed file does not open (the store's key opens its other files, so the file
// is damaged): left out of the index, its file set aside beside the store as
// "<name>.vkc.unreadable" (numbered after the first), never deleted.
struct UnreadableItem {
  ItemKind kind = ItemKind::Conversation;
  std::string id;
  std::uint64_t kept_at_ms = 0;
  std::filesystem::path aside;  // where its file is kept now
  friend bool operator==(const UnreadableItem&, const UnreadableItem&) = default;
};

// The index's copy could not be written as it should: something stood in its place and was set
// aside, and/or the write failed.
struct CopyTrouble {
  std::filesystem::path copy;                     // "index.json.backup" of the store
  std::optional<std::filesystem::path> in_the_way;  // where what stood in the copy's place is kept
  std::error_code error;                          // the write's failure; none when it was written after all
};

class KeptStore {
 public:
  // Creates the folder, prepares the key, reads the index and sweeps leftovers. An index that
  // cannot be parsed (or a folder in its place) is kept aside as "index.json.bad" (numbered after
  // the first) and the index is rebuilt from its backup copy: every entry whose sealed file is
  // there and opens under the key comes back (index_rebuilt_at_open() tells how many, and how
  // many files did not), and an entry whose file is damaged is set aside as a get sets it aside;
  // while a damaged index is kept aside, sealed files the index does not name are kept, so
  // restoring it restores them. A missing index beside sealed files is rebuilt from the copy the
  // same way, and the sealed files it then does not name are kept aside as "<name>.vkc.unlisted"
  // (numbered after the first) instead of swept.
  // The key is checked here, once: when no file of the store opens under it and one fails
  // authentication (a replaced, emptied or new keyring), every file and the index are kept
  // aside in a set of their own ("aside-<n>" in the store's folder), nothing is deleted and the
  // store starts empty under this key (set_aside_at_open() tells it). Files kept aside under
  // another key that open under this one come back, whatever the store holds meanwhile; what it
  // holds under yet another key is kept aside in turn. `stop` (the program's) cuts the sweep of
  // leftovers short once requested: the next open sweeps the rest.
  [[nodiscard]] static std::expected<KeptStore, KeptError> open(const std::filesystem::path& folder,
                                                                std::span<const std::uint8_t> key,
                                                                RandomFill random = nullptr,
                                                                support::FileSystem& fs = support::real_file_system(),
                                                                std::stop_token stop = {});

  // A file that fails to open is damaged (the open has checked the key): its entry goes, the file
  // is set aside (take_unreadable() hands it out) and the item is absent.
  [[nodiscard]] std::expected<std::optional<std::string>, KeptError> get(ItemKind kind, std::string_view id,
                                                                         std::uint64_t now_ms);
  // The ids evicted to make room, in order of eviction.
  [[nodiscard]] std::expected<std::vector<std::string>, KeptError> put(ItemKind kind, std::string_view id,
                                                                       std::uint32_t turns, std::uint64_t now_ms,
                                                                       std::string_view content);
  [[nodiscard]] std::expected<void, KeptError> remove(ItemKind kind, std::string_view id);
  // The number of entries the index held; every sealed, temporary and kept-aside file goes.
  [[nodiscard]] std::expected<std::size_t, KeptError> remove_all();
  // Newest first (equal times by id), at most `limit`, after pruning expired items.
  [[nodiscard]] std::expected<std::vector<Meta>, KeptError> list(ItemKind kind, std::uint64_t now_ms,
                                                                 std::size_t limit);
  // Whether the item exists (after pruning).
  [[nodiscard]] std::expected<bool, KeptError> set_pinned(ItemKind kind, std::string_view id, bool pinned,
                                                          std::uint64_t now_ms);
  [[nodiscard]] std::expected<std::size_t, KeptError> prune_expired(std::uint64_t now_ms);

  // Removes from `index` the items a put's eviction would take from it (kind, cap, the new
  // item's id), in the same order, without touching a file.
  static void plan_evictions(Index& index, ItemKind kind, std::uint64_t cap, std::string_view new_id);

  [[nodiscard]] std::filesystem::path item_path(ItemKind kind, std::string_view id) const;
  [[nodiscard]] std::expected<void, KeptError> sweep_orphans(std::stop_token stop = {});
  [[nodiscard]] const Index& index() const { return index_; }
  [[nodiscard]] const std::filesystem::path& folder() const { return folder_; }
  // Whether the open found the store's files sealed under another key and set them aside.
  [[nodiscard]] bool set_aside_at_open() const { return set_aside_at_open_; }
  // Whether the open brought back files kept aside under this key.
  [[nodiscard]] bool brought_back_at_open() const { return brought_back_at_open_; }
  // The lists of sets kept aside under other keys that the open found damaged and set aside
  // (their files stay in their set's folder): where each list is kept now.
  [[nodiscard]] const std::vector<std::filesystem::path>& damaged_set_lists_at_open() const {
    return damaged_set_lists_at_open_;
  }
  // What the open rebuilt, when it found the index damaged; none when the index was sound.
  [[nodiscard]] const std::optional<IndexRebuilt>& index_rebuilt_at_open() const { return rebuilt_at_open_; }
  // The items found unreadable and set aside (by get, or by the open's rebuild) since the last
  // call, in the order found; each is handed out once.
  [[nodiscard]] std::vector<UnreadableItem> take_unreadable() { return std::exchange(unreadable_, {}); }
  // What befell the index's copy since the last call; a copy that keeps failing is handed out
  // once, until a write of it succeeds again.
  [[nodiscard]] std::optional<CopyTrouble> take_copy_trouble() { return std::exchange(copy_trouble_, std::nullopt); }

 private:
  KeptStore(std::filesystem::path folder, SealKey key, RandomFill random, support::FileSystem& fs)
      : folder_(std::move(folder)), key_(std::move(key)), random_(random), fs_(&fs) {}
  [[nodiscard]] std::expected<std::vector<std::string>, KeptError> evict_to_fit(ItemKind kind, std::uint64_t cap,
                                                                                std::string_view new_id);
  [[nodiscard]] std::optional<std::string> pick_victim(ItemKind kind, std::string_view new_id) const;
  [[nodiscard]] std::expected<void, KeptError> save_index();
  [[nodiscard]] bool expired(const Meta& m, std::uint64_t now_ms) const;
  [[nodiscard]] IndexForm<Index> form() const;
  // Brings back the sets of files kept aside whose files open under key_, and sets the store's
  // own files aside when none of them opens under it.
  [[nodiscard]] std::expected<void, KeptError> settle_key_at_open();
  // Fills the index from its backup copy with the entries whose files open, sets aside the files
  // of its entries that are damaged, and saves it. `damaged_list`: where the damaged index is kept;
  // none when the index is missing, whose unnamed sealed files are then kept aside as unlisted.
  [[nodiscard]] std::expected<void, KeptError> rebuild_index(std::optional<std::filesystem::path> damaged_list);
  // Sets aside the file of `meta`, which does not open, and notes it for take_unreadable().
  [[nodiscard]] std::error_code set_unreadable_aside(const Meta& meta);
  // Writes `text` as the backup copy. A failure leaves the older copy and is not the caller's: it
  // is noted for take_copy_trouble(), and a thing standing in the copy's place is set aside first.
  void write_backup(std::string_view text);

  std::filesystem::path folder_;
  SealKey key_;
  RandomFill random_;
  support::FileSystem* fs_;  // the item and index writes go through it
  Index index_;
  bool set_aside_at_open_ = false;
  bool brought_back_at_open_ = false;
  std::vector<std::filesystem::path> damaged_set_lists_at_open_;
  std::optional<IndexRebuilt> rebuilt_at_open_;
  bool keep_unnamed_at_open_ = false;  // a missing index's unnamed file could not be kept aside
  std::vector<UnreadableItem> unreadable_;
  std::optional<CopyTrouble> copy_trouble_;
  bool copy_failing_ = false;  // the last write of the copy failed (and was noted)
};

}  // namespace velmorrith::kept_conversations
