/*
 * Carries the synced-base commands from the shell to the local index store. Begin, part and finish
 * are separate commands joined only by the base id; nothing is kept here between them, so staged
 * work lives behind `bundle_parts` and the store. Each body runs as a task, locks `state->store`,
 * and answers with JSON or an error text. Forgetting reaches past the store: forgetting all bases
 * also clears the dense cache, and forgetting one can also drop its source history and its cached
 * file.
 */
#include "retrieval/index_bundles.hpp"

#include <cstdlib>
#include <filesystem>
#include <system_error>

#include "base/args.hpp"
#include "base/states.hpp"
#include "base/command.hpp"
#include "retrieval/folder_commands.hpp"
#include "velmorrith/local-retrieval/bundle_parts.hpp"
#include "velmorrith/local-retrieval/dense_index.hpp"
#include "velmorrith/local-retrieval/store/store.hpp"
#include "velmorrith/support/error.hpp"
#include "velmorrith/support/try.hpp"
#include "velmorrith/support/unicode.hpp"
#include "wire/wire_folders.hpp"

namespace velmorrith::desktop::retrieval {

// Read afresh at each call. `index_bundle_begin` passes the key along with the manifest; the part
// and finish commands pass none.
std::string index_bundle_public_key() {
  if (const char* set = std::getenv("VELMORRITH_INDEX_BUNDLE_PUBLIC_KEY_HEX")) {
    // Not valid Unicode: the built-in key, as for an unset variable.
    if (unicode::sanitize_utf8(set) == set) return set;
  }
  return VELMORRITH_INDEX_BUNDLE_PUBLIC_KEY_HEX_DEFAULT;
}

std::expected<std::uint64_t, std::string> forget_all_synced_bases_body(RetrievalState& state) {
  std::uint64_t count = 0;
  {
    // The inner block ends the lock before the dense cache is touched, so the two are never held
    // together here.
    auto guard = state.store.lock();
    VEL_TRY(guard);
    VEL_ASSIGN_OR_RETURN(auto forgotten, (*guard)->forget_all_synced_bases(), support::as_text);
    count = forgotten;
  }
  // A failed lock or removal has returned by now and left the cache as it was.
  state.dense_cache.clear();
  return count;
}

// Takes the store lock itself, so a caller comes without it.
std::expected<std::vector<std::string>, std::string> index_bundle_synced_list_body(RetrievalState& state) {
  auto guard = state.store.lock();
  VEL_TRY(guard);
  VEL_ASSIGN_OR_RETURN(auto ids, (*guard)->synced_base_ids(), support::as_text);
  return ids;
}

namespace shell = platform::shell;
namespace fs = std::filesystem;
using shell::CommandRequest;
using shell::Reply;

namespace {

using base::Answer;
using State = std::shared_ptr<RetrievalState>;

constexpr std::string_view kNotAnId = "not a knowledge base id";

using base::refused;

// Takes the list by value so that its strings can be moved into the array. An empty list becomes
// an empty array, not null.
json::Value text_list(std::vector<std::string> items) {
  json::Array out;
  out.reserve(items.size());
  for (auto& s : items) out.emplace_back(std::move(s));
  return json::Value(std::move(out));
}

auto retrieval_state() { return base::state<RetrievalState>("state"); }

}  // namespace

void index_bundle_begin(CommandRequest req) {
  base::on_task(std::move(req), base::args(retrieval_state(), base::text("knowledgeBaseId"), base::text("manifestJson")),
                [](CommandRequest&, const State& state, const std::string& id, const std::string& manifest) -> Answer {
                  // Checked before the lock is taken, so a malformed id never waits for the store.
                  if (!is_user_id(id)) return refused(kNotAnId);
                  auto guard = state->store.lock();
                  VEL_TRY(guard);
                  VEL_ASSIGN_OR_RETURN(auto begun,
                                       bundle_parts::begin(**guard, id, manifest, index_bundle_public_key()),
                                       support::as_text);
                  // The reply is the manifest's part count: 12 parts listed, 12 returned.
                  return Reply::ok(json::Value(static_cast<std::uint64_t>(begun.parts.size())));
                });
}

void index_bundle_part(CommandRequest req) {
  base::on_task(std::move(req),
                base::args(retrieval_state(), base::text("knowledgeBaseId"), base::unsigned_int("ordinal", 32),
                           base::text("partJson")),
                [](CommandRequest&, const State& state, const std::string& id, std::uint64_t ordinal,
                   const std::string& part) -> Answer {
                  auto guard = state->store.lock();
                  VEL_TRY(guard);
                  // The argument reader was asked for 32 bits, so this narrowing is meant to lose
                  // nothing.
                  VEL_ASSIGN_OR_RETURN(auto staged,
                                       bundle_parts::stage_part(**guard, id, static_cast<std::uint32_t>(ordinal), part),
                                       support::as_text);
                  return Reply::ok(json::Value(staged));
                });
}

void index_bundle_finish(CommandRequest req) {
  base::on_task(std::move(req), base::args(retrieval_state(), base::text("knowledgeBaseId"), base::text("displayPath")),
                [](CommandRequest&, const State& state, const std::string& id, const std::string& display) -> Answer {
                  // Declared outside the locked block: the fields are filled under the lock and
                  // the JSON is written after its release.
                  wire::FolderGrant g;
                  {
                    auto guard = state->store.lock();
                    VEL_TRY(guard);
                    VEL_TRY(bundle_parts::finish(**guard, id, display), support::as_text);
                    // Read under the same lock as the finish, so no other holder of the lock can
                    // change the row between the two.
                    VEL_ASSIGN_OR_RETURN(auto rows, (*guard)->source_summaries(), support::as_text);
                    // Points into `rows`, so it is valid only inside this block; the fields needed
                    // later are copied into `g`.
                    const store::SourceSummary* row = nullptr;
                    for (const auto& r : rows) {
                      if (r.id == id) row = &r;
                    }
                    if (row == nullptr) return refused("source row vanished immediately after being applied");
                    g.source_id = id;
                    g.display_path = display;
                    // A negative count is reported as 0. Cast directly, -1 would become
                    // 18446744073709551615.
                    g.file_count = row->file_count < 0 ? 0 : static_cast<std::uint64_t>(row->file_count);
                    g.chunk_count = row->chunk_count < 0 ? 0 : static_cast<std::uint64_t>(row->chunk_count);
                    if (row->last_scan_at) g.last_indexed_at = wire::utc_stamp(*row->last_scan_at);
                  }
                  return Reply::ok(wire::write(g));
                });
}

void index_bundle_forget(CommandRequest req) {
  base::on_task(std::move(req),
                base::args(retrieval_state(), base::text("knowledgeBaseId")),
                [](CommandRequest& req, const State& state, const std::string& id) -> Answer {
                  // The id later becomes a file name under "index-bundles", so it must pass this
                  // check before anything else happens.
                  if (!is_user_id(id)) return refused(kNotAnId);
                  bool removed = false;
                  bool live_folder = false;
                  {
                    auto guard = state->store.lock();
                    VEL_TRY(guard);
                    // A kept folder's id passes the id check too; its practice history is not a bundle's.
                    VEL_ASSIGN_OR_RETURN(auto mode, (*guard)->sync_mode(id), support::as_text);
                    VEL_ASSIGN_OR_RETURN(auto live, (*guard)->is_live_source(id), support::as_text);
                    // True only for a live source whose mode is known and is not "full". A live
                    // source in mode "full", or one without a mode, counts as a bundle's, and its
                    // history goes too.
                    live_folder = live && mode && *mode != "full";
                    // Comes after the mode and liveness reads, since it may remove the very row
                    // they describe.
                    VEL_ASSIGN_OR_RETURN(auto forgotten, (*guard)->forget_synced_base(id), support::as_text);
                    removed = forgotten;
                  }
                  // Runs after the store lock is released; an error here ends the command before
                  // the cached file is touched.
                  if (!live_folder) VEL_TRY(state->forget_source_history(id));
                  // Without a registered data directory there is no cached file to look for, and
                  // the command still succeeds.
                  if (auto data = req.app->try_state<base::AppDataDir>()) {
                    std::error_code ec;
                    fs::remove(data->path / "index-bundles" / (id + ".json"), ec);
                    // A file that is already gone is no failure. The store's part is done by now,
                    // so an error from here concerns the cached file alone.
                    if (ec && ec != std::errc::no_such_file_or_directory) {
                      return std::unexpected("could not remove the cached bundle: " + ec.message());
                    }
                  }
                  // The store's answer, whatever was found on disk.
                  return Reply::ok(json::Value(removed));
                });
}

void index_bundle_synced_list(CommandRequest req) {
  base::on_task(std::move(req), base::args(retrieval_state()), [](CommandRequest&, const State& state) -> Answer {
    // The body has already turned its errors into text, so no converter is passed.
    VEL_ASSIGN_OR_RETURN(auto ids, index_bundle_synced_list_body(*state));
    return Reply::ok(text_list(std::move(ids)));
  });
}

void index_bundle_synced_files(CommandRequest req) {
  base::on_task(std::move(req), base::args(retrieval_state(), base::text("knowledgeBaseId")),
                [](CommandRequest&, const State& state, const std::string& id) -> Answer {
                  if (!is_user_id(id)) return refused(kNotAnId);
                  // Filled under the lock, then turned into JSON after its release.
                  std::vector<std::string> files;
                  {
                    auto guard = state->store.lock();
                    VEL_TRY(guard);
                    VEL_ASSIGN_OR_RETURN(files, (*guard)->synced_files(id), support::as_text);
                  }
                  return Reply::ok(text_list(std::move(files)));
                });
}

}  // namespace velmorrith::desktop::retrieval
