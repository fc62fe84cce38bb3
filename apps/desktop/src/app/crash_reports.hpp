#pragma once
// Crash reports: a process-wide hook that records every panic (the program's fatal stops and
// exceptions escaping a thread's or a pooled job's top level) in three small files of the data
// directory, and the two takes that hand them to the front end once.
//
//   crash.log                       "[unix:<secs>] panic at <file>:<line>:<col>: <message>\n",
//                                   appended, never read or trimmed
//   crash-pending (the marker)      one byte "x" per panic not yet counted
//   crash-pending.reports           {"file":<scrubbed path>,"line":<n>} lines, at most 20
//
// Each take renames its file to its own claim file ("crash-pending.claiming" for the count,
// "crash-pending.reports.claiming" for the reports) before reading and deleting it, and first
// picks up a claim file an interrupted take left behind. The two kinds never share a claim
// file, so neither can consume the other's leftovers.
//
// Thread safety: the hook may run on several threads at once (appends only, no lock). Takes of
// one kind are serialised by this module.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "velmorrith/platform/shell.hpp"
#include "wire/wire_account.hpp"

namespace velmorrith::desktop::app {

using wire::CrashReport;

// The shared state the two commands read: the marker's path.
struct CrashMarker {
  std::filesystem::path path;
};

// Installs the hook (keeping the one installed before, which it calls last). Cannot fail. The
// call returned takes it out when its program ends: from then on it records nothing, and the one
// before is installed again unless a later program's hook has been installed over it (that one
// keeps its place and still hands panics down the chain). So a second program in the process
// never writes to the first one's files.
[[nodiscard]] std::function<void()> init(std::filesystem::path log_path, std::filesystem::path marker_path);

// A source path without user or machine detail (see crash_reports.cpp for the rules).
[[nodiscard]] std::string scrub_source_path(std::string_view path);

// Deletes the file and returns its length as read before; 0 when its metadata cannot be read
// or the deletion fails.
std::uint64_t remove_and_measure(const std::filesystem::path& path);

// The number of panics recorded since the last take.
[[nodiscard]] std::uint64_t take_crash_count(const std::filesystem::path& marker_path);
// The pending reports (at most 20), oldest first.
[[nodiscard]] std::vector<CrashReport> take_crash_reports(const std::filesystem::path& marker_path);

// The report line the hook writes for a panic at `file`:`line` (without its newline).
[[nodiscard]] std::string report_line(std::string_view file, std::uint32_t line);

// The two take commands, over the managed CrashMarker ("state"); both answer at once.
void desktop_take_crash_count(platform::shell::CommandRequest req);
void desktop_take_crash_reports(platform::shell::CommandRequest req);

}  // namespace velmorrith::desktop::app
