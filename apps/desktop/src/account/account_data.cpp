/*
 * Removes the account's data, or all local data, by running the removal operation of one store
 * after another. Both commands take the stores from shared state and the data directory from the
 * app, then pass them to remove_account_data or wipe_local_data, which return at the first failing
 * step. The order of steps matters in both, because a failure leaves the later stores untouched.
 * The folder removals at the end treat an absent data directory as nothing to do.
 */
#include "account/account_data.hpp"

#include <system_error>

#include "base/args.hpp"
#include "base/command.hpp"
#include "base/states.hpp"
#include "retrieval/folder_grants.hpp"
#include "retrieval/index_bundles.hpp"
#include "velmorrith/support/error.hpp"
#include "velmorrith/support/try.hpp"

namespace velmorrith::desktop::account {

namespace fs = std::filesystem;
namespace shell = platform::shell;
using shell::CommandRequest;
using shell::Reply;
using Done = std::expected<void, std::string>;

namespace {

// The practice attempts drawn from each id, in order, under one hold of the sessions lock.
Done delete_attempts_of(practice::PrivateSessions& sessions, const std::vector<std::string>& source_ids) {
  // The lock is held in `db` until return, so other users of the sessions wait for the whole list.
  // An empty list still takes the lock, then succeeds without deleting.
  VEL_ASSIGN_OR_RETURN(auto db, sessions.lock());
  for (const std::string& id : source_ids) {
    // The id is bound to ?1 and not pasted into the SQL, so quotes in it do no harm. An id with no
    // attempts matches no rows, which is not a failure.
    auto st = db->prepare("DELETE FROM practice_attempts WHERE source_id = ?1");
    VEL_TRY(st, support::as_text);
    VEL_TRY(st->bind_all(id), support::as_text);
    VEL_TRY(st->run(), support::as_text);
  }
  return {};
}

std::optional<fs::path> data_dir_of(const shell::App& app) {
  auto dir = app.try_state<base::AppDataDir>();
  if (!dir) return std::nullopt;
  return dir->path;
}

}  // namespace

Done remove_cached_bundles(const std::optional<fs::path>& data_dir) {
  if (!data_dir) return {};
  std::error_code ec;
  // The error_code overload reports a file-system failure through `ec` instead of throwing, so it
  // can be returned as text like the other steps' failures.
  fs::remove_all(*data_dir / kIndexBundlesFolder, ec);
  if (ec && ec != std::errc::no_such_file_or_directory) {
    return std::unexpected("could not remove the cached bundles: " + ec.message());
  }
  return {};
}

Done remove_website_data(const std::optional<fs::path>& data_dir) {
  if (!data_dir) return {};
  for (auto folder : {base::kWebsiteDataFolder, base::kWebsiteCacheFolder}) {
    // Each folder gets its own code. A failure on the first returns at once and leaves the second
    // in place.
    std::error_code ec;
    fs::remove_all(*data_dir / folder, ec);
    if (ec && ec != std::errc::no_such_file_or_directory) {
      return std::unexpected("could not remove the windows' web data: " + ec.message());
    }
  }
  return {};
}

Done remove_account_data(const std::optional<fs::path>& data_dir, practice::PrivateSessions& sessions, retrieval::RetrievalState& retrieval,
                         kept::OriginalsState& originals, bool also_this_computer) {
  if (auto r = kept::wipe_kept_and_originals(originals); !r) return r;
  // With the flag set, the session history and the retrieval store go whole, local work included.
  // Without it, only the synced bases and the attempts drawn from them go, and other attempts
  // stay.
  if (also_this_computer) {
    if (auto r = sessions.wipe(); !r) return r;
    const std::string keep[] = {"egress_ledger"};  // the record of outbound uses survives
    if (auto r = retrieval::wipe_retrieval_store(retrieval, keep); !r) return r;
  } else {
    // The synced ids are read before the bases are forgotten, because they are what selects the
    // attempts to delete. With synced bases A and B, attempts whose source_id is A or B go and
    // those of a local base C stay.
    VEL_ASSIGN_OR_RETURN(auto synced, retrieval::index_bundle_synced_list_body(retrieval));
    VEL_TRY(retrieval::forget_all_synced_bases_body(retrieval));
    if (auto r = delete_attempts_of(sessions, synced); !r) return r;
  }
  // Both branches end here, so the cached bundles go whatever the flag says, but only once the
  // stores' own removals have succeeded.
  return remove_cached_bundles(data_dir);
}

Done wipe_local_data(const std::optional<fs::path>& data_dir, practice::PrivateSessions& sessions, retrieval::RetrievalState& retrieval,
                     kept::OriginalsState& originals, SessionSecretStore& sign_in) {
  // The sign-in goes first: if the credential store refuses, the call ends with all the other data
  // still in place.
  if (auto r = clear(sign_in); !r) return r;
  if (auto r = sessions.wipe(); !r) return r;
  // The keep list is empty here, so the egress ledger, which remove_account_data spares, goes too.
  if (auto r = retrieval::wipe_retrieval_store(retrieval, {}); !r) return r;
  if (auto r = kept::wipe_kept_and_originals(originals); !r) return r;
  // "All local data" includes the synced bases' cached bundles, which would otherwise outlive
  // the wipe and still be counted as the account's data.
  if (auto r = remove_cached_bundles(data_dir); !r) return r;
  return remove_website_data(data_dir);
}

void desktop_remove_account_data(CommandRequest req) {
  base::on_task(std::move(req),
                base::args(base::state<practice::PrivateSessions>("privateSessions"),
                           base::state<retrieval::RetrievalState>("retrieval"), base::state<kept::OriginalsState>("originals"),
                           base::flag("alsoThisComputer")),
                [](CommandRequest& req, const std::shared_ptr<practice::PrivateSessions>& sessions,
                   const std::shared_ptr<retrieval::RetrievalState>& retrieval,
                   const std::shared_ptr<kept::OriginalsState>& originals, bool also) {
                  return remove_account_data(data_dir_of(*req.app), *sessions, *retrieval, *originals, also);
                });
}

void desktop_wipe_local_data(CommandRequest req) {
  // Unlike desktop_remove_account_data, which runs as a task, this runs on the delivering thread
  // and holds it until the last step ends or one fails.
  base::now(std::move(req),
            base::args(base::state<practice::PrivateSessions>("privateSessions"),
                       base::state<retrieval::RetrievalState>("retrieval"), base::state<kept::OriginalsState>("originals"),
                       base::state<SessionSecretStore>("sessionToken")),
            [](CommandRequest& req, const std::shared_ptr<practice::PrivateSessions>& sessions,
               const std::shared_ptr<retrieval::RetrievalState>& retrieval,
               const std::shared_ptr<kept::OriginalsState>& originals, const std::shared_ptr<SessionSecretStore>& sign_in) {
              return wipe_local_data(data_dir_of(*req.app), *sessions, *retrieval, *originals, *sign_in);
            });
}

}  // namespace velmorrith::desktop::account
