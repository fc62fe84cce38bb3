#pragma once
// Sealed item files: one stored item per file, AES-256-GCM under a workspace key.
//
//   offset 0   4 bytes   magic ("VKC1" kept items, "VOC1" originals)
//   offset 4   12 bytes  nonce, fresh for every write
//   offset 16  n bytes   ciphertext of the n-byte plaintext
//   offset 16+n 16 bytes authentication tag
//
// The associated data (prefix + the item's name parts) is not stored: it is rebuilt when the
// file is opened, so a file only opens under the name it was sealed for. The file's name is the
// SHA-256 of the name text in lowercase hex plus the variant's extension. doc/sealed_files.md
// describes the format and the two stores' index files.
//
// Thread safety: a SealKey may be used from several threads at once (sealing and opening only
// read it); the file helpers keep no state.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <system_error>

#include "velmorrith/support/file_io.hpp"

namespace velmorrith::kept_conversations {

inline constexpr std::size_t kSealOverhead = 32;  // magic + nonce + tag, bytes

struct Variant {
  std::string_view magic;       // 4 ASCII characters
  std::string_view aad_prefix;  // put before the name parts in the associated data
  std::string_view extension;   // of the file name, without the dot
};
inline constexpr Variant kKeptVariant{"VKC1", "velmorrith-kept-v1:", "vkc"};
inline constexpr Variant kOriginalsVariant{"VOC1", "velmorrith-original-v1:", "voc"};

// Where nonces come from: fills the span completely and returns true, or returns false.
using RandomFill = bool (*)(std::span<std::uint8_t>);

// The prepared AES-256-GCM key. It works on every x86-64 processor (with AES-NI where there
// is one); the key bytes are wiped when it is destroyed.
class SealKey {
 public:
  // None when the key is not 32 bytes or the cipher refuses it.
  [[nodiscard]] static std::optional<SealKey> prepare(std::span<const std::uint8_t> key);
  SealKey(SealKey&&) noexcept;
  SealKey& operator=(SealKey&&) noexcept;
  SealKey(const SealKey&) = delete;
  SealKey& operator=(const SealKey&) = delete;
  ~SealKey();

  // The file bytes for `plaintext`, or none when the random source or the cipher failed.
  [[nodiscard]] std::optional<std::string> seal(const Variant& variant, std::string_view name_text,
                                                std::string_view plaintext, RandomFill random) const;
  // The plaintext of `file` (consumed; decrypted in place), or none when the file is
  // unreadable: too short, another magic, or failed authentication.
  [[nodiscard]] std::optional<std::string> open(const Variant& variant, std::string_view name_text,
                                                std::string file) const;

 private:
  struct State;
  explicit SealKey(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

// Whether `file` is long enough for a sealed file and starts with the variant's magic: a file
// that is not has been damaged whatever the key, while one that is and still fails to open
// may have been sealed under another key.
[[nodiscard]] bool has_sealed_form(const Variant& variant, std::string_view file);

// "<sha256 hex of name_text>.<extension>".
[[nodiscard]] std::string sealed_file_name(const Variant& variant, std::string_view name_text);

// The whole file, or the error (no_such_file_or_directory when it does not exist).
[[nodiscard]] std::expected<std::string, std::error_code> read_whole_file(const std::filesystem::path& path);

// A file written whole under its temporary name and not yet in place: flush() waits until its
// data is on the device and closes it, rename_to() then puts it over its final name. Splitting
// the steps lets a caller start two files' writeback before waiting for either, so that one
// journal commit carries both. Dropped before rename_to(), it leaves the temporary file for the
// next open's sweep.
class StagedFile {
 public:
  // Creates `temp` (0600, truncating a file of that name) and writes all of `bytes`.
  [[nodiscard]] static std::expected<StagedFile, std::error_code> write(
      std::filesystem::path temp, std::string_view bytes, support::FileSystem& fs = support::real_file_system());
  // Asks the kernel to start writing the data out now, without waiting. Only a hint.
  void start_writeback() const;
  // Flushes the data to the storage device, then closes the file.
  [[nodiscard]] std::error_code flush();
  // Renames the file over `path`, replacing what is there, and flushes the folder that holds
  // it, so the new name survives a power cut once this succeeds; refused unless flush()
  // succeeded, so a final name never receives data that is not yet on the device. Without
  // `flush_folder` the caller flushes the folder itself later (one flush for several renames
  // into it), and until then the rename is not durable.
  [[nodiscard]] std::error_code rename_to(const std::filesystem::path& path, bool flush_folder = true) const;

  StagedFile(StagedFile&& o) noexcept;
  StagedFile& operator=(StagedFile&&) = delete;
  StagedFile(const StagedFile&) = delete;
  StagedFile& operator=(const StagedFile&) = delete;
  ~StagedFile();

 private:
  StagedFile(std::filesystem::path temp, support::FileSystem& fs, support::UniqueFd fd)
      : temp_(std::move(temp)), fs_(&fs), fd_(std::move(fd)) {}
  std::filesystem::path temp_;
  support::FileSystem* fs_;
  support::UniqueFd fd_;  // open until flush()
  bool flushed_ = false;
};

// Writes `bytes` to `temp` (created 0600 or truncated), flushes it to the device, closes it,
// renames it over `path` and flushes the folder. On failure the error is returned and `path`
// keeps what it held, unless only the folder's flush failed.
[[nodiscard]] std::error_code write_via_temp(const std::filesystem::path& path, const std::filesystem::path& temp,
                                             std::string_view bytes,
                                             support::FileSystem& fs = support::real_file_system());
// The same with the temporary name of `path` with its extension replaced by "partial".
[[nodiscard]] std::error_code write_file_atomically(const std::filesystem::path& path, std::string_view bytes,
                                                    support::FileSystem& fs = support::real_file_system());

// Deletes one file; one that does not exist counts as deleted.
[[nodiscard]] std::error_code remove_file_if_exists(const std::filesystem::path& path);

// The name an unparseable index is kept aside under, beside "index.json" (the first copy; later
// ones are numbered, support/set_aside.hpp).
inline constexpr std::string_view kBadIndexName = "index.json.bad";
// The tag of the name a sealed file that does not open is set aside under: "<name>.vkc.unreadable".
inline constexpr std::string_view kUnreadableTag = "unreadable";
// The tag of the name a sealed file no list names is set aside under when the list went missing:
// "<name>.vkc.unlisted".
inline constexpr std::string_view kUnlistedTag = "unlisted";
// Whether `folder` holds a sealed file ("*.<extension>", a file, not a folder) directly.
[[nodiscard]] bool holds_sealed_file(const std::filesystem::path& folder, std::string_view extension);

// Removes leftovers directly in `folder`: every "*.partial" file, and every "*.<extension>"
// file whose path is not in `expected` unless `keep_unnamed` (an index kept aside may still
// name them). Extensions compare byte for byte; other names and subfolders stay. `stop` (the
// program's) is looked at before each entry: once requested, the sweep ends with no error, the
// leftovers not reached left for the next one. Empty: never stops.
[[nodiscard]] std::error_code sweep_folder(const std::filesystem::path& folder, std::string_view extension,
                                           const std::set<std::filesystem::path>& expected, bool keep_unnamed,
                                           std::stop_token stop = {});

namespace testing {
// sweep_folder that calls `looked` each time it looks at `stop`, just before it does: lets a
// test ask for the stop at a chosen entry.
[[nodiscard]] std::error_code sweep_folder_looking(const std::filesystem::path& folder, std::string_view extension,
                                                   bool keep_unnamed, std::stop_token stop,
                                                   const std::function<void()>& looked);
}  // namespace testing

// Reads "index.json" of `folder`: its text, none when it does not exist, or the read error.
[[nodiscard]] std::expected<std::optional<std::string>, std::error_code> read_index_file(
    const std::filesystem::path& folder);
// Moves an unparseable "index.json" (or whatever stands in its place) aside as "index.json.bad",
// or the next numbered name when earlier copies are there, and flushes the folder; the name it
// is kept under.
[[nodiscard]] std::expected<std::filesystem::path, std::error_code> keep_index_aside(const std::filesystem::path& folder,
                                                                                   support::FileSystem& fs);
// Whether a damaged index is kept aside in `folder` ("index.json.bad" or a numbered copy).
[[nodiscard]] bool index_kept_aside(const std::filesystem::path& folder);
// Sets aside the sealed file at `path`, which does not open, as "<name>.unreadable" (or the next
// numbered name) and flushes the folder; the name it is kept under.
[[nodiscard]] std::expected<std::filesystem::path, std::error_code> keep_unreadable_aside(
    const std::filesystem::path& path, support::FileSystem& fs);

}  // namespace velmorrith::kept_conversations
