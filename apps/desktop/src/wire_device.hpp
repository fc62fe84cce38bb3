#pragma once
// Wire form of the device records: the displays that can be captured (`DisplayInfo`), a
// screenshot (`ScreenshotResult`), the platform description (`PlatformInfo`) and the disk
// encryption state, members in their wire order. Every key but the display's is snake case.

#include <cstdint>
#include <string>
#include <vector>

#include "wire.hpp"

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

void write_value(json::Writer& w, const DisplayInfo& d);
// [{"id":…,"name":…,"width":…,"height":…,"primary":…}, …]
[[nodiscard]] std::string write(const std::vector<DisplayInfo>& displays);
// {"image":…,"mime":…,"width":…,"height":…,"bytes":…,"capture_ms":…,"encode_ms":…}
[[nodiscard]] std::string write(const ScreenshotResult& r);
// {"os":…,"version":…,"os_version":…}
[[nodiscard]] std::string write(const PlatformInfo& p);
// "on", "off" or "unknown", as a JSON string.
[[nodiscard]] std::string write(DiskEncryptionState s);

}  // namespace velmorrith::desktop::wire
