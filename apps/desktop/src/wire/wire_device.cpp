/*
 * Turns the device records into JSON text. The record overloads follow one path: a writer of their
 * own, one object or array filled in wire order, then take() for the finished text, so calls share
 * no state. A single display is different: write_value puts its object into the caller's writer,
 * which lets the list overload nest it in an array.
 */
#include "wire/wire_device.hpp"

namespace velmorrith::desktop::wire {

std::string write(const DeviceKeyInfo& k) {
  json::Writer w;
  w.begin_object();
  w.key("public_key").value(k.public_key);
  w.key("key_alg").value(k.key_alg);
  w.key("recovered").value(k.recovered);
  w.end_object();
  return w.take();
}

std::string write(const RssSample& s) {
  json::Writer w;
  w.begin_object();
  w.key("rssBytes").value(s.rss_bytes);
  w.key("growthBytesPerHour").value(s.growth_bytes_per_hour);
  w.key("state").value(s.state);
  w.key("ramClass").value(s.ram_class);
  w.end_object();
  return w.take();
}

std::string write(const ElasticityChange& c) {
  json::Writer w;
  w.begin_object();
  w.key("level").value(c.level);
  w.key("previousLevel").value(c.previous_level);
  w.key("availableBytes").value(c.available_bytes);
  w.key("rerankerShed").value(c.reranker_shed);
  w.end_object();
  return w.take();
}

std::string write(const ResourceSample& s) {
  json::Writer w;
  w.begin_object();
  w.key("cpuPercent").value(s.cpu_percent);
  w.key("lowRamMode").value(s.low_ram_mode);
  // No key() comes before these two calls: write_member supplies the name together with the value,
  // so a key added here would leave two names in a row.
  write_member(w, s.models_resident);
  write_member(w, s.model_loads);
  w.end_object();
  return w.take();
}

void write_value(json::Writer& w, const DisplayInfo& d) {
  w.begin_object();
  w.key("id").value(d.id);
  w.key("name").value(d.name);
  w.key("width").value(d.width);
  w.key("height").value(d.height);
  w.key("primary").value(d.primary);
  w.end_object();
}

std::string write(const std::vector<DisplayInfo>& displays) {
  json::Writer w;
  w.begin_array();
  for (const DisplayInfo& d : displays) write_value(w, d);
  w.end_array();
  return w.take();
}

std::string write(const ScreenshotResult& r) {
  json::Writer w;
  w.begin_object();
  w.key("image").value(r.image);
  w.key("mime").value(r.mime);
  w.key("width").value(r.width);
  w.key("height").value(r.height);
  w.key("bytes").value(r.bytes);
  w.key("capture_ms").value(r.capture_ms);
  w.key("encode_ms").value(r.encode_ms);
  w.end_object();
  return w.take();
}

std::string write(const PlatformInfo& p) {
  json::Writer w;
  w.begin_object();
  w.key("os").value(p.os);
  w.key("version").value(p.version);
  w.key("os_version").value(p.os_version);
  w.end_object();
  return w.take();
}

// The raw literals carry their own quotes, so the result is already a JSON string and needs no
// writer. `unknown` leaves the switch and shares the last return with a value outside the
// enumerators.
std::string write(DiskEncryptionState s) {
  switch (s) {
    case DiskEncryptionState::on: return R"("on")";
    case DiskEncryptionState::off: return R"("off")";
    case DiskEncryptionState::unknown: break;
  }
  return R"("unknown")";
}

}  // namespace velmorrith::desktop::wire
