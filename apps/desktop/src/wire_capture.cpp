/*
 * Writes capture and live-session records as compact JSON text, and reads the start command's
 * cloud argument from parsed JSON. Each write makes a json::Writer of its own, adds the members in
 * wire order and hands the text over with take(). The write_value functions append to the caller's
 * writer instead, so one record can sit inside another. Reading goes through read::record and then
 * text_list, and ends at the first error.
 */
#include "wire_capture.hpp"

#include <array>
#include <string_view>

#include "velmorrith/support/read.hpp"

namespace velmorrith::desktop::wire {

void write_value(json::Writer& w, const AudioInputDevice& d) {
  w.begin_object();
  w.key("name").value(d.name);
  w.key("volume").value(d.volume);
  w.key("muted").value(d.muted);
  // The struct member cannot carry the wire's name, since virtual is a C++ keyword.
  w.key("virtual").value(d.is_virtual);
  w.key("sampleRate").value(d.sample_rate);
  w.end_object();
}

std::string write(const MicDiagnosis& d) {
  json::Writer w;
  w.begin_object();
  w.key("permission").value(name(d.permission));
  w.key("inputDevices").value(d.input_devices);
  // The key is out before the branch, so either side must write exactly one value to keep the JSON
  // well formed.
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

namespace {

namespace read = support::read;

// One bad item refuses the whole list with that item's error; an empty array gives an empty list.
std::expected<std::vector<std::string>, std::string> text_list(const json::Value& v) {
  const json::Array* list = v.if_array();
  if (list == nullptr) return std::unexpected("invalid type: " + json::describe(v) + ", expected a sequence");
  std::vector<std::string> out;
  out.reserve(list->size());
  for (const json::Value& item : *list) {
    auto t = read::text(item);
    if (!t) return std::unexpected(t.error());
    out.push_back(std::move(*t));
  }
  return out;
}

}  // namespace

std::expected<CloudStartArgs, std::string> read_cloud_start_args(const json::Value& v) {
  static constexpr std::array<std::string_view, 4> kFields{"sources", "vendors", "keyterms", "languages"};
  auto members = read::record(v, {"CloudStartArgs", kFields});
  if (!members) return std::unexpected(members.error());
  CloudStartArgs out;
  // Same order as kFields: position i picks the name, the member and the target alike.
  std::array<std::vector<std::string>*, 4> targets{&out.sources, &out.vendors, &out.keyterms, &out.languages};
  for (std::size_t i = 0; i < kFields.size(); ++i) {
    const json::Value* m = (*members)[i];
    if (m == nullptr) {
      // Positions 0 and 1, sources and vendors, are required. Without keyterms, i is 2 and
      // out.keyterms stays empty. Reordering kFields would change which fields are required.
      if (i < 2) return std::unexpected(read::missing(kFields[i]));
      continue;
    }
    auto list = text_list(*m);
    if (!list) return std::unexpected(list.error());
    *targets[i] = std::move(*list);
  }
  return out;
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

namespace {
// Takes the optional itself, so a source without levels becomes null after the key its caller has
// already written.
void write_value(json::Writer& w, const std::optional<SourceLevels>& l) {
  if (!l) {
    w.null();
    return;
  }
  w.begin_object();
  w.key("levelDbfs").value(l->level_dbfs);
  w.key("peak").value(l->peak);
  w.key("clippedSamples").value(l->clipped_samples);
  w.key("listeningMs").value(l->listening_ms);
  w.key("lastSignalAgoMs").value(l->last_signal_ago_ms);
  w.key("speechMs").value(l->speech_ms);
  w.end_object();
}
}  // namespace

std::string write(const BridgeLevels& l) {
  json::Writer w;
  w.begin_object();
  w.key("mic");
  write_value(w, l.mic);
  w.key("loopback");
  write_value(w, l.loopback);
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
