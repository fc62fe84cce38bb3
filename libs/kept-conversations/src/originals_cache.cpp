/*
 * Keeps sealed copies of documents in one folder and holds their total size to a byte budget by
 * evicting the least recently opened ones whose base is not pinned. Opening reads "index.json"
 * into index_, settles which files belong to the key and then sweeps the folder; after that each
 * call works from index_ and saves it when it changes. Files are put in place or removed before
 * the index is saved, so an entry can outlive its file, and get drops such an entry when it meets
 * it. The free functions at the top serve the checks and error values, and those at the end
 * measure or delete a whole folder.
 */
#include "velmorrith/kept-conversations/originals_cache.hpp"

#include <fmt/core.h>

#include "key_check.hpp"
#include "velmorrith/support/hash.hpp"
#include "velmorrith/support/random.hpp"
#include "velmorrith/support/try.hpp"

namespace velmorrith::kept_conversations {

namespace fs = std::filesystem;

namespace {

std::unexpected<OriginalsError> io(std::error_code ec) {
  return std::unexpected(OriginalsError{OriginalsError::Kind::Io, 0, 0, ec, {}});
}
// What a and b hold depends on the kind, and OriginalsError::text prints them by that meaning, so
// a new call must pass them in the order text expects.
std::unexpected<OriginalsError> refuse(OriginalsError::Kind kind, std::uint64_t a = 0, std::uint64_t b = 0) {
  return std::unexpected(OriginalsError{kind, a, b, {}, {}});
}

// Only `given` is folded to lower case, so `digest` must already be lower case: "AB" against "ab"
// matches, "ab" against "AB" does not.
bool same_hex_ignoring_case(std::string_view given, std::string_view digest) {
  if (given.size() != digest.size()) return false;
  for (std::size_t i = 0; i < given.size(); ++i) {
    char c = given[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != digest[i]) return false;
  }
  return true;
}

}  // namespace

// The length is compared first, so a wrong size costs no hashing. Without an expected hash the
// length alone decides. When the request carries bytes_sha256 it is used instead of hashing again,
// so it must have been computed over these same bytes.
bool upload_matches(const OriginalsCache::PutRequest& request, std::string_view bytes) {
  if (bytes.size() != request.declared_bytes) return false;
  if (!request.expected_sha256) return true;
  return same_hex_ignoring_case(*request.expected_sha256, request.bytes_sha256 ? hash::to_hex(*request.bytes_sha256)
                                                                               : hash::sha256_hex(bytes));
}

std::string OriginalsError::text() const {
  switch (kind) {
    case Kind::Mismatch: return "the file does not match the one uploaded";
    // Here a is the declared size and b the real one, hence the swapped arguments: 10 declared and
    // 8 received reads "the file is 8 bytes, not the 10 uploaded".
    case Kind::SizeMismatch: return fmt::format("the file is {} bytes, not the {} uploaded", b, a);
    case Kind::TooLarge: return fmt::format("the file ({} bytes) is larger than the cache ({} bytes)", a, b);
    case Kind::NoRoom:
      return fmt::format("files kept for offline use ({} bytes) leave no room in the cache ({} bytes)", a, b);
    case Kind::Io:
      // Filled in by open when a folder stands where "index.json" belongs; other I/O failures show
      // the system's message.
      if (!folder_in_place.empty()) {
        return fmt::format("{} is a folder, where Velmorrith keeps a file of its own. Move that folder out of {} and try again",
                           folder_in_place.string(), folder_in_place.parent_path().string());
      }
      return io.message();
    case Kind::Encrypt: return "the file could not be encrypted";
  }
  return {};
}

// A tenth of the free space, at most 2 GiB. With 5,000,000,000 bytes free the budget is
// 500,000,000; with 30,000,000,000 the tenth is 3,000,000,000 and the cap applies. The division
// rounds down, so fewer than 10 free bytes give 0, and put then refuses every file.
std::uint64_t cache_budget(std::uint64_t free_bytes) {
  constexpr std::uint64_t kMax = 2'147'483'648ull;
  const std::uint64_t tenth = free_bytes / 10;
  return tenth < kMax ? tenth : kMax;
}

std::expected<OriginalsCache, OriginalsError> OriginalsCache::open(const fs::path& folder,
                                                                   std::span<const std::uint8_t> key,
                                                                   RandomFill random, support::FileSystem& fs,
                                                                   std::stop_token stop) {
  if (auto made = support::create_folders(folder, 0777, &fs); !made) {
    return io(std::error_code(made.error(), std::generic_category()));
  }
  auto prepared = SealKey::prepare(key);
  if (!prepared) return refuse(OriginalsError::Kind::Encrypt);
  OriginalsCache cache(folder, std::move(*prepared), random != nullptr ? random : &support::try_fill_random, fs);
  // Before the index is read: a damaged index kept aside must not take the old set's name.
  if (auto e = adopt_old_aside_set(folder, cache.form(), fs)) return io(e);
  auto text = read_index_file(folder);
  if (!text) {
    OriginalsError e{OriginalsError::Kind::Io, 0, 0, text.error(), {}};
    std::error_code ec;
    // symlink_status does not follow links, so this names a real folder only, not a link to one.
    if (fs::is_directory(fs::symlink_status(folder / "index.json", ec))) e.folder_in_place = folder / "index.json";
    return std::unexpected(std::move(e));
  }
  if (*text) {
    if (auto parsed = parse_originals_index(**text)) {
      cache.index_ = std::move(*parsed);
    } else {
      // An index that does not parse is moved out of the way and the cache goes on with an empty
      // one. Failing to move it fails the open, since a later save would replace the damaged file.
      auto aside = keep_index_aside(folder, fs);
      if (!aside) return io(aside.error());
      cache.index_set_aside_at_open_ = std::move(*aside);
    }
  }
  // The key check comes before the sweep because it can add entries to index_ or empty it, and the
  // sweep takes its list of expected files from index_.
  VEL_TRY(cache.settle_key_at_open());
  VEL_TRY(cache.sweep_orphans(stop));
  return cache;
}

// The path function holds `this`, so the form must not outlive this object or be kept across a
// move of it. Callers here build a fresh one each time.
IndexForm<OriginalsCache::Index> OriginalsCache::form() const {
  return {&parse_originals_index, &write_originals_index,
          [this](const std::string& id, const Entry&) { return file_path(id); }};
}

std::expected<void, OriginalsError> OriginalsCache::settle_key_at_open() {
  const auto save = [this]() -> std::error_code {
    // settle_key takes an empty error code as success, so a failed save without a system code is
    // turned into io_error rather than passed on empty.
    if (auto s = save_index(); !s) return s.error().io ? s.error().io : std::make_error_code(std::errc::io_error);
    return {};
  };
  auto settled = settle_key(folder_, key_, kOriginalsVariant, index_, form(), save, *fs_);
  if (!settled) return io(settled.error());
  set_aside_at_open_ = settled->set_aside;
  brought_back_at_open_ = settled->brought_back;
  damaged_set_lists_at_open_ = std::move(settled->damaged_set_lists);
  return {};
}

fs::path OriginalsCache::file_path(std::string_view document_id) const {
  return folder_ / sealed_file_name(kOriginalsVariant, document_id);
}

std::expected<void, OriginalsError> OriginalsCache::sweep_orphans(std::stop_token stop) {
  std::set<fs::path> expected;
  for (const auto& [id, e] : index_.entries) expected.insert(file_path(id));
  if (auto e = sweep_folder(folder_, kOriginalsVariant.extension, expected, index_kept_aside(folder_), stop)) {
    return io(e);
  }
  return {};
}

// The whole index is rewritten on each save. When writing fails, index_ keeps its change and is
// ahead of the file on disk until a later save succeeds.
std::expected<void, OriginalsError> OriginalsCache::save_index() {
  std::string text;
  text.reserve(128);
  text = write_originals_index(index_);
  if (auto e = write_file_atomically(folder_ / "index.json", text, *fs_)) return io(e);
  return {};
}

// Stores a document, replacing an earlier copy under the same id, and returns the ids evicted to
// make room. The size, hash and budget checks come before anything is written, so a refusal there
// leaves the folder and index_ as they were.
std::expected<std::vector<std::string>, OriginalsError> OriginalsCache::put(const PutRequest& r, std::string_view bytes) {
  if (bytes.size() != r.declared_bytes) return refuse(OriginalsError::Kind::SizeMismatch, r.declared_bytes, bytes.size());
  if (!upload_matches(r, bytes)) return refuse(OriginalsError::Kind::Mismatch);
  const std::uint64_t stored = static_cast<std::uint64_t>(bytes.size()) + kSealOverhead;
  if (stored > r.budget) return refuse(OriginalsError::Kind::TooLarge, bytes.size(), r.budget);
  std::uint64_t pinned_bytes = 0;
  // Pinned files cannot be evicted, so they and the new file must fit together. The document's own
  // old entry is left out because this put replaces it. With a budget of 100 and 70 pinned, a
  // stored size of 40 exceeds the remaining 30 and is refused. Once this passes, evicting unpinned
  // files can always reach the budget.
  for (const auto& [id, e] : index_.entries) {
    if (id != r.document_id && index_.pinned.contains(e.knowledge_base_id)) pinned_bytes += e.stored_bytes;
  }
  // Written so that no sum can wrap: pinned + stored > budget.
  if (pinned_bytes > r.budget || stored > r.budget - pinned_bytes) {
    return refuse(OriginalsError::Kind::NoRoom, pinned_bytes, r.budget);
  }
  auto sealed = key_.seal(kOriginalsVariant, r.document_id, bytes, random_);
  if (!sealed) return refuse(OriginalsError::Kind::Encrypt);
  const fs::path path = file_path(r.document_id);
  fs::path temp = path;
  temp.replace_extension("partial");
  auto document = StagedFile::write(temp, *sealed, *fs_);
  if (!document) return io(document.error());
  // Frees the sealed copy, now written to the temporary file, before the index is copied and
  // written.
  sealed.reset();
  document->start_writeback();
  Entry entry{r.knowledge_base_id, bytes.size(), stored, r.now_ms};

  // As in KeptStore::put: the index this put will end with is staged beside the document so
  // that one journal commit carries both, and renamed into place after the document and the
  // eviction only when it is exactly what saving the index then would write.
  Index planned = index_;
  planned.entries.insert_or_assign(r.document_id, entry);
  plan_evictions(planned, r.budget, r.document_id);
  const std::string planned_text = write_originals_index(planned);
  const fs::path index_path = folder_ / "index.json";
  fs::path index_temp = index_path;
  index_temp.replace_extension("partial");
  // Staging the index early only saves time. If writing or flushing it fails, the put still goes
  // on and save_index writes the index at the end.
  std::optional<StagedFile> staged_index;
  if (auto staged = StagedFile::write(index_temp, planned_text, *fs_)) {
    staged->start_writeback();
    staged_index.emplace(std::move(*staged));
  }
  // The document's bytes are flushed before the rename, so its final name does not come to stand
  // for contents that may still be lost.
  if (auto e = document->flush()) return io(e);
  if (staged_index && staged_index->flush()) staged_index.reset();
  // The folder is flushed once, by the index's rename below, for both new names.
  if (auto e = document->rename_to(path, false)) return io(e);

  // index_ changes only now, after the document has its final name; a failure before this leaves
  // the old entry in memory.
  index_.entries.insert_or_assign(r.document_id, std::move(entry));
  auto evicted = evict_to_fit(r.budget, r.document_id);
  VEL_TRY(evicted);
  if (staged_index && write_originals_index(index_) == planned_text) {
    if (auto e = staged_index->rename_to(index_path)) return io(e);
  } else {
    VEL_TRY(save_index());
  }
  return evicted;
}

namespace {

// The next document evict_to_fit takes from `index` (least recently opened, then by id), or
// none while the total fits or nothing can go.
const std::string* next_victim(const OriginalsCache::Index& index, std::uint64_t budget, std::string_view spare) {
  // The total is summed anew on each call, so the loops that erase victims keep no running count.
  // For a budget of 100 with A (60 bytes, opened at 5), B (30, at 9) and a spared C (40), the
  // total is 130 and A goes; the next call finds 70 and stops.
  std::uint64_t total = 0;
  for (const auto& [id, e] : index.entries) total += e.stored_bytes;
  if (total <= budget) return nullptr;
  const std::string* victim = nullptr;
  std::uint64_t victim_time = 0;
  // Entries iterate in id order, so the first of equal times is the smallest id.
  for (const auto& [id, e] : index.entries) {
    // The spared document and pinned bases count towards the total but are never chosen, so the
    // result can be none while the total is still over the budget.
    if (id == spare || index.pinned.contains(e.knowledge_base_id)) continue;
    if (victim == nullptr || e.last_opened_ms < victim_time) {
      victim = &id;
      victim_time = e.last_opened_ms;
    }
  }
  return victim;
}

}  // namespace

// Works on the given index alone and touches no file. It shares next_victim with evict_to_fit, so
// both pick the same documents from equal indexes. The id is copied because the pointer leads into
// the entry being erased.
void OriginalsCache::plan_evictions(Index& index, std::uint64_t budget, std::string_view spare) {
  while (const std::string* victim = next_victim(index, budget, spare)) index.entries.erase(std::string(*victim));
}

// Deletes files and their entries but does not save the index; the caller has to.
std::expected<std::vector<std::string>, OriginalsError> OriginalsCache::evict_to_fit(std::uint64_t budget,
                                                                                    std::string_view spare) {
  std::vector<std::string> evicted;
  while (const std::string* victim = next_victim(index_, budget, spare)) {
    // Copied first, since `victim` points at the key inside the entry erased below.
    std::string id = *victim;
    // The file goes before its entry, so a file that cannot be deleted stays listed and still
    // counts towards the budget.
    if (auto e = remove_file_if_exists(file_path(id))) return io(e);
    index_.entries.erase(id);
    evicted.push_back(std::move(id));
  }
  return evicted;
}

std::expected<OriginalsCache::GetOutcome, OriginalsError> OriginalsCache::get(std::string_view document_id,
                                                                              std::uint64_t now_ms) {
  auto it = index_.entries.find(std::string(document_id));
  if (it == index_.entries.end()) return NotCached{};
  auto file = read_whole_file(file_path(document_id));
  if (!file) {
    // Only a missing file costs the entry its place. Any other read failure may pass, so it is
    // reported and the entry stays.
    if (file.error() != std::errc::no_such_file_or_directory) return io(file.error());
    index_.entries.erase(it);
    VEL_TRY(save_index());
    return Dropped{};
  }
  auto plain = key_.open(kOriginalsVariant, document_id, std::move(*file));
  if (!plain) {
    // The open has checked the key against the cache's files, so this one is damaged: kept
    // aside, not deleted, and out of the index.
    auto aside = keep_unreadable_aside(file_path(document_id), *fs_);
    if (!aside) return io(aside.error());
    // Must come before the erase, which invalidates `it`.
    unreadable_.push_back({std::string(document_id), it->second.knowledge_base_id, std::move(*aside)});
    index_.entries.erase(it);
    VEL_TRY(save_index());
    return Dropped{};
  }
  // This time is what next_victim compares, so a document just read moves to the back of the
  // eviction order. It is saved at once to hold across a restart.
  it->second.last_opened_ms = now_ms;
  VEL_TRY(save_index());
  return Found{std::move(*plain)};
}

// Also deletes a file the index does not name; the index is saved only when an entry was there.
std::expected<void, OriginalsError> OriginalsCache::remove(std::string_view document_id) {
  if (auto e = remove_file_if_exists(file_path(document_id))) return io(e);
  if (index_.entries.erase(std::string(document_id)) > 0) return save_index();
  return {};
}

bool OriginalsCache::contains(std::string_view document_id) const {
  return index_.entries.contains(std::string(document_id));
}

std::vector<std::string> OriginalsCache::pinned() const { return {index_.pinned.begin(), index_.pinned.end()}; }

// Pins belong to a base, not a document, so a base can be pinned before any of its documents are
// stored. Neither pinning nor unpinning evicts anything here, and a call that changes nothing
// writes nothing.
std::expected<void, OriginalsError> OriginalsCache::set_pinned(std::string_view knowledge_base_id, bool pin) {
  const bool changed = pin ? index_.pinned.insert(std::string(knowledge_base_id)).second
                           : index_.pinned.erase(std::string(knowledge_base_id)) > 0;
  if (changed) return save_index();
  return {};
}

std::expected<std::size_t, OriginalsError> OriginalsCache::forget_base(std::string_view knowledge_base_id) {
  // Ids are collected first because erasing entries during the walk would invalidate the iterator.
  std::vector<std::string> ids;
  for (const auto& [id, e] : index_.entries) {
    if (e.knowledge_base_id == knowledge_base_id) ids.push_back(id);
  }
  for (const auto& id : ids) {
    if (auto e = remove_file_if_exists(file_path(id))) return io(e);
    index_.entries.erase(id);
  }
  // The pin goes too, so a pinned base without documents returns 0 yet still needs a save.
  const bool was_pinned = index_.pinned.erase(std::string(knowledge_base_id)) > 0;
  if (ids.empty() && !was_pinned) return 0;
  VEL_TRY(save_index());
  return ids.size();
}

// Adds up the lengths of the regular files in the whole tree. Links met inside it are neither
// counted nor followed, so a link cycle cannot trap the walk. A missing folder counts as 0, and
// any other failure ends the walk with an error instead of a partial sum.
std::expected<std::uint64_t, std::error_code> OriginalsCache::dir_size(const fs::path& folder) {
  std::error_code ec;
  if (!fs::exists(fs::symlink_status(folder, ec))) {
    if (ec && ec != std::errc::no_such_file_or_directory) return std::unexpected(ec);
    return 0;
  }
  // An explicit stack, so a deep tree costs heap, not call stack.
  std::vector<fs::path> pending{folder};
  std::uint64_t total = 0;
  while (!pending.empty()) {
    fs::path dir = std::move(pending.back());
    pending.pop_back();
    fs::directory_iterator it(dir, ec);
    if (ec) return std::unexpected(ec);
    for (; it != fs::directory_iterator(); it.increment(ec)) {
      if (ec) return std::unexpected(ec);
      const fs::file_status st = it->symlink_status(ec);
      if (ec) return std::unexpected(ec);
      if (fs::is_symlink(st)) continue;
      if (fs::is_directory(st)) {
        pending.push_back(it->path());
      } else if (fs::is_regular_file(st)) {
        const auto size = it->file_size(ec);
        if (ec) return std::unexpected(ec);
        total += size;
      }
    }
    // A failed increment turns the iterator into the end iterator and so leaves the loop; without
    // this check the rest of the folder would silently go uncounted.
    if (ec) return std::unexpected(ec);
  }
  return total;
}

std::expected<std::uint64_t, std::error_code> OriginalsCache::remove_folder(const fs::path& folder) {
  std::error_code ec;
  (void)fs::symlink_status(folder, ec);
  if (ec || !fs::exists(fs::symlink_status(folder, ec))) return 0;
  // Measured before the removal, as nothing is left to measure afterwards. A failed measurement
  // stops here with nothing deleted.
  VEL_ASSIGN_OR_RETURN(auto size, dir_size(folder));
  fs::remove_all(folder, ec);
  if (ec) return std::unexpected(ec);
  return size;
}

}  // namespace velmorrith::kept_conversations
