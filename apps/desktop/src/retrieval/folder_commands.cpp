#include "retrieval/folder_commands.hpp"

#include "base/args.hpp"
#include "base/command_task.hpp"
#include "retrieval/egress_ledger.hpp"
#include "retrieval/folder_grants.hpp"
#include "retrieval/folder_picks.hpp"
#include "retrieval/retrieval_state.hpp"
#include "retrieval/search_answer.hpp"
#include "velmorrith/local-retrieval/kept_file.hpp"
#include "velmorrith/local-retrieval/store/egress_json.hpp"
#include "velmorrith/local-retrieval/store/store.hpp"
#include "velmorrith/support/try.hpp"
#include "wire/wire_folders.hpp"
#include "wire/wire_retrieval.hpp"

namespace velmorrith::desktop::retrieval {

namespace read = support::read;
namespace shell = platform::shell;
using shell::CommandRequest;
using shell::Reply;

namespace {

void fail(CommandRequest& req, std::string_view text) { req.responder.reply(Reply::error(text)); }

std::expected<std::int64_t, std::string> signed_arg(const base::Args& args, std::string_view key) {
  auto m = args.member(key);
  VEL_TRY(m);
  if (*m == nullptr) return std::unexpected(args.missing(key));
  auto v = read::signed_int(**m, 64);
  if (!v) return std::unexpected(args.invalid(key, v.error()));
  return *v;
}

}  // namespace

bool is_user_id(std::string_view text) {
  if (text.empty() || text.size() > 64) return false;
  for (char c : text) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

void record_egress_event(CommandRequest req) {
  base::Args args(req);
  auto state = args.state<RetrievalState>("state");
  if (!state) return fail(req, state.error());
  auto destination = args.text("destination");
  if (!destination) return fail(req, destination.error());
  auto direction = args.text("direction");
  if (!direction) return fail(req, direction.error());
  auto bytes = signed_arg(args, "byteCount");
  if (!bytes) return fail(req, bytes.error());
  auto purpose = args.text("purpose");
  if (!purpose) return fail(req, purpose.error());
  auto category = args.text("category");
  if (!category) return fail(req, category.error());
  auto written = record_egress(**state, *destination, *direction, *bytes, *purpose, *category);
  if (!written) return fail(req, written.error());
  req.responder.reply(Reply::null());
}

void list_egress_ledger(CommandRequest req) {
  base::Args args(req);
  auto state = args.state<RetrievalState>("state");
  if (!state) return fail(req, state.error());
  auto limit = args.unsigned_int("limit", 32);
  if (!limit) return fail(req, limit.error());
  base::reply_on_task(std::move(req), [state = std::move(*state), limit = static_cast<std::uint32_t>(*limit)](CommandRequest& req) {
    store::DbResult<std::vector<store::EgressLedgerRow>> rows;
    {
      auto guard = state->store.lock();
      if (!guard) return fail(req, guard.error());
      rows = (*guard)->egress_ledger(limit);
    }
    if (!rows) return fail(req, rows.error().to_string());
    req.responder.reply(Reply::ok(store::egress_ledger_json(*rows)));
  });
}

void egress_summary(CommandRequest req) {
  base::Args args(req);
  auto state = args.state<RetrievalState>("state");
  if (!state) return fail(req, state.error());
  auto since = signed_arg(args, "sinceMs");
  if (!since) return fail(req, since.error());
  auto until = signed_arg(args, "untilMs");
  if (!until) return fail(req, until.error());
  base::reply_on_task(std::move(req), [state = std::move(*state), window = store::egress_window_from_ms(*since, *until)](CommandRequest& req) {
    store::DbResult<std::vector<store::EgressSummaryRow>> rows;
    {
      auto guard = state->store.lock();
      if (!guard) return fail(req, guard.error());
      rows = (*guard)->egress_summary(window.since, window.until);
    }
    if (!rows) return fail(req, rows.error().to_string());
    req.responder.reply(Reply::ok(store::egress_summary_json(*rows)));
  });
}

void retrieval_set_account(CommandRequest req) {
  base::Args args(req);
  auto state = args.state<RetrievalState>("state");
  if (!state) return fail(req, state.error());
  auto user = args.optional_text("userId");
  if (!user) return fail(req, user.error());
  if (*user && !is_user_id(**user)) return fail(req, "not a user id");
  base::reply_on_task(std::move(req), [state = std::move(*state), user = std::move(*user)](CommandRequest& req) {
    auto guard = state->store.lock();
    if (!guard) return fail(req, guard.error());
    auto set = (*guard)->set_account(user ? std::optional<std::string_view>(*user) : std::nullopt);
    if (!set) return fail(req, set.error().to_string());
    req.responder.reply(Reply::null());
  });
}

namespace {

// The chooser's answer, on a task: the picked folder is remembered and its canonical path sent.
void answer_pick(CommandRequest& req, FolderPicks& picks, const platform::dialog::Choice& choice) {
  if (!choice) return fail(req, choice.error());
  if (!*choice) return void(req.responder.reply(Reply::null()));
  auto path = platform::dialog::local_path(**choice);
  if (!path) return fail(req, path.error());
  auto remembered = picks.remember(*path);
  if (!remembered) return fail(req, remembered.error());
  req.responder.reply(Reply::ok(json::Value(path_text(*remembered))));
}

}  // namespace

void folder_pick(CommandRequest req) {
  base::Args args(req);
  auto picks = args.state<FolderPicks>("picks");
  if (!picks) return fail(req, picks.error());
  auto app = req.app;
  // The chooser waits for the user on the blocking pool without holding a command task, and the
  // program's exit closes it (it answers as cancelled); the answer comes back to a task.
  (void)app->runtime().spawn_blocking([req = std::move(req), picks = std::move(*picks)]() mutable {
    auto choice = [&] {
      std::stop_callback close(req.app->stop_token(), [&picks] { picks->dialogs().close_all(); });
      return picks->dialogs().choose_folder();
    }();
    auto app = req.app;
    app->runtime().spawn([req = std::move(req), picks = std::move(picks), choice = std::move(choice)]() mutable {
      answer_pick(req, *picks, choice);
    });
  });
}

void folder_grant_revoke(CommandRequest req) {
  base::Args args(req);
  auto state = args.state<RetrievalState>("state");
  if (!state) return fail(req, state.error());
  auto source = args.text("sourceId");
  if (!source) return fail(req, source.error());
  base::reply_on_task(std::move(req), [state = std::move(*state), source = std::move(*source)](CommandRequest& req) {
    // The watcher goes first, whatever the id: an id the store refuses has no entry anyway.
    {
      auto entries = state->watcher_registry.entries.lock();
      if (!entries) return fail(req, entries.error());
      if (auto it = (*entries)->find(source); it != (*entries)->end()) {
        it->second.stop->store(true, std::memory_order_release);
        (*entries)->erase(it);
      }
    }
    {
      auto guard = state->store.lock();
      if (!guard) return fail(req, guard.error());
      auto revoked = (*guard)->revoke_local_folder(source);
      if (!revoked) return fail(req, revoked.error().to_string());
      if (!*revoked) return fail(req, "Only a folder kept on this computer can be revoked.");
    }
    if (state->forget_source_history) {
      auto forgotten = state->forget_source_history(source);
      if (!forgotten) return fail(req, forgotten.error());
    }
    req.responder.reply(Reply::null());
  });
}

void folder_grant_set_cloud_read(CommandRequest req) {
  base::Args args(req);
  auto state = args.state<RetrievalState>("state");
  if (!state) return fail(req, state.error());
  auto source = args.text("sourceId");
  if (!source) return fail(req, source.error());
  auto consent = args.optional_text("consentId");
  if (!consent) return fail(req, consent.error());
  if (*consent && !is_consent_id(**consent)) return fail(req, "not a consent id");
  base::reply_on_task(std::move(req), [state = std::move(*state), source = std::move(*source),
                           consent = std::move(*consent)](CommandRequest& req) {
    auto guard = state->store.lock();
    if (!guard) return fail(req, guard.error());
    auto changed = (*guard)->set_cloud_read_consent(
        source, consent ? std::optional<std::string_view>(*consent) : std::nullopt);
    if (!changed) return fail(req, changed.error().to_string());
    if (!*changed) return fail(req, "Only a folder kept on this computer can allow cloud AI.");
    req.responder.reply(Reply::null());
  });
}

void folder_grant_dry_run(CommandRequest req) {
  base::Args args(req);
  auto picks = args.state<FolderPicks>("picks");
  if (!picks) return fail(req, picks.error());
  auto root = args.text("rootPath");
  if (!root) return fail(req, root.error());
  base::reply_on_task(std::move(req), [picks = std::move(*picks), root = std::move(*root)](CommandRequest& req) {
    auto estimate = folder_grant_dry_run_body(*picks, root);
    if (!estimate) return fail(req, estimate.error());
    req.responder.reply(Reply::ok(wire::write(*estimate)));
  });
}

void folder_grant_create(CommandRequest req) {
  base::Args args(req);
  auto state = args.state<RetrievalState>("state");
  if (!state) return fail(req, state.error());
  auto picks = args.state<FolderPicks>("picks");
  if (!picks) return fail(req, picks.error());
  auto root = args.text("rootPath");
  if (!root) return fail(req, root.error());
  auto display = args.text("displayPath");
  if (!display) return fail(req, display.error());
  // The grant completes on its task whether or not the caller is still there to read the reply.
  base::reply_on_task(std::move(req), [state = std::move(*state), picks = std::move(*picks), root = std::move(*root),
                           display = std::move(*display)](CommandRequest& req) {
    auto grant = folder_grant_create_body(req.app, *state, *picks, root, display);
    if (!grant) return fail(req, grant.error());
    req.responder.reply(Reply::ok(wire::write(*grant)));
  });
}

void folder_grant_list(CommandRequest req) {
  base::Args args(req);
  auto state = args.state<RetrievalState>("state");
  if (!state) return fail(req, state.error());
  base::reply_on_task(std::move(req), [state = std::move(*state)](CommandRequest& req) {
    auto list = folder_grant_list_body(*state);
    if (!list) return fail(req, list.error());
    req.responder.reply(Reply::ok(wire::write(std::span<const wire::FolderGrant>(*list))));
  });
}

namespace {

// The page arguments, the limit checked before anything else.
struct PageArgs {
  std::string source;
  std::optional<std::string> after;
  std::uint32_t limit = 0;
};

// The arguments in their order ("sourceId", then "group" where the command takes one, "after",
// "limit"); the page size is checked once all are read, before any store access.
std::expected<PageArgs, std::string> page_args(const base::Args& args, std::string* group = nullptr) {
  VEL_ASSIGN_OR_RETURN(auto source, args.text("sourceId"));
  if (group != nullptr) {
    VEL_ASSIGN_OR_RETURN(auto g, args.text("group"));
    *group = std::move(g);
  }
  VEL_ASSIGN_OR_RETURN(auto after, args.optional_text("after"));
  VEL_ASSIGN_OR_RETURN(auto limit, args.unsigned_int("limit", 32));
  if (limit < 1 || limit > store::kFolderViewPageMax) return std::unexpected(std::string("a page holds 1 to 50 rows"));
  return PageArgs{std::move(source), std::move(after), static_cast<std::uint32_t>(limit)};
}

std::optional<std::string_view> view(const std::optional<std::string>& s) {
  return s ? std::optional<std::string_view>(*s) : std::nullopt;
}

}  // namespace

void folder_file_issues(CommandRequest req) {
  base::Args args(req);
  auto state = args.state<RetrievalState>("state");
  if (!state) return fail(req, state.error());
  std::string group;
  auto page = page_args(args, &group);
  if (!page) return fail(req, page.error());
  base::reply_on_task(std::move(req), [state = std::move(*state), page = std::move(*page), group = std::move(group)](CommandRequest& req) {
    store::DbResult<std::vector<std::string>> rows;
    {
      auto guard = state->store.lock();
      if (!guard) return fail(req, guard.error());
      rows = (*guard)->file_issues_in_group(page.source, group, view(page.after), page.limit);
    }
    if (!rows) return fail(req, rows.error().to_string());
    json::Array out;
    for (auto& p : *rows) out.emplace_back(std::move(p));
    req.responder.reply(Reply::ok(json::Value(std::move(out))));
  });
}

void folder_masked_files(CommandRequest req) {
  base::Args args(req);
  auto state = args.state<RetrievalState>("state");
  if (!state) return fail(req, state.error());
  auto page = page_args(args);
  if (!page) return fail(req, page.error());
  base::reply_on_task(std::move(req), [state = std::move(*state), page = std::move(*page)](CommandRequest& req) {
    store::DbResult<std::vector<store::MaskedFile>> rows;
    {
      auto guard = state->store.lock();
      if (!guard) return fail(req, guard.error());
      rows = (*guard)->masked_files_page(page.source, view(page.after), page.limit);
    }
    if (!rows) return fail(req, rows.error().to_string());
    req.responder.reply(Reply::ok(wire::write(std::span<const store::MaskedFile>(*rows))));
  });
}

void folder_hard_files(CommandRequest req) {
  base::Args args(req);
  auto state = args.state<RetrievalState>("state");
  if (!state) return fail(req, state.error());
  auto page = page_args(args);
  if (!page) return fail(req, page.error());
  base::reply_on_task(std::move(req), [state = std::move(*state), page = std::move(*page)](CommandRequest& req) {
    store::DbResult<std::vector<store::HardFile>> rows;
    {
      auto guard = state->store.lock();
      if (!guard) return fail(req, guard.error());
      rows = (*guard)->hard_files_page(page.source, view(page.after), page.limit);
    }
    if (!rows) return fail(req, rows.error().to_string());
    req.responder.reply(Reply::ok(wire::write(std::span<const store::HardFile>(*rows))));
  });
}

void kept_file_read(CommandRequest req) {
  base::Args args(req);
  auto state = args.state<RetrievalState>("state");
  if (!state) return fail(req, state.error());
  auto source = args.text("sourceId");
  if (!source) return fail(req, source.error());
  auto relative = args.text("relativePath");
  if (!relative) return fail(req, relative.error());
  base::reply_on_task(std::move(req), [state = std::move(*state), source = std::move(*source),
                           relative = std::move(*relative)](CommandRequest& req) {
    // The store says whether the file is indexed in a kept folder; the file system read runs
    // without the lock, below the folder's root and without following links.
    std::string root;
    {
      auto guard = state->store.lock();
      if (!guard) return fail(req, guard.error());
      auto r = kept_file::read((*guard)->connection(), source, relative);
      if (!r) return fail(req, r.error().text());
      root = std::move(*r);
    }
    auto bytes = kept_file::read_in_folder(root, relative);
    if (!bytes) return fail(req, bytes.error());
    req.responder.reply(Reply::bytes(std::string(bytes->begin(), bytes->end())));
  });
}

void local_retrieval_search(CommandRequest req) {
  base::Args args(req);
  auto state = args.state<RetrievalState>("state");
  if (!state) return fail(req, state.error());
  auto query = args.text("query");
  if (!query) return fail(req, query.error());
  auto top_k = args.unsigned_int("topK", 32);
  if (!top_k) return fail(req, top_k.error());
  base::reply_on_task(std::move(req), [state = std::move(*state), query = std::move(*query), k = *top_k](CommandRequest& req) {
    auto hits = search_local(*state, query, static_cast<std::size_t>(k), /*rerank=*/true);
    if (!hits) return fail(req, hits.error());
    std::vector<wire::LocalSearchHit> rows;
    rows.reserve(hits->size());
    for (const auto& h : *hits) rows.push_back(wire::LocalSearchHit{h.hit, h.cloud_read_grant_id, h.injection_flag});
    req.responder.reply(Reply::ok(wire::write(std::span<const wire::LocalSearchHit>(rows))));
  });
}

void local_best_passage(CommandRequest req) {
  base::Args args(req);
  auto state = args.state<RetrievalState>("state");
  if (!state) return fail(req, state.error());
  auto query = args.text("query");
  if (!query) return fail(req, query.error());
  auto recent = args.optional_text("recentQuestion");
  if (!recent) return fail(req, recent.error());
  base::reply_on_task(std::move(req), [state = std::move(*state), query = std::move(*query),
                                 recent = std::move(*recent)](CommandRequest& req) {
    auto best = local_best_passage_body(
        state, query, recent ? std::optional<std::string_view>(*recent) : std::nullopt);
    if (!best) return fail(req, best.error());
    req.responder.reply(Reply::ok(wire::write(*best)));
  });
}

}  // namespace velmorrith::desktop::retrieval
