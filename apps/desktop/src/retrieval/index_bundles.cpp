#include "retrieval/index_bundles.hpp"

#include <cstdlib>
#include <filesystem>
#include <system_error>

#include "base/args.hpp"
#include "base/command_task.hpp"
#include "base/states.hpp"
#include "retrieval/folder_commands.hpp"
#include "velmorrith/local-retrieval/bundle_parts.hpp"
#include "velmorrith/local-retrieval/dense_index.hpp"
#include "velmorrith/local-retrieval/store/store.hpp"
#include "velmorrith/support/try.hpp"
#include "velmorrith/support/unicode.hpp"
#include "wire/wire_folders.hpp"

namespace velmorrith::desktop::retrieval {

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
    auto guard = state.store.lock();
    VEL_TRY(guard);
    auto forgotten = (*guard)->forget_all_synced_bases();
    if (!forgotten) return std::unexpected(forgotten.error().to_string());
    count = *forgotten;
  }
  state.dense_cache.clear();
  return count;
}

std::expected<std::vector<std::string>, std::string> index_bundle_synced_list_body(RetrievalState& state) {
  auto guard = state.store.lock();
  VEL_TRY(guard);
  auto ids = (*guard)->synced_base_ids();
  if (!ids) return std::unexpected(ids.error().to_string());
  return std::move(*ids);
}

namespace shell = platform::shell;
namespace fs = std::filesystem;
using shell::CommandRequest;
using shell::Reply;

namespace {

constexpr std::string_view kNotAnId = "not a knowledge base id";

void fail(CommandRequest& req, std::string_view text) { req.responder.reply(Reply::error(text)); }

json::Value text_list(std::vector<std::string> items) {
  json::Array out;
  out.reserve(items.size());
  for (auto& s : items) out.emplace_back(std::move(s));
  return json::Value(std::move(out));
}

}  // namespace

void index_bundle_begin(CommandRequest req) {
  base::Args args(req);
  auto state = args.state<RetrievalState>("state");
  if (!state) return fail(req, state.error());
  auto id = args.text("knowledgeBaseId");
  if (!id) return fail(req, id.error());
  auto manifest = args.text("manifestJson");
  if (!manifest) return fail(req, manifest.error());
  if (!is_user_id(*id)) return fail(req, kNotAnId);
  base::reply_on_task(std::move(req), [state = std::move(*state), id = std::move(*id), manifest = std::move(*manifest)](CommandRequest& req) {
    auto guard = state->store.lock();
    if (!guard) return fail(req, guard.error());
    auto begun = bundle_parts::begin(**guard, id, manifest, index_bundle_public_key());
    if (!begun) return fail(req, begun.error().text());
    req.responder.reply(Reply::ok(json::Value(static_cast<std::uint64_t>(begun->parts.size()))));
  });
}

void index_bundle_part(CommandRequest req) {
  base::Args args(req);
  auto state = args.state<RetrievalState>("state");
  if (!state) return fail(req, state.error());
  auto id = args.text("knowledgeBaseId");
  if (!id) return fail(req, id.error());
  auto ordinal = args.unsigned_int("ordinal", 32);
  if (!ordinal) return fail(req, ordinal.error());
  auto part = args.text("partJson");
  if (!part) return fail(req, part.error());
  base::reply_on_task(std::move(req), [state = std::move(*state), id = std::move(*id), n = static_cast<std::uint32_t>(*ordinal),
                           part = std::move(*part)](CommandRequest& req) {
    auto guard = state->store.lock();
    if (!guard) return fail(req, guard.error());
    auto staged = bundle_parts::stage_part(**guard, id, n, part);
    if (!staged) return fail(req, staged.error().text());
    req.responder.reply(Reply::ok(json::Value(*staged)));
  });
}

void index_bundle_finish(CommandRequest req) {
  base::Args args(req);
  auto state = args.state<RetrievalState>("state");
  if (!state) return fail(req, state.error());
  auto id = args.text("knowledgeBaseId");
  if (!id) return fail(req, id.error());
  auto display = args.text("displayPath");
  if (!display) return fail(req, display.error());
  base::reply_on_task(std::move(req), [state = std::move(*state), id = std::move(*id), display = std::move(*display)](CommandRequest& req) {
    wire::FolderGrant g;
    {
      auto guard = state->store.lock();
      if (!guard) return fail(req, guard.error());
      auto finished = bundle_parts::finish(**guard, id, display);
      if (!finished) return fail(req, finished.error().text());
      auto rows = (*guard)->source_summaries();
      if (!rows) return fail(req, rows.error().to_string());
      const store::SourceSummary* row = nullptr;
      for (const auto& r : *rows) {
        if (r.id == id) row = &r;
      }
      if (row == nullptr) return fail(req, "source row vanished immediately after being applied");
      g.source_id = id;
      g.display_path = display;
      g.file_count = row->file_count < 0 ? 0 : static_cast<std::uint64_t>(row->file_count);
      g.chunk_count = row->chunk_count < 0 ? 0 : static_cast<std::uint64_t>(row->chunk_count);
      if (row->last_scan_at) g.last_indexed_at = wire::utc_stamp(*row->last_scan_at);
    }
    req.responder.reply(Reply::ok(wire::write(g)));
  });
}

void index_bundle_forget(CommandRequest req) {
  base::Args args(req);
  auto state = args.state<RetrievalState>("state");
  if (!state) return fail(req, state.error());
  auto id = args.text("knowledgeBaseId");
  if (!id) return fail(req, id.error());
  if (!is_user_id(*id)) return fail(req, kNotAnId);
  base::reply_on_task(std::move(req), [state = std::move(*state), id = std::move(*id)](CommandRequest& req) {
    bool removed = false;
    bool live_folder = false;
    {
      auto guard = state->store.lock();
      if (!guard) return fail(req, guard.error());
      // A kept folder's id passes the id check too; its practice history is not a bundle's.
      auto mode = (*guard)->sync_mode(id);
      if (!mode) return fail(req, mode.error().to_string());
      auto live = (*guard)->is_live_source(id);
      if (!live) return fail(req, live.error().to_string());
      live_folder = *live && *mode && **mode != "full";
      auto forgotten = (*guard)->forget_synced_base(id);
      if (!forgotten) return fail(req, forgotten.error().to_string());
      removed = *forgotten;
    }
    if (!live_folder && state->forget_source_history) {
      auto forgotten = state->forget_source_history(id);
      if (!forgotten) return fail(req, forgotten.error());
    }
    if (auto data = req.app->try_state<base::AppDataDir>()) {
      std::error_code ec;
      fs::remove(data->path / "index-bundles" / (id + ".json"), ec);
      if (ec && ec != std::errc::no_such_file_or_directory) {
        return fail(req, "could not remove the cached bundle: " + ec.message());
      }
    }
    req.responder.reply(Reply::ok(json::Value(removed)));
  });
}

void index_bundle_synced_list(CommandRequest req) {
  base::Args args(req);
  auto state = args.state<RetrievalState>("state");
  if (!state) return fail(req, state.error());
  base::reply_on_task(std::move(req), [state = std::move(*state)](CommandRequest& req) {
    auto ids = index_bundle_synced_list_body(*state);
    if (!ids) return fail(req, ids.error());
    req.responder.reply(Reply::ok(text_list(std::move(*ids))));
  });
}

void index_bundle_synced_files(CommandRequest req) {
  base::Args args(req);
  auto state = args.state<RetrievalState>("state");
  if (!state) return fail(req, state.error());
  auto id = args.text("knowledgeBaseId");
  if (!id) return fail(req, id.error());
  if (!is_user_id(*id)) return fail(req, kNotAnId);
  base::reply_on_task(std::move(req), [state = std::move(*state), id = std::move(*id)](CommandRequest& req) {
    store::DbResult<std::vector<std::string>> files;
    {
      auto guard = state->store.lock();
      if (!guard) return fail(req, guard.error());
      files = (*guard)->synced_files(id);
    }
    if (!files) return fail(req, files.error().to_string());
    req.responder.reply(Reply::ok(text_list(std::move(*files))));
  });
}

}  // namespace velmorrith::desktop::retrieval
