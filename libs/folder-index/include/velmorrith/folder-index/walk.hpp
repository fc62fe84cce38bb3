#pragma once
// The walk of a granted folder: one deterministic, depth-first pass that decides which files the
// index may ever see and fingerprints each with the SHA-256 of its content.
//
// It honours each directory's ".gitignore" and ".ignore" (our own matcher: case-sensitive,
// patterns relative to their directory, the deepest matching file decides), refuses tool
// directories, lock files and minified bundles by name, never reads key and environment files,
// leaves out binary-looking files and follows no link. Every entry left out is reported with its
// reason. The walk never fails: problems become `Unreadable` entries.
//
// Entries are opened by descriptor below their directory's descriptor without following links,
// and the opened object is checked before anything is read, so an entry swapped for a link or a
// FIFO after the listing is refused instead of followed out of the folder or blocking the walk.
// A name that is not valid UTF-8 is reported as unreadable without being opened: its relative
// path could name no file on disk and two such names would collide.
//
// Thread safety: runs on the calling thread and shares no state; walks may run concurrently.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "velmorrith/support/hash.hpp"

namespace velmorrith::folder_index {

// SHA-256 of the bytes as 64 lowercase hexadecimal digits.
using hash::sha256_hex;

enum class SkipReason : std::uint8_t {
  GitIgnored = 0,
  Denylisted = 1,   // detail: the rule that matched ("node_modules", "yarn.lock", "*.min.js")
  Binary = 2,
  SecretFile = 3,   // detail: the pattern (".env*", "*.pem")
  UserExcluded = 4,
  Unreadable = 5,   // detail: the system's error text or kNotRegularFile / kNameNotUtf8 / kIgnoreRulesTooCostly
};

inline constexpr std::string_view kNotRegularFile = "not a regular file (symlink or special file)";
inline constexpr std::string_view kNameNotUtf8 = "the name is not valid UTF-8";

// "git_ignored", "denylisted", "binary", "secret_pattern", "user_excluded", "unreadable"
std::string_view wire_name(SkipReason reason);

// Paths are kept as their text: a std::filesystem::path keeps a record of every component beside
// it, which for the files of a deep folder costs many times the text.
struct WalkedFile {
  std::string path;            // the root as passed joined with the names below it
  std::string relative_path;   // components joined by "/", no leading "./" or "/"
  std::string content_hash;    // SHA-256 of the whole content, lowercase hex; empty for WalkContent::SizeOnly
  std::uint64_t size = 0;      // bytes hashed (WalkContent::SizeOnly: the size the open file reports)
  friend bool operator==(const WalkedFile&, const WalkedFile&) = default;
};

struct SkippedEntry {
  std::string path;            // as walked; for a directory, the directory itself
  SkipReason reason = SkipReason::Unreadable;
  std::string detail;          // the carried text; empty for reasons that carry none
  friend bool operator==(const SkippedEntry&, const SkippedEntry&) = default;
};

// The group under which the folder views show a skipped entry: the wire name of its reason, or
// "not_regular_file" for a link or special file (left out by rule, not a failure). Empty for an
// entry that could not be read: that one is a failure, listed with the failed files.
inline constexpr std::string_view kNotRegularFileGroup = "not_regular_file";
[[nodiscard]] inline std::string_view skip_group(const SkippedEntry& entry) {
  if (entry.reason != SkipReason::Unreadable) return wire_name(entry.reason);
  if (entry.detail == kNotRegularFile) return kNotRegularFileGroup;
  return {};
}

// Ignore files are read up to this many bytes each (a line cut at the limit is dropped), and the
// ignore files of a directory and of those above it give at most this many patterns, of at most
// this many bytes, together: matching an entry may try every pattern of its chain that is not
// found by key, so the caps keep a walk's matching linear in a bounded set of patterns and its
// memory bounded however deep the folder. What lies past a limit is not used.
inline constexpr std::size_t kIgnoreFileBytes = 1'048'576;
inline constexpr std::size_t kIgnorePatterns = 10'000;
inline constexpr std::size_t kIgnorePatternBytes = 4'194'304;

// The texts that tell the user an ignore file was not used whole.
inline constexpr std::string_view kIgnoreFileTooLarge =
    "this ignore file is larger than 1048576 bytes; only its first 1048576 bytes are used";
inline constexpr std::string_view kIgnorePatternsCut =
    "with this ignore file the folder holds more than 10000 ignore patterns (or 4194304 bytes of them); the "
    "patterns past that are not used";

// What matching one entry against the ignore patterns of its chain may cost, in steps (one per
// pattern tried and one per pattern character compared with a path character). A step takes
// from under a nanosecond (a long literal compared) to several (a pattern tried and failed at
// once): this budget is 2 to 30 ms of work. Patterns that cannot tell within it make their
// directory unwalked: it is reported once, as `Unreadable` with kIgnoreRulesTooCostly, in place
// of everything below it.
inline constexpr std::size_t kIgnoreStepsPerEntry = 4'194'304;
// Each entry may spend an allowance of steps; what entries spend past it comes out of their
// folder's budget (its subfolders' entries spend from budgets of their own) and the walk's. An
// entry that would need more than what is left is told as an over-budget entry is: its folder is
// reported once, as `Unreadable` with kIgnoreRulesTooCostly. So a folder of many costly entries
// is told after a few, and once the walk's budget is spent each folder whose entries cost more
// than the allowance is told at its first such entry. Matching thus adds at most the walk's
// budget and some tens of microseconds per entry at most to a walk, however the rules are
// written and however the folder is shaped. Rules of ordinary cost stay within the allowance:
// the ordinary shapes (a name, "*" and an ending, a beginning and "*") are found by key, at a
// few steps for the whole chain however many lines and directories hold them, a literal path at
// a few steps for each directory that has one, and any other pattern that fails at once costs a
// few steps, so the allowance holds some two thousand of those; a folder whose rules cost more
// than that per entry, on thousands of entries, is told rather than walked.
inline constexpr std::size_t kIgnoreStepsEntryAllowance = 8'192;
inline constexpr std::size_t kIgnoreStepsPerFolder = 2 * kIgnoreStepsPerEntry;
inline constexpr std::size_t kIgnoreStepsPerWalk = 8 * kIgnoreStepsPerEntry;
inline constexpr std::string_view kIgnoreRulesTooCostly =
    "the ignore rules that apply here take too long to match; this folder was not walked";

// An ignore file that was not used whole, and which limit cut it.
struct CutIgnoreFile {
  std::string path;            // the ignore file's path as walked
  std::string detail;          // kIgnoreFileTooLarge or kIgnorePatternsCut
  friend bool operator==(const CutIgnoreFile&, const CutIgnoreFile&) = default;
};

// A directory the walk had entered that was moved or replaced before the walk came back to it:
// what was left of it is not walked (following it could lead out of the folder).
inline constexpr std::string_view kFolderMoved =
    "this folder was moved or replaced while it was read; the rest of it was not read";

struct WalkResult {
  std::vector<WalkedFile> files;      // in walk order
  std::vector<SkippedEntry> skipped;  // in walk order
  std::vector<CutIgnoreFile> cut_ignore_files;  // in walk order
  // The walk was told to stop before it was done: the lists hold only what it had reached, so
  // they are no listing of the folder (a file missing from them may well be there).
  bool stopped = false;
};

// A caller rule over files' relative paths; the last matching rule decides. An exclusion leaves
// the file out as `UserExcluded`; an inclusion walks it past every built-in check.
struct FolderRule {
  bool exclude = false;
  std::string pattern;
};

// The binary sniff reads at most this many bytes.
inline constexpr std::size_t kSniffBytes = 8000;

// What the walk reads of a kept file. `Hash`: its whole content, for `content_hash` and `size`
// (bytes hashed). `SizeOnly`: only the sniff; `size` is the size the open file reports and
// `content_hash` stays empty. For callers that never look at the hash (the dry run's estimate,
// a full pass, which hashes each file as it indexes it): a large file then costs one read of
// 8,000 bytes instead of a read of all of it.
enum class WalkContent { Hash, SizeOnly };

// The walk holds a few descriptors at a time however deep the folder (directories above the
// deepest few are opened again when the walk climbs back into them), so a folder nested past the
// open-file limit is walked whole; its time and memory grow with the paths it hands back.
//
// `stop` is the program's stop, or a pass's own source linked to it: looked at between the
// walk's steps (before each entry, every few hundred names of a listing and between the blocks of
// a hashed file), so a walk told to stop ends within one entry's work, however slow the disk, with
// `stopped` set. Empty: never stops.
[[nodiscard]] WalkResult walk_folder(const std::filesystem::path& root, std::span<const FolderRule> rules = {},
                                     WalkContent content = WalkContent::Hash, std::stop_token stop = {});

// The walk's verdict on named paths only (a watcher's batch of changed files), so a path is
// read only when the whole walk would have kept it. Each path is reached from the root one
// component at a time, without following links, and every directory on the way passes the
// directory rules (denylist, ignore files from the root down); the entry itself passes the file
// steps. A directory is neither kept nor refused. `walk.skipped[i]` is the refusal of
// `refused[i]`; `gone` lists paths that name nothing in the folder now (also a path below a
// directory swapped for a link: the walk would not see it). A root that cannot be opened judges
// nothing: every list stays empty and `root_error` says why. `stop` is looked at before each
// path and between the blocks of a hashed file; once it is requested the check ends with
// `walk.stopped` set, and its lists hold only the paths it had judged whole.
struct PathsCheck {
  WalkResult walk;                   // kept files and refused entries, in the order asked
  std::vector<std::string> refused;  // relative path of each entry of walk.skipped
  std::vector<std::string> gone;
  std::optional<std::string> root_error;
};
[[nodiscard]] PathsCheck check_paths(const std::filesystem::path& root, std::span<const std::string> relative_paths,
                                     std::span<const FolderRule> rules = {}, std::stop_token stop = {});

// Whether `stop` is requested: how a walk, a check and the passes built on them look at their
// stop between steps, so that a test's `testing::LookingAtStops` sees each look.
[[nodiscard]] bool stop_seen(const std::stop_token& stop);

// "/"-separated segments matched left to right over the whole path: "**" any number of
// segments (none included); a segment with "*" splits at its first "*" into prefix and suffix;
// any other segment must be equal.
[[nodiscard]] bool rule_matches(std::string_view pattern, std::string_view relative_path);

namespace testing {
// Called with each entry's path after the listing and before the entry is opened; lets a test
// swap the entry meanwhile.
using BeforeOpenHook = void (*)(const std::filesystem::path& path);
// walk_folder(root) that calls `before_open` before it opens each entry; only this walk calls it.
[[nodiscard]] WalkResult walk_folder_calling(const std::filesystem::path& root, BeforeOpenHook before_open);
// Called each time a walk or a check looks at its stop, just before it does (never once it has
// stopped): lets a test ask for the stop at a chosen step.
using StopLook = std::function<void()>;
// walk_folder and check_paths that call `looked` at each look at `stop`.
[[nodiscard]] WalkResult walk_folder_looking(const std::filesystem::path& root, WalkContent content,
                                             std::stop_token stop, const StopLook& looked);
[[nodiscard]] PathsCheck check_paths_looking(const std::filesystem::path& root,
                                             std::span<const std::string> relative_paths, std::stop_token stop,
                                             const StopLook& looked);
// While one lives, each look at a stop on its thread through `stop_seen` (a walk's, a check's, a
// pass's) first calls `looked`, then those of the guards made before it and still alive: lets a
// test ask for a stop at a chosen look of the thread that does the work. Made and ended on one
// thread, last made first ended.
class LookingAtStops {
 public:
  explicit LookingAtStops(StopLook looked);
  ~LookingAtStops();
  LookingAtStops(const LookingAtStops&) = delete;
  LookingAtStops& operator=(const LookingAtStops&) = delete;

 private:
  friend bool velmorrith::folder_index::stop_seen(const std::stop_token& stop);
  StopLook looked_;
  LookingAtStops* previous_;
};
// The steps all walks have spent on ignore matching so far. For tests that bound the work.
[[nodiscard]] std::uint64_t ignore_steps_spent();
// The path segments all walks have prepared to match entries against ignore patterns (each
// entry's name, added to the path its folder's entries share). For tests that bound the work
// outside the counted steps.
[[nodiscard]] std::uint64_t ignore_segments_split();
}  // namespace testing

}  // namespace velmorrith::folder_index
