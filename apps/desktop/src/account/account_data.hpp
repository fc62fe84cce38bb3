#pragma once
// What the program keeps on this computer for the account, removed: the cached
// bundles ("index-bundles"), the kept items and cached originals, the synced bases with their
// practice attempts, and on request or in a full wipe the session history, every attempt, the
// local index and the saved sign-in. These only orchestrate: each step is its store's own
// operation, takes that store's lock itself, and the first step that fails ends the call with
// its text (what earlier steps removed stays removed).

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include "account/device.hpp"
#include "kept/originals.hpp"
#include "practice/private_sessions.hpp"
#include "retrieval/retrieval_state.hpp"
#include "velmorrith/platform/shell.hpp"

namespace velmorrith::desktop::account {

inline constexpr std::string_view kIndexBundlesFolder = "index-bundles";

[[nodiscard]] std::expected<void, std::string> remove_account_data(const std::optional<std::filesystem::path>& data_dir,
                                                                   practice::PrivateSessions& sessions, retrieval::RetrievalState& retrieval,
                                                                   kept::OriginalsState& originals, bool also_this_computer);

// The saved sign-in, the session history, the whole retrieval store (egress ledger too), the
// kept items and originals, then the cached bundles and the windows' web data.
[[nodiscard]] std::expected<void, std::string> wipe_local_data(const std::optional<std::filesystem::path>& data_dir,
                                                               practice::PrivateSessions& sessions, retrieval::RetrievalState& retrieval,
                                                               kept::OriginalsState& originals, SessionSecretStore& sign_in);

// Deletes "index-bundles" under the data directory; a missing folder is no failure.
[[nodiscard]] std::expected<void, std::string> remove_cached_bundles(const std::optional<std::filesystem::path>& data_dir);

// Deletes the windows' web data and cache under the data directory; missing folders are no failure.
[[nodiscard]] std::expected<void, std::string> remove_website_data(const std::optional<std::filesystem::path>& data_dir);

void desktop_remove_account_data(platform::shell::CommandRequest req);
void desktop_wipe_local_data(platform::shell::CommandRequest req);

}  // namespace velmorrith::desktop::account
