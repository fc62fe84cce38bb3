#include "account/account_commands.hpp"

#include "base/args.hpp"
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
  if (data_dir) {
    auto n = kept_conversations::dir_size(*data_dir / "index-bundles");
    if (!n) return std::unexpected("could not read the cached bundles: " + n.error().message());
    bundles = *n;
  }
  auto originals = kept_conversations::dir_size(originals_dir);
  if (!originals) return std::unexpected("could not read the cached originals: " + originals.error().message());
  return bundles + *originals;
}

void keychain_prepare(CommandRequest req) {
  auto app = req.app;
  app->runtime().spawn([req = std::move(req)]() mutable {
    base::Args args(req);
    auto originals = args.state<kept::OriginalsState>("originals");
    if (!originals) return void(req.responder.reply(Reply::error(originals.error())));
    req.responder.reply(Reply::ok(wire::keychain_prepare_outcome()));
  });
}

void keychain_heads_up_needed(CommandRequest req) {
  auto app = req.app;
  app->runtime().spawn([req = std::move(req)]() mutable {
    base::Args args(req);
    auto state = args.state<KeychainHeadsUpState>("state");
    if (!state) return void(req.responder.reply(Reply::error(state.error())));
    // Read so that a malformed call is refused as the front end expects; its value changes
    // nothing here.
    auto hint = args.flag("itemsHint");
    if (!hint) return void(req.responder.reply(Reply::error(hint.error())));
    req.responder.reply(Reply::ok(wire::keychain_heads_up_status()));
  });
}

void keychain_heads_up_done(CommandRequest req) {
  base::Args args(req);
  auto state = args.state<KeychainHeadsUpState>("state");
  if (!state) return void(req.responder.reply(Reply::error(state.error())));
  req.responder.reply(Reply::null());
}

void desktop_account_data_bytes(CommandRequest req) {
  base::Args args(req);
  auto originals = args.state<kept::OriginalsState>("originals");
  if (!originals) return void(req.responder.reply(Reply::error(originals.error())));
  std::optional<fs::path> data_dir;
  if (auto dir = req.app->try_state<base::AppDataDir>()) data_dir = dir->path;
  auto total = account_data_bytes(data_dir, (*originals)->originals_dir);
  if (!total) return void(req.responder.reply(Reply::error(total.error())));
  req.responder.reply(Reply::ok(json::Value(*total)));
}

}  // namespace velmorrith::desktop::account
