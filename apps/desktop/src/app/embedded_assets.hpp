#pragma once
// The embedded front end: every file of the front-end distribution folder, Brotli-compressed,
// in a constant table keyed by path ("/index.html"), with the script hash sources that the
// content security policy draws on. The table is generated when the program is built.

#include <memory>
#include <span>
#include <string_view>

#include "velmorrith/platform/shell_assets.hpp"

namespace velmorrith::desktop::app {

struct Entry {
  std::string_view key;
  std::string_view stored;  // one Brotli stream
};
struct PageHashes {
  std::string_view key;
  std::span<const std::string_view> hashes;
};
// Generated; entries and pages sorted by key.
extern const std::span<const Entry> kEntries;
extern const std::span<const std::string_view> kGlobalHashes;
extern const std::span<const PageHashes> kPages;

[[nodiscard]] std::shared_ptr<const platform::shell::AssetProvider> embedded_asset_provider();

// Decodes one Brotli stream; nullopt when it does not decode.
[[nodiscard]] std::optional<std::string> brotli_decode(std::string_view stored);

}  // namespace velmorrith::desktop::app
