#pragma once
// Screenshots for the front end: the displays that can be captured, and a capture of one of
// them sent back inline as base64 — PNG at full size when its longer side is at most 2048
// pixels, otherwise scaled down (Lanczos, three lobes) and sent as JPEG. A capture can be
// appended below an earlier picture (`joinOnto`), so that captures of a scrolled page become one
// tall JPEG, at most 10000 pixels high and 50,000,000 pixels in all.
//
// Nothing is kept between calls; every function may run on several threads at once.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "velmorrith/platform/screen.hpp"
#include "velmorrith/platform/shell.hpp"
#include "wire/wire_device.hpp"

namespace velmorrith::desktop::windows {

using platform::screen::RgbaImage;

inline constexpr std::uint32_t kMaxSingleSide = 2048;
inline constexpr std::uint32_t kMaxJoinedHeight = 10000;
inline constexpr std::uint64_t kMaxJoinedPixels = 50'000'000;
inline constexpr int kJpegQuality = 90;
inline constexpr std::string_view kNoMonitor = "no monitor available to capture";

// ---- the commands' work --------------------------------------------------------------------

// Every monitor in the source's order; a failed list, width or height is the source's text.
[[nodiscard]] std::expected<std::vector<wire::DisplayInfo>, std::string> list(platform::screen::Source& source);

// Captures the monitor `display_id` names (else the primary one, else the first) and encodes it,
// joined below the picture `join_onto` (standard base64 of a PNG or JPEG) when that is given.
[[nodiscard]] std::expected<wire::ScreenshotResult, std::string> capture(platform::screen::Source& source,
                                                                       std::optional<std::uint32_t> display_id,
                                                                       const std::optional<std::string>& join_onto);

// The earlier picture `join_onto` (standard base64) with `shot` below it, scaled to its width.
// The joined size is checked from the earlier picture's header before it is decoded: over the
// limits fails with "joined image too large: <width>x<height>".
[[nodiscard]] std::expected<RgbaImage, std::string> join_onto(std::string_view join_onto, const RgbaImage& shot);

// ---- pictures ------------------------------------------------------------------------------

// A PNG or JPEG whose size has been read from its header and which is not yet decoded.
class Picture {
 public:
  // Fails with the image reader's text when the bytes are no readable PNG or JPEG header.
  [[nodiscard]] static std::expected<Picture, std::string> open(std::string_view bytes);
  [[nodiscard]] std::uint32_t width() const { return width_; }
  [[nodiscard]] std::uint32_t height() const { return height_; }
  // The pixels as 8-bit RGBA (alpha 255 where the picture has none).
  [[nodiscard]] std::expected<RgbaImage, std::string> decode() const;

 private:
  enum class Kind { Png, Jpeg };
  Picture(std::string_view bytes, Kind kind, std::uint32_t w, std::uint32_t h)
      : bytes_(bytes), kind_(kind), width_(w), height_(h) {}
  std::string_view bytes_;
  Kind kind_;
  std::uint32_t width_, height_;
};

// Lanczos with a three-lobe window, each channel on its own. REQUIRES: width, height >= 1.
[[nodiscard]] RgbaImage scale_lanczos3(const RgbaImage& src, std::uint32_t width, std::uint32_t height);
// PNG of the RGBA picture with the encoder's default settings.
[[nodiscard]] std::expected<std::string, std::string> encode_png(const RgbaImage& img);
// JPEG of the red, green and blue channels (alpha dropped) at `quality` (1 to 100).
[[nodiscard]] std::expected<std::string, std::string> encode_jpeg(const RgbaImage& img, int quality = kJpegQuality);

// ---- command bodies ------------------------------------------------------------------------

// The process's source: the X server of $DISPLAY.
[[nodiscard]] platform::screen::Source& system_source();

void list_displays(platform::shell::CommandRequest req);
void capture_screenshot(platform::shell::CommandRequest req);

}  // namespace velmorrith::desktop::windows
