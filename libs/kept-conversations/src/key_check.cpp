#include "key_check.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdio>

namespace velmorrith::kept_conversations {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kAsideSuffix = ".bad";

fs::path aside(const fs::path& p) { return fs::path(p.string() + std::string(kAsideSuffix)); }

std::error_code rename_if_exists(const fs::path& from, const fs::path& to) {
  if (std::rename(from.c_str(), to.c_str()) != 0 && errno != ENOENT) return {errno, std::generic_category()};
  return {};
}

}  // namespace

KeyVerdict judge_key(const SealKey& key, const Variant& variant, std::vector<KeyCandidate> candidates, int failures) {
  std::stable_sort(candidates.begin(), candidates.end(),
                   [](const KeyCandidate& a, const KeyCandidate& b) { return a.stored_bytes < b.stored_bytes; });
  for (const KeyCandidate& c : candidates) {
    auto file = read_whole_file(c.path);
    if (!file) file = read_whole_file(aside(c.path));
    if (!file || !has_sealed_form(variant, *file)) continue;
    if (key.open(variant, c.name_text, std::move(*file))) return KeyVerdict::right;
    ++failures;
  }
  return failures > 0 ? KeyVerdict::wrong : KeyVerdict::unknown;
}

std::error_code keep_files_aside(const fs::path& folder, std::string_view index_text, const std::vector<fs::path>& files) {
  // The index copy goes first: whatever happens after, something names every file.
  if (auto e = write_via_temp(folder / kBadIndexName, folder / (std::string(kBadIndexName) + ".partial"), index_text)) {
    return e;
  }
  for (const fs::path& f : files) {
    if (auto e = rename_if_exists(f, aside(f))) return e;
  }
  return remove_file_if_exists(folder / "index.json");
}

std::optional<std::string> kept_aside_index(const fs::path& folder) {
  auto text = read_whole_file(folder / kBadIndexName);
  if (!text) return std::nullopt;
  return std::move(*text);
}

std::error_code bring_files_back(const std::vector<fs::path>& files) {
  for (const fs::path& f : files) {
    if (auto e = rename_if_exists(aside(f), f)) return e;
  }
  return {};
}

std::error_code remove_kept_aside_index(const fs::path& folder) { return remove_file_if_exists(folder / kBadIndexName); }

std::error_code remove_kept_aside_files(const fs::path& folder, std::string_view extension) {
  const std::string tail = "." + std::string(extension) + std::string(kAsideSuffix);
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return ec;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return ec;
    const std::string name = it->path().filename().string();
    if (name.size() <= tail.size() || !name.ends_with(tail) || it->is_directory(ec)) continue;
    if (auto e = remove_file_if_exists(it->path())) return e;
  }
  return ec;
}

}  // namespace velmorrith::kept_conversations
