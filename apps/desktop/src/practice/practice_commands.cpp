/*
 * Connects the command table to the practice and session functions: each handler declares how its
 * arguments are read, calls one function and writes the result as JSON. The readers given to
 * base::args line up by position with the lambda's parameters after the request, so the two lists
 * must change together. History commands run through base::now and practice commands through
 * base::on_task. An error text from a reader or a called function is returned in place of a
 * result.
 */
#include "practice/practice_commands.hpp"

#include <mutex>
#include <utility>

#include "base/args.hpp"
#include "base/command.hpp"
#include "practice/practice.hpp"
#include "practice/practice_feedback.hpp"
#include "practice/private_sessions.hpp"
#include "practice/session_files.hpp"
#include "retrieval/retrieval_state.hpp"
#include "velmorrith/support/try.hpp"
#include "wire/wire_practice.hpp"

namespace velmorrith::desktop::practice {

namespace read = support::read;
namespace shell = platform::shell;
using shell::CommandRequest;
using shell::Reply;

namespace {

// The history commands take the store as their area's main state; the practice commands name
// it after the history it holds.
constexpr std::string_view kStateKey = "state";
constexpr std::string_view kSessionsKey = "sessions";
constexpr std::string_view kRetrievalKey = "retrieval";

using Sessions = std::shared_ptr<PrivateSessions>;
using Retrieval = std::shared_ptr<retrieval::RetrievalState>;

// This and sessions_state ask for the same type and differ only in the key they pass.
auto history_state() { return base::state<PrivateSessions>(kStateKey); }
auto sessions_state() { return base::state<PrivateSessions>(kSessionsKey); }
auto retrieval_state() { return base::state<retrieval::RetrievalState>(kRetrievalKey); }

// A signed 64-bit integer argument that must be present.
auto signed_arg(std::string_view key) {
  // A null pointer means the key is absent and gives the "missing" error. A JSON null counts as
  // present, so it goes to the integer reader like any other value. The lambda keeps only a view
  // of the key, which must therefore outlive it; the callers pass literals.
  return base::param([key](const base::Args& args) -> std::expected<std::int64_t, std::string> {
    auto m = args.member(key);
    VEL_TRY(m);
    if (*m == nullptr) return std::unexpected(args.missing(key));
    auto n = read::signed_int(**m, 64);
    if (!n) return std::unexpected(args.invalid(key, n.error()));
    return *n;
  });
}

// A required record argument read by `reader`.
template <class Reader>
auto record(std::string_view key, Reader reader) {
  // The return type is spelled out as the reader's own result type, because the error returns and
  // the final return would otherwise deduce different types. A reader must therefore return an
  // expected whose error can be built from the argument error text.
  return base::param([key, reader](const base::Args& args)
                         -> std::remove_cvref_t<decltype(reader(std::declval<const json::Value&>()))> {
    auto m = args.member(key);
    VEL_TRY(m);
    if (*m == nullptr) return std::unexpected(args.missing(key));
    auto value = reader(**m);
    if (!value) return std::unexpected(args.invalid(key, value.error()));
    return value;
  });
}

// "after": a practice cursor; absent or null is the first page.
std::expected<std::optional<PracticeCursorDto>, std::string> after_cursor(const base::Args& args) {
  auto m = args.member("after");
  VEL_TRY(m);
  // Two different cases share this result: the key is not there at all, or it is there with a JSON
  // null. Any other value must read as a cursor, so a malformed one is an error and does not fall
  // back to the first page.
  if (*m == nullptr || (*m)->is_null()) return std::optional<PracticeCursorDto>();
  auto cursor = wire::read_practice_cursor(**m);
  if (!cursor) return std::unexpected(args.invalid("after", cursor.error()));
  return std::optional<PracticeCursorDto>(std::move(*cursor));
}

// The element type picks the wire::write overload, so one template serves both question lists. An
// empty list becomes an empty array.
template <class List>
json::Value written_list(const List& list) {
  json::Array out;
  out.reserve(list.size());
  for (const auto& q : list) out.push_back(wire::write(q));
  return json::Value(std::move(out));
}

// The reader the program registered, else the real one.
Reader session_file_reader(const shell::App& app) {
  // A registered object whose read function is unset counts as not registered; calling an empty
  // function would throw.
  auto registered = app.try_state<SessionFileReader>();
  return registered && registered->read ? registered->read : real_reader();
}

}  // namespace

void session_file_read(CommandRequest req) {
  // The reader has to be chosen before req is moved into on_task, as the app is reached through
  // req.
  Reader reader = session_file_reader(*req.app);
  base::on_task(std::move(req), base::args(base::text("fileName"), base::text("bytesBase64")),
                [reader = std::move(reader)](CommandRequest& r, std::string name, std::string base64) {
                  // Decoding and reading may take long, so they go to the blocking pool. The inner
                  // lambda is mutable so that the captured name and base64 text, which may be
                  // large, can be moved on to the reader instead of copied.
                  auto join = r.app->runtime().spawn_blocking(
                      [read = reader, name = std::move(name), base64 = std::move(base64)]() mutable {
                        return read(std::move(name), std::move(base64));
                      });
                  // The result has two layers: the outer one tells whether the pool's task
                  // finished, the inner one whether the reader succeeded.
                  auto joined = join.get();
                  // A read that never finished is answered as a file that cannot be read.
                  if (!joined) return Reply::error_json(wire::session_file_error("session_files.unreadable"));
                  // The reader's error is wrapped as a JSON error record, in the same form as the
                  // unfinished case, so the caller handles one shape for both.
                  if (!*joined) return Reply::error_json(wire::session_file_error(joined->error()));
                  return Reply::ok(wire::write(**joined));
                });
}

// Works from the files sent with the request alone; neither the store nor the retrieval state is
// asked for.
void practice_session_file_questions(CommandRequest req) {
  base::on_task(std::move(req), base::args(record("files", wire::read_session_files)),
                [](CommandRequest&, const auto& files) -> std::expected<json::Value, std::string> {
                  VEL_ASSIGN_OR_RETURN(auto questions, practice::questions(files));
                  return written_list(questions);
                });
}

// Uses the feedback overload that takes the session's files in place of the sessions store. The
// app goes in as a plain pointer borrowed from the request, which stays alive for the call.
void practice_session_file_feedback(CommandRequest req) {
  base::on_task(std::move(req),
                base::args(retrieval_state(), record("question", wire::read_practice_question), base::text("answer"),
                           record("files", wire::read_session_files)),
                [](CommandRequest& req, const Retrieval& state, const auto& question, const std::string& answer,
                   const auto& files) -> std::expected<json::Value, std::string> {
                  VEL_ASSIGN_OR_RETURN(auto graded, feedback(state, question, answer, files, req.app.get()));
                  return wire::write(graded);
                });
}

// Unlike the session-file variant, this hands the sessions store to feedback. The question, answer
// and source are taken by value so they can be moved into the request record, and an absent
// "spoken" counts as false.
void practice_feedback(CommandRequest req) {
  base::on_task(std::move(req),
                base::args(retrieval_state(), sessions_state(), record("question", wire::read_practice_question),
                           base::text("answer"), base::optional_text("sourceId"), base::optional_flag("spoken")),
                [](CommandRequest& req, const Retrieval& state, const Sessions& store, auto question, std::string answer,
                   std::optional<std::string> source, std::optional<bool> spoken) -> std::expected<json::Value, std::string> {
                  // Graded without waiting for the embedder's download: until it comes, its state.
                  FeedbackRequest request{std::move(question), std::move(answer), std::move(source), spoken.value_or(false),
                                          req.app};
                  VEL_ASSIGN_OR_RETURN(auto graded, feedback(state, *store, request));
                  return wire::write(graded);
                });
}

// The optional arguments are passed on still empty when absent, so note_questions decides what a
// missing source, cursor or limit means. The limit is read as a 32-bit number and only carried in
// 64 bits.
void practice_note_questions(CommandRequest req) {
  base::on_task(std::move(req),
                base::args(retrieval_state(), sessions_state(), base::optional_text("sourceId"), base::param(&after_cursor),
                           base::optional_unsigned_int("chunkLimit", 32)),
                [](CommandRequest&, const Retrieval& state, const Sessions& store, const std::optional<std::string>& source,
                   const std::optional<PracticeCursorDto>& after,
                   std::optional<std::uint64_t> limit) -> std::expected<json::Value, std::string> {
                  VEL_ASSIGN_OR_RETURN(auto page, note_questions(*state, *store, source, after, limit));
                  return wire::write(page);
                });
}

// Answers with the saved session's id as a bare JSON string, not a record.
void private_session_save(CommandRequest req) {
  base::now(std::move(req), base::args(history_state(), record("session", wire::read_new_private_session)),
            [](CommandRequest&, const Sessions& store, const auto& session) -> std::expected<json::Value, std::string> {
              VEL_ASSIGN_OR_RETURN(auto id, save(*store, session));
              return json::Value(std::move(id));
            });
}

void private_session_list(CommandRequest req) {
  base::now(std::move(req), base::args(history_state(), base::optional_text("before"), base::optional_unsigned_int("limit", 32)),
            [](CommandRequest&, const Sessions& store, const std::optional<std::string>& before,
               std::optional<std::uint64_t> limit) -> std::expected<json::Value, std::string> {
              VEL_ASSIGN_OR_RETURN(auto page, list(*store, before, limit));
              return wire::write(page);
            });
}

void private_session_get(CommandRequest req) {
  base::now(std::move(req), base::args(history_state(), base::text("id")),
            [](CommandRequest&, const Sessions& store, const std::string& id) -> std::expected<json::Value, std::string> {
              VEL_ASSIGN_OR_RETURN(auto detail, get(*store, id));
              // An id that finds nothing is not an error: the reply is a default json::Value, and
              // only a failed lookup gives an error text.
              return detail ? wire::write(*detail) : json::Value();
            });
}

// The result of remove is returned as it is, with no JSON written here; the two handlers below do
// the same.
void private_session_delete(CommandRequest req) {
  base::now(std::move(req), base::args(history_state(), base::text("id")),
            [](CommandRequest&, const Sessions& store, const std::string& id) { return remove(*store, id); });
}

void private_session_delete_all(CommandRequest req) {
  base::now(std::move(req), base::args(history_state()),
            [](CommandRequest&, const Sessions& store) { return remove_all(*store); });
}

// The number of days must be present, so a request without it is refused before anything is
// deleted. The reader checks no range: zero and negative values reach apply_retention unchanged.
void private_session_apply_retention(CommandRequest req) {
  base::now(std::move(req), base::args(history_state(), signed_arg("retentionDays")),
            [](CommandRequest&, const Sessions& store, std::int64_t days) { return apply_retention(*store, days); });
}

// Argument reading only checks that both numbers fit 32 bits. A limit of 51 passes it and is then
// refused by asked_questions, before the store is locked.
void practice_asked_questions(CommandRequest req) {
  base::on_task(std::move(req),
                base::args(sessions_state(), base::optional_unsigned_int("offset", 32), base::optional_unsigned_int("limit", 32)),
                [](CommandRequest&, const Sessions& store, std::optional<std::uint64_t> offset,
                   std::optional<std::uint64_t> limit) -> std::expected<json::Value, std::string> {
                  VEL_ASSIGN_OR_RETURN(auto page, asked_questions(*store, offset, limit));
                  return wire::write(page);
                });
}

// Replies with a bare array, while the asked-question list replies with a page record that also
// carries a total.
void practice_weak_spots(CommandRequest req) {
  base::on_task(std::move(req), base::args(sessions_state(), base::optional_unsigned_int("limit", 32)),
                [](CommandRequest&, const Sessions& store, std::optional<std::uint64_t> limit)
                    -> std::expected<json::Value, std::string> {
                  VEL_ASSIGN_OR_RETURN(auto list, weak_spots(*store, limit));
                  return written_list(list);
                });
}

}  // namespace velmorrith::desktop::practice
