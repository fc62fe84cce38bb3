#pragma once
// Wire forms of the kept-item and originals commands: the readers of the raw-body uploads'
// "x-" headers and the writers of their replies (snake_case keys, in the order written here).
//
// The header readers see outside input: each is one linear pass and never throws.

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "velmorrith/platform/shell.hpp"

namespace velmorrith::desktop::wire {

// ---- upload headers

// A header's value when every byte is visible ASCII (0x20 to 0x7E) or a tab; none when the
// header is absent or holds any other byte.
[[nodiscard]] std::optional<std::string_view> text_header(const platform::shell::Headers& headers,
                                                          std::string_view name);
// "x-bytes": one optional "+", then ASCII digits only, within 64 bits.
[[nodiscard]] std::optional<std::uint64_t> parse_size_header(std::string_view value);
// The name a copy gets: the last path component, control and reserved characters removed,
// trimmed, leading dots removed, "file" when empty, at most 120 characters and 255 bytes, cut
// on a character boundary (keeping an extension of up to 8 bytes).
[[nodiscard]] std::string clean_file_name(std::string_view name);

struct FileUpload {
  std::string bytes;
  std::string name;  // cleaned
};
// The raw body and its "x-file-name" (standard Base64 of UTF-8), in the order the texts are
// tested: "expected the file's bytes", "missing x-file-name", "x-file-name is not base64",
// "x-file-name is not text".
[[nodiscard]] std::expected<FileUpload, std::string> read_file_upload(const platform::shell::CommandRequest& request);

// ---- replies

// The outcome of storing an original.
enum class PutStatus : std::uint8_t { kept, too_large, full, no_secure_store };
struct PutOutcome {
  PutStatus kept = PutStatus::kept;
  std::uint64_t evicted = 0;  // other documents evicted to make room
};
// {"kept":"kept"|"too_large"|"full"|"no_secure_store","evicted":<n>}
[[nodiscard]] std::string write(const PutOutcome& outcome);

struct KeptConversationSummary {
  std::string_view id;
  std::uint64_t kept_at_ms = 0;
  std::uint32_t turns = 0;
};
struct KeptNote {
  std::string_view id;
  std::uint64_t kept_at_ms = 0;
  bool pinned = false;
  std::string_view note;
};
// [{"id","kept_at_ms","turns"}, ...]
[[nodiscard]] std::string write(std::span<const KeptConversationSummary> list);
// [{"id","kept_at_ms","pinned","note"}, ...]
[[nodiscard]] std::string write(std::span<const KeptNote> list);

}  // namespace velmorrith::desktop::wire
