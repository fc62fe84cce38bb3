/*
 * Adapts front-end commands to the functions that do the work: a handler names the managed states
 * and JSON arguments it wants through `base::args`, and `base::now` or `base::on_task` passes them
 * in that order to a lambda whose result becomes the reply. The bridge handlers mostly call an
 * overload of their own name that takes the bridge instead of a request. `with_bridge` and
 * `with_prefetch` hold the shape several handlers share, and `with_prefetch` also fixes an order:
 * shutdown check, the command's own step, then the start of the prefetch. Reading functions stop
 * at the first bad argument, so a body never sees half-read input.
 */
#include "live/bridge_commands.hpp"

#include <fmt/core.h>

#include "base/args.hpp"
#include "base/command.hpp"
#include "velmorrith/core-algo/repair/gate.hpp"
#include "velmorrith/support/try.hpp"
#include "wire/wire_record.hpp"
#include "wire/wire_retrieval.hpp"
#include "live/capture_session.hpp"
#include "live/transcript_bridge.hpp"
#include "models/model_prefetch.hpp"
#include "models/models.hpp"
#include "models/speech_model.hpp"
#include "retrieval/retrieval_state.hpp"

namespace velmorrith::desktop::live {

namespace shell = platform::shell;
using shell::Reply;

namespace {

using Bridge = std::shared_ptr<TranscriptBridge>;

auto bridge_state() { return base::state<TranscriptBridge>("bridge"); }

// A synchronous bridge command that takes the bridge alone.
template <class F>
void with_bridge(CommandRequest req, F body) {
  // `body` is captured by copy because the request is moved away here. Its result is passed on
  // unchanged, so a handler's lambda may return nothing, a plain value or a ready `Reply`. The
  // bridge arrives as a reference that the lambda should use only during the call.
  base::now(std::move(req), base::args(bridge_state()), [body](CommandRequest&, const Bridge& bridge) { return body(*bridge); });
}

}  // namespace

// ---- transcript bridge

std::expected<wire::StartArgs, std::string> read_start_args(const base::Args& args) {
  wire::StartArgs out;
  auto cloud = args.member("cloud");
  VEL_TRY(cloud);
  // Three outcomes are kept apart: a failed read has already returned, a null pointer means the
  // member is absent, and a JSON null counts as absent too. In the last two cases `out.cloud`
  // stays unset, which the start takes as a request for an on-device session.
  if (*cloud != nullptr && !(*cloud)->is_null()) {
    auto c = wire::read_cloud_start_args(**cloud);
    if (!c) return std::unexpected(args.invalid("cloud", c.error()));
    out.cloud = std::move(*c);
  }
  auto keyterms = args.member("keyterms");
  VEL_TRY(keyterms);
  // These top-level terms serve on-device sessions only; when "cloud" is given, the start uses the
  // key terms inside it and ignores these.
  if (*keyterms != nullptr && !(*keyterms)->is_null()) {
    auto k = wire::text_list(**keyterms);
    if (!k) return std::unexpected(args.invalid("keyterms", k.error()));
    out.keyterms = std::move(*k);
  }
  // `enumeration` works in table positions, which the next statement casts straight to the enum.
  // The order of `kMicQuestionsArg` must therefore match the enumerator values, or a valid word
  // would select the wrong mode.
  VEL_ASSIGN_OR_RETURN(auto mic, args.enumeration("micQuestions", wire::kMicQuestionsArg, static_cast<std::size_t>(wire::MicQuestionsArg::off)));
  out.mic_questions = static_cast<wire::MicQuestionsArg>(mic);
  // The same position-to-enum rule holds for `kSessionShapeArg`; the default, interview, leaves
  // the session's live shape off.
  auto shape =
      args.enumeration("sessionShape", wire::kSessionShapeArg, static_cast<std::size_t>(wire::SessionShapeArg::interview));
  VEL_TRY(shape);
  out.session_shape = static_cast<wire::SessionShapeArg>(*shape);
  return out;
}

void transcript_bridge_start(CommandRequest req) {
  base::on_task(std::move(req),
                base::args(base::state<CaptureSession>("capture"), bridge_state(),
                           base::state<retrieval::RetrievalState>("retrieval"), base::param(&read_start_args)),
                [](CommandRequest& req, const std::shared_ptr<CaptureSession>& capture, const Bridge& bridge,
                   const std::shared_ptr<retrieval::RetrievalState>& retrieval, wire::StartArgs start) {
                  // Five arguments select the overload that assembles the session, not this
                  // handler again. The app goes in as a shared pointer because the start derives
                  // weak pointers from it for callbacks that run after this call.
                  return transcript_bridge_start(req.app, *bridge, *retrieval, *capture, std::move(start));
                });
}

void transcript_bridge_stop(CommandRequest req) {
  // The lambda has no return, so the reply carries no value from the stop.
  base::on_task(std::move(req), base::args(bridge_state()),
                [](CommandRequest& req, const Bridge& bridge) { transcript_bridge_stop(*req.app, *bridge); });
}

void transcript_bridge_prewarm(CommandRequest req) {
  base::on_task(std::move(req), base::args(bridge_state(), base::state<retrieval::RetrievalState>("retrieval")),
                [](CommandRequest& req, const Bridge& bridge, const std::shared_ptr<retrieval::RetrievalState>& retrieval) {
                  return transcript_bridge_prewarm(*req.app, *bridge, *retrieval);
                });
}

void transcript_bridge_pause(CommandRequest req) {
  with_bridge(std::move(req), [](TranscriptBridge& bridge) { return bridge.set_paused(true); });
}

void transcript_bridge_resume(CommandRequest req) {
  with_bridge(std::move(req), [](TranscriptBridge& bridge) { return bridge.set_paused(false); });
}

void transcript_bridge_is_active(CommandRequest req) {
  with_bridge(std::move(req), [](TranscriptBridge& bridge) { return transcript_bridge_is_active(bridge); });
}

void transcript_bridge_is_paused(CommandRequest req) {
  with_bridge(std::move(req), [](TranscriptBridge& bridge) { return transcript_bridge_is_paused(bridge); });
}

void transcript_bridge_idle_seconds(CommandRequest req) {
  with_bridge(std::move(req), [](TranscriptBridge& bridge) {
    auto idle = transcript_bridge_idle_seconds(bridge);
    // The test is for presence, not for a nonzero value: an idle time of 0 is answered as 0, and
    // only a missing one as null.
    return idle ? Reply::ok(std::to_string(*idle)) : Reply::null();
  });
}

void transcript_bridge_levels(CommandRequest req) {
  with_bridge(std::move(req), [](TranscriptBridge& bridge) { return Reply::ok(transcript_bridge_levels(bridge)); });
}

void transcript_bridge_stats(CommandRequest req) {
  with_bridge(std::move(req), [](TranscriptBridge& bridge) { return Reply::ok(transcript_bridge_stats(bridge)); });
}

void transcript_bridge_mark_activity(CommandRequest req) {
  with_bridge(std::move(req), [](TranscriptBridge& bridge) { transcript_bridge_mark_activity(bridge); });
}

void transcript_bridge_set_cloud_allowed(CommandRequest req) {
  base::now(std::move(req), base::args(bridge_state(), base::flag("allowed")),
            [](CommandRequest&, const Bridge& bridge, bool allowed) {
              return transcript_bridge_set_cloud_allowed(*bridge, allowed);
            });
}

// A cloud start may be waiting for this credential while its task is still running. It publishes
// its vendor slots before it opens the session, so this command has to be answerable in the middle
// of a start.
void transcript_bridge_provide_cloud_socket(CommandRequest req) {
  base::now(std::move(req),
            base::args(bridge_state(), base::text("provider"), base::optional_text("socketUrl"),
                       base::optional_text("authorization")),
            [](CommandRequest&, const Bridge& bridge, const std::string& provider, std::optional<std::string> url,
               std::optional<std::string> authorization) {
              return transcript_bridge_provide_cloud_socket(*bridge, provider, std::move(url), std::move(authorization));
            });
}

// ---- model prefetch

namespace {
// `before` runs first; what it answers (nothing: null) is the reply once prefetching is asked for.
// A refusal is the whole answer: nothing is fetched.
using BeforePrefetch = std::function<std::expected<void, std::string>(models::ModelRegistry&)>;

void with_prefetch(CommandRequest req, BeforePrefetch before) {
  base::now(std::move(req), base::args(base::state<models::ModelPrefetch>("prefetch"), bridge_state()),
            [before = std::move(before)](CommandRequest& req, const std::shared_ptr<models::ModelPrefetch>& prefetch,
                                         const Bridge& bridge) {
              // Checked before `before` runs, so a program that is ending changes no registry
              // state on behalf of this command.
              if (req.app->stopping() || prefetch->wake.stop_requested()) {
                return std::expected<void, std::string>(std::unexpected(std::string(shell::kShuttingDownText)));
              }
              // A default-constructed `expected<void>` is a success, so a command without a
              // `before` step goes straight on to the prefetch.
              std::expected<void, std::string> answer;
              if (before) answer = before(*models::registry(*req.app));
              if (!answer) return answer;
              // Shutdown can begin after the check above, so a false result here gets the same
              // text. What `before` changed by then is not undone.
              if (!models::start_prefetch(prefetch, req.app, prefetch_view(bridge))) {
                return std::expected<void, std::string>(std::unexpected(std::string(shell::kShuttingDownText)));
              }
              return answer;
            });
}
}  // namespace

// The empty braces make an empty `std::function`, which `with_prefetch` skips.
void models_prefetch_start(CommandRequest req) { with_prefetch(std::move(req), {}); }

void models_want_answer_check(CommandRequest req) {
  with_prefetch(std::move(req), [](models::ModelRegistry& models) -> std::expected<void, std::string> {
    // A build without the answer check's pins (and no development copy of it) can never fetch
    // it: the asker reads that in words, not a null that nothing ever follows, and the refusal
    // neither wants it nor starts any download.
    const models::ModelSpec& spec = models.spec_for(models::ModelRole::answer_check);
    // Either source is enough: a build without pins but with a development copy passes, and only
    // the lack of both is refused.
    if (!models::available_in_this_build(spec) && !models.development_files(spec)) {
      return std::unexpected(models::unavailable_text(spec));
    }
    // The role is marked as wanted here because `with_prefetch` starts the prefetch only after
    // this step returns.
    models.want_role(models::ModelRole::answer_check);
    return {};
  });
}

void models_download_again(CommandRequest req) {
  // Both states and the app pointer must be taken before `req` is moved into `with_prefetch`
  // below. `try_state` may find nothing, hence the null checks inside the lambda.
  auto prefetch = req.app->try_state<models::ModelPrefetch>();
  auto speech = req.app->try_state<models::SpeechModelDownload>();
  // Held weakly so that the stored step does not keep the app alive by itself; it is locked once,
  // when the step runs.
  std::weak_ptr<shell::App> app = req.app;
  with_prefetch(std::move(req), [prefetch, speech, app](models::ModelRegistry& models) -> std::expected<void, std::string> {
    auto strong = app.lock();
    // Files refused when loaded (the voice model's among them) are fetched again whole by the
    // pass this starts, not found here again.
    if (strong) models::discard_unusable(*strong);
    models.reset_failed();
    if (prefetch) prefetch->pending.store(true);
    // Every model whose state says "download it again" is mended by this command, the speech
    // model too: its files that did not load are removed and fetched again.
    if (strong && speech && models::speech_model_marked_unusable(*speech)) {
      // This result becomes the command's answer. If it is an error, `with_prefetch` returns it
      // and starts no prefetch, while the discards and the reset above stay done.
      return models::speech_model_download(strong, speech);
    }
    return {};
  });
}

void models_state(CommandRequest req) {
  base::now(std::move(req), [](CommandRequest& req) { return Reply::ok(models::registry(*req.app)->summary_json()); });
}

// ---- speech model

namespace {
using Speech = std::shared_ptr<models::SpeechModelDownload>;

// The speech download is registered under the name "model", so a lookup by another name would miss
// it.
auto speech_state() { return base::state<models::SpeechModelDownload>("model"); }
}  // namespace

void speech_model_state(CommandRequest req) {
  base::now(std::move(req), base::args(speech_state()), [](CommandRequest& req, const Speech& model) {
    return Reply::ok(write(models::speech_model_state(*req.app, *model)));
  });
}

void speech_model_download(CommandRequest req) {
  base::now(std::move(req), base::args(speech_state()),
            [](CommandRequest& req, const Speech& model) { return models::speech_model_download(req.app, model); });
}

void speech_model_cancel(CommandRequest req) {
  base::now(std::move(req), base::args(speech_state()),
            [](CommandRequest&, const Speech& model) { models::speech_model_cancel(*model); });
}

// ---- transcript repair gate

namespace {

// "notesTerms": absent or null is no terms; otherwise a list of texts.
std::expected<std::vector<std::string>, std::string> notes_terms(const base::Args& args) {
  auto v = args.member("notesTerms");
  VEL_TRY(v);
  std::vector<std::string> terms;
  // An empty list ends the same way as absent or null: the loop adds nothing and the gate gets no
  // terms.
  if (*v == nullptr || (*v)->is_null()) return terms;
  const json::Array* list = (*v)->if_array();
  if (list == nullptr) {
    return std::unexpected(args.invalid("notesTerms", fmt::format("invalid type: {}, expected a sequence", json::describe(**v))));
  }
  terms.reserve(list->size());
  for (const json::Value& item : *list) {
    auto t = support::read::text(item);
    // One item that is not text fails the whole argument: ["Redis", 5] stops at 5 and returns the
    // error, not a list holding "Redis".
    if (!t) return std::unexpected(args.invalid("notesTerms", t.error()));
    terms.push_back(std::move(*t));
  }
  return terms;
}

}  // namespace

void gate_transcript_repair(CommandRequest req) {
  // Parameters bind by position, and `original` and `proposed` have the same type, so swapping
  // them here would still compile but would judge the repair backwards.
  base::now(std::move(req), base::args(base::text("original"), base::text("proposed"), base::param(&notes_terms)),
            [](CommandRequest&, const std::string& original, const std::string& proposed,
               const std::vector<std::string>& terms) {
              return Reply::ok(wire::write(repair::gate_transcript_repair(original, proposed, terms)));
            });
}

}  // namespace velmorrith::desktop::live
