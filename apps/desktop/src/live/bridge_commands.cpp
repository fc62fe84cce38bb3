#include "live/bridge_commands.hpp"

#include "base/args.hpp"
#include "velmorrith/support/try.hpp"
#include "wire/wire_record.hpp"
#include "live/transcript_bridge.hpp"
#include "models/model_prefetch.hpp"
#include "models/speech_model.hpp"
#include "retrieval/retrieval_state.hpp"

namespace velmorrith::desktop::live {

namespace shell = platform::shell;
using shell::Reply;

namespace {

void reply(CommandRequest& req, const std::expected<void, std::string>& r) {
  req.responder.reply(r ? Reply::null() : Reply::error(r.error()));
}

template <class T>
std::shared_ptr<T> state_or_reply(CommandRequest& req, const base::Args& args, std::string_view key) {
  auto s = args.state<T>(key);
  if (!s) {
    req.responder.reply(Reply::error(s.error()));
    return nullptr;
  }
  return *s;
}

}  // namespace

// ---- transcript bridge

std::expected<wire::StartArgs, std::string> read_start_args(const base::Args& args) {
  wire::StartArgs out;
  auto cloud = args.member("cloud");
  VEL_TRY(cloud);
  if (*cloud != nullptr && !(*cloud)->is_null()) {
    auto c = wire::read_cloud_start_args(**cloud);
    if (!c) return std::unexpected(args.invalid("cloud", c.error()));
    out.cloud = std::move(*c);
  }
  auto keyterms = args.member("keyterms");
  VEL_TRY(keyterms);
  if (*keyterms != nullptr && !(*keyterms)->is_null()) {
    auto k = wire::text_list(**keyterms);
    if (!k) return std::unexpected(args.invalid("keyterms", k.error()));
    out.keyterms = std::move(*k);
  }
  VEL_ASSIGN_OR_RETURN(auto mic, args.enumeration("micQuestions", wire::kMicQuestionsArg, static_cast<std::size_t>(wire::MicQuestionsArg::off)));
  out.mic_questions = static_cast<wire::MicQuestionsArg>(mic);
  auto shape =
      args.enumeration("sessionShape", wire::kSessionShapeArg, static_cast<std::size_t>(wire::SessionShapeArg::interview));
  VEL_TRY(shape);
  out.session_shape = static_cast<wire::SessionShapeArg>(*shape);
  return out;
}


void transcript_bridge_stop(CommandRequest req) {
  base::Args args(req);
  auto bridge = state_or_reply<TranscriptBridge>(req, args, "bridge");
  if (!bridge) return;
  auto app = req.app;
  app->runtime().spawn([req = std::move(req), bridge]() mutable {
    transcript_bridge_stop(*req.app, *bridge);
    req.responder.reply(Reply::null());
  });
}

void transcript_bridge_prewarm(CommandRequest req) {
  base::Args args(req);
  auto bridge = state_or_reply<TranscriptBridge>(req, args, "bridge");
  if (!bridge) return;
  auto retrieval = state_or_reply<retrieval::RetrievalState>(req, args, "retrieval");
  if (!retrieval) return;
  auto app = req.app;
  app->runtime().spawn([req = std::move(req), bridge, retrieval]() mutable {
    reply(req, transcript_bridge_prewarm(*req.app, *bridge, *retrieval));
  });
}

void transcript_bridge_pause(CommandRequest req) {
  base::Args args(req);
  if (auto bridge = state_or_reply<TranscriptBridge>(req, args, "bridge")) reply(req, bridge->set_paused(true));
}

void transcript_bridge_resume(CommandRequest req) {
  base::Args args(req);
  if (auto bridge = state_or_reply<TranscriptBridge>(req, args, "bridge")) reply(req, bridge->set_paused(false));
}

void transcript_bridge_is_active(CommandRequest req) {
  base::Args args(req);
  if (auto bridge = state_or_reply<TranscriptBridge>(req, args, "bridge")) {
    req.responder.reply(Reply::ok(json::Value(transcript_bridge_is_active(*bridge))));
  }
}

void transcript_bridge_is_paused(CommandRequest req) {
  base::Args args(req);
  if (auto bridge = state_or_reply<TranscriptBridge>(req, args, "bridge")) {
    req.responder.reply(Reply::ok(json::Value(transcript_bridge_is_paused(*bridge))));
  }
}

void transcript_bridge_idle_seconds(CommandRequest req) {
  base::Args args(req);
  if (auto bridge = state_or_reply<TranscriptBridge>(req, args, "bridge")) {
    auto idle = transcript_bridge_idle_seconds(*bridge);
    req.responder.reply(idle ? Reply::ok(std::to_string(*idle)) : Reply::null());
  }
}

void transcript_bridge_levels(CommandRequest req) {
  base::Args args(req);
  if (auto bridge = state_or_reply<TranscriptBridge>(req, args, "bridge")) {
    req.responder.reply(Reply::ok(transcript_bridge_levels(*bridge)));
  }
}

void transcript_bridge_stats(CommandRequest req) {
  base::Args args(req);
  if (auto bridge = state_or_reply<TranscriptBridge>(req, args, "bridge")) {
    req.responder.reply(Reply::ok(transcript_bridge_stats(*bridge)));
  }
}

void transcript_bridge_mark_activity(CommandRequest req) {
  base::Args args(req);
  if (auto bridge = state_or_reply<TranscriptBridge>(req, args, "bridge")) {
    transcript_bridge_mark_activity(*bridge);
    req.responder.reply(Reply::null());
  }
}

void transcript_bridge_set_cloud_allowed(CommandRequest req) {
  base::Args args(req);
  auto bridge = state_or_reply<TranscriptBridge>(req, args, "bridge");
  if (!bridge) return;
  auto allowed = args.flag("allowed");
  if (!allowed) return void(req.responder.reply(Reply::error(allowed.error())));
  reply(req, transcript_bridge_set_cloud_allowed(*bridge, *allowed));
}

void transcript_bridge_provide_cloud_socket(CommandRequest req) {
  base::Args args(req);
  auto bridge = state_or_reply<TranscriptBridge>(req, args, "bridge");
  if (!bridge) return;
  auto provider = args.text("provider");
  if (!provider) return void(req.responder.reply(Reply::error(provider.error())));
  auto url = args.optional_text("socketUrl");
  if (!url) return void(req.responder.reply(Reply::error(url.error())));
  auto authorization = args.optional_text("authorization");
  if (!authorization) return void(req.responder.reply(Reply::error(authorization.error())));
  reply(req, transcript_bridge_provide_cloud_socket(*bridge, *provider, std::move(*url), std::move(*authorization)));
}

// ---- model prefetch

namespace {
void with_prefetch(CommandRequest& req, const std::function<void()>& before) {
  base::Args args(req);
  auto prefetch = state_or_reply<models::ModelPrefetch>(req, args, "prefetch");
  if (!prefetch) return;
  auto bridge = state_or_reply<TranscriptBridge>(req, args, "bridge");
  if (!bridge) return;
  if (before) before();
  models::start_prefetch(prefetch, req.app, prefetch_view(bridge));
  req.responder.reply(Reply::null());
}
}  // namespace

void models_prefetch_start(CommandRequest req) { with_prefetch(req, {}); }

void models_want_answer_check(CommandRequest req) {
  with_prefetch(req, [] { models::want_role(models::ModelRole::answer_check); });
}

void models_download_again(CommandRequest req) {
  auto prefetch = req.app->try_state<models::ModelPrefetch>();
  with_prefetch(req, [prefetch] {
    models::reset_failed();
    if (prefetch) prefetch->pending.store(true);
  });
}

// ---- speech model

void speech_model_state(CommandRequest req) {
  base::Args args(req);
  if (auto model = state_or_reply<models::SpeechModelDownload>(req, args, "model")) {
    req.responder.reply(Reply::ok(write(models::speech_model_state(*req.app, *model))));
  }
}

void speech_model_download(CommandRequest req) {
  base::Args args(req);
  if (auto model = state_or_reply<models::SpeechModelDownload>(req, args, "model")) reply(req, models::speech_model_download(req.app, model));
}

void speech_model_cancel(CommandRequest req) {
  base::Args args(req);
  if (auto model = state_or_reply<models::SpeechModelDownload>(req, args, "model")) {
    models::speech_model_cancel(*model);
    req.responder.reply(Reply::null());
  }
}

}  // namespace velmorrith::desktop::live
