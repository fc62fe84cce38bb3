/*
 * Judges whether a key fits the sealed files of a folder, and manages what is kept aside there:
 * numbered set folders, each with its own index, and single files renamed in place. Making,
 * listing and removing sets all rest on one scan of the folder that accepts strictly formed names
 * and returns them in numeric order. Changes that must outlast a crash are followed by a flush of
 * the folder they touch, and errors go back to the caller as error codes.
 */
#include "key_check.hpp"

#include <algorithm>
#include <charconv>

#include "velmorrith/support/set_aside.hpp"

namespace velmorrith::kept_conversations {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kSetPrefix = "aside-";

std::error_code os_error(int e) { return {e, std::generic_category()}; }

// The number of a set folder's name, or none for any other name.
std::optional<std::uint64_t> set_number(std::string_view name) {
  if (!name.starts_with(kSetPrefix)) return std::nullopt;
  const std::string_view digits = name.substr(kSetPrefix.size());
  // Each number has just one accepted spelling: "aside-12" gives 12, while "aside-012" and
  // "aside-0" are no sets. Eighteen digits stay below 10^18, so the value and the next number
  // after it fit in 64 bits.
  if (digits.empty() || digits.size() > 18 || digits.front() == '0') return std::nullopt;
  std::uint64_t n = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return n;
}

std::expected<std::vector<std::pair<std::uint64_t, fs::path>>, std::error_code> numbered_sets(const fs::path& folder) {
  std::vector<std::pair<std::uint64_t, fs::path>> out;
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return std::unexpected(ec);
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return std::unexpected(ec);
    const auto n = set_number(it->path().filename().string());
    std::error_code type_ec;
    // is_directory follows links, so the second test is needed to keep a link to a folder from
    // counting as a set.
    if (n && it->is_directory(type_ec) && !it->is_symlink(type_ec)) out.emplace_back(*n, it->path());
  }
  // A failed increment turns the iterator into the end one, which leaves the loop before the check
  // inside it runs; without this check a listing cut short would pass for a full one.
  if (ec) return std::unexpected(ec);
  // Pairs sort by number first, so aside-10 comes after aside-9, which sorting by name would
  // reverse. make_aside_set relies on the last one being the highest.
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace

// One file that opens proves the key right, whatever failed before it. Files that can't be read or
// lack the sealed form say nothing about the key and are not counted, so with no other candidates,
// or none at all, the verdict is unknown rather than wrong.
KeyVerdict judge_key(const SealKey& key, const Variant& variant, std::vector<KeyCandidate> candidates) {
  int failures = 0;
  // Smallest first, so a right key is usually confirmed without reading a large file.
  std::stable_sort(candidates.begin(), candidates.end(),
                   [](const KeyCandidate& a, const KeyCandidate& b) { return a.stored_bytes < b.stored_bytes; });
  for (const KeyCandidate& c : candidates) {
    auto file = read_whole_file(c.path);
    if (!file || !has_sealed_form(variant, *file)) continue;
    if (key.open(variant, c.name_text, std::move(*file))) return KeyVerdict::right;
    ++failures;
  }
  return failures > 0 ? KeyVerdict::wrong : KeyVerdict::unknown;
}

std::expected<std::vector<fs::path>, std::error_code> aside_sets(const fs::path& folder) {
  auto sets = numbered_sets(folder);
  VEL_TRY(sets);
  std::vector<fs::path> out;
  for (auto& [n, path] : *sets) out.push_back(std::move(path));
  return out;
}

// The set's index is written before any file moves, so an interrupted call leaves no moved file
// without a list that names it. A file already gone is skipped; any other failure stops the call
// with the earlier moves left in place.
std::error_code make_aside_set(const fs::path& folder, std::string_view index_text, const std::vector<AsideMove>& files,
                               support::FileSystem& fs) {
  auto sets = numbered_sets(folder);
  if (!sets) return sets.error();
  // One past the highest, not the first gap: with sets 1 and 3 the next is 4, so a higher number
  // means a later set among those present.
  const std::uint64_t n = sets->empty() ? 1 : sets->back().first + 1;
  const fs::path dir = folder / (std::string(kSetPrefix) + std::to_string(n));
  if (auto m = fs.make_folder(dir, 0700); !m) return os_error(m.error());
  if (auto d = fs.sync_folder(folder); !d) return os_error(d.error());
  if (auto e = write_via_temp(dir / "index.json", dir / "index.json.partial", index_text, fs)) return e;
  for (const AsideMove& f : files) {
    if (auto r = fs.rename(f.from, dir / f.name); !r && r.error() != ENOENT) return os_error(r.error());
  }
  // The renames changed both the set and the folder the files left. The set is flushed first, so
  // the new names are sent to disk before the loss of the old ones.
  if (auto d = fs.sync_folder(dir); !d) return os_error(d.error());
  if (auto d = fs.sync_folder(folder); !d) return os_error(d.error());
  return {};
}

std::error_code remove_and_flush(const fs::path& folder, std::string_view name, support::FileSystem& fs) {
  if (auto e = remove_file_if_exists(folder / name)) return e;
  if (auto d = fs.sync_folder(folder); !d) return os_error(d.error());
  return {};
}

// KeptStore::remove_all calls this before its sweep, since an index still kept aside would make
// the sweep spare files that no list names.
std::error_code remove_aside_files(const fs::path& folder, std::string_view extension) {
  auto sets = numbered_sets(folder);
  if (!sets) return sets.error();
  for (const auto& [n, dir] : *sets) {
    std::error_code ec;
    fs::remove_all(dir, ec);
    if (ec) return ec;
  }
  const std::string tail = "." + std::string(extension) + ".bad";
  const std::string sealed = "." + std::string(extension);
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return ec;
  std::vector<fs::path> doomed;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return ec;
    const std::string name = it->path().filename().string();
    if (name.size() > tail.size() && name.ends_with(tail) && !it->is_directory(ec)) {
      doomed.push_back(it->path());
      continue;
    }
    // What was set aside: sealed files that did not open or that no list named, damaged lists,
    // and what stood in the place of the list's copy.
    const auto at = name.find(sealed + ".");
    // Cuts the name just after the extension to recover the file's name before it was set aside:
    // with an extension of "abc", "x.abc.rest" gives "x.abc".
    const auto sealed_name = at != std::string::npos ? name.substr(0, at + sealed.size()) : std::string();
    if ((at != std::string::npos && (support::is_set_aside_name(name, sealed_name, kUnreadableTag) ||
                                     support::is_set_aside_name(name, sealed_name, kUnlistedTag))) ||
        support::is_set_aside_name(name, "index.json", "bad") ||
        support::is_set_aside_name(name, "index.json.backup", "bad")) {
      doomed.push_back(it->path());
    }
  }
  if (ec) return ec;
  // Deletion waits until the walk is over, because changing a directory during iteration may or
  // may not show in it. remove_all is used since a folder found in the index's place is set aside
  // too.
  for (const fs::path& p : doomed) {
    fs::remove_all(p, ec);
    if (ec) return ec;
  }
  return {};
}

}  // namespace velmorrith::kept_conversations
