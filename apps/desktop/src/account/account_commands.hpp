#pragma once
// The housekeeping commands whose work is their own: the key-store heads-up and the size of the
// account's synced data on this computer.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include "velmorrith/platform/shell.hpp"

namespace velmorrith::desktop::account {

// The key-store heads-up: where the "keychain-build" marker lives and the program's version.
// The commands of the heads-up look it up and consult neither: this system's key store asks
// the user nothing, so the heads-up is never needed.
struct KeychainHeadsUpState {
  std::filesystem::path marker;
  std::string version;
};

// The bytes of the files under "index-bundles" of `data_dir` (0 when `data_dir` is none or the
// folder is missing) plus those under `originals_dir`; symbolic links are not followed.
[[nodiscard]] std::expected<std::uint64_t, std::string> account_data_bytes(
    const std::optional<std::filesystem::path>& data_dir, const std::filesystem::path& originals_dir);

void keychain_prepare(platform::shell::CommandRequest req);
void keychain_heads_up_needed(platform::shell::CommandRequest req);
void keychain_heads_up_done(platform::shell::CommandRequest req);
void desktop_account_data_bytes(platform::shell::CommandRequest req);

}  // namespace velmorrith::desktop::account
