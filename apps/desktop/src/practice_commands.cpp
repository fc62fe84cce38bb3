/*
 * Turns each command request into one call on the private session store and answers it with the
 * result as JSON or with an error text. The handlers share one shape: find the store in the app's
 * state, read the arguments in order, make the call, and leave through `fail` at the first step
 * that gives an error. The private session handlers do this on the calling thread, while the two
 * practice lists first move the request into a runtime task.
 */
#include "practice_commands.hpp"

#include "args.hpp"
#include "practice.hpp"
#include "private_sessions.hpp"
#include "wire_practice.hpp"

namespace velmorrith::desktop {

namespace shell = platform::shell;
using shell::CommandRequest;
using shell::Reply;

namespace {

constexpr std::string_view kStateKey = "store";

// Returns void so that a handler can reply and leave in one statement, `return fail(...)`; going
// on after it would answer the request twice.
void fail(CommandRequest& req, const std::string& text) { req.responder.reply(Reply::error(text)); }

// A signed 64-bit integer argument that must be present.
std::expected<std::int64_t, std::string> signed_arg(const Args& args, std::string_view key) {
  auto m = args.member(key);
  if (!m) return std::unexpected(m.error());
  // An absent member arrives as a null pointer, not as an error, so this check must come before
  // `**m`.
  if (*m == nullptr) return std::unexpected(args.missing(key));
  // Only the type and width are checked: -1 passes and reaches the caller as -1.
  auto n = read::signed_int(**m, 64);
  if (!n) return std::unexpected(args.invalid(key, n.error()));
  return *n;
}

template <class F>
void on_runtime(CommandRequest req, F body) {
  // Taken before `req` moves into the task, because the spawn call still needs the app afterwards.
  auto app = req.app;
  // The task owns the request until `body` has replied; `mutable` lets `body` take it by non-const
  // reference.
  app->runtime().spawn([req = std::move(req), body]() mutable { body(req); });
}

}  // namespace

void private_session_save(CommandRequest req) {
  Args args(req);
  auto store = args.state<PrivateSessions>(kStateKey);
  if (!store) return fail(req, store.error());
  auto m = args.member("session");
  if (!m) return fail(req, m.error());
  if (*m == nullptr) return fail(req, args.missing("session"));
  auto session = wire::read_new_private_session(**m);
  if (!session) return fail(req, args.invalid("session", session.error()));
  auto id = private_sessions::save(**store, *session);
  if (!id) return fail(req, id.error());
  req.responder.reply(Reply::ok(json::Value(*id)));
}

void private_session_list(CommandRequest req) {
  Args args(req);
  auto store = args.state<PrivateSessions>(kStateKey);
  if (!store) return fail(req, store.error());
  auto before = args.optional_text("before");
  if (!before) return fail(req, before.error());
  // The 32 is the width in bits the number must fit, not a default page size.
  auto limit = args.optional_unsigned_int("limit", 32);
  if (!limit) return fail(req, limit.error());
  auto page = private_sessions::list(**store, *before, *limit);
  if (!page) return fail(req, page.error());
  req.responder.reply(Reply::ok(wire::write(*page)));
}

void private_session_get(CommandRequest req) {
  Args args(req);
  auto store = args.state<PrivateSessions>(kStateKey);
  if (!store) return fail(req, store.error());
  auto id = args.text("id");
  if (!id) return fail(req, id.error());
  auto detail = private_sessions::get(**store, *id);
  if (!detail) return fail(req, detail.error());
  // An id without a session is no failure: the outer result holds, the inner one is empty, and the
  // reply is null.
  req.responder.reply(*detail ? Reply::ok(wire::write(**detail)) : Reply::null());
}

void private_session_delete(CommandRequest req) {
  Args args(req);
  auto store = args.state<PrivateSessions>(kStateKey);
  if (!store) return fail(req, store.error());
  auto id = args.text("id");
  if (!id) return fail(req, id.error());
  auto removed = private_sessions::remove(**store, *id);
  // Tests only whether the call failed; the value itself, even false or zero, goes out as a
  // successful reply.
  if (!removed) return fail(req, removed.error());
  req.responder.reply(Reply::ok(json::Value(*removed)));
}

void private_session_delete_all(CommandRequest req) {
  Args args(req);
  auto store = args.state<PrivateSessions>(kStateKey);
  if (!store) return fail(req, store.error());
  auto removed = private_sessions::remove_all(**store);
  if (!removed) return fail(req, removed.error());
  req.responder.reply(Reply::ok(json::Value(*removed)));
}

void private_session_apply_retention(CommandRequest req) {
  Args args(req);
  auto store = args.state<PrivateSessions>(kStateKey);
  if (!store) return fail(req, store.error());
  auto days = signed_arg(args, "retentionDays");
  if (!days) return fail(req, days.error());
  auto removed = private_sessions::apply_retention(**store, *days);
  if (!removed) return fail(req, removed.error());
  req.responder.reply(Reply::ok(json::Value(*removed)));
}

void practice_asked_questions(CommandRequest req) {
  // From here on `req` is moved from, so the body must use `r` alone, for errors too.
  on_runtime(std::move(req), [](CommandRequest& r) {
    Args args(r);
    auto store = args.state<PrivateSessions>(kStateKey);
    if (!store) return fail(r, store.error());
    auto offset = args.optional_unsigned_int("offset", 32);
    if (!offset) return fail(r, offset.error());
    auto limit = args.optional_unsigned_int("limit", 32);
    if (!limit) return fail(r, limit.error());
    auto page = practice::asked_questions(**store, *offset, *limit);
    if (!page) return fail(r, page.error());
    r.responder.reply(Reply::ok(wire::write(*page)));
  });
}

void practice_weak_spots(CommandRequest req) {
  on_runtime(std::move(req), [](CommandRequest& r) {
    Args args(r);
    auto store = args.state<PrivateSessions>(kStateKey);
    if (!store) return fail(r, store.error());
    auto limit = args.optional_unsigned_int("limit", 32);
    if (!limit) return fail(r, limit.error());
    auto list = practice::weak_spots(**store, *limit);
    if (!list) return fail(r, list.error());
    // The rows are written one by one into an array, so an empty list is answered as an empty
    // array, not null.
    json::Array out;
    out.reserve(list->size());
    for (const auto& q : *list) out.push_back(wire::write(q));
    r.responder.reply(Reply::ok(json::Value(std::move(out))));
  });
}

}  // namespace velmorrith::desktop
