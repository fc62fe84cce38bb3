#pragma once
// The parent side of the helper process: hands each document to the pre-started
// velmorrith-extract, which forks a fresh child for it; waits at most the deadline, and maps
// every way the child can end to a result.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <expected>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "velmorrith/doc-extract/extract.hpp"
#include "velmorrith/doc-extract/recognize.hpp"

namespace velmorrith::doc_extract {

// When the caller's call began: the deadline runs from there (default: when the request is
// made), so that handing the bytes over counts too.
using CallStart = std::chrono::steady_clock::time_point;

// What the last wait observed; for tests and diagnostics.
struct RunStats {
  int wait_status = 0;           // as waitpid reports it
  bool killed_at_deadline = false;
};

// Runs one request in a helper child of `runner` (null: RunnerConfig's defaults) over the sealed
// memory file `input_fd` (taken over and closed) of `input_size` bytes, and waits at most
// `timeout`. `request` is the request's name
// and arguments as the helper's request table knows them (see helper_main.cpp). The success
// body of a complete answer, the helper's ExtractError, Timeout at the deadline, or
// Parse "extractor thread panicked" for a child that ends in any other way.
[[nodiscard]] std::expected<std::string, ExtractError> run_helper_request(int input_fd, std::uint64_t input_size,
                                                                          std::vector<std::string> request,
                                                                          std::chrono::nanoseconds timeout,
                                                                          const RunnerConfig* runner,
                                                                          RunStats* stats = nullptr,
                                                                          std::optional<CallStart> called = std::nullopt);

// The "extract" request: the reader for `format` (a lower-cased extension of the table).
[[nodiscard]] std::expected<ExtractedDocument, ExtractError> run_helper(int input_fd, std::uint64_t input_size,
                                                                        std::string_view format,
                                                                        std::chrono::nanoseconds timeout,
                                                                        const RunnerConfig* runner,
                                                                        RunStats* stats = nullptr,
                                                                        std::optional<CallStart> called = std::nullopt);

// An empty memory file (close-on-exec, sealable), or the error text of the failure.
[[nodiscard]] std::expected<int, std::string> create_memory_file();
// Fixes the content of a filled memory file: no more writes, growing or shrinking.
void seal_memory_file(int fd);
// A sealed memory file holding `bytes`, or the error text of the failure.
[[nodiscard]] std::expected<int, std::string> memory_file_from(std::string_view bytes);
// The same holding the parts one after another.
[[nodiscard]] std::expected<int, std::string> memory_file_from(std::initializer_list<std::string_view> parts);

// The operating system's text for an errno value: "<description> (os error <n>)".
std::string os_error_text(int err);

// The pids of the running pre-started helpers (the processes that fork one child per request,
// one per slot of RunnerConfig::max_concurrent in use so far). For tests and diagnostics.
std::vector<pid_t> helper_server_pids();

}  // namespace velmorrith::doc_extract
