#pragma once
// OriginalsCache: encrypted offline copies of uploaded original files of one workspace, bounded
// by a byte budget, documents of pinned knowledge bases never evicted, the least recently opened
// going first. Each document is a sealed file beside the cache's "index.json".
//
// A missing folder or "index.json" is a new cache, without a word: the open cannot tell a
// workspace's first offline copy from a user who removed the list on purpose, and both start
// from an empty list (whose sweep then removes the sealed files it does not name; each document
// is fetched again when needed). A list that is there is never taken as new: one that does not
// parse is kept aside and the owner told (index_set_aside_at_open()); the same for a sealed file
// that does not open (take_unreadable()).
//
// Thread safety: none. The owner serialises every use of one cache.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <variant>
#include <vector>

#include "velmorrith/kept-conversations/sealed.hpp"
#include "velmorrith/support/hash.hpp"

namespace velmorrith::kept_conversations {

template <class Index>
struct IndexForm;  // how the key check reads and maps an index (internal)

struct OriginalsError {
  enum class Kind { Mismatch, SizeMismatch, TooLarge, NoRoom, Io, Encrypt };
  Kind kind = Kind::Io;
  std::uint64_t a = 0;  // SizeMismatch: declared; TooLarge: the file's bytes; NoRoom: pinned bytes
  std::uint64_t b = 0;  // SizeMismatch: actual; TooLarge, NoRoom: the budget
  std::error_code io;
  // Io: a folder stands where the cache keeps this file (the text then says so in words).
  std::filesystem::path folder_in_place;

  [[nodiscard]] std::string text() const;
};

// A cached original whose sealed file does not open (the cache's key opens its other files, so
// the file is damaged): left out of the index, its file set aside beside the cache as
// "<name>.voc.unreadable" (numbered after the first), never deleted.
struct UnreadableOriginal {
  std::string document_id;
  std::string knowledge_base_id;
  std::filesystem::path aside;  // where its file is kept now
  friend bool operator==(const UnreadableOriginal&, const UnreadableOriginal&) = default;
};

class OriginalsCache {
 public:
  struct Entry {
    std::string knowledge_base_id;
    std::uint64_t bytes = 0;
    std::uint64_t stored_bytes = 0;  // bytes + 32
    std::uint64_t last_opened_ms = 0;
    friend bool operator==(const Entry&, const Entry&) = default;
  };
  struct Index {
    std::map<std::string, Entry> entries;
    std::set<std::string> pinned;
  };
  struct PutRequest {
    std::string document_id;
    std::string knowledge_base_id;
    std::optional<std::string> expected_sha256;
    std::uint64_t declared_bytes = 0;
    std::uint64_t now_ms = 0;
    std::uint64_t budget = 0;
    // The digest of the bytes, already worked out by whoever received them; put hashes the
    // bytes itself when it is empty.
    std::optional<hash::Sha256Digest> bytes_sha256 = std::nullopt;
  };
  struct Found {
    std::string bytes;
  };
  struct NotCached {};
  struct Dropped {};
  using GetOutcome = std::variant<Found, NotCached, Dropped>;

  // Creates the folder, prepares the key, reads the index and sweeps leftovers. An index that
  // cannot be parsed is kept aside as "index.json.bad" (numbered after the first). The key is checked here, once, as
  // KeptStore::open checks it: files that do not open under it are kept aside (nothing is
  // deleted), and files kept aside under another key come back when they open under this one.
  // `stop` (the program's) cuts the sweep of leftovers short once requested: the next open
  // sweeps the rest.
  [[nodiscard]] static std::expected<OriginalsCache, OriginalsError> open(const std::filesystem::path& folder,
                                                                          std::span<const std::uint8_t> key,
                                                                          RandomFill random = nullptr,
                                                                          support::FileSystem& fs = support::real_file_system(),
                                                                          std::stop_token stop = {});

  // The evicted ids, in order of removal.
  [[nodiscard]] std::expected<std::vector<std::string>, OriginalsError> put(const PutRequest& request,
                                                                            std::string_view bytes);
  // A file that fails to open is damaged (the open has checked the key): its entry goes, the file
  // is set aside (take_unreadable() hands it out) and the document is Dropped.
  [[nodiscard]] std::expected<GetOutcome, OriginalsError> get(std::string_view document_id, std::uint64_t now_ms);
  [[nodiscard]] std::expected<void, OriginalsError> remove(std::string_view document_id);
  [[nodiscard]] bool contains(std::string_view document_id) const;
  [[nodiscard]] std::vector<std::string> pinned() const;
  [[nodiscard]] std::expected<void, OriginalsError> set_pinned(std::string_view knowledge_base_id, bool pin);
  [[nodiscard]] std::expected<std::size_t, OriginalsError> forget_base(std::string_view knowledge_base_id);
  [[nodiscard]] std::expected<std::vector<std::string>, OriginalsError> evict_to_fit(std::uint64_t budget,
                                                                                     std::string_view spare);
  [[nodiscard]] std::expected<void, OriginalsError> save_index();
  // Removes from `index` the documents evict_to_fit (budget, spare) would take from it, without
  // touching a file.
  static void plan_evictions(Index& index, std::uint64_t budget, std::string_view spare);

  [[nodiscard]] std::filesystem::path file_path(std::string_view document_id) const;
  [[nodiscard]] std::expected<void, OriginalsError> sweep_orphans(std::stop_token stop = {});
  [[nodiscard]] const Index& index() const { return index_; }
  // Whether the open found the cache's files sealed under another key and set them aside.
  [[nodiscard]] bool set_aside_at_open() const { return set_aside_at_open_; }
  // Whether the open brought back files kept aside under this key.
  [[nodiscard]] bool brought_back_at_open() const { return brought_back_at_open_; }
  // The lists of sets kept aside under other keys that the open found damaged and set aside
  // (their files stay in their set's folder): where each list is kept now.
  [[nodiscard]] const std::vector<std::filesystem::path>& damaged_set_lists_at_open() const {
    return damaged_set_lists_at_open_;
  }
  // Where the open kept a damaged index aside (the cache then starts empty, its files kept);
  // none when the index was sound or missing.
  [[nodiscard]] const std::optional<std::filesystem::path>& index_set_aside_at_open() const {
    return index_set_aside_at_open_;
  }
  // The documents found unreadable and set aside since the last call; each is handed out once.
  [[nodiscard]] std::vector<UnreadableOriginal> take_unreadable() { return std::exchange(unreadable_, {}); }

  // The bytes the files under `folder` hold; 0 for a missing folder. Links are not followed.
  [[nodiscard]] static std::expected<std::uint64_t, std::error_code> dir_size(const std::filesystem::path& folder);
  // Measures and deletes `folder`; 0 and nothing done when its metadata cannot be read.
  [[nodiscard]] static std::expected<std::uint64_t, std::error_code> remove_folder(const std::filesystem::path& folder);

 private:
  OriginalsCache(std::filesystem::path folder, SealKey key, RandomFill random, support::FileSystem& fs)
      : folder_(std::move(folder)), key_(std::move(key)), random_(random), fs_(&fs) {}
  [[nodiscard]] IndexForm<Index> form() const;
  // As KeptStore::settle_key_at_open.
  [[nodiscard]] std::expected<void, OriginalsError> settle_key_at_open();

  std::filesystem::path folder_;
  SealKey key_;
  RandomFill random_;
  support::FileSystem* fs_;  // the document and index writes go through it
  Index index_;
  bool set_aside_at_open_ = false;
  bool brought_back_at_open_ = false;
  std::vector<std::filesystem::path> damaged_set_lists_at_open_;
  std::optional<std::filesystem::path> index_set_aside_at_open_;
  std::vector<UnreadableOriginal> unreadable_;
};

// The folder measure, under the name the callers use.
[[nodiscard]] inline std::expected<std::uint64_t, std::error_code> dir_size(const std::filesystem::path& folder) {
  return OriginalsCache::dir_size(folder);
}

// Whether `bytes` are what the request says it brings: its declared size and, when it names
// one, its digest (hexadecimal in either case). put refuses bytes that are not.
[[nodiscard]] bool upload_matches(const OriginalsCache::PutRequest& request, std::string_view bytes);

// The budget for a disk with `free_bytes` free: a tenth, at most 2 GiB.
[[nodiscard]] std::uint64_t cache_budget(std::uint64_t free_bytes);

// "index.json" text, or none when it cannot be parsed. Never throws.
[[nodiscard]] std::optional<OriginalsCache::Index> parse_originals_index(std::string_view text);
[[nodiscard]] std::string write_originals_index(const OriginalsCache::Index& index);

}  // namespace velmorrith::kept_conversations
