// The kept item, note and originals commands: argument reading, the id check, the folder test,
// the opening of the workspace's store through its slot, the store operation and the reply.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "base/args.hpp"
#include "base/command.hpp"
#include "kept/originals.hpp"
#include "velmorrith/platform/disks.hpp"
#include "velmorrith/support/file_io.hpp"
#include "velmorrith/support/hash.hpp"
#include "velmorrith/support/try.hpp"
#include "velmorrith/support/unicode.hpp"
#include "wire/wire_kept.hpp"

namespace velmorrith::desktop::kept {

namespace fs = std::filesystem;
namespace kc = kept_conversations;
namespace read = support::read;
namespace shell = platform::shell;
using shell::CommandRequest;
using shell::Reply;
using kc::ItemKind;

namespace {

constexpr std::string_view kStateKey = "state";

using State = std::shared_ptr<OriginalsState>;

// Goes first in every args list below. The values reach the handler after the request, in the
// order they are listed, so a new argument needs its parameter at the same place in the lambda.
auto kept_state() { return base::state<OriginalsState>(kStateKey); }

// An error, such as a denied lookup, counts as no folder, so callers give their empty answer
// instead of failing. A link to a folder counts as a folder, since is_directory follows links.
bool is_folder(const fs::path& p) {
  std::error_code ec;
  return fs::is_directory(p, ec);
}

// The course every kept command follows once its arguments are read: the ids, the folder test
// (all but the puts), the store, then `op` with the lock held and one reading of the clock.
template <class Op>
Reply with_kept(OriginalsState& state, std::initializer_list<std::string_view> ids, bool folder_test, Reply empty,
                Op op) {
  // Must come before any path is built: an accepted id holds no slash or dot, so kept_dir /
  // workspace stays directly inside kept_dir.
  if (auto bad = check_ids(ids)) return Reply::error(*bad);
  // The first id names the workspace, so ids must not be empty. The views point into the caller's
  // strings, which outlive this call.
  const std::string_view workspace = *ids.begin();
  // Answering here asks the key source for no key and leaves another workspace's open store in its
  // slot, which kept_for would close.
  if (folder_test && !is_folder(state.kept_dir / workspace)) return empty;
  auto opened = kept_for(state, workspace);
  VEL_TRY(opened, Reply::error);
  // No secure store is an answer, not an error: the caller gets the same reply as for a workspace
  // without a folder.
  if (!*opened) return empty;
  // The stars go through the expected, the optional guard and the guard itself to the slot. The
  // reference is good only while opened lives: its guard keeps the slot locked, and once that is
  // released another command may replace the store.
  kc::KeptStore& store = (***opened)->store;
  // A KeptError returned by op becomes text only after tell_found. A Reply::error made inside op
  // would count as success here and pass through unchanged.
  std::expected<Reply, kc::KeptError> r = op(store, now_ms());
  // What the operation found damaged and set aside is told whether or not it then failed.
  tell_found(state, store);
  if (!r) return Reply::error(r.error().text());
  return std::move(*r);
}

// Does for the cache what with_kept does for kept items, but checks neither ids nor the folder.
// Callers must run check_ids first, because originals_for makes the workspace part of a path, and
// they test the folder themselves where a missing one has its own answer.
template <class Op>
Reply with_originals(OriginalsState& state, std::string_view workspace, Reply empty, Op op) {
  auto opened = originals_for(state, workspace);
  VEL_TRY(opened, Reply::error);
  if (!*opened) return empty;
  kc::OriginalsCache& cache = (***opened)->cache;
  std::expected<Reply, kc::OriginalsError> r = op(cache);
  tell_found(state, cache);
  if (!r) return Reply::error(r.error().text());
  return std::move(*r);
}

Reply bool_reply(bool b) { return Reply::ok(json::Value(b)); }

// Missing content and content that is not valid UTF-8 both become an empty JSON string, so the
// caller cannot tell either from an item stored empty. The check also keeps invalid bytes out of
// the JSON reply.
Reply text_reply(std::optional<std::string> content) {
  if (!content || !unicode::is_valid_utf8(*content)) return Reply::ok(json::Value(std::string()));
  return Reply::ok(json::Value(std::move(*content)));
}

// Without a keyring nothing is written, and the caller and the user are told why in plain words.
Reply put_item(OriginalsState& state, ItemKind kind, const std::string& workspace, const std::string& id,
               std::uint32_t turns, const std::string& text) {
  // There is no folder test here, unlike in with_kept: the first item of a workspace may arrive
  // before its folder exists, and an early answer would leave that item unkept.
  if (auto bad = check_ids({workspace, id})) return Reply::error(*bad);
  auto opened = kept_for(state, workspace);
  VEL_TRY(opened, Reply::error);
  if (!*opened) {
    const std::string_view not_kept = kind == ItemKind::Note ? kNoteNotKeptText : kConversationNotKeptText;
    tell_not_kept(state, not_kept);
    return Reply::error(not_kept);
  }
  // The clock is read with the slot locked, so puts that waited for one another get their times in
  // the order they are stored, unless the system clock is changed.
  auto put = (***opened)->store.put(kind, id, turns, now_ms(), text);
  tell_found(state, (***opened)->store);
  if (!put) return Reply::error(put.error().text());
  return bool_reply(true);
}

// Shared by conversations and notes. The reply is null when the folder is missing, when no keyring
// answers and when the removal ran, because the value remove returns on success is dropped; only a
// failure looks different.
void remove_item(CommandRequest req, ItemKind kind) {
  base::on_task(std::move(req), base::args(kept_state(), base::text("workspaceId"), base::text("id")),
                [kind](CommandRequest&, const State& state, const std::string& workspace, const std::string& id) {
  return with_kept(*state, {workspace, id}, true, Reply::null(),
                   [&](kc::KeptStore& s, std::uint64_t) -> std::expected<Reply, kc::KeptError> {
                     VEL_TRY(s.remove(kind, id));
                     return Reply::null();
                   });
                });
}

// A std::string given to Reply::ok is JSON already written, like the output of wire::write. Text
// meant to arrive as a JSON string goes through json::Value, as in text_reply.
Reply empty_list() { return Reply::ok(std::string("[]")); }

// Refusals for want of space or of a keyring travel as successful replies with a status, so the
// caller can tell them from real errors. The count is 0 for every status but kept.
Reply put_outcome(wire::PutStatus status, std::size_t evicted) {
  return Reply::ok(wire::write(wire::PutOutcome{status, static_cast<std::uint64_t>(evicted)}));
}

// Free space is measured at app_data_dir because the originals folder lies inside it. If it cannot
// be read, the budget is 0 rather than a guess.
std::uint64_t put_budget(const OriginalsState& state) {
  auto free = platform::disks::available_space_for(state.app_data_dir);
  return free ? kc::cache_budget(*free) : 0;
}

Reply put_original(CommandRequest& r, OriginalsState& state) {
  // The file is the raw body of the request, so its ids, size and hash come in headers instead of
  // JSON arguments. Any other kind of payload ends here.
  const auto* raw = std::get_if<shell::RawBytes>(&r.payload);
  if (raw == nullptr) return Reply::error("expected the file's bytes");
  std::string_view values[3];
  // This order fixes the meaning of values below: 0 is the workspace, 1 the document, 2 the
  // knowledge base. The first header that is missing ends the request and is named in the error.
  const std::string_view names[3] = {"x-workspace-id", "x-document-id", "x-knowledge-base-id"};
  for (int i = 0; i < 3; ++i) {
    auto v = wire::text_header(r.headers, names[i]);
    if (!v) return Reply::error("missing " + std::string(names[i]));
    values[i] = *v;
  }
  // The hash header is optional, and without it expected_sha256 stays unset. The size is required;
  // a missing one and an unreadable one get different errors.
  auto sha = wire::text_header(r.headers, "x-file-sha256");
  auto size_text = wire::text_header(r.headers, "x-bytes");
  if (!size_text) return Reply::error("missing x-bytes");
  auto declared = wire::parse_size_header(*size_text);
  if (!declared) return Reply::error("x-bytes is not a size");
  // Worked out before originals_for, so the disk query does not run while the slot is locked.
  const std::uint64_t budget = put_budget(state);
  if (auto bad = check_ids({values[0], values[1], values[2]})) return Reply::error(*bad);
  kc::OriginalsCache::PutRequest request;
  request.document_id = std::string(values[1]);
  request.knowledge_base_id = std::string(values[2]);
  if (sha) request.expected_sha256 = std::string(*sha);
  request.bytes_sha256 = raw->sha256;  // hashed by the transport as the bytes arrived
  request.declared_bytes = *declared;
  request.now_ms = now_ms();
  request.budget = budget;
  const std::string_view bytes = raw->bytes;
  auto opened = originals_for(state, values[0]);
  VEL_TRY(opened, Reply::error);
  if (!*opened) {
    // Nothing can be stored without a key, yet the bytes are still compared with what the request
    // declared. A file that does not match is therefore an error with or without a keyring.
    if (kc::upload_matches(request, bytes)) return put_outcome(wire::PutStatus::no_secure_store, 0);
    return Reply::error("the file does not match the one uploaded");
  }
  auto put = (***opened)->cache.put(request, bytes);
  if (put) return put_outcome(wire::PutStatus::kept, put->size());
  using Kind = kc::OriginalsError::Kind;
  // These two kinds are ordinary results that the caller tells apart by status. Every other kind
  // is a failure and is answered with its text.
  if (put.error().kind == Kind::TooLarge) return put_outcome(wire::PutStatus::too_large, 0);
  if (put.error().kind == Kind::NoRoom) return put_outcome(wire::PutStatus::full, 0);
  return Reply::error(put.error().text());
}

// Writes straight to the given path. An existing file is emptied and reused with the mode it has;
// 0644, less the umask, applies only to a file created here.
std::error_code write_chosen_file(const fs::path& path, std::string_view bytes) {
  support::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  if (!fd) return {errno, std::generic_category()};
  if (auto w = support::write_all(fd.get(), bytes); !w) return {w.error(), std::generic_category()};
  // release gives up ownership, so the descriptor is closed once and a failure of close can still
  // be returned, which the destructor of UniqueFd could not do.
  if (::close(fd.release()) != 0) return {errno, std::generic_category()};
  return {};
}

}  // namespace

// ---- kept conversations and notes

void kept_put(CommandRequest req) {
  base::on_task(std::move(req),
                base::args(kept_state(), base::text("workspaceId"), base::text("id"), base::unsigned_int("turns", 32),
                           base::text("conversation")),
                [](CommandRequest&, const State& state, const std::string& workspace, const std::string& id,
                   std::uint64_t turns, const std::string& text) {
                  // The 32 given to unsigned_int limits turns to 32 bits, so this cast drops
                  // nothing.
                  return put_item(*state, ItemKind::Conversation, workspace, id, static_cast<std::uint32_t>(turns), text);
                });
}

// Takes the same path as kept_put; a note has no turns, so 0 is passed for them.
void note_put(CommandRequest req) {
  base::on_task(std::move(req), base::args(kept_state(), base::text("workspaceId"), base::text("id"), base::text("note")),
                [](CommandRequest&, const State& state, const std::string& workspace, const std::string& id,
                   const std::string& text) { return put_item(*state, ItemKind::Note, workspace, id, 0, text); });
}

void kept_get(CommandRequest req) {
  base::on_task(std::move(req), base::args(kept_state(), base::text("workspaceId"), base::text("id")),
                [](CommandRequest&, const State& state, const std::string& workspace, const std::string& id) {
                  // An empty string answers several cases alike: no folder, no keyring, nothing
                  // found under the id, and content that is not UTF-8. Only a failure of the store
                  // gives an error.
                  return with_kept(*state, {workspace, id}, true, text_reply(std::nullopt),
                                   [&](kc::KeptStore& s, std::uint64_t now) -> std::expected<Reply, kc::KeptError> {
                                     VEL_ASSIGN_OR_RETURN(auto got, s.get(ItemKind::Conversation, id, now));
                                     return text_reply(std::move(got));
                                   });
                });
}

void kept_list(CommandRequest req) {
  base::on_task(std::move(req), base::args(kept_state(), base::text("workspaceId")),
                [](CommandRequest&, const State& state, const std::string& workspace) {
                  return with_kept(*state, {workspace}, true, empty_list(),
                                   [&](kc::KeptStore& s, std::uint64_t now) -> std::expected<Reply, kc::KeptError> {
                                     VEL_ASSIGN_OR_RETURN(auto listed, s.list(ItemKind::Conversation, now, 10));
                                     std::vector<wire::KeptConversationSummary> out;
                                     out.reserve(listed.size());
                                     // Just the id, time and turns go out. The caller fetches a
                                     // conversation's text by its id with kept_get.
                                     for (const auto& m : listed) out.push_back({m.id, m.kept_at_ms, m.turns});
                                     return Reply::ok(wire::write(std::span<const wire::KeptConversationSummary>(out)));
                                   });
                });
}

void kept_remove(CommandRequest req) { remove_item(std::move(req), ItemKind::Conversation); }

void note_remove(CommandRequest req) { remove_item(std::move(req), ItemKind::Note); }

void kept_remove_all(CommandRequest req) {
  base::on_task(std::move(req), base::args(kept_state(), base::text("workspaceId")),
                [](CommandRequest&, const State& state, const std::string& workspace) {
                  // Replies with the count remove_all returns, so 0 also covers a workspace
                  // without a folder and a computer without a keyring.
                  return with_kept(*state, {workspace}, true, Reply::ok(json::Value(0)),
                                   [&](kc::KeptStore& s, std::uint64_t) -> std::expected<Reply, kc::KeptError> {
                                     VEL_ASSIGN_OR_RETURN(auto n, s.remove_all());
                                     return Reply::ok(json::Value(static_cast<std::uint64_t>(n)));
                                   });
                });
}

void note_pin(CommandRequest req) {
  base::on_task(std::move(req), base::args(kept_state(), base::text("workspaceId"), base::text("id"), base::flag("pinned")),
                [](CommandRequest&, const State& state, const std::string& workspace, const std::string& id, bool pinned) {
                  // False means that nothing was pinned or unpinned: the folder is missing, no
                  // keyring answers, or the store has no note under this id.
                  return with_kept(*state, {workspace, id}, true, bool_reply(false),
                                   [&](kc::KeptStore& s, std::uint64_t now) -> std::expected<Reply, kc::KeptError> {
                                     VEL_ASSIGN_OR_RETURN(auto exists, s.set_pinned(ItemKind::Note, id, pinned, now));
                                     return bool_reply(exists);
                                   });
                });
}

void note_list(CommandRequest req) {
  base::on_task(std::move(req), base::args(kept_state(), base::text("workspaceId")),
                [](CommandRequest&, const State& state, const std::string& workspace) {
                  return with_kept(*state, {workspace}, true, empty_list(),
                                   [&](kc::KeptStore& s, std::uint64_t now) -> std::expected<Reply, kc::KeptError> {
                                     // The list gives only each note's details, so every text is
                                     // read with a get of its own. All of this runs under one hold
                                     // of the slot's lock and with one clock reading, so no other
                                     // command changes the store between the list and the reads.
                                     VEL_ASSIGN_OR_RETURN(auto listed, s.list(ItemKind::Note, now, 200));
                                     std::vector<std::string> texts;
                                     std::vector<wire::KeptNote> out;
                                     // Holds room for every listed note, so the strings do not
                                     // move while the loop adds to them.
                                     texts.reserve(listed.size());
                                     for (const auto& m : listed) {
                                       auto got = s.get(ItemKind::Note, m.id, now);
                                       // A failed read ends the whole list with its error, while a
                                       // note that is gone or is not UTF-8 is merely left out.
                                       VEL_TRY(got);
                                       if (!*got || !unicode::is_valid_utf8(**got)) continue;
                                       texts.push_back(std::move(**got));
                                       out.push_back({m.id, m.kept_at_ms, m.pinned, {}});
                                     }
                                     // Both vectors grow together, and a skipped note adds to
                                     // neither, so index i pairs a note with its text. With three
                                     // notes listed and the second skipped, index 1 is the third
                                     // note in both. The texts are attached only after the last
                                     // one is in place.
                                     for (std::size_t i = 0; i < out.size(); ++i) out[i].note = texts[i];
                                     return Reply::ok(wire::write(std::span<const wire::KeptNote>(out)));
                                   });
                });
}

// ---- originals

namespace {

// "documentIds": a list of texts.
std::expected<std::vector<std::string>, std::string> document_ids(const base::Args& args) {
  // Three things can go wrong and each has its own text: the member lookup fails, the member is
  // missing, or it is not an array.
  auto member = args.member("documentIds");
  VEL_TRY(member);
  if (*member == nullptr) return std::unexpected(args.missing("documentIds"));
  const json::Array* list = (*member)->if_array();
  if (list == nullptr) {
    return std::unexpected(
        args.invalid("documentIds", "invalid type: " + json::describe(**member) + ", expected a sequence"));
  }
  std::vector<std::string> ids;
  for (const json::Value& v : *list) {
    auto t = read::text(v);
    // One element that is not text refuses the whole list. Order and duplicates are kept, and the
    // ids are not put through check_ids here.
    if (!t) return std::unexpected(args.invalid("documentIds", t.error()));
    ids.push_back(std::move(*t));
  }
  return ids;
}

}  // namespace

void originals_get(CommandRequest req) {
  base::on_task(std::move(req), base::args(kept_state(), base::text("workspaceId"), base::text("documentId")),
                [](CommandRequest&, const State& state, const std::string& workspace, const std::string& document) {
                  if (auto bad = check_ids({workspace, document})) return Reply::error(*bad);
                  // No keyring and a document that is not cached both give an empty body, so the
                  // caller cannot tell them from a cached file of no bytes.
                  return with_originals(*state, workspace, Reply::bytes({}),
                                        [&](kc::OriginalsCache& c) -> std::expected<Reply, kc::OriginalsError> {
                                          auto got = c.get(document, now_ms());
                                          // A file that is there but cannot be read (a folder in
                                          // its place) says which file the failure is about.
                                          if (!got && got.error().kind == kc::OriginalsError::Kind::Io) {
                                            // This Reply::error is a success value of the lambda,
                                            // so with_originals hands it on as it stands. The
                                            // errors returned below get their plain text there.
                                            // tell_found runs in both cases.
                                            return Reply::error("could not read the cached original: " + got.error().text());
                                          }
                                          if (!got) return std::unexpected(got.error());
                                          if (auto* found = std::get_if<kc::OriginalsCache::Found>(&*got)) {
                                            return Reply::bytes(std::move(found->bytes));
                                          }
                                          return Reply::bytes({});
                                        });
                });
}

// Only the state is read as an argument; put_original takes everything else from the headers and
// the raw body.
void originals_put(CommandRequest req) {
  base::on_task(std::move(req), base::args(kept_state()),
                [](CommandRequest& r, const State& state) { return put_original(r, *state); });
}

void originals_pin(CommandRequest req) {
  base::now(std::move(req),
            base::args(kept_state(), base::text("workspaceId"), base::text("knowledgeBaseId"), base::flag("pinned")),
            [](CommandRequest&, const State& state, const std::string& workspace, const std::string& base, bool pinned) {
              if (auto bad = check_ids({workspace, base})) return Reply::error(*bad);
              // Unpinning in a workspace that never cached anything creates nothing.
              if (!pinned && !is_folder(state->originals_dir / workspace)) return bool_reply(true);
              // Pinning goes on without a folder, since a base may be pinned before anything of it
              // is cached. The reply is false only when no keyring answers.
              return with_originals(*state, workspace, bool_reply(false),
                                    [&](kc::OriginalsCache& c) -> std::expected<Reply, kc::OriginalsError> {
                                      VEL_TRY(c.set_pinned(base, pinned));
                                      return bool_reply(true);
                                    });
            });
}

void originals_pinned(CommandRequest req) {
  base::now(std::move(req), base::args(kept_state(), base::text("workspaceId")),
            [](CommandRequest&, const State& state, const std::string& workspace) {
              if (auto bad = check_ids({workspace})) return Reply::error(*bad);
              // Without a folder the list is empty, and no key is asked for.
              if (!is_folder(state->originals_dir / workspace)) return empty_list();
              return with_originals(*state, workspace, empty_list(),
                                    [&](kc::OriginalsCache& c) -> std::expected<Reply, kc::OriginalsError> {
                                      json::Array out;
                                      for (auto& id : c.pinned()) out.emplace_back(std::move(id));
                                      return Reply::ok(json::Value(std::move(out)));
                                    });
            });
}

void originals_cached(CommandRequest req) {
  base::now(std::move(req), base::args(kept_state(), base::text("workspaceId"), base::param(&document_ids)),
            [](CommandRequest&, const State& state, const std::string& workspace, const std::vector<std::string>& ids) {
              if (auto bad = check_ids({workspace})) return Reply::error(*bad);
              // The reply keeps the order of the request and repeats an id that was asked for
              // twice: for a, b, a with only a cached it is a, a. Document ids are only looked up
              // with contains, so an odd one does not fail the request.
              return with_originals(*state, workspace, empty_list(),
                                    [&](kc::OriginalsCache& c) -> std::expected<Reply, kc::OriginalsError> {
                                      json::Array out;
                                      for (const auto& id : ids) {
                                        if (c.contains(id)) out.emplace_back(id);
                                      }
                                      return Reply::ok(json::Value(std::move(out)));
                                    });
            });
}

void originals_forget_base(CommandRequest req) {
  base::now(std::move(req), base::args(kept_state(), base::text("workspaceId"), base::text("knowledgeBaseId")),
            [](CommandRequest&, const State& state, const std::string& workspace, const std::string& base) {
              if (auto bad = check_ids({workspace, base})) return Reply::error(*bad);
              // Forgetting in a workspace without a folder removes nothing, so 0 is answered
              // before a key is asked for or a store opened.
              if (!is_folder(state->originals_dir / workspace)) return Reply::ok(json::Value(0));
              return with_originals(*state, workspace, Reply::ok(json::Value(0)),
                                    [&](kc::OriginalsCache& c) -> std::expected<Reply, kc::OriginalsError> {
                                      VEL_ASSIGN_OR_RETURN(auto n, c.forget_base(base));
                                      return Reply::ok(json::Value(static_cast<std::uint64_t>(n)));
                                    });
            });
}

void originals_cached_bytes(CommandRequest req) {
  base::now(std::move(req), base::args(kept_state(), base::text("workspaceId")),
            [](CommandRequest&, const State& state, const std::string& workspace) {
              if (auto bad = check_ids({workspace})) return Reply::error(*bad);
              // Measures the folder itself instead of opening the store, so it needs no keyring
              // and takes no slot lock. A put running at the same moment may be counted in part.
              auto size = kc::dir_size(state->originals_dir / workspace);
              if (!size) return Reply::error("could not read the cached originals: " + size.error().message());
              return Reply::ok(json::Value(*size));
            });
}

void originals_save_copy(CommandRequest req) {
  base::on_task(std::move(req), base::args(kept_state(), base::param(&wire::read_file_upload)),
                [](CommandRequest& req, const State& state, wire::FileUpload upload) {
    // The copied pointer keeps the dialog service alive on the blocking thread. In the call below,
    // req.app->runtime() is evaluated before the capture moves req away, an order C++17
    // guarantees.
    auto dialogs = state->dialogs;
    // The dialog waits for the user on the blocking pool without holding this task; the write
    // and the answer come back to a task once the user has chosen.
    (void)req.app->runtime().spawn_blocking([req = std::move(req), dialogs, upload = std::move(upload)]() mutable {
      // The inner lambda limits the life of the stop callback. Its destructor waits for a callback
      // running on another thread, so close_all is finished with dialogs before req is moved into
      // the next task.
      platform::dialog::SaveAnswer answer = [&] {
        // The program's exit closes the dialog (it answers as cancelled) instead of waiting.
        std::stop_callback close(req.app->stop_token(), [&dialogs] { dialogs->close_all(); });
        return dialogs->save_file(upload.name);
      }();
      base::on_task(std::move(req), [upload = std::move(upload), answer = std::move(answer)](CommandRequest&) {
        if (!answer) return Reply::error(answer.error());
        const auto& chosen = *answer;
        // The answer has three forms: an error from the dialog, no path when the user cancelled,
        // which replies false and writes nothing, or the chosen path.
        if (!chosen) return bool_reply(false);
        if (auto e = write_chosen_file(*chosen, upload.bytes)) return Reply::error("could not save the copy: " + e.message());
        return bool_reply(true);
      });
    });
    // req has been moved away by now; the reply comes from the inner task once the dialog is
    // answered.
    return base::Handed{};
  });
}

void originals_open_in_app(CommandRequest req) {
  base::on_task(std::move(req), base::args(kept_state(), base::param(&wire::read_file_upload)),
                [](CommandRequest&, const State& state, const wire::FileUpload& upload) {
                  // Tested before the copy is made, so a refused type leaves no file behind.
                  // "plan.DOCX" passes because case is ignored; "page.html" and a name without a
                  // dot are refused.
                  if (!opens_in_other_app(upload.name)) return Reply::error("this type of file doesn't open in another app");
                  auto copy = make_open_copy(state->local_data_dir, upload.name, upload.bytes);
                  if (!copy) return Reply::error("could not make the copy to open: " + copy.error().message());
                  // The launch does not wait for the other program, which may read the copy after
                  // this reply, so the copy is left in place. Edits made there change the copy,
                  // not the cached original.
                  if (auto opened = open_with_shell(*copy); !opened) return Reply::error("could not open the file: " + opened.error());
                  return Reply::null();
                });
}

}  // namespace velmorrith::desktop::kept
