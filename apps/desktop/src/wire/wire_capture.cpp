#include "wire/wire_capture.hpp"

#include <array>
#include <limits>

#include "base/args.hpp"
#include "live/transcript_bridge.hpp"
#include "velmorrith/support/try.hpp"
#include "wire/wire_record.hpp"

namespace velmorrith::desktop::wire {

namespace {

std::int64_t saturated(std::uint64_t n) {
  constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  return static_cast<std::int64_t>(n > kMax ? kMax : n);
}

}  // namespace

std::expected<CloudStartArgs, std::string> read_cloud_start_args(const json::Value& v) {
  using F = CloudStartArgs;
  static constexpr std::array<std::string_view, 4> kFields{"sources", "vendors", "keyterms", "languages"};
  static constexpr std::array<FieldReader<F>, 4> kReaders{
      [](const json::Value& x, F& o) { return assign(o.sources, text_list(x)); },
      [](const json::Value& x, F& o) { return assign(o.vendors, text_list(x)); },
      [](const json::Value& x, F& o) { return assign(o.keyterms, text_list(x)); },
      [](const json::Value& x, F& o) { return assign(o.languages, text_list(x)); },
  };
  return read_record<F>(v, "CloudStartArgs", kFields, kReaders, std::bitset<4>("1100"));
}

std::expected<StartArgs, std::string> read_start_args(const base::Args& args) {
  StartArgs out;
  auto cloud = args.member("cloud");
  VEL_TRY(cloud);
  if (*cloud != nullptr && !(*cloud)->is_null()) {
    auto c = read_cloud_start_args(**cloud);
    if (!c) return std::unexpected(args.invalid("cloud", c.error()));
    out.cloud = std::move(*c);
  }
  auto keyterms = args.member("keyterms");
  VEL_TRY(keyterms);
  if (*keyterms != nullptr && !(*keyterms)->is_null()) {
    auto k = text_list(**keyterms);
    if (!k) return std::unexpected(args.invalid("keyterms", k.error()));
    out.keyterms = std::move(*k);
  }
  VEL_ASSIGN_OR_RETURN(auto mic, args.enumeration("micQuestions", kMicQuestionsArg, static_cast<std::size_t>(MicQuestionsArg::off)));
  out.mic_questions = static_cast<MicQuestionsArg>(mic);
  auto shape =
      args.enumeration("sessionShape", kSessionShapeArg, static_cast<std::size_t>(SessionShapeArg::interview));
  VEL_TRY(shape);
  out.session_shape = static_cast<SessionShapeArg>(*shape);
  return out;
}

BridgeStats bridge_stats(const live::BridgeStatistics& c) {
  constexpr auto r = std::memory_order_relaxed;
  BridgeStats s;
  const std::uint64_t frames = c.frames_processed.load(r);
  const std::uint64_t gate_frames = c.gate_frames.load(r);
  s.billed_seconds = static_cast<double>(c.audio_sent_us.load(r)) / 1'000'000.0;
  s.speech_seconds = static_cast<double>(c.speech_us.load(r)) / 1'000'000.0;
  if (s.speech_seconds > 0) s.billed_ratio = s.billed_seconds / s.speech_seconds;
  s.frames_processed = saturated(frames);
  if (frames > 0) s.speech_ratio = s.speech_seconds / (static_cast<double>(frames) * 0.032);
  if (gate_frames > 0) {
    s.layer0_rejection_rate = static_cast<double>(c.gate_rejected.load(r)) / static_cast<double>(gate_frames);
  }
  s.dropped_audio_frames = saturated(c.dropped_audio_frames.load(r));
  if (c.jitter_count.load(r) > 0) {
    s.audio_callback_jitter_max_ms = static_cast<double>(c.jitter_max_us.load(r)) / 1000.0;
  }
  if (c.loopback_signal_seen.load(r)) {
    s.loopback_health = LoopbackHealth::ok;
  } else if (c.loopback_expected.load(r) && c.mic_speech_us.load(r) > kSuspectSilentAboveUs) {
    s.loopback_health = LoopbackHealth::suspect_silent;
  } else {
    s.loopback_health = LoopbackHealth::listening;
  }
  return s;
}

void write_value(json::Writer& w, const AudioInputDevice& d) {
  w.begin_object();
  w.key("name").value(d.name);
  w.key("volume").value(d.volume);
  w.key("muted").value(d.muted);
  w.key("virtual").value(d.is_virtual);
  w.key("sampleRate").value(d.sample_rate);
  w.end_object();
}

void write_value(json::Writer& w, const SourceLevels& l) {
  w.begin_object();
  w.key("levelDbfs").value(l.level_dbfs);
  w.key("peak").value(l.peak);
  w.key("clippedSamples").value(l.clipped_samples);
  w.key("listeningMs").value(l.listening_ms < 0 ? std::int64_t{0} : l.listening_ms);
  w.key("lastSignalAgoMs").value(l.last_signal_ago_ms);
  w.key("speechMs").value(l.speech_ms);
  w.end_object();
}

std::string write(const SourceLevels& l) {
  json::Writer w;
  write_value(w, l);
  return w.take();
}

std::string write(const BridgeLevels& l) {
  json::Writer w;
  w.begin_object();
  for (const auto& [key, levels] : {std::pair{"mic", &l.mic}, std::pair{"loopback", &l.loopback}}) {
    w.key(key);
    if (*levels) {
      write_value(w, **levels);
    } else {
      w.null();
    }
  }
  w.end_object();
  return w.take();
}

std::string write(const BridgeStats& s) {
  json::Writer w;
  w.begin_object();
  w.key("billedSeconds").value(s.billed_seconds);
  w.key("speechSeconds").value(s.speech_seconds);
  w.key("billedRatio").value(s.billed_ratio);
  w.key("framesProcessed").value(s.frames_processed);
  w.key("speechRatio").value(s.speech_ratio);
  w.key("layer0RejectionRate").value(s.layer0_rejection_rate);
  w.key("droppedAudioFrames").value(s.dropped_audio_frames);
  w.key("audioCallbackJitterMaxMs").value(s.audio_callback_jitter_max_ms);
  w.key("loopbackHealth").value(name(s.loopback_health));
  w.end_object();
  return w.take();
}

std::string write(const MicDiagnosis& d) {
  json::Writer w;
  w.begin_object();
  w.key("permission").value(name(d.permission));
  w.key("inputDevices").value(d.input_devices);
  w.key("defaultInput");
  if (d.default_input) {
    write_value(w, *d.default_input);
  } else {
    w.null();
  }
  w.key("failure").value(name(d.failure));
  w.key("restartFailures").value(d.restart_failures);
  w.end_object();
  return w.take();
}

std::string write(const CapturePermissionStatus& s) {
  json::Writer w;
  w.begin_object();
  w.key("microphone").value(name(s.microphone));
  w.key("system_audio").value(name(s.system_audio));
  w.end_object();
  return w.take();
}

std::string write(const CloudUsageReportPayload& r) {
  json::Writer w;
  w.begin_object();
  w.key("reportId").value(r.report_id);
  w.key("seconds").value(r.seconds);
  w.key("provider").value(r.provider);
  w.end_object();
  return w.take();
}

}  // namespace velmorrith::desktop::wire
