#include "velmorrith/kept-conversations/kept_store.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <algorithm>
#include <set>
#include <fmt/core.h>

#include "key_check.hpp"
#include "velmorrith/support/random.hpp"
#include "velmorrith/support/set_aside.hpp"
#include "velmorrith/support/try.hpp"

namespace velmorrith::kept_conversations {

namespace fs = std::filesystem;

namespace {

std::unexpected<KeptError> io(std::error_code ec) { return std::unexpected(KeptError::io_error(ec)); }
std::unexpected<KeptError> io_at(std::error_code ec, const fs::path& file) {
  return std::unexpected(KeptError::io_error_at(ec, file));
}

bool is_folder(const fs::path& path) {
  std::error_code ec;
  return fs::is_directory(fs::symlink_status(path, ec));
}

std::string name_text(ItemKind kind, std::string_view id) { return index_key(kind, id); }

std::error_code as_error(int e) { return {e, std::generic_category()}; }

}  // namespace

IndexForm<Index> KeptStore::form() const {
  return {&parse_kept_index, &write_kept_index,
          [this](const std::string&, const Meta& m) { return item_path(m.kind, m.id); }};
}

std::string_view wire_name(ItemKind kind) {
  switch (kind) {
    case ItemKind::Conversation: return "conversation";
    case ItemKind::Screenshot: return "screenshot";
    case ItemKind::Note: return "note";
  }
  return "conversation";
}

std::optional<ItemKind> kind_from_wire(std::string_view name) {
  if (name == "conversation") return ItemKind::Conversation;
  if (name == "screenshot") return ItemKind::Screenshot;
  if (name == "note") return ItemKind::Note;
  return std::nullopt;
}

std::uint32_t cap_of(ItemKind kind) {
  switch (kind) {
    case ItemKind::Conversation: return 67'108'864;
    case ItemKind::Screenshot: return 314'572'800;
    case ItemKind::Note: return 16'777'216;
  }
  return 0;
}

std::uint64_t retention_ms(ItemKind kind) {
  return kind == ItemKind::Screenshot ? 2'592'000'000ull : 7'776'000'000ull;
}

bool is_valid_id(std::string_view id) {
  if (id.empty() || id.size() > 64) return false;
  return std::all_of(id.begin(), id.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
  });
}

KeptError KeptError::io_error_at(std::error_code ec, const fs::path& file) {
  KeptError e = io_error(ec);
  if (is_folder(file)) e.folder_in_place = file;
  return e;
}

std::string KeptError::text() const {
  switch (kind) {
    case Kind::TooLarge: return fmt::format("the item ({} bytes) is larger than the store ({} bytes)", size, cap);
    case Kind::Io:
      if (!folder_in_place.empty()) {
        return fmt::format("the store could not be read or written: {} is a folder, where Velmorrith keeps a file of "
                           "its own. Move that folder out of {} and try again",
                           folder_in_place.string(), folder_in_place.parent_path().string());
      }
      return "the store could not be read or written: " + io.message();
    case Kind::Seal: return "the item could not be sealed";
    case Kind::InvalidId: return "not a valid id";
  }
  return {};
}

std::expected<KeptStore, KeptError> KeptStore::open(const fs::path& folder, std::span<const std::uint8_t> key,
                                                    RandomFill random, support::FileSystem& fs,
                                                    std::stop_token stop) {
  if (auto made = support::create_folders(folder, 0777, &fs); !made) return io(as_error(made.error()));
  auto prepared = SealKey::prepare(key);
  if (!prepared) return std::unexpected(KeptError::seal());
  KeptStore store(folder, std::move(*prepared), random != nullptr ? random : &support::try_fill_random, fs);
  // Before the index is read: a damaged index kept aside must not take the old set's name.
  if (auto e = adopt_old_aside_set(folder, store.form(), fs)) return io(e);
  auto text = read_index_file(folder);
  std::optional<fs::path> damaged_list;
  bool list_missing = false;
  if (!text) {
    // A folder where the index belongs is set aside as a damaged index is, so the index can be
    // rebuilt; when it cannot be moved, the open says what stands in the way.
    const fs::path index = folder / "index.json";
    if (!is_folder(index)) return io(text.error());
    auto aside = keep_index_aside(folder, fs);
    if (!aside) return io_at(text.error(), index);
    damaged_list = std::move(*aside);
  } else if (*text) {
    if (auto parsed = parse_kept_index(**text)) {
      store.index_ = std::move(*parsed);
    } else {
      auto aside = keep_index_aside(folder, fs);
      if (!aside) return io(aside.error());
      damaged_list = std::move(*aside);
    }
  } else {
    // No list beside sealed files is a lost list, not a new one: its items are rebuilt from the
    // copy and the rest kept aside, never swept. While a damaged list is kept aside, its files
    // are already kept (and were told of when it was found).
    list_missing = !index_kept_aside(folder) && holds_sealed_file(folder, kKeptVariant.extension);
  }
  if (damaged_list) VEL_TRY(store.rebuild_index(std::move(*damaged_list)));
  if (list_missing) VEL_TRY(store.rebuild_index(std::nullopt));
  VEL_TRY(store.settle_key_at_open());
  VEL_TRY(store.sweep_orphans(stop));
  store.keep_unnamed_at_open_ = false;
  return store;
}

std::expected<void, KeptError> KeptStore::settle_key_at_open() {
  const auto save = [this]() -> std::error_code {
    if (auto r = save_index(); !r) return r.error().io ? r.error().io : std::make_error_code(std::errc::io_error);
    return {};
  };
  auto settled = settle_key(folder_, key_, kKeptVariant, index_, form(), save, *fs_);
  if (!settled) return io(settled.error());
  set_aside_at_open_ = settled->set_aside;
  brought_back_at_open_ = settled->brought_back;
  damaged_set_lists_at_open_ = std::move(settled->damaged_set_lists);
  // The copy of an index that went into a set names nothing the store holds now.
  if (set_aside_at_open_ && index_.entries.empty()) write_backup({});
  return {};
}

std::expected<void, KeptError> KeptStore::rebuild_index(std::optional<fs::path> damaged_list) {
  IndexRebuilt rebuilt;
  rebuilt.list_missing = !damaged_list;
  if (damaged_list) rebuilt.damaged_list = std::move(*damaged_list);
  // The copy's entries whose file is there and does not open: those not even of the sealed form
  // are damaged whatever the key; the others are damaged once a file has opened under this key
  // (before that they may be another key's, and stay as they are).
  std::vector<Meta> misshapen, failed;
  if (auto text = read_whole_file(folder_ / kBackupIndexName)) {
    if (auto backup = parse_kept_index(*text)) {
      rebuilt.copy_read = true;
      for (auto& [key, meta] : backup->entries) {
        auto file = read_whole_file(item_path(meta.kind, meta.id));
        if (!file) continue;
        const std::uint64_t size = file->size();
        const bool sealed_form = has_sealed_form(kKeptVariant, *file);
        if (!key_.open(kKeptVariant, key, std::move(*file))) {
          (sealed_form ? failed : misshapen).push_back(meta);
          continue;
        }
        meta.stored_bytes = size;
        index_.entries.insert_or_assign(key, meta);
      }
    }
  }
  rebuilt.restored = index_.entries.size();
  if (rebuilt.restored > 0) misshapen.insert(misshapen.end(), failed.begin(), failed.end());
  // The same as a get that meets such a file: set aside and told. One that cannot be moved stays
  // where it is, counted below with the files the list does not name.
  for (const Meta& meta : misshapen) (void)set_unreadable_aside(meta);
  std::set<fs::path> named;
  for (const auto& [key, m] : index_.entries) named.insert(item_path(m.kind, m.id));
  std::vector<fs::path> unnamed;
  std::error_code ec;
  for (fs::directory_iterator it(folder_, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    const fs::path& p = it->path();
    if (p.extension() == fmt::format(".{}", kKeptVariant.extension) && !named.contains(p)) unnamed.push_back(p);
  }
  for (const fs::path& p : unnamed) {
    std::error_code type_ec;
    // With no list kept aside to name them, the sweep would take them: each is kept aside under
    // a name of its own instead. One that cannot be moved stays, and this open's sweep keeps it.
    if (rebuilt.list_missing && !fs::is_directory(fs::symlink_status(p, type_ec)) &&
        support::set_aside(p, kUnlistedTag, {}, fs_)) {
      ++rebuilt.unlisted;
      continue;
    }
    ++rebuilt.unreadable;
    if (rebuilt.list_missing) keep_unnamed_at_open_ = true;
  }
  rebuilt_at_open_ = rebuilt;
  // Nothing came back: the backup copy is left as it is (its files may open under a key the
  // keyring hands back later), and the store starts empty with every file kept.
  if (rebuilt.restored == 0) return {};
  return save_index();
}

std::error_code KeptStore::set_unreadable_aside(const Meta& meta) {
  auto aside = keep_unreadable_aside(item_path(meta.kind, meta.id), *fs_);
  if (!aside) return aside.error();
  unreadable_.push_back({meta.kind, meta.id, meta.kept_at_ms, std::move(*aside)});
  return {};
}

namespace {

// Writes `text` over the file at `path` in place, then cuts it to its length: neither a new name
// nor a file cut to nothing, whose data the file system would then push out with the put's own
// flush (a torn copy matters only to an index damaged at the same moment). Nothing but a plain
// file is written: a link is not followed, and a pipe or a folder is refused (ENXIO, EISDIR,
// EINVAL).
std::error_code write_in_place(const fs::path& path, std::string_view text) {
  support::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600));
  if (!fd) return as_error(errno);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return as_error(errno);
  if (!S_ISREG(st.st_mode)) return as_error(EINVAL);
  if (auto w = support::write_all(fd.get(), text); !w) return as_error(w.error());
  if (::ftruncate(fd.get(), static_cast<off_t>(text.size())) != 0) return as_error(errno);
  if (::close(fd.release()) != 0) return as_error(errno);
  return {};
}

// Whether what `open` met at the copy's name is a thing standing in its place (a folder, a link,
// a pipe), not a failure of the disk.
bool in_the_way(std::error_code e) {
  return e == std::errc::is_a_directory || e == std::errc::too_many_symbolic_link_levels ||
         e == std::errc::no_such_device_or_address || e == std::errc::invalid_argument;
}

}  // namespace

void KeptStore::write_backup(std::string_view text) {
  const fs::path path = folder_ / kBackupIndexName;
  // An empty index names nothing to rebuild: no copy is kept of it (only a file is removed).
  if (index_.entries.empty()) {
    if (::unlink(path.c_str()) != 0 && errno != ENOENT && errno != EISDIR && errno != EPERM) {
      if (!copy_failing_) copy_trouble_ = CopyTrouble{path, std::nullopt, as_error(errno)};
      copy_failing_ = true;
    }
    return;
  }
  std::error_code e = write_in_place(path, text);
  std::optional<fs::path> moved;
  if (e && in_the_way(e)) {
    // What stands in the copy's place is set aside like any damaged file, and the copy written.
    if (auto aside = support::set_aside(path, "bad", {}, fs_)) {
      moved = std::move(aside->aside);
      e = write_in_place(path, text);
    }
  }
  if (moved || (e && !copy_failing_)) copy_trouble_ = CopyTrouble{path, std::move(moved), e};
  copy_failing_ = static_cast<bool>(e);
}

fs::path KeptStore::item_path(ItemKind kind, std::string_view id) const {
  return folder_ / sealed_file_name(kKeptVariant, name_text(kind, id));
}

std::expected<void, KeptError> KeptStore::sweep_orphans(std::stop_token stop) {
  std::set<fs::path> expected;
  for (const auto& [key, m] : index_.entries) expected.insert(item_path(m.kind, m.id));
  const bool keep_unnamed = keep_unnamed_at_open_ || index_kept_aside(folder_);
  if (auto e = sweep_folder(folder_, kKeptVariant.extension, expected, keep_unnamed, stop)) return io(e);
  return {};
}

bool KeptStore::expired(const Meta& m, std::uint64_t now_ms) const {
  if (m.pinned) return false;
  const std::uint64_t age = now_ms > m.kept_at_ms ? now_ms - m.kept_at_ms : 0;
  return age > retention_ms(m.kind);
}

std::expected<void, KeptError> KeptStore::save_index() {
  fs::path temp = folder_ / "index.json.partial";
  const std::string text = write_kept_index(index_);
  // The copy first: the index's write flushes the folder, and with it the copy's new name.
  write_backup(text);
  if (auto e = write_via_temp(folder_ / "index.json", temp, text, *fs_)) return io_at(e, folder_ / "index.json");
  return {};
}

std::expected<std::optional<std::string>, KeptError> KeptStore::get(ItemKind kind, std::string_view id,
                                                                    std::uint64_t now_ms) {
  if (!is_valid_id(id)) return std::unexpected(KeptError::invalid_id());
  auto it = index_.entries.find(index_key(kind, id));
  if (it == index_.entries.end()) return std::optional<std::string>();
  if (expired(it->second, now_ms)) {
    VEL_TRY(remove(kind, id));
    return std::optional<std::string>();
  }
  auto file = read_whole_file(item_path(kind, id));
  if (!file) {
    if (file.error() != std::errc::no_such_file_or_directory) return io_at(file.error(), item_path(kind, id));
    index_.entries.erase(it);
    VEL_TRY(save_index());
    return std::optional<std::string>();
  }
  auto plain = key_.open(kKeptVariant, name_text(kind, id), std::move(*file));
  if (!plain) {
    // The open has checked the key against the store's files, so this one is damaged: kept aside,
    // not deleted, and out of the index.
    if (auto e = set_unreadable_aside(it->second)) return io_at(e, item_path(kind, id));
    index_.entries.erase(it);
    VEL_TRY(save_index());
    return std::optional<std::string>();
  }
  return plain;
}

std::expected<std::vector<std::string>, KeptError> KeptStore::put(ItemKind kind, std::string_view id,
                                                                  std::uint32_t turns, std::uint64_t now_ms,
                                                                  std::string_view content) {
  if (!is_valid_id(id)) return std::unexpected(KeptError::invalid_id());
  // The size is known before sealing; refusing first spares sealing a buffer that is dropped.
  const std::uint64_t sealed_size = content.size() + kSealOverhead;
  if (sealed_size > cap_of(kind)) return std::unexpected(KeptError::too_large(sealed_size, cap_of(kind)));
  auto sealed = key_.seal(kKeptVariant, name_text(kind, id), content, random_);
  if (!sealed) return std::unexpected(KeptError::seal());
  const fs::path path = item_path(kind, id);
  fs::path temp = path;
  temp.replace_extension("partial");
  auto item = StagedFile::write(temp, *sealed, *fs_);
  if (!item) return io(item.error());
  sealed.reset();
  item->start_writeback();
  std::string key = index_key(kind, id);
  bool pinned = false;
  if (auto it = index_.entries.find(key); it != index_.entries.end()) pinned = it->second.pinned;
  Meta meta{kind, std::string(id), now_ms, turns, sealed_size, pinned};

  // The index this put will end with goes to its temporary file now, so that the item's flush
  // commits both files' data at once and the index's own flush finds little left to do. Only
  // the timing moves: the index is renamed into place after the item and after the eviction,
  // and only when it is exactly what saving the index then would write; otherwise (or when
  // staging failed, say for want of the space the item's previous version still holds) the
  // index is saved the plain way at the end.
  Index planned = index_;
  planned.entries.insert_or_assign(key, meta);
  plan_evictions(planned, kind, cap_of(kind), id);
  const std::string planned_text = write_kept_index(planned);
  std::optional<StagedFile> staged_index;
  if (auto staged = StagedFile::write(folder_ / "index.json.partial", planned_text, *fs_)) {
    staged->start_writeback();
    staged_index.emplace(std::move(*staged));
  }
  if (auto e = item->flush()) return io(e);
  if (staged_index && staged_index->flush()) staged_index.reset();
  // The folder is flushed once, by the index's rename below, for both new names.
  if (auto e = item->rename_to(path, false)) return io_at(e, path);

  index_.entries.insert_or_assign(std::move(key), std::move(meta));
  auto evicted = evict_to_fit(kind, cap_of(kind), id);
  VEL_TRY(evicted);
  if (staged_index && write_kept_index(index_) == planned_text) {
    write_backup(planned_text);
    if (auto e = staged_index->rename_to(folder_ / "index.json")) return io_at(e, folder_ / "index.json");
  } else {
    VEL_TRY(save_index());
  }
  return evicted;
}

namespace {

// The next item evict_to_fit takes from `index`: unpinned before pinned, older first, then by id.
const Meta* pick_victim_in(const Index& index, ItemKind kind, std::string_view new_id) {
  const Meta* best = nullptr;
  for (const auto& [key, m] : index.entries) {
    if (m.kind != kind || m.id == new_id) continue;
    if (best == nullptr || std::tuple(m.pinned, m.kept_at_ms, std::string_view(m.id)) <
                               std::tuple(best->pinned, best->kept_at_ms, std::string_view(best->id))) {
      best = &m;
    }
  }
  return best;
}

std::uint64_t kind_bytes(const Index& index, ItemKind kind) {
  std::uint64_t sum = 0;
  for (const auto& [key, m] : index.entries) {
    if (m.kind == kind) sum += m.stored_bytes;
  }
  return sum;
}

}  // namespace

void KeptStore::plan_evictions(Index& index, ItemKind kind, std::uint64_t cap, std::string_view new_id) {
  while (kind_bytes(index, kind) > cap) {
    const Meta* victim = pick_victim_in(index, kind, new_id);
    if (victim == nullptr) break;
    index.entries.erase(index_key(kind, victim->id));
  }
}

std::optional<std::string> KeptStore::pick_victim(ItemKind kind, std::string_view new_id) const {
  const Meta* best = pick_victim_in(index_, kind, new_id);
  if (best == nullptr) return std::nullopt;
  return best->id;
}

std::expected<std::vector<std::string>, KeptError> KeptStore::evict_to_fit(ItemKind kind, std::uint64_t cap,
                                                                           std::string_view new_id) {
  std::vector<std::string> evicted;
  for (;;) {
    if (kind_bytes(index_, kind) <= cap) break;
    auto victim = pick_victim(kind, new_id);
    if (!victim) break;
    if (auto e = remove_file_if_exists(item_path(kind, *victim))) return io(e);
    index_.entries.erase(index_key(kind, *victim));
    evicted.push_back(std::move(*victim));
  }
  return evicted;
}

std::expected<void, KeptError> KeptStore::remove(ItemKind kind, std::string_view id) {
  if (!is_valid_id(id)) return std::unexpected(KeptError::invalid_id());
  if (auto e = remove_file_if_exists(item_path(kind, id))) return io_at(e, item_path(kind, id));
  if (index_.entries.erase(index_key(kind, id)) > 0) return save_index();
  return {};
}

std::expected<std::size_t, KeptError> KeptStore::remove_all() {
  std::vector<std::pair<ItemKind, std::string>> noted;
  for (const auto& [key, m] : index_.entries) noted.emplace_back(m.kind, m.id);
  for (const auto& [kind, id] : noted) {
    if (auto e = remove_file_if_exists(item_path(kind, id))) return io(e);
  }
  index_.entries.clear();
  // Everything goes, the files kept aside under other keys too: the sweep then deletes every
  // sealed file.
  if (auto e = remove_aside_files(folder_, kKeptVariant.extension)) return io(e);
  VEL_TRY(sweep_orphans());
  VEL_TRY(save_index());
  return noted.size();
}

std::expected<std::vector<Meta>, KeptError> KeptStore::list(ItemKind kind, std::uint64_t now_ms, std::size_t limit) {
  VEL_TRY(prune_expired(now_ms));
  std::vector<Meta> out;
  for (const auto& [key, m] : index_.entries) {
    if (m.kind == kind) out.push_back(m);
  }
  std::sort(out.begin(), out.end(), [](const Meta& a, const Meta& b) {
    if (a.kept_at_ms != b.kept_at_ms) return a.kept_at_ms > b.kept_at_ms;
    return a.id < b.id;
  });
  if (out.size() > limit) out.resize(limit);
  return out;
}

std::expected<bool, KeptError> KeptStore::set_pinned(ItemKind kind, std::string_view id, bool pinned,
                                                     std::uint64_t now_ms) {
  if (!is_valid_id(id)) return std::unexpected(KeptError::invalid_id());
  VEL_TRY(prune_expired(now_ms));
  auto it = index_.entries.find(index_key(kind, id));
  if (it == index_.entries.end()) return false;
  if (it->second.pinned != pinned) {
    it->second.pinned = pinned;
    VEL_TRY(save_index());
  }
  return true;
}

std::expected<std::size_t, KeptError> KeptStore::prune_expired(std::uint64_t now_ms) {
  std::vector<std::pair<ItemKind, std::string>> noted;
  for (const auto& [key, m] : index_.entries) {
    if (expired(m, now_ms)) noted.emplace_back(m.kind, m.id);
  }
  if (noted.empty()) return 0;
  for (const auto& [kind, id] : noted) {
    if (auto e = remove_file_if_exists(item_path(kind, id))) return io(e);
    index_.entries.erase(index_key(kind, id));
  }
  VEL_TRY(save_index());
  return noted.size();
}

}  // namespace velmorrith::kept_conversations
