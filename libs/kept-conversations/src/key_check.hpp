#pragma once
// Telling a wrong store key from a damaged file, and keeping each key's files apart, shared by
// the two stores.
//
// A sealed file that has its full form (length, magic) and still fails to open is either
// damaged or sealed under another key. One such file among files that open is damage. When
// none of a store's files opens under the current key and at least one fails authentication,
// the key is wrong (a replaced, emptied or new keyring): the files are kept aside, nothing is
// deleted, and the store goes on empty under the key it has. Every open makes that check before
// the store is handed out (settle_key), so no call ever meets a key that opens nothing.
//
// Each time that happens the files go to a set of their own: a folder "aside-<n>" in the
// store's folder (n = 1, 2, ...), holding "index.json" (the store's index as it was) and the
// sealed files under their own names. So every key's files stay apart, however often the key
// changes, and an item id used under two keys never meets itself. Every open looks for the sets
// whose files open under its key and brings them back, whatever the store holds meanwhile: what
// the store holds under another key becomes a set of its own first.
//
// A set whose "index.json" does not parse can no longer be brought back by its key: that list is
// set aside in the set's folder as any damaged list is ("index.json.bad"), its files stay, and the
// open reports it (KeySettled::damaged_set_lists) so the user is told once.
//
// Stores kept aside before sets had folders hold one set in the store's folder itself:
// "index.json.bad" naming files renamed to "<name>.bad". An open moves such a set into a folder
// of its own before anything else (an "index.json.bad" that is not a valid index is a damaged
// index kept aside, not a set, and stays).

#include <concepts>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "velmorrith/kept-conversations/sealed.hpp"
#include "velmorrith/support/set_aside.hpp"
#include "velmorrith/support/try.hpp"

namespace velmorrith::kept_conversations {

// One sealed file a store's index names.
struct KeyCandidate {
  std::filesystem::path path;
  std::string name_text;
  std::uint64_t stored_bytes = 0;
};

enum class KeyVerdict {
  right,    // a file opened
  wrong,    // none opened and at least one failed authentication
  unknown,  // nothing to tell by: every file missing, unreadable or not of the sealed form
};

// Opens the candidates, smallest first, until one opens.
[[nodiscard]] KeyVerdict judge_key(const SealKey& key, const Variant& variant, std::vector<KeyCandidate> candidates);

// The set folders in `folder`, by number.
[[nodiscard]] std::expected<std::vector<std::filesystem::path>, std::error_code> aside_sets(
    const std::filesystem::path& folder);

// One file going into a new set: where it is now, and its name in the set.
struct AsideMove {
  std::filesystem::path from;
  std::filesystem::path name;
};

// Makes a new set folder in `folder`, writes `index_text` there as its "index.json", then moves
// each of `files` that exists into it and flushes both folders. The index goes first: whatever
// happens after, something names every file.
[[nodiscard]] std::error_code make_aside_set(const std::filesystem::path& folder, std::string_view index_text,
                                             const std::vector<AsideMove>& files, support::FileSystem& fs);

// Removes `name` from `folder` (a missing one counts as removed) and flushes the folder.
[[nodiscard]] std::error_code remove_and_flush(const std::filesystem::path& folder, std::string_view name,
                                               support::FileSystem& fs);

// Deletes every set folder, every "*.<extension>.bad" file, and everything set aside as damaged
// (sealed files that did not open, damaged indexes, what stood in the index copy's place) in
// `folder`.
[[nodiscard]] std::error_code remove_aside_files(const std::filesystem::path& folder, std::string_view extension);

// How the two stores' index types are read, written and mapped to their files.
template <class Index>
struct IndexForm {
  std::function<std::optional<Index>(std::string_view)> parse;
  std::function<std::string(const Index&)> write;
  // The path in the store's folder of the entry with this key (its name text).
  std::function<std::filesystem::path(const std::string&, const typename decltype(Index::entries)::mapped_type&)>
      path_of;
};

// The candidates for the key check of `index`'s files, looked for in `dir` (the store's folder
// or a set's).
template <class Index>
std::vector<KeyCandidate> key_candidates(const Index& index, const IndexForm<Index>& form,
                                         const std::filesystem::path& dir) {
  std::vector<KeyCandidate> out;
  for (const auto& [key, entry] : index.entries) {
    out.push_back({dir / form.path_of(key, entry).filename(), key, entry.stored_bytes});
  }
  return out;
}

// Moves `current`'s files and index into a new set and leaves `current` empty: the store's
// key opens none of them.
template <class Index>
std::error_code set_current_aside(const std::filesystem::path& folder, Index& current, const IndexForm<Index>& form,
                                  support::FileSystem& fs) {
  std::vector<AsideMove> files;
  for (const auto& [key, entry] : current.entries) {
    const std::filesystem::path path = form.path_of(key, entry);
    files.push_back({path, path.filename()});
  }
  if (auto e = make_aside_set(folder, form.write(current), files, fs)) return e;
  current = Index{};
  return remove_and_flush(folder, "index.json", fs);
}

// Moves a set of the old layout ("index.json.bad" and "<name>.bad" files beside it) into a set
// folder of its own. Nothing is done when "index.json.bad" is missing, unreadable or not a
// valid index with entries.
template <class Index>
std::error_code adopt_old_aside_set(const std::filesystem::path& folder, const IndexForm<Index>& form,
                                    support::FileSystem& fs) {
  auto text = read_whole_file(folder / kBadIndexName);
  if (!text) return {};
  auto aside = form.parse(*text);
  if (!aside || aside->entries.empty()) return {};
  std::vector<AsideMove> files;
  for (const auto& [key, entry] : aside->entries) {
    const std::filesystem::path path = form.path_of(key, entry);
    files.push_back({std::filesystem::path(path.string() + ".bad"), path.filename()});
  }
  if (auto e = make_aside_set(folder, *text, files, fs)) return e;
  return remove_and_flush(folder, kBadIndexName, fs);
}

// What the key check of an open did.
struct KeySettled {
  bool brought_back = false;  // a set opened under the key and came back
  bool set_aside = false;     // the store's own files did not open under the key: they became a set
  // The lists of sets found damaged (their files can no longer be told apart by key), each set
  // aside in its set's folder as "index.json.bad": where each is kept now.
  std::vector<std::filesystem::path> damaged_set_lists;
};

// Brings back every set whose files open under `key` into `current`, saved with `save` (which
// writes `current` as the store's index). When one does and `current` holds files that do not
// open under `key`, those become a set of their own first. An entry of a set whose key
// `current` already has, with its file in place, stays in the set; any other entry comes back
// (its file moved home). Sets left with nothing are removed.
template <class Index>
std::expected<KeySettled, std::error_code> bring_back_aside_sets(const std::filesystem::path& folder, const SealKey& key,
                                                           const Variant& variant, Index& current,
                                                           const IndexForm<Index>& form,
                                                           const std::function<std::error_code()>& save,
                                                           support::FileSystem& fs) {
  namespace stdfs = std::filesystem;
  auto sets = aside_sets(folder);
  VEL_TRY(sets);
  bool current_judged = false;
  KeySettled settled;
  for (const stdfs::path& dir : *sets) {
    auto text = read_whole_file(dir / "index.json");
    if (!text) continue;
    auto aside = form.parse(*text);
    if (!aside) {
      // Kept aside like any damaged list, and told once: the next open finds no list there.
      auto moved = support::set_aside(dir / "index.json", "bad", {}, &fs);
      if (!moved) return std::unexpected(std::error_code(moved.error(), std::generic_category()));
      settled.damaged_set_lists.push_back(std::move(moved->aside));
      continue;
    }
    if (aside->entries.empty()) continue;
    if (judge_key(key, variant, key_candidates(*aside, form, dir)) != KeyVerdict::right) continue;
    if (!current_judged) {
      current_judged = true;
      if (!current.entries.empty() &&
          judge_key(key, variant, key_candidates(current, form, folder)) == KeyVerdict::wrong) {
        if (auto e = set_current_aside(folder, current, form, fs)) return std::unexpected(e);
        settled.set_aside = true;
      }
    }
    Index leftover = *aside;
    leftover.entries.clear();
    std::vector<std::pair<stdfs::path, stdfs::path>> moves;
    for (const auto& [k, entry] : aside->entries) {
      const stdfs::path home = form.path_of(k, entry);
      const stdfs::path there = dir / home.filename();
      std::error_code ec;
      if (!stdfs::exists(there, ec)) continue;  // nothing left of it to bring or keep
      if (current.entries.contains(k) && stdfs::exists(home, ec)) {
        leftover.entries.emplace(k, entry);
        continue;
      }
      current.entries.insert_or_assign(k, entry);
      moves.emplace_back(there, home);
    }
    if constexpr (requires { current.pinned.insert(aside->pinned.begin(), aside->pinned.end()); }) {
      current.pinned.insert(aside->pinned.begin(), aside->pinned.end());
    }
    // The index names the files before they move, so that no open in between sweeps them away;
    // an entry whose file has not come home yet is brought by the next open.
    if (auto e = save()) return std::unexpected(e);
    for (const auto& [from, to] : moves) {
      if (auto r = fs.rename(from, to); !r) return std::unexpected(std::error_code(r.error(), std::generic_category()));
    }
    if (auto d = fs.sync_folder(folder); !d) return std::unexpected(std::error_code(d.error(), std::generic_category()));
    if (leftover.entries.empty()) {
      std::error_code ec;
      stdfs::remove_all(dir, ec);
      if (ec) return std::unexpected(ec);
      if (auto d = fs.sync_folder(folder); !d) {
        return std::unexpected(std::error_code(d.error(), std::generic_category()));
      }
    } else if (auto e = write_via_temp(dir / "index.json", dir / "index.json.partial", form.write(leftover), fs)) {
      return std::unexpected(e);
    }
    settled.brought_back = true;
  }
  return settled;
}

// The key check every open makes before the store is handed out, so that no call meets a key
// that opens nothing: the sets that open under `key` come back (as bring_back_aside_sets), and
// when none did, the store's own files are judged: if none opens under `key` and one fails
// authentication, they become a set of their own and `current` starts empty. Nothing is deleted.
template <class Index>
std::expected<KeySettled, std::error_code> settle_key(const std::filesystem::path& folder, const SealKey& key,
                                                      const Variant& variant, Index& current,
                                                      const IndexForm<Index>& form,
                                                      const std::function<std::error_code()>& save,
                                                      support::FileSystem& fs) {
  auto settled = bring_back_aside_sets(folder, key, variant, current, form, save, fs);
  if (!settled) return settled;
  if (settled->brought_back || current.entries.empty()) return settled;
  if (judge_key(key, variant, key_candidates(current, form, folder)) == KeyVerdict::wrong) {
    if (auto e = set_current_aside(folder, current, form, fs)) return std::unexpected(e);
    settled->set_aside = true;
  }
  return settled;
}

}  // namespace velmorrith::kept_conversations
