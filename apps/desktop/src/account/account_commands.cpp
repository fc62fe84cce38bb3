/*
 * Answers the key-store heads-up commands with fixed outcomes and measures how much disk space the
 * account's cached data takes. The heads-up handlers ask for their shared state and then leave it
 * unused, so their replies do not depend on what it holds. The size command gathers its two
 * folders from shared state and hands them to account_data_bytes, which adds up the two sums.
 */
#include "account/account_commands.hpp"

#include "base/args.hpp"
#include "base/command.hpp"
#include "base/states.hpp"
#include "kept/originals.hpp"
#include "velmorrith/kept-conversations/originals_cache.hpp"
#include "wire/wire_account.hpp"

namespace velmorrith::desktop::account {

namespace fs = std::filesystem;
namespace shell = platform::shell;
using shell::CommandRequest;
using shell::Reply;

std::expected<std::uint64_t, std::string> account_data_bytes(const std::optional<fs::path>& data_dir,
                                                             const fs::path& originals_dir) {
  std::uint64_t bundles = 0;
  // Without a data directory the bundles count as 0 and the originals are still measured: 300
  // bytes of bundles and 200 of originals give 500, or 200 when there is no directory.
  if (data_dir) {
    auto n = kept_conversations::dir_size(*data_dir / "index-bundles");
    if (!n) return std::unexpected("could not read the cached bundles: " + n.error().message());
    bundles = *n;
  }
  auto originals = kept_conversations::dir_size(originals_dir);
  // A failure here drops the bundle count already taken, so a partial sum is not passed off as the
  // whole size.
  if (!originals) return std::unexpected("could not read the cached originals: " + originals.error().message());
  return bundles + *originals;
}

void keychain_prepare(CommandRequest req) {
  base::on_task(std::move(req), base::args(base::state<kept::OriginalsState>("originals")),
                [](CommandRequest&, const std::shared_ptr<kept::OriginalsState>&) {
                  return Reply::ok(wire::keychain_prepare_outcome());
                });
}

void keychain_heads_up_needed(CommandRequest req) {
  // "itemsHint" is read so that a malformed call is refused as the front end expects; its value
  // changes nothing here.
  base::on_task(std::move(req), base::args(base::state<KeychainHeadsUpState>("state"), base::flag("itemsHint")),
                [](CommandRequest&, const std::shared_ptr<KeychainHeadsUpState>&, bool) {
                  return Reply::ok(wire::keychain_heads_up_status());
                });
}

void keychain_heads_up_done(CommandRequest req) {
  // The body is empty: nothing is recorded, so repeated calls change nothing.
  base::now(std::move(req), base::args(base::state<KeychainHeadsUpState>("state")),
            [](CommandRequest&, const std::shared_ptr<KeychainHeadsUpState>&) {});
}

void desktop_account_data_bytes(CommandRequest req) {
  base::now(std::move(req), base::args(base::state<kept::OriginalsState>("originals")),
            [](CommandRequest& req, const std::shared_ptr<kept::OriginalsState>& originals) {
              std::optional<fs::path> data_dir;
              // Looked up here and not through base::args because it is optional: when it is not
              // registered, the command still answers, with the originals alone.
              if (auto dir = req.app->try_state<base::AppDataDir>()) data_dir = dir->path;
              return account_data_bytes(data_dir, originals->originals_dir);
            });
}

}  // namespace velmorrith::desktop::account
