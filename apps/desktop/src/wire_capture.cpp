#include "wire_capture.hpp"

namespace velmorrith::desktop::wire {

void write_value(json::Writer& w, const AudioInputDevice& d) {
  w.begin_object();
  w.key("name").value(d.name);
  w.key("volume").value(d.volume);
  w.key("muted").value(d.muted);
  w.key("virtual").value(d.is_virtual);
  w.key("sampleRate").value(d.sample_rate);
  w.end_object();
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

}  // namespace velmorrith::desktop::wire
