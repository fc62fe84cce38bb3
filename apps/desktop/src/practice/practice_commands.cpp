#include "practice/practice_commands.hpp"

#include <mutex>
#include <utility>

#include "base/args.hpp"
#include "base/command_task.hpp"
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

void fail(CommandRequest& req, const std::string& text) { req.responder.reply(Reply::error(text)); }

// A signed 64-bit integer argument that must be present.
std::expected<std::int64_t, std::string> signed_arg(const base::Args& args, std::string_view key) {
  auto m = args.member(key);
  VEL_TRY(m);
  if (*m == nullptr) return std::unexpected(args.missing(key));
  auto n = read::signed_int(**m, 64);
  if (!n) return std::unexpected(args.invalid(key, n.error()));
  return *n;
}

template <class F>
void on_runtime(CommandRequest req, F body) {
  auto app = req.app;
  app->runtime().spawn([req = std::move(req), body]() mutable { body(req); });
}

// A required record argument read by `reader`.
template <class Reader>
auto record_arg(const base::Args& args, std::string_view key, Reader reader)
    -> std::remove_cvref_t<decltype(reader(std::declval<const json::Value&>()))> {
  auto m = args.member(key);
  VEL_TRY(m);
  if (*m == nullptr) return std::unexpected(args.missing(key));
  auto value = reader(**m);
  if (!value) return std::unexpected(args.invalid(key, value.error()));
  return value;
}

}  // namespace

void session_file_read(CommandRequest req) {
  on_runtime(std::move(req), [](CommandRequest& r) {
    base::Args args(r);
    auto name = args.text("fileName");
    if (!name) return fail(r, name.error());
    auto base64 = args.text("bytesBase64");
    if (!base64) return fail(r, base64.error());
    auto join = r.app->runtime().spawn_blocking(
        [read = reader(), name = std::move(*name), base64 = std::move(*base64)]() mutable {
          return read(std::move(name), std::move(base64));
        });
    auto joined = join.get();
    // A read that never finished is answered as a file that cannot be read.
    if (!joined) return void(r.responder.reply(Reply::error_json(wire::session_file_error("session_files.unreadable"))));
    if (!*joined) return void(r.responder.reply(Reply::error_json(wire::session_file_error(joined->error()))));
    r.responder.reply(Reply::ok(wire::write(**joined)));
  });
}

void practice_session_file_questions(CommandRequest req) {
  base::reply_on_task(std::move(req), [](CommandRequest& r) {
    base::Args args(r);
    auto files = record_arg(args, "files", wire::read_session_files);
    if (!files) return fail(r, files.error());
    auto questions = practice::questions(*files);
    if (!questions) return fail(r, questions.error());
    json::Array out;
    out.reserve(questions->size());
    for (const auto& q : *questions) out.push_back(wire::write(q));
    r.responder.reply(Reply::ok(json::Value(std::move(out))));
  });
}

void practice_session_file_feedback(CommandRequest req) {
  base::reply_on_task(std::move(req), [](CommandRequest& r) {
    base::Args args(r);
    auto state = args.state<retrieval::RetrievalState>(kRetrievalKey);
    if (!state) return fail(r, state.error());
    auto question = record_arg(args, "question", wire::read_practice_question);
    if (!question) return fail(r, question.error());
    auto answer = args.text("answer");
    if (!answer) return fail(r, answer.error());
    auto files = record_arg(args, "files", wire::read_session_files);
    if (!files) return fail(r, files.error());
    auto graded = feedback(*state, *question, *answer, *files);
    if (!graded) return fail(r, graded.error());
    r.responder.reply(Reply::ok(wire::write(*graded)));
  });
}

void practice_feedback(CommandRequest req) {
  base::reply_on_task(std::move(req), [](CommandRequest& r) {
    base::Args args(r);
    auto state = args.state<retrieval::RetrievalState>(kRetrievalKey);
    if (!state) return fail(r, state.error());
    auto store = args.state<PrivateSessions>(kSessionsKey);
    if (!store) return fail(r, store.error());
    auto question = record_arg(args, "question", wire::read_practice_question);
    if (!question) return fail(r, question.error());
    auto answer = args.text("answer");
    if (!answer) return fail(r, answer.error());
    auto source = args.optional_text("sourceId");
    if (!source) return fail(r, source.error());
    auto spoken = args.optional_flag("spoken");
    if (!spoken) return fail(r, spoken.error());
    FeedbackRequest request{std::move(*question), std::move(*answer), std::move(*source),
                            spoken->value_or(false)};
    auto graded = feedback(*state, **store, request);
    if (!graded) return fail(r, graded.error());
    r.responder.reply(Reply::ok(wire::write(*graded)));
  });
}

void practice_note_questions(CommandRequest req) {
  base::reply_on_task(std::move(req), [](CommandRequest& r) {
    base::Args args(r);
    auto state = args.state<retrieval::RetrievalState>(kRetrievalKey);
    if (!state) return fail(r, state.error());
    auto store = args.state<PrivateSessions>(kSessionsKey);
    if (!store) return fail(r, store.error());
    auto source = args.optional_text("sourceId");
    if (!source) return fail(r, source.error());
    std::optional<PracticeCursorDto> after;
    auto m = args.member("after");
    if (!m) return fail(r, m.error());
    if (*m != nullptr && !(*m)->is_null()) {
      auto cursor = wire::read_practice_cursor(**m);
      if (!cursor) return fail(r, args.invalid("after", cursor.error()));
      after = std::move(*cursor);
    }
    auto limit = args.optional_unsigned_int("chunkLimit", 32);
    if (!limit) return fail(r, limit.error());
    auto page = note_questions(**state, **store, *source, after, *limit);
    if (!page) return fail(r, page.error());
    r.responder.reply(Reply::ok(wire::write(*page)));
  });
}

void private_session_save(CommandRequest req) {
  base::Args args(req);
  auto store = args.state<PrivateSessions>(kStateKey);
  if (!store) return fail(req, store.error());
  auto m = args.member("session");
  if (!m) return fail(req, m.error());
  if (*m == nullptr) return fail(req, args.missing("session"));
  auto session = wire::read_new_private_session(**m);
  if (!session) return fail(req, args.invalid("session", session.error()));
  auto id = save(**store, *session);
  if (!id) return fail(req, id.error());
  req.responder.reply(Reply::ok(json::Value(*id)));
}

void private_session_list(CommandRequest req) {
  base::Args args(req);
  auto store = args.state<PrivateSessions>(kStateKey);
  if (!store) return fail(req, store.error());
  auto before = args.optional_text("before");
  if (!before) return fail(req, before.error());
  auto limit = args.optional_unsigned_int("limit", 32);
  if (!limit) return fail(req, limit.error());
  auto page = list(**store, *before, *limit);
  if (!page) return fail(req, page.error());
  req.responder.reply(Reply::ok(wire::write(*page)));
}

void private_session_get(CommandRequest req) {
  base::Args args(req);
  auto store = args.state<PrivateSessions>(kStateKey);
  if (!store) return fail(req, store.error());
  auto id = args.text("id");
  if (!id) return fail(req, id.error());
  auto detail = get(**store, *id);
  if (!detail) return fail(req, detail.error());
  req.responder.reply(*detail ? Reply::ok(wire::write(**detail)) : Reply::null());
}

void private_session_delete(CommandRequest req) {
  base::Args args(req);
  auto store = args.state<PrivateSessions>(kStateKey);
  if (!store) return fail(req, store.error());
  auto id = args.text("id");
  if (!id) return fail(req, id.error());
  auto removed = remove(**store, *id);
  if (!removed) return fail(req, removed.error());
  req.responder.reply(Reply::ok(json::Value(*removed)));
}

void private_session_delete_all(CommandRequest req) {
  base::Args args(req);
  auto store = args.state<PrivateSessions>(kStateKey);
  if (!store) return fail(req, store.error());
  auto removed = remove_all(**store);
  if (!removed) return fail(req, removed.error());
  req.responder.reply(Reply::ok(json::Value(*removed)));
}

void private_session_apply_retention(CommandRequest req) {
  base::Args args(req);
  auto store = args.state<PrivateSessions>(kStateKey);
  if (!store) return fail(req, store.error());
  auto days = signed_arg(args, "retentionDays");
  if (!days) return fail(req, days.error());
  auto removed = apply_retention(**store, *days);
  if (!removed) return fail(req, removed.error());
  req.responder.reply(Reply::ok(json::Value(*removed)));
}

void practice_asked_questions(CommandRequest req) {
  on_runtime(std::move(req), [](CommandRequest& r) {
    base::Args args(r);
    auto store = args.state<PrivateSessions>(kSessionsKey);
    if (!store) return fail(r, store.error());
    auto offset = args.optional_unsigned_int("offset", 32);
    if (!offset) return fail(r, offset.error());
    auto limit = args.optional_unsigned_int("limit", 32);
    if (!limit) return fail(r, limit.error());
    auto page = asked_questions(**store, *offset, *limit);
    if (!page) return fail(r, page.error());
    r.responder.reply(Reply::ok(wire::write(*page)));
  });
}

void practice_weak_spots(CommandRequest req) {
  on_runtime(std::move(req), [](CommandRequest& r) {
    base::Args args(r);
    auto store = args.state<PrivateSessions>(kSessionsKey);
    if (!store) return fail(r, store.error());
    auto limit = args.optional_unsigned_int("limit", 32);
    if (!limit) return fail(r, limit.error());
    auto list = weak_spots(**store, *limit);
    if (!list) return fail(r, list.error());
    json::Array out;
    out.reserve(list->size());
    for (const auto& q : *list) out.push_back(wire::write(q));
    r.responder.reply(Reply::ok(json::Value(std::move(out))));
  });
}

}  // namespace velmorrith::desktop::practice
