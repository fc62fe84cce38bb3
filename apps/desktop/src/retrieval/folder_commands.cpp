#include "retrieval/folder_commands.hpp"

#include <type_traits>

#include "base/args.hpp"
#include "base/command.hpp"
#include "retrieval/egress_ledger.hpp"
#include "retrieval/folder_grants.hpp"
#include "retrieval/folder_picks.hpp"
#include "retrieval/grants_waiting.hpp"
#include "retrieval/retrieval_state.hpp"
#include "retrieval/search_answer.hpp"
#include "velmorrith/local-retrieval/kept_file.hpp"
#include "velmorrith/local-retrieval/store/egress_json.hpp"
#include "velmorrith/local-retrieval/store/store.hpp"
#include "velmorrith/support/error.hpp"
#include "velmorrith/support/try.hpp"
#include "wire/wire_folders.hpp"
#include "wire/wire_retrieval.hpp"

namespace velmorrith::desktop::retrieval {

namespace read = support::read;
namespace shell = platform::shell;
using shell::CommandRequest;
using shell::Reply;

namespace {

using base::Answer;
using State = std::shared_ptr<RetrievalState>;

auto retrieval_state() { return base::state<RetrievalState>("state"); }

// Runs `f` with the store locked: the value of its result, or the lock's or the result's error text.
template <class F, class T = typename decltype(std::declval<F&>()(std::declval<store::Store&>()))::value_type>
auto with_store(RetrievalState& state, F f) -> std::expected<T, std::string> {
  VEL_ASSIGN_OR_RETURN(auto guard, state.store.lock());
  if constexpr (std::is_void_v<T>) {
    VEL_TRY(f(*guard), support::as_text);
    return {};
  } else {
    VEL_ASSIGN_OR_RETURN(T value, f(*guard), support::as_text);
    return value;
  }
}

auto signed_arg(std::string_view key) {
  return base::param([key](const base::Args& args) -> std::expected<std::int64_t, std::string> {
    auto m = args.member(key);
    VEL_TRY(m);
    if (*m == nullptr) return std::unexpected(args.missing(key));
    auto v = read::signed_int(**m, 64);
    if (!v) return std::unexpected(args.invalid(key, v.error()));
    return *v;
  });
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
  base::now(std::move(req),
            base::args(retrieval_state(), base::text("destination"), base::text("direction"), signed_arg("byteCount"),
                       base::text("purpose"), base::text("category")),
            [](CommandRequest&, const State& state, const std::string& destination, const std::string& direction,
               std::int64_t bytes, const std::string& purpose, const std::string& category) {
              return record_egress(*state, destination, direction, bytes, purpose, category);
            });
}

void list_egress_ledger(CommandRequest req) {
  base::on_task(std::move(req), base::args(retrieval_state(), base::unsigned_int("limit", 32)),
                [](CommandRequest&, const State& state, std::uint64_t limit) -> Answer {
                  VEL_ASSIGN_OR_RETURN(auto rows, with_store(*state, [&](store::Store& s) {
                                         return s.egress_ledger(static_cast<std::uint32_t>(limit));
                                       }));
                  return Reply::ok(store::egress_ledger_json(rows));
                });
}

void egress_summary(CommandRequest req) {
  base::on_task(std::move(req), base::args(retrieval_state(), signed_arg("sinceMs"), signed_arg("untilMs")),
                [](CommandRequest&, const State& state, std::int64_t since, std::int64_t until) -> Answer {
                  const auto window = store::egress_window_from_ms(since, until);
                  VEL_ASSIGN_OR_RETURN(auto rows, with_store(*state, [&](store::Store& s) {
                                         return s.egress_summary(window.since, window.until);
                                       }));
                  return Reply::ok(store::egress_summary_json(rows));
                });
}

void retrieval_set_account(CommandRequest req) {
  base::on_task(std::move(req), base::args(retrieval_state(), base::optional_text("userId")),
                [](CommandRequest&, const State& state, const std::optional<std::string>& user) -> Answer {
                  if (user && !is_user_id(*user)) return base::refused("not a user id");
                  VEL_TRY(with_store(*state, [&](store::Store& s) {
                    return s.set_account(user ? std::optional<std::string_view>(*user) : std::nullopt);
                  }));
                  return Reply::null();
                });
}

namespace {

// The chooser's answer, on a task: the picked folder is remembered and its canonical path sent.
Answer answer_pick(FolderPicks& picks, const platform::dialog::Choice& choice) {
  VEL_TRY(choice);
  if (!*choice) return Reply::null();
  VEL_ASSIGN_OR_RETURN(auto path, platform::dialog::local_path(**choice));
  VEL_ASSIGN_OR_RETURN(auto remembered, picks.remember(path));
  return Reply::ok(json::Value(path_text(remembered)));
}

}  // namespace

void folder_pick(CommandRequest req) {
  base::on_task(std::move(req), base::args(base::state<FolderPicks>("picks")),
                [](CommandRequest& req, std::shared_ptr<FolderPicks> picks) {
    // The chooser waits for the user on the blocking pool without holding a command task, and the
    // program's exit closes it (it answers as cancelled); the answer comes back to a task.
    (void)req.app->runtime().spawn_blocking([req = std::move(req), picks = std::move(picks)]() mutable {
      auto choice = [&] {
        std::stop_callback close(req.app->stop_token(), [&picks] { picks->dialogs().close_all(); });
        return picks->dialogs().choose_folder();
      }();
      base::on_task(std::move(req), [picks = std::move(picks), choice = std::move(choice)](CommandRequest&) {
        return answer_pick(*picks, choice);
      });
    });
    return base::Handed{};
  });
}

void folder_grant_revoke(CommandRequest req) {
  base::on_task(std::move(req),
                base::args(retrieval_state(), base::text("sourceId")),
                [](CommandRequest&, const State& state, const std::string& source) -> Answer {
                  // The watcher goes first, whatever the id: an id the store refuses has no entry anyway.
                  {
                    auto entries = state->watcher_registry.entries.lock();
                    VEL_TRY(entries);
                    if (auto it = (*entries)->find(source); it != (*entries)->end()) {
                      it->second.stop.request_stop();
                      (*entries)->erase(it);
                    }
                  }
                  VEL_ASSIGN_OR_RETURN(auto revoked,
                                       with_store(*state, [&](store::Store& s) { return s.revoke_local_folder(source); }));
                  if (!revoked) return base::refused("Only a folder kept on this computer can be revoked.");
                  // A folder that waited for the embedder waits no more: nothing fetches it for it.
                  stop_waiting_for_embedder(*state, source);
                  VEL_TRY(state->forget_source_history(source));
                  return Reply::null();
                });
}

void folder_grant_set_cloud_read(CommandRequest req) {
  base::on_task(std::move(req), base::args(retrieval_state(), base::text("sourceId"), base::optional_text("consentId")),
                [](CommandRequest&, const State& state, const std::string& source,
                   const std::optional<std::string>& consent) -> Answer {
                  if (consent && !is_consent_id(*consent)) return base::refused("not a consent id");
                  VEL_ASSIGN_OR_RETURN(auto changed, with_store(*state, [&](store::Store& s) {
                                         return s.set_cloud_read_consent(
                                             source, consent ? std::optional<std::string_view>(*consent) : std::nullopt);
                                       }));
                  if (!changed) return base::refused("Only a folder kept on this computer can allow cloud AI.");
                  return Reply::null();
                });
}

void folder_grant_dry_run(CommandRequest req) {
  base::on_task(std::move(req), base::args(base::state<FolderPicks>("picks"), base::text("rootPath")),
                [](CommandRequest& req, const std::shared_ptr<FolderPicks>& picks, const std::string& root) -> Answer {
                  // The walk of a large folder ends with the program, not after it.
                  VEL_ASSIGN_OR_RETURN(auto estimate, folder_grant_dry_run_body(*picks, root, req.app->stop_token()));
                  return Reply::ok(wire::write(estimate));
                });
}

void folder_grant_create(CommandRequest req) {
  // The grant completes on its thread whether or not the caller is still there to read the
  // reply. Its first pass may wait for the whole of a live session (the session pins the
  // folders): on a thread of its own, so that no number of waiting grants keeps a task worker
  // from the other commands.
  base::on_own_thread(std::move(req),
                      base::args(retrieval_state(), base::state<FolderPicks>("picks"), base::text("rootPath"),
                                 base::text("displayPath")),
                      [](CommandRequest& req, const State& state, const std::shared_ptr<FolderPicks>& picks,
                         const std::string& root, const std::string& display) -> Answer {
                        VEL_ASSIGN_OR_RETURN(auto grant, folder_grant_create_body(req.app, *state, *picks, root, display));
                        return Reply::ok(wire::write(grant));
                      });
}

void folder_grant_list(CommandRequest req) {
  base::on_task(std::move(req), base::args(retrieval_state()), [](CommandRequest&, const State& state) -> Answer {
    VEL_ASSIGN_OR_RETURN(auto list, folder_grant_list_body(*state));
    return Reply::ok(wire::write(std::span<const wire::FolderGrant>(list)));
  });
}

namespace {

// The page arguments, the limit checked before anything else.
struct PageArgs {
  std::string source;
  std::string group;  // for the listing by group only
  std::optional<std::string> after;
  std::uint32_t limit = 0;
};

// The arguments in their order ("sourceId", then "group" where the listing takes one, "after",
// "limit"); the page size is checked once all are read, before any store access.
auto page_args(bool grouped) {
  return base::param([grouped](const base::Args& args) -> std::expected<PageArgs, std::string> {
    PageArgs page;
    VEL_ASSIGN_OR_RETURN(page.source, args.text("sourceId"));
    if (grouped) {
      VEL_ASSIGN_OR_RETURN(page.group, args.text("group"));
    }
    VEL_ASSIGN_OR_RETURN(page.after, args.optional_text("after"));
    VEL_ASSIGN_OR_RETURN(auto limit, args.unsigned_int("limit", 32));
    if (limit < 1 || limit > store::kFolderViewPageMax) return base::refused("a page holds 1 to 50 rows");
    page.limit = static_cast<std::uint32_t>(limit);
    return page;
  });
}

std::optional<std::string_view> view(const std::optional<std::string>& s) {
  return s ? std::optional<std::string_view>(*s) : std::nullopt;
}

// A paged listing of a kept folder: one page of rows from the store (`fetch`, with the store
// locked), written by `write` once the lock is let go.
template <class Fetch, class Write>
void folder_page(CommandRequest req, bool grouped, Fetch fetch, Write write) {
  base::on_task(std::move(req), base::args(retrieval_state(), page_args(grouped)),
                [fetch, write](CommandRequest&, const State& state, const PageArgs& page) -> Answer {
                  VEL_ASSIGN_OR_RETURN(auto rows, with_store(*state, [&](store::Store& s) { return fetch(s, page); }));
                  return Reply::ok(write(rows));
                });
}

}  // namespace

void folder_file_issues(CommandRequest req) {
  folder_page(
      std::move(req), /*grouped=*/true,
      [](store::Store& s, const PageArgs& p) {
        // Pages start after the empty name: the folder's own mark (the path "") names no file.
        const std::optional<std::string_view> after = p.after ? view(p.after) : std::string_view("");
        return s.file_issues_in_group(p.source, p.group, after, p.limit);
      },
      [](std::vector<std::string>& rows) {
        json::Array out;
        for (auto& p : rows) out.emplace_back(std::move(p));
        return json::Value(std::move(out));
      });
}

void folder_masked_files(CommandRequest req) {
  folder_page(
      std::move(req), /*grouped=*/false,
      [](store::Store& s, const PageArgs& p) { return s.masked_files_page(p.source, view(p.after), p.limit); },
      [](const std::vector<store::MaskedFile>& rows) { return wire::write(std::span<const store::MaskedFile>(rows)); });
}

void folder_hard_files(CommandRequest req) {
  folder_page(
      std::move(req), /*grouped=*/false,
      [](store::Store& s, const PageArgs& p) { return s.hard_files_page(p.source, view(p.after), p.limit); },
      [](const std::vector<store::HardFile>& rows) { return wire::write(std::span<const store::HardFile>(rows)); });
}

void kept_file_read(CommandRequest req) {
  base::on_task(std::move(req), base::args(retrieval_state(), base::text("sourceId"), base::text("relativePath")),
                [](CommandRequest&, const State& state, const std::string& source, const std::string& relative) -> Answer {
                  // The store says whether the file is indexed in a kept folder; the file system read
                  // runs without the lock, below the folder's root and without following links.
                  VEL_ASSIGN_OR_RETURN(auto root, with_store(*state, [&](store::Store& s) {
                                         return kept_file::read(s.connection(), source, relative);
                                       }));
                  VEL_ASSIGN_OR_RETURN(auto bytes, kept_file::read_in_folder(root, relative));
                  return Reply::bytes(std::string(bytes.begin(), bytes.end()));
                });
}

void local_retrieval_search(CommandRequest req) {
  base::on_task(std::move(req), base::args(retrieval_state(), base::text("query"), base::unsigned_int("topK", 32)),
                [](CommandRequest& req, const State& state, const std::string& query, std::uint64_t k) -> Answer {
                  const auto limit = static_cast<std::size_t>(k);
                  // A search never waits for the embedder's download: until it comes, the keyword
                  // side answers.
                  const QuestionVector how = question_vector_now(*state, *req.app);
                  VEL_ASSIGN_OR_RETURN(auto hits,
                                       search_local(*state, query, {.limit = limit, .rerank = true, .vector = how}));
                  std::vector<wire::LocalSearchHit> rows;
                  rows.reserve(hits.size());
                  for (const auto& h : hits) rows.push_back(wire::LocalSearchHit{h.hit, h.cloud_read_grant_id, h.injection_flag});
                  return Reply::ok(wire::write(std::span<const wire::LocalSearchHit>(rows)));
                });
}

void local_best_passage(CommandRequest req) {
  base::on_task(std::move(req), base::args(retrieval_state(), base::text("query"), base::optional_text("recentQuestion")),
                [](CommandRequest& req, const State& state, const std::string& query,
                   const std::optional<std::string>& recent) -> Answer {
                  // As the search: the keyword side while the embedder is still to come.
                  const QuestionVector how = question_vector_now(*state, *req.app);
                  VEL_ASSIGN_OR_RETURN(auto best, local_best_passage_body(state, query, view(recent), how));
                  return Reply::ok(wire::write(best));
                });
}

}  // namespace velmorrith::desktop::retrieval
