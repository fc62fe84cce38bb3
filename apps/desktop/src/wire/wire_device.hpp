#pragma once
// Wire form of the device records: the device key (`DeviceKeyInfo`), the displays that can be
// captured (`DisplayInfo`), a screenshot (`ScreenshotResult`), the platform description
// (`PlatformInfo`), the disk encryption state and the three sample events' payloads, members in
// their wire order. Every key but the display's and the samples' is snake case.

#include <cstdint>
#include <optional>
#include <string_view>
#include <string>
#include <vector>

#include "wire/wire.hpp"

namespace velmorrith::desktop::wire {

struct DisplayInfo {
  std::uint32_t id = 0;  // what capture_screenshot takes as displayId
  std::string name;
  std::uint32_t width = 0;   // pixels
  std::uint32_t height = 0;  // pixels
  bool primary = false;
};

struct ScreenshotResult {
  std::string image;  // the encoded picture in standard base64
  std::string mime;   // "image/png" or "image/jpeg"
  std::uint32_t width = 0;   // of the encoded picture, pixels
  std::uint32_t height = 0;  // pixels
  std::uint64_t bytes = 0;   // size of the encoded picture before base64
  std::uint64_t capture_ms = 0;
  std::uint64_t encode_ms = 0;
};

struct PlatformInfo {
  std::string os;          // the running system, "linux"
  std::string version;     // the program's own version
  std::string os_version;  // the system's own description of its release
};

enum class DiskEncryptionState : std::uint8_t { on, off, unknown };

// The device's public key as the key commands reply it; keys in snake case on the wire.
struct DeviceKeyInfo {
  std::string public_key;  // the 91-byte SubjectPublicKeyInfo in base64url without padding
  std::string key_alg;     // "ES256"
  bool recovered = false;  // true only from a reset
};

// "desktop-rss-sample-event": the process's resident memory and its growth since the first
// sample.
struct RssSample {
  std::uint64_t rss_bytes = 0;
  std::optional<double> growth_bytes_per_hour;  // null when no time has passed or not finite
  std::uint8_t state = 0;                       // the elasticity level
  std::string_view ram_class;                   // "4gb", "8gb", "16gb" or "32gb_plus"
};
// "memory-elasticity-event": the elasticity level moved.
struct ElasticityChange {
  std::uint8_t level = 0;
  std::uint8_t previous_level = 0;
  std::uint64_t available_bytes = 0;
  bool reranker_shed = false;
  friend bool operator==(const ElasticityChange&, const ElasticityChange&) = default;
};
// "desktop-resource-sample-event".
struct ResourceSample {
  std::optional<double> cpu_percent;  // percent of one core; null without a reading
  bool low_ram_mode = false;
  ModelsResident models_resident;
  ModelLoads model_loads;
};
[[nodiscard]] std::string write(const RssSample& s);
[[nodiscard]] std::string write(const ElasticityChange& c);
[[nodiscard]] std::string write(const ResourceSample& s);

void write_value(json::Writer& w, const DisplayInfo& d);
// {"public_key":…,"key_alg":…,"recovered":…}
[[nodiscard]] std::string write(const DeviceKeyInfo& k);
// [{"id":…,"name":…,"width":…,"height":…,"primary":…}, …]
[[nodiscard]] std::string write(const std::vector<DisplayInfo>& displays);
// {"image":…,"mime":…,"width":…,"height":…,"bytes":…,"capture_ms":…,"encode_ms":…}
[[nodiscard]] std::string write(const ScreenshotResult& r);
// {"os":…,"version":…,"os_version":…}
[[nodiscard]] std::string write(const PlatformInfo& p);
// "on", "off" or "unknown", as a JSON string.
[[nodiscard]] std::string write(DiskEncryptionState s);

}  // namespace velmorrith::desktop::wire
