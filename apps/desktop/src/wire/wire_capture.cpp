/*
 * Reads the cloud part of a transcription start from JSON and writes the capture replies and the
 * usage report. Reading pairs a table of field names with a table of readers and leaves the walk
 * to read_record. Replies are built in a json::Writer; the write_value functions add one object to
 * a writer already in use, so the same form serves alone and nested.
 */
#include "wire/wire_capture.hpp"

#include <array>
#include <limits>

#include "velmorrith/support/try.hpp"
#include "wire/wire_record.hpp"

namespace velmorrith::desktop::wire {

std::expected<CloudStartArgs, std::string> read_cloud_start_args(const json::Value& v) {
  using F = CloudStartArgs;
  static constexpr std::array<std::string_view, 4> kFields{"sources", "vendors", "keyterms", "languages"};
  // Reader i fills the field named at position i of kFields, so both tables must be reordered
  // together.
  static constexpr std::array<FieldReader<F>, 4> kReaders{
      [](const json::Value& x, F& o) { return assign(o.sources, text_list(x)); },
      [](const json::Value& x, F& o) { return assign(o.vendors, text_list(x)); },
      [](const json::Value& x, F& o) { return assign(o.keyterms, text_list(x)); },
      [](const json::Value& x, F& o) { return assign(o.languages, text_list(x)); },
  };
  // A bitset text starts with the highest bit, so "1100" sets bits 3 and 2: languages and
  // keyterms, the fields that may be absent. Sources and vendors, bits 0 and 1, stay required.
  return read_record<F>(v, "CloudStartArgs", kFields, kReaders, std::bitset<4>("1100"));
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
  // A negative time is raised to 0, so -20 is written as 0 while 1500 stays 1500.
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
  // Pairs each key with a pointer, so the levels are not copied. In the body *levels is the
  // optional and **levels the values inside it.
  for (const auto& [key, levels] : {std::pair{"mic", &l.mic}, std::pair{"loopback", &l.loopback}}) {
    w.key(key);
    if (*levels) {
      write_value(w, **levels);
    } else {
      // The key is already written, so a value has to follow; null marks the chain as not running.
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
  // Without a default input the member is null instead of an object with empty fields.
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
